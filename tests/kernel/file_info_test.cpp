// File information and directory enumeration: a folder tree walked through
// the exports as a game walks it ("." and ".." first); patterns and
// restarts; buffers of every size around each record's size (the record
// only when it fits, nothing written otherwise, a name that does not fit
// with the whole record's size and kept for the retry); the records'
// values; changes through the set exports; the volume's size; the 64
// enumeration slots and their release at close; and a kept enumeration
// that a new handle never inherits.
#include "kernel/file_info.h"
#include "kernel/guest_handles.h"
#include "kernel/status.h"
#include "platform/waits.h"
#include "tests/kernel/file_calls.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <fnmatch.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace file_calls;

constexpr uint32_t k_restart = 1;
// The start of 1970 in file time, which counts 100 ns units from 1601: 11644473600 seconds times
// 10000000. Host times are converted by multiplying their seconds by 10000000 and adding this.
constexpr uint64_t k_1970 = 116444736000000000ull;

// Host path of a file that the console sees on drive D:. The tests create and inspect files here
// while the exports use the D: path.
fs::path game_file(const std::string& rel) { return kernel_harness::get().game_folder() / rel; }
// The same for drive U:, which maps to the UserData folder below the save folder.
fs::path user_file(const std::string& rel) { return kernel_harness::get().save_folder() / "UserData" / rel; }

// The low word comes first. The high word is widened before the shift, because shifting a 32-bit
// value by 32 is undefined.
uint64_t guest_u64(uint32_t address) { return guest_u32(address) | uint64_t(guest_u32(address + 4)) << 32; }

// The name is filled in only when the status is 0, while the attributes and size are read from the
// buffer in either case. Check the status before relying on them.
struct entry {
    uint32_t status, information;
    std::string name;
    uint32_t attributes;
    uint64_t size;
};

// One NtQueryDirectoryFile call with a fresh buffer of the given length.
entry next_entry(uint32_t handle, const char* mask = nullptr, bool restart = false, uint32_t length = 512) {
    // The length has to cover the 64-byte record header, because the fields are read from the
    // buffer whatever the call returned. Each call takes new scratch memory, so long loops must
    // reset it.
    kernel_harness& h = kernel_harness::get();
    const uint32_t block = h.status_block(), buffer = h.alloc(length + 8);
    // Without a mask the export gets a null pointer, not an empty string.
    const uint32_t m = mask ? h.ansi_string(mask) : 0;
    entry e;
    e.status = h.call(k_nt_query_directory, {handle, 0, 0, 0, block, buffer, length, 1, m, restart ? 1u : 0u}).eax;
    e.information = guest_u32(block + 4);
    const uint32_t n = guest_u32(buffer + 60);
    // The record holds the size at 40, the attributes at 56, the name's length at 60 and the name
    // itself from 64. The name is copied only on success, since after a failure the length may
    // describe a name that was not delivered.
    if (e.status == 0) e.name = guest_bytes(buffer + 64, n);
    e.attributes = guest_u32(buffer + 56);
    e.size = guest_u64(buffer + 40);
    return e;
}

// The "." and ".." entries that begin every enumeration.
void expect_dots(uint32_t handle) {
    // These two calls consume entries, so this belongs directly after the open or after a restart.
    EXPECT_EQ(next_entry(handle).name, ".");
    EXPECT_EQ(next_entry(handle).name, "..");
}

