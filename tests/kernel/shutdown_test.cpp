// The orderly ends: the return to firmware and the shutdown report, write
// the kernel log, run the hooks that components registered (reports first,
// then the device threads' stops) and end the process with status 0; the
// game's own ExitProcess runs the same hooks, never twice and never with a
// second thread ending the process under a hook that is still writing.
#include "host/exit_hooks.h"
#include "kernel/data_page.h"
#include "platform/process.h"
#include "tests/kernel/harness.h"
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

TEST(KernelShutdown, HookTablesAreBounded) {
    if (vlyn_test::ran_in_fresh_process()) return;
    int added = 0;
    for (int i = 0; i < 40; i++) added += host_exit_hooks_add(host_exit_stop, stop_hook);
    EXPECT_EQ(added, 32);
    EXPECT_EQ(host_exit_hooks_count(host_exit_stop), 32u);
    EXPECT_FALSE(host_exit_hooks_add(host_exit_write, nullptr));
}

}  // namespace
