// The kernel's GPU services: the kick that wakes a (stand-in) GPU thread,
// the registrations, the acknowledgement of interrupt bits, and the
// software-method queue, filled here and raised by the kernel timer thread.
#include "core/guest_memory.h"
#include "kernel/gpu_services.h"
#include "kernel/guest_lock.h"
#include "kernel/interrupts.h"
#include "kernel/kernel_timer.h"
#include "tests/kernel/kthreads.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kt;

// The thread counts only the waits that return true, so a wait that times out goes round the loop
// without touching the count. Each kick is confirmed before the next is sent, which ties every
// step of the count to one kick.
TEST(GpuServices, AKickWakesTheWaitingGpuThread) {
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    // The GPU thread's loop: a wait that a kick ends.
    std::thread gpu([&] {
        while (!stop) {
            if (xbox_nv2a_kick_wait(10 * 1000 * 1000)) woken++;
        }
    });
    for (int n = 1; n <= 3; n++) {
        xbox_nv2a_kick();
        // The poll gives up after 20,000 sleeps of 100 microseconds, about 2 s, so a lost kick
        // fails the expectation below instead of hanging the test.
        for (int i = 0; i < 20000 && woken.load() < n; i++) usleep(100);
        EXPECT_EQ(woken.load(), n);
    }
    xbox_nv2a_hurry(1);
    for (int i = 0; i < 20000 && woken.load() < 4; i++) usleep(100);
    EXPECT_EQ(woken.load(), 4) << "a hurry kicks too";
    EXPECT_EQ(xbox_nv2a_hurry_value(), 1);
    xbox_nv2a_hurry(0);
    EXPECT_EQ(xbox_nv2a_hurry_value(), 0);
    // The flag is set before the kick: a thread still inside its wait is woken, finds stop set and
    // leaves the loop. In the other order it could wake, read false and wait again, holding up the
    // join.
    stop = true;
    xbox_nv2a_kick();
    gpu.join();
    EXPECT_FALSE(xbox_nv2a_kick_wait(1000)) << "no kick pending: the wait times out";
}

TEST(GpuServices, KicksOffDoNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;  // RECOMP_NV2A_KICK is read once
    // Set before the first call into the kick code, since a later change of the variable would not
    // be seen.
    setenv("RECOMP_NV2A_KICK", "0", 1);
    xbox_nv2a_kick();
    xbox_nv2a_hurry(1);
    // Even with a kick just sent the wait must time out, and the hurry of 1 must leave its value
    // at 0.
    EXPECT_FALSE(xbox_nv2a_kick_wait(1000));
    EXPECT_EQ(xbox_nv2a_hurry_value(), 0);
    EXPECT_FALSE(xbox_nv2a_kick_on());
}

TEST(GpuServices, RegistrationsTakeFourOfEachKind) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the tables only grow
    ::testing::internal::CaptureStderr();
    // The device address differs by i so that the rows can be told apart when they are read back:
    // the last fence is 0x19DCE0 + 3 = 0x19DCE3.
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(xbox_Nv2aMirrorFence(0x19DCE0 + i, 0x30, 0x34), 0);
        EXPECT_EQ(xbox_Nv2aMirrorCounter(0x1000 + i, 8, 12), 0);
        EXPECT_EQ(xbox_Nv2aFrameCounter(0x2000 + i, 16), 0);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Each table holds four rows, so the fifth registration of each kind is refused with -1.
    EXPECT_EQ(xbox_Nv2aMirrorFence(1, 2, 3), -1);
    EXPECT_EQ(xbox_Nv2aMirrorCounter(1, 2, 3), -1);
    EXPECT_EQ(xbox_Nv2aFrameCounter(1, 2), -1);
    EXPECT_TRUE(vlyn_test::lines_in_order(err, {"  NV2A fence mirror: device at 0x0019DCE0, PUT +0x30 -> *(GET +0x34)",
                                                "  NV2A counter mirror: device at 0x00001000, +0x8 -> +0xC",
                                                "  Frame counter: device at 0x00002000, count +0x10 @ 62 Hz"}))
        << err;
    nv2a_mirror_row rows[4];
    // An assertion that stops the test, because rows has no initial values and would be read unset
    // if fewer than four came back.
    ASSERT_EQ(xbox_nv2a_mirrors(k_mirror_fence, rows), 4);
    EXPECT_EQ(rows[3].device, 0x19DCE3u);
    EXPECT_EQ(rows[3].first, 0x30u);
    EXPECT_EQ(rows[3].second, 0x34u);
    ASSERT_EQ(xbox_nv2a_mirrors(k_mirror_frame, rows), 4);
    // A frame counter has a single offset, and it comes back in first.
    EXPECT_EQ(rows[0].first, 16u);
    xbox_SetDisplayFramebuffer(0x83C00000, 2560);
    uint32_t pitch = 0;
    EXPECT_EQ(xbox_GetDisplayFramebuffer(&pitch), 0x83C00000u);
    EXPECT_EQ(pitch, 2560u);
    // The pitch pointer is optional: with null the call still returns the address.
    EXPECT_EQ(xbox_GetDisplayFramebuffer(nullptr), 0x83C00000u);
}

