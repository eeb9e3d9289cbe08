/*
 * Carries file requests from the guest to host descriptors and back. A bridge takes its arguments
 * from guest memory, checks the spans it will touch, calls the host function for the export,
 * stores the status block and puts the result in g_eax. An open translates the console path, opens
 * below a root's descriptor and wraps that descriptor in a handle, with a table entry holding the
 * position of plain files. Reads, writes and position queries look that entry up first and fall
 * back to the descriptor's own position. The entry goes when the guest handle closes, so the close
 * hook must be in place before an entry is made.
 */
#include "kernel/files.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "kernel/apcs.h"
#include "kernel/file_info.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_lock.h"
#include "kernel/guest_strings.h"
#include "kernel/kernel_log.h"
#include "kernel/paths.h"
#include "kernel/rooted_files.h"
#include "kernel/status.h"
#include "kernel/thunk_dispatch.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/waits.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

std::atomic<int32_t> g_fscache_pages{16};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr size_t k_last_host_path_chars = 260;
// The per-read line: the first reads of a run, then every 10,000th.
constexpr uint64_t k_read_lines_first = 200, k_read_lines_every = 10000;

std::atomic<xbox_file_open_hook_fn> s_open_hook{nullptr};
std::atomic<xbox_file_apc_queue_fn> s_apc_queue{nullptr};
std::atomic<uint32_t> g_xbox_last_file_error{0};
thread_local char16_t t_last_host_path[k_last_host_path_chars];
log_counter s_read_lines;

// The files the game opens are kept here with their descriptor and their
// position (not the descriptor's): a read or write at a given offset is
// then one system call (pread, pwrite) that still leaves the position after
// its bytes, as a read at the position does. An entry holds a reference to
// its file's object, so its key cannot name another object and its
// descriptor stays open while anyone uses the entry. The position is
// written back into the descriptor when a guest handle of the file closes;
// a file without an entry (appending files, handles of other kinds) uses
// the descriptor's own position.
struct kept_file {
    w32_object* held;
    // Borrowed from the held object: the destructor gives back only the reference and never closes
    // this descriptor itself.
    int fd;
    // Never negative, since a negative start tells a transfer to use the descriptor's own
    // position. Relaxed access is enough because the number guards no other data; the entry itself
    // is published under s_kept_lock.
    std::atomic<int64_t> position{0};

    kept_file(w32_object* o, int d) : held(o), fd(d) {}
    ~kept_file() { obj_release(held); }
    // A copy would release the same reference a second time.
    kept_file(const kept_file&) = delete;
    kept_file& operator=(const kept_file&) = delete;
};
std::mutex s_kept_lock;
// Shared pointers let a transfer already under way go on using its entry, and the open descriptor
// behind it, after another thread has taken the entry out of the table.
std::unordered_map<const void*, std::shared_ptr<kept_file>> s_kept;

// Does nothing for a handle without a descriptor. The entry is built before the lock is taken, so
// if the key is already present the spare one is destroyed after the lock is dropped, and its
// obj_release never runs under s_kept_lock.
void keep_file(HANDLE file) {
    const int fd = w32_handle_fd(file);
    w32_object* held = fd >= 0 ? obj_get(file) : nullptr;
    if (!held) return;
    auto entry = std::make_shared<kept_file>(held, fd);
    std::lock_guard<std::mutex> hold(s_kept_lock);
    s_kept.try_emplace(file, std::move(entry));
}

std::shared_ptr<kept_file> kept_file_of(HANDLE file) {
    std::lock_guard<std::mutex> hold(s_kept_lock);
    auto it = s_kept.find(file);
    return it == s_kept.end() ? nullptr : it->second;
}

// Takes the entry out under the lock but writes the position back and drops the reference outside
// it, so neither the system call nor a final release holds up other files. The local pointer keeps
// the descriptor open until lseek has run. A handle without an entry is left alone, so calling
// this twice does no harm.
void forget_file(HANDLE file) {
    std::shared_ptr<kept_file> kept;
    {
        std::lock_guard<std::mutex> hold(s_kept_lock);
        auto it = s_kept.find(file);
        if (it == s_kept.end()) return;
        kept = std::move(it->second);
        s_kept.erase(it);
    }
    lseek(kept->fd, kept->position.load(relaxed), SEEK_SET);
}

// The file's kept entry (null when it has none) and its descriptor
// (negative for a handle that is not a file).
int file_descriptor(HANDLE file, std::shared_ptr<kept_file>* kept) {
    *kept = kept_file_of(file);
    return *kept ? (*kept)->fd : w32_handle_fd(file);
}

// The status pointer must not be null; the read and write functions refuse a null one before they
// get here. Information becomes 0, so a failed transfer never reports bytes.
uint32_t failed(xbox_io_status* status, uint32_t result) {
    *status = {result, 0};
    return result;
}

