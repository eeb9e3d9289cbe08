// The indirect-call feedback: both dump files in the save folder, written
// through a temporary file and a rename, links neither followed nor left
// standing, and read back as the translator reads them; the end writers
// that write them on the run's own ways out, once.
#include "core/calls.h"
#include "program/icall_feedback.h"
#include "core/icall_sites.h"
#include "kernel/paths.h"
#include "platform/process.h"
#include "tests/program/run_recomp.h"
#include "tests/support/text_count.h"
#include "tests/support/files.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using vlyn_test::file_text;

class Feedback : public ::testing::Test {
protected:
    void SetUp() override {
        dir = vlyn_test::make_temp_folder("vlyn_feedback");
        ASSERT_FALSE(dir.empty());
        save = dir / "save";
    }
    void TearDown() override { fs::remove_all(dir); }
    // vlyn_recomp on the test title, in the test's folder.
    run_result run_title(std::vector<std::pair<std::string, std::string>> env = {}) {
        fs::create_directories(dir / "game");
        write_file_bytes((dir / "game" / "default.xbe").string(), xbe_build(test_title_recipe()));
        run_options o;
        o.args = {(dir / "game").string()};
        o.cwd = dir.string();
        o.env = std::move(env);
        return run_recomp(o);
    }
    std::string dump(const char* name) {
        ::testing::internal::CaptureStderr();
        recomp_icall_feedback_dump(name);
        return ::testing::internal::GetCapturedStderr();
    }
    fs::path dir, save;
};

const char k_targets_header[] = "# icall-feedback v1\n# va flags   (1=resolved, 2=unresolved, 3=both)\n";

TEST_F(Feedback, TargetsAndSitesAreWrittenRenamedAndReadBack) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the map and the site table only grow
    xbox_path_init(nullptr, save.string().c_str());
    // Nothing seen yet: the headers alone, and no sites file.
    EXPECT_EQ(dump(k_icall_feedback_name),
              "[icall-feedback] " + save.string() + "/icall_targets.dump: 0 resolved, 0 unresolved targets\n");
    EXPECT_EQ(file_text(save / "icall_targets.dump"), k_targets_header);
    EXPECT_FALSE(fs::exists(save / "icall_sites.dump"));

    recomp_icall_mark_seen(0x11000, true);
    recomp_icall_mark_seen(0x11020, true);
    recomp_icall_mark_seen(0x11020, false);
    recomp_icall_mark_seen(0x80FFFF, false);
    recomp_icall_observe_site(0x00011032, 0x00011000);
    recomp_icall_observe_site(0x00011032, 0x00011020);
    recomp_icall_observe_site(0x00011032, 0x00011000);  // seen already
    for (uint32_t t = 0; t < 8; t++) recomp_icall_observe_site(0x00011283, 0x00012000 + t);
    recomp_icall_observe_site(0, 0x00011000);  // no site: not recorded

    // A link standing under the final name is replaced, not written through.
    const fs::path outside = dir / "outside.txt";
    std::ofstream(outside) << "keep";
    fs::remove(save / "icall_targets.dump");
    fs::create_symlink(outside, save / "icall_targets.dump");

    EXPECT_EQ(dump(k_icall_feedback_name),
              "[icall-feedback] " + save.string() +
                  "/icall_targets.dump: 2 resolved, 2 unresolved targets\n"
                  "[icall-feedback] " +
                  save.string() + "/icall_sites.dump: 2 sites, 1 saturated; guarded arms hit=0 missed=0\n");
    EXPECT_EQ(file_text(outside), "keep");
    EXPECT_FALSE(fs::is_symlink(save / "icall_targets.dump"));
    EXPECT_EQ(file_text(save / "icall_targets.dump"),
              std::string(k_targets_header) + "00011000 1\n00011020 3\n0080FFFF 2\n");
    const std::string sites = file_text(save / "icall_sites.dump");
    EXPECT_EQ(sites.rfind("# icall-sites v1\n# site target...   (+ = more targets than recorded)\n", 0), 0u);
    EXPECT_NE(sites.find("\n00011032 00011000 00011020\n"), std::string::npos) << sites;
    EXPECT_NE(sites.find("\n00011283 00012000 00012001 00012002 00012003 00012004 00012005 +\n"), std::string::npos)
        << sites;
    for (const fs::directory_entry& e : fs::directory_iterator(save))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

// The file lists every target seen, wherever it lies in the map: at its
// two ends, at both sides of a boundary of the lines and pages it is read
// by, several in one line, one marked both ways, one marked twice, one
// marked by the road itself; marks outside the map are not made. The
// expected bytes are those of the dump that read the whole map byte by
// byte, for the same marks.
TEST_F(Feedback, TheTargetsFileListsEveryMarkInAddressOrder) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the map only grows
    xbox_path_init(nullptr, save.string().c_str());
    struct mark {
        uint32_t target;
        bool found;
    };
    const mark marks[] = {
        {0x0080FFFF, true},  {0x00010000, true}, {0x00010001, false}, {0x0001003F, true}, {0x0001003F, false},
        {0x00010040, true},  {0x00010040, true}, {0x00010FFF, false}, {0x00011000, true}, {0x00123456, true},
        {0x0080FFC0, false}, {0x0000FFFF, true}, {0x00810000, false}, {0xFFFFFFFF, true},
    };
    for (const mark& m : marks) recomp_icall_mark_seen(m.target, m.found);
    // An indirect jump to a target with no translation, as translated code
    // makes it; the stack it would repair is left as it is.
    ::testing::internal::CaptureStderr();
    recomp_ijump(0x00200000, g_esp);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(dump(k_icall_feedback_name),
              "[icall-feedback] " + save.string() + "/icall_targets.dump: 6 resolved, 5 unresolved targets\n");
    EXPECT_EQ(file_text(save / "icall_targets.dump"), std::string(k_targets_header) +
                                                          "00010000 1\n"
                                                          "00010001 2\n"
                                                          "0001003F 3\n"
                                                          "00010040 1\n"
                                                          "00010FFF 2\n"
                                                          "00011000 1\n"
                                                          "00123456 1\n"
                                                          "00200000 2\n"
                                                          "0080FFC0 2\n"
                                                          "0080FFFF 1\n");
}

