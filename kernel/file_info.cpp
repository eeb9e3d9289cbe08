/*
 * Answers the game's calls about files, folders, paths and volumes from host file data, and
 * carries out position, length and deletion changes. A call enters through a bridge, which reads
 * the guest stack, checks the guest spans, turns addresses into host pointers and calls the
 * matching xbox_Nt function; the result goes to g_eax and, except for the path query, a local
 * status block is handed back to the guest. The host functions work from the handle's descriptor,
 * or from a path reached below its root, and share small helpers that lay out times, sizes and
 * attributes. Folder enumeration alone keeps state between calls: a fixed table of slots under
 * s_dir_lock, each bound to one handle until the end of the folder or the release of the handle.
 */
#include "kernel/file_info.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_strings.h"
#include "kernel/kernel_log.h"
#include "kernel/paths.h"
#include "kernel/rooted_files.h"
#include "kernel/status.h"
#include "platform/handles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr uint64_t k_epoch_1601 = 0x019DB1DED53E8000ull;  // 1970-01-01 in 100 ns units since 1601
constexpr uint64_t k_ticks_per_second = 10000000;
constexpr uint32_t k_attr_read_only = 0x01, k_attr_directory = 0x10, k_attr_normal = 0x80;
// Must equal the sectors per unit times the bytes per sector that the volume query reports, since
// the unit counts are computed with it.
constexpr uint64_t k_allocation_unit = 16384;  // 32 sectors of 512 bytes
// Exactly 48000 allocation units: 786432000 / 16384.
constexpr uint64_t k_volume_cap = 786432000;
// Longest pattern kept, without its terminator; a longer mask is cut to this.
constexpr size_t k_pattern_max = 63;

// One folder enumeration, bound to the handle's host object. The slot holds
// a reference to that object, so the object cannot be freed and its
// address reused by another handle while the slot is bound. "." and ".."
// come first, then the stream's entries; an entry stays current (pending)
// until a call has returned it whole.
enum dir_phase : uint8_t { k_phase_dot, k_phase_dot_dot, k_phase_stream };
// Name and status are taken together when the entry is read, so a retry after a buffer overflow
// reports the same snapshot.
struct dir_entry {
    std::string name;
    struct stat st;
};
struct dir_context {
    // Both the free/bound mark of the slot and the key it is looked up by.
    w32_object* held = nullptr;  // null: a free slot
    DIR* stream = nullptr;       // null: none open
    char pattern[k_pattern_max + 1] = {};
    dir_phase phase = k_phase_dot;
    // False means pending holds nothing of use and the next call must read on.
    bool has_pending = false;
    dir_entry pending;
};

// Guards the whole slot table, open streams included. bound_context, next_entry and unbind do not
// lock for themselves; their callers must hold it.
std::mutex s_dir_lock;
dir_context s_dir_contexts[k_dir_context_slots];
log_counter s_volume_lines, s_stale_lines;

// Argument i as a 32-bit word, the first one at g_esp itself.
uint32_t arg(int i) { return recomp_load32(g_esp + 4 * uint32_t(i)); }
// A guest span the export may read, or store into; 0 (none) is fine.
bool readable(uint32_t address, uint64_t length) { return address == 0 || guest_span_ok(address, length); }
bool writable(uint32_t address, uint64_t length) { return address == 0 || guest_span_writable(address, length); }
// Guest address 0 has to arrive as a host null, because the host functions detect a missing buffer
// or record by testing the pointer.
void* host_or_null(uint32_t address) { return address ? guest_host(address) : nullptr; }

// The switch is looked up once, on the first call; a later change to it has no effect.
bool dbg_on() {
    static const bool on = switch_present("VLYN_DBG");
    return on;
}
bool keep_contexts() {
    static const bool on = switch_present("RECOMP_DIR_KEEPCTX");
    return on;
}

// Host seconds since 1970 as 100 ns units since 1601: 0 gives k_epoch_1601 itself and 1 gives
// 10000000 more. The signed step lets times before 1970 count backwards from there.
uint64_t file_time(time_t seconds) { return uint64_t(int64_t(seconds)) * k_ticks_per_second + k_epoch_1601; }

