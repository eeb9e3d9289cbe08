/*
 * Ties guest addresses of the game to the host functions that take them over, and hands the kernel
 * side one callback. The table is constant data that nothing here walks; a reader goes through it
 * row by row with the count defined beside it. Only vlyn_patches_install acts at run time, and it
 * does not touch the table, so listing a function and installing the callback are separate steps.
 */
#include "patches/overrides.h"

#include "kernel/gpu_services.h"
#include "patches/fixes.h"
#include "patches/translated_bodies.h"

// The address in each row repeats the digits of the function's name: 0x00149407 goes with
// sub_00149407 and sub_00149407_gen. Override and body share one pointer type, so a swapped pair
// or a wrong address still compiles; keep all three in step when adding a row. Rows are not sorted
// (0x0017CEC0 stands before 0x0013B180), which rules out a binary search. A reader must test the
// body for null before using it, as the memory move and the XGetDevices and XInput rows have none.
const override_link k_override_links[] = {
    {0x00149407, sub_00149407, sub_00149407_gen}, {0x001497DC, sub_001497DC, sub_001497DC_gen},
    {0x00149F5E, sub_00149F5E, sub_00149F5E_gen}, {0x0014A12E, sub_0014A12E, sub_0014A12E_gen},
    {0x0017CEC0, sub_0017CEC0, nullptr},          {0x0013B180, sub_0013B180, sub_0013B180_gen},
    {0x001912A0, sub_001912A0, sub_001912A0_gen}, {0x00194210, sub_00194210, sub_00194210_gen},
    {0x001A1769, sub_001A1769, sub_001A1769_gen}, {0x001A200D, sub_001A200D, sub_001A200D_gen},
    {0x0014C410, sub_0014C410, sub_0014C410_gen}, {0x0006B6A0, sub_0006B6A0, sub_0006B6A0_gen},
    {0x0006B8F0, sub_0006B8F0, sub_0006B8F0_gen}, {0x0006C360, sub_0006C360, sub_0006C360_gen},
    {0x00069040, sub_00069040, sub_00069040_gen}, {0x000689A0, sub_000689A0, sub_000689A0_gen},
    {0x00077000, sub_00077000, sub_00077000_gen}, {0x00079740, sub_00079740, sub_00079740_gen},
    {0x0007A170, sub_0007A170, sub_0007A170_gen}, {0x0011B680, sub_0011B680, sub_0011B680_gen},
    {0x000F9C40, sub_000F9C40, sub_000F9C40_gen}, {0x000FA070, sub_000FA070, sub_000FA070_gen},
    {0x00074460, sub_00074460, sub_00074460_gen}, {0x0007DAE0, sub_0007DAE0, sub_0007DAE0_gen},
    {0x001BD5FF, sub_001BD5FF, nullptr},          {0x001BD621, sub_001BD621, nullptr},
    {0x001C3BA1, sub_001C3BA1, nullptr},          {0x001C3C16, sub_001C3C16, nullptr},
    {0x001C3C22, sub_001C3C22, nullptr},          {0x001C3E14, sub_001C3E14, nullptr},
    {0x001C3E85, sub_001C3E85, nullptr},          {0x001C3EBD, sub_001C3EBD, nullptr},
    {0x001678F0, sub_001678F0, sub_001678F0_gen}, {0x0006F8C0, sub_0006F8C0, sub_0006F8C0_gen},
    {0x0001DF30, sub_0001DF30, sub_0001DF30_gen}, {0x00065800, sub_00065800, sub_00065800_gen},
    {0x00066AD0, sub_00066AD0, sub_00066AD0_gen}, {0x00024AE0, sub_00024AE0, sub_00024AE0_gen},
    {0x00066110, sub_00066110, sub_00066110_gen}, {0x00015130, sub_00015130, sub_00015130_gen},
    {0x00011D00, sub_00011D00, sub_00011D00_gen}, {0x000A28B0, sub_000A28B0, sub_000A28B0_gen},
    {0x000A5070, sub_000A5070, sub_000A5070_gen}, {0x000A2960, sub_000A2960, sub_000A2960_gen},
    {0x000A3A70, sub_000A3A70, sub_000A3A70_gen}, {0x000A3BD0, sub_000A3BD0, sub_000A3BD0_gen},
    {0x000A3D10, sub_000A3D10, sub_000A3D10_gen}, {0x000A59B0, sub_000A59B0, sub_000A59B0_gen},
    {0x000A58B0, sub_000A58B0, sub_000A58B0_gen}, {0x000A58C0, sub_000A58C0, sub_000A58C0_gen},
    {0x000A58E0, sub_000A58E0, sub_000A58E0_gen}, {0x000A3E50, sub_000A3E50, sub_000A3E50_gen},
    {0x000A4100, sub_000A4100, sub_000A4100_gen}, {0x000A5A00, sub_000A5A00, sub_000A5A00_gen},
    {0x000A5A70, sub_000A5A70, sub_000A5A70_gen}, {0x000A5AC0, sub_000A5AC0, sub_000A5AC0_gen},
    {0x000A5AF0, sub_000A5AF0, sub_000A5AF0_gen}, {0x000A4890, sub_000A4890, sub_000A4890_gen},
    {0x000A4D80, sub_000A4D80, sub_000A4D80_gen}, {0x000A4C30, sub_000A4C30, sub_000A4C30_gen},
    {0x00051FC0, sub_00051FC0, sub_00051FC0_gen}, {0x00153EC0, sub_00153EC0, sub_00153EC0_gen},
    {0x00153A90, sub_00153A90, sub_00153A90_gen}, {0x00154420, sub_00154420, sub_00154420_gen},
    {0x00030490, sub_00030490, sub_00030490_gen}, {0x00030690, sub_00030690, sub_00030690_gen},
    {0x00038460, sub_00038460, sub_00038460_gen}, {0x000256A0, sub_000256A0, sub_000256A0_gen},
    {0x000256C0, sub_000256C0, sub_000256C0_gen}, {0x0005B3F0, sub_0005B3F0, sub_0005B3F0_gen},
    {0x00039BE0, sub_00039BE0, sub_00039BE0_gen}, {0x000585E0, sub_000585E0, sub_000585E0_gen},
    {0x00080BD0, sub_00080BD0, sub_00080BD0_gen}, {0x0006D9A0, sub_0006D9A0, sub_0006D9A0_gen},
    {0x00052780, sub_00052780, sub_00052780_gen}, {0x00057DE0, sub_00057DE0, sub_00057DE0_gen},
    {0x0004A6F0, sub_0004A6F0, sub_0004A6F0_gen}, {0x0006C680, sub_0006C680, sub_0006C680_gen},
};
// Has to be computed here, where the array's size is known: the header declares it without a
// bound, so sizeof fails elsewhere. It follows the table by itself when rows are added or removed.
const size_t k_override_link_count = sizeof k_override_links / sizeof k_override_links[0];

// Passes the function itself, not an answer, so the kernel side can ask whenever it needs to.
void vlyn_patches_install() { xbox_nv2a_set_title_acks_pgraph(nv2a_title_acks_pgraph); }
