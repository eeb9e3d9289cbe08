// Test title: the dispatch table, sorted by guest address.
#include "core/translated.h"
#include "generated/recomp_funcs.h"

// Ties guest addresses of the title to the host functions that hold their translations, so that an
// address known only at run time can be turned into a call. The data is split over three arrays,
// each followed by its element count, and no address occurs in more than one of them. The main
// array rises strictly by address, and a new row has to go in at its sorted place to keep that
// true. Rows name functions by their address, except 0x00148023, which maps to xbe_entry_point.
// The start routine that function pushes, 0x00011800, has its row here too.
const recomp_table_entry g_recomp_table[] = {
    {0x00011000, sub_00011000}, {0x00011020, sub_00011020},    {0x00011040, sub_00011040}, {0x00011100, sub_00011100},
    {0x00011120, sub_00011120}, {0x00011140, sub_00011140},    {0x00011160, sub_00011160}, {0x00011180, sub_00011180},
    {0x000111A0, sub_000111A0}, {0x00011240, sub_00011240},    {0x00011260, sub_00011260}, {0x00011300, sub_00011300},
    {0x00011400, sub_00011400}, {0x00011800, sub_00011800},    {0x00011840, sub_00011840}, {0x00011A00, sub_00011A00},
    {0x00011A40, sub_00011A40}, {0x00011A80, sub_00011A80},    {0x00011AC0, sub_00011AC0}, {0x00011B00, sub_00011B00},
    {0x00011B40, sub_00011B40}, {0x00011B80, sub_00011B80},    {0x00011BC0, sub_00011BC0}, {0x00011C00, sub_00011C00},
    {0x00011D00, sub_00011D00}, {0x00011E00, sub_00011E00},    {0x00011E20, sub_00011E20}, {0x00011E40, sub_00011E40},
    {0x00011E60, sub_00011E60}, {0x00011E80, sub_00011E80},    {0x00011EA0, sub_00011EA0}, {0x00011EC0, sub_00011EC0},
    {0x00011EE0, sub_00011EE0}, {0x00011F00, sub_00011F00},    {0x00011F40, sub_00011F40}, {0x00012040, sub_00012040},
    {0x00012100, sub_00012100}, {0x00012140, sub_00012140},    {0x00012180, sub_00012180}, {0x000121C0, sub_000121C0},
    {0x00012200, sub_00012200}, {0x00012240, sub_00012240},    {0x00012280, sub_00012280}, {0x00012300, sub_00012300},
    {0x00012340, sub_00012340}, {0x00012380, sub_00012380},    {0x00012400, sub_00012400}, {0x00012480, sub_00012480},
    {0x00012600, sub_00012600}, {0x00012700, sub_00012700},    {0x00012780, sub_00012780}, {0x000127C0, sub_000127C0},
    {0x00012800, sub_00012800}, {0x00012A00, sub_00012A00},    {0x00012B00, sub_00012B00}, {0x00012C00, sub_00012C00},
    {0x00012C80, sub_00012C80}, {0x00012D00, sub_00012D00},    {0x00012E00, sub_00012E00}, {0x00012E40, sub_00012E40},
    {0x00012F00, sub_00012F00}, {0x00012F40, sub_00012F40},    {0x00013000, sub_00013000}, {0x00013400, sub_00013400},
    {0x00013440, sub_00013440}, {0x00013500, sub_00013500},    {0x00013580, sub_00013580}, {0x00013600, sub_00013600},
    {0x00013640, sub_00013640}, {0x00013700, sub_00013700},    {0x00013780, sub_00013780}, {0x00013800, sub_00013800},
    {0x00013880, sub_00013880}, {0x00014000, sub_00014000},    {0x00014040, sub_00014040}, {0x00014100, sub_00014100},
    {0x00014200, sub_00014200}, {0x00014300, sub_00014300},    {0x00015130, sub_00015130}, {0x0001DF30, sub_0001DF30},
    {0x00024AE0, sub_00024AE0}, {0x00030490, sub_00030490},    {0x00030690, sub_00030690}, {0x00051FC0, sub_00051FC0},
    {0x00065800, sub_00065800}, {0x00066110, sub_00066110},    {0x00066AD0, sub_00066AD0}, {0x000689A0, sub_000689A0},
    {0x00069040, sub_00069040}, {0x0006B6A0, sub_0006B6A0},    {0x0006B8F0, sub_0006B8F0}, {0x0006C360, sub_0006C360},
    {0x0006F8C0, sub_0006F8C0}, {0x00074460, sub_00074460},    {0x00077000, sub_00077000}, {0x00079740, sub_00079740},
    {0x0007A170, sub_0007A170}, {0x0007DAE0, sub_0007DAE0},    {0x000A28B0, sub_000A28B0}, {0x000A2960, sub_000A2960},
    {0x000A3A70, sub_000A3A70}, {0x000A3BD0, sub_000A3BD0},    {0x000A3D10, sub_000A3D10}, {0x000A3E50, sub_000A3E50},
    {0x000A4100, sub_000A4100}, {0x000A4890, sub_000A4890},    {0x000A4C30, sub_000A4C30}, {0x000A4D80, sub_000A4D80},
    {0x000A5070, sub_000A5070}, {0x000A58B0, sub_000A58B0},    {0x000A58C0, sub_000A58C0}, {0x000A58E0, sub_000A58E0},
    {0x000A59B0, sub_000A59B0}, {0x000A5A00, sub_000A5A00},    {0x000A5A70, sub_000A5A70}, {0x000A5AC0, sub_000A5AC0},
    {0x000A5AF0, sub_000A5AF0}, {0x000F9C40, sub_000F9C40},    {0x000FA070, sub_000FA070}, {0x0011B680, sub_0011B680},
    {0x0013B180, sub_0013B180}, {0x00148023, xbe_entry_point}, {0x00149407, sub_00149407}, {0x001497DC, sub_001497DC},
    {0x00149F5E, sub_00149F5E}, {0x0014A12E, sub_0014A12E},    {0x0014C410, sub_0014C410}, {0x00153A90, sub_00153A90},
    {0x00153EC0, sub_00153EC0}, {0x00154420, sub_00154420},    {0x001678F0, sub_001678F0}, {0x0017CEC0, sub_0017CEC0},
    {0x001912A0, sub_001912A0}, {0x00194210, sub_00194210},    {0x001A1769, sub_001A1769}, {0x001A200D, sub_001A200D},
    {0x001A308E, sub_001A308E}, {0x001BA8A0, sub_001BA8A0},    {0x001BD5FF, sub_001BD5FF}, {0x001BD621, sub_001BD621},
    {0x001C3BA1, sub_001C3BA1}, {0x001C3C16, sub_001C3C16},    {0x001C3C22, sub_001C3C22}, {0x001C3E14, sub_001C3E14},
    {0x001C3E85, sub_001C3E85}, {0x001C3EBD, sub_001C3EBD},
};
// The count is worked out at compile time as bytes of the array over bytes of one entry, so adding
// or removing a row needs no second edit: 36 rows of four and a last row of two give 146. It has
// to stand where the array's full definition is visible, because sizeof cannot be applied to an
// array declared without its bound.
const size_t g_recomp_table_count = sizeof g_recomp_table / sizeof g_recomp_table[0];

// Functions the first scan missed.
const recomp_table_entry g_recomp_holes[] = {
    {0x00011200, sub_00011200},
};
// One entry, so the division gives 1. Its address, 0x00011200, falls between 0x000111A0 and
// 0x00011240 of the main array, which has no row for it; a search of the main array alone does not
// find this function. The list cannot be emptied by deleting its row, since C++ does not let an
// empty initializer set an array's size.
const size_t g_recomp_holes_count = sizeof g_recomp_holes / sizeof g_recomp_holes[0];

// Functions translated from seeded entry points.
const recomp_table_entry g_recomp_seeded[] = {
    {0x00011220, sub_00011220},
};
// Also 1. 0x00011220 falls in the same gap of the main array, just after 0x00011200; if both were
// moved there, they would go in that order ahead of 0x00011240, and be taken out here so that each
// address keeps a single entry.
const size_t g_recomp_seeded_count = sizeof g_recomp_seeded / sizeof g_recomp_seeded[0];
