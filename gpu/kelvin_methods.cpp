#include "gpu/kelvin_methods.h"

// The shadow state and its handler fill these in; nothing is drawn before.
void nv2a_gl_method(uint32_t, uint32_t) {}
void nv2a_gl_indices(uint32_t, const uint32_t*, uint32_t) {}
void nv2a_gl_report() {}
