// The shadow-state handler of the Kelvin methods on the GL path: every
// method of subchannel 0 that the executor hands on, and runs of index data
// in one call. The handler fills the shadow state and turns the end of a
// batch into back-end calls; until the shadow state is built it takes the
// methods and does nothing with them.
#pragma once

#include <cstdint>

void nv2a_gl_method(uint32_t method, uint32_t parameter);
void nv2a_gl_indices(uint32_t method, const uint32_t* words, uint32_t count);
// The GL path's part of the ten-second report.
void nv2a_gl_report();
