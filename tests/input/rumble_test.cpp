// Rumble on the stand-in backend with the module's clock moved by the test:
// what reaches the player, when engines and players are made, the retry
// pauses and their lines, and the engine's handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "input/controllers.h"
#include "input/pad.h"
#include "tests/input/fake_gamepad.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

namespace {

std::atomic<double> s_now{1000.0};
double clock_now() { return s_now.load(); }

using vlyn_test::fake_gamepad;

TEST(Rumble, RequestsAsOneTable) {
    if (vlyn_test::ran_in_fresh_process()) return;
    fake_gamepad fake;
    host_gamepad_install(&fake);
    xbox_input_set_clock(clock_now);
    fake.set({fake_gamepad::pad(10)});
    vlyn_test::stderr_capture cap;

    struct row {
        const char* what;
        float left, right;
        int result;
        bool sends;  // a new send, with these controls
        float intensity, sharpness;
        int starts;  // player starts so far
    };
    const row rows[] = {
        {"0.3/0.1", 0.3f, 0.1f, 1, true, 0.3f, -0.2f, 1},
        {"0.5/0.5", 0.5f, 0.5f, 1, true, 0.5f, 0.0f, 1},
        {"0.52/0.5 is too close", 0.52f, 0.5f, 1, false, 0, 0, 1},
        {"only the right motor", 0.0f, 0.6f, 1, true, 0.6f, 0.4f, 1},
        {"0.01/0.015 is off", 0.01f, 0.015f, 1, false, 0, 0, 1},
        {"0.5 after off starts and sends at once", 0.5f, 0.5f, 1, true, 0.5f, 0.0f, 2},
        {"both 0 stops", 0.0f, 0.0f, 1, false, 0, 0, 2},
        {"above 1 is clamped", 2.0f, 0.0f, 1, true, 1.0f, -0.4f, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = fake.sends.size();
        EXPECT_EQ(nv_gc_rumble(0, 0, r.left, r.right), r.result);
        ASSERT_EQ(fake.sends.size(), before + (r.sends ? 1 : 0));
        if (r.sends) {
            EXPECT_NEAR(fake.sends.back().intensity, r.intensity, 1e-6);
            EXPECT_NEAR(fake.sends.back().sharpness, r.sharpness, 1e-6);
        }
        EXPECT_EQ(fake.player_starts, r.starts);
    }
    EXPECT_EQ(fake.engines_made, 1);
    EXPECT_EQ(fake.players_made, 1);
    EXPECT_TRUE(fake.pattern_ok);

    // No controller: 0, nothing logged, the engine torn down.
    fake.set({});
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);
    EXPECT_EQ(nv_gc_rumble(4, 0, 0.5f, 0.5f), 0);
    EXPECT_EQ(fake.live_engines(), 0u);
    const std::string log = cap.finish();
    EXPECT_EQ(log, "[RUMBLE] Pad: haptics ready\n");
    host_gamepad_install(nullptr);
}

TEST(Rumble, FailedStartsWaitLongerAndFallSilent) {
    if (vlyn_test::ran_in_fresh_process()) return;
    fake_gamepad fake;
    host_gamepad_install(&fake);
    xbox_input_set_clock(clock_now);
    fake.set({fake_gamepad::pad(11, "")});
    fake.fail_engine_start = 100;
    vlyn_test::stderr_capture cap;

    double t = 1000.0;
    const double pauses[] = {1, 2, 4, 8, 16, 30, 30, 30};
    for (double p : pauses) {
        s_now = t;
        const int starts = fake.engine_starts;
        EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);
        EXPECT_EQ(fake.engine_starts, starts + 1) << "tried at " << t - 1000.0;
        s_now = t + p - 0.25;  // inside the pause: not tried
        EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);
        EXPECT_EQ(fake.engine_starts, starts + 1) << "tried inside the pause at " << t - 1000.0;
        t += p;
    }
    fake.fail_engine_start = 0;
    s_now = t;
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 1);
    const std::string log = cap.finish();
    const std::string line = "[RUMBLE] the haptic engine did not start: engine refused -- tried again in ";
    EXPECT_TRUE(
        vlyn_test::lines_in_order(log, {line + "1 s", line + "2 s", line + "4 s", line + "8 s", line + "16 s",
                                        line + "30 s", "[RUMBLE] the controller: haptics ready (after a failed try)"}));
    EXPECT_EQ(count_of(log, "tried again"), 6) << log;
    EXPECT_EQ(fake.live_engines(), 1u) << "failed engines are dropped";
    host_gamepad_install(nullptr);
}

