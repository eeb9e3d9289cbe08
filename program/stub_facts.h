// Facts of the supported build's translation: the guest addresses that
// translated code transfers to without a translation, each with the reason
// its stub gives (and so its stack adjustment). Another translation brings
// its own list.
#pragma once

#include "core/stubs.h"

#include <cstddef>
#include <cstdint>

// Holds the stub list as constant data, one row for each guest address, with the row count derived
// from the table itself. The rows are filled by position, so the address must stay the first
// member and the kind the second.
struct recomp_stub_fact {
    // An exact guest address, not a host pointer or the start of a range: 0x000208DB and
    // 0x000208DD are two bytes apart and have a row each.
    uint32_t address;
    // Carries the stack adjustment along with the reason, so a wrong kind leaves the guest stack
    // pointer off for the code that goes on after the stub.
    recomp_stub_kind kind;
};

// Rows are in strictly ascending address order with no address twice; keep both when adding one.
// Addresses need no alignment and are sparse: the last, 0x3F0383B6, lies far above its neighbour
// 0x0027E9AF, so a table indexed directly by address would be huge. Being constexpr, the rows are
// ready before any constructor runs.
inline constexpr recomp_stub_fact k_stub_facts[] = {
    {0x000110D0, recomp_stub_not_detected}, {0x00015682, recomp_stub_not_detected},
    {0x000156B0, recomp_stub_not_detected}, {0x0001BF40, recomp_stub_not_detected},
    {0x0001DF48, recomp_stub_not_detected}, {0x00020156, recomp_stub_ret4},
    {0x0002055B, recomp_stub_ret16},        {0x00020807, recomp_stub_ret16},
    {0x000208DB, recomp_stub_ret16},        {0x000208DD, recomp_stub_ret16},
    {0x00022043, recomp_stub_not_detected}, {0x00022F30, recomp_stub_not_detected},
    {0x00029FE0, recomp_stub_not_detected}, {0x0002BB50, recomp_stub_not_detected},
    {0x0002BF6C, recomp_stub_not_detected}, {0x0002BF78, recomp_stub_not_detected},
    {0x0002BFA8, recomp_stub_ret4},         {0x0002F830, recomp_stub_not_detected},
    {0x0002FF70, recomp_stub_not_detected}, {0x00030849, recomp_stub_ret4},
    {0x00034087, recomp_stub_not_detected}, {0x000340A1, recomp_stub_not_detected},
    {0x00038D98, recomp_stub_ret4},         {0x0003D8E2, recomp_stub_not_detected},
    {0x0003FFB0, recomp_stub_not_detected}, {0x0003FFFD, recomp_stub_not_detected},
    {0x00040011, recomp_stub_not_detected}, {0x00040029, recomp_stub_not_detected},
    {0x0004004A, recomp_stub_not_detected}, {0x000401E3, recomp_stub_not_detected},
    {0x00040299, recomp_stub_not_detected}, {0x000402A9, recomp_stub_not_detected},
    {0x000402E8, recomp_stub_not_detected}, {0x000402F1, recomp_stub_ret4},
    {0x00040921, recomp_stub_not_detected}, {0x00041D10, recomp_stub_not_detected},
    {0x00043FE0, recomp_stub_not_detected}, {0x0006FFA0, recomp_stub_not_detected},
    {0x00078887, recomp_stub_not_detected}, {0x0008FF70, recomp_stub_not_detected},
    {0x000AFFF4, recomp_stub_not_detected}, {0x000B0060, recomp_stub_not_detected},
    {0x000BFFE0, recomp_stub_ret4},         {0x000D6390, recomp_stub_not_detected},
    {0x000E7F51, recomp_stub_not_detected}, {0x000E7F55, recomp_stub_not_detected},
    {0x000E7F59, recomp_stub_not_detected}, {0x000E7FAC, recomp_stub_not_detected},
    {0x00102936, recomp_stub_not_detected}, {0x0011BD0D, recomp_stub_not_detected},
    {0x0011E315, recomp_stub_not_detected}, {0x0011E41A, recomp_stub_not_detected},
    {0x00123B6A, recomp_stub_not_detected}, {0x00123B6E, recomp_stub_not_detected},
    {0x00134D86, recomp_stub_not_detected}, {0x00134D92, recomp_stub_not_detected},
    {0x00178882, recomp_stub_not_detected}, {0x0017888A, recomp_stub_not_detected},
    {0x0017DBE3, recomp_stub_not_detected}, {0x0017FD31, recomp_stub_not_detected},
    {0x0017FF7F, recomp_stub_not_detected}, {0x00180020, recomp_stub_not_detected},
    {0x00182C08, recomp_stub_not_detected}, {0x00182C71, recomp_stub_not_detected},
    {0x00183F71, recomp_stub_not_detected}, {0x00183F86, recomp_stub_not_detected},
    {0x00183FC4, recomp_stub_not_detected}, {0x001C379D, recomp_stub_not_detected},
    {0x001C37AF, recomp_stub_not_detected}, {0x001C3F86, recomp_stub_not_detected},
    {0x001C3F96, recomp_stub_not_detected}, {0x0027E9AF, recomp_stub_not_detected},
    {0x3F0383B6, recomp_stub_not_detected},
};
// Taken from the array's own size, so it follows when rows are added or removed; with the present
// rows it is 73. Code that gets the table as a pointer needs this count too, since a pointer
// carries no length.
inline constexpr size_t k_stub_fact_count = sizeof k_stub_facts / sizeof k_stub_facts[0];
