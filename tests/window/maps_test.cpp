// The maps table: the targets in the menu's order, and the groups that put
// the menu's separators before rows 1, 5 and 10 only.
#include "window/maps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(MapsTable, TargetsInOrderAndGroupsBreakBeforeRowsOneFiveAndTen) {
    const uint32_t targets[] = {0x90061, 0x9006E, 0x90073, 0x60078, 0x8007D, 0x90082, 0x90087, 0x9008C,
                                0x90091, 0x90096, 0x6009B, 0x900A0, 0x900A5, 0x900AA, 0x900AF};
    ASSERT_EQ(k_vlyn_map_count, 15u);
    std::set<std::string> names;
    std::set<size_t> breaks;
    for (size_t i = 0; i < k_vlyn_map_count; i++) {
        EXPECT_EQ(k_vlyn_maps[i].target, targets[i]) << i;
        ASSERT_NE(k_vlyn_maps[i].name, nullptr);
        EXPECT_GT(strlen(k_vlyn_maps[i].name), 0u);
        names.insert(k_vlyn_maps[i].name);
        if (i > 0 && strcmp(k_vlyn_maps[i].group, k_vlyn_maps[i - 1].group) != 0) breaks.insert(i);
    }
    EXPECT_EQ(names.size(), 15u);  // the selector tells the rows apart by name
    EXPECT_EQ(breaks, (std::set<size_t>{1, 5, 10}));
    EXPECT_STREQ(k_vlyn_maps[0].group, k_vlyn_maps[0].name);
    // No group text comes back after it ended.
    EXPECT_STRNE(k_vlyn_maps[0].group, k_vlyn_maps[10].group);
    EXPECT_STRNE(k_vlyn_maps[1].group, k_vlyn_maps[10].group);
}

}  // namespace
