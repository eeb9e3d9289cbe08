// The guest address space built in this process: the loaded title, every
// alias of RAM, the accessors and the sizes the program accepts. Each test
// that builds the layout runs in a process of its own.
#include "program/address_space.h"
#include "core/guest_cpu.h"
#include "core/guest_span.h"
#include "generated/recomp_funcs.h"
#include "kernel/binding.h"
#include "tests/program/run_recomp.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include "tests/support/capture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t k_mb = 1 << 20;
constexpr uint64_t k_ram = 64 * k_mb;

using vlyn_test::stderr_capture;

// The switches that change the apertures are the caller's; the tests want
// the plain layout.
void plain_switches() {
    for (const char* name : {"RECOMP_AC97_READY", "RECOMP_AC97_READY_NOTRAP", "RECOMP_TRAP_NULL"}) unsetenv(name);
}

// Volatile: the compiler must not assume that two guest addresses are two
// places in memory, since the aliases are one.
uint32_t guest_word(uint64_t guest) { return *reinterpret_cast<volatile uint32_t*>(g_memory_offset + guest); }
void put_guest_word(uint64_t guest, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(g_memory_offset + guest) = v; }

const std::vector<uint8_t>& title_image() {
    static const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    return image;
}

int build(const std::vector<uint8_t>& image, std::string* log = nullptr) {
    plain_switches();
    stderr_capture capture;
    int r = xbox_MemoryLayoutInit(image.data(), image.size());
    if (log) *log = capture.finish();
    return r;
}

