// The run mode of vlyn_recomp: the start-up from the game folder to the
// game's entry, the refusals, the sizes of guest RAM, and the ways the
// process ends. The program runs as a child in a temporary working folder.
#include "program/command_line.h"
#include "program/startup.h"
#include "gpu/backend_choice.h"
#include "render/shader_seed.h"
#include "gamefiles/xbe_check.h"
#include "tests/program/run_recomp.h"
#include "tests/support/files.h"
#include "tests/support/text_count.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The test title ends through the firmware once its scenes are done.
const std::string k_title_end = "  [KERNEL] HalReturnToFirmware: routine=2 - title is exiting";
bool title_ended(const run_result& r) { return lines_in_order(r.err, {k_title_end}); }

const std::string k_load_failed = "Failed to load default.xbe.\nPlace the game files in the 'game' subdirectory.\n";

const std::vector<uint8_t>& title_image() {
    static const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    return image;
}

class RunMode : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "vlyn_run_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A folder holding the test title's default.xbe.
    fs::path title_folder(const std::string& name) {
        fs::path g = dir / name;
        fs::create_directories(g);
        write_file_bytes((g / "default.xbe").string(), title_image());
        return g;
    }
    run_result run(run_options o) {
        if (o.cwd.empty()) o.cwd = dir.string();
        return run_recomp(o);
    }
    fs::path dir;
};

TEST_F(RunMode, StartsTheTestTitleInOrder) {
    title_folder("game");
    run_result r = run({});  // no argument: "game" in the working folder
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(k_banner + "\nLoading XBE...\n", 0), 0u) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {
                                          k_banner,
                                          "Loading XBE...",
                                          "XBE loaded: " + std::to_string(title_image().size()) + " bytes",
                                          "[XBE] the standalone US disc's program (section layout as built from)",
                                          "Initializing Xbox memory layout...",
                                          "Xbox memory mapped. Offset: 0x*",
                                          "Initializing Xbox kernel replacement...",
                                          "Initializing kernel bridge...",
                                          "",
                                          "=== Initialization complete ===",
                                          "Entry point: 0x00148023",
                                          "ESP: 0x00F7FFF0",
                                          "",
                                          "Starting game...",
                                      }));
    // The offset printed is the start of the guest address space.
    std::smatch offset, reserved;
    ASSERT_TRUE(std::regex_search(r.out, offset, std::regex("\nXbox memory mapped\\. Offset: 0x([0-9A-F]+)\n")));
    ASSERT_TRUE(std::regex_search(r.err, reserved,
                                  std::regex("(?:^|\n)  Guest address space: 4096 MB reserved at 0x([0-9a-f]+)\n")))
        << r.err;
    EXPECT_EQ(std::stoull(offset[1], nullptr, 16), std::stoull(reserved[1], nullptr, 16));
    EXPECT_NE(std::stoull(offset[1], nullptr, 16), 0u);

    EXPECT_TRUE(lines_in_order(
        r.err, {
                   "  Kernel thunks: " + std::to_string(k_title_import_count) + " entries at Xbox VA 0x001C4000",
                   "  TLS: 100-byte block at 0x00770000, fs:[4] = 0x00770064 (index will be -25)",
                   "  RAM mirror: 28/28 views mapped (covers 1856 MB)",
                   "xbox_MemoryLayoutInit: complete",
                   "  APU: MMIO 0xFE800000..0xFED00000 routed (APU emulation + AC97 quirks)",
                   k_title_end,
               }));
    EXPECT_EQ(r.err.find("[XBE]"), std::string::npos) << r.err;
}

