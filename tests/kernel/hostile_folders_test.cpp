// The game and save folders as a hostile or buggy game, a backup tool and a
// careless user leave them: symbolic links planted before the run or
// between the game's first lookup of a name and its second, hard links to
// files outside, a backup made with hard links, FIFOs, sockets and device
// nodes, and a game that writes to its own disc. Each case is checked with
// a canary folder beside the two roots whose every entry (type, size,
// modification time, bytes) must be as it was.
#include "kernel/file_info.h"
#include "kernel/paths.h"
#include "kernel/status.h"
#include "tests/kernel/file_calls.h"
#include "tests/kernel/harness.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace file_calls;

// The numbers are NT's create dispositions. The three overwriting or superseding ones discard old
// contents at the open itself, so a wrongly followed link does its harm before a write is made.
constexpr uint32_t k_open = 1, k_create = 2, k_open_if = 3, k_overwrite = 4, k_overwrite_if = 5, k_supersede = 0;
constexpr uint32_t k_append = 0x4;  // FILE_APPEND_DATA
// Two refusals are told apart throughout: denied for a name that leads through a symbolic link,
// write protected for a change asked of the game folder.
constexpr uint32_t k_denied = k_status_access_denied, k_protected = k_status_media_write_protected;

// Host paths, not the game's names. In the tests U: stands for user and D: for game, while canary
// has no drive of its own and should be reachable only through a planted link.
struct folders {
    fs::path game, save, user, canary;
};

// Works out the paths and creates nothing. The user folder lies inside the save folder, so a copy
// of the whole save folder holds the game's files under UserData. The canary is a sibling of the
// game folder and so lies outside both roots.
folders the_folders() {
    kernel_harness& h = kernel_harness::get();
    const fs::path top = h.game_folder().parent_path();
    return {h.game_folder(), h.save_folder(), h.save_folder() / "UserData", top / "canary"};
}

// Takes the place of a file or a whole folder. The removal has to come first, because creating a
// link fails on a name that exists. If the name is already a link, only the link goes and its
// target stays.
void replace_with_link(const fs::path& name, const fs::path& target) {
    fs::remove_all(name);
    fs::create_symlink(target, name);
}

// A copy of a folder whose files are hard links to the original's, as
// `cp -al` makes it.
void hard_link_copy(const fs::path& from, const fs::path& to, const std::string& leave_out = "") {
    // The target must lie outside the source, or the walk could meet its own output. An entry to
    // leave out is matched by its whole path relative to the source, not by its last name at any
    // depth.
    fs::create_directories(to);
    // The iterator yields a folder before its contents, so the parent of each hard link has been
    // made by the time the link is. It does not descend into symbolic links to folders.
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), from);
        // Links are passed over before the type tests below, since those follow a link and would
        // take one to a folder for a real folder. Leaving an entry out does not stop the walk from
        // entering it, so the name left out should be a file's.
        if ((!leave_out.empty() && rel == leave_out) || it->is_symlink()) continue;
        if (it->is_directory())
            fs::create_directories(to / rel);
        else if (it->is_regular_file())
            fs::create_hard_link(it->path(), to / rel);
    }
}

// Deletes by name without opening a handle first, so it tests the path lookup of the delete call
// itself. The handle route goes through set_information instead.
uint32_t delete_console(const std::string& path) {
    kernel_harness& h = kernel_harness::get();
    return h.call(k_nt_delete_file, {h.object_attributes(path)}).eax;
}

// Only the status matters here. The 56 bytes are room for the attribute record, which is dropped.
uint32_t attributes_of(const std::string& path) {
    kernel_harness& h = kernel_harness::get();
    return h.call(k_nt_query_full_attributes, {h.object_attributes(path), h.alloc(56)}).eax;
}

// One 8-byte buffer serves both classes used here: end of file takes a 64-bit length, and the
// delete flag is its first byte. The low half goes first, so a length of 3 is stored as 3 then 0,
// and a flag of 1 puts 1 in the first byte.
uint32_t set_information(uint32_t handle, uint32_t information_class, uint64_t value) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t buffer = h.alloc(8);
    set_guest_u32(buffer, uint32_t(value));
    set_guest_u32(buffer + 4, uint32_t(value >> 32));
    return h.call(k_nt_set_information, {handle, h.status_block(), buffer, 8, information_class}).eax;
}