TEST(AddressSpace, DefaultLayoutHoldsTheTestTitle) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the guest space is built once per process
    std::string log;
    ASSERT_EQ(build(title_image(), &log), 1) << log;

    EXPECT_TRUE(lines_in_order(
        log, {
                 "  Guest address space: 4096 MB reserved at *",
                 "  Guest RAM: 64 MB writable end to end",
                 "xbox_MemoryLayoutInit: mapped 65536 KB at 0x*",
                 "  XBE header: 4096 bytes at *",
                 "  XBE sections: 11 (headers at file offset 0x00000348)",
                 "  Loaded 11/11 sections (2252440 bytes total)",
                 "  Kernel thunks: " + std::to_string(k_title_import_count) + " entries at Xbox VA 0x001C4000",
                 "  Stack: 4096 KB at Xbox VA 0x00B80000 (ESP = 0x00F7FFF0)",
                 "  TLS: 100-byte block at 0x00770000, fs:[4] = 0x00770064 (index will be -25)",
                 "  TIB: fake TIB at VA 0x1000, TLS at 0x00760000, RW data at 0x00700000",
                 "  Contiguous window: 64 MB at Xbox VA 0x80000000",
                 "  NV2A register aperture: 16 MB at Xbox VA 0xFD000000 (zeroed, no register semantics)",
                 "  MCPX device aperture: 8 MB at Xbox VA 0xFE800000 (APU/AC97/USB/NIC, zeroed)",
                 "  Flash ROM aperture: 1 MB at Xbox VA 0xFF000000 (zeroed, not a real BIOS image)",
                 "  Kernel: fake PE header at Xbox VA 0x80010000 (native *",
                 "  Heap: 48 MB at Xbox VA 0x00F80000-0x04000000",
                 "  RAM mirror: 28/28 views mapped (covers 1856 MB)",
                 "  Tiled aperture alias verified",
                 "  Tiled aperture: 64 MB at Xbox VA 0xF0000000 (aliases RAM)",
                 "xbox_MemoryLayoutInit: complete",
             }));
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;

    uint8_t* const base = g_memory_base;
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(g_memory_offset, base);
    EXPECT_EQ(xbox_GetMemoryOffset(), base);
    EXPECT_EQ(xbox_GetMemoryBase(), base);
    EXPECT_EQ(g_xbox_mem_offset, base);
    EXPECT_EQ(xbox_GetMappedSize(), k_ram);
    EXPECT_NE(g_mapping_handle, nullptr);
    for (int i = 1; i <= k_ram_mirrors; i++) EXPECT_EQ(g_mirror_views[i - 1], base + i * k_ram) << i;
    EXPECT_EQ(g_tiled_view, base + 0xF0000000u);
    EXPECT_EQ(g_contig_memory, base + 0x80000000u);
    EXPECT_EQ(g_kernel_memory, base + 0x80010000u);
    EXPECT_EQ(g_nv2a_memory, base + 0xFD000000u);
    EXPECT_EQ(g_mcpx_memory, base + 0xFE800000u);
    EXPECT_EQ(g_mcpx_regs, g_mcpx_memory);
    EXPECT_EQ(g_flash_memory, base + 0xFF000000u);
    EXPECT_FALSE(g_apu_mmio_trapped);

    // The loaded title.
    EXPECT_EQ(memcmp(base + 0x10000, title_image().data(), 4096), 0);
    EXPECT_EQ(guest_word(0x10000 + 4096), 0u) << "only the declared header size is copied";
    EXPECT_EQ(guest_word(k_title_thunk_table), 0x80000001u);
    EXPECT_EQ(g_thunk_table_base, k_title_thunk_table);
    EXPECT_EQ(g_thunk_table_count, k_title_import_count);
    EXPECT_EQ(g_xbox_image_lo, 0x11000u);
    EXPECT_EQ(g_xbox_image_hi, 0x288620u);
    EXPECT_EQ(g_xbox_code_lo, 0x11000u);
    EXPECT_EQ(g_xbox_code_hi, 0x284E18u);

    // The first thread: its registers, its information block and TLS. The
    // tiled check borrowed the word at 0x1000 and gave it back.
    EXPECT_EQ(g_esp, 0xF7FFF0u);
    EXPECT_EQ(g_fs_base, 0x1000u);
    EXPECT_EQ(guest_word(0x1000), 0xFFFFFFFFu);
    EXPECT_EQ(guest_word(0x1004), 0x770064u);
    EXPECT_EQ(guest_word(0x1008), 0xB80000u);
    EXPECT_EQ(guest_word(0x1018), 0x1000u);
    EXPECT_EQ(guest_word(0x1020), 0x761000u);
    EXPECT_EQ(guest_word(0x1028), 0x760000u);
    EXPECT_EQ(guest_word(0x760028), 0x700000u);
    EXPECT_TRUE(g_tls_template_va);
    EXPECT_EQ(g_tls_total, 0x64u);
    EXPECT_EQ(guest_word(0x770000), 0x770200u);
    EXPECT_EQ(guest_word(0x770004), 0x544C5304u);

    // The fake kernel header and the zeroed apertures.
    EXPECT_EQ(guest_word(0x80010000 + 0x3C), 0x80u);
    EXPECT_EQ(guest_word(0x80010000), 0u);
    EXPECT_EQ(guest_word(0xFEC00130), 0u) << "no codec-ready bit without its switch";
    EXPECT_EQ(guest_word(0xFF000000), 0u);
    EXPECT_EQ(guest_word(0xFD000000 + 0xFFFFFC), 0u);
}

// All aliases are views of one object: a store through any of them is seen
// at once through all the others.
TEST(AddressSpace, EveryAliasSeesEveryStore) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the guest space is built once per process
    ASSERT_EQ(build(title_image()), 1);
    for (uint32_t x : {0x0u, 0x12344u, 0x2000000u, 0x3FFFFFCu}) {
        SCOPED_TRACE(x);
        put_guest_word(x, 0xC0DE0000 ^ x);
        for (uint64_t i = 1; i <= 28; i++) EXPECT_EQ(guest_word(i * 0x4000000 + x), 0xC0DE0000 ^ x) << "mirror " << i;
        EXPECT_EQ(guest_word(0xF0000000ull + x), 0xC0DE0000 ^ x) << "tiled alias";

        for (uint32_t i = 1; i <= 28; i++) {
            put_guest_word(uint64_t(i) * 0x4000000 + x, 0x5EED0000 + i);
            EXPECT_EQ(guest_word(x), 0x5EED0000 + i) << "store through mirror " << i;
            EXPECT_EQ(guest_word(uint64_t(29 - i) * 0x4000000 + x), 0x5EED0000 + i) << "mirror " << 29 - i;
        }
        put_guest_word(0xF0000000ull + x, 0x711ED000 ^ x);
        EXPECT_EQ(guest_word(x), 0x711ED000 ^ x) << "store through the tiled alias";
        EXPECT_EQ(guest_word(28ull * 0x4000000 + x), 0x711ED000 ^ x);
    }
}

