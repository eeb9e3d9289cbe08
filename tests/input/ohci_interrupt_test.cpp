// The controller's interrupt on vector 1 with the kernel's side faked:
// what is skipped and logged, what the routine receives, its answer, the
// guard against a status that is never cleared, and a polled endpoint that
// its routine clears every tick.
#include "tests/input/ohci_space.h"

#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

#include <atomic>
#include <string>
#include <thread>

namespace {

using namespace ohci_test;

// Controller 0 operational with the start-of-frame interrupt enabled: a
// status bit is pending after every tick.
struct irq_space : space {
    irq_space() {
        put(k_object, k_routine);
        put(k_object + 4, k_context);
        write(k_hc0 + k_hc_control, k_ohci_operational);
        write(k_hc0 + k_hc_interrupt_enable, k_ohci_master_enable | k_ohci_start_of_frame);
    }
};

// Ticks until one ends the thread (at most 1000), with the stop line
// captured.
int ticks_until_the_end(ohci_thread_state& st, std::string* said = nullptr) {
    vlyn_test::stderr_capture cap;
    int ticks = 0;
    while (ticks < 1000 && ohci_tick(st)) ticks++;
    if (said) *said = cap.finish();
    return ticks;
}

TEST(OhciInterrupt, SkippedUntilCallableThenTheRoutinesArguments) {
    if (vlyn_test::ran_in_fresh_process()) return;
    irq_space s;
    xbox_ohci_reset(true);
    write(k_hc0 + k_hc_control, k_ohci_operational);
    write(k_hc0 + k_hc_interrupt_enable, k_ohci_master_enable | k_ohci_start_of_frame);
    vlyn_test::stderr_capture cap;
    ohci_thread_state st;
    struct step {
        uint32_t connected;
        bool translated, stacks;
    };
    // Twice each: nothing connected, a routine without a translation, no
    // free worker stack.
    for (const step& p : {step{0, true, true}, step{k_object, false, true}, step{k_object, true, false}}) {
        s_fakes.connected = p.connected;
        s_fakes.translated = p.translated;
        s_fakes.stacks = p.stacks;
        for (int i = 0; i < 2; i++) EXPECT_TRUE(ohci_tick(st));
    }
    EXPECT_EQ(s_fakes.calls, 0);
    EXPECT_EQ(s_fakes.allocs, 0);
    s_fakes.stacks = true;
    g_ebx = g_esi = 0x1234;
    EXPECT_TRUE(ohci_tick(st));
    EXPECT_EQ(s_fakes.calls, 1);
    EXPECT_EQ(s_fakes.saw_return, k_ohci_isr_return);
    EXPECT_EQ(s_fakes.saw_object, k_object);
    EXPECT_EQ(s_fakes.saw_context, k_context);
    EXPECT_TRUE(s_fakes.saw_lock) << "the routine runs under the guest lock";
    EXPECT_FALSE(s_fakes.locked);
    EXPECT_EQ(s_fakes.frees, 1) << "the worker stack is given back";
    EXPECT_EQ(g_esp, k_stack_top) << "from the stack's top";
    s_fakes.answer = 2;  // bit 0 clear: declined
    EXPECT_TRUE(ohci_tick(st));
    s_fakes.answer = 3;
    EXPECT_TRUE(ohci_tick(st));
    const std::string text = cap.finish();
    EXPECT_EQ(count_of(text, "  [OHCI0] ISR 0x00123450 has no translation\n"), 1);
    EXPECT_EQ(count_of(text, "  [OHCI0] no worker stack for the ISR\n"), 1);
    EXPECT_EQ(count_of(text, "  [OHCI0] raised 00000004 -> ISR not callable\n"), 6);
    EXPECT_TRUE(vlyn_test::lines_in_order(text, {
                                                    "  [OHCI0] control=00000080 headED=00000000 (unreachable) "
                                                    "hcca=00000000 0/32 interrupt entries",
                                                    "  [OHCI0] raised 00000004 -> ISR not callable",
                                                    "  [OHCI0] raised 00000004 -> ISR claimed it",
                                                    "  [OHCI0] raised 00000004 -> ISR declined it",
                                                    "  [OHCI0] raised 00000004 -> ISR claimed it",
                                                }));
    EXPECT_EQ(s_fakes.locks, 9);
    EXPECT_EQ(s_fakes.unlocks, 9);
}

TEST(OhciInterrupt, AStatusNeverClearedStopsAfter201) {
    irq_space s;
    s_fakes.connected = k_object;
    s_fakes.answer = 0;
    ohci_thread_state st;
    std::string said;
    EXPECT_EQ(ticks_until_the_end(st, &said), 201);
    EXPECT_EQ(s_fakes.calls, 201);
    EXPECT_EQ(said, "  [OHCI0] status 00000004 delivered 200 times without being cleared; stopping\n");
}

TEST(OhciInterrupt, NothingCallableCountsTowardTheRepeats) {
    irq_space s;
    ohci_thread_state st;
    EXPECT_EQ(ticks_until_the_end(st), 201);
}

TEST(OhciInterrupt, APolledStatusClearedEveryTickKeepsComing) {
    irq_space s;
    s_fakes.connected = k_object;
    s_fakes.clears = true;
    ohci_thread_state st;
    // 12 s of ticks: the routine clears the same status every time.
    for (int i = 0; i < 600; i++) ASSERT_TRUE(ohci_tick(st)) << i;
    EXPECT_EQ(s_fakes.calls, 600);
    EXPECT_EQ(xbox_ohci_register(0, k_hc_interrupt_status), 0u);
    // It stops clearing: 200 repeats later the thread ends.
    s_fakes.clears = false;
    EXPECT_EQ(ticks_until_the_end(st), 201);
}

TEST(OhciInterrupt, ADifferentStatusResetsTheCount) {
    irq_space s;
    s_fakes.connected = k_object;
    ohci_thread_state st;
    for (int i = 0; i < 200; i++) ASSERT_TRUE(ohci_tick(st));
    // The root-hub change joins the start of frame: a new value.
    vlyn_test::stderr_capture cap;
    write(k_hc0 + k_hc_interrupt_enable, k_ohci_root_hub_change);
    for (int i = 0; i < 150; i++) ASSERT_TRUE(ohci_tick(st)) << i;
    EXPECT_EQ(st.repeats, 149u);
    EXPECT_EQ(st.last_pending, 0x44u);
    // Master enable off: no delivery, no count.
    write(k_hc0 + k_hc_interrupt_disable, k_ohci_master_enable);
    const int calls = s_fakes.calls;
    for (int i = 0; i < 300; i++) ASSERT_TRUE(ohci_tick(st));
    EXPECT_EQ(s_fakes.calls, calls);
}

TEST(OhciInterrupt, NoTibEndsTheThreadAtOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    space s;
    s_fakes.tib = 0;
    vlyn_test::stderr_capture cap;
    EXPECT_EQ(ohci_thread(nullptr), 0u);
    EXPECT_EQ(cap.finish(), "  [OHCI0] no TIB for the controller thread; not delivering interrupts\n");
    EXPECT_EQ(ohci_thread_phase(), 2);
}

}  // namespace

