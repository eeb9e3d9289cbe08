// Lookup of guest addresses: the flat index and the binary search over the
// test title's table, the manual lookups with their switches, and indirect
// calls into each kind of function.
#include "core/calls.h"
#include "core/dispatch.h"
#include "program/dispatch_facts.h"
#include "generated/recomp_funcs.h"
#include "tests/support/guest_ram.h"
#include "patches/voice_wait.h"

#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

TEST(Dispatch, FlatIndexAndSearchAgreeOnEveryAddressThatMatters) {
    std::vector<uint32_t> probes{0x10FFF, 0x11001, 0x27E921, 0xFFFFFFFF, 0x11000, 0x148023};
    for (size_t i = 0; i < g_recomp_table_count; i++) {
        probes.push_back(g_recomp_table[i].address);
        probes.push_back(g_recomp_table[i].address + 1);
    }
    std::vector<recomp_func> searched;
    for (uint32_t a : probes) searched.push_back(recomp_lookup(a));
    EXPECT_EQ(recomp_dispatch_flat_bytes(), 0u);
    ASSERT_EQ(recomp_dispatch_init(), 1);
    EXPECT_EQ(recomp_dispatch_init(), 1);
    EXPECT_EQ(recomp_dispatch_flat_bytes(),
              size_t(k_dispatch_last_row - k_dispatch_first_row + 1) * sizeof(recomp_func));
    for (size_t i = 0; i < probes.size(); i++)
        EXPECT_EQ(recomp_lookup(probes[i]), searched[i]) << std::hex << probes[i];
    EXPECT_EQ(recomp_lookup(0x10FFF), nullptr);
    EXPECT_EQ(recomp_lookup(0x11001), nullptr);
    EXPECT_EQ(recomp_lookup(0x27E921), nullptr);
    EXPECT_EQ(recomp_lookup(0x11000), &sub_00011000);
    EXPECT_EQ(recomp_lookup(k_xbe_entry_address), &xbe_entry_point);
}

TEST(Dispatch, ManualLookupLeadsToTheHandLiftedWaitSeededAndHoles) {
    // Switches and lists that are read once or only grow.
    if (vlyn_test::ran_in_fresh_process()) return;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recomp_lookup_manual(k_manual_voice_wait), &manual_sub_001A308E);
    EXPECT_EQ(recomp_lookup_manual(0x11220), &sub_00011220);
    EXPECT_EQ(recomp_lookup_manual(0x11200), &sub_00011200);
    EXPECT_EQ(recomp_lookup_manual(0x11000), nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[MANUAL] hand-lifted overrides ON: 1 seeded functions + the DirectSound stop-pending wait; 1 hole "
              "functions (always on)\n");
    EXPECT_EQ(recomp_lookup(k_manual_voice_wait), &sub_001A308E);
}

TEST(Dispatch, WithoutManualLiftOnlyHolesRemain) {
    // Switches and lists that are read once or only grow.
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_NO_MANUAL_LIFT", "0", 1);  // presence turns it off
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recomp_lookup_manual(k_manual_voice_wait), nullptr);
    EXPECT_EQ(recomp_lookup_manual(0x11220), nullptr);
    EXPECT_EQ(recomp_lookup_manual(0x11200), &sub_00011200);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("overrides OFF"), std::string::npos);
    EXPECT_EQ(recomp_lookup(k_manual_voice_wait), &sub_001A308E);
}