// Where a transfer starts: the offset given (not negative), else the kept
// position; -1 for the descriptor's own position.
int64_t transfer_start(const kept_file* kept, const int64_t* offset) {
    // A negative offset counts as none given: -2 with a kept position of 500 starts the transfer
    // at 500.
    if (offset && *offset >= 0) return *offset;
    return kept ? kept->position.load(relaxed) : -1;
}

// The position after a transfer: kept, or set in the descriptor.
void leave_position(kept_file* kept, int fd, int64_t position) {
    // With an entry the descriptor's own position is left stale on purpose; forget_file brings it
    // up to date at close.
    if (kept)
        kept->position.store(position, relaxed);
    else
        lseek(fd, position, SEEK_SET);
}

// A guest handle of a file closes (before its host handle is closed).
void file_handle_closing(HANDLE file) {
    xbox_dir_context_release(file);
    forget_file(file);
}

// Argument 0 is the word at g_esp itself and argument 3 the word at g_esp + 12, so g_esp must
// still be as it was on entry to the bridge.
uint32_t arg(int i) { return recomp_load32(g_esp + 4 * uint32_t(i)); }

bool dbg_on() {
    // The switch is looked up once, at the first call, and the answer kept for the rest of the
    // run.
    static const bool on = switch_present("VLYN_DBG");
    return on;
}

int disposition_flags(uint32_t disposition) {
    switch (disposition) {
    case FILE_SUPERSEDE: return O_CREAT | O_TRUNC;
    case FILE_CREATE: return O_CREAT | O_EXCL;
    case FILE_OPEN_IF: return O_CREAT;
    case FILE_OVERWRITE: return O_TRUNC;
    case FILE_OVERWRITE_IF: return O_CREAT | O_TRUNC;
    // FILE_OPEN lands here, as does a value outside the known set: the file must exist and keeps
    // its contents.
    default: return 0;
    }
}

uint32_t open_error_status(int error, bool directory) {
    switch (error) {
    case EPERM:
    case EACCES:
    case ELOOP:  // a symbolic link on the way: never followed
    case EXDEV: return k_status_access_denied;
    case ENOENT:
    case ENXIO: return k_status_name_not_found;  // ENXIO: a FIFO, socket or device, never waited on
    case ENOMEM: return k_status_no_memory;
    case EEXIST: return k_status_object_name_collision;
    // Some part of the path is not a folder. When a folder was asked for, that is reported as the
    // fault of the name itself, otherwise as a fault of the path leading to it.
    case ENOTDIR: return directory ? k_status_not_a_directory : k_status_object_path_not_found;
    default: return k_status_unsuccessful;
    }
}

// Returns the raw character pointer and ignores the lengths, so the buffer has to be
// zero-terminated.
const char* console_name(const xbox_object_attributes* attributes) {
    if (!attributes || !attributes->ObjectName) return nullptr;
    return attributes->ObjectName->Buffer;
}

