// The override table, the dispatch tables and the program's link agree:
// each built row's address has a dispatch row (in the translation's table,
// the holes or the seeded functions) naming the override that the patches
// define, with the translated body apart from it under its _gen name; and
// the test title keeps its own functions off every address the table names
// for overrides still to come.
#include "core/dispatch.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "program/dispatch_facts.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

const recomp_table_entry* row_in(const recomp_table_entry* table, size_t count, uint32_t address) {
    for (size_t i = 0; i < count; i++)
        if (table[i].address == address) return &table[i];
    return nullptr;
}

// What disagrees, one line each; empty when the tables and the link agree.
std::string disagreements(const recomp_dispatch_tables& t,
                          const std::vector<override_row>& rows = {std::begin(k_override_rows),
                                                                   std::end(k_override_rows)}) {
    std::string why;
    char line[160];
    for (const override_row& r : rows) {
        const recomp_table_entry* row = row_in(t.table, t.table_count, r.address);
        if (!row) row = row_in(t.holes, t.holes_count, r.address);
        if (!row) row = row_in(t.seeded, t.seeded_count, r.address);
        const override_link* link = nullptr;
        for (size_t i = 0; i < k_override_link_count; i++)
            if (k_override_links[i].address == r.address) link = &k_override_links[i];
        if (!r.built) {
            if (row) {
                snprintf(line, sizeof line, "0x%08X: a dispatch row, but no override yet\n", r.address);
                why += line;
            }
            continue;
        }
        if (!row || !link) {
            snprintf(line, sizeof line, "0x%08X: built, but %s\n", r.address, row ? "not linked" : "no dispatch row");
            why += line;
        } else if (row->func != link->override_fn) {
            snprintf(line, sizeof line, "0x%08X: the dispatch row names another function than the override\n",
                     r.address);
            why += line;
        }
    }
    return why;
}

TEST(OverrideLink, EveryBuiltOverrideHasTheDispatchRowsAndTheLinkItNeeds) {
    const recomp_dispatch_tables title = {g_recomp_table,       g_recomp_table_count, g_recomp_holes,
                                          g_recomp_holes_count, g_recomp_seeded,      g_recomp_seeded_count,
                                          k_dispatch_first_row, k_dispatch_last_row};
    EXPECT_EQ(disagreements(title), "");
    for (size_t i = 0; i < k_override_link_count; i++) {
        const override_link& l = k_override_links[i];
        EXPECT_NE(l.override_fn, l.body) << std::hex << l.address << ": the translated body under the override's name";
    }
    EXPECT_EQ(override_row_of(k_manual_voice_wait), nullptr) << "the hand-lifted wait is no override";
}

// The check itself, on planted tables: a row in the holes or the seeded
// functions counts like one in the table; a missing row, a row naming
// another function and a row on an address still to come are named.
TEST(OverrideLink, TheCheckReadsAllThreeTablesAndNamesWhatDisagrees) {
    std::vector<recomp_table_entry> table, holes, seeded;
    for (size_t i = 0; i < k_override_link_count; i++) {
        const override_link& l = k_override_links[i];
        (i % 3 == 0 ? table : i % 3 == 1 ? holes : seeded).push_back({l.address, l.override_fn});
    }
    auto tables = [&] {
        return recomp_dispatch_tables{
            table.data(), table.size(), holes.data(), holes.size(), seeded.data(), seeded.size(), 0, 0};
    };
    EXPECT_EQ(disagreements(tables()), "");
    // The rows with one still to come, at an address no real row names.
    std::vector<override_row> rows(std::begin(k_override_rows), std::end(k_override_rows));
    rows.push_back({0x00051FC4, "still to come", override_shape::wrapper, 4, true, "always", nullptr, 0, false});
    holes.erase(holes.begin());
    seeded.front().func = k_override_links[0].override_fn;
    table.push_back({0x00051FC4, k_override_links[0].override_fn});
    EXPECT_EQ(disagreements(tables(), rows),
              "0x001497DC: built, but no dispatch row\n"
              "0x00149F5E: the dispatch row names another function than the override\n"
              "0x00051FC4: a dispatch row, but no override yet\n");
}

}  // namespace
