// The translated bodies the overrides call, as the test binary brings
// them: each notes its run, calls the test's hook and returns as its row
// says (ESP moved by the row's bytes).
#include "patches/override_facts.h"
#include "patches/translated_bodies.h"
#include "tests/patches/sandbox.h"

namespace {

void body_ran(uint32_t address) {
    patch_test::g_bodies_run.push_back(address);
    if (patch_test::g_body_hook) patch_test::g_body_hook(address);
    g_esp += override_row_of(address)->esp_move;
}

}  // namespace

#define RECORDING_BODY(address) \
    void sub_##address##_gen() { body_ran(0x##address); }

RECORDING_BODY(00149407)
RECORDING_BODY(001497DC)
RECORDING_BODY(00149F5E)
RECORDING_BODY(0014A12E)
RECORDING_BODY(0013B180)
RECORDING_BODY(001912A0)
RECORDING_BODY(00194210)
RECORDING_BODY(001A1769)
RECORDING_BODY(001A200D)
RECORDING_BODY(0014C410)
RECORDING_BODY(0006B6A0)
RECORDING_BODY(0006B8F0)
RECORDING_BODY(0006C360)
RECORDING_BODY(00069040)
RECORDING_BODY(000689A0)
RECORDING_BODY(00077000)
RECORDING_BODY(00079740)
RECORDING_BODY(0007A170)
RECORDING_BODY(0011B680)
RECORDING_BODY(000F9C40)
RECORDING_BODY(000FA070)
RECORDING_BODY(00074460)
RECORDING_BODY(0007DAE0)
