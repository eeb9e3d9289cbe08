/*
 * Connects the core's service table to this layer: the cache fills its own slots, the decoder,
 * emitters and interpreter go in as plain function pointers, and the depth setter is a small local
 * function.
 */
#include "render/shader_services.h"

#include "render/psh_emit.h"
#include "render/shader_cache.h"
#include "render/vsh_decode.h"
#include "render/vsh_emit.h"

namespace {
// Relaxed stores make each value atomic by itself and order no other memory.
void set_depth(int zrev, int gl_clip_z01) {
    nv2a_vsh_zrev.store(zrev, std::memory_order_relaxed);
    nv2a_vsh_gl_clip_z01.store(gl_clip_z01, std::memory_order_relaxed);
}
}  // namespace

void nv2a_render_fill_shader_services(nv2a_shader_services* services) {
    nv2a_shader_services& s = *services;
    nv2a_sc_fill_services(&s);
    s.vsh_decode = nv2a_vsh_decode;
    s.vsh_emit_glsl = nv2a_vsh_emit_glsl;
    s.vsh_emit_msl = nv2a_vsh_emit_msl;
    s.vsh_emit_ff_glsl = nv2a_vsh_emit_ff_glsl;
    s.vsh_emit_ff_msl = nv2a_vsh_emit_ff_msl;
    s.psh_emit_glsl = nv2a_psh_emit_glsl;
    s.psh_emit_msl = nv2a_psh_emit_msl;
    s.psh_emit_solid = nv2a_psh_emit_solid;
    s.vsh_interp = nv2a_vsh_interp;
    s.vsh_interp_a0 = nv2a_vsh_interp_a0;
    s.vsh_disasm = nv2a_vsh_disasm;
    s.vsh_set_depth = set_depth;
}