// Only the owner's write bit decides read-only. The normal bit stands alone, for a writable
// non-folder: mode 0644 gives 0x80, 0444 gives 0x01, and a folder with mode 0555 gives 0x11. An
// all-zero status, which next_entry can produce, gives 0x01.
uint32_t attributes_of(const struct stat& st) {
    const bool read_only = (st.st_mode & S_IWUSR) == 0;
    if (S_ISDIR(st.st_mode)) return k_attr_directory | (read_only ? k_attr_read_only : 0);
    return read_only ? k_attr_read_only : k_attr_normal;
}

// The size rounded up to whole 4096-byte blocks: 5000 becomes 8192, 4096 stays 4096 and 0 stays 0.
// It comes from the length, not from the blocks the host really uses.
uint64_t allocation_of(const struct stat& st) { return (uint64_t(st.st_size) + 4095) & ~uint64_t(4095); }

// memcpy rather than a 64-bit store, so the target needs no alignment; it comes from a guest
// address.
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Creation (status change), last access, last write and change times.
void put_times(uint8_t* p, const struct stat& st) {
    put64(p, file_time(st.st_ctime));
    put64(p + 8, file_time(st.st_atime));
    put64(p + 16, file_time(st.st_mtime));
    // The same value as the last write time; st_ctime already serves as the creation time.
    put64(p + 24, file_time(st.st_mtime));
}

// Fills all 56 bytes itself, the last four with zeros. xbox_NtQueryFullAttributesFile relies on
// that, as it does not clear the record first.
void put_network_open(uint8_t* p, const struct stat& st) {
    put_times(p, st);
    put64(p + 32, allocation_of(st));
    put64(p + 40, uint64_t(st.st_size));
    put32(p + 48, attributes_of(st));
    put32(p + 52, 0);
}

// Needs a non-null status, which the callers check first. Error returns that do not go through
// here leave the status block as it came in.
uint32_t fail(xbox_io_status* status, uint32_t result) {
    *status = {result, 0};
    return result;
}

