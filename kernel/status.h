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
inline constexpr uint32_t k_status_mutant_not_owned = 0xC0000046;
inline constexpr uint32_t k_status_semaphore_limit_exceeded = 0xC0000047;
inline constexpr uint32_t k_status_insufficient_resources = 0xC000009A;
