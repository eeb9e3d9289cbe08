// The register combiners as a fragment shader: the texture stages, up to
// eight general combiner stages and the final combiner of a 252-byte
// combiner record, written as GLSL 3.30 or as the MSL fragment function
// nv2a_psh_main from one body. The factors, the alpha function and the
// alpha reference are uniforms, so records that differ only in them give
// the same text; the alpha test runs in the shader.
#pragma once

#include "gpu/nv2a_shader_state.h"

// The text's length, 0 when it does not fit the buffer.
int nv2a_psh_emit_glsl(const nv2a_psh_state* state, char* buffer, int capacity);
int nv2a_psh_emit_msl(const nv2a_psh_state* state, char* buffer, int capacity);
// The program that draws the uniform drawTint, for the diagnostic tints:
// GLSL for language k_nv2a_lang_glsl (0), MSL for k_nv2a_lang_msl (any
// non-zero value). The length, 0 when it does not fit.
int nv2a_psh_emit_solid(int language, char* buffer, int capacity);
