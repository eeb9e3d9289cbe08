// What the vertex-shader emitters share: the heads of both languages (the
// prelude, its functions, the depth defines, the invariant choice and the
// attribute inputs) and MSL's return block. The fixed-function emitter
// writes its own body between them.
#pragma once

#include "render/shader_text.h"

#include <cstdint>

// GLSL: everything before "void main() {".
void glsl_vertex_head(sb& s, uint16_t inputs);
// MSL: everything up to and with the locals of nv2a_vsh_main.
void msl_vertex_head(sb& s, uint16_t inputs);
void msl_vertex_return(sb& s);
