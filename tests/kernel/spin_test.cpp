// The audio interrupt's road to a thread that spins or loops with the guest
// lock: the spin-wait service of the game's spin loop and the loop
// back-edge preemption point run the routine connected at vector 5 when the
// audio unit has an interrupt pending (asking the unit only while a routine
// is connected), on the spinning thread with its registers kept; the
// service lets the lock go at every poll, counts its polls by episode and
// reports a long spin; the loop point records the back edge, counts the
// ticks of translated code and reaches the time-slice point every 256th.
#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/instrumentation.h"
#include "kernel/guest_lock.h"
#include "kernel/interrupts.h"
#include "tests/kernel/kthreads.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace kt;

constexpr uint32_t k_audio_isr = 0x00011C00;

// The audio unit as the kernel sees it: whether an interrupt is pending
// (each question counted), and its status line.
std::atomic<int> g_pending{0}, g_asked{0};
int unit_pending() {
    g_asked++;
    return g_pending.load();
}
const char* unit_line() { return "test unit"; }

// The game's audio routine: where and how it ran; it takes the unit's
// interrupt, clobbers the registers a routine may, and answers.
std::atomic<int> g_isr_runs{0};
std::atomic<uint64_t> g_isr_thread{0};
std::atomic<bool> g_isr_in_callback{false}, g_isr_held_lock{false};
std::atomic<uint32_t> g_isr_answer{1};
void audio_isr() {
    g_isr_runs++;
    g_isr_thread = uint64_t(pthread_self());
    g_isr_in_callback = t_in_callback != 0;
    g_isr_held_lock = xbox_guest_lock_held();
    g_pending = 0;
    g_ecx = g_edx = g_ebx = g_esi = g_edi = 0xDEADBEEF;
    g_seh_ebp = 0xDEADBEEF;
    routine_return(g_isr_answer.load(), 8);
}

// The routine connected at vector 5, and the unit's hooks; the object, for
// a disconnect.
uint32_t connect_audio(kernel_harness& h) {
    h.add_routine(k_audio_isr, audio_isr);
    xbox_guest_lock_set_device_hooks({unit_pending, unit_line});
    const uint32_t o = h.alloc(k_interrupt_object_size, 8);
    h.call(k_init_interrupt, {o, k_audio_isr, 0x55, k_vector_audio, k_vector_audio, 0, 0});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.call(k_connect, {o}).eax, 1u);
    ::testing::internal::GetCapturedStderr();
    return o;
}

struct registers {
    uint32_t eax, ecx, edx, ebx, esi, edi, esp, seh;
};
registers now_registers() { return {g_eax, g_ecx, g_edx, g_ebx, g_esi, g_edi, g_esp, g_seh_ebp}; }
void set_registers() {
    g_eax = 0x1234, g_ecx = 0x11, g_edx = 0x22, g_ebx = 0x33, g_esi = 0x44, g_edi = 0x55;
    g_seh_ebp = 0x00F7FF00;
}
bool same(const registers& a, const registers& b) {
    return a.eax == b.eax && a.ecx == b.ecx && a.edx == b.edx && a.ebx == b.ebx && a.esi == b.esi && a.edi == b.edi &&
           a.esp == b.esp && a.seh == b.seh;
}

void spin_once() { recomp_guest_spin_yield(0x001A308E, 0x00300000, 0x8000); }

// The timer thread raises the audio interrupt too; these tests keep it to
// the spinning thread.
void only_the_spinner_raises_it() { setenv("RECOMP_APU_NO_IRQ", "1", 1); }