// Every entry of a console folder until the end, without the "." and ".."
// that come first when the mask matches them (and never later).
std::vector<entry> all_entries(const std::string& folder, const char* mask = nullptr) {
    // Opens the folder, calls until the end status and closes the handle again before returning,
    // so the result is a plain host-side list that needs no guest state.
    const opened o = open_folder(folder);
    EXPECT_EQ(o.status, 0u) << folder;
    std::vector<entry> out;
    // The limit stops the test from hanging if the end status never comes. It also means that a
    // test folder must stay well below 1000 entries.
    for (int i = 0; i < 1000; i++) {
        // Resetting here is possible because nothing in guest scratch is needed from one round to
        // the next: the handle and the finished entries are host copies.
        kernel_harness::get().reset_scratch();
        // Only the first call passes the mask. The later ones pass null and depend on the
        // enumeration having kept the pattern it began with.
        entry e = next_entry(o.handle, i == 0 ? mask : nullptr);
        if (e.status == k_status_no_more_files) break;
        EXPECT_EQ(e.status, 0u);
        out.push_back(e);
    }
    close_handle(o.handle);
    // fnmatch returns 0 for a match. "*.*" matches "." because both stars may be empty, so the dot
    // entries are expected there, while "*.txt" and "readme*" do not match and must yield none.
    const bool dots = !mask || fnmatch(mask, ".", FNM_CASEFOLD) == 0;
    if (dots) {
        EXPECT_GE(out.size(), 2u) << folder;
        // EXPECT_GE does not stop the function, so the size is tested again before the first two
        // elements are read.
        if (out.size() >= 2) {
            EXPECT_EQ(out[0].name, ".") << folder;
            EXPECT_EQ(out[1].name, "..") << folder;
            EXPECT_EQ(out[0].attributes & 0x10, 0x10u) << "a folder";
            out.erase(out.begin(), out.begin() + 2);
        }
    }
    for (const entry& e : out) EXPECT_TRUE(e.name != "." && e.name != "..") << folder;
    return out;
}

// Walks a console folder as a game does, into "path -> size" ("/" for folders).
void walk(const std::string& console, const std::string& rel, std::map<std::string, std::string>* seen) {
    // all_entries has closed its handle before the loop body runs, so the recursion holds no
    // folder open. It has also removed "." and "..", without which this walk would descend into
    // the same folder forever.
    for (const entry& e : all_entries(console)) {
        // On success the information word is the record's used size: the 64-byte header plus the
        // name, so 69 for "a.txt".
        EXPECT_EQ(e.information, 64 + e.name.size());
        const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
        if (e.attributes & 0x10) {
            (*seen)[path] = "/";
            // The console path grows with backslashes and the key with slashes, so that the keys
            // match the host's relative paths: "D:\TREE\Levels" goes with "Levels".
            walk(console + "\\" + e.name, path, seen);
        } else {
            (*seen)[path] = std::to_string(e.size);
        }
    }
}

TEST(DirectoryEnumeration, ATreeWalkedAsTheGameWalksIt) {
    kernel_harness::get();
    const fs::path root = game_file("Tree");
    put_host_file(root / "a.txt", "aa");
    put_host_file(root / "Levels" / "one.lvl", std::string(5000, '1'));
    put_host_file(root / "Levels" / "Two" / "two.lvl", "2");
    put_host_file(root / "Levels" / "Two" / "Deep" / "three.lvl", "333");
    fs::create_directories(root / "Empty");
    // The expectation is read back from the host in walk's own format. It has eight entries: four
    // files with their sizes and the folders Levels, Levels/Two, Levels/Two/Deep and Empty.
    std::map<std::string, std::string> expected;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        expected[fs::relative(it->path(), root).string()] =
            it->is_directory() ? "/" : std::to_string(fs::file_size(it->path()));
    ::testing::internal::CaptureStderr();
    std::map<std::string, std::string> seen;
    // The folder was created as "Tree", so this also requires that console paths are found
    // regardless of case.
    walk("D:\\TREE", "", &seen);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, expected);
    fs::remove_all(root);
}

