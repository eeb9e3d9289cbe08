// The emulated USB host controllers with one console gamepad.
#pragma once

#include <cstdint>

// Runs once; nothing unless RECOMP_USB is set.
void xbox_OhciInit();
int xbox_OhciEnabled();
uint32_t xbox_OhciRead(uint32_t address, int width);
void xbox_OhciWrite(uint32_t address, uint32_t value, int width);