// The generated tables (of this translation, whichever it is) are strictly
// ascending and share no address; faulty tables are refused with the first
// fault named.
TEST(Dispatch, TablesAreAscendingAndShareNoAddress) {
    const recomp_dispatch_tables title = {g_recomp_table,       g_recomp_table_count, g_recomp_holes,
                                          g_recomp_holes_count, g_recomp_seeded,      g_recomp_seeded_count,
                                          k_dispatch_first_row, k_dispatch_last_row};
    char why[160] = "";
    EXPECT_TRUE(recomp_dispatch_tables_valid(title, why, sizeof why)) << why;

    const recomp_table_entry a[] = {{0x100, sub_00011000}, {0x200, sub_00011000}};
    const recomp_table_entry unsorted[] = {{0x200, sub_00011000}, {0x100, sub_00011000}};
    const recomp_table_entry twice[] = {{0x100, sub_00011000}, {0x100, sub_00011000}};
    const recomp_table_entry b[] = {{0x150, sub_00011000}, {0x200, sub_00011000}};
    struct row {
        recomp_dispatch_tables t;
        const char* why;
    } rows[] = {
        {{unsorted, 2, nullptr, 0, nullptr, 0, 0, 0},
         "the dispatch table is not strictly ascending at row 1 (0x00000100 after 0x00000200)"},
        {{a, 2, twice, 2, nullptr, 0, 0, 0},
         "the hole table is not strictly ascending at row 1 (0x00000100 after 0x00000100)"},
        {{a, 2, b, 2, nullptr, 0, 0, 0}, "0x00000200 stands in the dispatch and the hole table"},
        {{a, 1, nullptr, 0, b, 1, 0, 0}, nullptr},
        {{a, 1, b, 2, b, 1, 0, 0}, "0x00000150 stands in the hole and the seeded table"},
    };
    for (const row& r : rows) {
        char text[160] = "";
        EXPECT_EQ(recomp_dispatch_tables_valid(r.t, text, sizeof text), r.why == nullptr);
        if (r.why) {
            EXPECT_STREQ(text, r.why);
        }
    }
}

recomp_func g_kernel_answer;
uint32_t g_kernel_asked;
recomp_func fake_kernel_lookup(uint32_t address) {
    g_kernel_asked = address;
    return address - 0xFE000000u < 1512 ? g_kernel_answer : nullptr;
}

// The chain that indirect calls use gives, for every address, what the
// manual lookup, then the table, then the kernel give in that order: on
// the binary search, and on the flat index once it is built (when the
// chain answers most addresses inline).
TEST(Dispatch, ChainGivesTheAnswerOfTheLookupsInTheirOrder) {
    g_kernel_answer = sub_00011020;
    recomp_set_kernel_lookup(fake_kernel_lookup);
    ::testing::internal::CaptureStderr();
    const uint32_t probes[] = {0x11000, 0x11001,  0x11200,    0x11220,    k_manual_voice_wait, 0x148023,
                               0x10FFF, 0x27E921, 0xFE000000, 0xFE0005E4, 0xFE0005E8,          0xFFFFFFFF,
                               0x0,     0x1A308F, 0x11020,    0x27E920};
    for (bool flat : {false, true}) {
        if (flat) {
            ASSERT_EQ(recomp_dispatch_init(), 1);
        }
        for (int pass = 0; pass < 2; pass++) {  // the first call after the build publishes the index
            for (uint32_t a : probes) {
                recomp_func want = recomp_lookup_manual(a);
                if (!want) want = recomp_lookup(a);
                if (!want) want = fake_kernel_lookup(a);
                EXPECT_EQ(recomp_lookup_chain(a), want) << std::hex << a << (flat ? " (flat index)" : "");
            }
        }
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(recomp_lookup_chain(0xFE000010), sub_00011020);
    EXPECT_EQ(recomp_lookup_chain(k_manual_voice_wait), &manual_sub_001A308E);
    recomp_set_kernel_lookup(nullptr);
    EXPECT_EQ(recomp_lookup_chain(0xFE000010), nullptr);
}

struct left_out_case {
    const char* value;
    bool seeded_found;
    const char* report;
};

class LeftOut : public ::testing::TestWithParam<left_out_case> {};

TEST_P(LeftOut, SeededFunctionsNamedAreLeftOut) {
    // Switches and lists that are read once or only grow.
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_NO_SEEDED", GetParam().value, 1);
    ::testing::internal::CaptureStderr();
    const bool found = recomp_lookup_manual(0x11220) == &sub_00011220;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, GetParam().seeded_found);
    const std::string report = GetParam().report;
    if (report.empty())
        EXPECT_EQ(err.find("VLYN_NO_SEEDED"), std::string::npos) << err;
    else
        EXPECT_NE(err.find(report), std::string::npos) << err;
    EXPECT_EQ(recomp_lookup_manual(0x11200), &sub_00011200);  // holes never left out
}

