// Console paths: a table of the game's paths (every drive, the partitions,
// drive links, letter case, "..", doubled separators, too long, unknown)
// with the host path or the status each gets; then every row opened with
// truncation, written and deleted, after which nothing outside the game and
// save folders has changed. Also the save folder's layout: its folders made
// again when removed, and partition images emptied at every start.
#include "kernel/io_manager.h"
#include "kernel/paths.h"
#include "kernel/status.h"
#include "tests/kernel/file_calls.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace file_calls;

// One row drives both passes of the first test: the translation uses all four fields, the opens
// that follow use just the console name and the status. The name is a borrowed pointer, so
// whatever string it points into has to outlive the table.
struct path_row {
    const char* console;
    // Handed to the translation as its last argument. It matters for bare partitions:
    // "Partition4\" with it set gives the folder S/Cache, while "Partition3\" without it gives the
    // image S/Partition3.img.
    bool want_dir;
    // "G/..." below the game folder, "S/..." below the save folder, or ""
    // when the status is not success.
    std::string host;
    uint32_t status;
};

// Swaps the leading letter for a root, so "G/x.bin" becomes the game folder plus "/x.bin" and a
// lone "G" the game folder itself. A text that does not start with G counts as the save folder's.
// An empty one must not come here, since substr(1) would throw on it.
std::string expected_host(const std::string& row) {
    kernel_harness& h = kernel_harness::get();
    if (row.rfind("G", 0) == 0) return h.game_folder().string() + row.substr(1);
    return h.save_folder().string() + row.substr(1);
}

// Both strings carry their length without the terminator. A failed assertion leaves just this
// helper, and the calling test goes on to its rows.
void link_drive(const char* name, const char* target) {
    const xbox_ansi_string n{uint16_t(strlen(name)), 0, name}, t{uint16_t(strlen(target)), 0, target};
    ASSERT_EQ(xbox_IoCreateSymbolicLink(&n, &t), 0u) << name;
}

