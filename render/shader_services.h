// The shader services the graphics core reaches through its hooks: the
// translators, the interpreter and listing, the emitters' depth convention
// and the shader cache, filled in one place for start-up and the tests.
#pragma once

#include "gpu/nv2a_hooks.h"

// Fills every shader-service slot this layer offers.
void nv2a_render_fill_shader_services(nv2a_shader_services* services);