// An aperture of its own: the two interrupt words at their offsets.
struct aperture {
    // Offsets are in bytes and the vector holds 32-bit words, hence the divisions by 4: 0x600100
    // becomes index 0x180040, inside the 0x180080 words. All words start at zero, so a test sets
    // just the bits it needs.
    std::vector<uint32_t> words = std::vector<uint32_t>(0x600200 / 4, 0);
    uint8_t* base() { return reinterpret_cast<uint8_t*>(words.data()); }
    uint32_t& pcrtc() { return words[0x600100 / 4]; }
    uint32_t& pmc() { return words[0x100 / 4]; }
};

TEST(GpuServices, TheAcknowledgeClearsWhatNoHandlerTakes) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the acknowledge mode is decided once
    // One row: the two status words before the tick, whether a software method is in flight, then
    // the expected result and both words afterwards.
    struct ack_case {
        const char* what;
        uint32_t pcrtc, pmc;
        bool in_flight;
        int result;
        uint32_t pcrtc_after, pmc_after;
    };
    // The result is 1 only in the two rows where PCRTC's bit is cleared. In the fourth row PMC
    // goes from 0x01001000 to 0x1000, losing one bit and keeping PGRAPH's, and the result is still
    // 0.
    const std::vector<ack_case> cases = {
        {"a blank the kernel raised is the game's", 0x40000001, 0x01000000, false, 0, 0x40000001, 0x01000000},
        {"a blank nobody raised is cleared", 0x1, 0, false, 1, 0, 0},
        {"pending bits are cleared", 0x1, 0x01001000, false, 1, 0, 0},
        {"with a software method in flight PGRAPH stays", 0, 0x01001000, true, 0, 0, 0x1000},
        {"nothing pending", 0, 0, false, 0, 0, 0},
    };
    for (const ack_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The in-flight state belongs to the process and not to the aperture, so it carries over
        // from row to row. It is switched only where the row wants the other state: the fourth row
        // marks a method in flight and the fifth ends it.
        if (c.in_flight != bool(xbox_nv2a_swm_in_flight())) {
            if (c.in_flight)
                xbox_nv2a_swm_mark_in_flight();
            else
                xbox_nv2a_software_method_done();
        }
        aperture a;
        a.pcrtc() = c.pcrtc;
        a.pmc() = c.pmc;
        EXPECT_EQ(vblank_intr_tick(a.base()), c.result);
        EXPECT_EQ(a.pcrtc(), c.pcrtc_after);
        EXPECT_EQ(a.pmc(), c.pmc_after);
    }
    xbox_nv2a_software_method_done();
    // Nothing was registered in this process, so PGRAPH's bit survived in the fourth row through
    // the method in flight, not through ownership.
    EXPECT_FALSE(xbox_nv2a_pgraph_owned()) << "no patch says the game acknowledges PGRAPH";
}

int title_acks() { return 1; }

TEST(GpuServices, SoftwareMethodsQueuedByParameter) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the queue's mode is decided once
    xbox_nv2a_set_title_acks_pgraph(title_acks);
    // The return tells whether the game acknowledges PGRAPH, not whether the method was queued:
    // parameter 6 gets 1 here and is still left out of the queue, as the next read shows.
    EXPECT_EQ(xbox_nv2a_software_method(1, 6), 1) << "the game acknowledges PGRAPH itself";
    EXPECT_EQ(xbox_nv2a_software_method(2, 5), 1);
    uint32_t subchannel = 0, parameter = 0;
    ASSERT_TRUE(xbox_nv2a_swm_next(&subchannel, &parameter));
    EXPECT_EQ(subchannel, 2u) << "only parameter 5 is queued";
    EXPECT_EQ(parameter, 5u);
    xbox_nv2a_swm_mark_in_flight();
    EXPECT_FALSE(xbox_nv2a_swm_next(&subchannel, &parameter)) << "one at a time";
    xbox_nv2a_software_method_done();
    // With the method done, nothing is in flight to hold the queue back, so false now means that
    // no entry is left.
    EXPECT_FALSE(xbox_nv2a_swm_next(&subchannel, &parameter)) << "empty";
    // The queue is empty at this point and nothing takes from it during the loop, so 64 entries
    // fit and the last one is dropped.
    for (int i = 0; i < 65; i++) xbox_nv2a_software_method(0, 5);
    uint64_t raised = 0, dropped = 0;
    xbox_nv2a_swm_stats(&raised, &dropped);
    EXPECT_EQ(dropped, 1u) << "the 65th without completions";
}

