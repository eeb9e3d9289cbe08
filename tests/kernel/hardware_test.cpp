// The hardware, video and platform exports: the bus devices' answers, the
// persistent settings, the video encoder, PCI space and the tray, the
// clock, and the host operations of translated code (ports, CPUID).
#include "core/guest_memory.h"
#include "host/clock.h"
#include "kernel/gpu_services.h"
#include "kernel/hardware.h"
#include "kernel/kernel_timer.h"
#include "platform/clock.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t k_saved_get = 1, k_encoder = 2, k_display = 3, k_saved_set = 4, k_tray = 9, k_query_setting = 24,
                   k_save_setting = 29, k_smbus_read = 45, k_pci = 46, k_smbus_write = 50, k_set_time = 228,
                   k_link = 252, k_pending = 358;

TEST(KernelHardware, SmbusDevicesAnswerFromTheirTables) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    struct row {
        uint32_t device, command, value;
    } rows[] = {
        {0x20, 0x01, 0x50}, {0x20, 0x03, 0x60}, {0x20, 0x04, 0x04},   {0x20, 0x09, 0x28},
        {0x20, 0x0A, 0x23}, {0x20, 0x0E, 0},    {0x20, 0x10, 0x32},   {0x20, 0x11, 0},
        {0x20, 0x05, 0},    {0x98, 0x00, 0x23}, {0x98, 0x01, 0x28},   {0x98, 0x07, 0x1E},
        {0xD4, 0x33, 0},    {0x42, 0x01, 0},    {0x120, 0x103, 0x60},  // only the low bytes count
    };
    for (const row& r : rows) {
        const uint32_t value = h.alloc(4);
        set_guest_u32(value, 0xFFFFFFFF);
        EXPECT_EQ(h.call(k_smbus_read, {r.device, r.command, 0, value}).eax, 0u);
        EXPECT_EQ(guest_u32(value), r.value) << std::hex << r.device << " " << r.command;
    }
    EXPECT_EQ(h.call(k_smbus_read, {0x20, 0x03, 0, 0}).eax, 0xC000000Du);
    EXPECT_EQ(h.call(k_smbus_read, {0x20, 0x03, 0, 0xFFFFFFF0}).eax, 0xC0000005u);
    EXPECT_EQ(h.call(k_smbus_write, {0x20, 0x0C, 1, 0x1234}).eax, 0u);
}

TEST(KernelHardware, NonVolatileSettings) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t type = h.alloc(4), value = h.alloc(16), length = h.alloc(4);
    auto reset = [&] {
        set_guest_u32(type, 0x77);
        set_guest_u32(length, 0x77);
        memset(guest_host(value), 0xA5, 16);
    };
    struct row {
        uint32_t index, length, status, type, value, result_length;
        uint32_t zeroed;  // bytes of the value buffer zeroed (unknown index)
    } rows[] = {
        {0x00, 4, 0, 4, uint32_t(-300), 4, 0},
        {0x07, 4, 0, 4, 1, 4, 0},
        {0x09, 8, 0, 4, 0x00010001, 4, 0},
        {0x12, 4, 0, 4, 1, 4, 0},
        {0x07, 2, 0, 0x77, 0xA5A5A5A5, 0x77, 0},  // too short: nothing written
        {0x05, 8, 0, 4, 0, 8, 8},                 // unknown: zeroed, length reported
    };
    for (const row& r : rows) {
        reset();
        EXPECT_EQ(h.call(k_query_setting, {r.index, type, value, r.length, length}).eax, r.status) << r.index;
        EXPECT_EQ(guest_u32(type), r.type) << r.index;
        EXPECT_EQ(guest_u32(value), r.value) << r.index;
        EXPECT_EQ(guest_u32(length), r.result_length) << r.index;
        if (r.zeroed) {
            EXPECT_EQ(guest_u32(value + 4), 0u);
            EXPECT_EQ(guest_u32(value + 8), 0xA5A5A5A5u);
        }
    }
    EXPECT_EQ(h.call(k_query_setting, {0x07, type, 0, 4, length}).eax, 0xC000000Du);
    // Optional out pointers may be null.
    reset();
    EXPECT_EQ(h.call(k_query_setting, {0x08, 0, value, 4, 0}).eax, 0u);
    EXPECT_EQ(guest_u32(value), 3u);
    EXPECT_EQ(h.call(k_save_setting, {0x07, 4, value, 4}).eax, 0u);
    reset();
    h.call(k_query_setting, {0x07, type, value, 4, length});
    EXPECT_EQ(guest_u32(value), 1u);  // the save kept nothing
}

