// The overrides built so far, each by the guest address of the game
// function it takes over (patches/override_facts.h has every row), and the
// table that holds each to its translated body for the checks of the link.
#pragma once

#include "core/dispatch.h"

#include <cstddef>
#include <cstdint>

// The default-on fixes.
void sub_00149407();  // heap creation
void sub_001497DC();  // heap allocation
void sub_00149F5E();  // heap free
void sub_0014A12E();  // heap re-allocation
void sub_0017CEC0();  // memory move
void sub_0013B180();  // wait for a flag
void sub_001912A0();  // push-buffer kick
void sub_00194210();  // graphics interrupt handler
void sub_001A1769();  // DSP program registration
void sub_001A200D();  // voice-done notification
void sub_0014C410();  // vector normalise
// Draw-distance widening: the area visibility passes.
void sub_0006B6A0();
void sub_0006B8F0();
void sub_0006C360();
// The menus' right-stick mute.
void sub_00069040();
void sub_000689A0();
void sub_00077000();
void sub_00079740();
void sub_0007A170();
void sub_0011B680();
void sub_000F9C40();
void sub_000FA070();
void sub_00074460();
void sub_0007DAE0();
// The game's controller functions and its rumble property.
void sub_001BD5FF();  // XGetDevices
void sub_001BD621();  // XGetDeviceChanges
void sub_001C3BA1();  // XInputOpen
void sub_001C3C16();  // XInputClose
void sub_001C3C22();  // XInputGetCapabilities
void sub_001C3E14();  // XInputGetState
void sub_001C3E85();  // XInputSetState
void sub_001C3EBD();  // XInputPoll
void sub_001678F0();  // the rumble property of the game's input device
// Photo mode's world freeze: the frame loop's steps and its object step.
void sub_0006F8C0();
void sub_0001DF30();
void sub_00065800();
void sub_00066AD0();
void sub_00024AE0();
void sub_00066110();
void sub_00015130();
void sub_00011D00();
// The camera update, the per-frame camera and player update, and the
// counted camera routines.
void sub_000A28B0();
void sub_000A5070();
void sub_000A2960();
void sub_000A3A70();
void sub_000A3BD0();
void sub_000A3D10();
void sub_000A59B0();
void sub_000A58B0();
void sub_000A58C0();
void sub_000A58E0();
void sub_000A3E50();
void sub_000A4100();
void sub_000A5A00();
void sub_000A5A70();
void sub_000A5AC0();
void sub_000A5AF0();
void sub_000A4890();
void sub_000A4D80();
void sub_000A4C30();
// The game flow, widescreen and the mission-file requests.
void sub_00051FC0();  // game-flow update
void sub_00153EC0();  // camera projection set-up
void sub_00153A90();  // view-volume culling set-up
void sub_00154420();  // the graphics library's SetTransform
void sub_00030490();  // mission file request (.bin)
void sub_00030690();  // mission file request (.dat)

// The talk and event logs.
void sub_00038460();  // talk event start
void sub_000256A0();  // event command
void sub_000256C0();  // event query
void sub_0005B3F0();  // script runner step
void sub_00039BE0();  // event flag set
void sub_000585E0();  // trigger-list step
void sub_00080BD0();  // character talk point
void sub_0006D9A0();  // talk window open
void sub_00052780();  // script talk operation
void sub_00057DE0();  // blocking trigger
void sub_0004A6F0();  // zone test
void sub_0006C680();  // in-zone test

// One built override: its guest address, the override and the translated
// body it calls (null for a replacement that calls none).
struct override_link {
    uint32_t address;
    recomp_func override_fn;
    recomp_func body;
};
extern const override_link k_override_links[];
extern const size_t k_override_link_count;

// What start-up installs of the patches below them: the kernel's question
// whether the game acknowledges graphics-engine interrupts itself.
void vlyn_patches_install();