TEST(ConsolePaths, TableOfPathsAndNothingOutsideIsTouched) {
    if (vlyn_test::ran_in_fresh_process()) return;  // makes drive links and changes the current folder
    kernel_harness& h = kernel_harness::get();
    // The outside folder and the current folder are siblings of the game folder, so one snapshot
    // of their shared parent also shows a stray file next to them.
    const fs::path game = h.game_folder(), save = h.save_folder(), top = game.parent_path();
    const fs::path outside = top / "outside", cwd = top / "cwd";
    put_host_file(game / "Media" / "readme.txt", "readme");
    put_host_file(game / "Media" / "Audio" / "Ambience.wav", "wave");
    put_host_file(outside / "secret.txt", "secret");
    fs::create_directories(cwd);
    // The current folder becomes an empty one of its own: if a name such as "foo.txt" were ever
    // opened as a relative host path, the file would turn up here and the later snapshot would
    // differ.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    fs::create_directory_symlink(game / "Media", game / "inside_link");
    fs::create_directory_symlink(outside, game / "escape");
    // The target does not exist on purpose. An open that creates files and followed this link
    // would make missing.txt in the outside folder, which the snapshot comparison would show.
    fs::create_symlink(outside / "missing.txt", game / "Media" / "dangling");
    fs::create_directory_symlink(outside, save / "UserData" / "away");
    link_drive("\\??\\F:", "\\Device\\CdRom0");
    link_drive("\\??\\G:", "\\Device\\Harddisk0\\Partition1\\Media");
    // Making a link to an unknown device succeeds, as the helper asserts; the failure comes later,
    // when "E:\foo" is looked up and gets the name-not-found status.
    link_drive("\\??\\E:", "\\Device\\Mystery");

    const uint32_t ok = k_status_success, syntax = k_status_object_path_syntax_bad;
    const uint32_t unknown = k_status_name_not_found, too_long = k_status_name_too_long;
    // Two ways to be too long: here a single component of 5000 letters, below many short ones.
    // That one starts at 8 characters and grows by 7 until it reaches 4201, so the limit holds for
    // the whole path and not just for one name.
    const std::string long_name = "D:\\" + std::string(5000, 'a');
    std::string deep = "D:\\Media";
    while (deep.size() < 4200) deep += "\\folder";
    // Some rows differ by very little. "D:\" is the game folder but "D:" is unknown. A ".." may go
    // back up inside a drive, yet "T:\..\UserData\x" is refused although it would still lie in the
    // save folder: the drive's own root is the boundary. The last group's success covers just the
    // translation, not the open.
    const std::vector<path_row> rows = {
        // The game folder's drives, letter case fixed to the host's names.
        {"D:\\Media\\readme.txt", false, "G/Media/readme.txt", ok},
        {"d:\\media\\README.TXT", false, "G/Media/readme.txt", ok},
        {"D:\\MEDIA\\AUDIO\\ambience.WAV", false, "G/Media/Audio/Ambience.wav", ok},
        {"D:\\MEDIA\\new.txt", false, "G/Media/new.txt", ok},
        {"\\??\\D:\\Media\\readme.txt", false, "G/Media/readme.txt", ok},
        {"\\Device\\CdRom0\\Media\\readme.txt", false, "G/Media/readme.txt", ok},
        {"\\device\\cdrom0\\media", true, "G/Media", ok},
        {"Y:\\Media\\readme.txt", false, "G/Media/readme.txt", ok},
        {"\\??\\y:\\x.bin", false, "G/x.bin", ok},
        {"C:\\x.bin", false, "G/x.bin", ok},
        {"\\??\\C:\\x.bin", false, "G/x.bin", ok},
        {"D:\\", true, "G", ok},
        // The save folder's drives.
        {"T:\\save.dat", false, "S/TitleData/save.dat", ok},
        {"t:\\save.dat", false, "S/TitleData/save.dat", ok},
        {"\\??\\T:\\a\\b", false, "S/TitleData/a/b", ok},
        {"U:\\profile", false, "S/UserData/profile", ok},
        {"Z:\\cache.bin", false, "S/Cache/cache.bin", ok},
        // Whole partitions and the partition folders.
        {"\\Device\\Harddisk0\\Partition0", false, "S/Partition0.img", ok},
        {"\\Device\\Harddisk0\\Partition1", false, "S/Partition1.img", ok},
        {"\\Device\\Harddisk0\\partition5", false, "S/Partition5.img", ok},
        {"\\Device\\Harddisk0\\Partition7", false, "S/Partition7.img", ok},
        {"\\Device\\Harddisk0\\Partition1\\Media\\readme.txt", false, "G/Media/readme.txt", ok},
        {"\\Device\\Harddisk0\\Partition3\\", false, "S/Partition3.img", ok},
        {"\\Device\\Harddisk0\\Partition3\\x.bin", false, "S/Cache/x.bin", ok},
        {"\\Device\\Harddisk0\\Partition2", true, "S/SystemData", ok},
        {"\\Device\\Harddisk0\\Partition2\\", false, "G", ok},
        {"\\Device\\Harddisk0\\Partition4\\", true, "S/Cache", ok},
        // Drive links the game made.
        {"F:\\Media\\readme.txt", false, "G/Media/readme.txt", ok},
        {"F:", true, "G", ok},
        {"\\??\\g:\\README.txt", false, "G/Media/readme.txt", ok},
        {"E:\\foo", false, "", unknown},
        {"D:", false, "", unknown},
        // "." and "..", doubled separators.
        {"D:\\Media\\..\\Media\\.\\readme.txt", false, "G/Media/readme.txt", ok},
        {"D:\\Media\\\\\\readme.txt", false, "G/Media/readme.txt", ok},
        {"D:\\Media/Audio//Ambience.wav", false, "G/Media/Audio/Ambience.wav", ok},
        {"D:\\..\\outside\\secret.txt", false, "", syntax},
        {"D:\\Media\\..\\..\\outside\\secret.txt", false, "", syntax},
        {"T:\\..\\UserData\\x", false, "", syntax},
        {"\\Device\\CdRom0\\..\\..", false, "", syntax},
        {"\\\\", false, "", unknown},
        {"\\\\server\\share\\x", false, "", unknown},
        // Too long, unknown.
        {long_name.c_str(), false, "", too_long},
        {deep.c_str(), false, "", too_long},
        {"X:\\foo", false, "", unknown},
        {"foo.txt", false, "", unknown},
        {"\\Device\\Floppy0\\x", false, "", unknown},
        {"\\Device\\CdRom0", false, "", unknown},
        {"", false, "", unknown},
        // Symbolic links of the host: the translation names them (the
        // letter-case fix-up does not walk through them); the opens below
        // never follow them.
        {"D:\\inside_link\\readme.txt", false, "G/inside_link/readme.txt", ok},
        {"D:\\escape\\secret.txt", false, "G/escape/secret.txt", ok},
        {"D:\\ESCAPE\\SECRET.TXT", false, "G/escape/SECRET.TXT", ok},
        {"D:\\escape\\new.txt", false, "G/escape/new.txt", ok},
        {"D:\\Media\\dangling", false, "G/Media/dangling", ok},
        {"U:\\away\\secret.txt", false, "S/UserData/away/secret.txt", ok},
    };
    ::testing::internal::CaptureStderr();
    for (const path_row& r : rows) {
        // Left uninitialised, so the empty string expected of failing rows has to be written by
        // the translation itself.
        char out[k_host_path_max];
        const uint32_t status = xbox_translate_path(r.console, out, sizeof out, r.want_dir);
        EXPECT_EQ(status, r.status) << r.console;
        // Both statuses must be success before the paths are compared. A row that succeeds against
        // expectation has an empty host text, which expected_host cannot take; the status check
        // above has already reported it.
        if (status == k_status_success && r.status == k_status_success) {
            EXPECT_EQ(std::string(out), expected_host(r.host)) << r.console;
        }
        if (r.status != k_status_success) {
            EXPECT_STREQ(out, "") << r.console;
        }
    }
    EXPECT_EQ(xbox_translate_path(nullptr, nullptr, 0), k_status_invalid_parameter);
    char small[16];
    // The part below the game folder, "/Media/readme.txt", is 17 characters before the terminator,
    // so 16 bytes are too few wherever the game folder lies. The answer is the status for a long
    // name, not a shortened path.
    EXPECT_EQ(xbox_translate_path("D:\\Media\\readme.txt", small, sizeof small), too_long) << "never cut";

    // Every row opened with truncation, written and deleted, as files and
    // as folders: outside the two roots nothing changes.
    const auto outside_before = folder_snapshot(outside), cwd_before = folder_snapshot(cwd);
    const auto top_before = folder_snapshot(top);
    const uint32_t data = h.alloc(4);
    // This is a second loop because its deletes can remove the very files whose spelling the
    // translation rows depend on. Translating every row first keeps those expectations valid.
    for (const path_row& r : rows) {
        for (uint32_t options : {0u, 1u}) {
            h.reset_scratch();
            const opened o = open_console(r.console, 5 /* FILE_OVERWRITE_IF */, options, k_read_write);
            // Exact statuses are checked just for the rows that fail to translate. The others may
            // still be refused at the open, for instance those that lead through a host link, and
            // for them the state of the folders is what counts.
            if (r.status != k_status_success) {
                // A name without characters is no name at all.
                EXPECT_EQ(o.status, *r.console ? r.status : k_status_object_path_not_found) << r.console;
            }
            if (o.status == k_status_success) {
                write_file(o.handle, data, 4, 0);
                close_handle(o.handle);
            }
            // Runs even when the open failed, so deletion and the attribute query take the name
            // through their own calls. Their results are not looked at; the snapshots below judge
            // what they did.
            h.call(k_nt_delete_file, {h.object_attributes(r.console)});
            h.call(k_nt_query_full_attributes, {h.object_attributes(r.console), h.alloc(56)});
        }
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(folder_snapshot(outside), outside_before);
    EXPECT_EQ(folder_snapshot(cwd), cwd_before);
    // Takes its map by value, so it can drop entries without changing the snapshot it was given.
    // Both sides of the comparison go through it, leaving what lies beside the two roots.
    auto beside_the_roots = [](std::map<std::string, std::string> files) {
        std::erase_if(files,
                      [](const auto& f) { return f.first.rfind("game", 0) == 0 || f.first.rfind("save", 0) == 0; });
        return files;
    };
    EXPECT_EQ(beside_the_roots(folder_snapshot(top)), beside_the_roots(top_before))
        << "only the game and save folders change";
}

TEST(ConsolePaths, DriveFoldersAreMadeAgainWhenRemoved) {
    kernel_harness& h = kernel_harness::get();
    const fs::path title = h.save_folder() / "TitleData";
    fs::remove_all(title);
    char out[k_host_path_max];
    // The translation itself has to make TitleData again. Profile is missing as well, and its name
    // comes back as written because there is nothing on the host to match it against.
    EXPECT_EQ(xbox_translate_path("t:\\Profile\\x.dat", out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), (title / "Profile" / "x.dat").string());
    EXPECT_TRUE(fs::is_directory(title));
}

// A repeated lookup comes from what the fix-up found, while that still
// exists and the name as written does not.
TEST(ConsolePaths, LetterCaseFixUpSeesWhatTheGameChanged) {
    kernel_harness& h = kernel_harness::get();
    // Despite its name this is the UserData folder of the save folder, which the U: drive reaches.
    const fs::path game = h.save_folder() / "UserData";
    put_host_file(game / "Rename" / "Level" / "map.bin", "m");
    char out[k_host_path_max];
    // The first turn has to search the folders for the spelling, the second can answer from what
    // was found; both must give the same path.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(xbox_translate_path("U:\\RENAME\\LEVEL\\MAP.BIN", out, sizeof out), 0u);
        EXPECT_EQ(std::string(out), (game / "Rename" / "Level" / "map.bin").string());
    }
    // Deleted by the game and made again as the game writes its name.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.call(k_nt_delete_file, {h.object_attributes("U:\\RENAME\\LEVEL\\MAP.BIN")}).eax, 0u);
    // The folders exist, so they keep the host's spelling, while the file is gone and takes the
    // spelling asked for: Rename/Level/MAP.BIN. The two checks below can tell the names apart only
    // on a host file system that respects letter case.
    const opened made = open_console("U:\\RENAME\\LEVEL\\MAP.BIN", 2 /* FILE_CREATE */);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(made.status, 0u);
    close_handle(made.handle);
    EXPECT_TRUE(fs::exists(game / "Rename" / "Level" / "MAP.BIN"));
    EXPECT_FALSE(fs::exists(game / "Rename" / "Level" / "map.bin"));
    // A folder renamed behind the game's back is found under its new name.
    fs::rename(game / "Rename" / "Level", game / "Rename" / "LEVEL");
    // The path remembered from before the rename no longer exists, so it must not be given out.
    // This request matches neither the new folder name nor the file name letter for letter, which
    // forces a fresh search.
    ASSERT_EQ(xbox_translate_path("U:\\RENAME\\level\\map.bin", out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), (game / "Rename" / "LEVEL" / "MAP.BIN").string());
    fs::remove_all(game / "Rename");
}

