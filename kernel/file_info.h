// What the game learns about its files and folders: information about an
// open file (size, times, attributes, position) and changes to it
// (position, length, deletion), the free space of a volume, the attributes
// of a path, and the enumeration of a folder one entry per call. Records
// are written straight into the game's buffer in the console's layouts, and
// only when the buffer holds the whole record.
#pragma once

#include "kernel/bridges.h"
#include "kernel/files.h"
#include "platform/win32.h"

#include <cstdint>

// Information classes and record sizes.
inline constexpr uint32_t FileDirectoryInformation = 1;
inline constexpr uint32_t FileBasicInformation = 4;
inline constexpr uint32_t FileStandardInformation = 5;
inline constexpr uint32_t FileDispositionInformation = 13;
inline constexpr uint32_t FilePositionInformation = 14;
inline constexpr uint32_t FileEndOfFileInformation = 20;
inline constexpr uint32_t FileNetworkOpenInformation = 34;
inline constexpr uint32_t FileFsSizeInformation = 3;
inline constexpr uint32_t k_basic_record = 40;
inline constexpr uint32_t k_standard_record = 24;
inline constexpr uint32_t k_position_record = 8;
inline constexpr uint32_t k_network_open_record = 56;
inline constexpr uint32_t k_fs_size_record = 24;
inline constexpr uint32_t k_directory_header = 64;  // the name follows
inline constexpr int k_dir_context_slots = 64;

// Host functions: the buffer and its length are the game's; a buffer
// shorter than the class's record gets info length mismatch and is not
// touched.
uint32_t xbox_NtQueryInformationFile(HANDLE file, xbox_io_status* status, void* buffer, uint32_t length,
                                     uint32_t information_class);
uint32_t xbox_NtSetInformationFile(HANDLE file, xbox_io_status* status, const void* buffer, uint32_t length,
                                   uint32_t information_class);
uint32_t xbox_NtQueryVolumeInformationFile(HANDLE file, xbox_io_status* status, void* buffer, uint32_t length,
                                           uint32_t information_class);
// The 56-byte network-open record of a console path.
uint32_t xbox_NtQueryFullAttributesFile(const xbox_object_attributes* attributes, void* record);
// One entry of the folder a handle has open, after the ones the handle's
// earlier calls returned: "." and ".." first, then the folder's entries in
// host order, each matched against the pattern and described by its own
// status (a link is not followed). A name that does not fit after the
// 64-byte header gives buffer overflow with the whole record's size in
// Information, and a buffer shorter than the header info length mismatch;
// either way the entry stays current for the next call. The end of the
// folder, or a folder that cannot be read, is no more files.
uint32_t xbox_NtQueryDirectoryFile(HANDLE file, HANDLE event, uint32_t apc_routine, uint32_t apc_context,
                                   xbox_io_status* status, void* buffer, uint32_t length, const xbox_ansi_string* mask,
                                   bool restart_scan);

// Drops the enumeration bound to a handle (called as the handle closes;
// RECOMP_DIR_KEEPCTX keeps it).
void xbox_dir_context_release(HANDLE file);
// How many enumerations are bound, for tests.
int xbox_dir_contexts_bound();

extern const kernel_bridge_row k_file_info_bridges[];
extern const size_t k_file_info_bridge_count;