TEST(SpinWait, APendingAudioInterruptRunsOnTheSpinningThread) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the device hooks and vector 5
    only_the_spinner_raises_it();
    kernel_harness& h = kernel_harness::get();
    xbox_guest_lock_set_device_hooks({unit_pending, unit_line});
    xbox_guest_lock_acquire();
    g_pending = 1;
    spin_once();
    EXPECT_EQ(g_isr_runs.load(), 0);
    EXPECT_EQ(g_asked.load(), 0) << "with nothing connected the unit is not asked (asking marks it pending)";
    xbox_guest_lock_release();

    const uint32_t o = connect_audio(h);
    xbox_guest_lock_acquire();
    set_registers();
    const registers before = now_registers();
    const uint64_t isrs = g_spin_isrs.load();
    spin_once();
    EXPECT_EQ(g_isr_runs.load(), 1);
    EXPECT_EQ(g_isr_thread.load(), uint64_t(pthread_self())) << "on the spinning thread";
    EXPECT_TRUE(g_isr_in_callback.load());
    EXPECT_TRUE(g_isr_held_lock.load());
    EXPECT_TRUE(same(now_registers(), before)) << "the spinning code's registers are kept";
    EXPECT_EQ(g_spin_isrs.load(), isrs + 1);
    EXPECT_TRUE(xbox_guest_lock_held());
    spin_once();
    EXPECT_EQ(g_isr_runs.load(), 1) << "nothing pending";

    g_pending = 1;
    t_in_callback = 1;  // an interrupt routine that spins is not interrupted again
    spin_once();
    t_in_callback = 0;
    EXPECT_EQ(g_isr_runs.load(), 1);
    g_current_irql = 2;  // below the default gate of 99
    spin_once();
    g_current_irql = 0;
    EXPECT_EQ(g_isr_runs.load(), 2);

    EXPECT_EQ(h.call(k_disconnect, {o}).eax, 1u);
    g_pending = 1;
    const int asked = g_asked.load();
    spin_once();
    EXPECT_EQ(g_isr_runs.load(), 2);
    EXPECT_EQ(g_asked.load(), asked) << "a disconnected routine: the unit is not asked";
    xbox_guest_lock_release();
}

// RECOMP_SPIN_ISR turns the pending interrupt off; RECOMP_SPIN_ISR_IRQL is
// the level from which it is not taken.
struct gate_case {
    const char* isr;
    const char* gate;
    uint8_t irql;
    bool runs;
};
void PrintTo(const gate_case& c, std::ostream* os) {
    *os << "RECOMP_SPIN_ISR=" << c.isr << " RECOMP_SPIN_ISR_IRQL=" << c.gate << " at " << int(c.irql);
}
class SpinWaitGate : public ::testing::TestWithParam<gate_case> {};

TEST_P(SpinWaitGate, DecidesWhetherThePendingInterruptRuns) {
    if (vlyn_test::ran_in_fresh_process()) return;  // switches read once
    setenv("RECOMP_SPIN_ISR", GetParam().isr, 1);
    setenv("RECOMP_SPIN_ISR_IRQL", GetParam().gate, 1);
    only_the_spinner_raises_it();
    kernel_harness& h = kernel_harness::get();
    connect_audio(h);
    xbox_guest_lock_acquire();
    g_pending = 1;
    g_current_irql = GetParam().irql;
    spin_once();
    g_current_irql = 0;
    xbox_guest_lock_release();
    EXPECT_EQ(g_isr_runs.load(), GetParam().runs ? 1 : 0);
}
INSTANTIATE_TEST_SUITE_P(Values, SpinWaitGate,
                         ::testing::Values(gate_case{"0", "99", 0, false}, gate_case{"1", "2", 2, false},
                                           gate_case{"1", "2", 1, true}, gate_case{"1", "99", 31, true}));

