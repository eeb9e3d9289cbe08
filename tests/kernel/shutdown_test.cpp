// The orderly ends: the return to firmware and the shutdown report, write
// the kernel log, run the hooks that components registered (reports first,
// then the device threads' stops) and end the process with status 0; the
// game's own ExitProcess runs the same hooks, never twice and never with a
// second thread ending the process under a hook that is still writing; and
// the end of a run whose entry returns while workers wait, whose address
// space goes with none of them looking at it again.
#include "program/address_space.h"
#include "host/exit_hooks.h"
#include "kernel/binding.h"
#include "kernel/data_page.h"
#include "kernel/guest_lock.h"
#include "kernel/kernel_timer.h"
#include "kernel/thunk_dispatch.h"
#include "platform/process.h"
#include "tests/kernel/harness.h"
#include "tests/kernel/kthreads.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t k_return_to_firmware = 49, k_initiate_shutdown = 360;

std::string s_log_path;
bool log_has(const std::string& line) {
    std::ifstream in(s_log_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(line) != std::string::npos;
}
void write_hook() {
    fprintf(stderr, "write hook: log has the exit line %d\n", int(log_has("HalReturnToFirmware: routine=2 (exiting)")));
}
void second_write_hook() { fprintf(stderr, "second write hook\n"); }
void stop_hook() { fprintf(stderr, "stop hook\n"); }

// The child's body: the hooks registered, then the kernel call that ends it.
vlyn_test::child_result run_until_the_end(uint32_t ordinal, std::initializer_list<uint32_t> args,
                                          bool with_launch_data = false) {
    kernel_harness& h = kernel_harness::get();
    s_log_path = (h.save_folder() / "xbox_kernel.log").string();
    vlyn_test::child_options o;
    o.deadline_ms = 20000;
    o.body = [&]() -> int {
        host_exit_hooks_add(host_exit_stop, stop_hook);
        host_exit_hooks_add(host_exit_write, write_hook);
        host_exit_hooks_add(host_exit_write, second_write_hook);
        if (with_launch_data) {
            h.reset_scratch();
            const uint32_t page = h.alloc(0x1C00, 0x1000);
            set_guest_u32(page, 3);
            set_guest_u32(page + 4, 0x45410091);
            memcpy(guest_host(page + 8), "D:\\default.xbe", 15);
            for (uint32_t i = 0; i < 8; i++) set_guest_u32(page + 1024 + 4 * i, 0x11111111 * (i + 1));
            set_guest_u32(k_data_launch_data, page);
        } else {
            set_guest_u32(k_data_launch_data, 0);
        }
        g_esp = kernel_harness::k_stack_top - 0x40;
        h.call(ordinal, args);
        return 99;  // not reached
    };
    return vlyn_test::run_child(o);
}

TEST(KernelShutdown, ReturnToFirmwareReportsAndEndsInOrder) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the hook lists only grow
    const vlyn_test::child_result r = run_until_the_end(k_return_to_firmware, {2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"  [KERNEL] no launch data page set",
                "  [KERNEL] exit requested, guest esp=0x00F7FFAC:", "    GS 00F7FFAC 00000002", "    GS 00F7FFB0 *",
                "  [KERNEL] HalReturnToFirmware: routine=2 - title is exiting", "write hook: log has the exit line 1",
                "second write hook", "stop hook"}))
        << r.err;
    // At most 200 words of the stack.
    size_t words = 0;
    for (size_t at = r.err.find("    GS "); at != std::string::npos; at = r.err.find("    GS ", at + 1)) words++;
    EXPECT_EQ(words, 200u);
}

TEST(KernelShutdown, ReturnToFirmwareShowsTheLaunchData) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_until_the_end(k_return_to_firmware, {0}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"  [KERNEL] launch data page 0x03800000: type=3 titleid=0x45410091 path='D:\\default.xbe'",
                "  [KERNEL]   launch data: 11111111 22222222 33333333 44444444 55555555 66666666 77777777 88888888",
                "  [KERNEL] HalReturnToFirmware: routine=0 - title is exiting", "stop hook"}))
        << r.err;
}

TEST(KernelShutdown, ShutdownEndsWithTheSameHooks) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_until_the_end(k_initiate_shutdown, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(r.err, {"second write hook", "stop hook"})) << r.err;
    EXPECT_EQ(r.err.find("exit requested"), std::string::npos);
}

// A hook still writing when another thread asks to end the process: that
// thread never ends it, so the report is whole and the first caller's
// status stands.
std::atomic<bool> s_hook_running{false};
void slow_hook() {
    s_hook_running.store(true);
    usleep(100 * 1000);
    fprintf(stderr, "slow hook done\n");
}
void exiting_hook() { ExitProcess(7); }
void never_hook() { fprintf(stderr, "a hook after the one that exited\n"); }

