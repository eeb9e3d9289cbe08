// The test title's threads and timer scenes end to end: run in a process
// of their own as start-up runs the game (the results read back from guest
// memory), and in the program's own run, which must end with status 0
// while the kernel timer thread is still running.
#include "core/address_space.h"
#include "core/dispatch.h"
#include "core/dispatch_facts.h"
#include "core/guest_memory.h"
#include "generated/recomp_funcs.h"
#include "kernel/binding.h"
#include "kernel/guest_lock.h"
#include "kernel/kernel_timer.h"
#include "kernel/paths.h"
#include "tests/support/child.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t T = 0x00250000, M = 0x00251000;

struct word_row {
    const char* name;
    uint32_t address;
};
const word_row k_rows[] = {
    {"main handle", T + 0x00},       {"event wait", T + 0x40},       {"event mark", T + 0x44},
    {"semaphore 1", T + 0x48},       {"semaphore 2", T + 0x4C},      {"alerted wait", T + 0x50},
    {"ender mark", T + 0x54},        {"after ending", T + 0x58},     {"joined", T + 0x5C},
    {"workers ran", T + 0x60},       {"workers started", T + 0x64},  {"timer armed before", M + 0x10C},
    {"connected", M + 0x110},        {"both events", M + 0x108},     {"cancelled", M + 0x114},
    {"disconnected", M + 0x118},     {"blank DPC runs", M + 0x130},  {"timer worker joined", M + 0x12C},
};

TEST(TitleScenes, ThreadsAndTimersLeaveTheirResultsInGuestMemory) {
    if (vlyn_test::ran_in_fresh_process()) return;  // builds a guest space of its own
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = [] {
        setenv("RECOMP_VBLANK", "1", 1);
        setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
        const std::vector<uint8_t> image = xbe_build(test_title_recipe());
        if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 90;
        recomp_set_guest_base(xbox_GetMemoryOffset());
        const fs::path save = fs::temp_directory_path() / ("vlyn_scenes_" + std::to_string(getpid()));
        xbox_kernel_init();
        xbox_path_init("game", save.c_str());
        if (!xbox_kernel_bridge_init()) return 91;
        recomp_dispatch_use({g_recomp_table, g_recomp_table_count, g_recomp_holes, g_recomp_holes_count,
                             g_recomp_seeded, g_recomp_seeded_count, k_dispatch_first_row, k_dispatch_last_row});
        g_esp = 0xF7FFF0;
        xbox_guest_lock_acquire();
        xbe_entry_point();
        const bool stopped = xbox_kernel_threads_stop(5000);
        for (const word_row& r : k_rows) printf("%s %X\n", r.name, recomp_load32(r.address));
        const uint32_t dpc_runs = recomp_load32(M + 0x100), blanks = recomp_load32(M + 0x104);
        printf("timer DPC ran %s, stopped with the cancel %s\n", dpc_runs >= 1 ? "yes" : "no",
               recomp_load32(M + 0x120) == recomp_load32(M + 0x11C) ? "yes" : "no");
        printf("blanks taken %s, stopped with the disconnect %s\n", blanks >= 1 ? "yes" : "no",
               recomp_load32(M + 0x128) == recomp_load32(M + 0x124) ? "yes" : "no");
        printf("esp %08X stopped %d\n", g_esp, int(stopped));
        xbox_kernel_shutdown();
        xbox_MemoryLayoutShutdown();
        fs::remove_all(save);
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "main handle BEEF0001\n"   // the provisional handle of the main thread stays
              "event wait 0\n"
              "event mark A0A0\n"
              "semaphore 1 0\n"
              "semaphore 2 0\n"
              "alerted wait 101\n"       // ended by the alert
              "ender mark D0D0\n"
              "after ending 0\n"         // nothing ran after PsTerminateSystemThread
              "joined 0\n"
              "workers ran 4\n"
              "workers started 4\n"
              "timer armed before 0\n"
              "connected 1\n"
              "both events 0\n"          // the DPC's event and the vertical blank's, at once
              "cancelled 1\n"            // the periodic timer was still armed
              "disconnected 1\n"
              "blank DPC runs 1\n"
              "timer worker joined 0\n"
              "timer DPC ran yes, stopped with the cancel yes\n"
              "blanks taken yes, stopped with the disconnect yes\n"
              "esp 00F7FFF4 stopped 1\n")
        << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"  [KERNEL] PsCreateSystemThreadEx #1: routine=0x00011800 ctx1=0x00000000 ctx2=0x00000000",
                "  [KERNEL] KeConnectInterrupt: vector 3 -> routine 0x00011B40 context 0x00251000",
                "  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x00011BC0 (ctx=0x00251000, stack top 0x*",
                "  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x00011AC0 (ctx=0x00250000, stack top 0x*",
                "  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x00000000)"}))
        << r.err;
    for (const char* line : {"  [KERNEL] vector 3 is serviced by guest 0x00011B40\n", "  [NV2A] vblank -> ISR claimed it\n",
                             "  [KERNEL] PsTerminateSystemThread: status=0x00000007 (worker)\n",
                             "  [KERNEL] worker thread returned (eax=0x0000000A)\n",
                             "  [KERNEL] worker thread returned (eax=0x0000000B)\n",
                             "  [KERNEL] worker thread returned (eax=0x0000000C)\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
}

struct program_run {
    vlyn_test::child_result result;
    std::string game;
};

program_run run_title(std::vector<std::pair<std::string, std::string>> env) {
    const fs::path dir = fs::temp_directory_path() / ("vlyn_title_run_" + std::to_string(getpid()));
    fs::create_directories(dir / "game");
    write_file_bytes((dir / "game" / "default.xbe").string(), xbe_build(test_title_recipe()));
    vlyn_test::program_options o;
    o.argv = {VLYN_RECOMP_PATH, (dir / "game").string()};
    o.cwd = dir.string();
    o.drop_env = {"VLYN_*", "RECOMP_*", "DISPLAY", "WAYLAND_DISPLAY"};
    o.env = std::move(env);
    o.deadline_ms = 60000;
    program_run r{vlyn_test::run_program(o), (dir / "game").string()};
    fs::remove_all(dir);
    return r;
}

// The run ends as the title's entry returns: the timer thread is stopped
// and joined first, so the address space goes away under no thread.
TEST(TitleScenes, ThePlainRunEndsWithStatusZeroWhileTheTimerThreadRuns) {
    const program_run run = run_title({{"RECOMP_VBLANK", "1"}});
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(r.out, {"Starting game...", "", "Game returned. Cleaning up..."})) << r.out;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"  [KERNEL] KeConnectInterrupt: vector 3 -> routine 0x00011B40 context 0x00251000",
                "  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x00000000)",
                "xbox_MemoryLayoutShutdown: released"}))
        << r.err;
    EXPECT_NE(r.err.find("  [NV2A] vblank -> ISR claimed it\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("did not stop"), std::string::npos) << r.err;
}

// Without RECOMP_VBLANK no blank comes: the worker's wait for both events
// times out, and the run still ends in order.
TEST(TitleScenes, WithoutVerticalBlanksTheRunStillEndsInOrder) {
    const program_run run = run_title({});
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(r.out, {"Game returned. Cleaning up..."})) << r.out;
    EXPECT_EQ(r.err.find("[NV2A] vblank"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  [KERNEL] worker thread returned (eax=0x00000102)\n"), std::string::npos) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(r.err, {"xbox_MemoryLayoutShutdown: released"})) << r.err;
}

}  // namespace