namespace {

// The game's writes and the thread's ticks change HcInterruptStatus at the
// same time: the bit only the game sets (a port reset's root-hub change)
// and clears stays as the game left it, whatever the ticks set meanwhile.
TEST(OhciInterrupt, StatusBitsOfBothSidesSurviveEachOther) {
    space s;
    write(k_hc0 + k_hc_control, k_ohci_operational);
    write(k_hc0 + k_hc_interrupt_enable, k_ohci_master_enable);
    ohci_thread_state st;
    ohci_tick(st);  // no root-hub change enabled: no arrival
    std::atomic<bool> stop{false};
    std::thread ticks([&] {
        while (!stop.load()) ohci_tick(st);
    });
    int lost = 0;
    for (int i = 0; i < 300000; i++) {
        write(k_hc0 + k_hc_rh_port_status2, 0x10);
        if (!(xbox_ohci_register(0, k_hc_interrupt_status) & k_ohci_root_hub_change)) lost++;
        write(k_hc0 + k_hc_interrupt_status, k_ohci_root_hub_change);
        if (xbox_ohci_register(0, k_hc_interrupt_status) & k_ohci_root_hub_change) lost++;
    }
    stop.store(true);
    ticks.join();
    EXPECT_EQ(lost, 0);
}

}  // namespace