TEST(DirectoryEnumeration, PatternsRestartsAndTheEndStartingOver) {
    kernel_harness& h = kernel_harness::get();
    const fs::path root = game_file("Pattern");
    for (const char* name : {"README.txt", "data.bin", "noext", "other.TXT"}) put_host_file(root / name, "x");
    ::testing::internal::CaptureStderr();
    // Names are compared as sets because the order after the dot entries comes from the host and
    // is not fixed.
    auto names = [](const std::vector<entry>& v) {
        std::set<std::string> s;
        for (const entry& e : v) s.insert(e.name);
        return s;
    };
    using names_set = std::set<std::string>;
    EXPECT_EQ(names(all_entries("D:\\Pattern")), (names_set{"README.txt", "data.bin", "noext", "other.TXT"}));
    // The pattern needs a literal dot, so "noext" is left out, although a game may mean
    // "everything" by it.
    EXPECT_EQ(names(all_entries("D:\\Pattern", "*.*")), (names_set{"README.txt", "data.bin", "other.TXT"}));
    EXPECT_EQ(names(all_entries("D:\\Pattern", "*.txt")), (std::set<std::string>{"README.txt", "other.TXT"}));
    EXPECT_EQ(names(all_entries("D:\\Pattern", "readme*")), (std::set<std::string>{"README.txt"}));
    EXPECT_EQ(names(all_entries("D:\\Pattern", "[dn]*")), (std::set<std::string>{"data.bin", "noext"}));
    EXPECT_TRUE(all_entries("D:\\Pattern", "*.wav").empty());

    const opened o = open_folder("D:\\Pattern");
    expect_dots(o.handle);
    // Which file comes first is not known beforehand, so it is remembered here and compared after
    // the restart.
    const entry first = next_entry(o.handle);
    EXPECT_EQ(next_entry(o.handle, nullptr, true).name, ".") << "a restart begins again";
    next_entry(o.handle);
    EXPECT_EQ(next_entry(o.handle).name, first.name);
    // The restart has already delivered ".", ".." and the first of the four files. These three
    // calls take the remaining files, so the next one must report the end.
    for (int i = 0; i < 3; i++) next_entry(o.handle);
    EXPECT_EQ(next_entry(o.handle).status, k_status_no_more_files);
    EXPECT_EQ(next_entry(o.handle).name, ".") << "after the end a call starts over";
    // A new mask in the middle of an enumeration is not used.
    next_entry(o.handle, "*.bin");
    close_handle(o.handle);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The mask given in mid-enumeration is reported and ignored. The old pattern appears as '*'
    // because the enumeration was begun without a mask.
    EXPECT_NE(err.find("  [DIR] stale enumeration on handle "), std::string::npos) << err;
    EXPECT_NE(err.find(": new pattern '*.bin', old '*'\n"), std::string::npos) << err;
    // A file handle has no entries.
    const opened file = open_console("D:\\Pattern\\noext", 1, 0, k_read);
    EXPECT_EQ(next_entry(file.handle).status, k_status_no_more_files);
    close_handle(file.handle);
    EXPECT_EQ(h.call(k_nt_query_directory, {file.handle, 0, 0, 0, 0, 0, 64, 1, 0, 0}).eax, k_status_invalid_parameter);
    fs::remove_all(root);
}

// Buffers of every length around a record's size: shorter ones get info
// length mismatch with nothing written; the record fills exactly its size.
TEST(FileInformation, BuffersAroundEachRecordSize) {
    kernel_harness& h = kernel_harness::get();
    put_host_file(game_file("sized.bin"), "12345");
    ::testing::internal::CaptureStderr();
    const opened o = open_console("D:\\sized.bin", 1, 0, k_read);
    struct record {
        uint32_t ordinal, information_class, size;
    };
    const record records[] = {
        {k_nt_query_information, 4, 40},  {k_nt_query_information, 5, 24}, {k_nt_query_information, 14, 8},
        {k_nt_query_information, 34, 56}, {k_nt_query_volume, 3, 24},
    };
    for (const record& r : records) {
        // Six lengths for each record, three too short and three that fit. For the 8-byte position
        // record these are 5 to 10.
        for (uint32_t length = r.size - 3; length <= r.size + 2; length++) {
            h.reset_scratch();
            // The 16 bytes beyond the record are a guard area. Together with the 0xCC fill they
            // show any write past the record's end.
            const uint32_t block = h.status_block(), buffer = h.alloc(r.size + 16);
            memset(guest_host(buffer), 0xCC, r.size + 16);
            const uint32_t status = h.call(r.ordinal, {o.handle, block, buffer, length, r.information_class}).eax;
            const std::string where = std::to_string(r.ordinal) + "/" + std::to_string(r.information_class) + " len " +
                                      std::to_string(length);
            if (length < r.size) {
                EXPECT_EQ(status, k_status_info_length_mismatch) << where;
                EXPECT_EQ(guest_u32(block), k_status_info_length_mismatch) << where;
                EXPECT_EQ(guest_bytes(buffer, r.size + 16), std::string(r.size + 16, '\xCC')) << where;
            } else {
                EXPECT_EQ(status, 0u) << where;
                EXPECT_EQ(guest_u32(block + 4), r.size) << where;
                // Even when the caller offers two bytes more than the record needs, the export
                // writes the record's size and not the buffer's length.
                EXPECT_EQ(guest_bytes(buffer + r.size, 16), std::string(16, '\xCC')) << where;
            }
        }
    }
    // Setting takes as many bytes as the record has.
    const uint32_t block = h.status_block(), value = h.alloc(8);
    // Each length is below what its class needs: 4 of 8 bytes for the position, 39 of 40 for the
    // basic record and 0 of 1 for the deletion flag.
    EXPECT_EQ(h.call(k_nt_set_information, {o.handle, block, value, 4, 14}).eax, k_status_info_length_mismatch);
    EXPECT_EQ(h.call(k_nt_set_information, {o.handle, block, value, 39, 4}).eax, k_status_info_length_mismatch);
    EXPECT_EQ(h.call(k_nt_set_information, {o.handle, block, value, 0, 13}).eax, k_status_info_length_mismatch);
    close_handle(o.handle);
    ::testing::internal::GetCapturedStderr();
    fs::remove(game_file("sized.bin"));
}

