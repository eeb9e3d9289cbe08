// Facts of the supported build's translation that the callee-saved
// register check uses: the guest helpers that change ESP, EBX, ESI and EDI
// for their caller by design (the stack probe, and the routines that set up
// and tear down a caller's frame). Calls to them are never checked: the
// translator emits plain calls where it calls them directly, and indirect
// transfers test the target against this list. Another translation brings
// its own list.
#pragma once

#include <cstdint>

inline constexpr uint32_t k_abi_exempt_callees[] = {
    0x0017CAB0,  // the stack probe
    0x0017D1F8,  // sets up the caller's frame
    0x0017D231,  // tears the caller's frame down
};
