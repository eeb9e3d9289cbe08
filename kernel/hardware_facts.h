// Facts of the console's hardware as the kernel answers for it: the
// system-management-bus devices, the persistent settings, the video
// encoder's options and the processor's identification.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t k_smbus_smc = 0x20;
inline constexpr int16_t k_smbus_any_command = -1;

// A device's answer to a command; k_smbus_any_command answers every
// command of the device that has no row of its own.
struct smbus_row {
    uint8_t device;
    int16_t command;
    uint32_t value;
};
extern const smbus_row k_smbus_rows[];
extern const size_t k_smbus_row_count;

// The persistent settings that have a value (32 bits each).
struct setting_row {
    uint32_t index;
    uint32_t value;
};
extern const setting_row k_setting_rows[];
extern const size_t k_setting_row_count;
inline constexpr uint32_t k_setting_type_dword = 4;

// The video encoder's options with a fixed answer; option 1 reads the
// display mode and option 2 sets it.
struct encoder_option_row {
    uint32_t option;
    uint32_t value;
};
extern const encoder_option_row k_encoder_option_rows[];
extern const size_t k_encoder_option_row_count;
inline constexpr uint32_t k_encoder_read_mode = 1, k_encoder_set_mode = 2;

// The SMC's tray state: closed with no media change.
inline constexpr uint32_t k_smc_tray_state = 0x10;

// CPUID: the console processor's leaves 0 and 1, and the answer from leaf
// 2 on; without SIMD the MMX, FXSR and SSE bits of leaf 1 are clear.
inline constexpr uint32_t k_cpuid_max_leaf = 2;
inline constexpr char k_cpuid_vendor[13] = "GenuineIntel";
inline constexpr uint32_t k_cpuid_signature = 0x683;
inline constexpr uint32_t k_cpuid_features = 0x0383F9FF;
inline constexpr uint32_t k_cpuid_features_no_simd = 0x0003F9FF;
inline constexpr uint32_t k_cpuid_leaf2_eax = 0x03020101, k_cpuid_leaf2_edx = 0x0C040800;

// The port that reads the vertical-blank phase, and its bit.
inline constexpr uint32_t k_port_vblank_phase = 0x80C0;
inline constexpr uint32_t k_port_vblank_bit = 0x20;