INSTANTIATE_TEST_SUITE_P(
    Values, LeftOut,
    ::testing::Values(left_out_case{"0x11220,0x99999", false, "2 seeded function(s) left out"},
                      left_out_case{"70176", false, "1 seeded function(s) left out"},    // decimal 0x11220
                      left_out_case{"0211040", false, "1 seeded function(s) left out"},  // octal 0x11220
                      left_out_case{"nothing", true, ""}, left_out_case{"", true, ""},
                      left_out_case{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,0x11220,18,19,20", true,
                                    "16 seeded function(s) left out"},
                      left_out_case{"1,0x11220", false, "2 seeded function(s) left out"}),
    [](const ::testing::TestParamInfo<left_out_case>& info) { return "case" + std::to_string(info.index); });

class Kinds : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.ok());
        g_xbox_code_lo = k_dispatch_first_row;
        g_xbox_code_hi = k_dispatch_last_row;
        g_esp = 0x8000;
    }
    test_guest_ram memory;
};

// An indirect call reaches each kind, the hand-lifted function before the
// translation of the same address.
TEST_F(Kinds, IndirectCallsReachEveryKind) {
    struct row {
        uint32_t target;
        uint32_t eax;
    };
    const row rows[] = {{0x11200, 0x1200}, {0x11220, 0x1220}, {0x11000, 0}};
    ::testing::internal::CaptureStderr();
    for (const row& r : rows) {
        recomp_push32(0);  // the leaf at 0x11000 takes one argument
        recomp_icall(r.target, 0x20000);
        if (r.target == 0x11000)
            EXPECT_EQ(g_esp, 0x8000u);
        else
            g_esp += 4;
        EXPECT_EQ(g_eax, r.eax) << std::hex << r.target;
    }
    g_ecx = 0x40000;  // a voice record without a pending stop
    g_eax = 0x5555;
    recomp_icall(k_manual_voice_wait, 0x20000);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_eax, 0x5555u);  // the wait, not the translation, ran
    EXPECT_EQ(g_esp, 0x8000u);
}

// The kernel's end of the chain for these tests: its dispatcher, which an
// indirect call reaches with the slot noted.
int g_thunk_lookups = 0;
void fake_thunk_dispatch() { g_esp += 4; }
recomp_func fake_thunks(uint32_t address) {
    g_thunk_lookups++;
    if (address - k_guest_thunks >= k_guest_thunks_size) return nullptr;
    g_kernel_dispatch_slot = int32_t((address - k_guest_thunks) / 4);
    return fake_thunk_dispatch;
}

