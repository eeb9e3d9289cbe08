// Facts of the run-time library services: the status values that have an
// error code of their own.
#pragma once

#include <cstddef>
#include <cstdint>

struct status_error_row {
    uint32_t status;
    uint32_t error;
};

// The export's table; every other status gives k_error_unmapped_status.
extern const status_error_row k_status_errors[];
extern const size_t k_status_error_count;
// The wider table of the host-convention form.
extern const status_error_row k_status_errors_wide[];
extern const size_t k_status_error_wide_count;

inline constexpr uint32_t k_error_unmapped_status = 317;
