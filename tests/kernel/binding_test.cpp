// Binding of the game's kernel imports: the kernel data page as a byte
// image, the rewritten thunk table, the slot tables, the extra thunks below
// the table, the remap, and the launch data page.
#include "kernel/binding.h"
#include "kernel/bridges.h"
#include "kernel/data_page.h"
#include "kernel/export_facts.h"
#include "kernel/thunk_dispatch.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(KernelDataPage, HoldsEveryExportedVariable) {
    kernel_harness& h = kernel_harness::get();
    (void)h;
    struct word_row {
        uint32_t address, value;
    } words[] = {
        {0x740000, 0},        {0x740040, 0x740040}, {0x740050, 0x740050}, {0x740070, 0},        {0x740080, 0},
        {0x740090, 0x740090}, {0x7400A0, 0x7400A0}, {0x7400B0, 0x7400B0}, {0x7400C0, 0x7400C0}, {0x7400D0, 10000},
        {0x7400E0, 0},        {0x7400F0, 0x7400F0}, {0x7404A0, 3},        {0x740030, 0},        {0x740064, 0x7404B0},
        {0x740424, 0x740430}, {0x740464, 0x740470},
    };
    for (const word_row& w : words) EXPECT_EQ(guest_u32(w.address), w.value) << std::hex << w.address;
    EXPECT_EQ(guest_u8(0x740004), 0xA1);
    EXPECT_EQ(guest_u8(0x740005), 0xB1);
    const uint16_t version[] = {1, 0, 5849, 0};
    for (int i = 0; i < 4; i++) EXPECT_EQ(guest_u16(0x740010 + 2 * i), version[i]);
    struct text_row {
        uint32_t record, text;
        const char* value;
    } texts[] = {
        {0x740060, 0x7404B0, "\\Device\\CdRom0\\default.xbe"},
        {0x740420, 0x740430, "QUILLHAVEN VIRTUAL HDD"},
        {0x740460, 0x740470, "QH0000000000"},
    };
    for (const text_row& t : texts) {
        EXPECT_EQ(guest_u16(t.record), strlen(t.value)) << t.value;
        EXPECT_EQ(guest_u16(t.record + 2), strlen(t.value) + 1) << t.value;
        EXPECT_EQ(guest_text(t.text), t.value);
    }
    for (uint32_t key = 0x740100; key < 0x740300 + 284; key++)
        if (key < 0x740230 || key >= 0x740300) {
            ASSERT_EQ(guest_u8(key), 0) << std::hex << key;
        }
    // The tick count is the host's millisecond count at binding, going on.
    EXPECT_NE(guest_u32(k_data_tick_count), 0u);
}

// Every import became its data address or its thunk address; the slots know
// their ordinal, bridge and argument bytes.
TEST(KernelBinding, RewritesEveryImportOfTheTable) {
    kernel_harness& h = kernel_harness::get();
    std::set<uint32_t> data;
    for (size_t i = 0; i < k_kernel_data_export_count; i++) data.insert(k_kernel_data_exports[i].ordinal);
    for (uint32_t ordinal = 1; ordinal <= 360; ordinal++) {
        const uint32_t entry = guest_u32(kernel_harness::k_table + 4 * (ordinal - 1));
        const uint32_t slot = ordinal - 1;
        EXPECT_EQ(g_slot_ordinals[slot], ordinal);
        if (data.count(ordinal)) {
            EXPECT_GE(entry, 0x740000u) << ordinal;
            EXPECT_LT(entry, 0x740500u) << ordinal;
            continue;
        }
        EXPECT_EQ(entry, kernel_harness::thunk_of(ordinal)) << ordinal;
        EXPECT_EQ(g_slot_bridges[slot], bridge_for_ordinal(ordinal)) << ordinal;
        const int bytes = stdcall_args_for_ordinal(ordinal);
        EXPECT_EQ(g_slot_arg_bytes[slot], bytes < 0 ? 0 : bytes) << ordinal;
        EXPECT_EQ(g_slot_arg_unknown[slot], bytes < 0 ? 1 : 0) << ordinal;
    }
    EXPECT_EQ(guest_u32(kernel_harness::k_table + 4 * 156), 0x7400D0u) << "ordinal 157";
    EXPECT_EQ(guest_u32(0x7400D0), 10000u);
    EXPECT_NE(h.binding_log().find("  [KERNEL] unbridged function thunk: ordinal 321 (slot 320, VA 0xFE000500)\n"),
              std::string::npos);
    EXPECT_NE(h.binding_log().find("  Kernel data exports: initialized at Xbox VA 0x00740000\n"), std::string::npos);
    EXPECT_NE(h.binding_log().find("  Kernel thunk bridge: resolving 360 entries at 0x00200000\n"), std::string::npos);
}