TEST(KernelShutdown, ExitProcessWaitsForAHookThatIsWriting) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::child_options o;
    o.deadline_ms = 20000;
    o.body = []() -> int {
        host_exit_hooks_add(host_exit_write, slow_hook);
        std::thread other([] {
            while (!s_hook_running.load()) usleep(100);
            ExitProcess(3);
        });
        other.detach();
        ExitProcess(0);
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("slow hook done"), std::string::npos) << r.err;
}

TEST(KernelShutdown, AHookThatExitsEndsTheProcessAtOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::child_options o;
    o.deadline_ms = 20000;
    o.body = []() -> int {
        host_exit_hooks_add(host_exit_write, exiting_hook);
        host_exit_hooks_add(host_exit_write, never_hook);
        ExitProcess(0);
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.err.find("a hook after"), std::string::npos);
}

// The game's entry returns while its workers wait: on a guest event, on a
// guest event and a host event at once, on a host event, in a sleep. The
// end of the run stops the kernel's threads and the guest threads with
// them, releases the address space (the waits look at guest memory no
// more), and the process ends with status 0.
std::atomic<int> s_waiting{0};
uint32_t s_guest_event, s_host_event;

void wait_on_the_guest_event() {
    s_waiting++;
    kernel_harness::get().call(kt::k_wait_single, {s_guest_event, 0, 0, 0, 0});
    kt::routine_return(0, 8);
}
void wait_on_both() {
    kernel_harness& h = kernel_harness::get();
    const uint32_t objects = h.alloc(8, 4);
    set_guest_u32(objects, s_guest_event);
    set_guest_u32(objects + 4, s_host_event);
    s_waiting++;
    h.call(kt::k_wait_multiple, {2, objects, 1, 0, 0, 0, 0, 0});
    kt::routine_return(0, 8);
}
void wait_on_the_host_event() {
    s_waiting++;
    kernel_harness::get().call(kt::k_nt_wait, {s_host_event, 0, 0});
    kt::routine_return(0, 8);
}
void sleep_long() {
    s_waiting++;
    kernel_harness& h = kernel_harness::get();
    h.call(kt::k_delay, {0, 0, kt::timeout_word(h, -60000 * kt::k_ms)});
    kt::routine_return(0, 8);
}

// Threads inside the wait calls, as the kernel records them.
int inside(std::initializer_list<uint32_t> ordinals) {
    int n = 0;
    for (int i = 0; i < g_kthread_n.load() && i < k_kthread_rows; i++) {
        const kthread_record& r = g_kthreads[i];
        for (uint32_t o : ordinals) n += r.ordinal.load() == o && r.end_ms.load() == 0 ? 1 : 0;
    }
    return n;
}

TEST(KernelShutdown, TheEntryReturnsWhileWorkersWait) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = []() -> int {
        kernel_harness& h = kernel_harness::get();
        h.add_routine(0x00011E00, wait_on_the_guest_event);
        h.add_routine(0x00011E40, wait_on_both);
        h.add_routine(0x00011E80, wait_on_the_host_event);
        h.add_routine(0x00011EC0, sleep_long);
        s_guest_event = kt::guest_object(h, 1, 0);
        s_host_event = kt::nt_event(h, 0, 0);
        for (uint32_t routine : {0x00011E00u, 0x00011E40u, 0x00011E80u, 0x00011EC0u})
            if (!kt::start_thread(h, routine, 0)) return 80;
        const int64_t until = vlyn_test::monotonic_ms() + 20000;
        while ((s_waiting.load() < 4 ||
                inside({kt::k_wait_single, kt::k_wait_multiple, kt::k_nt_wait, kt::k_delay}) < 4) &&
               vlyn_test::monotonic_ms() < until)
            usleep(1000);
        if (s_waiting.load() < 4) return 81;
        // The entry has returned: the run ends as start-up ends it.
        xbox_guest_lock_acquire();
        const bool stopped = xbox_kernel_threads_stop(5000);
        xbox_kernel_shutdown();
        if (stopped) xbox_MemoryLayoutShutdown();
        printf("stopped %d\n", int(stopped));
        fflush(stdout);
        // The waits would look at their guest event again now.
        usleep(300 * 1000);
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stopped 1\n") << r.err;
    EXPECT_NE(r.err.find("xbox_MemoryLayoutShutdown: released"), std::string::npos) << r.err;
}

TEST(KernelShutdown, HookTablesAreBounded) {
    if (vlyn_test::ran_in_fresh_process()) return;
    int added = 0;
    for (int i = 0; i < 40; i++) added += host_exit_hooks_add(host_exit_stop, stop_hook);
    EXPECT_EQ(added, 32);
    EXPECT_EQ(host_exit_hooks_count(host_exit_stop), 32u);
    EXPECT_FALSE(host_exit_hooks_add(host_exit_write, nullptr));
}

}  // namespace