// Translated code that names one word through two aliases with constant
// addresses sees its own latest store, whatever the optimiser knows.
TEST(AddressSpace, ConstantAliasesInOneFunctionAreOneWord) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the guest space is built once per process
    ASSERT_EQ(build(title_image()), 1);
    g_esp = 0x8000;
    sub_00011240();
    EXPECT_EQ(g_eax, 2u) << "the store through the mirror";
    EXPECT_EQ(g_ecx, 3u) << "the store through the tiled view";
    EXPECT_EQ(g_edx, 3u);
    EXPECT_EQ(g_esp, 0x8004u);
}

// Runtime code follows guest pointers only into mapped regions.
TEST(AddressSpace, GuestSpansMustLieInOneMappedRegion) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the guest space is built once per process
    EXPECT_FALSE(guest_span_ok(0x1000, 4));         // nothing is mapped before the build
    ASSERT_EQ(build(title_image()), 1);
    struct span {
        uint32_t address;
        uint64_t length;
        bool ok;
    };
    const span spans[] = {
        {0x00000000, 0x4000000, true},    // all of RAM
        {0x03FFFFFC, 4, true},            // its last word
        {0x03FFFFFE, 4, false},           // across into the first mirror
        {0x70000000, 0x4000000, true},    // the last mirror
        {0x74000000, 4, false},           // past the mirrors
        {0x80000000, 0x4000000, true},    // the contiguous window
        {0xF0000000, 0x4000000, true},    // the tiled alias
        {0xFD000000, 0x1000000, true},    // NV2A
        {0xFE000000, 4, false},           // kernel thunk addresses
        {0xFE800000, 0x800000, true},     // MCPX
        {0xFF000000, 0x100000, true},     // flash
        {0xFFFFFFFC, 8, false},           // wraps
        {0x00001000, 1ull << 33, false},  // longer than the space
    };
    for (const span& s : spans)
        EXPECT_EQ(guest_span_ok(s.address, s.length), s.ok) << std::hex << s.address << "+" << s.length;
}

TEST(AddressSpace, SecondBuildIsRefusedAndShutdownReleases) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the guest space is built once per process
    ASSERT_EQ(build(title_image()), 1);
    uint8_t* const base = g_memory_base;
    put_guest_word(0x2000000, 0x600DF00D);

    std::string log;
    EXPECT_EQ(build(title_image(), &log), 0);
    EXPECT_EQ(log, "xbox_MemoryLayoutInit: already initialized\n");
    EXPECT_EQ(g_memory_base, base);
    EXPECT_EQ(xbox_GetMappedSize(), k_ram);
    EXPECT_EQ(guest_word(0x2000000), 0x600DF00Du);
    EXPECT_EQ(guest_word(0x4000000 + 0x2000000), 0x600DF00Du);

    uint8_t* const tiled = g_tiled_view;
    uint8_t* const contiguous = g_contig_memory;
    stderr_capture capture;
    xbox_MemoryLayoutShutdown();
    log = capture.finish();
    EXPECT_TRUE(lines_in_order(log, {"xbox_MemoryLayoutShutdown: released"}));
    EXPECT_EQ(g_memory_base, nullptr);
    EXPECT_EQ(g_memory_offset, nullptr);
    EXPECT_EQ(xbox_GetMemoryBase(), nullptr);
    EXPECT_EQ(xbox_GetMappedSize(), 0u);
    EXPECT_EQ(g_mapping_handle, nullptr);
    for (uint8_t* view : g_mirror_views) EXPECT_EQ(view, nullptr);
    EXPECT_EQ(g_nv2a_memory, nullptr);
    EXPECT_EQ(g_kernel_memory, nullptr);
    // What the shutdown leaves in place.
    EXPECT_EQ(g_tiled_view, tiled);
    EXPECT_EQ(g_contig_memory, contiguous);
    EXPECT_EQ(xbox_IsXboxAddress(0x10000), 0);
}