TEST_F(Feedback, SiteFileNamesAndFolders) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the site table only grows
    recomp_icall_observe_site(0x00011032, 0x00011000);
    // The save folder is made when it is missing.
    xbox_path_init(nullptr, save.string().c_str());
    struct name_case {
        const char* targets;
        const char* sites;
    };
    const name_case cases[] = {
        {"run2_targets.dump", "run2_sites.dump"},
        {"x.dump", "x.dump.sites"},
        {"targets.dump", "sites.dump"},
        {"feedback_file.txt", "feedback_file.txt.sites"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.targets);
        const std::string err = dump(c.targets);
        EXPECT_NE(err.find(save.string() + "/" + c.sites + ": 1 sites, 0 saturated"), std::string::npos) << err;
        EXPECT_TRUE(fs::is_regular_file(save / c.targets));
        EXPECT_TRUE(fs::is_regular_file(save / c.sites));
    }
    // A leftover temporary file of this thread that is a link is removed,
    // not followed.
    const fs::path outside = dir / "outside.txt";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, save / ("icall_targets.dump.tmp." + std::to_string(syscall(SYS_gettid))));
    dump(k_icall_feedback_name);
    EXPECT_EQ(file_text(outside), "keep");
    // A folder that cannot be written: reported, nothing else.
    xbox_path_init(nullptr, (dir / "outside.txt" / "below").string().c_str());
    EXPECT_EQ(dump(k_icall_feedback_name), "[icall-feedback] cannot write " +
                                               (dir / "outside.txt" / "below" / "icall_targets.dump").string() + "\n");
}

// The dump of the run's end comes once, whichever ways out the process
// passes: the plain run's end and then exit, or the game's own way out
// (ExitProcess, as its return to firmware ends), which ends the process
// without exit and writes it through the host layer's write hooks.
TEST_F(Feedback, TheEndWritesItOnceOnEveryWayOut) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the map only grows
    struct way_out {
        const char* name;
        bool run_end_first;  // the plain run's end writes it before the exit
        bool exit_process;   // else exit()
        int status;
    };
    const way_out cases[] = {
        {"ExitProcess", false, true, 7},
        {"exit", false, false, 0},
        {"the run's end, then exit", true, false, 0},
        {"the run's end, then ExitProcess", true, true, 7},
    };
    for (const way_out& c : cases) {
        SCOPED_TRACE(c.name);
        vlyn_test::child_options o;
        o.deadline_ms = 20000;
        o.body = [&]() -> int {
            xbox_path_init(nullptr, save.string().c_str());
            recomp_icall_feedback_init();
            recomp_icall_feedback_init();  // registered once however often asked
            recomp_icall_mark_seen(0x11000, true);
            if (c.run_end_first) recomp_icall_feedback_end();
            if (c.exit_process) ExitProcess(uint32_t(c.status));
            exit(c.status);
        };
        const vlyn_test::child_result r = vlyn_test::run_child(o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(count_of(r.err, "[icall-feedback] "), 1) << r.err;
        EXPECT_NE(r.err.find("/icall_targets.dump: 1 resolved, 0 unresolved targets\n"), std::string::npos) << r.err;
        EXPECT_EQ(file_text(save / "icall_targets.dump"), std::string(k_targets_header) + "00011000 1\n");
        fs::remove_all(save);
    }
}

// The plain run writes the feedback when the game returns, once, although
// the exit that follows would write it too.
TEST_F(Feedback, ThePlainRunWritesItInTheSaveFolder) {
    const run_result r = run_title();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string line = "[icall-feedback] save/icall_targets.dump: 0 resolved, 0 unresolved targets\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line), r.err.rfind(line));
    EXPECT_EQ(file_text(save / "icall_targets.dump"), k_targets_header);
}

// The diagnostics' switches are read before main, in the initialiser
// list's order, and their reports come on the title's way out through the
// firmware.
TEST_F(Feedback, DiagnosticSwitchesAreReadBeforeMain) {
    const run_result r = run_title({{"RECOMP_WATCH", "0x1F0000:0x10"},
                                    {"RECOMP_WATCH2", "0x30000:4"},
                                    {"RECOMP_ABI_RESTORE", ""},
                                    {"RECOMP_FP_CHECK", ""}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("[WATCH] armed: guest 001F0000..001F0010\n[WATCH] armed: guest 00030000..00030004\n", 0), 0u)
        << r.err;
    EXPECT_TRUE(lines_in_order(r.err, {
                                          "  [KERNEL] HalReturnToFirmware: routine=2 - title is exiting",
                                          "[FPU] 0 returns out of *",
                                          "[FPU]   nothing at all.",
                                      }));
    EXPECT_TRUE(lines_in_order(r.err, {"  [KERNEL] HalReturnToFirmware: routine=2 - title is exiting",
                                       "[icall-feedback] save/icall_targets.dump: 0 resolved, 0 unresolved targets"}));
    EXPECT_EQ(r.err.find("[ABI]"), std::string::npos) << "no offences: no summary";
}

}  // namespace