TEST(KernelHardware, VideoEncoderKeepsTheDisplayMode) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t result = h.alloc(4);
    EXPECT_EQ(h.call(k_encoder, {0xFD680000, 2, 0x123, result}).eax, 0u);
    EXPECT_EQ(guest_u32(result), 0u);
    h.call(k_encoder, {0, 1, 0, result});
    EXPECT_EQ(guest_u32(result), 0x123u);
    h.call(k_display, {0, 0, 0x00430081, 0x1E, 2560, 0x03C00000});
    h.call(k_encoder, {0, 1, 0, result});
    EXPECT_EQ(guest_u32(result), 0x00430081u);
    struct row {
        uint32_t option, value;
    } rows[] = {{6, 0x00400104}, {8, 4}, {9, 0x57}, {14, 0x57}, {10, 0}, {13, 0}, {0x42, 0}};
    for (const row& r : rows) {
        set_guest_u32(result, 0xDDDDDDDD);
        h.call(k_encoder, {0, r.option, 0, result});
        EXPECT_EQ(guest_u32(result), r.value) << r.option;
    }
    h.call(k_encoder, {0, 6, 0, 0});  // no result pointer

    EXPECT_EQ(h.call(k_saved_set, {0x00ABC000}).eax, 0u);
    EXPECT_EQ(h.call(k_saved_get, {}).eax, 0x00ABC000u);
    h.call(k_saved_set, {0});
}

// The display mode hands the frame buffer to the GPU side: a physical
// address as its place in the contiguous window, with the pitch.
TEST(KernelHardware, TheDisplayModeHandsTheFrameBufferOn) {
    kernel_harness& h = kernel_harness::get();
    struct row {
        uint32_t given, pitch, seen;
    } rows[] = {
        {0x03C00000, 2560, 0x83C00000},  // the title's 640 x 480 x 32 mode
        {0x00000001, 64, 0x80000001},   {0x03FFFFFF, 4, 0x83FFFFFF},
        {0x83C00000, 2560, 0x83C00000},  // already in the window
        {0x04000000, 1280, 0x04000000},  // past the physical range: as given
    };
    ::testing::internal::CaptureStderr();
    for (const row& r : rows) {
        EXPECT_EQ(h.call(k_display, {0, 0, 0x00430081, 0x1E, r.pitch, r.given}).eax, 0u);
        uint32_t pitch = 0;
        EXPECT_EQ(xbox_GetDisplayFramebuffer(&pitch), r.seen) << std::hex << r.given;
        EXPECT_EQ(pitch, r.pitch) << std::hex << r.given;
    }
    // No frame buffer: the GPU side is told so, and no pitch comes with it.
    h.call(k_display, {0, 0, 0x00430081, 0x1E, 2560, 0});
    uint32_t pitch = 7;
    EXPECT_EQ(xbox_GetDisplayFramebuffer(&pitch), 0u);
    EXPECT_EQ(pitch, 7u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [AV] SetDisplayMode mode=0x00430081 format=0x0000001E pitch=2560 fb=0x03C00000\n"),
              std::string::npos)
        << err;
}

TEST(KernelHardware, PciTrayClockAndFixedAnswers) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t buffer = h.alloc(16);
    memset(guest_host(buffer), 0xA5, 16);
    h.call(k_pci, {0, 1, 0x10, buffer, 8, 1});  // a write changes nothing
    EXPECT_EQ(guest_u32(buffer), 0xA5A5A5A5u);
    h.call(k_pci, {0, 1, 0x10, buffer, 8, 0});
    EXPECT_EQ(guest_u32(buffer + 4), 0u);
    EXPECT_EQ(guest_u32(buffer + 8), 0xA5A5A5A5u);

    const uint32_t state = h.alloc(4), count = h.alloc(4);
    set_guest_u32(count, 9);
    EXPECT_EQ(h.call(k_tray, {state, count}).eax, 0u);
    EXPECT_EQ(guest_u32(state), 0x10u);
    EXPECT_EQ(guest_u32(count), 0u);

    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    const uint32_t previous = h.alloc(8);
    EXPECT_EQ(h.call(k_set_time, {0, previous}).eax, 0u);
    const uint64_t b = uint64_t(before.dwHighDateTime) << 32 | before.dwLowDateTime;
    EXPECT_GE(recomp_host_load<uint64_t>(previous), b);

    EXPECT_EQ(h.call(k_link, {1}).eax, 1u);
    EXPECT_EQ(h.call(k_pending, {}).eax, 0u);
}

TEST(KernelHardware, CpuidAnswersAsTheConsoleProcessor) {
    uint32_t r[4];
    xbox_Cpuid(0, 0, r);
    char vendor[13] = {};
    memcpy(vendor, &r[1], 4);
    memcpy(vendor + 4, &r[3], 4);
    memcpy(vendor + 8, &r[2], 4);
    EXPECT_EQ(r[0], 2u);
    EXPECT_STREQ(vendor, "GenuineIntel");
    xbox_Cpuid(1, 0, r);
    EXPECT_EQ(r[0], 0x683u);
    EXPECT_EQ(r[3] & 0x0003F9FF, 0x0003F9FFu);
    uint32_t leaf2[4], leaf7[4];
    xbox_Cpuid(2, 0, leaf2);
    xbox_Cpuid(7, 3, leaf7);
    EXPECT_EQ(memcmp(leaf2, leaf7, sizeof leaf2), 0);
    EXPECT_EQ(leaf2[0], 0x03020101u);
    EXPECT_EQ(leaf2[3], 0x0C040800u);
}

