// The host's game controllers on the console ports, and their rumble. The
// n-th connected controller that SDL sees as a game controller is port n;
// others take no port. State comes from host/gamepad's snapshot, so a read
// never waits on a device.
#pragma once

#include <cstdint>

// Starts the watch for controllers.
void nv_gc_init();
// 1 when the port has a controller and all three outputs were written,
// 0 when it has none (nothing written). sticks: left x, left y, right x,
// right y.
int nv_gc_poll(uint32_t port, uint16_t* buttons, uint8_t* analog, int16_t* sticks);
// Plays the two motor speeds (0..1) on the port's controller. own_haptics
// is accepted and has no effect. 1 when the port's record handled the
// request, 0 when nothing could play it.
int nv_gc_rumble(uint32_t port, int own_haptics, float left, float right);

// The pad's conversions of the controllers' values.
uint8_t nv_gc_pressure(float v);
int16_t nv_gc_axis(float v);
