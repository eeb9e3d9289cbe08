// The guest debug service behind int 2Dh: EAX selects the service, ECX
// carries its argument.
#pragma once

#include <cstdint>

void recomp_debug_service(uint32_t service, uint32_t argument);