// A directory entry: below the header's 64 bytes nothing is written and the
// entry stays for the next call; a name that does not fit gives buffer
// overflow with the whole record's size; from 64 plus the name, the name.
TEST(DirectoryEnumeration, BuffersAroundTheEntrySize) {
    kernel_harness& h = kernel_harness::get();
    const std::string name = "twenty_characters.xx";
    // The lengths below are built on a 20-character name, which makes the whole record 84 bytes.
    ASSERT_EQ(name.size(), 20u);
    put_host_file(game_file("Sized/" + name), "abc");
    ::testing::internal::CaptureStderr();
    const uint32_t whole = 64 + 20;
    // The lengths fall into three groups: 0, 1 and 63 cannot hold the header; 64, 65 and 83 hold
    // it but not the name; 84, 85 and 200 hold everything.
    for (uint32_t length : {0u, 1u, 63u, 64u, 65u, whole - 1, whole, whole + 1, 200u}) {
        h.reset_scratch();
        const opened o = open_folder("D:\\Sized");
        // The dot entries are taken with a full-sized buffer first, so that the call under test
        // meets the file with the long name.
        expect_dots(o.handle);
        const uint32_t block = h.status_block(), buffer = h.alloc(256);
        memset(guest_host(buffer), 0xCC, 256);
        const uint32_t status = h.call(k_nt_query_directory, {o.handle, 0, 0, 0, block, buffer, length, 1, 0, 0}).eax;
        const std::string where = "len " + std::to_string(length);
        // Whatever the outcome, nothing may be written past the length the caller gave.
        EXPECT_EQ(guest_bytes(buffer + length, 256 - length), std::string(256 - length, '\xCC')) << where;
        if (length < 64) {
            EXPECT_EQ(status, k_status_info_length_mismatch) << where;
            EXPECT_EQ(next_entry(o.handle).name, name) << "the entry is still there";
        } else if (length < whole) {
            EXPECT_EQ(status, k_status_buffer_overflow) << where;
            EXPECT_EQ(guest_u32(block), k_status_buffer_overflow) << where;
            EXPECT_EQ(guest_u32(block + 4), whole) << where;
            EXPECT_EQ(guest_u32(buffer + 60), 20u) << where;
            // The header is already complete on overflow, with the size of "abc" and the full name
            // length, so a caller can learn both before it retries.
            EXPECT_EQ(guest_u64(buffer + 40), 3u) << where;
            // The room after the header is zeroed and holds no part of the name: 19 zero bytes for
            // a length of 83, and nothing to compare for 64.
            EXPECT_EQ(guest_bytes(buffer + 64, length - 64), std::string(length - 64, '\0')) << where;
            // The retry uses the size the failed call reported, 84, as a game would, which proves
            // that this number is sufficient.
            const entry retry = next_entry(o.handle, nullptr, false, guest_u32(block + 4));
            EXPECT_EQ(retry.status, 0u) << where;
            EXPECT_EQ(retry.name, name) << "the entry that did not fit comes again, " << where;
            EXPECT_EQ(next_entry(o.handle).status, k_status_no_more_files) << where;
        } else {
            EXPECT_EQ(status, 0u) << where;
            EXPECT_EQ(guest_u32(block + 4), whole) << where;
            EXPECT_EQ(guest_bytes(buffer + 64, 20), name) << where;
            // Unlike the fixed-size file records, a directory entry clears the rest of the
            // caller's buffer. With a length of 200, the 116 bytes after the record are zero.
            EXPECT_EQ(guest_bytes(buffer + whole, length - whole), std::string(length - whole, '\0')) << where;
        }
        close_handle(o.handle);
    }
    ::testing::internal::GetCapturedStderr();
    fs::remove_all(game_file("Sized"));
}

