// The kernel log: its line form and levels, the file in the save folder,
// the lines kept until the folder is known; and the wait log.
#include "core/guest_memory.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_reports.h"
#include "kernel/thunk_dispatch.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) { return vlyn_test::file_text(p); }

TEST(KernelLog, LinesInTheSaveFolderInTheirForm) {
    kernel_harness& h = kernel_harness::get();
    xbox_log(XBOX_LOG_WARN, "SYNC", "a warning %d", 7);
    xbox_log(XBOX_LOG_DEBUG, "SYNC", "not at the default level");
    const std::string log = read_file(h.save_folder() / "xbox_kernel.log");
    // The lines of the kernel's start, kept until the save folder was known,
    // come first.
    EXPECT_EQ(log.rfind("[", 0), 0u);
    EXPECT_NE(log.find("INFO  [THUNK ] === Xbox Kernel Replacement Layer initializing ===\n"), std::string::npos)
        << log;
    EXPECT_LT(log.find("initializing"), log.find("a warning 7"));
    const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] WARN  \[SYNC  \] a warning 7\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    EXPECT_EQ(log.find("not at the default level"), std::string::npos);
    EXPECT_FALSE(fs::exists("xbox_kernel.log")) << "nothing in the working folder";
}

struct level_case {
    const char* value;
    int level;
};
// Names the case by its setting, so the test's name is the same in every run.
void PrintTo(const level_case& c, std::ostream* os) { *os << "XBOX_LOG_LEVEL=" << c.value; }
class KernelLogLevel : public ::testing::TestWithParam<level_case> {};

TEST_P(KernelLogLevel, IsTakenIntoZeroToFour) {
    if (vlyn_test::ran_in_fresh_process()) return;  // read once
    setenv("XBOX_LOG_LEVEL", GetParam().value, 1);
    xbox_log_init();
    EXPECT_EQ(xbox_log_level(), GetParam().level);
}
INSTANTIATE_TEST_SUITE_P(Values, KernelLogLevel,
                         ::testing::Values(level_case{"9", 4}, level_case{"-1", 0}, level_case{"3", 3},
                                           level_case{"", 2}, level_case{"0x1", 1}));

// A link where the log goes is not followed: the kernel writes elsewhere
// (standard error) rather than through it.
TEST(KernelLog, ALinkInTheSaveFolderIsNotFollowed) {
    if (vlyn_test::ran_in_fresh_process()) return;  // opens the log once
    const fs::path dir = fs::temp_directory_path() / ("vlyn_log_link_" + std::to_string(getpid()));
    fs::create_directories(dir / "save");
    const fs::path victim = dir / "victim.txt";
    { std::ofstream(victim) << "keep me"; }
    fs::create_symlink(victim, dir / "save" / "xbox_kernel.log");
    xbox_log_init();
    ::testing::internal::CaptureStderr();
    xbox_log_open_in((dir / "save").c_str());
    xbox_log(XBOX_LOG_ERROR, "OB", "after the open");
    const std::string err = ::testing::internal::GetCapturedStderr();
    xbox_log_close();
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_NE(err.find("the kernel log goes to standard error"), std::string::npos) << err;
    EXPECT_NE(err.find("after the open"), std::string::npos) << err;
    fs::remove_all(dir);
}

void waiting_bridge() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_eax = 258;  // a time-out
}

// With the wait log on, a wait adds to its row and the report gives rates;
// with "0" nothing is recorded.
TEST(KernelWaitLog, WaitsAndSignalsAreCountedAndReported) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the switch is read once
    setenv("RECOMP_WAITLOG", "1", 1);
    kernel_harness& h = kernel_harness::get();
    ASSERT_TRUE(xbox_waitlog_on());
    kernel_bridge saved = g_slot_bridges[158];
    g_slot_bridges[158] = waiting_bridge;  // the slot of ordinal 159, KeWaitForSingleObject
    const uint32_t timeout = h.alloc(8);
    recomp_host_store<uint64_t>(timeout, uint64_t(-500000));  // 50 ms, relative
    ::testing::internal::CaptureStderr();
    // The first wait's own report only notes the time (and the first wait).
    for (int i = 0; i < 3; i++) h.call(159, {0x00400000, 0, 0, 0, timeout});
    xbox_waitlog_dpc(0x00011220);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    xbox_waitlog_report();
    const std::string err = ::testing::internal::GetCapturedStderr();
    g_slot_bridges[158] = saved;
    EXPECT_NE(err.find("  [WAITLOG] "), std::string::npos) << err;
    EXPECT_NE(err.find(" ord 159 obj 0x00400000 from 0x00011004: "), std::string::npos) << err;
    EXPECT_NE(err.find("(2), 2 timeouts (100%)"), std::string::npos) << err;
    EXPECT_NE(err.find("asked a timeout (50)"), std::string::npos) << err;
    EXPECT_NE(err.find("  [WAITLOG] dpc routine 0x00011220 ran "), std::string::npos) << err;
    EXPECT_EQ(err.find(" via 0x"), std::string::npos) << "no via address on a plain wait";
}

TEST(KernelWaitLog, ZeroTurnsItOff) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the switch is read once
    setenv("RECOMP_WAITLOG", "0", 1);
    kernel_harness::get();
    EXPECT_FALSE(xbox_waitlog_on());
    ::testing::internal::CaptureStderr();
    xbox_waitlog_dpc(0x00011220);
    xbox_waitlog_report();
    xbox_waitlog_report();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