bool asks_write(uint32_t access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

// A descriptor for what a disposition and access ask, reached from the
// root's descriptor without following links: a folder read-only (made
// first for the creating dispositions), a file read-write when anything may
// write. The game folder is a disc: what would write, create or truncate
// there is refused (media write protected), touching nothing; an open that
// creates only when the name is missing opens an existing name read-only.
// -1 with errno, or -1 with *refused set to the status.
int open_host(const char* relative, xbox_root_kind root, uint32_t access, uint32_t disposition, uint32_t options,
              uint32_t* refused) {
    *refused = k_status_success;
    const int root_fd = xbox_root_fd(root);
    if (root_fd < 0) {
        // Set by hand because no system call has failed here, and the caller turns errno into the
        // status: a root without a descriptor reads as name not found.
        errno = ENOENT;
        return -1;
    }
    const bool disc = root == k_game_root;
    const bool creates_if_missing = disposition == FILE_OPEN_IF;
    if (options & FILE_DIRECTORY_FILE) {
        if (disc && disposition == FILE_CREATE) {
            *refused = k_status_media_write_protected;
            return -1;
        }
        if (!disc && (disposition == FILE_CREATE || creates_if_missing)) {
            const char* leaf;
            const int parent = xbox_rooted_parent(root_fd, relative, &leaf);
            if (parent >= 0) {
                // The result is not looked at, because the open below decides the outcome: it
                // succeeds on a folder that was there already and fails with its own errno if none
                // could be made.
                mkdirat(parent, leaf, 0755);  // an existing one is fine
                close(parent);
            }
        }
        const int fd = xbox_rooted_open(root_fd, relative, O_RDONLY | O_DIRECTORY, 0);
        // On the disc a missing folder cannot be made, so the open-or-create case reports write
        // protection instead of a missing name. Other errors keep their errno.
        if (fd < 0 && disc && creates_if_missing && errno == ENOENT) *refused = k_status_media_write_protected;
        return fd;
    }
    int extra = disposition_flags(disposition);
    if (disc) {
        // Supersede, overwrite and overwrite-if are caught by O_TRUNC, and create by its own test.
        // FILE_OPEN_IF carries only O_CREAT and passes, so an existing disc file can still be
        // opened with it.
        if (asks_write(access) || (extra & O_TRUNC) || disposition == FILE_CREATE) {
            *refused = k_status_media_write_protected;
            return -1;
        }
        const int fd = xbox_rooted_open(root_fd, relative, O_RDONLY, 0);
        if (fd < 0 && creates_if_missing && errno == ENOENT) *refused = k_status_media_write_protected;
        return fd;
    }
    // Creating or truncating dispositions get a read-write descriptor even when only read access
    // was asked, since O_TRUNC on a read-only open has no defined result in POSIX.
    const bool writes = asks_write(access) || (extra & (O_CREAT | O_TRUNC)) != 0;
    int flags = (writes ? O_RDWR : O_RDONLY) | extra;
    // Such a file gets no kept entry at open, because the host moves every write to the end and a
    // position held here would not match.
    if (access & FILE_APPEND_DATA) flags |= O_APPEND;
    return xbox_rooted_open(root_fd, relative, flags, 0644);
}

// Whole transfers: a regular file gives short counts only at its end.
template <class Op>
ssize_t transfer_all(Op op, size_t length) {
    // The operation is handed the count moved so far and must continue from there. An interrupted
    // call is repeated, a zero ends the loop, and an error after some bytes returns those bytes,
    // so -1 means that nothing was moved. A length of 0 returns 0 without any call.
    size_t done = 0;
    while (done < length) {
        const ssize_t n = op(done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? ssize_t(done) : -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

bool apc_inline() {
    static const bool on = switch_present("RECOMP_APC_INLINE");
    return on;
}

// After every read and write, whatever the outcome: the event set, the
// completion routine queued (or run at once).
void bridge_complete_file_io(uint32_t event, uint32_t routine, uint32_t context, uint32_t status_block) {
    if (event) {
        // The reference holds the event's host object while it is being signalled; a guest handle
        // that resolves to no object is passed over.
        guest_object_ref e(event);
        if (e.host()) SetEvent(e.host());
    }
    if (!routine) return;
    // Acquire pairs with the release store in xbox_set_file_apc_queue, so whatever the installer
    // set up before storing the pointer is visible before the queue is called.
    const xbox_file_apc_queue_fn queue = s_apc_queue.load(std::memory_order_acquire);
    if (apc_inline() || !queue) {
        deliver_one_apc(routine, context, status_block);
        return;
    }
    const int pending = queue(routine, context, status_block);
    if (pending < 0) {
        fprintf(stderr, "  [KERNEL] APC ring full; delivering 0x%08X inline\n", routine);
        deliver_one_apc(routine, context, status_block);
        return;
    }
    if (dbg_on()) fprintf(stderr, "  [APC] queued routine=0x%08X ctx=0x%08X (pending %d)\n", routine, context, pending);
}

// Address 0 means the guest left an optional argument out, which is allowed; any other address
// must have its whole span writable.
bool writable_or_null(uint32_t address, uint64_t length) {
    return address == 0 || guest_span_writable(address, length);
}
bool readable_or_null(uint32_t address, uint64_t length) { return address == 0 || guest_span_ok(address, length); }

enum create_kind { k_nt_create, k_nt_open, k_io_create };

// The common body of NtCreateFile, NtOpenFile and IoCreateFile.
void bridge_create_file_impl(create_kind kind) {
    // NtOpenFile has a shorter list than the other two: share and options are its arguments 4 and
    // 5, where the others hold the allocation size and the file attributes. Argument 4 of the
    // longer form is not read.
    const uint32_t out = arg(0), access = arg(1), attributes = arg(2), block = arg(3);
    const uint32_t share = kind == k_nt_open ? arg(4) : arg(6);
    const uint32_t disposition = kind == k_nt_open ? FILE_OPEN : arg(7);
    const uint32_t options = kind == k_nt_open ? arg(5) : arg(8);
    const uint32_t file_attributes = kind == k_nt_open ? 0 : arg(5);
    xbox_io_status st{};
    uint32_t status = k_status_success;
    // Nothing is opened that could not be handed back.
    if (out == 0)
        status = k_status_invalid_parameter;
    else if (!guest_span_writable(out, 4) || !writable_or_null(block, 8))
        status = k_status_access_violation;
    std::string path;
    if (status == k_status_success) status = bridge_get_xbox_path(attributes, &path);
    if (status == k_status_success) {
        // A path of 10 characters gives lengths 10 and 11, the second counting the terminator.
        // Both stop at 0xFFFF because the fields are 16 bits wide; the host function reads the
        // path through the pointer, so the cap does not shorten it.
        const xbox_ansi_string name{uint16_t(std::min<size_t>(path.size(), 0xFFFF)),
                                    uint16_t(std::min<size_t>(path.size() + 1, 0xFFFF)), path.c_str()};
        const xbox_object_attributes host_attributes{nullptr, &name, 0};
        HANDLE h = nullptr;
        status =
            xbox_NtCreateFile(&h, access, &host_attributes, &st, nullptr, file_attributes, share, disposition, options);
        if (status == k_status_success) {
            status = bridge_write_handle(out, h);
            if (status != k_status_success) {
                // The table entry would otherwise outlive the handle and keep the descriptor open
                // through its own reference. That same reference is why the position can still be
                // written back here.
                forget_file(h);  // the host handle is closed
                st = {status, 0};
            }
        }
    } else {
        st = {status, 0};
    }
    bridge_store_io_status(block, st);
    g_eax = status;
    if (kind != k_nt_create) return;

    if (status == k_status_success && switch_present("RECOMP_FMV_HOST")) {
        char video[k_last_host_path_chars];
        size_t n = 0;
        for (; n + 1 < sizeof video && t_last_host_path[n]; n++) video[n] = char(t_last_host_path[n]);
        video[n] = '\0';
        if (n >= 5 && strcasecmp(video + n - 4, ".wmv") == 0 && xbox_VideoIsPlaying() == 0) xbox_VideoPlayFile(video);
    }
    if (status == k_status_success) {
        fprintf(stderr, "  [FILE] -> 0x%08X\n", status);
    } else {
        const uint32_t error = xbox_LastFileError();
        fprintf(stderr, "  [FILE] -> 0x%08X FAILED (win32 err=%u%s)\n", status, error,
                error == 2    ? " ERROR_FILE_NOT_FOUND"
                : error == 3  ? " ERROR_PATH_NOT_FOUND"
                : error == 32 ? " ERROR_SHARING_VIOLATION"
                              : "");
    }
    fflush(stderr);
}

void bridge_NtCreateFile() { bridge_create_file_impl(k_nt_create); }
void bridge_NtOpenFile() { bridge_create_file_impl(k_nt_open); }
void bridge_IoCreateFile() { bridge_create_file_impl(k_io_create); }

// The common body of NtReadFile and NtWriteFile. The file's host object is
// held for the whole call: an NtClose on another thread cannot free it.
void bridge_file_io(bool write) {
    // All arguments are read up front, since a completion routine run inline is guest code and may
    // change the guest stack.
    const uint32_t handle = arg(0), event = arg(1), routine = arg(2), context = arg(3), block = arg(4);
    const uint32_t buffer = arg(5), length = arg(6), offset_at = arg(7);
    // A read stores into the buffer, a write reads it; a null buffer is
    // never followed. A refusal completes like any outcome: the waiter on
    // the event and the completion routine hear of it.
    const bool buffer_ok =
        length == 0 || (buffer != 0 && (write ? guest_span_ok(buffer, length) : guest_span_writable(buffer, length)));
    if (!writable_or_null(block, 8) || !buffer_ok || !readable_or_null(offset_at, 8)) {
        bridge_store_io_status(block, {k_status_access_violation, 0});
        bridge_complete_file_io(event, routine, context, block);
        g_eax = k_status_access_violation;
        return;
    }
    int64_t offset = 0;
    // The guest stores the 64-bit offset as two words, low one first: 0x10 followed by 1 gives
    // 0x100000010.
    if (offset_at) offset = int64_t(uint64_t(recomp_load32(offset_at)) | uint64_t(recomp_load32(offset_at + 4)) << 32);
    void* host_buffer = length ? guest_host(buffer) : nullptr;
    xbox_io_status st{};
    uint32_t status;
    {
        // The reference ends with this scope, before the event is set and the routine runs, so
        // guest code run on completion may close the file itself.
        guest_object_ref file(handle);
        // The event and routine are passed as null and 0 because the bridge completes the transfer
        // itself. Without a guest status block the host function gets a null status and refuses
        // the call with invalid parameter, moving no bytes.
        status = write ? xbox_NtWriteFile(file.host(), nullptr, 0, 0, block ? &st : nullptr, host_buffer, length,
                                          offset_at ? &offset : nullptr)
                       : xbox_NtReadFile(file.host(), nullptr, 0, 0, block ? &st : nullptr, host_buffer, length,
                                         offset_at ? &offset : nullptr);
    }
    if (!write && s_read_lines.take(k_read_lines_first, k_read_lines_every)) {
        uint8_t first[4] = {};
        // Bounded by the bytes actually delivered as well as by the length, so a failed or empty
        // read prints zeros and never follows a null host buffer.
        for (uint32_t i = 0; i < 4 && i < st.Information && i < length; i++)
            first[i] = static_cast<uint8_t*>(host_buffer)[i];
        char at[32];
        if (offset_at)
            snprintf(at, sizeof at, "%lld", static_cast<long long>(offset));
        else
            snprintf(at, sizeof at, "seq");
        fprintf(stderr, "  [READ] @%s want=%u got=%u st=0x%08X  %02X %02X %02X %02X\n", at, length,
                uint32_t(st.Information), st.Status, first[0], first[1], first[2], first[3]);
        fflush(stderr);
    }
    // The status block must be filled before completion, because a thread woken by the event or
    // the routine itself may read it at once.
    bridge_store_io_status(block, st);
    bridge_complete_file_io(event, routine, context, block);
    g_eax = status;  // after the routine, which runs guest code
}

void bridge_NtReadFile() { bridge_file_io(false); }
void bridge_NtWriteFile() { bridge_file_io(true); }

void bridge_NtDeleteFile() {
    std::string path;
    uint32_t status = bridge_get_xbox_path(arg(0), &path);
    if (status == k_status_success) {
        // Only the pointer is used on the way to the delete, so the second length can stay 0.
        const xbox_ansi_string name{uint16_t(std::min<size_t>(path.size(), 0xFFFF)), 0, path.c_str()};
        const xbox_object_attributes host_attributes{nullptr, &name, 0};
        status = xbox_NtDeleteFile(&host_attributes);
    }
    g_eax = status;
}

void bridge_NtFlushBuffersFile() {
    const uint32_t block = arg(1);
    xbox_io_status st{};
    {
        guest_object_ref file(arg(0));
        g_eax = xbox_NtFlushBuffersFile(file.host(), &st);
    }
    bridge_store_io_status(block, st);
}

// Copies bytes because the replies are built in plain byte arrays with no alignment promise; the
// value lands in host byte order.
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

void bridge_NtDeviceIoControlFile() {
    const uint32_t block = arg(4), code = arg(5), out = arg(8), out_length = arg(9);
    guest_object_ref file(arg(0));
    xbox_io_status st{};
    // Doubles as the test for a known code: 0 means the request is not handled. Unknown codes are
    // answered first, then a missing or short buffer, then one outside writable guest memory, so
    // nothing is stored until all three checks pass.
    const uint32_t need = code == IOCTL_DISK_GET_PARTITION_INFO ? 32 : code == IOCTL_DISK_GET_DRIVE_GEOMETRY ? 24 : 0;
    if (need == 0) {
        fprintf(stderr, "  [FILE] NtDeviceIoControlFile(0x%X) - unhandled\n", code);
        st = {k_status_not_supported, 0};
    } else if (!out || out_length < need) {
        st = {k_status_buffer_too_small, 0};
    } else if (!guest_span_writable(out, need)) {
        st = {k_status_access_violation, 0};
    } else if (code == IOCTL_DISK_GET_PARTITION_INFO) {
        HANDLE h = file.host();
        // A partition's notional length comes first. Only when that is 0 is the size of the host
        // file used, and if that cannot be had either the reply still succeeds with a length of 0.
        int64_t length = int64_t(xbox_partition_length(h));
        LARGE_INTEGER size{0};
        if (length == 0 && h && h != INVALID_HANDLE_VALUE && GetFileSizeEx(h, &size)) length = size.QuadPart;
        fprintf(stderr, "  [FILE] partition length %lld bytes\n", static_cast<long long>(length));
        // Zeroed first, so the fields not set below go to the guest as 0 and not as leftover stack
        // bytes.
        uint8_t r[32] = {};
        put64(r + 8, uint64_t(length));
        put32(r + 20, 1);  // partition number
        r[24] = 6;         // type
        r[25] = 1;         // boot indicator
        r[26] = 1;         // recognised
        memcpy(guest_host(out), r, sizeof r);
        st = {k_status_success, 32};
    } else {
        uint8_t r[24] = {};
        put64(r, 1216);    // cylinders
        put32(r + 8, 11);  // media type
        put32(r + 12, 255);
        put32(r + 16, 63);
        put32(r + 20, 512);
        memcpy(guest_host(out), r, sizeof r);
        st = {k_status_success, 24};
    }
    bridge_store_io_status(block, st);
    g_eax = st.Status;
}

void bridge_NtFsControlFile() {
    fprintf(stderr, "  [FILE] NtFsControlFile(0x%X) - stub\n", arg(5));
    bridge_store_io_status(arg(4), {k_status_not_supported, 0});
    g_eax = k_status_not_supported;
}

void bridge_FscGetCacheSize() { g_eax = xbox_FscGetCacheSize(); }
void bridge_FscSetCacheSize() { g_eax = xbox_FscSetCacheSize(arg(0)); }

}  // namespace

// Each row pairs a bridge, which works on guest arguments, with the host function of the same
// export; rows run in ascending number order. The two control bridges answer by themselves without
// calling their host forms, so their statuses differ: not supported from the bridge, not
// implemented from the host form.
const kernel_bridge_row k_file_bridges[] = {
    {35, bridge_FscGetCacheSize, reinterpret_cast<void*>(xbox_FscGetCacheSize)},
    {37, bridge_FscSetCacheSize, reinterpret_cast<void*>(xbox_FscSetCacheSize)},
    {66, bridge_IoCreateFile, reinterpret_cast<void*>(xbox_IoCreateFile)},
    {190, bridge_NtCreateFile, reinterpret_cast<void*>(xbox_NtCreateFile)},
    {195, bridge_NtDeleteFile, reinterpret_cast<void*>(xbox_NtDeleteFile)},
    {196, bridge_NtDeviceIoControlFile, reinterpret_cast<void*>(xbox_NtDeviceIoControlFile)},
    {198, bridge_NtFlushBuffersFile, reinterpret_cast<void*>(xbox_NtFlushBuffersFile)},
    {200, bridge_NtFsControlFile, reinterpret_cast<void*>(xbox_NtFsControlFile)},
    {202, bridge_NtOpenFile, reinterpret_cast<void*>(xbox_NtOpenFile)},
    {219, bridge_NtReadFile, reinterpret_cast<void*>(xbox_NtReadFile)},
    {236, bridge_NtWriteFile, reinterpret_cast<void*>(xbox_NtWriteFile)},
};
const size_t k_file_bridge_count = sizeof k_file_bridges / sizeof k_file_bridges[0];

uint32_t bridge_get_xbox_path(uint32_t object_attributes, std::string* path) {
    path->clear();
    if (object_attributes == 0) return k_status_object_path_not_found;
    // Three 32-bit words are checked, of which only the second, the address of the name, is read
    // here.
    if (!guest_span_ok(object_attributes, 12)) return k_status_access_violation;
    const uint32_t name = recomp_load32(object_attributes + 4);
    if (name == 0) return k_status_object_path_not_found;
    // Success is 0, so any nonzero status from the string reader ends the call here.
    if (const uint32_t status = xbox_read_guest_string(name, path, nullptr, true)) return status;
    return path->empty() ? k_status_object_path_not_found : k_status_success;
}

void bridge_store_io_status(uint32_t guest_block, const xbox_io_status& status) {
    // Checks the address again by itself, so refusal paths can pass on a block they have just
    // found unwritable; the store is then simply skipped.
    if (guest_block == 0 || !guest_span_writable(guest_block, 8)) return;
    recomp_store32(guest_block, status.Status);
    recomp_store32(guest_block + 4, uint32_t(status.Information));
}

void xbox_set_file_open_hook(xbox_file_open_hook_fn hook) { s_open_hook.store(hook, std::memory_order_release); }
void xbox_set_file_apc_queue(xbox_file_apc_queue_fn queue) { s_apc_queue.store(queue, std::memory_order_release); }

uint32_t xbox_NtCreateFile(HANDLE* handle, uint32_t access, const xbox_object_attributes* attributes,
                           xbox_io_status* status, const int64_t*, uint32_t, uint32_t, uint32_t disposition,
                           uint32_t options) {
    if (!handle || !attributes) return k_status_invalid_parameter;
    const char* console = console_name(attributes);
    char host[k_host_path_max];
    const bool directory = (options & FILE_DIRECTORY_FILE) != 0;
    xbox_host_place place;
    // The translation fills in the full host path and tells which root it lies under and where in
    // the string the part below that root begins. Only that part is opened, relative to the root's
    // descriptor; the full path serves the handle and the log.
    const uint32_t translated =
        console ? xbox_translate_path(console, host, sizeof host, directory, &place) : k_status_object_path_not_found;
    if (translated != k_status_success) {
        xbox_log(XBOX_LOG_ERROR, "FILE", "NtCreateFile: path translation failed");
        if (status) *status = {translated, 0};
        return translated;
    }
    uint32_t refused;
    const int fd = open_host(host + place.relative_at, place.root, access, disposition, options, &refused);
    if (fd < 0) {
        // When open_host refuses by its own rule no system call has failed, so errno is stale and
        // is logged as 0. The test relies on success being 0.
        const int error = refused ? 0 : errno;
        const uint32_t result = refused ? refused : open_error_status(error, directory);
        fprintf(stderr, "  [FILE] open %s -> %s FAILED errno=%d opts=0x%X disp=%u -> 0x%08X\n", console, host, error,
                options, disposition, result);
        if (status) *status = {result, 0};
        return result;
    }
    HANDLE h = w32_open_handle(fd, host);
    if (!h) {
        // Without a handle nobody else owns the descriptor. Once a handle exists it belongs to the
        // handle's object and must not be closed here.
        close(fd);
        if (status) *status = {k_status_no_memory, 0};
        return k_status_no_memory;
    }
    // Comes before the entry is made and before the caller sees the handle, so no close can slip
    // past and leave an entry behind.
    xbox_watch_file_closes();
    if (!directory && !(access & FILE_APPEND_DATA)) keep_file(h);
    *handle = h;
    if (status) *status = {k_status_success, disposition == FILE_CREATE ? FILE_CREATED : FILE_OPENED};
    fprintf(stderr, "  [FILE] open %s -> %s (handle=%p, opts=0x%X)\n", console, host, h, options);
    // Runs last, when the handle and status are already filled in, on the thread that made the
    // open.
    if (const xbox_file_open_hook_fn hook = s_open_hook.load(std::memory_order_acquire)) hook(console);
    return k_status_success;
}

uint32_t xbox_NtOpenFile(HANDLE* handle, uint32_t access, const xbox_object_attributes* attributes,
                         xbox_io_status* status, uint32_t share, uint32_t options) {
    return xbox_NtCreateFile(handle, access, attributes, status, nullptr, 0, share, FILE_OPEN, options);
}

uint32_t xbox_IoCreateFile(HANDLE* handle, uint32_t access, const xbox_object_attributes* attributes,
                           xbox_io_status* status, const int64_t* allocation_size, uint32_t file_attributes,
                           uint32_t share, uint32_t disposition, uint32_t options) {
    return xbox_NtCreateFile(handle, access, attributes, status, allocation_size, file_attributes, share, disposition,
                             options);
}

uint32_t xbox_NtReadFile(HANDLE file, HANDLE event, uint32_t, uint32_t, xbox_io_status* status, void* buffer,
                         uint32_t length, const int64_t* offset) {
    if (!status) return k_status_invalid_parameter;
    std::shared_ptr<kept_file> kept;
    const int fd = file_descriptor(file, &kept);
    if (fd < 0) return failed(status, k_status_invalid_handle);
    if (length && !buffer) return failed(status, k_status_unsuccessful);
    auto* bytes = static_cast<uint8_t*>(buffer);
    const int64_t at = transfer_start(kept.get(), offset);
    int64_t position = -1;
    ssize_t got;
    if (at >= 0) {
        // Each round shifts both buffer and file offset by the bytes already read, and pread
        // leaves the descriptor's position alone, so threads sharing the handle do not disturb
        // each other's transfer.
        got = transfer_all([&](size_t done) { return pread(fd, bytes + done, length - done, at + int64_t(done)); },
                           length);
        if (got >= 0) position = at + got;
    } else {
        got = transfer_all([&](size_t done) { return read(fd, bytes + done, length - done); }, length);
    }
    if (got < 0) return failed(status, k_status_unsuccessful);
    uint64_t count = uint64_t(got);
    // pread moves no position, so the new one has to be stored. A plain read has already moved the
    // descriptor's, and only the zero padding below can make another update necessary.
    bool moved = at >= 0;
    if (count < length) {
        // A partition image reads as zeros up to its notional length.
        memset(bytes + count, 0, length - count);
        if (position < 0) position = lseek(fd, 0, SEEK_CUR);
        const uint64_t notional = position >= 0 ? xbox_partition_length(file) : 0;
        if (notional > uint64_t(position)) {
            // With 1000 real bytes and a notional length of 4096, a read of 512 at 800 gets 200
            // bytes and stands at 1000. Of the 3096 notional bytes left it adds 312, so the count
            // is 512 and the position 1312. A read starting at 4096 adds nothing and ends as end
            // of file.
            const uint64_t more = std::min<uint64_t>(notional - uint64_t(position), length - count);
            count += more;
            position += int64_t(more);
            moved = true;
        }
    }
    if (moved) leave_position(kept.get(), fd, position);
    status->Information = count;
    // A read of length 0 is not at the end of the file; it falls through and succeeds with a count
    // of 0.
    if (count == 0 && length != 0) {
        status->Status = k_status_end_of_file;
        return k_status_end_of_file;
    }
    if (count) {
        // The count includes zeros supplied for a partition image, not only bytes read from the
        // host.
        g_kernel_read_bytes.fetch_add(count, relaxed);
        g_kernel_read_calls.fetch_add(1, relaxed);
    }
    status->Status = k_status_success;
    if (event) SetEvent(event);
    return k_status_success;
}

namespace {

// The first write to the game's files that the host refused (a full disk,
// a read-only save folder, a file-size limit) or took only in part: said
// once, with the file and the reason, where the game itself can only tell
// that its save went wrong.
std::atomic<bool> s_write_failure_said{false};

void say_write_failure(HANDLE file, const std::string& why) {
    // The exchange lets exactly one thread through even when several fail together. Later failures
    // are still returned as statuses, just not printed.
    if (s_write_failure_said.exchange(true, relaxed)) return;
    const char* path = w32_handle_path(file);
    fprintf(stderr, "  [KERNEL] cannot write %s: %s -- the game's file does not hold what it wrote\n",
            path ? path : "a file of the game", why.c_str());
    fflush(stderr);
}

}  // namespace

uint32_t xbox_NtWriteFile(HANDLE file, HANDLE event, uint32_t, uint32_t, xbox_io_status* status, const void* buffer,
                          uint32_t length, const int64_t* offset) {
    if (!status) return k_status_invalid_parameter;
    std::shared_ptr<kept_file> kept;
    const int fd = file_descriptor(file, &kept);
    if (fd < 0) return failed(status, k_status_invalid_handle);
    const int64_t at = transfer_start(kept.get(), offset);
    ssize_t put;
    if (length && !buffer) {
        // No system call ran, so errno says nothing about this case and the failure message below
        // is skipped for it.
        put = -1;
    } else if (at >= 0 && !kept && (fcntl(fd, F_GETFL) & O_APPEND)) {
        // An appending file takes every write at its end, whatever offset
        // is given; the position is then the file's end.
        put = write(fd, buffer, length);
    } else if (at >= 0) {
        put = pwrite(fd, buffer, length, at);
        // Moves on by what was really written: 100 bytes asked at 500 with 60 taken leaves the
        // position at 560.
        if (put >= 0) leave_position(kept.get(), fd, at + put);
    } else {
        put = write(fd, buffer, length);
    }
    if (put < 0) {
        if (length && buffer) say_write_failure(file, strerror(errno));
        return failed(status, k_status_unsuccessful);
    }
    // A partial write still succeeds, with the smaller count in Information; only the message
    // marks it.
    if (uint64_t(put) < length)
        say_write_failure(file, std::to_string(put) + " of " + std::to_string(length) + " bytes written");
    *status = {k_status_success, uint64_t(put)};
    if (event) SetEvent(event);
    return k_status_success;
}

uint32_t xbox_NtDeleteFile(const xbox_object_attributes* attributes) {
    const char* console = console_name(attributes);
    if (!console) return k_status_object_path_not_found;
    char host[k_host_path_max];
    xbox_host_place place;
    if (const uint32_t status = xbox_translate_path(console, host, sizeof host, false, &place)) return status;
    if (place.root == k_game_root) return k_status_media_write_protected;
    const char* relative = host + place.relative_at;
    const int root_fd = xbox_root_fd(place.root);
    // An empty remainder names the root folder itself, which must not be removed.
    if (root_fd < 0 || *relative == '\0') return k_status_name_not_found;
    // The name itself goes, whatever it is; nothing it may point to does.
    const char* leaf;
    const int parent = xbox_rooted_parent(root_fd, relative, &leaf);
    if (parent < 0) return k_status_name_not_found;
    // The plain call removes files and links; the second one, with AT_REMOVEDIR, removes a folder,
    // and only an empty one. If both fail the answer is name not found, whatever the cause.
    const bool gone = unlinkat(parent, leaf, 0) == 0 || unlinkat(parent, leaf, AT_REMOVEDIR) == 0;
    close(parent);
    return gone ? k_status_success : k_status_name_not_found;
}

uint32_t xbox_NtFlushBuffersFile(HANDLE file, xbox_io_status* status) {
    // Kept files use this same descriptor, and writes go straight to it, so no data is waiting in
    // the table.
    const int fd = w32_handle_fd(file);
    if (fd >= 0) fsync(fd);
    if (status) *status = {k_status_success, 0};
    return k_status_success;
}

void xbox_watch_file_closes() {
    static std::once_flag once;
    // Reached on every successful open, from any thread; call_once installs the hook a single time
    // and makes the others wait until it is in place.
    std::call_once(once, [] { xbox_set_handle_close_hook(file_handle_closing); });
}

int64_t xbox_file_position(HANDLE file, int fd) {
    // The local pointer keeps the entry alive for the load, even if the handle is closed on
    // another thread meanwhile.
    if (const std::shared_ptr<kept_file> kept = kept_file_of(file)) return kept->position.load(relaxed);
    return lseek(fd, 0, SEEK_CUR);
}

bool xbox_set_file_position(HANDLE file, int fd, int64_t position) {
    // Refused for both kinds of file: a negative kept position would be taken by transfer_start as
    // a request for the descriptor's own.
    if (position < 0) return false;
    if (const std::shared_ptr<kept_file> kept = kept_file_of(file)) {
        // Only the entry changes, without a system call; the next transfer that gives no offset
        // starts here.
        kept->position.store(position, relaxed);
        return true;
    }
    return lseek(fd, position, SEEK_SET) >= 0;
}

uint32_t xbox_NtDeviceIoControlFile(HANDLE, HANDLE, uint32_t, uint32_t, xbox_io_status* status, uint32_t code, void*,
                                    uint32_t, void*, uint32_t) {
    xbox_log(XBOX_LOG_WARN, "FILE", "NtDeviceIoControlFile(0x%X) - stub", code);
    if (status) *status = {k_status_not_implemented, 0};
    return k_status_not_implemented;
}

uint32_t xbox_NtFsControlFile(HANDLE, HANDLE, uint32_t, uint32_t, xbox_io_status* status, uint32_t code, void*,
                              uint32_t, void*, uint32_t) {
    xbox_log(XBOX_LOG_WARN, "FILE", "NtFsControlFile(0x%X) - stub", code);
    if (status) *status = {k_status_not_implemented, 0};
    return k_status_not_implemented;
}

uint32_t xbox_FscGetCacheSize() { return uint32_t(g_fscache_pages.load(relaxed)); }
uint32_t xbox_FscSetCacheSize(uint32_t pages) {
    // The number is only remembered for the getter; no cache is resized here. Storing it as signed
    // loses nothing, since 0xFFFFFFFF is held as -1 and comes back as 0xFFFFFFFF.
    g_fscache_pages.store(int32_t(pages), relaxed);
    return k_status_success;
}

uint32_t xbox_LastFileError() { return g_xbox_last_file_error.load(relaxed); }
const char16_t* xbox_LastHostPath() { return t_last_host_path; }
