// Test title: the dispatch table, sorted by guest address.
#include "core/translated.h"
#include "generated/recomp_funcs.h"


const recomp_table_entry g_recomp_table[] = {
    {0x00011000, sub_00011000},
    {0x00011020, sub_00011020},
    {0x00011040, sub_00011040},
    {0x00011100, sub_00011100},
    {0x00011120, sub_00011120},
    {0x00011140, sub_00011140},
    {0x00011160, sub_00011160},
    {0x00011180, sub_00011180},
    {0x000111A0, sub_000111A0},
    {0x00011240, sub_00011240},
    {0x00011260, sub_00011260},
    {0x00011300, sub_00011300},
    {0x00011320, sub_00011320},
    {0x00011340, sub_00011340},
    {0x00011360, sub_00011360},
    {0x00011380, sub_00011380},
    {0x000113A0, sub_000113A0},
    {0x000113C0, sub_000113C0},
    {0x000113E0, sub_000113E0},
    {0x00011400, sub_00011400},
    {0x00148023, xbe_entry_point},
    {0x001A308E, sub_001A308E},
};
const size_t g_recomp_table_count = sizeof g_recomp_table / sizeof g_recomp_table[0];

// Functions the first scan missed.
const recomp_table_entry g_recomp_holes[] = {
    {0x00011200, sub_00011200},
};
const size_t g_recomp_holes_count = sizeof g_recomp_holes / sizeof g_recomp_holes[0];

// Functions translated from seeded entry points.
const recomp_table_entry g_recomp_seeded[] = {
    {0x00011220, sub_00011220},
};
const size_t g_recomp_seeded_count = sizeof g_recomp_seeded / sizeof g_recomp_seeded[0];