// The handle's name goes from its folder at once (the open descriptor stays
// usable), reached below its root without links, and only while the name
// still holds the handle's own file: a name that now holds another file is
// not the game's to remove. A failure is ignored.
void remove_name_of(HANDLE file, int fd) {
    const char* path = w32_handle_path(file);
    xbox_host_place place;
    // An empty relative part means the name is the root folder itself, which is never removed.
    if (!xbox_host_place_of(path, &place) || path[place.relative_at] == '\0') return;
    const int root_fd = xbox_root_fd(place.root);
    const char* leaf;
    // Opens the folder that holds the name and points leaf at the last part of the path. The
    // parent descriptor is this function's to close; root_fd is left open.
    const int parent = root_fd >= 0 ? xbox_rooted_parent(root_fd, path + place.relative_at, &leaf) : -1;
    if (parent < 0) return;
    struct stat mine, named;
    // Device and inode together identify a file. Because the name is looked at without following
    // links, a link put in its place shows its own inode and does not match. Folders need
    // AT_REMOVEDIR, which removes only empty ones.
    if (fstat(fd, &mine) == 0 && fstatat(parent, leaf, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
        unlinkat(parent, leaf, S_ISDIR(named.st_mode) ? AT_REMOVEDIR : 0);
    close(parent);
}

// The handle value is compared with the address of the held object. Testing held first keeps a
// null handle from matching a free slot.
dir_context* bound_context(HANDLE file) {
    for (dir_context& c : s_dir_contexts)
        if (c.held && static_cast<void*>(c.held) == file) return &c;
    return nullptr;
}

// Only for a bound slot. Assigning a fresh dir_context clears held, which is what makes the slot
// free again, and also the stream pointer, so that it cannot be closed twice.
void unbind(dir_context& c) {
    if (c.stream) closedir(c.stream);
    obj_release(c.held);
    c = dir_context{};
}

// The next entry of the enumeration that matches its pattern: "." and ".."
// first, then the folder's own entries (its "." and ".." skipped), each
// with the status of the entry itself (a link is not followed; a status
// that cannot be read counts as all zeros). False at the end.
bool next_entry(dir_context& c, dir_entry* out) {
    // Entries are looked up relative to the stream's own folder, so the stream must be open before
    // next_entry is called.
    const int dir_fd = dirfd(c.stream);
    while (true) {
        const char* name;
        if (c.phase == k_phase_dot) {
            name = ".";
            // The phase moves on before the pattern is tried, so a "." that does not match is
            // passed over once and not met again.
            c.phase = k_phase_dot_dot;
        } else if (c.phase == k_phase_dot_dot) {
            name = "..";
            c.phase = k_phase_stream;
        } else {
            dirent* e = readdir(c.stream);
            if (!e) return false;
            // This points into the stream's storage, which a later readdir may overwrite; the name
            // is therefore copied into out before returning.
            name = e->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        }
        // Case is ignored: "*.SAV" finds "game.sav". "*" also matches "." and "..", while "*.sav"
        // passes over both.
        if (fnmatch(c.pattern, name, FNM_CASEFOLD) != 0) continue;
        out->name = name;
        if (fstatat(dir_fd, name, &out->st, AT_SYMLINK_NOFOLLOW) != 0) memset(&out->st, 0, sizeof out->st);
        return true;
    }
}

// The three exports of (FileHandle, IoStatusBlock, buffer, Length, class):
// the spans checked, the file held for the call, the status block copied.
typedef uint32_t (*information_call)(HANDLE, xbox_io_status*, void*, uint32_t, uint32_t);
// Gives the set call the non-const buffer type of information_call. Its address is also how
// information_bridge recognises a set, whose buffer is only read.
uint32_t set_information(HANDLE file, xbox_io_status* status, void* buffer, uint32_t length, uint32_t c) {
    return xbox_NtSetInformationFile(file, status, buffer, length, c);
}

// Bad spans are refused before the handle is resolved, and then the status block is not written. A
// null block or buffer passes the span check and reaches the host function as null, which answers
// invalid parameter.
void information_bridge(information_call call) {
    const uint32_t block = arg(1), buffer = arg(2), length = arg(3), information_class = arg(4);
    const bool buffer_ok = call == set_information ? readable(buffer, length) : writable(buffer, length);
    if (!writable(block, 8) || !buffer_ok) {
        g_eax = k_status_access_violation;
        return;
    }
    xbox_io_status st{};
    {
        // The inner scope ends the hold on the file before the status goes back to guest memory.
        guest_object_ref file(arg(0));
        g_eax = call(file.host(), block ? &st : nullptr, host_or_null(buffer), length, information_class);
    }
    if (call == set_information) st.Information = 0;
    bridge_store_io_status(block, st);
}

void bridge_NtQueryInformationFile() { information_bridge(xbox_NtQueryInformationFile); }
void bridge_NtSetInformationFile() { information_bridge(set_information); }
void bridge_NtQueryVolumeInformationFile() { information_bridge(xbox_NtQueryVolumeInformationFile); }

// The first failure wins: the path, then the record's span, then the query itself. A null record
// passes the span check and is refused by the host function.
void bridge_NtQueryFullAttributesFile() {
    const uint32_t record = arg(1);
    std::string path;
    uint32_t status = bridge_get_xbox_path(arg(0), &path);
    if (status == k_status_success && !writable(record, k_network_open_record)) status = k_status_access_violation;
    if (status == k_status_success) {
        // The length field has 16 bits, so a longer path is clamped; 65541 would otherwise wrap to
        // 5. The query reads the buffer as a terminated string and does not use this length.
        const xbox_ansi_string name{uint16_t(std::min<size_t>(path.size(), 0xFFFF)), 0, path.c_str()};
        const xbox_object_attributes host_attributes{nullptr, &name, 0};
        status = xbox_NtQueryFullAttributesFile(&host_attributes, host_or_null(record));
    }
    g_eax = status;
}

// Arguments 1 to 3 and 7 are not looked at; the host function gets none for the event and the APC
// pair.
void bridge_NtQueryDirectoryFile() {
    const uint32_t block = arg(4), buffer = arg(5), length = arg(6), mask = arg(8);
    // Only the low byte of the restart flag counts, so 0x100 is false.
    const bool restart = (arg(9) & 0xFF) != 0;
    std::string mask_text;
    bool mask_buffer = false;
    if (!writable(block, 8) || !writable(buffer, length) ||
        xbox_read_guest_string(mask, &mask_text, &mask_buffer) != k_status_success) {
        g_eax = k_status_access_violation;
        return;
    }
    // Three cases stay distinct: no mask at all is passed as null below, a mask without a buffer
    // keeps a null Buffer, and otherwise the copied text is used. The first two both end up as
    // "*".
    const xbox_ansi_string mask_record{uint16_t(mask_text.size()), uint16_t(mask_text.size() + 1),
                                       mask_buffer ? mask_text.c_str() : nullptr};
    xbox_io_status st{};
    {
        guest_object_ref file(arg(0));
        g_eax = xbox_NtQueryDirectoryFile(file.host(), nullptr, 0, 0, block ? &st : nullptr, host_or_null(buffer),
                                          length, mask ? &mask_record : nullptr, restart);
    }
    bridge_store_io_status(block, st);
}

}  // namespace

// A row holds the export's ordinal, the bridge that reads the guest stack, and the host function
// that the bridge ends in.
const kernel_bridge_row k_file_info_bridges[] = {
    {207, bridge_NtQueryDirectoryFile, reinterpret_cast<void*>(xbox_NtQueryDirectoryFile)},
    {210, bridge_NtQueryFullAttributesFile, reinterpret_cast<void*>(xbox_NtQueryFullAttributesFile)},
    {211, bridge_NtQueryInformationFile, reinterpret_cast<void*>(xbox_NtQueryInformationFile)},
    {218, bridge_NtQueryVolumeInformationFile, reinterpret_cast<void*>(xbox_NtQueryVolumeInformationFile)},
    {226, bridge_NtSetInformationFile, reinterpret_cast<void*>(xbox_NtSetInformationFile)},
};
const size_t k_file_info_bridge_count = sizeof k_file_info_bridges / sizeof k_file_info_bridges[0];

// The class is settled before the length is compared, so an unknown class answers not implemented
// whatever the buffer size, and a short buffer is left untouched.
uint32_t xbox_NtQueryInformationFile(HANDLE file, xbox_io_status* status, void* buffer, uint32_t length,
                                     uint32_t information_class) {
    if (!status || !buffer) return k_status_invalid_parameter;
    const int fd = w32_handle_fd(file);
    if (fd < 0) return k_status_invalid_handle;
    auto* p = static_cast<uint8_t*>(buffer);
    // Handled ahead of the others because the position does not come from fstat.
    if (information_class == FilePositionInformation) {
        if (length < k_position_record) return fail(status, k_status_info_length_mismatch);
        const int64_t position = xbox_file_position(file, fd);
        if (position < 0) return k_status_unsuccessful;
        put64(p, uint64_t(position));
        *status = {k_status_success, k_position_record};
        return k_status_success;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return k_status_unsuccessful;
    uint32_t size;
    switch (information_class) {
    case FileNetworkOpenInformation: size = k_network_open_record; break;
    case FileStandardInformation: size = k_standard_record; break;
    case FileBasicInformation: size = k_basic_record; break;
    default:
        xbox_log(XBOX_LOG_WARN, "FILE", "NtQueryInformationFile: unhandled class %d", int(information_class));
        return k_status_not_implemented;
    }
    if (length < size) return fail(status, k_status_info_length_mismatch);
    // Clears the bytes no field covers: 22 and 23 of the standard record, 36 to 39 of the basic
    // one.
    memset(p, 0, size);
    if (information_class == FileNetworkOpenInformation) {
        put_network_open(p, st);
    } else if (information_class == FileStandardInformation) {
        put64(p, allocation_of(st));
        put64(p + 8, uint64_t(st.st_size));
        put32(p + 16, uint32_t(st.st_nlink));
        p[20] = 0;  // delete pending
        p[21] = S_ISDIR(st.st_mode) ? 1 : 0;
    } else {
        put_times(p, st);
        put32(p + 32, attributes_of(st));
    }
    *status = {k_status_success, size};
    return k_status_success;
}

uint32_t xbox_NtSetInformationFile(HANDLE file, xbox_io_status* status, const void* buffer, uint32_t length,
                                   uint32_t information_class) {
    if (!status || !buffer) return k_status_invalid_parameter;
    const int fd = w32_handle_fd(file);
    if (fd < 0) return k_status_invalid_handle;
    if (dbg_on())
        fprintf(stderr, "  [FILE] NtSetInformationFile class %d len %u fd %d\n", int(information_class), length, fd);
    const auto* p = static_cast<const uint8_t*>(buffer);
    int64_t value = 0;
    xbox_host_place place;
    // True for a file below the game root, where deletion and length changes are refused; moving
    // the position and setting basic information still work there. A path that belongs to no root
    // counts as not on the disc.
    const bool on_disc = xbox_host_place_of(w32_handle_path(file), &place) && place.root == k_game_root;
    switch (information_class) {
    case FileBasicInformation:
        if (length < k_basic_record) return fail(status, k_status_info_length_mismatch);
        break;  // accepted; the host keeps its own times
    case FileDispositionInformation:
        if (length < 1) return fail(status, k_status_info_length_mismatch);
        // A zero flag succeeds even on the disc, and changes nothing: a name removed by an earlier
        // call does not come back.
        if (p[0] && on_disc) return fail(status, k_status_media_write_protected);
        if (p[0]) remove_name_of(file, fd);
        break;
    case FilePositionInformation:
    case FileEndOfFileInformation:
        if (length < 8) return fail(status, k_status_info_length_mismatch);
        if (information_class == FileEndOfFileInformation && on_disc)
            return fail(status, k_status_media_write_protected);
        memcpy(&value, p, 8);
        // The two calls report failure in opposite ways: the position setter returns false,
        // ftruncate returns non-zero. ftruncate extends a shorter file with zeros, leaves the
        // position alone and fails on a negative length.
        if (information_class == FilePositionInformation ? !xbox_set_file_position(file, fd, value)
                                                         : ftruncate(fd, off_t(value)) != 0)
            return k_status_unsuccessful;
        break;
    default:
        fprintf(stderr, "  [FILE] NtSetInformationFile: unhandled class %d\n", int(information_class));
        fflush(stderr);
        return k_status_not_implemented;
    }
    // Only Status is written on success, so a direct caller's Information keeps its old value; the
    // bridge hands back zero.
    status->Status = k_status_success;
    return k_status_success;
}

uint32_t xbox_NtQueryVolumeInformationFile(HANDLE file, xbox_io_status* status, void* buffer, uint32_t length,
                                           uint32_t information_class) {
    if (!status || !buffer) return k_status_invalid_parameter;
    if (information_class != FileFsSizeInformation) {
        xbox_log(XBOX_LOG_WARN, "FILE", "NtQueryVolumeInformationFile: unhandled class %d", int(information_class));
        return k_status_not_implemented;
    }
    if (length < k_fs_size_record) return fail(status, k_status_info_length_mismatch);
    auto* p = static_cast<uint8_t*>(buffer);
    // 32 sectors of 512 bytes make one unit of 16384; changing either means changing
    // k_allocation_unit too.
    put32(p + 16, 32);
    put32(p + 20, 512);
    const int fd = w32_handle_fd(file);
    // Used when the handle has no descriptor or the host query fails; the call still succeeds. In
    // units of 16384 bytes they stand for 16 GiB in total and 8 GiB available.
    uint64_t total = 0x100000, available = 0x80000;
    struct statvfs vfs;
    if (fd >= 0 && fstatvfs(fd, &vfs) == 0) {
        // On a host volume of 100 GB the total becomes the cap, 48000 units. Free space is then
        // limited to that total, so with 60 GB free the game also sees 48000 available, never more
        // than the total.
        const uint64_t bytes = std::min<uint64_t>(uint64_t(vfs.f_frsize) * vfs.f_blocks, k_volume_cap);
        const uint64_t free_bytes = std::min<uint64_t>(uint64_t(vfs.f_frsize) * vfs.f_bavail, bytes);
        total = bytes / k_allocation_unit;
        available = free_bytes / k_allocation_unit;
    }
    put64(p, total);
    put64(p + 8, available);
    if (s_volume_lines.take(12)) {
        const char* path = w32_handle_path(file);
        fprintf(stderr, "  [FILE] free space on %s: %llu of %llu units of %u bytes%s\n", path ? path : "?",
                static_cast<unsigned long long>(available), static_cast<unsigned long long>(total),
                unsigned(k_allocation_unit), fd < 0 ? " (no fd: made-up numbers)" : "");
    }
    *status = {k_status_success, k_fs_size_record};
    return k_status_success;
}

// There is no length parameter: record must have room for k_network_open_record bytes. It is
// written only on success.
uint32_t xbox_NtQueryFullAttributesFile(const xbox_object_attributes* attributes, void* record) {
    if (!record) return k_status_invalid_parameter;
    if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer)
        return k_status_object_path_not_found;
    char host[k_host_path_max];
    xbox_host_place place;
    // A non-zero status means the path could not be translated, and it is returned as it is. On
    // success, place says which root the path is under and where its relative part starts.
    if (const uint32_t status = xbox_translate_path(attributes->ObjectName->Buffer, host, sizeof host, false, &place))
        return status;
    // The entry itself, reached below its root: a link is not followed.
    struct stat st;
    const int root_fd = xbox_root_fd(place.root);
    if (root_fd < 0) return k_status_name_not_found;
    // ELOOP marks a link met on the way to the entry; it is denied, like an entry that is a link
    // itself. Other failures read as a missing name.
    if (xbox_rooted_stat(root_fd, host + place.relative_at, &st) != 0)
        return errno == ELOOP ? k_status_access_denied : k_status_name_not_found;
    if (S_ISLNK(st.st_mode)) return k_status_access_denied;
    put_network_open(static_cast<uint8_t*>(record), st);
    return k_status_success;
}

uint32_t xbox_NtQueryDirectoryFile(HANDLE file, HANDLE, uint32_t, uint32_t, xbox_io_status* status, void* buffer,
                                   uint32_t length, const xbox_ansi_string* mask, bool restart_scan) {
    if (!status || !buffer) return k_status_invalid_parameter;
    if (length < k_directory_header) return fail(status, k_status_info_length_mismatch);
    xbox_watch_file_closes();
    // The mask need not be terminated: counting stops at its Length or at the first zero byte. No
    // mask, no buffer and an empty text all give 0, which selects "*" below.
    const size_t mask_length = mask && mask->Buffer ? strnlen(mask->Buffer, mask->Length) : 0;

    // A copy taken under the lock. The game's buffer is filled from it after the lock is released,
    // when another call or a close may already have changed the slot.
    dir_entry entry;
    {
        std::unique_lock<std::mutex> hold(s_dir_lock);
        dir_context* c = bound_context(file);
        if (!c) {
            for (dir_context& free_slot : s_dir_contexts)
                if (!free_slot.held) {
                    c = &free_slot;
                    break;
                }
            // With all 64 slots bound, a further handle is refused until an enumeration ends or
            // its handle is released.
            if (!c) return k_status_insufficient_resources;
            // Takes the reference that keeps the slot's key valid. If it fails, held stays null
            // and the slot is still free.
            c->held = obj_get(file);
            if (!c->held) return k_status_invalid_handle;
        }
        // The pattern is fixed when the stream opens. One given later without a restart is only
        // logged, and the enumeration goes on with the old pattern.
        if (c->stream && !restart_scan && mask_length && s_stale_lines.take(8))
            fprintf(stderr, "  [DIR] stale enumeration on handle %p: new pattern '%.*s', old '%s'\n", file,
                    int(mask_length), mask->Buffer, c->pattern);
        // The slot stays bound; the block below opens a new stream and resets the pattern, phase
        // and pending entry. A restart without a mask therefore lists everything instead of
        // reusing the earlier pattern.
        if (restart_scan && c->stream) {
            closedir(c->stream);
            c->stream = nullptr;
        }
        if (!c->stream) {
            const int fd = w32_handle_fd(file);
            // From here a failed open leaves the slot bound without a stream, so the next call on
            // the handle tries again.
            if (fd < 0 || !w32_handle_path(file)) return k_status_unsuccessful;
            // A stream of its own on the handle's folder (not on its path,
            // which could have been swapped since the open).
            const int dir_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // On success the stream owns dir_fd and closedir closes it; when fdopendir fails the
            // descriptor is still ours, hence the close below.
            c->stream = dir_fd >= 0 ? fdopendir(dir_fd) : nullptr;
            if (!c->stream) {
                if (dir_fd >= 0) close(dir_fd);
                return fail(status, k_status_no_more_files);
            }
            // Leaves room for the terminator: of a 70-character mask the first 63 are used. The
            // terminator also cuts off what a longer earlier pattern left behind.
            size_t n = std::min(mask_length, k_pattern_max);
            if (n)
                memcpy(c->pattern, mask->Buffer, n);
            else
                c->pattern[n++] = '*';
            c->pattern[n] = '\0';
            c->phase = k_phase_dot;
            c->has_pending = false;
        }
        if (!c->has_pending) {
            if (!next_entry(*c, &c->pending)) {
                // The slot is given back at the end of the folder, without waiting for the close.
                // Another call on the same handle binds a slot anew and starts from "." again.
                unbind(*c);
                return fail(status, k_status_no_more_files);
            }
            c->has_pending = true;
        }
        // With a buffer of 80 bytes a 16-character name just fits (64 + 16) and is consumed; a
        // 20-character name needs 84 and stays pending.
        entry = c->pending;
        // Returned whole, the entry is consumed; a name that does not fit
        // stays current, so a retry with a larger buffer gets it.
        if (k_directory_header + entry.name.size() <= length) c->has_pending = false;
    }

    const struct stat& st = entry.st;
    const std::string& name = entry.name;
    auto* p = static_cast<uint8_t*>(buffer);
    // The length check at the top guarantees room for the 64-byte header. Clearing the whole
    // buffer leaves the first 8 bytes, which no field below sets, and everything after the name at
    // zero.
    memset(p, 0, length);
    put_times(p + 8, st);
    // Here the size comes before the allocation, the reverse of the network-open and standard
    // records.
    put64(p + 40, uint64_t(st.st_size));
    put64(p + 48, allocation_of(st));
    put32(p + 56, attributes_of(st));
    // The full length of the name without a terminator, even when the name itself does not fit.
    put32(p + 60, uint32_t(name.size()));
    const uint64_t whole = k_directory_header + name.size();
    if (dbg_on()) {
        const char* path = w32_handle_path(file);
        fprintf(stderr, "  [DIR] %s: %s size=%lld attrs=0x%X (hdr %u, len %u)\n", path ? path : "?", name.c_str(),
                static_cast<long long>(st.st_size), attributes_of(st), k_directory_header, length);
    }
    // The header is already filled in at this point, so on overflow the game gets everything but
    // the name, and the size to retry with.
    if (whole > length) {
        *status = {k_status_buffer_overflow, whole};
        return k_status_buffer_overflow;
    }
    memcpy(p + k_directory_header, name.data(), name.size());
    *status = {k_status_success, whole};
    return k_status_success;
}

// Does nothing for a handle without a slot. Otherwise it closes the stream and drops the slot's
// reference to the object, under the lock so that it cannot cut into a running lookup.
void xbox_dir_context_release(HANDLE file) {
    if (keep_contexts()) return;
    std::lock_guard<std::mutex> hold(s_dir_lock);
    for (dir_context& c : s_dir_contexts)
        if (c.held && static_cast<void*>(c.held) == file) unbind(c);
}

int xbox_dir_contexts_bound() {
    std::lock_guard<std::mutex> hold(s_dir_lock);
    int n = 0;
    for (const dir_context& c : s_dir_contexts) n += c.held != nullptr;
    return n;
}