TEST(GpuServices, AllSoftwareMethodsWhenAsked) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the queue's mode is decided once
    setenv("RECOMP_NV2A_SWM", "all", 1);
    xbox_nv2a_set_title_acks_pgraph(title_acks);
    xbox_nv2a_software_method(1, 6);
    xbox_nv2a_software_method(1, 5);
    uint32_t subchannel = 0, parameter = 0;
    // Entries come out in the order they were sent. Without the "all" mode the 6 would have been
    // skipped and 5 would come first.
    ASSERT_TRUE(xbox_nv2a_swm_next(&subchannel, &parameter));
    EXPECT_EQ(parameter, 6u);
}

int title_does_not_ack() { return 0; }

// The patches may say that the game acknowledges PGRAPH itself before the
// first interrupt or after it: from then on the acknowledge leaves PGRAPH's
// bit to the game and the software methods are queued, in both orders.
TEST(GpuServices, TheModesFollowTheRegistrationWheneverItComes) {
    if (vlyn_test::ran_in_fresh_process()) return;  // each case forks from a fresh process
    struct mode_case {
        const char* what;
        const char* swm;         // RECOMP_NV2A_SWM, or unset
        const char* pgraph_ack;  // RECOMP_PGRAPH_ACK, or unset
        bool title_acks;
        bool owned;
        std::vector<uint32_t> queued;  // of the parameters 6 and 5, sent in that order
        uint32_t pmc_after;            // of a PMC status 0x01001000
    };
    const std::vector<mode_case> cases = {
        {"the game acknowledges PGRAPH", nullptr, nullptr, true, true, {5}, 0x1000},
        {"all software methods", "all", nullptr, true, true, {6, 5}, 0x1000},
        {"no software methods", "0", nullptr, true, true, {}, 0x1000},
        {"acknowledged as before", nullptr, "1", true, false, {}, 0},
        {"the patches say it does not", "all", nullptr, false, false, {}, 0},
    };
    for (const mode_case& c : cases) {
        // Both orders run for each row, each in a child of its own, because the environment
        // variables and modes of one run must not reach the next.
        for (const bool registered_first : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (registered_first ? ", registered first" : ", registered late"));
            vlyn_test::child_options o;
            o.deadline_ms = 60000;
            o.body = [&c, registered_first]() -> int {
                if (c.swm) setenv("RECOMP_NV2A_SWM", c.swm, 1);
                if (c.pgraph_ack) setenv("RECOMP_PGRAPH_ACK", c.pgraph_ack, 1);
                int faults = 0;
                // Mismatches are printed and counted in the child, whose return value carries the
                // verdict. The parent checks that status and shows the child's output when it is
                // not 0.
                auto fault = [&faults](const char* what, uint32_t got, uint32_t want) {
                    if (got == want) return;
                    printf("%s: 0x%X, want 0x%X\n", what, got, want);
                    faults++;
                };
                aperture a;
                // Both words are written again before each tick, since an earlier tick may have
                // cleared them. The value returned is what is left of PMC.
                auto acknowledge = [&a] {
                    a.pcrtc() = 0x1;
                    a.pmc() = 0x01001000;
                    vblank_intr_tick(a.base());
                    return a.pmc();
                };
                auto take_queued = [] {
                    std::vector<uint32_t> params;
                    uint32_t subchannel, parameter;
                    // Each entry is marked in flight and then done, so the queue is free to give
                    // the next one and no method is left in flight for the later acknowledge.
                    while (xbox_nv2a_swm_next(&subchannel, &parameter)) {
                        params.push_back(parameter);
                        xbox_nv2a_swm_mark_in_flight();
                        xbox_nv2a_software_method_done();
                    }
                    return params;
                };
                // These calls use the acknowledge and the queue before the game has registered,
                // when PGRAPH's bit is still cleared and nothing is queued. The checks after the
                // registration then show that this early use did not fix the mode.
                if (!registered_first) {
                    fault("PMC before the registration", acknowledge(), 0);
                    fault("the return before the registration", uint32_t(xbox_nv2a_software_method(1, 5)), 0);
                    fault("queued before the registration", uint32_t(take_queued().size()), 0);
                }
                xbox_nv2a_set_title_acks_pgraph(c.title_acks ? title_acks : title_does_not_ack);
                fault("owned", xbox_nv2a_pgraph_owned(), c.owned);
                // Both returns follow ownership alone: in the "no software methods" row they are 1
                // although the queue stays empty.
                fault("the return for 6", uint32_t(xbox_nv2a_software_method(2, 6)), c.owned);
                fault("the return for 5", uint32_t(xbox_nv2a_software_method(3, 5)), c.owned);
                const std::vector<uint32_t> queued = take_queued();
                fault("queued", uint32_t(queued.size()), uint32_t(c.queued.size()));
                // Bounded by the shorter list, so a wrong count, already reported above, cannot
                // index past the end of either.
                for (size_t i = 0; i < queued.size() && i < c.queued.size(); i++)
                    fault("queued parameter", queued[i], c.queued[i]);
                // No method is in flight here, so a PGRAPH bit that remains is kept by ownership:
                // 0x01001000 becomes 0x1000 when the game owns it and 0 otherwise.
                fault("PMC after the registration", acknowledge(), c.pmc_after);
                fault("PCRTC after the registration", a.pcrtc(), 0);
                return faults ? 1 : 0;
            };
            const vlyn_test::child_result r = vlyn_test::run_child(o);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
    }
}

