// The OpenGL table and the back end's start.
#include "render/gl_backend.h"

#include "gpu/nv2a_hooks.h"
#include "host/gl_context.h"
#include "host/switches.h"
#include "render/gl_internal.h"
#include "render/vsh_emit.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr nv2a_gfx g_gl = {
    "opengl",
    k_nv2a_lang_glsl,
    1,  // a target's image, sampled, has its rows bottom-up
    glx_init,
    glx_target_new,
    glx_target_free,
    glx_target_bind,
    glx_target_texture,
    glx_target_snapshot,
    glx_target_read,
    glx_target_read_depth,
    glx_tex_new,
    glx_tex_free,
    glx_tex_read,
    glx_prog_new,
    glx_prog_free,
    glx_prog_uses,
    glx_prog_use,
    glx_uniform_f,
    glx_uniform_i,
    glx_texture,
    glx_state,
    glx_state_invalidate,
    glx_vertices,
    glx_draw,
    glx_clear,
    glx_present,
    glx_report,
    glx_vbuf_new,
    glx_vbuf_free,
    glx_vbuf_fill,
    glx_vbuf_bind,
    glx_draw_indexed,
    glx_uniform_f_part,
    nullptr,  // pipeline_ms
    glx_cache_open,
    glx_cache_idle,
    glx_target_smaa,
    glx_samples_max,
    glx_samples,
    glx_zrev,
    nullptr,  // gpu_ms
    glx_tex_new_dxt,
};

bool s_ready = false;

}  // namespace

int glx_init() {
    if (s_ready) return 1;
    host_gl_api& gl = host_gl();
    // No context is current: nothing here can work.
    if (!gl.GetError) return 0;
    if (!glx_vertex_init()) return 0;
    glx_state_invalidate();
    const GLubyte* r = gl.GetString(GL_RENDERER);
    const char* renderer = r ? reinterpret_cast<const char*>(r) : "";
    // The renderer whose vertex programs go without the invariant
    // position, unless the switch decides.
    if (strstr(renderer, "radeonsi") && !switch_present("RECOMP_GL_INVARIANT")) {
        nv2a_vsh_glsl_invariant.store(0, std::memory_order_relaxed);
        fprintf(stderr,
                "  [GL] %s: the vertex programs without the invariant position (RECOMP_GL_INVARIANT=1 keeps it)\n",
                renderer);
    }
    s_ready = true;
    return 1;
}

namespace {

// The checks of the graphics core's diagnostics, on the context this back
// end draws with (current on the GPU thread, which alone calls them).
uint32_t pending_error() {
    host_gl_api& gl = host_gl();
    return gl.GetError ? uint32_t(gl.GetError()) : 0;
}
uint32_t framebuffer_status() {
    host_gl_api& gl = host_gl();
    return gl.CheckFramebufferStatus ? uint32_t(gl.CheckFramebufferStatus(GL_FRAMEBUFFER)) : 0;
}
const nv2a_gl_checks k_checks = {pending_error, pending_error, framebuffer_status, nullptr, nullptr};

}  // namespace

const nv2a_gfx* nv2a_gfx_gl() { return &g_gl; }

const nv2a_gl_checks* nv2a_gfx_gl_checks() { return &k_checks; }

uint32_t nv2a_gfx_gl_fbo(uint32_t target) { return glx_target_fbo(target); }