// Opens the game makes, closed again when they succeed.
uint32_t open_status(const std::string& path, uint32_t disposition, uint32_t access, uint32_t options = 0) {
    // open_console takes the options before the access, the reverse of this helper, which puts
    // options last so that they can be left out. Both are uint32_t, so the compiler won't notice a
    // swap.
    const opened o = open_console(path, disposition, options, access);
    if (o.status == k_status_success) close_handle(o.handle);
    return o.status;
}

// What the game reads of a file, or the status that refused it.
std::string read_whole(const std::string& path) {
    kernel_harness& h = kernel_harness::get();
    // A refusal comes back as text, "status " and the number in decimal, so one string comparison
    // covers both the bytes and the failure. At most 256 bytes are read, from offset 0, so the
    // files compared this way must be shorter.
    const opened o = open_console(path, k_open, 0, k_read);
    if (o.status != k_status_success) return "status " + std::to_string(o.status);
    const uint32_t buffer = h.alloc(256);
    const transferred t = read_file(o.handle, buffer, 256, 0);
    close_handle(o.handle);
    return t.status == k_status_success ? guest_bytes(buffer, t.information) : "status " + std::to_string(t.status);
}

// Nothing is cut off unless the disposition does it: with k_open, two bytes at offset 0 replace
// the first two and leave the rest. The result counts the bytes reported as transferred, as in
// "wrote 4", or gives the status of the step that failed.
std::string write_whole(const std::string& path, uint32_t disposition, const std::string& bytes, uint32_t access,
                        int64_t offset = 0) {
    kernel_harness& h = kernel_harness::get();
    const opened o = open_console(path, disposition, 0, access);
    if (o.status != k_status_success) return "status " + std::to_string(o.status);
    const uint32_t buffer = h.bytes(bytes.data(), uint32_t(bytes.size()));
    const transferred t = write_file(o.handle, buffer, uint32_t(bytes.size()), offset);
    close_handle(o.handle);
    return t.status == k_status_success ? "wrote " + std::to_string(t.information)
                                        : "status " + std::to_string(t.status);
}

// One scenario in four steps, run in the order of the fields. A step given as nullptr is skipped.
// The canary is recorded after plant and compared after then, so plant may add to the canary
// folder but the later steps must leave it unchanged.
struct hostile_case {
    const char* what;
    std::function<void(const folders&)> plant;       // before the game's first call
    std::function<void(const folders&)> first;       // the game's first lookups
    std::function<void(const folders&)> plant_late;  // between the first lookup and the second
    std::function<void(const folders&)> then;        // the game's calls afterwards, and what it sees
};

// The steps are separate lambdas that capture nothing, so the handle passes from first to then
// through this variable. The case that sets it also closes it.
uint32_t s_held = 0;  // a handle a case keeps open across its planting