// The game's PGRAPH handler: what the trap said, and whether it finishes.
std::atomic<uint32_t> g_trap_method{0}, g_trap_data{0}, g_trap_pgraph{0};
// Atomic because the handler runs on the kernel timer thread while the test thread polls.
std::atomic<int> g_handler_runs{0};
std::atomic<bool> g_lose_first{true};

TEST(GpuServices, TheTimerThreadRaisesSoftwareMethodsOneAtATime) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the timer thread and the queue's mode
    kernel_harness& h = kernel_harness::get();
    xbox_nv2a_set_title_acks_pgraph(title_acks);
    h.add_routine(0x00011840, [] {
        g_handler_runs++;
        // The trap's words are copied before the status words are cleared, so the test sees the
        // state the handler was entered with.
        g_trap_method = recomp_load32(k_nv2a_pgraph_method);
        g_trap_data = recomp_load32(k_nv2a_pgraph_data);
        g_trap_pgraph = recomp_load32(k_nv2a_pgraph_intr);
        recomp_store32(k_nv2a_pgraph_intr, 0);
        recomp_store32(k_nv2a_pmc_intr, 0);
        // The first time the handler loses the method: its bit is gone
        // but it never reports it done.
        if (!g_lose_first.exchange(false)) xbox_nv2a_software_method_done();
        routine_return(1, 8);
    });
    const uint32_t o = h.alloc(k_interrupt_object_size, 8);
    h.call(k_init_interrupt, {o, 0x00011840, 0, k_vector_graphics, 3, 0, 0});
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(h.call(k_connect, {o}).eax, 1u);
    // Both methods are queued before the wait begins, so the second has to stay in the queue until
    // the first is reported done, through its loss and second raising.
    xbox_nv2a_software_method(3, 5);
    xbox_nv2a_software_method(4, 5);
    const uint32_t t = h.alloc(k_timer_object_size, 8);
    h.call(k_init_timer, {t, 0});
    // The two words are the low and high halves of -1,000,000,000, a relative time of 100 s in
    // units of 100 ns. The three polls below give up after about 10 s each, so the timer does not
    // come due during them.
    h.call(k_set_timer, {t, uint32_t(-1000000000), 0xFFFFFFFF, 0});
    for (int i = 0; i < 40000 && g_handler_runs.load() < 3; i++) usleep(250);
    // The handler counts its run first and reports done last, so a count of 3 may be seen before
    // the trap values are stored. Once nothing is in flight they are complete.
    for (int i = 0; i < 40000 && xbox_nv2a_swm_in_flight(); i++) usleep(250);
    // The handler reports the method done from inside the interrupt: the
    // thread prints its line after the routine returns, so two more passes
    // of the thread are waited for before the lines are read.
    const uint64_t passes = xbox_kernel_timer_passes();
    for (int i = 0; i < 40000 && xbox_kernel_timer_passes() < passes + 2; i++) usleep(250);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_handler_runs.load(), 3) << "the first, raised again after it lost its bit, then the second";
    // The values are those of the last run, the second method: subchannel 4 shifted to bit 16,
    // plus 0x100, gives 0x40100.
    EXPECT_EQ(g_trap_method.load(), (4u << 16) | 0x100);
    EXPECT_EQ(g_trap_data.load(), 5u);
    EXPECT_EQ(g_trap_pgraph.load() & k_pgraph_software_method, k_pgraph_software_method);
    EXPECT_FALSE(xbox_nv2a_swm_in_flight());
    uint64_t raised = 0;
    xbox_nv2a_swm_stats(&raised, nullptr);
    // This counts raisings, not methods: the first method was raised twice and the second once,
    // which is why the second is #3 in the lines below.
    EXPECT_EQ(raised, 3u);
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [NV2A] software method 5 (#1) -> ISR claimed it",
              "  [NV2A] software method #1 had lost its interrupt bit: raised again (#2), ISR claimed it",
              "  [NV2A] software method 5 (#3) -> ISR claimed it"}))
        << err;
}

}  // namespace
