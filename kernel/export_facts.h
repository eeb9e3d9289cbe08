// Facts of the console kernel's export table as the game imports it: the
// ordinals the runtime knows, their stdcall argument sizes, which of them
// have a bridge, and the data exports with their places in the kernel data
// page. The mechanisms (binding, dispatch) read these tables and nothing
// else about the exports.
#pragma once

#include <cstddef>
#include <cstdint>

// Ordinals 1 to 360 carry facts; any other ordinal has no bridge and an
// unknown argument size.
inline constexpr uint32_t k_kernel_max_ordinal = 360;

struct kernel_export_fact {
    uint16_t ordinal;
    uint16_t arg_bytes;  // stdcall bytes (0 for the exports that take registers)
    bool bridged;        // the runtime has a bridge for it
    const char* name;    // the export's name where known
};

// Ascending by ordinal: the 173 bridged exports and the 20 others whose
// argument size is known.
extern const kernel_export_fact k_kernel_exports[];
extern const size_t k_kernel_export_count;

struct kernel_data_export {
    uint16_t ordinal;
    uint32_t address;  // its place in the kernel data page
    const char* name;
};

// The 24 data exports; an import of one of them becomes its address.
extern const kernel_data_export k_kernel_data_exports[];
extern const size_t k_kernel_data_export_count;

// Ordinals around whose bridges the dispatcher lets the guest lock go.
extern const uint16_t k_lock_release_ordinals[];
extern const size_t k_lock_release_count;

// The input/output report of the periodic summary: ordinal and name.
struct kernel_io_report_row {
    uint16_t ordinal;
    const char* name;
};
extern const kernel_io_report_row k_io_report_rows[];
extern const size_t k_io_report_count;
