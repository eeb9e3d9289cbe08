#include "core/debug_service.h"

// No service is offered yet: the trap is accepted silently and the guest
// goes on with the next instruction.
void recomp_debug_service(uint32_t service, uint32_t argument) {
    (void)service;
    (void)argument;
}