// VLYN_GAME_DIR, when set and not empty, wins over the argument; an empty
// argument counts as none. The folder tried shows in the failure.
TEST_F(RunMode, GameFolderChoice) {
    const std::string given = title_folder("given").string();
    const std::string absent = (dir / "absent").string();
    struct folder_case {
        const char* what;
        std::optional<std::string> game_dir;
        std::vector<std::string> args;
        std::string tried;  // the path that cannot be opened; empty: the game runs
    };
    const std::vector<folder_case> cases = {
        {"the argument", std::nullopt, {given}, ""},
        {"VLYN_GAME_DIR over the argument", given, {absent}, ""},
        {"VLYN_GAME_DIR over a good argument", absent, {given}, absent + "/default.xbe"},
        {"an empty VLYN_GAME_DIR is unset", std::string(), {absent}, absent + "/default.xbe"},
        {"an empty VLYN_GAME_DIR and no argument", std::string(), {}, "game/default.xbe"},
        {"an empty argument", std::nullopt, {""}, "game/default.xbe"},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_options o;
        o.args = c.args;
        if (c.game_dir) o.env = {{"VLYN_GAME_DIR", *c.game_dir}};
        run_result r = run(o);
        if (c.tried.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(title_ended(r)) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Cannot open XBE: " + c.tried + "\n" + k_load_failed), std::string::npos) << r.err;
        }
    }
}