TEST(HostileFolders, NothingOutsideTheFoldersIsTouched) {
    const folders f = the_folders();
    // Clears what an interrupted run may have left, so the canary starts from known contents.
    fs::remove_all(f.canary);
    // secret.txt and file.dat bear the same names as files the cases put in the user folder. When
    // a folder there turns into a link to the canary, the game's path would find a real file, so a
    // refusal can't be put down to a missing name.
    put_host_file(f.canary / "secret.txt", "secret");
    put_host_file(f.canary / "file.dat", "the canary's file.dat");
    put_host_file(f.canary / "sub" / "inner.txt", "inner");
    put_host_file(f.canary / "hard.dat", "outside bytes");
    put_host_file(f.canary / "big.bin", std::string(100000, 'b'));

    // The cases share one user folder and are cleaned up only after the last, so each needs names
    // of its own. A new name must also be added to the removal list at the end of the test.
    const std::vector<hostile_case> cases = {
        {"a file link that appears after the first lookup",
         [](const folders& f) { put_host_file(f.user / "Late" / "file.dat", "inside"); },
         [](const folders&) { EXPECT_EQ(read_whole("U:\\LATE\\FILE.DAT"), "inside"); },
         [](const folders& f) { replace_with_link(f.user / "Late" / "file.dat", f.canary / "secret.txt"); },
         [](const folders&) {
             // The upper-case spelling was looked up before the link appeared and the exact one
             // was not. Both must be refused, so neither a remembered result nor a fresh match may
             // lead through the link. The overwriting open would empty secret.txt if it were
             // followed.
             EXPECT_EQ(open_status("U:\\LATE\\FILE.DAT", k_open, k_read), k_denied);
             EXPECT_EQ(open_status("U:\\Late\\file.dat", k_open, k_read), k_denied);
             EXPECT_EQ(open_status("U:\\Late\\file.dat", k_overwrite_if, k_read_write), k_denied);
             EXPECT_EQ(attributes_of("U:\\Late\\file.dat"), k_denied);
         }},
        {"a folder link that appears after the first lookup",
         [](const folders& f) { put_host_file(f.user / "Folder" / "secret.txt", "inside"); },
         [](const folders&) { EXPECT_EQ(read_whole("U:\\FOLDER\\SECRET.TXT"), "inside"); },
         [](const folders& f) { replace_with_link(f.user / "Folder", f.canary); },
         [](const folders&) {
             EXPECT_EQ(open_status("U:\\FOLDER\\SECRET.TXT", k_open, k_read), k_denied);
             EXPECT_EQ(open_status("U:\\Folder\\secret.txt", k_open, k_read_write), k_denied);
             // new.txt and made don't exist in the canary, so these two would leave new entries
             // there if the link were followed, while sub does exist and would merely be opened.
             EXPECT_EQ(open_status("U:\\Folder\\new.txt", k_create, k_read_write), k_denied);
             EXPECT_EQ(open_status("U:\\Folder\\sub", k_open_if, k_read, FILE_DIRECTORY_FILE), k_denied);
             EXPECT_EQ(open_status("U:\\Folder\\made", k_create, k_read, FILE_DIRECTORY_FILE), k_denied);
             EXPECT_EQ(open_status("U:\\Folder", k_open, k_read, FILE_DIRECTORY_FILE), k_denied);
             // Any failing status will do here. That the file survived is shown by the canary
             // comparison after the case.
             EXPECT_NE(delete_console("U:\\Folder\\secret.txt"), k_status_success);
             EXPECT_EQ(attributes_of("U:\\Folder\\sub\\inner.txt"), k_denied);
         }},
        {"a link swapped in after the game created the file", nullptr,
         [](const folders&) {
             // This name becomes known to the kernel by being created, not by being looked up,
             // which is the difference from the two cases before.
             EXPECT_EQ(write_whole("U:\\Made.dat", k_create, "made", k_read_write), "wrote 4");
             const opened held = open_console("U:\\Held.dat", k_create, 0, k_read_write);
             EXPECT_EQ(held.status, k_status_success);
             s_held = held.handle;
         },
         [](const folders& f) {
             replace_with_link(f.user / "Made.dat", f.canary / "secret.txt");
             // The rename keeps the held file alive as Held.old, so the open handle and the name
             // Held.dat now lead to different files.
             fs::rename(f.user / "Held.dat", f.user / "Held.old");
             fs::create_symlink(f.canary / "hard.dat", f.user / "Held.dat");
         },
         [](const folders& f) {
             // Each disposition but k_create is tried, as these are the ones that could open or
             // replace what stands at the name.
             for (uint32_t disposition : {k_open, k_overwrite, k_overwrite_if, k_supersede, k_open_if})
                 EXPECT_EQ(open_status("U:\\Made.dat", disposition, k_read_write), k_denied) << disposition;
             EXPECT_EQ(read_whole("U:\\Made.dat"), "status " + std::to_string(k_denied));
             // The open handle's delete: its name now holds another file,
             // which is not the game's to remove.
             EXPECT_EQ(set_information(s_held, FileDispositionInformation, 1), k_status_success);
             // The request is answered with success, yet the link at the old name must still be
             // there.
             EXPECT_TRUE(fs::is_symlink(f.user / "Held.dat"));
             // The length belongs to the file behind the handle, now named Held.old. Going by the
             // name instead would cut the canary's hard.dat from 13 bytes to 0.
             EXPECT_EQ(set_information(s_held, FileEndOfFileInformation, 0), k_status_success);
             close_handle(s_held);
         }},
        {"hard links to an outside file, opened to write, append and truncate",
         [](const folders& f) {
             // One link for each way of changing a file, so every check starts from the same 13
             // bytes, "outside bytes".
             for (const char* name : {"Hard1.dat", "Hard2.dat", "Hard3.dat", "Hard4.dat"})
                 fs::create_hard_link(f.canary / "hard.dat", f.user / name);
         },
         nullptr, nullptr,
         [](const folders& f) {
             // Two bytes at offset 0 turn "outside bytes" into "XXtside bytes". The other 11 must
             // survive, so the file that replaces the shared one has to carry the old contents
             // over.
             EXPECT_EQ(write_whole("U:\\Hard1.dat", k_open, "XX", k_read_write), "wrote 2");
             EXPECT_EQ(host_file(f.user / "Hard1.dat"), "XXtside bytes");
             // The write passes offset 0, but append access puts the bytes at the end: 13 and 2
             // make 15.
             EXPECT_EQ(write_whole("U:\\HARD2.DAT", k_open, "++", k_append | k_read), "wrote 2");
             EXPECT_EQ(host_file(f.user / "Hard2.dat"), "outside bytes++");
             // Here the open alone empties the file, so the tie to the outside file must be cut
             // before the truncation, not at the first write.
             EXPECT_EQ(open_status("U:\\Hard3.dat", k_overwrite, k_read_write), k_status_success);
             EXPECT_EQ(fs::file_size(f.user / "Hard3.dat"), 0u);
             const opened o = open_console("U:\\Hard4.dat", k_open, 0, k_read_write);
             // Truncation through a handle, with no write and no overwriting open: 3 of the 13
             // bytes remain, "out".
             EXPECT_EQ(set_information(o.handle, FileEndOfFileInformation, 3), k_status_success);
             close_handle(o.handle);
             EXPECT_EQ(host_file(f.user / "Hard4.dat"), "out");
             // A count of 1 shows that each name now has a file of its own and no longer shares
             // the canary's.
             for (const char* name : {"Hard1.dat", "Hard2.dat", "Hard3.dat", "Hard4.dat"})
                 EXPECT_EQ(fs::hard_link_count(f.user / name), 1u) << name;
         }},
        {"a backup made with hard links, then a save",
         [](const folders& f) {
             put_host_file(f.user / "Slot" / "slot.dat", "the first save");
             // The kernel log is open and written by this very run: a
             // backup of it made now goes on growing with it.
             hard_link_copy(f.save, f.canary / "save.bak", "xbox_kernel.log");
         },
         nullptr, nullptr,
         [](const folders& f) {
             // The backup shares its file with the slot, so emptying the slot in place would
             // destroy the backup too. The save must land in a new file while the backup keeps
             // "the first save".
             EXPECT_EQ(write_whole("U:\\Slot\\slot.dat", k_overwrite_if, "the second", k_read_write), "wrote 10");
             EXPECT_EQ(host_file(f.user / "Slot" / "slot.dat"), "the second");
             EXPECT_EQ(host_file(f.canary / "save.bak" / "UserData" / "Slot" / "slot.dat"), "the first save");
         }},
        {"a case-fixed name whose folder becomes a link",
         [](const folders& f) { put_host_file(f.user / "Case" / "file.dat", "inside"); },
         [](const folders&) { EXPECT_EQ(read_whole("U:\\CASE\\FILE.DAT"), "inside"); },
         [](const folders& f) {
             // Unlike the earlier folder case, the real folder lives on under another name, so
             // anything still tied to it would go on working. The path must be judged by what Case
             // is now, a link.
             fs::rename(f.user / "Case", f.user / "Case.old");
             fs::create_directory_symlink(f.canary, f.user / "Case");
         },
         [](const folders&) {
             EXPECT_EQ(read_whole("U:\\CASE\\FILE.DAT"), "status " + std::to_string(k_denied));
             EXPECT_EQ(write_whole("U:\\CASE\\FILE.DAT", k_overwrite_if, "x", k_read_write),
                       "status " + std::to_string(k_denied));
         }},
        {"a folder listing with links in it reports the links themselves",
         [](const folders& f) {
             put_host_file(f.user / "Listed" / "small.dat", "abc");
             fs::create_symlink(f.canary / "big.bin", f.user / "Listed" / "big");
             fs::create_directory_symlink(f.canary, f.user / "Listed" / "away");
         },
         nullptr, nullptr,
         [](const folders& f) {
             kernel_harness& h = kernel_harness::get();
             const opened o = open_console("U:\\Listed", k_open, FILE_DIRECTORY_FILE, k_read);
             ASSERT_EQ(o.status, k_status_success);
             std::map<std::string, std::pair<uint64_t, uint32_t>> seen;
             // Each round reads one record, and the first non-zero status ends the listing. The
             // limit of 10 keeps a listing that never ends from hanging the test and leaves room
             // beyond the three planted entries.
             for (int i = 0; i < 10; i++) {
                 const uint32_t block = h.status_block(), buffer = h.alloc(320);
                 if (h.call(k_nt_query_directory, {o.handle, 0, 0, 0, block, buffer, 320, 1, 0, 0}).eax) break;
                 // The record has the 64-bit size at 40, low half first, the attributes at 56, the
                 // name's length in bytes at 60 and the name itself from 64.
                 const uint64_t size = guest_u32(buffer + 40) | uint64_t(guest_u32(buffer + 44)) << 32;
                 seen[guest_bytes(buffer + 64, guest_u32(buffer + 60))] = {size, guest_u32(buffer + 56)};
             }
             close_handle(o.handle);
             EXPECT_EQ(seen["small.dat"].first, 3u);
             // A symbolic link's own size is the length of its target path. Following it would
             // give 100000, a size no path here comes near.
             EXPECT_EQ(seen["big"].first, (f.canary / "big.bin").string().size()) << "the link's own size";
             // 0x10 is the directory attribute.
             EXPECT_EQ(seen["away"].second & 0x10, 0u) << "a link to a folder is no folder";
         }},
    };

    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_harness::get().reset_scratch();
        ::testing::internal::CaptureStderr();
        if (c.plant) c.plant(f);
        // Recorded after plant because the backup case writes into the canary there. Planting
        // symbolic links later doesn't alter their targets, so any difference comes from the
        // game's calls.
        const auto before = vlyn_test::entries_below(f.canary);
        if (c.first) c.first(f);
        if (c.plant_late) c.plant_late(f);
        if (c.then) c.then(f);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(vlyn_test::entries_below(f.canary), before);
    }
    // Some of these names are links into the canary by now. remove_all takes away the link alone,
    // and a name that is already gone is no error.
    for (const char* name : {"Late", "Folder", "Made.dat", "Held.dat", "Held.old", "Hard1.dat", "Hard2.dat",
                             "Hard3.dat", "Hard4.dat", "Slot", "Case", "Case.old", "Listed"})
        fs::remove_all(f.user / name);
    fs::remove_all(f.canary);
}

