// The console kernel's file exports: open and create, read and write (with
// completion through an event or an APC), flush and delete, and the device
// and file-system controls the game sends to its disk handles. Every game
// file is a host file opened on a path from the console-path translation;
// its descriptor is a file handle object of the host layer and the game
// holds a guest handle to it. Information queries and directory
// enumeration on these handles are in file_info.h.
#pragma once

#include "kernel/bridges.h"
#include "kernel/io_manager.h"
#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <string>

// The host side's status block; a bridge copies Status and the low 32 bits
// of Information into the guest's {u32 Status, u32 Information}.
struct xbox_io_status {
    uint32_t Status;
    uint64_t Information;
};

// Object attributes as the host functions take them; only the name's
// characters (zero-terminated) are read.
struct xbox_object_attributes {
    HANDLE RootDirectory;
    const xbox_ansi_string* ObjectName;
    uint32_t Attributes;
};

// Create dispositions, create options, access bits and what an open did.
inline constexpr uint32_t FILE_SUPERSEDE = 0;
inline constexpr uint32_t FILE_OPEN = 1;
inline constexpr uint32_t FILE_CREATE = 2;
inline constexpr uint32_t FILE_OPEN_IF = 3;
inline constexpr uint32_t FILE_OVERWRITE = 4;
inline constexpr uint32_t FILE_OVERWRITE_IF = 5;
inline constexpr uint32_t FILE_DIRECTORY_FILE = 0x1;
inline constexpr uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr uint32_t FILE_APPEND_DATA = 0x4;
inline constexpr uint32_t FILE_OPENED = 1;
inline constexpr uint32_t FILE_CREATED = 2;

// The device controls the game sends.
inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
inline constexpr uint32_t IOCTL_DISK_GET_PARTITION_INFO = 0x74004;

// Host functions. The object attributes' name is a console path; a
// translation the path rules refuse fails the open with its status.
uint32_t xbox_NtCreateFile(HANDLE* handle, uint32_t access, const xbox_object_attributes* attributes,
                           xbox_io_status* status, const int64_t* allocation_size, uint32_t file_attributes,
                           uint32_t share, uint32_t disposition, uint32_t options);
uint32_t xbox_NtOpenFile(HANDLE* handle, uint32_t access, const xbox_object_attributes* attributes,
                         xbox_io_status* status, uint32_t share, uint32_t options);
uint32_t xbox_IoCreateFile(HANDLE* handle, uint32_t access, const xbox_object_attributes* attributes,
                           xbox_io_status* status, const int64_t* allocation_size, uint32_t file_attributes,
                           uint32_t share, uint32_t disposition, uint32_t options);
// A given offset (not negative) is used as it is, so two threads sharing
// a handle each reach the bytes they named; the file position is left
// after the bytes moved. Event and APC stay with the bridge (pass null).
uint32_t xbox_NtReadFile(HANDLE file, HANDLE event, uint32_t apc_routine, uint32_t apc_context, xbox_io_status* status,
                         void* buffer, uint32_t length, const int64_t* offset);
uint32_t xbox_NtWriteFile(HANDLE file, HANDLE event, uint32_t apc_routine, uint32_t apc_context, xbox_io_status* status,
                          const void* buffer, uint32_t length, const int64_t* offset);
uint32_t xbox_NtDeleteFile(const xbox_object_attributes* attributes);
uint32_t xbox_NtFlushBuffersFile(HANDLE file, xbox_io_status* status);
// Watches guest handles close (NtClose), so that what the file exports keep
// for a file is let go with its last use; done at the first open.
void xbox_watch_file_closes();
// The position of a file (kept by the file exports, or the descriptor's);
// -1 when it cannot be read. Setting a negative position fails.
int64_t xbox_file_position(HANDLE file, int fd);
bool xbox_set_file_position(HANDLE file, int fd, int64_t position);
// Stubs of the host form: {not implemented, 0}.
uint32_t xbox_NtDeviceIoControlFile(HANDLE file, HANDLE event, uint32_t apc_routine, uint32_t apc_context,
                                    xbox_io_status* status, uint32_t code, void* in, uint32_t in_length, void* out,
                                    uint32_t out_length);
uint32_t xbox_NtFsControlFile(HANDLE file, HANDLE event, uint32_t apc_routine, uint32_t apc_context,
                              xbox_io_status* status, uint32_t code, void* in, uint32_t in_length, void* out,
                              uint32_t out_length);

// Called after every successful open of a file or directory with the
// console path the game gave; its result is ignored. Installed by the
// patches; none by default.
typedef int (*xbox_file_open_hook_fn)(const char* console_path);
void xbox_set_file_open_hook(xbox_file_open_hook_fn hook);

// Queues a read's or write's completion routine on the calling thread's
// APC ring as {routine, context, argument} (argument: the guest status
// block's address), to run at its next alertable wait; returns how many
// are pending, or -1 when the ring is full (the routine then runs at
// once). Installed by the APC delivery; without it every completion
// routine runs at once, as RECOMP_APC_INLINE asks.
typedef int (*xbox_file_apc_queue_fn)(uint32_t routine, uint32_t context, uint32_t argument);
void xbox_set_file_apc_queue(xbox_file_apc_queue_fn queue);

// The console path of a guest OBJECT_ATTRIBUTES, in a string of the
// caller's: success; object path not found when there is no name (no
// attributes, name or buffer, or no characters); access violation for a
// span outside guest memory. A name of Length 0 is read in place, bounded
// by its MaximumLength.
uint32_t bridge_get_xbox_path(uint32_t object_attributes, std::string* path);
// Copies a host status block into the guest's when its address is not 0
// (and writable).
void bridge_store_io_status(uint32_t guest_block, const xbox_io_status& status);

// The file-system cache size in pages (16 at start), and its host forms.
extern std::atomic<int32_t> g_fscache_pages;
uint32_t xbox_FscGetCacheSize();
uint32_t xbox_FscSetCacheSize(uint32_t pages);
// The file layer's last Win32-style error (nothing sets it) and the calling
// thread's last host path (260 wide characters, empty: nothing records it).
uint32_t xbox_LastFileError();
const char16_t* xbox_LastHostPath();

extern const kernel_bridge_row k_file_bridges[];
extern const size_t k_file_bridge_count;
