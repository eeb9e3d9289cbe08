// Every core test process starts with the test title's dispatch tables and
// the hand-lifted wait handed to the lookups, as start-up hands them over.
#include "core/dispatch.h"
#include "program/dispatch_facts.h"
#include "patches/voice_wait.h"

#include <gtest/gtest.h>

namespace {

class title_dispatch : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(
            recomp_dispatch_use({g_recomp_table, g_recomp_table_count, g_recomp_holes, g_recomp_holes_count,
                                 g_recomp_seeded, g_recomp_seeded_count, k_dispatch_first_row, k_dispatch_last_row}));
        recomp_dispatch_set_manual(k_manual_voice_wait, manual_sub_001A308E);
    }
};

::testing::Environment* const s_env = ::testing::AddGlobalTestEnvironment(new title_dispatch);

}  // namespace