// The tables of facts agree with each other: 173 bridged ordinals and 193
// of known size; every bridge a module lists is a bridged ordinal, once.
TEST(KernelExports, FactsAndBridgeListsAgree) {
    int bridged = 0;
    for (size_t i = 0; i < k_kernel_export_count; i++) {
        if (i) {
            EXPECT_LT(k_kernel_exports[i - 1].ordinal, k_kernel_exports[i].ordinal);
        }
        bridged += k_kernel_exports[i].bridged;
    }
    EXPECT_EQ(bridged, 173);
    EXPECT_EQ(k_kernel_export_count, 193u);
    EXPECT_EQ(k_kernel_data_export_count, 24u);
    std::set<uint32_t> seen;
    for (size_t l = 0; l < k_kernel_bridge_list_count; l++) {
        for (size_t i = 0; i < k_kernel_bridge_lists[l].count; i++) {
            const kernel_bridge_row& row = k_kernel_bridge_lists[l].rows[i];
            EXPECT_TRUE(seen.insert(row.ordinal).second) << "ordinal " << row.ordinal << " has two bridges";
            if (row.bridge) {
                EXPECT_GE(stdcall_args_for_ordinal(row.ordinal), 0)
                    << "bridged ordinal " << row.ordinal << " has no size";
            } else {
                EXPECT_GT(row.ordinal, k_kernel_max_ordinal) << "a row without a bridge is a host form only";
                EXPECT_NE(row.host, nullptr) << row.ordinal;
            }
        }
    }
    const struct {
        uint32_t ordinal;
        int bytes;
    } sizes[] = {{0, -1}, {8, 0}, {99, 12}, {160, 0}, {256, -1}, {255, 40}, {360, 0}, {361, -1}, {0xFFFF, -1}};
    for (const auto& s : sizes) EXPECT_EQ(stdcall_args_for_ordinal(s.ordinal), s.bytes) << s.ordinal;
    EXPECT_EQ(bridge_for_ordinal(0), nullptr);
    EXPECT_EQ(bridge_for_ordinal(361), nullptr);
}

// The host-convention table knows every export of the table: each bridged
// export and each known one without a bridge has a host form, each data
// export its place, and so have the four printing services above 360.
TEST(KernelExports, EveryExportHasAHostForm) {
    kernel_harness::get();
    std::vector<uint32_t> ordinals = {361, 362, 363, 364};
    for (size_t i = 0; i < k_kernel_export_count; i++) ordinals.push_back(k_kernel_exports[i].ordinal);
    for (size_t i = 0; i < k_kernel_data_export_count; i++) ordinals.push_back(k_kernel_data_exports[i].ordinal);
    for (uint32_t ordinal : ordinals) EXPECT_NE(xbox_resolve_ordinal(ordinal), nullptr) << "ordinal " << ordinal;
    EXPECT_EQ(xbox_resolve_ordinal(321), nullptr) << "EEPROMKey is no export of this kernel";
    EXPECT_EQ(xbox_resolve_ordinal(365), nullptr);
}

