// The file exports called as the game calls them, and small host-side
// helpers, for the tests of paths, files and file information.
#pragma once

#include "tests/kernel/harness.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace file_calls {

namespace fs = std::filesystem;

// These numbers are export ordinals, the first argument of kernel_harness::call. They count from
// 1, one above the dispatcher's slot index.
inline constexpr uint32_t k_nt_close = 187, k_nt_create_file = 190, k_nt_delete_file = 195, k_nt_ioctl = 196;
inline constexpr uint32_t k_nt_open_file = 202, k_nt_query_directory = 207, k_nt_query_full_attributes = 210;
inline constexpr uint32_t k_nt_query_information = 211, k_nt_query_volume = 218, k_nt_read_file = 219;
inline constexpr uint32_t k_nt_set_information = 226, k_nt_write_file = 236;
inline constexpr uint32_t k_read = 0x80000000u, k_write = 0x40000000u, k_read_write = k_read | k_write;
inline constexpr int64_t k_no_offset = INT64_MIN;  // no ByteOffset word at all

struct opened {
    uint32_t status;
    uint32_t handle;
    uint32_t information;
};
struct transferred {
    uint32_t status;
    uint32_t information;
};

// Makes the call with guest-side copies of everything it points to: the handle word, the status
// block and the object attributes all come from the harness's scratch memory. A failed open is
// only visible in the returned status, so callers check that before they use the handle.
inline opened open_console(const std::string& path, uint32_t disposition, uint32_t options = 0,
                           uint32_t access = k_read_write) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t out = h.alloc(4), block = h.status_block(), attributes = h.object_attributes(path);
    const uint32_t status =
        h.call(k_nt_create_file, {out, access, attributes, block, 0, 0x80, 0, disposition, options}).eax;
    return {status, guest_u32(out), guest_u32(block + 4)};
}

inline opened open_folder(const std::string& path, uint32_t disposition = 1) {
    return open_console(path, disposition, 1, k_read);
}

inline void close_handle(uint32_t handle) { kernel_harness::get().call(k_nt_close, {handle}); }

// One body for reading and writing, since both exports take the same eight arguments in the same
// order. Event, APC and context default to 0 for a plain call.
inline transferred file_io(bool write, uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset,
                           uint32_t event = 0, uint32_t apc = 0, uint32_t context = 0) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t block = h.status_block();
    uint32_t at = 0;
    // With k_no_offset the argument stays a null pointer, which is a different request from a
    // pointer to offset 0.
    if (offset != k_no_offset) {
        at = h.alloc(8);
        // The offset is stored low word first: 0x100000002 becomes 2 at the address and 1 four
        // bytes on. Going through uint64_t keeps the shift well defined for negative offsets.
        set_guest_u32(at, uint32_t(uint64_t(offset)));
        set_guest_u32(at + 4, uint32_t(uint64_t(offset) >> 32));
    }
    const uint32_t status =
        h.call(write ? k_nt_write_file : k_nt_read_file, {handle, event, apc, context, block, buffer, length, at}).eax;
    // The first word of the status block must repeat the returned status, so each transfer made
    // through this helper checks that too, failed ones included.
    EXPECT_EQ(guest_u32(block), status);
    return {status, guest_u32(block + 4)};
}

inline transferred read_file(uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset = k_no_offset) {
    return file_io(false, handle, buffer, length, offset);
}
inline transferred write_file(uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset = k_no_offset) {
    return file_io(true, handle, buffer, length, offset);
}

// The explicit length keeps zero bytes in the copy.
inline std::string guest_bytes(uint32_t address, uint32_t length) {
    return std::string(reinterpret_cast<const char*>(guest_host(address)), length);
}

// A file that cannot be opened gives an empty string, just like an empty file, so test for
// existence separately where that matters.
inline std::string host_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_host_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry below a folder, by relative path: a file's bytes, "/" for a
// folder, "-> target" for a symbolic link (not followed).
inline std::map<std::string, std::string> folder_snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        // Links are tested first because is_directory follows them, and a link to a folder would
        // otherwise be recorded as "/".
        if (it->is_symlink())
            entries[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            entries[rel] = "/";
        else
            entries[rel] = host_file(it->path());
    }
    return entries;
}

}  // namespace file_calls