// RECOMP_SPIN_ISR_FORCE=3: the routine runs at the third poll of every spin
// episode, pending or not, and its answer is printed; a poll more than 50 ms
// after the one before begins a new episode.
TEST(SpinWait, TheForcedInterruptComesAtItsPollOfEachEpisode) {
    if (vlyn_test::ran_in_fresh_process()) return;  // switches read once
    setenv("RECOMP_SPIN_ISR_FORCE", "3", 1);
    setenv("RECOMP_SPIN_ISR", "0", 1);
    only_the_spinner_raises_it();
    kernel_harness& h = kernel_harness::get();
    ::testing::internal::CaptureStderr();
    xbox_guest_lock_acquire();
    for (int i = 0; i < 5; i++) spin_once();
    const std::string unconnected = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_isr_runs.load(), 0) << "nothing connected";
    EXPECT_EQ(unconnected.find("[SPIN] ran"), std::string::npos) << unconnected;
    xbox_guest_lock_release();
    connect_audio(h);
    xbox_guest_lock_acquire();
    std::this_thread::sleep_for(60ms);  // a new episode
    ::testing::internal::CaptureStderr();
    g_isr_answer = 1;
    set_registers();
    for (int i = 0; i < 5; i++) spin_once();
    const int first = g_isr_runs.load();
    EXPECT_EQ(g_eax, 0x1234u);
    std::this_thread::sleep_for(60ms);
    for (int i = 0; i < 5; i++) spin_once();
    const std::string err = ::testing::internal::GetCapturedStderr();
    xbox_guest_lock_release();
    EXPECT_GE(first, 1);
    EXPECT_GT(g_isr_runs.load(), first) << "again in the next episode";
    EXPECT_TRUE(
        vlyn_test::lines_in_order(err, {"  [SPIN] ran the APU handler unprompted after 3 polls; it returned 1",
                                        "  [SPIN] ran the APU handler unprompted after 3 polls; it returned 1"}))
        << err;
    EXPECT_EQ(err.find("unprompted after 1 polls"), std::string::npos) << err;
}

// Every poll lets the lock go: a thread waiting for it gets in and ends the
// spin. From the 64th poll of an episode on, a poll sleeps 100 us.
TEST(SpinWait, EveryPollLetsTheLockGo) {
    kernel_harness::get();
    const uint32_t flag = kernel_harness::get().alloc(4);
    std::atomic<bool> spun_out{false};
    std::thread spinner([&] {
        xbox_guest_lock_acquire();
        std::this_thread::sleep_for(60ms);  // an episode of its own
        int polls = 0;
        while (recomp_load32(flag) == 0 && polls < 2000000) {
            spin_once();
            polls++;
        }
        spun_out = recomp_load32(flag) != 0;
        xbox_guest_lock_release();
    });
    std::this_thread::sleep_for(5ms);
    xbox_guest_lock_acquire();
    set_guest_u32(flag, 1);
    xbox_guest_lock_release();
    spinner.join();
    EXPECT_TRUE(spun_out.load());

    xbox_guest_lock_acquire();
    std::this_thread::sleep_for(60ms);
    for (int i = 1; i < 64; i++) spin_once();
    for (int i = 64; i < 67; i++) {
        const auto start = std::chrono::steady_clock::now();
        spin_once();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100us) << "poll " << i;
    }
    xbox_guest_lock_release();
}

// A spin of more than five seconds is reported, with the thread's level and
// the voice service's counters.
TEST(SpinWait, ALongSpinIsReported) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the counters of the process
    kernel_harness::get();
    recomp_spin_witness_count(1);
    ::testing::internal::CaptureStderr();
    xbox_guest_lock_acquire();
    std::this_thread::sleep_for(60ms);
    // Five seconds of polls without a gap of 50 ms (which would begin a new
    // episode): a machine that stalls the thread that long starts the
    // measure again. The measure restarts already at 40 ms, so a gap
    // between the two can let the service report an episode the loop
    // went on past; each restart allows one report more.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto episode = std::chrono::steady_clock::now(), last = episode;
    size_t restarts = 0;
    for (auto now = last; now - episode < 5100ms && now < deadline; now = std::chrono::steady_clock::now()) {
        if (now - last > 40ms) {
            episode = now;
            restarts++;
        }
        last = now;
        recomp_guest_spin_yield(0x001A308E, 0x00300040, 0x18000);
    }
    xbox_guest_lock_release();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [SPIN] thread *", "  [SPIN]   this thread is at IRQL 0; interrupts delivered on it: 0",
              "  [SPIN]   sub_001A2681 (DirectSound voice service, root of the chain) 0 time(s)",
              "  [SPIN]   sub_001A2E2E (the only code that clears bit 0x8000)        1 time(s)",
              "  [SPIN]   sub_001A2E2E reached the clear itself                      0 time(s)"}))
        << err;
    EXPECT_NE(err.find(" has been spinning at 0x001A308E for "), std::string::npos) << err;
    EXPECT_NE(err.find(" polls), waiting on object 0x00300040 whose flags are 0x8000\n"), std::string::npos) << err;
    size_t reports = 0;
    for (size_t at = err.find("has been spinning"); at != std::string::npos; at = err.find("has been spinning", at + 1))
        reports++;
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 1 + restarts) << err;
}