// Every class of address gets what the lookups give in their order (the
// hand-lifted function, the table, the two small tables, then the kernel),
// with the kernel's thunks tested first since no table has a row there: the
// kernel's dispatcher with the slot noted, whether the chain calls the
// kernel's lookup or, told the lookup's dispatcher, notes the slot itself;
// addresses that an earlier lookup answers never reach the kernel; an
// address outside the code is not looked up at all.
TEST_F(Kinds, EveryAddressClassGetsItsFunctionInTheLookupOrder) {
    struct row {
        const char* what;
        uint32_t address;
        recomp_func want;
        int32_t slot;  // noted for a thunk, else untouched (-1)
    };
    const row rows[] = {
        {"the first thunk", k_guest_thunks, fake_thunk_dispatch, 0},
        {"the last thunk", k_guest_thunks + 4 * 377, fake_thunk_dispatch, 377},
        {"past the thunks", k_guest_thunks + 4 * 378, nullptr, -1},
        {"the hand-lifted wait", k_manual_voice_wait, &manual_sub_001A308E, -1},
        {"a translated function", 0x11000, &sub_00011000, -1},
        {"a hole", 0x11200, &sub_00011200, -1},
        {"a seeded function", 0x11220, &sub_00011220, -1},
        {"inside a function", 0x11001, nullptr, -1},
    };
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(recomp_dispatch_init(), 1);
    for (bool told : {false, true}) {
        recomp_set_kernel_lookup(fake_thunks, told ? fake_thunk_dispatch : nullptr);
        for (int pass = 0; pass < 2; pass++) {  // the first lookup publishes the inline cases
            for (const row& r : rows) {
                SCOPED_TRACE(std::string(r.what) + (told ? " (dispatcher told)" : ""));
                g_kernel_dispatch_slot = -1;
                g_thunk_lookups = 0;
                EXPECT_EQ(recomp_lookup_chain(r.address), r.want);
                EXPECT_EQ(g_kernel_dispatch_slot, r.slot);
                if (r.want && r.slot < 0) {
                    EXPECT_EQ(g_thunk_lookups, 0) << "the kernel was asked for a function of the tables";
                }
            }
        }
        // Down the whole road: a thunk's dispatcher runs (and pops the
        // return address); a target outside the code is refused unlooked.
        g_kernel_dispatch_slot = -1;
        recomp_icall(k_guest_thunks + 4 * 5, 0x20000);
        EXPECT_EQ(g_kernel_dispatch_slot, 5);
        EXPECT_EQ(g_esp, 0x8000u);
        g_thunk_lookups = 0;
        g_eax = 0x77;
        recomp_icall(0x00010FFF, 0x20000);
        EXPECT_EQ(g_thunk_lookups, 0);
        EXPECT_EQ(g_eax, 0u);
        EXPECT_EQ(g_esp, 0x8000u);
    }
    recomp_set_kernel_lookup(nullptr);
    EXPECT_EQ(recomp_lookup_chain(k_guest_thunks), nullptr);
    ::testing::internal::GetCapturedStderr();
}

// A table with a row at a thunk address keeps the lookups' order: the
// table's function comes before the kernel's.
TEST(Dispatch, ARowAtAThunkAddressComesBeforeTheKernel) {
    if (vlyn_test::ran_in_fresh_process()) return;  // changes the tables the lookups use
    ::testing::internal::CaptureStderr();
    const recomp_table_entry holes[] = {{0x11200, sub_00011200}, {k_guest_thunks + 8, sub_00011220}};
    recomp_set_kernel_lookup(fake_thunks, fake_thunk_dispatch);
    ASSERT_EQ(recomp_dispatch_init(), 1);
    EXPECT_EQ(recomp_lookup_chain(k_guest_thunks + 8), fake_thunk_dispatch);
    ASSERT_TRUE(recomp_dispatch_use({g_recomp_table, g_recomp_table_count, holes, 2, g_recomp_seeded,
                                     g_recomp_seeded_count, k_dispatch_first_row, k_dispatch_last_row}));
    for (int pass = 0; pass < 2; pass++) {
        g_kernel_dispatch_slot = -1;
        EXPECT_EQ(recomp_lookup_chain(k_guest_thunks + 8), &sub_00011220);
        EXPECT_EQ(recomp_lookup_chain(k_guest_thunks + 12), fake_thunk_dispatch);
        EXPECT_EQ(g_kernel_dispatch_slot, 3);
        EXPECT_EQ(recomp_lookup_chain(0x11000), &sub_00011000);
    }
    // The hand-lifted function at a thunk address, the same.
    ASSERT_TRUE(
        recomp_dispatch_use({g_recomp_table, g_recomp_table_count, g_recomp_holes, g_recomp_holes_count,
                             g_recomp_seeded, g_recomp_seeded_count, k_dispatch_first_row, k_dispatch_last_row}));
    EXPECT_EQ(recomp_lookup_chain(k_guest_thunks + 8), fake_thunk_dispatch);
    recomp_dispatch_set_manual(k_guest_thunks + 16, manual_sub_001A308E);
    EXPECT_EQ(recomp_lookup_chain(k_guest_thunks + 16), &manual_sub_001A308E);
    EXPECT_EQ(recomp_lookup_chain(k_guest_thunks + 8), fake_thunk_dispatch);
    recomp_dispatch_set_manual(k_manual_voice_wait, manual_sub_001A308E);
    EXPECT_EQ(recomp_lookup_chain(k_guest_thunks + 16), fake_thunk_dispatch);
    recomp_set_kernel_lookup(nullptr);
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