TEST(FileInformation, RecordValues) {
    kernel_harness& h = kernel_harness::get();
    const fs::path file = user_file("Values/file.bin"), ro = user_file("Values/readonly.bin");
    put_host_file(file, std::string(5000, 'v'));
    put_host_file(ro, "r");
    chmod(ro.c_str(), 0444);
    struct stat st;
    // The host's times are taken before the handle is used, because the set calls further down
    // change the file.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    ::testing::internal::CaptureStderr();
    const opened o = open_console("U:\\Values\\file.bin", 1);
    const uint32_t block = h.status_block(), buffer = h.alloc(64);
    ASSERT_EQ(h.call(k_nt_query_information, {o.handle, block, buffer, 56, 34}).eax, 0u);
    // Equality holds only because the expected file time is made of whole seconds; the host's
    // fraction of a second is dropped. The creation field at offset 0 is filled from st_ctime.
    EXPECT_EQ(guest_u64(buffer), uint64_t(st.st_ctime) * 10000000 + k_1970);
    EXPECT_EQ(guest_u64(buffer + 16), uint64_t(st.st_mtime) * 10000000 + k_1970);
    EXPECT_EQ(guest_u64(buffer + 24), guest_u64(buffer + 16));
    // 5000 bytes need two blocks of 4096.
    EXPECT_EQ(guest_u64(buffer + 32), 8192u) << "allocation: the size rounded up to 4 KB";
    EXPECT_EQ(guest_u64(buffer + 40), 5000u);
    EXPECT_EQ(guest_u32(buffer + 48), 0x80u);
    ASSERT_EQ(h.call(k_nt_query_information, {o.handle, block, buffer, 24, 5}).eax, 0u);
    EXPECT_EQ(guest_u64(buffer + 8), 5000u);
    EXPECT_EQ(guest_u32(buffer + 16), 1u);
    EXPECT_EQ(guest_u8(buffer + 21), 0u);
    // The buffer is big enough here, so the refusal is about the class and not about the length.
    EXPECT_EQ(h.call(k_nt_query_information, {o.handle, block, buffer, 64, 9}).eax, k_status_not_implemented);

    // Position and end of file through the set export.
    const uint32_t value = h.alloc(8);
    set_guest_u32(value, 1234);
    EXPECT_EQ(h.call(k_nt_set_information, {o.handle, block, value, 8, 14}).eax, 0u);
    EXPECT_EQ(guest_u32(block + 4), 0u);
    ASSERT_EQ(h.call(k_nt_query_information, {o.handle, block, buffer, 8, 14}).eax, 0u);
    EXPECT_EQ(guest_u64(buffer), 1234u);
    set_guest_u32(value, 100);
    EXPECT_EQ(h.call(k_nt_set_information, {o.handle, block, value, 8, 20}).eax, 0u);
    // Class 20 sets the end of file. The new size is checked on the host while the handle is still
    // open, so the truncation must not wait for the close.
    EXPECT_EQ(fs::file_size(file), 100u);
    EXPECT_EQ(h.call(k_nt_set_information, {o.handle, block, value, 40, 4}).eax, 0u) << "accepted, changes nothing";
    EXPECT_EQ(h.call(k_nt_set_information, {o.handle, block, value, 8, 99}).eax, k_status_not_implemented);
    // Deletion at once; the open handle still reads.
    set_guest_u32(value, 1);
    // Class 13 takes a single byte, the lowest one of the word set above, since guest words are
    // little-endian.
    EXPECT_EQ(h.call(k_nt_set_information, {o.handle, block, value, 1, 13}).eax, 0u);
    EXPECT_FALSE(fs::exists(file));
    const uint32_t data = h.alloc(4);
    // The offset has to be given: the position was set to 1234 above, which is past the end of the
    // file now that it is 100 bytes long.
    EXPECT_EQ(read_file(o.handle, data, 4, 0).information, 4u);
    EXPECT_EQ(guest_bytes(data, 4), "vvvv");
    close_handle(o.handle);

    // Attributes: read-only file, folder, and through a path.
    const opened folder = open_folder("U:\\Values");
    ASSERT_EQ(h.call(k_nt_query_information, {folder.handle, block, buffer, 24, 5}).eax, 0u);
    EXPECT_EQ(guest_u8(buffer + 21), 1u) << "a folder";
    ASSERT_EQ(h.call(k_nt_query_information, {folder.handle, block, buffer, 40, 4}).eax, 0u);
    EXPECT_EQ(guest_u32(buffer + 32), 0x10u);
    close_handle(folder.handle);
    const uint32_t record = h.alloc(56);
    EXPECT_EQ(h.call(k_nt_query_full_attributes, {h.object_attributes("U:\\VALUES\\READONLY.BIN"), record}).eax, 0u);
    // The host's mode 0444 shows as the read-only bit 0x01, and the 0x80 that the ordinary file
    // reported is absent.
    EXPECT_EQ(guest_u32(record + 48), 0x01u);
    EXPECT_EQ(guest_u64(record + 40), 1u);
    EXPECT_EQ(h.call(k_nt_query_full_attributes, {h.object_attributes("U:\\Values"), record}).eax, 0u);
    EXPECT_EQ(guest_u32(record + 48), 0x10u);
    // The four failures are kept apart: a missing name in an existing folder and an unknown drive
    // both give name not found, null object attributes give path not found, and a null record is
    // an invalid parameter.
    EXPECT_EQ(h.call(k_nt_query_full_attributes, {h.object_attributes("U:\\Values\\gone"), record}).eax,
              k_status_name_not_found);
    EXPECT_EQ(h.call(k_nt_query_full_attributes, {0, record}).eax, k_status_object_path_not_found);
    EXPECT_EQ(h.call(k_nt_query_full_attributes, {h.object_attributes("Q:\\x"), record}).eax, k_status_name_not_found);
    EXPECT_EQ(h.call(k_nt_query_full_attributes, {h.object_attributes("U:\\Values"), 0}).eax,
              k_status_invalid_parameter);
    ::testing::internal::GetCapturedStderr();
    chmod(ro.c_str(), 0644);
    fs::remove_all(user_file("Values"));
}

