// The test title's own imports: bound at start-up with the binding's
// lines, its kernel scene reads the data page through them and calls an
// import that has no bridge; an import that no call could use safely
// stops the start.
#include "program/address_space.h"
#include "core/calls.h"
#include "core/guest_memory.h"
#include "generated/recomp_funcs.h"
#include "kernel/binding.h"
#include "kernel/guest_lock.h"
#include "kernel/paths.h"
#include "platform/clock.h"
#include "tests/kernel/file_calls.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/text_count.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

// The child prints what the scene leaves in the emulated registers as one line, and the parent
// compares that line and the start-up log. The scene's results therefore travel only through the
// registers, and a changed register in the title's code has to be matched in the expected text.
TEST(TestTitle, KernelSceneReadsTheDataPageThroughItsImports) {
    if (vlyn_test::ran_in_fresh_process()) return;  // builds a guest space of its own
    vlyn_test::child_options o;
    o.deadline_ms = 20000;
    o.body = [] {
        const std::vector<uint8_t> image = xbe_build(test_title_recipe());
        // Each set-up step that can fail returns a status of its own (90 here, 91 to 93 in the
        // scenes below), so the status check in the parent tells which step stopped the child.
        if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 90;
        // The offset belongs to the layout just made, so this has to follow the layout call and
        // come before any translated code runs.
        recomp_set_guest_base(xbox_GetMemoryOffset());
        const fs::path save = fs::temp_directory_path() / ("vlyn_title_" + std::to_string(getpid()));
        xbox_kernel_init();
        xbox_path_init("game", save.c_str());
        const bool bound = xbox_kernel_bridge_init();
        // No return address is pushed before the direct call, yet the scene's return still pops
        // four bytes: 0xF7FFF0 becomes the 00F7FFF4 expected below. Any other end value means that
        // a call inside left the stack unbalanced.
        g_esp = 0xF7FFF0;
        sub_00011260();
        // The tick value differs from run to run, so it is reduced to a word: it must be non-zero
        // and no later than the clock read now.
        printf("bound %d ebx %u esi %u edi %s eax %u esp %08X\n", int(bound), g_ebx, g_esi,
               g_edi != 0 && g_edi <= GetTickCount() ? "tick" : "?", g_eax, g_esp);
        fs::remove_all(save);
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bound 1 ebx 5849 esi 26 edi tick eax 0 esp 00F7FFF4\n") << r.err;
    const std::string n = std::to_string(k_title_import_count);
    char range[64];
    // Each slot takes four bytes from 0xFE000000, so slot 4 lies at 0xFE000010, as in the
    // unbridged line below, and the range ends at the address of the last slot, count - 1.
    snprintf(range, sizeof range, "  Synthetic VA range: 0xFE000000-0x%08X",
             0xFE000000u + 4 * (k_title_import_count - 1));
    // Ordinal 8 still counts as resolved, which is why the total reads n of n. Its warning comes
    // after the start-up lines because it belongs to the call the scene makes, not to the binding.
    EXPECT_TRUE(
        vlyn_test::lines_in_order(r.err, {"  Kernel thunk bridge: resolving " + n + " entries at 0x001C4000",
                                          "  Kernel data exports: initialized at Xbox VA 0x00740000",
                                          "  [KERNEL] unbridged function thunk: ordinal 8 (slot 4, VA 0xFE000010)",
                                          "  Kernel thunk bridge: " + n + "/" + n + " resolved (*", range,
                                          "  [KERNEL] WARNING: no bridge for ordinal 8 (slot 4), returning 0"}))
        << r.err;
}

// The files scene end to end: it reads its seed from the game folder (in
// another letter case), saves under U: into a folder it makes and
// enumerates the seed's folder; the save holds the bytes read, and nothing
// else changed anywhere in the run's folders.
TEST(TestTitle, FilesSceneReadsSavesAndEnumerates) {
    if (vlyn_test::ran_in_fresh_process()) return;  // builds a guest space of its own
    // The path is made in the parent and copied into the body, so both processes name the same
    // folder even though their process ids differ.
    const fs::path dir = fs::temp_directory_path() / ("vlyn_files_scene_" + std::to_string(getpid()));
    vlyn_test::child_options o;
    o.deadline_ms = 20000;
    o.body = [dir] {
        const fs::path game = dir / "game", save = dir / "save", scene = game / k_title_scene_folder;
        fs::create_directories(scene / k_title_scene_levels);
        file_calls::put_host_file(scene / k_title_scene_seed, k_title_scene_seed_text);
        // The working directory lies inside the tree that is compared, so a file written to a
        // relative path by mistake would show up as an added entry.
        fs::create_directories(dir / "cwd");
        if (chdir((dir / "cwd").c_str()) != 0) return 91;
        const std::vector<uint8_t> image = xbe_build(test_title_recipe());
        if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 90;
        recomp_set_guest_base(xbox_GetMemoryOffset());
        xbox_kernel_init();
        xbox_path_init(game.c_str(), save.c_str());
        const bool bound = xbox_kernel_bridge_init();
        // Taken after the binding, so what start-up itself creates is not blamed on the scene.
        // Folders are entries too: save/UserData is not reported as added, only the Scene folder
        // under it.
        const auto before = file_calls::folder_snapshot(dir);
        g_esp = 0xF7FFF0;
        xbox_guest_lock_acquire();
        sub_00011300();
        xbox_guest_lock_release();
        // The scene leaves its three counts in guest memory, so they are read from there; only the
        // final status and the stack pointer come from registers.
        printf("bound %d read %u entries %u names %u eax %08X esp %08X\n", int(bound), recomp_load32(0x00253000),
               recomp_load32(0x00253004), recomp_load32(0x00253008), g_eax, g_esp);
        const auto after = file_calls::folder_snapshot(dir);
        for (const auto& [path, bytes] : after) {
            // The kernel log may grow while the scene runs, so it is left out of the comparison.
            if (path == "save/xbox_kernel.log") continue;
            auto was = before.find(path);
            if (was == before.end())
                printf("added %s\n", path.c_str());
            else if (was->second != bytes)
                printf("changed %s\n", path.c_str());
        }
        // The loop above walks only what exists now, so entries that have vanished need this
        // second pass.
        for (const auto& [path, bytes] : before)
            if (!after.count(path)) printf("removed %s\n", path.c_str());
        const bool saved = file_calls::host_file(save / "UserData" / "Scene" / "save.dat") ==
                           std::string("SAVE") + k_title_scene_seed_text;
        printf("saved %s\n", saved ? "the bytes read" : "something else");
        fs::remove_all(dir);
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    // Cleans up when the child ended before its own removal; removing a folder that is already
    // gone is no error.
    fs::remove_all(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    char expected[160];
    // The folder's entries: ".", ".." and its two files.
    snprintf(expected, sizeof expected, "bound 1 read %zu entries 4 names %zu eax 80000006 esp 00F7FFF4\n",
             strlen(k_title_scene_seed_text),
             strlen(".") + strlen("..") + strlen(k_title_scene_seed) + strlen(k_title_scene_levels));
    // The whole output is compared, so one unexpected added, changed or removed line fails the
    // test.
    EXPECT_EQ(r.out, std::string(expected) +
                         "added save/UserData/Scene\n"
                         "added save/UserData/Scene/save.dat\n"
                         "saved the bytes read\n")
        << r.err;
    // The title asks for 64 bytes whatever the seed's length; the count it got is left open here
    // because the printed read count already fixes it.
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err,
        {"  [FILE] open D:\\MEDIA\\SCENE\\SEED.TXT -> " + (dir / "game" / "Media" / "Scene" / "seed.txt").string() +
             " *",
         "  [READ] @0 want=64 got=*",
         "  [FILE] open U:\\Scene\\save.dat -> " + (dir / "save" / "UserData" / "Scene" / "save.dat").string() + " *"}))
        << r.err;
}

// The files scene on a disk that takes no more bytes (a file-size limit of
// 0): the save, the kernel log and the partition table each say once what
// could not be written and why, beside the title's own complaint.
TEST(TestTitle, AFullDiskIsSaidForTheSaveTheKernelLogAndThePartitionTable) {
    if (vlyn_test::ran_in_fresh_process()) return;  // builds a guest space of its own
    const fs::path dir = vlyn_test::make_temp_folder("vlyn_full_disk");
    // With an empty path, the folders below would become relative ones in the current directory,
    // so the test stops here.
    ASSERT_FALSE(dir.empty());
    vlyn_test::child_options o;
    o.deadline_ms = 20000;
    o.body = [dir] {
        const fs::path game = dir / "game", save = dir / "save", scene = game / k_title_scene_folder;
        // The seed and the folders must be in place before the limit, since nothing can be written
        // afterwards.
        fs::create_directories(scene / k_title_scene_levels);
        file_calls::put_host_file(scene / k_title_scene_seed, k_title_scene_seed_text);
        fs::create_directories(save);
        const std::vector<uint8_t> image = xbe_build(test_title_recipe());
        if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 90;
        recomp_set_guest_base(xbox_GetMemoryOffset());
        xbox_kernel_init();
        // From here on, no file grows: every write fails as on a full disk
        // (with EFBIG, not the signal).
        signal(SIGXFSZ, SIG_IGN);
        // The limit binds the child alone. Files can still be created and opened under it; only
        // writing bytes into them fails.
        const rlimit none = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &none) != 0) return 92;
        // Comes after the limit on purpose: the partition table is written during this call, and
        // its failure is one of the three expected.
        xbox_path_init(game.c_str(), save.c_str());
        if (!xbox_kernel_bridge_init()) return 93;
        g_esp = 0xF7FFF0;
        xbox_guest_lock_acquire();
        sub_00011300();
        xbox_guest_lock_release();
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    fs::remove_all(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string why = strerror(EFBIG);
    // A count of exactly one catches both a missing complaint and one repeated for every failed
    // write.
    for (const std::string& line :
         {"  [PATH] cannot write the partition table into " + (dir / "save" / "Partition0.img").string() + ": " + why +
              "\n",
          "  [KERNEL] cannot write " + (dir / "save" / "xbox_kernel.log").string() + ": " + why +
              " -- the kernel log goes to standard error\n",
          "  [KERNEL] cannot write " + (dir / "save" / "UserData" / "Scene" / "save.dat").string() + ": " + why +
              " -- the game's file does not hold what it wrote\n"})
        EXPECT_EQ(count_of(r.err, line), 1) << line << r.err;
}

TEST(TestTitle, AnImportOfUnknownSizeWithoutABridgeStopsTheStart) {
    xbe_recipe recipe = test_title_recipe();
    for (xbe_section_recipe& s : recipe.sections) {
        if (s.name != ".rdata") continue;
        // Turns the table's address into an offset within the section and steps over the existing
        // imports, so the new word becomes the entry right after the last one, in slot
        // k_title_import_count.
        const size_t at = k_title_thunk_table - s.virtual_address + 4 * k_title_import_count;
        // The high bit marks an import by ordinal. The word is 0x80000100, stored low byte first
        // as 00 01 00 80.
        const uint32_t word = 0x80000000u | 256;
        for (int i = 0; i < 4; i++) s.data[at + i] = uint8_t(word >> (8 * i));
    }
    const fs::path dir = fs::temp_directory_path() / ("vlyn_unknown_" + std::to_string(getpid()));
    fs::create_directories(dir / "game");
    write_file_bytes((dir / "game" / "default.xbe").string(), xbe_build(recipe));
    vlyn_test::program_options o;
    o.argv = {VLYN_RECOMP_PATH, (dir / "game").string()};
    o.cwd = dir.string();
    // Keeps settings from the tester's own environment from steering the program.
    o.drop_env = {"VLYN_*", "RECOMP_*", "DISPLAY"};
    o.deadline_ms = 20000;
    const vlyn_test::child_result r = vlyn_test::run_program(o);
    fs::remove_all(dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"  [KERNEL] ERROR: ordinal 256 (slot " + std::to_string(k_title_import_count) +
                    ") has no bridge and no known argument size: every call of it would corrupt the caller's stack",
                "  [KERNEL] 1 import(s) cannot be called safely; this build refuses to start the game",
                "Failed to bind the game's kernel imports."}))
        << r.err;
    // The refusal has to come before the game is started, not merely end in a failing status.
    EXPECT_EQ(r.out.find("Starting game"), std::string::npos);
}

}  // namespace
