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
