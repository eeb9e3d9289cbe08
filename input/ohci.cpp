#include "input/ohci.h"

// The controllers come with the controller ports; until then the emulation
// stays off whatever RECOMP_USB says, and the USB range is plain memory.
void xbox_OhciInit() {}
int xbox_OhciEnabled() { return 0; }
uint32_t xbox_OhciRead(uint32_t, int) { return 0; }
void xbox_OhciWrite(uint32_t, uint32_t, int) {}
