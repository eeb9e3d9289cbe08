// The status values kernel exports hand back to the game (NTSTATUS).
#pragma once

#include <cstdint>

inline constexpr uint32_t k_status_success = 0x00000000;
inline constexpr uint32_t k_status_abandoned = 0x00000080;
inline constexpr uint32_t k_status_user_apc = 0x000000C0;
inline constexpr uint32_t k_status_alerted = 0x00000101;
inline constexpr uint32_t k_status_timeout = 0x00000102;
inline constexpr uint32_t k_status_unsuccessful = 0xC0000001;
inline constexpr uint32_t k_status_access_violation = 0xC0000005;
inline constexpr uint32_t k_status_invalid_handle = 0xC0000008;
inline constexpr uint32_t k_status_invalid_parameter = 0xC000000D;
inline constexpr uint32_t k_status_no_memory = 0xC0000017;
inline constexpr uint32_t k_status_name_not_found = 0xC0000034;
inline constexpr uint32_t k_status_invalid_page_protection = 0xC0000045;
inline constexpr uint32_t k_status_mutant_not_owned = 0xC0000046;
inline constexpr uint32_t k_status_semaphore_limit_exceeded = 0xC0000047;
inline constexpr uint32_t k_status_insufficient_resources = 0xC000009A;

// Further values of the run-time services.
inline constexpr uint32_t k_status_buffer_overflow = 0x80000005;    // a host-form destination too small
inline constexpr uint32_t k_status_unwind = 0xC0000027;             // the code of a record built for an unwind
inline constexpr uint32_t k_status_small_destination = 0xC0000205;  // a counted-string destination too small

// Further values of the memory services.
inline constexpr uint32_t k_status_free_vm_not_at_base = 0xC000009F;   // a release inside a block
inline constexpr uint32_t k_status_memory_not_allocated = 0xC00000A0;  // a release of what was never handed out

// Files, paths, information records and the I/O manager.
inline constexpr uint32_t k_status_no_more_files = 0x80000006;
inline constexpr uint32_t k_status_not_implemented = 0xC0000002;
inline constexpr uint32_t k_status_info_length_mismatch = 0xC0000004;
inline constexpr uint32_t k_status_invalid_device_request = 0xC0000010;
inline constexpr uint32_t k_status_end_of_file = 0xC0000011;
inline constexpr uint32_t k_status_access_denied = 0xC0000022;
inline constexpr uint32_t k_status_buffer_too_small = 0xC0000023;
inline constexpr uint32_t k_status_object_name_collision = 0xC0000035;
inline constexpr uint32_t k_status_object_path_not_found = 0xC000003A;
inline constexpr uint32_t k_status_object_path_syntax_bad = 0xC000003B;
inline constexpr uint32_t k_status_media_write_protected = 0xC00000A2;  // the game folder is a disc
inline constexpr uint32_t k_status_not_supported = 0xC00000BB;
inline constexpr uint32_t k_status_not_a_directory = 0xC0000103;
inline constexpr uint32_t k_status_name_too_long = 0xC0000106;
