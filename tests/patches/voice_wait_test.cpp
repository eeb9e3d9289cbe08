// The hand-lifted wait on a DirectSound voice's stop-pending flag.
#include "core/guest_memory.h"
#include "kernel/guest_lock.h"
#include "patches/voice_wait.h"
#include "tests/support/guest_ram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(VoiceWait, ReturnsAtOnceOrWaitsForTheFlag) {
    test_guest_ram memory;
    ASSERT_TRUE(memory.ok());
    xbox_guest_lock_acquire();
    g_ecx = 0x40000;
    recomp_store16(0x40012, 0x8000);  // bit 0 clear: nothing to wait for
    g_esp = 0x8000;
    manual_sub_001A308E();
    EXPECT_EQ(g_esp, 0x8004u);

    recomp_store16(0x40012, 0x8001);
    std::atomic<bool> cleared{false};
    std::thread audio([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        cleared = true;
        // Guest memory is shared under the guest lock, which the wait lets
        // go between its polls.
        xbox_guest_lock_acquire();
        recomp_host_store<uint16_t>(0x40012, 0x0001);
        xbox_guest_lock_release();
    });
    g_esp = 0x8000;
    manual_sub_001A308E();
    EXPECT_TRUE(cleared.load());
    EXPECT_EQ(g_esp, 0x8004u);
    audio.join();
    xbox_guest_lock_release();
}

}  // namespace