TEST(FileInformation, VolumeSize) {
    kernel_harness& h = kernel_harness::get();
    ::testing::internal::CaptureStderr();
    const opened o = open_folder("D:\\");
    const uint32_t block = h.status_block(), buffer = h.alloc(24);
    ASSERT_EQ(h.call(k_nt_query_volume, {o.handle, block, buffer, 24, 3}).eax, 0u);
    // Sizes are counted in units of 32 sectors of 512 bytes, 16384 bytes each. The total is capped
    // at 786432000 / 16384 = 48000 units, however large the host's disk is.
    EXPECT_LE(guest_u64(buffer), 786432000u / 16384);
    EXPECT_LE(guest_u64(buffer + 8), guest_u64(buffer));
    EXPECT_EQ(guest_u32(buffer + 16), 32u);
    EXPECT_EQ(guest_u32(buffer + 20), 512u);
    close_handle(o.handle);
    // A handle without a descriptor: made-up numbers.
    const uint32_t event = xbox_enter_handle(CreateEventA(nullptr, 1, 0, nullptr));
    ASSERT_EQ(h.call(k_nt_query_volume, {event, block, buffer, 24, 3}).eax, 0u);
    // This total lies far above the 48000 cap, so these numbers do not come from the path that
    // measures a real folder.
    EXPECT_EQ(guest_u64(buffer), 1048576u);
    EXPECT_EQ(guest_u64(buffer + 8), 524288u);
    EXPECT_EQ(guest_u32(block + 4), 24u);
    EXPECT_EQ(h.call(k_nt_query_volume, {event, block, buffer, 24, 1}).eax, k_status_not_implemented);
    // The file query refuses the same handle that the volume query answers with its made-up
    // numbers.
    EXPECT_EQ(h.call(k_nt_query_information, {event, block, buffer, 24, 5}).eax, k_status_invalid_handle);
    close_handle(event);
    ::testing::internal::GetCapturedStderr();
}