TEST(KernelHardware, CpuidWithoutSimd) {
    if (vlyn_test::ran_in_fresh_process()) return;  // a switch read once
    setenv("RECOMP_CPUID_NO_SIMD", "1", 1);
    uint32_t r[4];
    xbox_Cpuid(1, 0, r);
    EXPECT_EQ(r[3], 0x0003F9FFu);
}

TEST(KernelHardware, PortsAnswerZeroAndAreListedOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the list only grows
    const uint32_t a = xbox_PortIn(0x80C0, 1), b = xbox_PortIn(0x80C0, 1);
    EXPECT_EQ(a ^ b, 0x20u);
    EXPECT_EQ(xbox_PortIn(0x1F7, 1), 0u);
    EXPECT_EQ(xbox_PortIn(0x1F7, 2), 0u);
    xbox_PortOut(0x1F7, 5, 4);
    uint32_t seen[40];
    ASSERT_EQ(xbox_ports_seen(seen, 40), 2u);
    EXPECT_EQ(seen[0], 0x1F7u);
    EXPECT_EQ(seen[1], 0x101F7u);
    for (uint32_t p = 0; p < 40; p++) xbox_PortIn(0x2000 + p, 4);
    EXPECT_EQ(xbox_ports_seen(seen, 40), 32u);
}

// A title waits for the next blank by polling the phase port until it
// changes: the phase follows the timer thread's count of vertical blanks,
// however often it is read in between.
TEST(KernelHardware, ThePhasePortChangesOncePerVerticalBlank) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the count of blanks
    ASSERT_EQ(g_vblank_count.load(), 0u);
    std::vector<uint32_t> phases;
    for (uint64_t blank = 1; blank <= 3; blank++) {
        g_vblank_count.store(blank);  // as the timer thread counts a blank
        const uint32_t phase = xbox_PortIn(0x80C0, 1);
        for (int read = 0; read < 9; read++) EXPECT_EQ(xbox_PortIn(0x80C0, 1), phase) << "blank " << blank;
        phases.push_back(phase);
    }
    EXPECT_EQ(phases, (std::vector<uint32_t>{0x20, 0, 0x20}));
    uint32_t seen[4];
    EXPECT_EQ(xbox_ports_seen(seen, 4), 0u) << "the phase port is modelled, not listed";
}

// The time-stamp counter reads 0 at first and then counts at the console
// processor's 733,333,333 Hz: between two reads, as many ticks as the host's
// clock says passed between them (it is the clock the counter runs on).
TEST(KernelHardware, TheTimeStampCounterStartsAtZeroAndRunsAtTheConsolesClock) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the counter's first read
    constexpr uint64_t k_hz = 733333333;
    auto ticks_in = [](uint64_t ns) { return ns / 1000000000 * k_hz + ns % 1000000000 * k_hz / 1000000000; };
    const uint64_t before_first = host_monotonic_ns();
    EXPECT_EQ(xbox_ReadTimeStampCounter(), 0u) << "the first read";
    const uint64_t a0 = host_monotonic_ns();
    const uint64_t t1 = xbox_ReadTimeStampCounter();
    const uint64_t a1 = host_monotonic_ns();
    EXPECT_LE(t1, ticks_in(a1 - before_first) + 1) << "counted from the first read";
    usleep(20000);
    const uint64_t a2 = host_monotonic_ns();
    const uint64_t t2 = xbox_ReadTimeStampCounter();
    const uint64_t a3 = host_monotonic_ns();
    EXPECT_GE(t2 - t1 + 1, ticks_in(a2 - a1));
    EXPECT_LE(t2 - t1, ticks_in(a3 - a0) + 1);
}

TEST(KernelHardware, HostFormsOfSectionsAndInterrupts) {
    xbox_section_record section{"XPP", nullptr, 0x1000, 0};
    EXPECT_EQ(xbox_XeLoadSection(&section), 0u);
    EXPECT_EQ(xbox_XeLoadSection(&section), 0u);
    EXPECT_EQ(xbox_XeUnloadSection(&section), 0u);
    EXPECT_EQ(section.reference_count, 1);
    EXPECT_EQ(xbox_XeLoadSection(nullptr), 0xC000000Du);

    xbox_interrupt_record interrupt{};
    xbox_KeInitializeInterrupt(&interrupt, nullptr, nullptr, 3, 6);
    EXPECT_EQ(xbox_KeDisconnectInterrupt(&interrupt), 0u);
    EXPECT_EQ(xbox_KeConnectInterrupt(&interrupt), 1u);
    EXPECT_EQ(xbox_KeDisconnectInterrupt(&interrupt), 1u);
    EXPECT_EQ(xbox_KeDisconnectInterrupt(&interrupt), 0u);
    uint8_t irql = 9;
    EXPECT_EQ(xbox_HalGetInterruptVector(5, &irql), 0u);
    EXPECT_EQ(irql, 0);

    const uint64_t t = xbox_KeQueryInterruptTime();
    EXPECT_EQ(t % 10000, 0u);
    EXPECT_LE(t, GetTickCount64() * 10000);
    const uint64_t tsc = xbox_ReadTimeStampCounter();
    EXPECT_LE(tsc, xbox_ReadTimeStampCounter());
}

}  // namespace