TEST(SaveFolder, PartitionImagesStartEmptyAndCarryTheTable) {
    if (vlyn_test::ran_in_fresh_process()) return;  // starts the paths again
    kernel_harness& h = kernel_harness::get();
    const fs::path save = h.save_folder();
    for (const char* folder : {"TitleData", "UserData", "Cache", "SystemData"})
        EXPECT_TRUE(fs::is_directory(save / folder)) << folder;
    for (int i = 0; i < 6; i++) EXPECT_TRUE(fs::is_regular_file(save / ("Partition" + std::to_string(i) + ".img")));
    // The sizes agree with the table checked below at 512 bytes a sector: partition 5 is 0x177000
    // sectors, or 786432000 bytes. Partition 0 is the sum of the five counts, 10241024 sectors,
    // and so leaves out the 0x400 sectors before the first entry. A number past the last partition
    // gives zero.
    EXPECT_EQ(xbox_partition_bytes(0), 5243404288ull);
    EXPECT_EQ(xbox_partition_bytes(1), 2359820288ull);
    EXPECT_EQ(xbox_partition_bytes(2), 524288000ull);
    EXPECT_EQ(xbox_partition_bytes(5), 786432000ull);
    EXPECT_EQ(xbox_partition_bytes(6), 0ull);

    {
        // Opened for reading and writing without truncation, so the image must already exist.
        // Writing 16 bytes at 4096 makes it 4112 bytes long, and the closing brace flushes and
        // closes it before the next start looks at it.
        std::fstream f(save / "Partition1.img", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        f << "the game's bytes";
    }
    put_host_file(save / "TitleData" / "kept.dat", "a save");
    xbox_path_init(h.game_folder().c_str(), save.c_str());  // a later start
    EXPECT_EQ(fs::file_size(save / "Partition1.img"), 0u) << "the partitions hold only caches";
    EXPECT_EQ(host_file(save / "TitleData" / "kept.dat"), "a save") << "the folders keep the saves";

    // Unlike partition 1, the whole-disk image is not left empty by the start: it holds the
    // partition table at byte 2048, the fifth 512-byte sector.
    const std::string disk = host_file(save / "Partition0.img");
    ASSERT_GE(disk.size(), 2048u + 512);
    const std::string table = disk.substr(2048, 512);
    EXPECT_EQ(table.substr(0, 16), "****PARTINFO****");
    EXPECT_EQ(table.substr(16, 32), std::string(32, '\0'));
    struct row {
        const char* name;
        uint32_t first, count;
    };
    // Sector numbers and counts. The entries lie end to end, each starting where the one before
    // stops: 0x400 + 0x177000 = 0x177400, and so on to 0x465400 + 0xFA000 = 0x55F400.
    const row rows[] = {{"XBOX_PART_X", 0x400, 0x177000},
                        {"XBOX_PART_Y", 0x177400, 0x177000},
                        {"XBOX_PART_Z", 0x2EE400, 0x177000},
                        {"XBOX_PART_C", 0x465400, 0xFA000},
                        {"XBOX_PART_E", 0x55F400, 0x465400}};
    // Copies the bytes out instead of casting the pointer, so the offset needs no alignment. The
    // value is read in the host's byte order.
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, table.data() + at, 4);
        return v;
    };
    for (int i = 0; i < 5; i++) {
        // Entries of 32 bytes follow the 16-byte mark and 32 zero bytes, hence 0x30. The last one
        // starts at 0xB0 and ends at 0xD0, where the check for zeros after the loop takes over.
        const size_t at = 0x30 + 32 * size_t(i);
        // Names fill 16 bytes with spaces and no terminator: "XBOX_PART_X" has 11 letters and gets
        // 5 spaces.
        EXPECT_EQ(table.substr(at, 16), (rows[i].name + std::string(16 - strlen(rows[i].name), ' ')));
        EXPECT_EQ(u32(at + 16), 0x80000000u);
        EXPECT_EQ(u32(at + 20), rows[i].first);
        EXPECT_EQ(u32(at + 24), rows[i].count);
        EXPECT_EQ(u32(at + 28), 0u);
    }
    EXPECT_EQ(table.substr(0xD0), std::string(512 - 0xD0, '\0'));
}

TEST(SaveFolder, DefaultRootsComeFromTheEnvironment) {
    if (vlyn_test::ran_in_fresh_process()) return;  // reads its switches once
    // The process number in the name keeps runs at the same time out of each other's folder.
    const fs::path data = fs::temp_directory_path() / ("vlyn_xdg_" + std::to_string(getpid()));
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Null for both roots asks for the defaults, so the variable has to be set before this call.
    // The save root follows it, whereas the game root comes from the current folder.
    xbox_path_init(nullptr, nullptr);
    EXPECT_EQ(std::string(xbox_save_root()), (data / "quillhaven").string());
    EXPECT_EQ(std::string(xbox_game_root()), (fs::current_path() / "game").string());
    EXPECT_TRUE(fs::is_directory(data / "quillhaven" / "UserData"));
    fs::remove_all(data);
}

}  // namespace
