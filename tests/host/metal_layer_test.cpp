// The stand-in's layer: its pool of three drawables, the wait for a free
// one, presenting through a command buffer into a display sink, the minimum
// time on screen and the presented handlers' times.
#include "host/clock.h"
#include "host/metal/layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

double now_s() { return double(host_monotonic_ns()) / 1e9; }

// The queue is made from the device in its initializer, so dev must be declared first. Members are
// destroyed in reverse order, which also takes the layer down before the device it points to.
struct HostMetalLayer : ::testing::Test {
    std::unique_ptr<host_mtl_device> dev = std::make_unique<host_mtl_device>("test GPU", host_mtl_caps{});
    host_mtl_queue* queue = dev->new_queue();
    host_mtl_layer layer;

    void SetUp() override {
        layer.set_device(dev.get());
        layer.set_drawable_size(64, 48);
    }
    void TearDown() override {
        // Waits for committed work first, so that a misuse made while a buffer runs is counted
        // before the check, and the queue is idle when released.
        queue->wait_idle();
        EXPECT_EQ(dev->misuses(), 0u) << dev->last_misuse();
        host_mtl_release(queue);
    }
    // Presents the drawable through an empty command buffer, recording the
    // time its handler hears.
    void present(host_mtl_drawable* d, double min, std::vector<double>* times, std::mutex* mu) {
        // The handler is added before the present so that it cannot miss the showing. It keeps
        // bare pointers, so times and mu must outlive it; the lock is there because it may run on
        // another thread than the test's.
        d->add_presented_handler([times, mu](host_mtl_drawable*, double t) {
            std::lock_guard<std::mutex> lock(*mu);
            times->push_back(t);
        });
        host_mtl_command_buffer* cb = queue->command_buffer();
        d->present(cb, min);
        cb->commit();
        host_mtl_release(cb);
    }
};

TEST_F(HostMetalLayer, ThreeDrawablesOfTheDrawableSizeThenAWaitThatGivesUpAfterItsTimeout) {
    EXPECT_EQ(layer.pixel_format(), host_mtl_format::bgra8);
    host_mtl_test_display display(&layer);
    // Holding keeps a presented drawable out of the pool until show_next, so the test decides when
    // one becomes free.
    display.hold(true);
    layer.set_drawable_timeout_ms(150);
    host_mtl_drawable* d[3];
    for (auto*& x : d) {
        x = layer.next_drawable();
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->texture()->width(), 64u);
        EXPECT_EQ(x->texture()->height(), 48u);
        EXPECT_EQ(x->texture()->format(), host_mtl_format::bgra8);
    }
    EXPECT_NE(d[0], d[1]);
    EXPECT_NE(d[1], d[2]);
    EXPECT_EQ(layer.drawables_taken(), 3);
    const double t0 = now_s();
    // With a timeout of 150 ms the call must block before it returns null; the check below allows
    // 10 ms of slack.
    EXPECT_EQ(layer.next_drawable(), nullptr) << "all three are taken";
    EXPECT_GE(now_s() - t0, 0.14);

    // One shown while another thread waits hands that one over.
    std::mutex mu;
    std::vector<double> times;
    present(d[1], 0, &times, &mu);
    // Raised before the waiter starts, so that it is still waiting when the drawable is shown.
    layer.set_drawable_timeout_ms(5000);
    std::atomic<host_mtl_drawable*> got{nullptr};
    std::thread waiter([&] { got = layer.next_drawable(); });
    while (display.held() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives the waiter time to enter its wait. The display already has d[1] by now, so a null
    // result shows that being held is not enough to free a drawable.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), nullptr);
    // The time passed here is what the handler hears, and the showing returns d[1] to the pool,
    // where the waiter picks it up.
    EXPECT_TRUE(display.show_next(12.5));
    waiter.join();
    EXPECT_EQ(got.load(), d[1]);
    EXPECT_EQ(times, (std::vector<double>{12.5}));
    d[0]->discard();
    d[2]->discard();
    // This is d[1] in its second use. Its handler belonged to the first use, so discarding it now
    // must not add a second time.
    got.load()->discard();
    EXPECT_EQ(layer.drawables_taken(), 0);
    EXPECT_EQ(times.size(), 1u) << "a discarded drawable had no handler of the test's";
}

