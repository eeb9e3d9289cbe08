// The fixes that meet the devices: the push-buffer kick, the graphics
// interrupt acknowledge (with the chip's status word shared with other
// threads), the DSP registration and the voice-done drop.
#include "audio/apu.h"
#include "kernel/gpu_services.h"
#include "patches/fixes.h"
#include "patches/overrides.h"
#include "tests/patches/sandbox.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using namespace patch_test;

std::atomic_ref<uint32_t> device_word(uint32_t address) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(guest_host(address)));
}

TEST(PushBufferKick, TheGpuThreadIsHurriedAroundTheBodyAndWokenAfter) {
    reset();
    while (xbox_nv2a_kick_wait(0)) {}
    int hurry_in_body = -1;
    g_body_hook = [&](uint32_t) {
        hurry_in_body = xbox_nv2a_hurry_value();
        while (xbox_nv2a_kick_wait(0)) {}
    };
    call_override(sub_001912A0, 0x001912A0, 0x00012345);
    EXPECT_EQ(hurry_in_body, 1);
    EXPECT_EQ(xbox_nv2a_hurry_value(), 0);
    EXPECT_TRUE(xbox_nv2a_kick_wait(0)) << "woken after the body";
}

// The status read before the body is cleared after it; what remains is
// the result, and only when nothing remains does the chip's PGRAPH bit go.
// A software method in flight is completed when its bit was among those
// read.
TEST(GraphicsInterrupt, ClearsWhatItReadAndKeepsWhatCameMeanwhile) {
    reset();
    struct row {
        const char* name;
        uint32_t before, raised_in_body, pmc_before;
        uint32_t after, pmc_after;
        bool completes;
    } const rows[] = {
        {"a software method and bit 0", 0x00100001, 0, 0x00001000, 0, 0, true},
        {"a bit raised while the body runs", 0x00000003, 0x100, 0x00001000, 0x100, 0x00001000, false},
        {"no software method", 0x00000001, 0, 0x00001000, 0, 0, false},
        {"the chip's other bits stay", 0x00100000, 0, 0x01001000, 0, 0x01000000, true},
        {"nothing pending", 0, 0, 0x00001000, 0, 0, false},
    };
    for (const row& r : rows) {
        put(k_nv2a_pgraph_intr, r.before);
        put(k_nv2a_pmc_intr, r.pmc_before);
        xbox_nv2a_swm_mark_in_flight();
        // The handler writes back the status it read, as the game's does
        // (on the console that write clears those bits).
        g_body_hook = [&r](uint32_t) { put(k_nv2a_pgraph_intr, word(k_nv2a_pgraph_intr) | r.raised_in_body); };
        EXPECT_EQ(call_override(sub_00194210, 0x00194210, 0x00012345), r.after) << r.name;
        EXPECT_EQ(word(k_nv2a_pgraph_intr), r.after) << r.name;
        EXPECT_EQ(word(k_nv2a_pmc_intr), r.pmc_after) << r.name;
        EXPECT_EQ(xbox_nv2a_swm_in_flight(), r.completes ? 0 : 1) << r.name;
        xbox_nv2a_software_method_done();
    }
    EXPECT_EQ(nv2a_title_acks_pgraph(), 1);
}

// Other threads set bits of the chip's status word while the handler runs
// again and again: none of their bits is lost (the clear of bit 12 is an
// atomic AND), and the thread checker sees no race.
TEST(GraphicsInterrupt, TheChipsStatusWordIsClearedAtomically) {
    reset();
    put(k_nv2a_pmc_intr, 0);
    constexpr int k_calls = 16000, k_bits = 16;
    std::atomic<int> calls{0};
    std::thread device([&] {
        for (int k = 0; k < k_bits; k++) {
            while (calls.load() < k * (k_calls / k_bits)) std::this_thread::yield();
            device_word(k_nv2a_pmc_intr).fetch_or(1u << (16 + k));
        }
    });
    for (int i = 0; i < k_calls; i++) {
        device_word(k_nv2a_pgraph_intr).store(1);
        device_word(k_nv2a_pmc_intr).fetch_or(0x1000);
        call_override(sub_00194210, 0x00194210, 0x00012345);
        calls.store(i + 1);
    }
    device.join();
    EXPECT_EQ(word(k_nv2a_pmc_intr), 0xFFFF0000u);
}

// The chain from the DSP object: each new value forwarded once, as the
// doorbell 0x810 past it, to the audio unit; a zero link, a link the host
// cannot read or no object ends it; the body runs every time.
TEST(DspRegistration, ForwardsEachNewDoorbellOnceAndAlwaysRunsTheBody) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the unit's doorbells only grow
    reset();
    const uint32_t obj = k_scratch, a = k_scratch + 0x20, b = k_scratch + 0x40;
    put(obj + 8, a);
    put(a + 0x10, b);
    auto call = [](uint32_t ecx) {
        g_ecx = ecx;
        call_override(sub_001A1769, 0x001A1769, 0x00012345);
    };
    vlyn_test::stderr_capture out;
    put(b, 0x80010000);
    call(obj);
    call(obj);
    put(b, 0x80020000);
    call(obj);
    put(b, 0);
    call(obj);
    put(a + 0x10, 0x7FF00000);  // a link outside guest memory
    call(obj);
    put(obj + 8, 0);
    call(obj);
    call(0);
    EXPECT_EQ(out.finish(),
              "[APU] DSP doorbell registered by the title: 0x00010810\n"
              "[APU] DSP doorbell registered by the title: 0x00020810\n");
    EXPECT_EQ(mcpx_apu_dsp_doorbell_count(), 2);
    EXPECT_EQ(g_bodies_run.size(), 7u);
}

// A notification for a voice no sound voice owns is dropped (its stack
// argument removed, EAX kept), printed for the first 8 and then at powers
// of two; an owned voice, or an owner word the host cannot read, runs the
// body.
TEST(VoiceDone, NotificationsForUnownedVoicesAreDroppedAndCountedInTheirLines) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the count starts at 0
    reset();
    const uint32_t sound = k_scratch;
    put(sound + 0x2C4, 0x00010000);  // voice 0: owned
    put(sound + 0x2C8, 0x0000FFFF);  // voice 1: no owner
    vlyn_test::stderr_capture out;
    g_ecx = sound;
    call_override(sub_001A200D, 0x001A200D, 0x00012345, {0});
    for (int i = 0; i < 16; i++) {
        g_ecx = sound;
        g_eax = 0x1234 + i;
        EXPECT_EQ(call_override(sub_001A200D, 0x001A200D, 0x00012345, {1}), uint32_t(0x1234 + i));
    }
    g_ecx = 0x7F000000;  // the owner table lies outside guest memory
    call_override(sub_001A200D, 0x001A200D, 0x00012345, {3});
    std::string want;
    for (unsigned c : {1, 2, 3, 4, 5, 6, 7, 8, 16})
        want +=
            "[DSOUND] voice-done notification for hardware voice 1, which no DirectSound voice owns (entry 0000FFFF) "
            "-- dropped (" +
            std::to_string(c) + " so far)\n";
    EXPECT_EQ(out.finish(), want);
    EXPECT_EQ(g_bodies_run, (std::vector<uint32_t>{0x001A200D, 0x001A200D}));
}

}  // namespace
