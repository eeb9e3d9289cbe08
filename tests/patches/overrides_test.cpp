// The override mechanism: the table of overrides against the supported
// build and the links of the built ones, the shapes as the sandbox calls
// them, guest calls, the pointer test, code references and the stack scan,
// and the patches' two clocks.
#include "core/guest_span.h"
#include "gamefiles/supported_build.h"
#include "host/clock.h"
#include "kernel/guest_lock.h"
#include "patches/clocks.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/game_loop.h"
#include "patches/middleware.h"
#include "patches/motion_log.h"
#include "patches/player_log.h"
#include "patches/overrides.h"
#include "patches/static_init.h"
#include "tests/patches/sandbox.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

using namespace patch_test;

// Looks for one section row that holds the whole range, so a range that runs from one section into
// the next fails even if both are of the wanted kind. The caller says with `code` which kind it
// wants; a range in a section of the other kind is passed over.
bool in_section(uint32_t address, uint32_t bytes, bool code) {
    for (const xbe_section_row& s : k_usa) {
        // A section counts as code by exclusion: anything not named .rdata or .data and not
        // starting with '$'. A new data section under another name would therefore be taken for
        // code.
        const bool is_code = strcmp(s.name, ".rdata") != 0 && strcmp(s.name, ".data") != 0 && s.name[0] != '$';
        // Both sums are widened to 64 bits before adding. In 32 bits 0xFFFFFFFC + 8 would wrap to
        // 4 and could pass the upper bound.
        if (is_code == code && address >= s.virtual_address &&
            uint64_t(address) + bytes <= uint64_t(s.virtual_address) + s.virtual_size)
            return true;
    }
    return false;
}

// Every row names one game function of the build's code; the places the
// patches use lie in its data; each built row has its override linked with
// its translated body (none for a replacement that calls none), and no
// unbuilt row has one.
TEST(OverrideTable, RowsLieInTheBuildAndBuiltRowsAreLinked) {
    // insert().second is false for an address already present, which is how a duplicate row shows.
    // The set's final size is then the number of distinct rows.
    std::set<uint32_t> addresses;
    for (const override_row& r : k_override_rows) {
        EXPECT_TRUE(addresses.insert(r.address).second) << std::hex << r.address << " twice";
        EXPECT_TRUE(in_section(r.address, 1, true)) << std::hex << r.address << " is not in a code section";
        // The smallest move is 4, the return address a plain ret pops; callee-popped arguments add
        // whole dwords, so the move stays a multiple of 4.
        EXPECT_GE(r.esp_move, 4) << std::hex << r.address;
        EXPECT_EQ(r.esp_move % 4, 0) << std::hex << r.address;
        // Wrappers need the translated body to call, replacements do not. 0x0014C410 is the one
        // exception: it replaces the function but still runs the body for vectors the host cannot
        // reach and in exact mode.
        EXPECT_EQ(r.body, r.shape != override_shape::replacement || r.address == 0x0014C410) << std::hex << r.address;
        const override_link* link = nullptr;
        for (size_t i = 0; i < k_override_link_count; i++)
            if (k_override_links[i].address == r.address) link = &k_override_links[i];
        // An unbuilt row ends here: it must have no link, and the checks below would dereference a
        // null one.
        if (!r.built) {
            EXPECT_EQ(link, nullptr) << std::hex << r.address << " is linked but not marked built";
            continue;
        }
        // ASSERT rather than EXPECT, because the next lines dereference the link.
        ASSERT_NE(link, nullptr) << std::hex << r.address << " is built but has no link";
        EXPECT_NE(link->override_fn, nullptr);
        EXPECT_EQ(link->body != nullptr, r.body) << std::hex << r.address;
        // If the two were the same function, an override calling its body would call itself
        // without end.
        EXPECT_NE(link->body, link->override_fn);
    }
    // The expected total is 112 rows, kept as four addends. Adding or removing a row means
    // changing one of them here.
    EXPECT_EQ(addresses.size(), 64u + 25u + 14u + 9u);
    // The loop above goes from rows to links; this one goes back, so a link whose address has no
    // row is caught too.
    for (size_t i = 0; i < k_override_link_count; i++)
        EXPECT_NE(override_row_of(k_override_links[i].address), nullptr) << std::hex << k_override_links[i].address;
    // Each place is given with its full size, so its last byte must lie in a data section as well
    // as its first. The pad records, for instance, need all 5 * 64 = 320 bytes inside one section.
    struct place {
        uint32_t address, bytes;
    } const places[] = {{k_game_wait_flag, 4},
                        {k_game_wait_counter, 4},
                        {k_game_area_table, 4},
                        {k_game_area_mask, 32},
                        {k_game_pad_records, 5 * 64}};
    for (const place& p : places) EXPECT_TRUE(in_section(p.address, p.bytes, false)) << std::hex << p.address;
}