TEST_F(RunMode, UnreadableExecutable) {
    fs::create_directories(dir / "nothing");
    fs::create_directories(dir / "empty");
    write_file_bytes((dir / "empty" / "default.xbe").string(), {});
    // A default.xbe that is no file is not opened: a FIFO is not waited on,
    // a folder not read.
    fs::create_directories(dir / "fifo");
    ASSERT_EQ(mkfifo((dir / "fifo" / "default.xbe").c_str(), 0644), 0);
    fs::create_directories(dir / "folder" / "default.xbe");
    // A folder whose "/default.xbe" path is longer than its 1,024-byte
    // buffer: cut, the path would name the title's executable at
    // <folder>/default.
    std::string long_folder;
    for (size_t length : {200, 200, 200, 200, 211})
        long_folder += (long_folder.empty() ? "" : "/") + std::string(length, 'x');
    ASSERT_EQ(long_folder.size() + std::string("/default").size(), 1023u);
    fs::create_directories(dir / long_folder);
    write_file_bytes((dir / long_folder / "default").string(), title_image());
    struct unreadable_case {
        const char* what;
        std::string folder;
        std::string err;
    };
    auto cannot_open = [&](const std::string& folder) {
        return "Cannot open XBE: " + folder + "/default.xbe\n" + k_load_failed;
    };
    const std::vector<unreadable_case> cases = {
        {"missing", (dir / "nothing").string(), cannot_open((dir / "nothing").string())},
        {"empty", (dir / "empty").string(), k_load_failed},
        {"a FIFO", (dir / "fifo").string(), cannot_open((dir / "fifo").string())},
        {"a folder", (dir / "folder").string(), cannot_open((dir / "folder").string())},
        {"a path too long for its buffer", long_folder, cannot_open(long_folder)},
    };
    for (const unreadable_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_options o;
        o.args = {c.folder};
        o.deadline_ms = 60000;
        run_result r = run(o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, k_banner + "\nLoading XBE...\n");
        ASSERT_GE(r.err.size(), c.err.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
        EXPECT_EQ(r.err.find("Cannot open XBE"), r.err.rfind("Cannot open XBE")) << "one message, once";
    }
}

// Another build is refused unless VLYN_ANY_XBE reads as a number other than 0.
TEST_F(RunMode, AnotherBuild) {
    fs::path game = dir / "other";
    fs::create_directories(game);
    const std::vector<uint8_t> other = xbe_variant_bytes(xbe_variant::other_game);
    write_file_bytes((game / "default.xbe").string(), other);
    char message[512];
    ASSERT_EQ(vlyn_xbe_check(other.data(), other.size(), message, sizeof message), 3);
    const std::string detail = vlyn_xbe_detail();

    struct any_case {
        std::optional<std::string> any_xbe;
        bool runs;
    };
    const std::vector<any_case> cases = {
        {std::nullopt, false}, {"0", false}, {"", false}, {"abc", false}, {"1", true}, {"7", true},
    };
    for (const any_case& c : cases) {
        SCOPED_TRACE(c.any_xbe ? "VLYN_ANY_XBE=" + *c.any_xbe : "VLYN_ANY_XBE unset");
        run_options o;
        o.args = {game.string()};
        if (c.any_xbe) o.env = {{"VLYN_ANY_XBE", *c.any_xbe}};
        run_result r = run(o);
        if (c.runs) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(std::string("[XBE] ") + message + "\n  (" + detail +
                                 ")\n[XBE] VLYN_ANY_XBE is set: running it anyway.\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find(k_build_notice), std::string::npos);
            // Without the title's imports its main thread never starts: the
            // entry returns.
            EXPECT_TRUE(lines_in_order(r.out, {"XBE loaded: " + std::to_string(other.size()) + " bytes",
                                               "Initializing Xbox memory layout...", "Game returned. Cleaning up..."}));
            EXPECT_EQ(r.out.find("[XBE]"), std::string::npos);
        } else {
            EXPECT_EQ(r.status, 3);
            EXPECT_NE(
                r.err.find(std::string("[XBE] ") + message + "\n[XBE] " + k_build_notice + "\n  (" + detail + ")\n"),
                std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, k_banner + "\nLoading XBE...\nXBE loaded: " + std::to_string(other.size()) +
                                 " bytes\nNot the standalone US disc's default.xbe -- stopping (exit 3).\n");
        }
    }
}

TEST_F(RunMode, RamSizeSwitchRefusals) {
    const std::string game = title_folder("game").string();
    struct refused_case {
        std::string value, why;
    };
    const std::string not_whole = "it is not a whole number of megabytes";
    const std::vector<refused_case> cases = {
        {"0", "0 MB is less than the 16 MB the game's fixed places need"},
        {"-1", not_whole},
        {"abc", not_whole},
        {"64x", not_whole},
        {"1048576", "1048576 MB is far more than the 4 GB guest address space can hold"},
        {"99999999999999999999", "99999999999999999999 MB is far more than the 4 GB guest address space can hold"},
        {"71", "its mirror 28 at 0x7C400000 would overlap the contiguous window"},
        {"128", "its mirror 16 at 0x80000000 would overlap the contiguous window"},
        {"256", "its mirror 8 at 0x80000000 would overlap the contiguous window"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE("VLYN_RAM_MB=" + c.value);
        run_options o;
        o.args = {game};
        o.env = {{"VLYN_RAM_MB", c.value}};
        run_result r = run(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(lines_in_order(r.err, {"VLYN_RAM_MB=" + c.value + " cannot be used: " + c.why +
                                           ". Leave it unset for the console's 64 MB."}));
        const std::string tail = "\nInitializing Xbox memory layout...\n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << "nothing is built";
        EXPECT_EQ(r.err.find("xbox_MemoryLayoutInit"), std::string::npos);
    }
    // Set but empty is unset: the console's 64 MB.
    run_options o;
    o.args = {game};
    o.env = {{"VLYN_RAM_MB", ""}};
    run_result r = run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lines_in_order(r.err, {"  Guest RAM: 64 MB writable end to end"}));
}

// The switches of the GPU thread's waits and of the guest threads' time
// slices, with values of one kind in each row's run: each gives its stated
// answer with its line, and the title runs to its end.
TEST_F(RunMode, WaitAndSliceSwitchesOutsideTheirRangesAreSaidAndHoldNothing) {
    const std::string game = title_folder("game").string();
    struct row {
        const char* kind;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> lines;
    };
    const std::string sw = "  [SWITCH] ";
    const row rows[] = {
        {"zero", {{"RECOMP_ACK_SLEEP_US", "0"}, {"RECOMP_SLICE_MS", "0"}}, {}},
        {"negative",
         {{"RECOMP_ACK_SLEEP_US", "-1"}, {"RECOMP_SLICE_MS", "-4"}},
         {sw + "RECOMP_ACK_SLEEP_US=-1 is outside 0 to 5000000: 0 is taken instead",
          sw + "RECOMP_SLICE_MS=-4 is outside 0 to 1000: 0 is taken instead"}},
        {"huge",
         {{"RECOMP_ACK_SLEEP_US", "99999999999999999999"}, {"RECOMP_SLICE_MS", "9223372036854775807"}},
         {sw + "RECOMP_ACK_SLEEP_US=99999999999999999999 is outside 0 to 5000000: 5000000 is taken instead",
          sw + "RECOMP_SLICE_MS=9223372036854775807 is outside 0 to 1000: 1000 is taken instead"}},
        {"not a number",
         {{"RECOMP_ACK_SLEEP_US", "fast"}, {"RECOMP_SLICE_MS", "4ms"}},
         {sw + "RECOMP_ACK_SLEEP_US=fast is not a number: 200 is taken instead",
          sw + "RECOMP_SLICE_MS=4ms is not a number: 4 is taken instead"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kind);
        run_options o;
        o.args = {game};
        o.env = r.env;
        o.deadline_ms = 60000;  // a bound on a hang, not a speed
        const run_result res = run(o);
        EXPECT_FALSE(res.timed_out);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_TRUE(title_ended(res)) << res.err;
        for (const std::string& line : r.lines) EXPECT_EQ(count_of(res.err, line + "\n"), 1) << line << "\n" << res.err;
        EXPECT_EQ(count_of(res.err, "[SWITCH]"), int(r.lines.size())) << res.err;
    }
}

// The save folder: the host's root folder, the game folder (the disc) and
// folders inside it are refused before anything is made; any other folder,
// new or holding an old save, takes the run's saves.
TEST_F(RunMode, SaveFolderChoice) {
    const fs::path game = title_folder("game");
    fs::create_directories(game / k_title_scene_folder / k_title_scene_levels);
    write_file_bytes(
        (game / k_title_scene_folder / k_title_scene_seed).string(),
        std::vector<uint8_t>(k_title_scene_seed_text, k_title_scene_seed_text + strlen(k_title_scene_seed_text)));
    fs::create_directory_symlink(game, dir / "to_game");
    fs::create_directories(dir / "old" / "TitleData");
    write_file_bytes((dir / "old" / "TitleData" / "kept.dat").string(), {'k'});
    fs::create_directories(dir / "empty");
    const bool root_had_title_data = fs::exists("/TitleData");
    struct save_case {
        const char* what;
        std::string save;
        std::string refusal;  // the reason printed, empty: the run goes on
        fs::path saves_in;    // where the title's save lands
    };
    const std::string disc = "which is a disc and is never written";
    const std::vector<save_case> cases = {
        {"the host's root folder", "/", "it is the host's root folder", {}},
        {"the game folder", game.string(), "it is the game folder, " + disc, {}},
        {"the game folder by another road", (game / ".." / "game").string(), "it is the game folder, " + disc, {}},
        {"a link to the game folder", (dir / "to_game").string(), "it is the game folder, " + disc, {}},
        {"a new folder inside the game folder",
         (game / "saves").string(),
         "it lies inside the game folder, " + disc,
         {}},
        {"a folder of the game's", (game / "Media").string(), "it lies inside the game folder, " + disc, {}},
        {"an empty folder", (dir / "empty").string(), "", dir / "empty"},
        {"an old save", (dir / "old").string(), "", dir / "old"},
        {"unset when empty", "", "", dir / "save"},
    };
    for (const save_case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto game_before = vlyn_test::entries_below(game);
        run_options o;
        o.args = {game.string()};
        o.env = {{"VLYN_SAVE_DIR", c.save}};
        o.deadline_ms = 60000;
        const run_result r = run(o);
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.status, 1) << r.err;
            const std::string line = "The save folder " + c.save + " cannot be used: " + c.refusal + ".\n";
            EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Initializing Xbox kernel replacement"), std::string::npos);
            EXPECT_EQ(vlyn_test::entries_below(game), game_before) << "nothing made in the disc";
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(title_ended(r)) << r.err;
            EXPECT_TRUE(fs::is_regular_file(c.saves_in / "UserData" / "Scene" / "save.dat"));
        }
    }
    EXPECT_TRUE(fs::exists(dir / "old" / "TitleData" / "kept.dat")) << "an old save keeps its files";
    EXPECT_EQ(fs::exists("/TitleData"), root_had_title_data) << "nothing laid into the host's root";
}

// A default.xbe larger than guest RAM can never be loaded: refused at once,
// without reading (or allocating) its bytes.
TEST_F(RunMode, AnExecutableLargerThanGuestRamIsRefused) {
    for (const uint64_t size : {(uint64_t(64) << 20) + 1, uint64_t(4) << 30}) {
        SCOPED_TRACE(size);
        const fs::path game = dir / ("big" + std::to_string(size));
        fs::create_directories(game);
        const int fd = open((game / "default.xbe").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(size)), 0);  // sparse: no bytes on the disk
        close(fd);
        run_options o;
        o.args = {game.string()};
        o.deadline_ms = 30000;
        const run_result r = run(o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(game.string() + "/default.xbe is " + std::to_string(size) +
                             " bytes, more than the 64 MB of guest RAM it must fit in.\n" + k_load_failed),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("XBE loaded"), std::string::npos);
    }
}

