// The flag wait: the guest lock let go (the thread marked idle) while the
// flag is clear, the game's counter advanced in 2 ms steps, and the body
// run with the lock taken back once another guest thread set the flag.
#include "core/guest_cpu.h"
#include "kernel/guest_lock.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "tests/patches/sandbox.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace patch_test;

TEST(FlagWait, SleepsWithoutTheLockUntilAnotherGuestThreadSetsTheFlag) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the retake's line is printed once per run
    reset();
    put(k_game_wait_flag, 0);
    put(k_game_wait_counter, 0);
    bool body_held_lock = false;
    uint32_t counter_at_body = 0, flag_at_body = 0;
    g_body_hook = [&](uint32_t) {
        body_held_lock = xbox_guest_lock_held();
        counter_at_body = word(k_game_wait_counter);
        flag_at_body = word(k_game_wait_flag);
    };
    std::atomic<bool> setter_got_lock{false};
    const std::atomic_ref<uint32_t> counter(*reinterpret_cast<uint32_t*>(guest_host(k_game_wait_counter)));
    xbox_guest_lock_acquire();
    vlyn_test::stderr_capture err;
    std::thread setter([&] {
        // At least two of the waiter's steps first, however late a loaded
        // machine wakes it from each (at most 10 s).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < 5000 && counter.load(std::memory_order_relaxed) < 2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // A guest thread: the flag is set under the guest lock, with the
        // plain store of translated code.
        xbox_guest_lock_acquire();
        setter_got_lock = true;
        recomp_store32(k_game_wait_flag, 1);
        xbox_guest_lock_release();
    });
    call_override(sub_0013B180, 0x0013B180, 0x00012345);
    setter.join();
    const bool held_after = xbox_guest_lock_held();
    xbox_guest_lock_release();
    EXPECT_TRUE(setter_got_lock.load()) << "the other thread took the lock while this one waited";
    EXPECT_TRUE(body_held_lock) << "the body runs with the guest lock taken back";
    EXPECT_TRUE(held_after);
    EXPECT_EQ(flag_at_body, 1u);
    EXPECT_GE(counter_at_body, 2u) << "the counter steps while the lock is let go";
    EXPECT_LE(counter_at_body, 2000u);
    EXPECT_EQ(g_bodies_run, std::vector<uint32_t>{0x0013B180});
    EXPECT_NE(err.finish().find("[LOCK] a thread left idle priority and is taking the guest lock again"),
              std::string::npos)
        << "the idle mark was taken";
}

}  // namespace
