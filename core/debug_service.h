// The guest debug service behind int 2Dh: EAX selects the service, ECX
// carries its argument. Service 1 prints the game's debug message (a
// counted string in guest memory) as a [GUEST] line; any other service is
// reported and ignored.
#pragma once

#include <cstdint>

void recomp_debug_service(uint32_t service, uint32_t argument);