// A backup of the save folder made with hard links (`cp -al`) between two
// runs: the next run's start (the kernel log, the six partition images)
// and its save write files of their own, and the backup stays as it was.
TEST_F(RunMode, ABackupMadeWithHardLinksIsLeftAsItWas) {
    const fs::path game = title_folder("game"), save = dir / "save", backup = dir / "backup";
    fs::create_directories(game / k_title_scene_folder / k_title_scene_levels);
    write_file_bytes(
        (game / k_title_scene_folder / k_title_scene_seed).string(),
        std::vector<uint8_t>(k_title_scene_seed_text, k_title_scene_seed_text + strlen(k_title_scene_seed_text)));
    run_options o;
    o.args = {game.string()};
    o.env = {{"VLYN_SAVE_DIR", save.string()}};
    ASSERT_EQ(run(o).status, 0);
    fs::create_directories(backup);
    for (auto it = fs::recursive_directory_iterator(save); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path to = backup / fs::relative(it->path(), save);
        if (it->is_directory())
            fs::create_directories(to);
        else
            fs::create_hard_link(it->path(), to);
    }
    ASSERT_TRUE(fs::exists(backup / "xbox_kernel.log"));
    ASSERT_TRUE(fs::exists(backup / "Partition0.img"));
    ASSERT_TRUE(fs::exists(backup / "UserData" / "Scene" / "save.dat"));
    const auto before = vlyn_test::entries_below(backup);
    const run_result r = run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vlyn_test::entries_below(backup), before);
    EXPECT_EQ(fs::hard_link_count(save / "xbox_kernel.log"), 1u);
    EXPECT_EQ(fs::hard_link_count(save / "UserData" / "Scene" / "save.dat"), 1u);
}