// A table of our own, bound again: imports by name stay, the remap
// replaces ordinals, words below the table with the import bit become extra
// thunks only when they name a known ordinal.
TEST(KernelBinding, NamesRemapAndExtraThunks) {
    if (vlyn_test::ran_in_fresh_process()) return;  // binds a table of its own
    kernel_harness::get();
    const uint32_t table = 0x00210000;
    const uint32_t words[] = {0x80000000u | 157, 0x00001234, 0x80000000u | 99, 0x80000000u | 14, 0};
    for (uint32_t i = 0; i < 5; i++) set_guest_u32(table + 4 * i, words[i]);
    set_guest_u32(table - 4, 0x80000000u | 256);    // unknown ordinal: left alone
    set_guest_u32(table - 8, 0x80000000u | 8);      // known: slot 5 + 2
    set_guest_u32(table - 12, 0x7FFFFFFF);          // no import bit
    set_guest_u32(table - 16, 0x80000000u | 9999);  // not an ordinal
    uint16_t remap[100] = {};
    remap[14] = 15;  // ExAllocatePool becomes ExAllocatePoolWithTag
    remap[99] = 0;   // stays
    xbox_kernel_set_ordinal_remap(remap, 100);
    xbox_kernel_set_thunk_address(table, 5);
    ::testing::internal::CaptureStderr();
    xbox_kernel_bridge_init();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(guest_u32(table), 0x7400D0u);
    EXPECT_EQ(guest_u32(table + 4), 0x00001234u) << "an import by name is left alone";
    EXPECT_EQ(guest_u32(table + 8), 0xFE000008u);
    EXPECT_EQ(g_slot_ordinals[2], 99u);
    EXPECT_EQ(guest_u32(table + 12), 0xFE00000Cu);
    EXPECT_EQ(g_slot_ordinals[3], 15u);
    EXPECT_EQ(g_slot_arg_bytes[3], 8);
    EXPECT_EQ(guest_u32(table - 4), 0x80000000u | 256);
    EXPECT_EQ(guest_u32(table - 8), 0xFE000000u + 4 * 7);
    EXPECT_EQ(g_slot_ordinals[7], 8u);
    EXPECT_EQ(guest_u32(table - 12), 0x7FFFFFFFu);
    EXPECT_EQ(guest_u32(table - 16), 0x80000000u | 9999);
    EXPECT_NE(log.find("  [KERNEL] extra thunk at 0x0020FFF8: ordinal 8 (slot 7)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ordinal 256 (slot"), std::string::npos) << log;
    EXPECT_NE(log.find("  Kernel thunk bridge: 4/5 resolved ("), std::string::npos) << log;
    xbox_kernel_set_ordinal_remap(nullptr, 0);
}

TEST(KernelBinding, CountsAboveTheSlotsAreClamped) {
    if (vlyn_test::ran_in_fresh_process()) return;  // changes the table's count
    kernel_harness::get();
    ::testing::internal::CaptureStderr();
    xbox_kernel_set_thunk_address(kernel_harness::k_table, 400);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "  Kernel thunk bridge: XBE declares 400 thunk slots, clamping to 378\n");
    uint32_t base = 0, count = 0;
    xbox_kernel_get_thunk_address(&base, &count);
    EXPECT_EQ(base, kernel_harness::k_table);
    EXPECT_EQ(count, 378u);
    xbox_kernel_set_thunk_address(kernel_harness::k_table, 0);
    xbox_kernel_get_thunk_address(nullptr, &count);
    EXPECT_EQ(count, 378u) << "a count of 0 keeps the previous one";
    xbox_kernel_set_thunk_address(0, 5);
    xbox_kernel_get_thunk_address(&base, nullptr);
    EXPECT_EQ(base, kernel_harness::k_table) << "a zero address is ignored";
}

// RECOMP_CMDLINE becomes the launch data page; 3071 characters of it at
// most, with its zero.
TEST(KernelBinding, LaunchDataPageFromTheCommandLine) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the switch is read at the binding
    const std::string text(5000, 'x');
    setenv("RECOMP_CMDLINE", text.c_str(), 1);
    kernel_harness& h = kernel_harness::get();
    const uint32_t page = guest_u32(k_data_launch_data);
    ASSERT_NE(page, 0u);
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_EQ(guest_u32(page), 3u);
    EXPECT_EQ(guest_u32(page + 4), 0x45410091u);
    EXPECT_EQ(guest_text(page + 1024), std::string(3071, 'x'));
    EXPECT_EQ(guest_u8(page + 4095), 0);
    EXPECT_NE(h.binding_log().find("  Launch data: type 3 at 0x"), std::string::npos);
}

}  // namespace
