// The menus' requests: taken once, replaced or kept by a second command,
// and never lost to a take that comes at the same moment; the help call
// without a game window.
#include "window/overlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(WindowRequests, ATakeReturnsTheRequestOnceAndASecondCommandReplacesOrKeepsIt) {
    EXPECT_EQ(nv_window_take_photo_request(), 0u);
    nv_window_request_photo();
    nv_window_request_photo();
    EXPECT_EQ(nv_window_take_photo_request(), 1u);
    EXPECT_EQ(nv_window_take_photo_request(), 0u);

    EXPECT_EQ(nv_window_take_map_request(), 0);
    nv_window_request_map(-1);  // the on-screen selector
    EXPECT_EQ(nv_window_take_map_request(), -1);
    EXPECT_EQ(nv_window_take_map_request(), 0);
    nv_window_request_map(0x00020003);
    nv_window_request_map(0x00050001);
    EXPECT_EQ(nv_window_take_map_request(), 0x00050001);
    EXPECT_EQ(nv_window_take_map_request(), 0);

    // No game window: the help is shown nowhere, and hiding it before any
    // text was shown does nothing either.
    nv_window_photo_help(nullptr);
    nv_window_photo_help("PHOTO MODE\nA line");
    nv_window_photo_help(nullptr);
}

// The main thread chooses the command again each time the last one was
// taken; the game's thread takes it meanwhile. Every command is taken
// exactly once: a take that read and cleared in two steps would clear a
// command chosen between them.
TEST(WindowRequests, ACommandChosenAtTheMomentOfTheTakeIsNotLost) {
    constexpr int k_commands = 3000;
    std::atomic<bool> done{false};
    int taken = 0, maps = 0;
    std::thread game([&] {
        while (!done.load() || g_photo_request.load() != 0 || g_map_request.load() != 0) {
            taken += int(nv_window_take_photo_request());
            if (nv_window_take_map_request() == -1) maps++;
        }
    });
    for (int i = 0; i < k_commands; i++) {
        nv_window_request_photo();
        nv_window_request_map(-1);
        while (g_photo_request.load() != 0 || g_map_request.load() != 0) std::this_thread::yield();
    }
    done.store(true);
    game.join();
    EXPECT_EQ(taken, k_commands);
    EXPECT_EQ(maps, k_commands);
}

// The main thread sets distinct map values without waiting while the game's
// thread takes in a loop; after the last set, one more take. What was taken
// is in the order set, nothing twice, and the last value always arrives (a
// read followed by a separate clear could wipe it).
TEST(WindowRequests, TakesSeeTheValuesInOrderAndAlwaysTheLast) {
    constexpr int32_t k_values = 20000;
    nv_window_take_map_request();
    std::atomic<bool> done{false};
    std::vector<int32_t> taken;
    std::thread game([&] {
        while (!done.load())
            if (const int32_t v = nv_window_take_map_request()) taken.push_back(v);
    });
    for (int32_t v = 1; v <= k_values; v++) nv_window_request_map(v);
    done.store(true);
    game.join();
    if (const int32_t v = nv_window_take_map_request()) taken.push_back(v);
    ASSERT_FALSE(taken.empty());
    for (size_t i = 1; i < taken.size(); i++) ASSERT_LT(taken[i - 1], taken[i]) << i;
    EXPECT_EQ(taken.back(), k_values);
}

}  // namespace
