// The crash report and the trap pages, as the program meets them: a probe
// program (crash_probe) builds the guest address space, installs the
// handler and faults in the test title's translated code, on the main
// thread or a thread of the host layer; the report must be whole, the
// status 139 and the end prompt (every run has a deadline). And the
// pieces the handler is made of, which must work without the C library's
// formatting and without faulting.
#include "core/safe_text.h"
#include "core/stubs.h"
#include "host/self_memory.h"
#include "host/symbols.h"
#include "tests/program/run_recomp.h"
#include "tests/support/text_count.h"
#include "tests/support/files.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int k_deadline_ms = 60000;

class CrashProbe : public ::testing::Test {
protected:
    void SetUp() override {
        dir = vlyn_test::make_temp_folder("vlyn_crash");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fs::remove_all(dir); }
    vlyn_test::child_result probe(const std::string& scene, std::vector<std::pair<std::string, std::string>> env = {}) {
        vlyn_test::program_options o;
        o.argv = {VLYN_CRASH_PROBE_PATH, scene};
        o.env = std::move(env);
        o.drop_env = {"VLYN_*", "RECOMP_*"};
        o.cwd = dir.string();
        o.deadline_ms = k_deadline_ms;
        return vlyn_test::run_program(o);
    }
    fs::path dir;
};

// The report's lines in their order, the same whichever way the fault
// came: what the scene adds goes between them.
struct report {
    std::string first;
    std::vector<std::string> bad_pointer;  // the search of guest RAM
    std::string eax_line, fault_va;
    std::vector<std::string> guest_stack, native;
    std::vector<std::string> names;  // texts the report holds somewhere (the native lines' symbols)
};

std::vector<std::string> report_lines(const report& r) {
    std::vector<std::string> lines = {r.first, "  [THREADS] 0 guest threads have called the kernel:"};
    lines.insert(lines.end(), r.bad_pointer.begin(), r.bad_pointer.end());
    lines.insert(lines.end(), {r.eax_line, "  Xbox regs: ebx=0x00000BBB esi=0x00000555 edi=0x00000DDD",
                               "  Xbox VA of fault: " + r.fault_va, "  thread stack top: 0x00000000 (0 = main thread)",
                               "  guest stack (return addresses, innermost first):"});
    lines.insert(lines.end(), r.guest_stack.begin(), r.guest_stack.end());
    lines.insert(lines.end(), r.native.begin(), r.native.end());
    lines.insert(lines.end(), {"  native backtrace:", "[ICALLV] last 0 indirect calls (oldest first):",
                               "[icall-feedback] save/icall_targets.dump: 0 resolved, 0 unresolved targets"});
    return lines;
}