TEST(AddressSpace, AddressTestAndReserveWithTheDefaults) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the guest space is built once per process
    EXPECT_EQ(xbox_IsXboxAddress(0x10000), 0) << "nothing is guest RAM before the build";
    ASSERT_EQ(build(title_image()), 1);
    const std::vector<std::pair<uint32_t, int>> cases = {
        {0x0, 0}, {0xFFFF, 0}, {0x10000, 1}, {0x4010000 - 1, 1}, {0x4010000, 0}, {0xF0000000, 0}, {0xFFFFFFFF, 0},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(xbox_IsXboxAddress(address), expected) << std::hex << address;
    // The whole mapping is the game's RAM: nothing is left to reserve.
    EXPECT_EQ(xbox_ReserveAlloc(0x1000, 0), 0u);
    EXPECT_EQ(xbox_ReserveAlloc(0x10, 0x100), 0u);
}

TEST(AddressSpace, ReserveBumpsThroughTheSpareMapping) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the guest space is built once per process
    xbox_SetTotalRam(k_ram);
    xbox_SetMapSize(2 * k_ram);
    std::string log;
    ASSERT_EQ(build(title_image(), &log), 1) << log;
    EXPECT_EQ(xbox_GetMappedSize(), 2 * k_ram);
    EXPECT_EQ(xbox_ReserveAlloc(0, 0x10), 0u);
    EXPECT_EQ(xbox_ReserveAlloc(0x1000, 0), 0x4000000u);
    EXPECT_EQ(xbox_ReserveAlloc(0x10, 0x100), 0x4001000u);
    EXPECT_EQ(xbox_ReserveAlloc(0x4000000, 0), 0u) << "passes the mapping";
    EXPECT_EQ(xbox_ReserveAlloc(0x8000000 - 0x4002000, 0x1000), 0x4002000u) << "ends exactly at the mapping's end";
    EXPECT_EQ(xbox_ReserveAlloc(1, 1), 0u);
    EXPECT_EQ(xbox_IsXboxAddress(0x8010000 - 1), 1);
    EXPECT_EQ(xbox_IsXboxAddress(0x8010000), 0);
}

// An executable whose thunk field decodes with neither key and that has no
// TLS directory still gets its layout; the kernel binds no imports.
TEST(AddressSpace, ImageWithoutTlsOrUsableThunks) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the guest space is built once per process
    xbe_recipe recipe{};
    recipe.base_address = 0x10000;
    recipe.kernel_thunk_field = 0x12345678;
    recipe.sections = {{".text", 0x11000, 0x1000, 0x1000, 0x800, {0x90, 0xC3}, k_xbe_section_executable}};
    std::string log;
    ASSERT_EQ(build(xbe_build(recipe), &log), 1) << log;
    EXPECT_TRUE(lines_in_order(log, {
                                        "  Loaded 1/1 sections (2048 bytes total)",
                                        "  WARNING: kernel thunk VA 0xFD85A72A out of range (raw=0x12345678)",
                                        "  Stack: 4096 KB at Xbox VA 0x00B80000 (ESP = 0x00F7FFF0)",
                                        "  TIB: fake TIB at VA 0x1000, TLS at 0x00760000, RW data at 0x00700000",
                                        "xbox_MemoryLayoutInit: complete",
                                    }));
    EXPECT_EQ(log.find("  TLS:"), std::string::npos) << log;
    EXPECT_EQ(g_thunk_table_base, 0u);
    EXPECT_EQ(g_thunk_table_count, 0u);
    EXPECT_FALSE(g_tls_template_va);
    EXPECT_EQ(g_tls_total, 0u);
    EXPECT_EQ(guest_word(0x1004), 0xF7FFF0u);
    EXPECT_EQ(guest_word(0x11000), 0xC390u);
    EXPECT_EQ(g_xbox_code_lo, 0x11000u);
    EXPECT_EQ(g_xbox_code_hi, 0x12000u);
}

