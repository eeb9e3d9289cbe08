/*
 * Holds the two constant tables that pair status values with error codes; including the header
 * gives these const definitions external linkage.
 */
#include "kernel/rtl_facts.h"

// 0xC0000035 has no row here, so it gives 317; the wide table gives 183.
const status_error_row k_status_errors[] = {
    {0x00000000, 0}, {0xC0000008, 6}, {0xC000000D, 87}, {0xC0000017, 8},
    {0xC0000022, 5}, {0xC0000034, 2}, {0xC000003A, 3},
};
// Counted here because the header's declaration leaves the array's size open.
const size_t k_status_error_count = sizeof k_status_errors / sizeof k_status_errors[0];

// Repeats every pair of the shorter table, so a change there belongs here too.
const status_error_row k_status_errors_wide[] = {
    {0x00000000, 0},   {0x00000103, 997},  {0x80000005, 234}, {0x80000006, 18},   {0xC0000001, 31},
    {0xC0000002, 120}, {0xC0000008, 6},    {0xC000000D, 87},  {0xC000000F, 2},    {0xC0000011, 38},
    {0xC0000017, 8},   {0xC0000021, 1455}, {0xC0000022, 5},   {0xC0000034, 2},    {0xC0000035, 183},
    {0xC000003A, 3},   {0xC000009A, 1450}, {0xC00000BB, 50},  {0xC0000120, 1223},
};
const size_t k_status_error_wide_count = sizeof k_status_errors_wide / sizeof k_status_errors_wide[0];