TEST_F(CrashProbe, FaultsInTranslatedCodeEndInTheReportAndStatus139) {
    const std::string accerr = "[CRASH] signal 11 (si_code 2: mapped, but not with that access), fault addr=0x*";
    const std::string eax_wild = "  Xbox regs: eax=0x12345678 ecx=0xDEADBEEF edx=0x00000000 esp=0x00F7FFEC";
    const std::string computed = "  12345678 is not stored anywhere in guest RAM -- it was computed, not loaded";
    const std::vector<std::string> found_wild = {
        "  DEADBEEF is stored at guest 0x00034000",
        "    +33FD0: *",
        "    +33FE0: *",
        "    +33FF0: *",
        "    +34000: DEADBEEF *",
        computed,
    };
    const std::vector<std::string> called = {"    [esp+0   ] 0x00011ABC"};
    const std::vector<std::string> native = {"  native RIP=0x*",
                                             "  native stack (symbols found in the first 2000 slots):"};
    const std::vector<std::string> in_loader = {"  in sub_00011E00+0x", "  native RIP=0x"};
    // The host stack is full of the recursion; so is the guest stack (an
    // argument and a return address a level).
    const std::vector<std::string> recursion_stack = {"    [esp+0   ] 0x00011E4E", "    [esp+8   ] 0x00011E4E"};
    const std::vector<std::string> recursion_native = {
        "  native RIP=0x*", "  native stack (symbols found in the first 2000 slots):", "    [rsp+*", "    [rsp+*"};
    // (The deepest frame may be a helper the recursion calls: the thread
    // checker's, in its build.)
    const std::vector<std::string> in_recursion = {"] sub_00011E40+0x"};
    const std::vector<std::string> found_on_the_stack = {"  12345678 is stored at guest 0x*",
                                                         "  12345678 is stored at guest 0x*"};
    const report overflow = {
        "[CRASH] signal 11 *", found_on_the_stack, "  Xbox regs: eax=0x12345678 *", "0x*", recursion_stack,
        recursion_native,      in_recursion};
    struct crash_case {
        std::string scene;
        report expected;
    };
    const std::vector<crash_case> cases = {
        {"null",
         {accerr,
          {computed},
          "  Xbox regs: eax=0x12345678 ecx=0x00000000 edx=0x00000000 esp=0x00F7FFEC",
          "0x00000000",
          called,
          native,
          in_loader}},
        {"wild", {accerr, found_wild, eax_wild, "0xDEADBEEF", called, native, in_loader}},
        {"overflow", overflow},
        {"thread-wild", {accerr, found_wild, eax_wild, "0xDEADBEEF", called, native, in_loader}},
        {"thread-overflow", overflow},
        // The fault comes inside an allocation, which the handler must not
        // need: should it allocate, it waits for ever and the deadline ends it.
        {"malloc",
         {"[CRASH] signal 11 (si_code 1: no mapping at that address), fault addr=0x10",
          {computed},
          "  Xbox regs: eax=0x12345678 ecx=0x00000000 edx=0x00000000 esp=0x00F7FFF0",
          "0x*",
          {},
          native,
          {"malloc+0x"}}},  // the backtrace passes the allocator's entry (ours, or a sanitizer's)
    };
    for (const crash_case& c : cases) {
        SCOPED_TRACE(c.scene);
        const vlyn_test::child_result r = probe(c.scene, {{"RECOMP_TRAP_NULL", "1"}});
        EXPECT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.status, 139) << r.err;
        EXPECT_TRUE(lines_in_order(r.err, report_lines(c.expected)));
        EXPECT_TRUE(lines_in_order(r.err, {"[CRASH] *", "  faulting instruction at 0x*"}));
        for (const std::string& name : c.expected.names) EXPECT_NE(r.err.find(name), std::string::npos) << name;
        EXPECT_EQ(r.err.find("[CRASH]"), r.err.rfind("[CRASH]")) << "one report";
        // The feedback is in the save folder, whole: no temporary file left.
        EXPECT_TRUE(fs::exists(dir / "save" / "icall_targets.dump"));
        for (const fs::directory_entry& e : fs::directory_iterator(dir / "save"))
            EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
        fs::remove_all(dir / "save");
    }
}