TEST_F(HostMetalLayer, PresentedTimesRespectTheMinimumAndTheRefreshAndNeverShownOnesHearZero) {
    host_mtl_test_display display(&layer);
    display.set_refresh_hz(120);
    std::mutex mu;
    std::vector<double> times;
    for (int i = 0; i < 3; i++) {
        host_mtl_drawable* d = layer.next_drawable();
        ASSERT_NE(d, nullptr);
        // At 120 Hz a refresh lasts about 8.33 ms, so the 0.05 s minimum is exactly 6 refreshes.
        // The gaps may therefore equal the minimum, and the 1e-9 below absorbs rounding.
        present(d, 0.05, &times, &mu);
    }
    queue->wait_idle();
    ASSERT_EQ(times.size(), 3u);
    for (int i = 0; i < 3; i++) {
        // A time on a refresh is a whole multiple of 1/120 s, so times 120 it must be almost an
        // integer.
        EXPECT_NEAR(times[i] * 120, std::round(times[i] * 120), 1e-6) << "on a refresh";
        if (i) {
            EXPECT_GE(times[i] - times[i - 1], 0.05 - 1e-9) << "the minimum on screen";
        }
    }
    display.hold(true);
    host_mtl_drawable* d = layer.next_drawable();
    present(d, 0, &times, &mu);
    // The queue goes idle although the picture is still held: completing the buffer does not
    // depend on the showing.
    queue->wait_idle();
    EXPECT_EQ(display.held(), 1);
    // A time of 0 stands for a picture that was dropped. It leaves the display's held ones, and
    // its handler hears 0, but the count of shown pictures stays at 3.
    EXPECT_TRUE(display.show_next(0));
    EXPECT_EQ(times.back(), 0.0) << "never shown";
    EXPECT_FALSE(display.show_next(1));
    EXPECT_EQ(display.shown(), 3u);
}

TEST_F(HostMetalLayer, WithoutASinkADrawableIsShownAsItsBufferCompletesAndANewSizeMakesNewTextures) {
    std::mutex mu;
    std::vector<double> times;
    host_mtl_drawable* d = layer.next_drawable();
    const double before = now_s();
    // Pausing keeps the committed buffer from running, so the drawable is surely still taken at
    // the check below; without it the buffer could complete first.
    queue->pause();
    present(d, 0, &times, &mu);
    EXPECT_EQ(layer.drawables_taken(), 1) << "not shown before its buffer ran";
    queue->resume();
    queue->wait_idle();
    ASSERT_EQ(times.size(), 1u);
    EXPECT_GE(times[0], before);
    EXPECT_EQ(layer.drawables_taken(), 0);

    layer.set_drawable_size(100, 30);
    for (int i = 0; i < 3; i++) {
        // Discarded before the next is taken, so the loop does not wait on the pool. Whichever
        // drawable comes back must have a texture of the new size.
        host_mtl_drawable* x = layer.next_drawable();
        EXPECT_EQ(x->texture()->width(), 100u);
        EXPECT_EQ(x->texture()->height(), 30u);
        x->discard();
    }
    host_mtl_layer none;
    EXPECT_EQ(none.next_drawable(), nullptr) << "no device, no drawable";
}

// A picture presented while the held ones are being shown comes after
// them, as a display shows pictures in the order they came: here it is
// presented from within the second held picture's showing, once the first
// has gone back to the pool.
TEST_F(HostMetalLayer, ADrawablePresentedWhileTheHeldOnesAreShownComesAfterThem) {
    host_mtl_test_display display(&layer);
    display.hold(true);
    std::mutex mu;
    std::vector<double> times;
    host_mtl_drawable* d[3];
    for (auto*& x : d) {
        x = layer.next_drawable();
        ASSERT_NE(x, nullptr);
        present(x, 0, &times, &mu);
    }
    // The buffers have to run before the display holds all three pictures.
    queue->wait_idle();
    ASSERT_EQ(display.held(), 3);
    std::mutex order_mu;
    std::vector<host_mtl_drawable*> order;
    host_mtl_drawable* late = nullptr;
    display.set_on_show([&](host_mtl_drawable* shown, double) {
        {
            // The lock ends with this block. The late picture may be shown while this callback
            // still waits below, and recording it needs the same mutex.
            std::lock_guard<std::mutex> lock(order_mu);
            order.push_back(shown);
        }
        // Just the second picture's showing presents another one. The late picture is d[0], so its
        // own showing returns here and the chain ends.
        if (shown != d[1]) return;
        late = layer.next_drawable();  // d[0], given back a moment ago
        // d[1] is being shown and d[2] is still held, so d[0] is the one drawable that can be
        // free. A failed assert leaves this callback, not the whole test.
        ASSERT_EQ(late, d[0]);
        present(late, 0, &times, &mu);
        // Until the display has it, held or shown.
        for (int i = 0; i < 5000; i++) {
            {
                std::lock_guard<std::mutex> lock(order_mu);
                if (order.back() == late) break;
            }
            // d[2] is still waiting, so a count above one means the late picture has joined it.
            // The loop gives up after about five seconds instead of hanging.
            if (display.held() > 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Holding ends before the release, so the late picture arrives at a display that no longer
    // holds new ones and must still queue behind d[2].
    display.hold(false);
    display.release_all();
    queue->wait_idle();
    // The callback refers to locals declared after the display, which are destroyed before it, so
    // it is removed while they still exist.
    display.set_on_show(nullptr);
    EXPECT_EQ(order, (std::vector<host_mtl_drawable*>{d[0], d[1], d[2], d[0]}));
    EXPECT_EQ(display.shown(), 4u);
    EXPECT_EQ(display.held(), 0);
}

}  // namespace