// FIFOs, sockets and device nodes in either folder are refused as not
// found, at once: an open that waited would wait forever. A guard opens
// every FIFO's other end after a while, so a waiting open shows as a
// failure instead of a hang.
TEST(HostileFolders, FifosSocketsAndDevicesAreNeverWaitedOn) {
    const folders f = the_folders();
    std::vector<fs::path> fifos;
    std::vector<std::string> names;
    // The same three kinds of node go into both folders, since the expected status for writing
    // differs between the disc and the user folder.
    for (const auto& [root, drive] : {std::pair{f.game, "D:\\"}, std::pair{f.user, "U:\\"}}) {
        fs::create_directories(root / "Odd");
        ASSERT_EQ(mkfifo((root / "Odd" / "fifo").c_str(), 0644), 0);
        fifos.push_back(root / "Odd" / "fifo");
        names.push_back(std::string(drive) + "Odd\\fifo");
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Named through the folder's descriptor: a socket's path has room
        // for some 100 bytes, which the test's folder may pass.
        const int folder = open((root / "Odd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        // With descriptor 7 this gives "/proc/self/fd/7/sock", short however deep the folder lies.
        // The descriptor must stay open until bind has made the node.
        const std::string socket_path = "/proc/self/fd/" + std::to_string(folder) + "/sock";
        // The terminating zero is not copied. It comes from the address having been zeroed when
        // declared.
        memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Closing the socket leaves its node in the folder, which is all the test needs.
        close(s);
        close(folder);
        names.push_back(std::string(drive) + "Odd\\sock");
        // A device node needs the right to make one; /dev/null's numbers.
        if (mknod((root / "Odd" / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
            names.push_back(std::string(drive) + "Odd\\null");
    }

    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    std::atomic<bool> hung{false};
    std::thread guard([&] {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate covers a finish signalled before this wait begins as well as a spurious
        // wakeup. Only a full 20 seconds without done goes on to the FIFOs.
        if (done_cv.wait_for(hold, std::chrono::seconds(20), [&] { return done; })) return;
        // Set before the FIFOs are opened, so the failure is recorded by the time a stuck open
        // gets free.
        hung = true;
        for (const fs::path& fifo : fifos) {
            // On Linux, opening a FIFO for reading and writing doesn't wait and supplies both
            // ends, so it releases a reader or a writer stuck in its open.
            const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) close(fd);
        }
    });
    ::testing::internal::CaptureStderr();
    for (const std::string& name : names) {
        for (uint32_t access : {k_read, k_write, k_read_write}) {
            const bool disc = name[0] == 'D';
            // On D: a request to write is refused as write protected whatever the node is. Reading
            // there, and any access on U:, gives not found.
            const uint32_t expected = disc && access != k_read ? k_protected : k_status_name_not_found;
            EXPECT_EQ(open_status(name, k_open, access), expected) << name << " access " << access;
            // Not found even on the disc, where the same open of a name that doesn't exist is
            // refused as write protected, as the next test shows.
            EXPECT_EQ(open_status(name, k_open_if, k_read), k_status_name_not_found) << name;
        }
        // Asking for a folder gets a different answer: the node is there but is no folder.
        EXPECT_EQ(open_status(name, k_open, k_read, FILE_DIRECTORY_FILE), k_status_not_a_directory) << name;
    }
    ::testing::internal::GetCapturedStderr();
    {
        // done changes under the lock, so the guard can't check it, miss the notification and then
        // sleep out its time.
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    done_cv.notify_all();
    // The guard uses this function's locals by reference, so it must end before they go, and
    // before hung is read for the result.
    guard.join();
    EXPECT_FALSE(hung) << "an open waited on a FIFO";
    fs::remove_all(f.game / "Odd");
    fs::remove_all(f.user / "Odd");
}

// The game folder is a disc: every drive and device rooted in it refuses to
// write, create, truncate or delete, and touches nothing; reads go on.
TEST(HostileFolders, TheDiscIsReadOnly) {
    kernel_harness& h = kernel_harness::get();
    const folders f = the_folders();
    put_host_file(f.game / "Disc" / "file.dat", "disc bytes");
    fs::create_directories(f.game / "Disc" / "Empty");
    // Covers the whole game folder, not just Disc, so a file made under a wrong path would show
    // too.
    const auto before = vlyn_test::entries_below(f.game);
    ::testing::internal::CaptureStderr();
    struct disc_row {
        const char* path;
        uint32_t disposition, access, options;
        uint32_t status;
    };
    // Read access alone doesn't make an open harmless: a disposition that would create or empty a
    // file is refused too. k_open_if depends on the name, succeeding on file.dat and refused on
    // new.dat. k_create on the existing file also gives write protected, not a name collision. The
    // later refusals repeat the attempt through other case, prefixes, devices and drives.
    const std::vector<disc_row> rows = {
        {"D:\\Disc\\file.dat", k_open, k_read_write, 0, k_protected},
        {"D:\\Disc\\file.dat", k_open, k_write, 0, k_protected},
        {"D:\\Disc\\file.dat", k_open, k_append, 0, k_protected},
        {"D:\\Disc\\file.dat", k_overwrite, k_read, 0, k_protected},
        {"D:\\Disc\\file.dat", k_overwrite_if, k_read, 0, k_protected},
        {"D:\\Disc\\file.dat", k_supersede, k_read, 0, k_protected},
        {"D:\\Disc\\file.dat", k_create, k_read, 0, k_protected},
        {"D:\\Disc\\new.dat", k_create, k_read, 0, k_protected},
        {"D:\\Disc\\new.dat", k_open_if, k_read, 0, k_protected},
        {"D:\\Disc\\New", k_create, k_read, FILE_DIRECTORY_FILE, k_protected},
        {"D:\\Disc\\New", k_open_if, k_read, FILE_DIRECTORY_FILE, k_protected},
        {"d:\\disc\\FILE.DAT", k_overwrite_if, k_read_write, 0, k_protected},
        {"\\??\\D:\\Disc\\file.dat", k_overwrite_if, k_read_write, 0, k_protected},
        {"\\Device\\CdRom0\\Disc\\file.dat", k_overwrite_if, k_read_write, 0, k_protected},
        {"\\Device\\Harddisk0\\Partition1\\Disc\\file.dat", k_overwrite_if, k_read_write, 0, k_protected},
        {"\\Device\\Harddisk0\\Partition2\\Disc\\file.dat", k_overwrite_if, k_read_write, 0, k_protected},
        {"Y:\\Disc\\file.dat", k_overwrite_if, k_read_write, 0, k_protected},
        {"C:\\Disc\\file.dat", k_overwrite_if, k_read_write, 0, k_protected},
        {"\\??\\C:\\Disc\\made.dat", k_create, k_read_write, 0, k_protected},
        // Reads are unchanged.
        {"D:\\Disc\\file.dat", k_open, k_read, 0, k_status_success},
        {"D:\\Disc\\file.dat", k_open_if, k_read, 0, k_status_success},
        {"D:\\Disc\\Empty", k_open_if, k_read, FILE_DIRECTORY_FILE, k_status_success},
        {"D:\\Disc\\missing.dat", k_open, k_read, 0, k_status_name_not_found},
    };
    for (const disc_row& r : rows) {
        h.reset_scratch();
        EXPECT_EQ(open_status(r.path, r.disposition, r.access, r.options), r.status)
            << r.path << " disposition " << r.disposition << " access 0x" << std::hex << r.access;
    }
    EXPECT_EQ(delete_console("D:\\Disc\\file.dat"), k_protected);
    // The folder is empty, so its contents can't be the reason for the refusal.
    EXPECT_EQ(delete_console("D:\\Disc\\Empty"), k_protected);
    EXPECT_EQ(delete_console("\\Device\\CdRom0\\Disc\\Empty"), k_protected);
    const opened o = open_console("D:\\Disc\\file.dat", k_open, 0, k_read);
    ASSERT_EQ(o.status, k_status_success);
    // The handle was opened for reading, which the disc allows, so the refusal has to come from
    // the calls made on it.
    EXPECT_EQ(set_information(o.handle, FileDispositionInformation, 1), k_protected);
    EXPECT_EQ(set_information(o.handle, FileEndOfFileInformation, 0), k_protected);
    // A write through the read handle fails with the general unsuccessful status, not with write
    // protected as the two calls above do.
    EXPECT_EQ(write_file(o.handle, h.bytes("x", 1), 1, 0).status, k_status_unsuccessful);
    close_handle(o.handle);
    EXPECT_EQ(read_whole("D:\\DISC\\FILE.DAT"), "disc bytes");
    ::testing::internal::GetCapturedStderr();
    // Shows that the refusals had no side effects: no new.dat, New or made.dat appeared, and
    // file.dat and Empty are still there.
    EXPECT_EQ(vlyn_test::entries_below(f.game), before) << "the disc is as it was";
    fs::remove_all(f.game / "Disc");
}

}  // namespace