TEST(Rumble, NoHapticsAndNoPlayer) {
    if (vlyn_test::ran_in_fresh_process()) return;
    fake_gamepad fake;
    host_gamepad_install(&fake);
    xbox_input_set_clock(clock_now);
    vlyn_test::stderr_capture cap;

    fake.set({fake_gamepad::pad(12, "Plain", true, false)});
    for (int i = 0; i < 3; i++) EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);
    s_now = 5000.0;
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);
    EXPECT_EQ(fake.engines_made, 0);

    // An engine that cannot be made counts as no haptics too.
    fake.set({fake_gamepad::pad(13, "")});
    fake.fail_engine_create = 1;
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);

    // Another controller takes the port and is tried; its player cannot be
    // made, which leaves no error text.
    fake.set({fake_gamepad::pad(14, "Buzz")});
    fake.fail_player_create = 1;
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);
    EXPECT_EQ(fake.live_engines(), 0u);
    s_now = 5001.0;
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 1);

    const std::string log = cap.finish();
    EXPECT_EQ(log,
              "[RUMBLE] Plain: no haptics\n"
              "[RUMBLE] the controller: no haptics\n"
              "[RUMBLE] no pattern player: ? -- tried again in 1 s\n"
              "[RUMBLE] Buzz: haptics ready (after a failed try)\n");
    host_gamepad_install(nullptr);
}

TEST(Rumble, HandlersLeaveWorkForTheNextRequest) {
    if (vlyn_test::ran_in_fresh_process()) return;
    fake_gamepad fake;
    host_gamepad_install(&fake);
    xbox_input_set_clock(clock_now);
    fake.set({fake_gamepad::pad(15)});
    ASSERT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 1);

    // The reset handler: the next request makes a new engine and player.
    fake.fire(15, true);
    ASSERT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 1);
    EXPECT_EQ(fake.engines_made, 2);
    EXPECT_EQ(fake.players_made, 2);
    EXPECT_EQ(fake.sends.size(), 2u);
    EXPECT_EQ(fake.live_engines(), 1u);

    // The stopped handler: the same player starts again and sends at once.
    fake.fire(15, false);
    ASSERT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 1);
    EXPECT_EQ(fake.players_made, 2);
    EXPECT_EQ(fake.player_starts, 3);
    EXPECT_EQ(fake.sends.size(), 3u);

    // A player that does not start even after its engine restarts is
    // dropped; the next request makes another.
    fake.fire(15, false);
    fake.fail_player_start = 2;
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 0);
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 1);
    EXPECT_EQ(fake.players_made, 3);

    // Handlers from another thread while requests run (the owner thread's
    // place): they only leave flags, so the record stays the requests'.
    std::atomic<bool> done{false};
    std::thread handlers([&] {
        for (int i = 0; !done.load(); i++) fake.fire(15, i % 2 == 0);
    });
    for (int i = 0; i < 2000; i++) EXPECT_GE(nv_gc_rumble(0, 0, (i % 3) * 0.4f, 0.2f), 0);
    done = true;
    handlers.join();
    EXPECT_EQ(nv_gc_rumble(0, 0, 0.5f, 0.5f), 1);
    host_gamepad_install(nullptr);
}

}  // namespace