// Each built override called as translated code calls it moves ESP by its
// row's bytes (the sandbox checks every call), by the body's return for a
// wrapper and by its own for a replacement, on each of its roads; a
// wrapper leaves the body's EAX as the body left it.
TEST(OverrideShapes, EachBuiltOverrideMovesEspAsItsRowSaysAndWrappersKeepTheBodysEax) {
    reset();
    constexpr uint32_t k_eax_of_body = 0x0BAD0BAD, k_from = 0x00012345;
    const uint32_t heap = k_scratch, sound = k_scratch + 0x100, vec = k_scratch + 0x800;
    // The two sub_001A200D rows below pass this block in ECX and the voice index as their
    // argument; the words are 4 bytes apart, one for each voice. They send the two calls down
    // different roads, one reaching the body and one dropped.
    put(sound + 0x2C4, 0x00500000);  // voice 0 is owned
    put(sound + 0x2C8, 0);           // voice 1 is not
    // Source vector for the sub_0014C410 row, which takes it in EDX and stores to vec + 16 through
    // ECX. Its squared length is 9 + 16 + 0 = 25, an ordinary positive number.
    put_f32(vec, 3.0f);
    put_f32(vec + 4, 4.0f);
    put_f32(vec + 8, 0.0f);
    put(k_game_wait_flag, 1);
    struct row {
        recomp_func fn;
        uint32_t address;
        // The array behind each braced list lives as long as `rows`, since the lists are
        // initialised directly inside its declaration. Building a row elsewhere and copying it in
        // would leave this dangling.
        std::initializer_list<uint32_t> args;
        uint32_t ecx, edx;
        // False for rows where EAX need not be the body's, such as replacements and the dropped
        // call. Those rows are still called, for the ESP check, but their EAX is not compared.
        bool keeps_body_eax;
    } const rows[] = {
        {sub_00149407, 0x00149407, {0, heap, 0x1000, 0x1000, 0, 0}, 0, 0, true},
        {sub_001497DC, 0x001497DC, {heap, 0, 0x20}, 0, 0, true},
        {sub_00149F5E, 0x00149F5E, {heap, 0, heap + 0x40}, 0, 0, true},
        {sub_0014A12E, 0x0014A12E, {heap, 0, heap + 0x40, 0x40}, 0, 0, true},
        {sub_0017CEC0, 0x0017CEC0, {k_scratch + 0x400, k_scratch + 0x500, 16}, 0, 0, false},
        {sub_0013B180, 0x0013B180, {}, 0, 0, true},
        {sub_001912A0, 0x001912A0, {}, 0, 0, true},
        {sub_00194210, 0x00194210, {}, 0, 0, false},
        {sub_001A1769, 0x001A1769, {}, 0, 0, true},
        {sub_001A200D, 0x001A200D, {0}, sound, 0, true},
        {sub_001A200D, 0x001A200D, {1}, sound, 0, false},  // dropped: EAX as before the call
        {sub_0014C410, 0x0014C410, {}, vec + 16, vec, false},
        {sub_0006B6A0, 0x0006B6A0, {}, 0, 0, true},
        {sub_0006B8F0, 0x0006B8F0, {}, 0, 0, true},
        {sub_0006C360, 0x0006C360, {}, 0, 0, true},
        {sub_00069040, 0x00069040, {}, 0, 0, true},
        {sub_000689A0, 0x000689A0, {}, 0, 0, true},
        {sub_00077000, 0x00077000, {}, 0, 0, true},
        {sub_00079740, 0x00079740, {}, 0, 0, true},
        {sub_0007A170, 0x0007A170, {}, 0, 0, true},
        {sub_0011B680, 0x0011B680, {}, 0, 0, true},
        {sub_000F9C40, 0x000F9C40, {}, 0, 0, true},
        {sub_000FA070, 0x000FA070, {}, 0, 0, true},
        {sub_00074460, 0x00074460, {}, 0, 0, true},
        {sub_0007DAE0, 0x0007DAE0, {}, 0, 0, true},
        {sub_001BD5FF, 0x001BD5FF, {0}, 0, 0, false},
        {sub_001BD621, 0x001BD621, {0, 0, 0}, 0, 0, false},
        {sub_001C3BA1, 0x001C3BA1, {0, 0, 0, 0}, 0, 0, false},
        {sub_001C3C16, 0x001C3C16, {0x58580000}, 0, 0, false},
        {sub_001C3C22, 0x001C3C22, {0, 0}, 0, 0, false},
        {sub_001C3E14, 0x001C3E14, {0, 0}, 0, 0, false},
        {sub_001C3E85, 0x001C3E85, {0x58580000, 0}, 0, 0, false},
        {sub_001C3EBD, 0x001C3EBD, {0x58580000}, 0, 0, false},
        {sub_001678F0, 0x001678F0, {0, 0, 0}, 0, 0, true},
        {sub_0006F8C0, 0x0006F8C0, {}, 0, 0, true},
        {sub_0001DF30, 0x0001DF30, {}, 0, 0, true},
        {sub_00065800, 0x00065800, {}, 0, 0, true},
        {sub_00066AD0, 0x00066AD0, {}, 0, 0, true},
        {sub_00024AE0, 0x00024AE0, {}, 0, 0, true},
        {sub_00066110, 0x00066110, {}, 0, 0, true},
        {sub_00015130, 0x00015130, {}, 0, 0, true},
        {sub_00011D00, 0x00011D00, {}, 0, 0, true},
        {sub_000A28B0, 0x000A28B0, {}, 0, 0, true},
        {sub_000A5070, 0x000A5070, {}, 0, 0, true},
        {sub_000A2960, 0x000A2960, {}, 0, 0, true},
        {sub_000A3A70, 0x000A3A70, {}, 0, 0, true},
        {sub_000A3BD0, 0x000A3BD0, {}, 0, 0, true},
        {sub_000A3D10, 0x000A3D10, {}, 0, 0, true},
        {sub_000A59B0, 0x000A59B0, {}, 0, 0, true},
        {sub_000A58B0, 0x000A58B0, {}, 0, 0, true},
        {sub_000A58C0, 0x000A58C0, {}, 0, 0, true},
        {sub_000A58E0, 0x000A58E0, {}, 0, 0, true},
        {sub_000A3E50, 0x000A3E50, {}, 0, 0, true},
        {sub_000A4100, 0x000A4100, {}, 0, 0, true},
        {sub_000A5A00, 0x000A5A00, {}, 0, 0, true},
        {sub_000A5A70, 0x000A5A70, {}, 0, 0, true},
        {sub_000A5AC0, 0x000A5AC0, {}, 0, 0, true},
        {sub_000A5AF0, 0x000A5AF0, {}, 0, 0, true},
        {sub_000A4890, 0x000A4890, {}, 0, 0, true},
        {sub_000A4D80, 0x000A4D80, {}, 0, 0, true},
        {sub_000A4C30, 0x000A4C30, {}, 0, 0, true},
        // The middleware's, the voice channels' and the game loop's
        // diagnostics: all wrappers.
        {sub_00143240, 0x00143240, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_0006F730, 0x0006F730, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_001403B0, 0x001403B0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_001407E0, 0x001407E0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_001401B0, 0x001401B0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00140BA0, 0x00140BA0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_001402F0, 0x001402F0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_0013D300, 0x0013D300, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00143EB0, 0x00143EB0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00143FD0, 0x00143FD0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00144F60, 0x00144F60, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00116E30, 0x00116E30, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00117140, 0x00117140, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00117280, 0x00117280, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00116810, 0x00116810, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_0013AA80, 0x0013AA80, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00011070, 0x00011070, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_000128C0, 0x000128C0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00012770, 0x00012770, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_0017CAB0, 0x0017CAB0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00013A80, 0x00013A80, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_001910E0, 0x001910E0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_0018E584, 0x0018E584, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00046FD0, 0x00046FD0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00067E90, 0x00067E90, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00051FC0, 0x00051FC0, {}, k_scratch + 0x3000, 0, true},
        {sub_00153EC0, 0x00153EC0, {}, 0, 0, true},
        {sub_00153A90, 0x00153A90, {}, 0, 0, true},
        {sub_00154420, 0x00154420, {0, 1, 0xFFFFFFFF}, 0, 0, true},
        {sub_00030490, 0x00030490, {0x00020005}, 0, 0, true},
        {sub_00030690, 0x00030690, {0x00020005}, 0, 0, true},
        {sub_00038460, 0x00038460, {0}, 0, 0, true},
        {sub_000256A0, 0x000256A0, {0, 0}, 0, 0, true},
        {sub_000256C0, 0x000256C0, {0, 0}, 0, 0, true},
        {sub_0005B3F0, 0x0005B3F0, {}, 0, 0, true},
        {sub_00039BE0, 0x00039BE0, {0}, 0, 0, true},
        {sub_000585E0, 0x000585E0, {0, 0}, 0, 0, true},
        {sub_00080BD0, 0x00080BD0, {}, 0, 0, true},
        {sub_0006D9A0, 0x0006D9A0, {0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
        {sub_00052780, 0x00052780, {}, 0, 0, true},
        {sub_00057DE0, 0x00057DE0, {}, 0, 0, true},
        {sub_0004A6F0, 0x0004A6F0, {0, 0}, 0, 0, true},
        {sub_0006C680, 0x0006C680, {0, 0}, 0, 0, true},
        {sub_000127C0, 0x000127C0, {0x6D, 1}, 0, 0, true},
        {sub_000A8370, 0x000A8370, {}, 0, 0, true},
        {sub_000A6980, 0x000A6980, {0, 0, 0, 0}, 0, 0, true},
        {sub_000A6110, 0x000A6110, {}, 0, 0, true},
        {sub_0003FEC0, 0x0003FEC0, {}, k_scratch + 0x4000, 0, true},
        {sub_00042EE0, 0x00042EE0, {}, k_scratch + 0x4000, 0, true},
        {sub_0005F0F0, 0x0005F0F0, {0, 0, 0, 0}, 0, 0, true},
        {sub_0005E7B0, 0x0005E7B0, {0, 0, 0, 0, 0}, 0, 0, true},
        {sub_0005EC20, 0x0005EC20, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
    };
    // Collects what the table really called, to be compared with the built rows after the loop.
    std::set<uint32_t> called;
    vlyn_test::stderr_capture quiet;
    // Held across the whole loop and released once after it. The checks inside are EXPECTs, which
    // carry on after a failure; an ASSERT would return from the test with the lock still held.
    xbox_guest_lock_acquire();
    for (const row& r : rows) {
        called.insert(r.address);
        // The hook stands in for the body's result. The lambda captures nothing, and can still
        // name k_eax_of_body because that is constexpr.
        g_body_hook = [](uint32_t) { g_eax = k_eax_of_body; };
        g_ecx = r.ecx;
        g_edx = r.edx;
        // A value unlike the body's, so a wrapper that skips the body, or puts back the EAX it was
        // entered with, returns 0x11111111 and fails the comparison.
        g_eax = 0x11111111;
        const uint32_t eax = call_override(r.fn, r.address, k_from, r.args);
        if (r.keeps_body_eax) {
            EXPECT_EQ(eax, k_eax_of_body) << std::hex << r.address;
        }
    }
    xbox_guest_lock_release();
    quiet.finish();
    // Closes the gap between the two tables: a row newly marked built fails here until a call for
    // it is added above.
    for (const override_row& r : k_override_rows) {
        if (!r.built) continue;
        EXPECT_TRUE(called.count(r.address)) << std::hex << r.address << " was not called";
    }
}

// The callee is a plain function without parameters or context, so what it sees goes into these
// variables for the test to read after the call.
uint32_t s_seen_ret, s_seen_a1, s_seen_a2, s_seen_ecx;
// On entry the return address is at [esp], the first argument at [esp+4] and the second at
// [esp+8], as after a real call instruction. They must be read before ESP moves.
void recording_callee() {
    s_seen_ret = recomp_load32(g_esp);
    s_seen_a1 = recomp_load32(g_esp + 4);
    s_seen_a2 = recomp_load32(g_esp + 8);
    s_seen_ecx = g_ecx;
    // The callee clobbers what a callee may and returns with ret 8.
    g_eax = 0xCAFE;
    // One recognisable value in all of them, so a register that was not put back reads 0xDEAD in
    // the checks.
    g_ecx = g_edx = g_ebx = g_esi = g_edi = g_ebp = 0xDEAD;
    g_fp_top = 5;
    // 12 is the 4 bytes of the return address plus the 8 bytes of the two arguments that ret 8
    // drops.
    g_esp += 12;
}

// A guest call pushes the arguments right to left and the game's return
// address, sets ECX for `this`, reads EAX and puts back exactly the
// registers named, and ESP.
TEST(GuestCall, PushesAsTheGameDoesAndPutsBackTheNamedRegisters) {
    reset();
    struct row {
        bool thiscall;
        uint32_t keep;
    } const rows[] = {
        {false, 0},
        {false, k_keep_eax | k_keep_ecx | k_keep_edx},
        {true, k_keep_ebx | k_keep_esi | k_keep_edi | k_keep_ebp | k_keep_fp_top},
    };
    for (const row& r : rows) {
        // Set afresh for each row, because the callee has clobbered the registers of the row
        // before. ESP starts below the stack's top and must come back to exactly this value.
        g_esp = k_stack_top - 0x100;
        // Each general register gets its own number from 1 to 7, so one restored from another's
        // saved value shows up as well as one not restored.
        g_eax = 1;
        g_ecx = 2;
        g_edx = 3;
        g_ebx = 4;
        g_esi = 5;
        g_edi = 6;
        g_ebp = 7;
        g_fp_top = 1;
        const uint32_t result = r.thiscall ? guest_thiscall(recording_callee, 0x00C0FFEE, 0x00011D6A, r.keep, {10, 20})
                                           : guest_call(recording_callee, 0x00011D63, r.keep, {10, 20});
        // The result is the callee's EAX even in the row that keeps EAX: there the call returns
        // 0xCAFE while g_eax is back to 1.
        EXPECT_EQ(result, 0xCAFEu);
        EXPECT_EQ(s_seen_ret, r.thiscall ? 0x00011D6Au : 0x00011D63u);
        EXPECT_EQ(s_seen_a1, 10u);
        EXPECT_EQ(s_seen_a2, 20u);
        // A plain call leaves ECX alone, so the callee sees the 2 set above; only the thiscall
        // replaces it with the object's address.
        EXPECT_EQ(s_seen_ecx, r.thiscall ? 0x00C0FFEEu : 2u);
        EXPECT_EQ(g_esp, k_stack_top - 0x100);
        EXPECT_EQ(g_eax, r.keep & k_keep_eax ? 1u : 0xCAFEu);
        EXPECT_EQ(g_ecx, r.keep & k_keep_ecx ? 2u : 0xDEADu);
        EXPECT_EQ(g_edx, r.keep & k_keep_edx ? 3u : 0xDEADu);
        EXPECT_EQ(g_ebx, r.keep & k_keep_ebx ? 4u : 0xDEADu);
        EXPECT_EQ(g_esi, r.keep & k_keep_esi ? 5u : 0xDEADu);
        EXPECT_EQ(g_edi, r.keep & k_keep_edi ? 6u : 0xDEADu);
        EXPECT_EQ(g_ebp, r.keep & k_keep_ebp ? 7u : 0xDEADu);
        EXPECT_EQ(g_fp_top, r.keep & k_keep_fp_top ? 1 : 5);
    }
}

// The pointer test at its edges: the lowest pointer, the end of guest RAM
// (and a margin before it), wrapping, alignment, pages the host cannot
// read, and a larger RAM whose records above 64 MB count.
TEST(PointerTest, AcceptsWhatLiesInGuestRamAndNothingElse) {
    reset();
    struct row {
        uint32_t address;
        uint64_t bytes;
        bool aligned;
        // Extra bytes that must still fit after the record. 0x03FFFFF3 + 12 + 1 is 0x04000000,
        // just the end of RAM, and passes; one byte higher fails although the record itself would
        // fit.
        uint64_t margin;
        bool ok;
    } const rows[] = {
        {0x0000FFFF, 4, false, 0, false}, {0x00010000, 4, false, 0, true},          {0x03FFFFFC, 4, false, 0, true},
        {0x03FFFFFD, 4, false, 0, false}, {0x03FFFFF3, 12, false, 1, true},         {0x03FFFFF4, 12, false, 1, false},
        {0xFFFFFFFC, 8, false, 0, false}, {0x00010002, 4, true, 0, false},          {0x00010004, 4, true, 0, true},
        {0x04000000, 4, false, 0, false}, {0x00010000, 0x4000000, false, 0, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(guest_pointer_ok(r.address, r.bytes, r.aligned, r.margin), r.ok)
            << std::hex << r.address << " " << r.bytes;
    // A no-access page the kernel set is refused too.
    guest_pages_set(0x00300000 / k_guest_page, 0x00301000 / k_guest_page, 0x01);
    // The range 0x00300FF0 to 0x00301010 has only its first 16 bytes in the closed page, and that
    // is enough to refuse it.
    EXPECT_FALSE(guest_pointer_ok(0x00300FF0, 0x20));
    EXPECT_TRUE(guest_pointer_ok(0x00301000, 0x20));
    // Opens the page again, so the closed page does not outlast this check.
    guest_pages_set(0x00300000 / k_guest_page, 0x00301000 / k_guest_page, 0);
    // With 128 MB of RAM a record above 64 MB is a pointer.
    g_xbox_total_ram = g_memory_size = 0x8000000;
    EXPECT_TRUE(guest_pointer_ok(0x05000000, 0x100));
    // 0x07FFFFF0 + 0x20 is 0x08000010, 16 bytes past the enlarged RAM.
    EXPECT_FALSE(guest_pointer_ok(0x07FFFFF0, 0x20));
    // Back to the 64 MB setting; the pointer accepted a moment ago must now be refused, so the
    // limit follows these variables at each call.
    g_xbox_total_ram = 0;
    g_memory_size = k_default_ram;
    EXPECT_FALSE(guest_pointer_ok(0x05000000, 0x100));
}

TEST(CodeReferences, TheRangeAndTheScanOfTheStack) {
    reset();
    EXPECT_FALSE(code_ref(0x00011000));
    EXPECT_TRUE(code_ref(0x00011001));
    EXPECT_TRUE(code_ref(0x001C3F5F));
    EXPECT_FALSE(code_ref(0x001C3F60));
    // With explicit bounds both ends are included: an address equal to its lower and upper bound
    // still counts.
    EXPECT_TRUE(code_ref(0x00020000, 0x00020000, 0x00020000));
    // The scan prints each code reference of its window with its offset,
    // and stops where the host can no longer read.
    g_esp = 0x03FFFFE0;
    // Eight words fill the 32 bytes from 0x03FFFFE0 to the end of the 64 MB, so the word at offset
    // 0x1C is the last readable one. They mix values on, just inside and just outside the default
    // range.
    const uint32_t words[] = {0x00012345, 0x00011000, 0x001C3F5F, 7, 0x00011001, 0x001C3F60, 0x00100000, 0x00150000};
    for (uint32_t i = 0; i < 8; i++) put(g_esp + 4 * i, words[i]);
    vlyn_test::stderr_capture out;
    // The size is a byte count with its end left out: 0x1C covers offsets 0 to 0x18, so the
    // 0x00150000 at 0x1C is not printed though it lies in the default range.
    stack_scan(0x1C);
    // Asks for 0x100 bytes where only 0x20 are left, and must stop at the end of RAM. The narrower
    // bounds let through just the last two words, which equal the bounds themselves.
    stack_scan(0x100, 0x00100000, 0x00150000);
    EXPECT_EQ(out.finish(),
              "    [esp+000] 00012345\n    [esp+008] 001C3F5F\n    [esp+010] 00011001\n    [esp+018] 00100000\n"
              "    [esp+018] 00100000\n    [esp+01C] 00150000\n");
}

// The time the fake source reports. It is a variable of its own because the source is a plain
// function pointer and can carry no state.
timespec s_now;
timespec fake_now() { return s_now; }

// Both clocks read the one source a test replaces: the launch clock from
// the time its initialiser read, the log clock from its first reading,
// which stays unset while its seconds are 0.
TEST(Clocks, TheLaunchAndLogClocksReadOneReplaceableSource) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the log clock's epoch is set once
    // Must come before vlyn_t0_init, which reads the source for the launch time; otherwise the
    // launch clock would start from the host's time.
    vlyn_set_clock_source(fake_now);
    s_now = {100, 250000000};
    vlyn_t0_init();
    s_now = {101, 750000000};
    // 101.75 - 100.25 = 1.5. Quarters of a second are exact in binary, hence the strict
    // comparison.
    EXPECT_DOUBLE_EQ(vlyn_launch_seconds(), 1.5);
    s_now = {0, 500000000};
    // The first reading becomes the epoch, but its seconds are 0, so the next reading at 3.9 s
    // sets the epoch anew and also gives 0.
    EXPECT_DOUBLE_EQ(pad_now(), 0.0);
    s_now = {3, 900000000};
    EXPECT_DOUBLE_EQ(pad_now(), 0.0) << "an epoch with seconds 0 counts as unset";
    s_now = {5, 100000000};
    // 5.1 - 3.9 = 1.2, counted from the second epoch. These decimals are not exact in binary, so a
    // tolerance is allowed.
    EXPECT_NEAR(pad_now(), 1.2, 1e-9);
    s_now = {7, 900000000};
    // 7.9 - 3.9 = 4.0: once its seconds are not 0, the epoch stays where it is.
    EXPECT_NEAR(pad_now(), 4.0, 1e-9);
    vlyn_set_clock_source(nullptr);
    // Declarators are initialised from left to right, so the host's clock is read first and the
    // difference is the short time between the two readings.
    const timespec host = host_monotonic_now(), ours = vlyn_clock_now();
    EXPECT_LT(host_timespec_ns(ours) - host_timespec_ns(host), 1000000000) << "the host's monotonic clock again";
}

}  // namespace
