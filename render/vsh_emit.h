// Vertex programs as shader text: GLSL 3.30 for the OpenGL back end, MSL for
// the Metal back end, one shared body translated slot by slot (the MSL
// prelude makes the GLSL spellings valid Metal) and one position epilogue
// chosen per draw by the uniform posMode. The interpreter and the listing
// run and print the same record for the diagnostics.
#pragma once

#include "gpu/nv2a_shader_state.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Depth switches the readiness step sets before programs are built: the GL
// device clips z to [0, w], reversed depth is in use.
extern std::atomic<int> nv2a_vsh_gl_clip_z01;
extern std::atomic<int> nv2a_vsh_zrev;
// Whether a back end keeps an invariant position: GLSL (1 unless the
// OpenGL back end clears it for its driver) and Metal (set by its back
// end). RECOMP_GL_INVARIANT, when set, decides for both at the first
// emission; the choice is kept for the run.
extern std::atomic<int> nv2a_vsh_glsl_invariant;
extern std::atomic<int> nv2a_vsh_msl_invariant;

// The text's length, 0 when it does not fit the buffer.
int nv2a_vsh_emit_glsl(const nv2a_vsh_prog* prog, char* buffer, int capacity);
int nv2a_vsh_emit_msl(const nv2a_vsh_prog* prog, char* buffer, int capacity);
// The fixed-function transform and lighting of a key as a vertex shader; 0
// when the text does not fit.
int nv2a_vsh_emit_ff_glsl(const nv2a_ff_state* key, char* buffer, int capacity);
int nv2a_vsh_emit_ff_msl(const nv2a_ff_state* key, char* buffer, int capacity);
// The MSL struct of the vertex outputs, without the invariant attribute.
const char* nv2a_msl_varying_struct();

// Constant writes (the output flag clear) met by the emitters and the
// interpreter: not translated, counted.
extern std::atomic<uint64_t> g_vsh_const_writes;

// The interpreter: one vertex through the program on the CPU. 1 when it
// wrote oPos (into out), else 0. The output registers and their written
// mask stay in g_interp_out and g_interp_written.
int nv2a_vsh_interp(const nv2a_vsh_prog* prog, const float inputs[16][4], const float constants[192][4], float out[4]);
// The same run, recording the A0 value of each ARL into out (at most max);
// the count recorded.
int nv2a_vsh_interp_a0(const nv2a_vsh_prog* prog, const float inputs[16][4], const float constants[192][4],
                       int32_t* out, int max);
extern float g_interp_out[16][4];
extern uint16_t g_interp_written;
extern int g_a0_n;

// The listing, one line a slot; 0 for a program with no slot or a text
// that does not fit.
int nv2a_vsh_disasm(const nv2a_vsh_prog* prog, char* buffer, int capacity);