// The loop back-edge point: only a holder outside a routine counts; every
// 256th tick takes a pending audio interrupt, then the slice point at
// passive level (a waiting thread gets the lock with slices of 0 ms), or
// counts a put-off slice end at raised IRQL.
TEST(LoopPreemption, EveryTwoHundredFiftySixthEdgeTakesTheInterruptAndTheSlicePoint) {
    if (vlyn_test::ran_in_fresh_process()) return;  // switches, hooks and vector 5
    setenv("RECOMP_SLICE_MS", "0", 1);
    setenv("RECOMP_LOCK_FAIR", "1", 1);
    only_the_spinner_raises_it();
    kernel_harness& h = kernel_harness::get();
    xbox_guest_lock_set_device_hooks({unit_pending, unit_line});

    // Without the lock, or inside a routine: nothing.
    const uint32_t ticks = g_recomp_tick.load();
    xbox_GuestCpuPreempt(0x00011111);
    EXPECT_EQ(g_recomp_tick.load(), ticks);
    xbox_guest_lock_acquire();
    t_in_callback = 1;
    xbox_GuestCpuPreempt(0x00011111);
    t_in_callback = 0;
    EXPECT_EQ(g_recomp_tick.load(), ticks);
    EXPECT_NE(g_lock_owner_edge.load(), 0x00011111u);

    // Held: the edge and the tick; nothing connected, so the unit is not asked.
    g_pending = 1;
    g_recomp_tick.store(0x1000 - 2);
    xbox_GuestCpuPreempt(0x00011120);
    EXPECT_EQ(g_lock_owner_edge.load(), 0x00011120u);
    EXPECT_EQ(g_recomp_tick.load(), 0x1000u - 1);
    g_current_irql = 2;
    const uint64_t raised = g_slice_held_raised.load();
    xbox_GuestCpuPreempt(0x00011124);
    EXPECT_EQ(g_recomp_tick.load(), 0x1000u);
    EXPECT_EQ(g_lock_owner_irql.load(), 2u);
    EXPECT_EQ(g_slice_held_raised.load(), raised + 1) << "at raised IRQL the slice end is put off";
    EXPECT_EQ(g_asked.load(), 0) << "with nothing connected the unit is not asked";
    g_current_irql = 0;
    xbox_guest_lock_release();

    connect_audio(h);
    xbox_guest_lock_acquire();
    std::atomic<bool> ran{false};
    std::thread waiting([&] {
        xbox_guest_lock_acquire();
        ran = true;
        xbox_guest_lock_release();
    });
    while (xbox_guest_lock_waiters() == 0) std::this_thread::sleep_for(1ms);
    g_pending = 1;
    set_registers();
    const registers before = now_registers();
    const uint64_t isrs = g_spin_isrs.load();
    for (int i = 0; i < 255; i++) xbox_GuestCpuPreempt(0x00011130);
    EXPECT_EQ(g_isr_runs.load(), 0) << "not before the 256th";
    EXPECT_FALSE(ran.load());
    xbox_GuestCpuPreempt(0x00011130);
    EXPECT_EQ(g_isr_runs.load(), 1);
    EXPECT_EQ(g_isr_thread.load(), uint64_t(pthread_self()));
    EXPECT_TRUE(same(now_registers(), before));
    EXPECT_EQ(g_spin_isrs.load(), isrs + 1);
    EXPECT_EQ(g_lock_owner_irql.load(), 0u);
    EXPECT_TRUE(ran.load()) << "the slice point handed the lock to the waiting thread";
    EXPECT_TRUE(xbox_guest_lock_held());
    xbox_guest_lock_release();
    waiting.join();
}

}  // namespace