TEST_F(RunMode, RamSizeSwitchSizes) {
    const std::string game = title_folder("game").string();
    struct size_case {
        std::string value;
        std::vector<std::string> lines;
    };
    const std::vector<size_case> cases = {
        {"16",
         {"  Guest RAM: 16 MB writable end to end", "  Heap: 0 MB at Xbox VA 0x00F80000-0x01000000",
          "  RAM mirror: 28/28 views mapped (covers 464 MB)",
          "  Tiled aperture: 16 MB at Xbox VA 0xF0000000 (aliases RAM)"}},
        {"70",
         {"  Guest RAM: 70 MB writable end to end", "  Heap: 54 MB at Xbox VA 0x00F80000-0x04600000",
          "  RAM mirror: 28/28 views mapped (covers 2030 MB)",
          "  Tiled aperture: 70 MB at Xbox VA 0xF0000000 (aliases RAM)"}},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE("VLYN_RAM_MB=" + c.value);
        run_options o;
        o.args = {game};
        o.env = {{"VLYN_RAM_MB", c.value}};
        run_result r = run(o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(lines_in_order(r.err, c.lines));
        EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
        EXPECT_TRUE(title_ended(r)) << r.err;
    }
}

// The trap pages are armed as the start-up ends, before the game runs, or,
// with VLYN_PROTECT_AT, at the first file the game opens whose console
// path holds that text: here the title's save, its second file.
TEST_F(RunMode, TrapPagesAreArmedAtTheStartOrAtTheChosenFile) {
    const std::string game = title_folder("game").string();
    const std::string armed = "[PROTECT] trap pages armed through all aliases";
    const std::string seed = "  [FILE] open D:\\MEDIA\\SCENE\\SEED.TXT -> *";
    const std::string save = "  [FILE] open U:\\Scene\\save.dat -> *";
    const std::string devices = "  APU: MMIO 0xFE800000..0xFED00000 routed (APU emulation + AC97 quirks)";
    struct arm_case {
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> lines;  // empty: never armed
    };
    const std::vector<arm_case> cases = {
        {{{"VLYN_PROTECT_DATA", "1"}}, {devices, armed, seed, save}},
        {{{"VLYN_PROTECT_DATA", ""}, {"VLYN_PROTECT_AT", "Scene\\save"}}, {devices, seed, save, armed}},
        {{{"VLYN_PROTECT_AT", "Scene\\save"}}, {}},
        {{{"VLYN_PROTECT_DATA", "1"}, {"VLYN_PROTECT_AT", "NO-SUCH-FILE"}}, {}},
    };
    for (const arm_case& c : cases) {
        SCOPED_TRACE(c.env.size() > 1 ? c.env[1].second : c.env[0].first);
        run_options o;
        o.args = {game};
        o.env = c.env;
        fs::remove_all(dir / "save");
        const run_result r = run(o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(title_ended(r)) << r.err;
        EXPECT_EQ(r.err.find(armed), r.err.rfind(armed)) << "armed once";
        if (c.lines.empty()) {
            EXPECT_EQ(r.err.find(armed), std::string::npos) << r.err;
            continue;
        }
        EXPECT_TRUE(lines_in_order(r.err, c.lines)) << r.err;
        // Right after the open that names the point.
        if (c.lines.back() == armed) {
            const size_t open = r.err.find(save.substr(0, save.size() - 1));
            ASSERT_NE(open, std::string::npos);
            const size_t next = r.err.find('\n', open) + 1;
            EXPECT_EQ(r.err.compare(next, armed.size() + 1, armed + "\n"), 0) << r.err;
        }
    }
}

TEST_F(RunMode, WindowWithoutDisplayRunsOffscreen) {
    title_folder("game");
    run_options o;
    o.env = {{"RECOMP_WINDOW", "1"}};
    // No display, whatever the developer's session offers.
    o.in_child = [] {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        return true;
    };
    run_result r = run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The title ends the process through the firmware while the window
    // loop runs offscreen: its end writes what an orderly way out writes,
    // but shuts nothing down.
    EXPECT_TRUE(lines_in_order(r.err, {"  [WIN] could not open a window; running offscreen", k_title_end}));
    EXPECT_TRUE(lines_in_order(r.out, {"Starting game..."}));
    EXPECT_EQ(r.out.find("Game returned"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("xbox_MemoryLayoutShutdown"), std::string::npos) << r.err;
}

// The windowed start against a fake window: the size from the switches,
// the scale handed over in RECOMP_GL_SCALE, and a relaunch that removes the
// variable only when the caller had not set it, and the switch the menu
// names whatever this run had. The relaunch starts this test binary again,
// which then runs the marker test below.
int g_fake_scale = 3;
bool g_relaunch_from_pump = false;
int fake_pref_scale() { return g_fake_scale; }
int fake_prepare(int width, int height, const char* title) {
    const char* scale = getenv("RECOMP_GL_SCALE");
    printf("prepare %dx%d \"%s\" scale=%s\n", width, height, title, scale ? scale : "unset");
    fflush(stdout);
    // A menu's relaunch; asked here, where the run is sure to come (the
    // pump may never run when the title returns at once).
    if (g_relaunch_from_pump) recomp_restart_self("RECOMP_GL_MSAA");
    return 1;
}
void fake_pump() {}
int g_close_after = 0;
int fake_should_close() { return ++g_close_after > 1; }

TEST(WindowRelaunch, ReportsTheScaleVariable) {
    const char* v = getenv("RECOMP_GL_SCALE");
    const char* msaa = getenv("RECOMP_GL_MSAA");
    const char* kept = getenv("RECOMP_WINDOW");
    printf("relaunched scale=%s msaa=%s window=%s\n", v ? v : "unset", msaa ? msaa : "unset", kept ? kept : "unset");
}

TEST_F(RunMode, WindowedStartSizesScalesAndRelaunches) {
    const std::string game = title_folder("game").string();
    struct row {
        const char* w;  // null: unset
        const char* h;
        const char* given_scale;
        int pref;
        bool relaunch;
        std::string prepared;
        std::string relaunched;
        std::string said = "";  // a line of the switches
    };
    const row rows[] = {
        {nullptr, nullptr, nullptr, 3, false, "prepare 1280x960 \"Harbor Nights\" scale=3", ""},
        {"100", "", nullptr, 3, false, "prepare 320x240 \"Harbor Nights\" scale=3", ""},
        {"321", "0", nullptr, 3, false, "prepare 321x240 \"Harbor Nights\" scale=3", ""},
        {"", "241", nullptr, 3, false, "prepare 320x241 \"Harbor Nights\" scale=3", ""},
        {"2147483648", nullptr, nullptr, 3, false, "prepare 16384x960 \"Harbor Nights\" scale=3", "",
         "  [SWITCH] RECOMP_WINDOW_W=2147483648 is outside 0 to 16384: 16384 is taken instead"},
        {nullptr, "-5", nullptr, 3, false, "prepare 1280x240 \"Harbor Nights\" scale=3", "",
         "  [SWITCH] RECOMP_WINDOW_H=-5 is outside 0 to 16384: 0 is taken instead"},
        {"wide", "99999999999999999999", nullptr, 3, false, "prepare 1280x16384 \"Harbor Nights\" scale=3", "",
         "  [SWITCH] RECOMP_WINDOW_W=wide is not a number: 1280 is taken instead"},
        {nullptr, nullptr, nullptr, 3, true, "prepare 1280x960 \"Harbor Nights\" scale=3",
         "relaunched scale=unset msaa=unset window=1"},
        {nullptr, nullptr, "4", 4, true, "prepare 1280x960 \"Harbor Nights\" scale=4",
         "relaunched scale=4 msaa=unset window=1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.prepared + (r.relaunch ? " relaunched" : ""));
        vlyn_test::child_options o;
        o.deadline_ms = 60000;  // a bound on a hang, not a speed: each row runs the whole title
        o.body = [&] {
            for (const char* name : {"RECOMP_WINDOW_W", "RECOMP_WINDOW_H", "RECOMP_GL_SCALE"}) unsetenv(name);
            if (r.w) setenv("RECOMP_WINDOW_W", r.w, 1);
            if (r.h) setenv("RECOMP_WINDOW_H", r.h, 1);
            if (r.given_scale) setenv("RECOMP_GL_SCALE", r.given_scale, 1);
            setenv("RECOMP_WINDOW", "1", 1);
            // The switch a menu's relaunch leaves out, as when the user
            // chose another multisampling.
            setenv("RECOMP_GL_MSAA", "2", 1);
            setenv("VLYN_GAME_DIR", game.c_str(), 1);
            g_fake_scale = r.pref;
            g_relaunch_from_pump = r.relaunch;
            recomp_set_window_ops({fake_pref_scale, fake_prepare, fake_pump, fake_should_close});
            static char a0[] = "vlyn_recomp", a1[] = "--gtest_filter=WindowRelaunch.ReportsTheScaleVariable";
            static char* argv[] = {a0, a1, nullptr};
            return recomp_run(2, argv);
        };
        const run_result res = vlyn_test::run_child(o);
        EXPECT_FALSE(res.timed_out);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_TRUE(lines_in_order(res.out, {r.prepared})) << res.out;
        if (!r.said.empty())
            EXPECT_EQ(count_of(res.err, r.said + "\n"), 1) << res.err;
        else
            EXPECT_EQ(count_of(res.err, "[SWITCH]"), 0) << res.err;
        if (r.relaunch)
            EXPECT_TRUE(lines_in_order(res.out, {r.prepared, r.relaunched})) << res.out;
        else
            EXPECT_TRUE(lines_in_order(res.err, {"Window closed."})) << res.err;
    }
}

// The program stopped right after its start, when its handlers are in
// place, by the signal.
TEST_F(RunMode, TerminationSignalsEndWithStatusZero) {
    title_folder("game");
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        bool waited = false;
        run_options o;
        stop_after_the_start(o, sig, &waited);
        run_result r = run(o);
        ASSERT_NE(r.status, k_run_setup_failed) << "could not set up the small pipe";
        if (!waited) GTEST_SKIP() << "this system does not show where a process waits (/proc/PID/wchan)";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "stopped before the save folder is known: no feedback";
    }
}

int g_exit_note = -1;
void note_exit_handler() {
    if (write(g_exit_note, "x", 1) < 0) _exit(90);
}

TEST(TermHandler, EndsAtOnceWithStatusZero) {
    std::string tmpl = ::testing::TempDir() + "vlyn_term_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        vlyn_test::child_options o;
        o.body = [&] {
            close(p[0]);
            if (chdir(tmpl.c_str()) != 0) return 91;  // the feedback file lands here
            g_exit_note = p[1];
            atexit(note_exit_handler);
            signal(sig, term_handler);
            raise(sig);
            return 92;
        };
        close(p[1]);
        const run_result r = vlyn_test::run_child(o);
        char c;
        const ssize_t n = read(p[0], &c, 1);
        close(p[0]);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(n, 0) << "an exit handler ran";
    }
    fs::remove_all(tmpl);
}

// The run hands the built-in seed to the graphics core with the seed's own
// length (the title's synthetic seed here; nothing assumes the product's).
TEST(SeedHandOver, TheRunHandsTheSeedWithItsOwnLength) {
    std::string tmpl = ::testing::TempDir() + "vlyn_seed_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    vlyn_test::child_options o;
    o.body = [&] {
        if (chdir(tmpl.c_str()) != 0) return 91;
        unsetenv("VLYN_GAME_DIR");
        static char a0[] = "vlyn_recomp", a1[] = "no-such-folder";
        static char* argv[] = {a0, a1, nullptr};
        if (recomp_run(2, argv) != 1) return 93;  // ends early: no game folder
        size_t length = 0;
        if (nv2a_shader_seed(&length) != vlyn_shader_seed) return 94;
        if (length != vlyn_shader_seed_len || length == 0) return 95;
        return 0;
    };
    const run_result r = vlyn_test::run_child(o);
    fs::remove_all(tmpl);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The relaunch starts this process's own program again, whatever argv[0]
// says. Here that program is this test binary, which lists this test.
TEST(RestartSelf, RelaunchesThisProgramNotArgvZero) {
    std::string tmpl = ::testing::TempDir() + "vlyn_restart_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    vlyn_test::child_options o;
    o.body = [&] {
        if (chdir(tmpl.c_str()) != 0) return 91;
        unsetenv("VLYN_GAME_DIR");
        static char a0[] = "/nonexistent/vlyn_recomp", a1[] = "--gtest_list_tests",
                    a2[] = "--gtest_filter=RestartSelf.*";
        static char* argv[] = {a0, a1, a2, nullptr};
        // No game folder of that name: the run mode ends early, its arguments kept.
        if (recomp_run(3, argv) != 1) return 93;
        recomp_restart_self();
        return 94;
    };
    const run_result r = vlyn_test::run_child(o);
    fs::remove_all(tmpl);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(k_banner + "\nLoading XBE...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RestartSelf.\n  RelaunchesThisProgramNotArgvZero\n"), std::string::npos) << r.out;
}

bool write_text(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// In the child only: a mount namespace of its own with 64 KB file systems
// on /dev/shm and on the temporary folder, and memfd_create refused, so
// that the RAM object can be created but not backed.
bool starved_shared_memory(const std::string& tmpdir) {
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        write_text("/proc/self/setgroups", "deny");
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
        if (!write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k") != 0) return false;
    if (mount("tmpfs", tmpdir.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(RunMode, RamThatCannotBeBackedEndsWithStatusOne) {
    const std::string game = title_folder("game").string();
    const std::string tmpdir = (dir / "tmp").string();
    fs::create_directories(tmpdir);
    run_options o;
    o.args = {game};
    o.env = {{"TMPDIR", tmpdir}};
    o.in_child = [&] { return starved_shared_memory(tmpdir); };
    run_result r = run(o);
    if (r.status == k_run_setup_failed) GTEST_SKIP() << "no private mount namespace or seccomp filter here";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(lines_in_order(
        r.err,
        {
            "  WARNING: guest RAM is not writable from 0x*",
            "xbox_MemoryLayoutInit: guest RAM cannot be backed in full (is /dev/shm or the temporary folder full?)",
            "Failed to initialize Xbox memory layout.",
            "The required virtual address range may be unavailable.",
        }));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m,
                                  std::regex("\n  WARNING: guest RAM is not writable from 0x([0-9A-F]{8}) on "
                                             "\\(([0-9]+) of 64 MB usable\\) -- the backing object is short\n")))
        << r.err;
    const unsigned long long from = std::stoull(m[1], nullptr, 16), usable = std::stoull(m[2]);
    EXPECT_EQ(from, usable << 20);
    EXPECT_LT(usable, 64u);
    const std::string tail = "\nInitializing Xbox memory layout...\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

}  // namespace