TEST(DirectoryEnumeration, SixtyFourSlotsReleasedAtClose) {
    if (vlyn_test::ran_in_fresh_process()) return;  // fills the slots
    kernel_harness& h = kernel_harness::get();
    put_host_file(game_file("Slots/a"), "a");
    put_host_file(game_file("Slots/b"), "b");
    ::testing::internal::CaptureStderr();
    std::vector<uint32_t> handles;
    // Opening takes no slot; the first query on a handle does. That is why 65 folders can be open
    // and only the 65th enumeration is refused.
    for (int i = 0; i < 65; i++) handles.push_back(open_folder("D:\\Slots").handle);
    for (int i = 0; i < 64; i++) EXPECT_EQ(next_entry(handles[i]).status, 0u) << i;
    EXPECT_EQ(xbox_dir_contexts_bound(), 64);
    EXPECT_EQ(next_entry(handles[64]).status, k_status_insufficient_resources);
    // The refused handle works once another handle is closed, so a refusal leaves no lasting mark
    // on it.
    close_handle(handles[3]);
    EXPECT_EQ(xbox_dir_contexts_bound(), 63) << "the close dropped its enumeration";
    EXPECT_EQ(next_entry(handles[64]).status, 0u);
    // An enumeration that runs out frees its slot: "..", a and b are left.
    for (int i = 0; i < 3; i++) next_entry(handles[64]);
    EXPECT_EQ(next_entry(handles[64]).status, k_status_no_more_files);
    // 64 slots were bound, less the one of handles[3], plus the one handles[64] took and gave back
    // at its end: 63.
    EXPECT_EQ(xbox_dir_contexts_bound(), 63);
    for (uint32_t handle : handles) close_handle(handle);
    EXPECT_EQ(xbox_dir_contexts_bound(), 0);
    h.reset_scratch();
    ::testing::internal::GetCapturedStderr();
    fs::remove_all(game_file("Slots"));
}

// With RECOMP_DIR_KEEPCTX a closed handle's enumeration is kept; a new
// handle (whose host object may sit where the closed one was) starts its
// own from the first entry of its own folder.
TEST(DirectoryEnumeration, AKeptEnumerationIsNeverInherited) {
    if (vlyn_test::ran_in_fresh_process()) return;  // a switch read once
    // This has to be set before the harness is first used, as the switch is read only once.
    setenv("RECOMP_DIR_KEEPCTX", "1", 1);
    kernel_harness& h = kernel_harness::get();
    for (int i = 0; i < 3; i++) put_host_file(game_file("KeepA/a" + std::to_string(i)), "a");
    for (int i = 0; i < 3; i++) put_host_file(game_file("KeepB/b" + std::to_string(i)), "b");
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < 20; round++) {
        h.reset_scratch();
        const opened a = open_folder("D:\\KeepA");
        expect_dots(a.handle);
        // Reading just one of the three files leaves the enumeration unfinished, so what is kept
        // after the close still has entries it could wrongly hand out.
        EXPECT_EQ(next_entry(a.handle).name[0], 'a');
        close_handle(a.handle);
        const opened b = open_folder("D:\\KeepB");
        expect_dots(b.handle);
        std::set<std::string> names;
        for (int i = 0; i < 3; i++) names.insert(next_entry(b.handle).name);
        // The two folders share no names, so a single "a" entry or a missing "b" entry would show
        // that the new handle had picked up the old enumeration. The repeated rounds give the host
        // the chance to reuse an address.
        EXPECT_EQ(names, (std::set<std::string>{"b0", "b1", "b2"})) << round;
        EXPECT_EQ(next_entry(b.handle).status, k_status_no_more_files);
        close_handle(b.handle);
    }
    ::testing::internal::GetCapturedStderr();
    fs::remove_all(game_file("KeepA"));
    fs::remove_all(game_file("KeepB"));
}

}  // namespace