// A fault inside the report itself (here the stack-top source it asks)
// ends the process at once with the same status: no second report, no
// hang, nothing after the point of the fault.
TEST_F(CrashProbe, AFaultInsideTheReportEndsAtOnce) {
    const vlyn_test::child_result r = probe("nested");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 139);
    EXPECT_TRUE(lines_in_order(
        r.err, {"[CRASH] signal 11 *", "  DEADBEEF is stored at guest 0x00034000", "  Xbox VA of fault: 0xDEADBEEF"}));
    EXPECT_EQ(r.err.find("thread stack top"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[CRASH]"), r.err.rfind("[CRASH]"));
}

TEST_F(CrashProbe, TrapWritesAreReportedThenGoThrough) {
    const vlyn_test::child_result r = probe("trap", {{"VLYN_PROTECT_DATA", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "read back 2 3 4\n");
    const std::string from = " from native sub_00011E20+0x*";
    EXPECT_TRUE(lines_in_order(r.err, {
                                          "[PROTECT] trap pages armed through all aliases",
                                          "[PROTECT] write via VA 0x0022D010 (alias base 0x00000000)" + from,
                                          "  guest stack (return addresses, innermost first):",
                                          "    [esp+0   ] 0x00011ABC",
                                          "[PROTECT] write via VA 0x0422D010 (alias base 0x04000000)" + from,
                                          "[PROTECT] write via VA 0xF025E020 (alias base 0xF0000000)" + from,
                                      }));
    EXPECT_EQ(r.err.find("0x0022D014"), std::string::npos) << "that page was already let through";
    EXPECT_NE(r.err.find("(guest esp=00F7FFEC eax=00000001 ecx=0022D010 edx=00000000 esi=00000555 edi=00000DDD)"),
              std::string::npos)
        << r.err;
}

TEST_F(CrashProbe, EveryAliasTrapsOnceAndReportsStopAtForty) {
    const vlyn_test::child_result r = probe("trap-every-alias", {{"VLYN_PROTECT_DATA", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "writes through: 60\n");  // 29 RAM aliases and the tiled one, of two pages
    EXPECT_EQ(count_of(r.err, "[PROTECT] write via"), 40);
}

// Threads that make their first write to one alias page at the same time
// all fault: one of them reports it, and every write goes through. Each
// probe run races on all 60 alias pages in turn.
TEST_F(CrashProbe, TrapWritesFromManyThreadsAtOnceAllGoThrough) {
    constexpr int k_runs = 5;
    for (int run = 0; run < k_runs; run++) {
        SCOPED_TRACE(run);
        const vlyn_test::child_result r = probe("trap-race", {{"VLYN_PROTECT_DATA", "1"}});
        EXPECT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "rounds through: 60\n");
        // The first 40 alias pages, each reported once.
        std::set<std::string> pages;
        const std::string tag = "[PROTECT] write via VA 0x";
        for (size_t at = r.err.find(tag); at != std::string::npos; at = r.err.find(tag, at + 1))
            pages.insert(r.err.substr(at + tag.size(), 5));  // the page: the address less its last 3 digits
        EXPECT_EQ(count_of(r.err, tag), 40);
        EXPECT_EQ(pages.size(), 40u);
    }
}

// A write fault on a read-only page that is not one of the game's trap
// pages (here the contiguous window, at a trap page's offset) is a crash,
// never let through.
TEST_F(CrashProbe, OtherWriteFaultsAreCrashes) {
    const vlyn_test::child_result r = probe("trap-elsewhere", {{"VLYN_PROTECT_DATA", "1"}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 139);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        lines_in_order(r.err, {"[PROTECT] trap pages armed through all aliases",
                               "[CRASH] signal 11 (si_code 2: mapped, but not with that access), fault addr=0x*",
                               "  Xbox VA of fault: 0x8022D010"}));
    EXPECT_EQ(r.err.find("[PROTECT] write via"), std::string::npos);
}

// The program itself: the handler is in place once it runs; a SIGSEGV sent
// right after the start gives the report (without a faulting instruction:
// the signal came from outside), and no feedback, since the save folder is
// not known yet.
TEST_F(CrashProbe, TheProgramReportsAndEndsWith139) {
    fs::create_directories(dir / "game");
    write_file_bytes((dir / "game" / "default.xbe").string(), xbe_build(test_title_recipe()));
    run_options o;
    o.args = {(dir / "game").string()};
    o.cwd = dir.string();
    o.deadline_ms = k_deadline_ms;
    bool waited = false;
    stop_after_the_start(o, SIGSEGV, &waited);
    const run_result r = run_recomp(o);
    ASSERT_NE(r.status, k_run_setup_failed) << "could not set up the small pipe";
    if (!waited) GTEST_SKIP() << "this system does not show where a process waits (/proc/PID/wchan)";
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 139) << r.err;
    EXPECT_TRUE(lines_in_order(r.err, {"[CRASH] signal 11 (si_code 0: SIGSEGV), fault addr=0x*",
                                       "  [THREADS] 0 guest threads have called the kernel:", "  native backtrace:",
                                       "[ICALLV] last 0 indirect calls (oldest first):"}));
    EXPECT_EQ(r.err.find("[icall-feedback]"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "save"));
}

// An instruction the translator left out: reported 50 times and passed
// over, or with RECOMP_UNIMPL_TRAP on, reported and the end (abort).
TEST(Unimplemented, ReportsThenStopsOrGoesOn) {
    struct unimpl_case {
        const char* trap;  // null: unset
        int calls, lines, status;
    };
    const unimpl_case cases[] = {{nullptr, 51, 50, 0}, {"0", 51, 50, 0}, {"", 51, 50, 0}, {"1", 3, 1, 128 + SIGABRT}};
    for (const unimpl_case& c : cases) {
        SCOPED_TRACE(c.trap ? c.trap : "unset");
        vlyn_test::child_options o;
        o.deadline_ms = 20000;
        o.body = [&] {
            unsetenv("RECOMP_UNIMPL_TRAP");
            if (c.trap) setenv("RECOMP_UNIMPL_TRAP", c.trap, 1);
            signal(SIGABRT, SIG_DFL);
            for (int i = 0; i < c.calls; i++) recomp_unimpl("fsin", 0x00011234);
            return 0;
        };
        const vlyn_test::child_result r = vlyn_test::run_child(o);
        EXPECT_EQ(r.status, c.status);
        const std::string line =
            "[UNIMPL] untranslated instruction REACHED: `fsin` at 0x00011234 (a no-op; set RECOMP_UNIMPL_TRAP=1 to stop here)\n";
        std::string want;
        for (int i = 0; i < c.lines; i++) want += line;
        EXPECT_EQ(r.err, want);
    }
}

TEST(SafeText, FormatsAsTheReportsNeed) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    char buf[8];  // small: the text passes through it several times
    safe_text out(p[1], buf, sizeof buf);
    out.hex8(0xBEEF).put('|').hex(0).put('|').hex(0xABCDEF, 0, false).put('|').hex(0x1F, 4).put('|');
    out.dec(0).put('|').dec(42, 5).put('|').dec(42, 5, true).put('|').dec(18446744073709551615ull).put('|');
    out.sdec(-7).put('|').sdec(7, true).put('|').sdec(0, true).put('|').sdec(INT64_MIN).put('|');
    out.ptr(reinterpret_cast<void*>(0x7f00ab)).put("|end");
    EXPECT_TRUE(out.flush());
    close(p[1]);
    std::string text;
    char c;
    while (read(p[0], &c, 1) == 1) text += c;
    close(p[0]);
    EXPECT_EQ(text,
              "0000BEEF|0|abcdef|001F|0|42   |   42|18446744073709551615|-7|+7|+0|-9223372036854775808|0x7f00ab|end");
}

// The handler's reads: what is not readable gives a short count, never a
// fault, also across the edge of a mapping.
TEST(SelfMemory, UnreadableMemoryGivesShortCounts) {
    const long page = sysconf(_SC_PAGESIZE);
    char* two =
        static_cast<char*>(mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    memset(two, 'x', size_t(page));
    ASSERT_EQ(mprotect(two + page, size_t(page), PROT_NONE), 0);
    char copy[64];
    EXPECT_EQ(host_read_own(copy, two + page - 16, sizeof copy), 16u);
    EXPECT_EQ(std::string(copy, 16), std::string(16, 'x'));
    EXPECT_EQ(host_read_own(copy, two + page, 4), 0u);
    EXPECT_EQ(host_read_own(copy, nullptr, 4), 0u);
    EXPECT_TRUE(host_own_readable(two, size_t(page)));
    EXPECT_FALSE(host_own_readable(two + page - 1, 2));
    uint32_t w = 0;
    EXPECT_TRUE(host_read_own_u32(two, &w));
    EXPECT_EQ(w, 0x78787878u);
    EXPECT_FALSE(host_read_own_u32(two + page - 2, &w));
    munmap(two, size_t(page) * 2);
}

}  // namespace