// Shorter than the image header: nothing is read past its end, and the
// layout is built around an empty program.
TEST(AddressSpace, TinyImageBuildsTheLayout) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the guest space is built once per process
    const std::vector<uint8_t> tiny = {'X', 'B', 'E', 'H', 1, 2, 3, 4};
    std::string log;
    ASSERT_EQ(build(tiny, &log), 1) << log;
    EXPECT_TRUE(lines_in_order(log, {
                                        "  XBE header: 8 bytes at *",
                                        "  XBE sections: 0 (headers at file offset 0x00000000)",
                                        "  Loaded 0/0 sections (0 bytes total)",
                                        "  Stack: 4096 KB at Xbox VA 0x00B80000 (ESP = 0x00F7FFF0)",
                                        "xbox_MemoryLayoutInit: complete",
                                    }));
    EXPECT_EQ(log.find("Kernel thunks"), std::string::npos) << log;
    EXPECT_EQ(log.find("kernel thunk VA"), std::string::npos) << log;
    EXPECT_EQ(memcmp(g_memory_base + 0x10000, tiny.data(), tiny.size()), 0);
    EXPECT_EQ(g_xbox_image_lo, 0u);
    EXPECT_EQ(g_xbox_code_hi, 0u);
}

// Sizes whose 28 mirrors stay below the contiguous window: 16 MB (the fixed
// places of guest RAM end at 0xF80000) up to 0x80000000 / 29 bytes.
TEST(RamSize, OnlySizesWhoseMirrorsFitAreValid) {
    struct size_case {
        uint64_t bytes;
        bool valid;
        const char* why;  // the start of the reason
    };
    const std::vector<size_case> cases = {
        {0, false, "0 MB is less than the 16 MB the game's fixed places need"},
        {16 * k_mb - 1, false, "15 MB is less than the 16 MB the game's fixed places need"},
        {16 * k_mb, true, ""},
        {64 * k_mb, true, ""},
        {70 * k_mb, true, ""},
        {0x80000000ull / 29, true, ""},
        {0x80000000ull / 29 + 1, false, "its mirror 28 at 0x7B9611BC would overlap the contiguous window"},
        {71 * k_mb, false, "its mirror 28 at 0x7C400000 would overlap the contiguous window"},
        {128 * k_mb, false, "its mirror 16 at 0x80000000 would overlap the contiguous window"},
        {256 * k_mb, false, "its mirror 8 at 0x80000000 would overlap the contiguous window"},
        {0x40000000ull, false, "its mirror 2 at 0x80000000 would overlap the contiguous window"},
        // Mirror 1 overlaps the tiled alias and is skipped; mirror 2 lies past 4 GB.
        {0x80000000ull, false, "its mirror 2 would end past 4 GB (at 0x180000000)"},
        {0xC0000000ull, false, "its mirror 2 would end past 4 GB (at 0x240000000)"},
        {0x100000000ull, false, "its mirror 1 would end past 4 GB (at 0x200000000)"},
    };
    for (const size_case& c : cases) {
        char why[160] = "untouched";
        EXPECT_EQ(xbox_RamSizeValid(c.bytes, why, sizeof why), c.valid) << c.bytes;
        if (!c.valid) {
            EXPECT_STREQ(why, c.why) << c.bytes;
        }
        EXPECT_EQ(xbox_RamSizeValid(c.bytes, nullptr, 0), c.valid) << c.bytes;
    }
    char small[8];
    EXPECT_FALSE(xbox_RamSizeValid(71 * k_mb, small, sizeof small));
    EXPECT_STREQ(small, "its mir") << "the reason is cut to the buffer";
}

}  // namespace
