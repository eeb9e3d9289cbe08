/*
 * Holds one copy of each hook table and routes the graphics core's calls through them. The
 * installers overwrite a whole table, the getters hand out references to the stored copies, and
 * the window and provider calls test their slot before each use. Nothing here takes a lock, so
 * installation has to be finished before the GPU thread reads. nv2a_hooks_describe reads the same
 * tables to report what is there.
 */
#include "gpu/nv2a_hooks.h"

#include <cstdio>
#include <string>

namespace {
// Written at start-up before the GPU thread starts (the thread's start
// orders the writes before its reads), read on the GPU thread.
nv2a_backend_providers s_providers{};
// Value-initialised like its neighbours, so every slot is null until an installer runs.
nv2a_shader_services s_shaders{};
nv2a_gl_checks s_checks{};
nv2a_window_services s_window{};

template <typename T>
void install(T& slot, const T* table) {
    // Null resets the table to empty slots, which also undoes an earlier install. Because the
    // table is copied, the caller may discard its own afterwards, and later changes to it have no
    // effect here until it is installed again.
    slot = table ? *table : T{};
}

// "a, b" of the names whose test holds, or "none".
struct named {
    bool present;
    const char* name;
};
template <size_t N>
std::string list(const named (&parts)[N]) {
    std::string out;
    for (const named& p : parts) {
        if (!p.present) continue;
        // The separator goes in only once a name has been written, so an absent first entry leaves
        // no leading comma.
        if (!out.empty()) out += ", ";
        out += p.name;
    }
    return out.empty() ? "none" : out;
}

const char* table_name(const nv2a_gfx* g) { return g && g->name ? g->name : "unnamed"; }
}  // namespace

void nv2a_set_backend_providers(const nv2a_backend_providers* providers) { install(s_providers, providers); }
void nv2a_set_shader_services(const nv2a_shader_services* services) { install(s_shaders, services); }
void nv2a_set_gl_checks(const nv2a_gl_checks* checks) { install(s_checks, checks); }
void nv2a_set_window_services(const nv2a_window_services* services) { install(s_window, services); }

// The references name the stored tables themselves, so one kept by a caller shows whatever is
// installed later.
const nv2a_backend_providers& nv2a_backend_hooks() { return s_providers; }
const nv2a_shader_services& nv2a_shaders() { return s_shaders; }
const nv2a_gl_checks& nv2a_gl_check_hooks() { return s_checks; }

// The 0 for an empty slot is the same value a window can return, so callers cannot tell "no
// window" from "not wanted".
int nv2a_window_pref_widescreen() {
    return s_window.nv_window_pref_widescreen ? s_window.nv_window_pref_widescreen() : 0;
}
int nv2a_window_pref_smaa() { return s_window.nv_window_pref_smaa ? s_window.nv_window_pref_smaa() : 0; }
int nv2a_window_pref_msaa() { return s_window.nv_window_pref_msaa ? s_window.nv_window_pref_msaa() : 0; }
int nv2a_window_is_open() { return s_window.nv_window_is_open ? s_window.nv_window_is_open() : 0; }
void* nv2a_window_metal_layer() { return s_window.nv_window_metal_layer ? s_window.nv_window_metal_layer() : nullptr; }
void nv2a_window_submit_frame(const uint8_t* pixels, int width, int height) {
    if (s_window.nv_window_submit_frame) s_window.nv_window_submit_frame(pixels, width, height);
}
void nv2a_window_present() {
    if (s_window.nv_window_present) s_window.nv_window_present();
}
int nv2a_window_should_close() { return s_window.nv_window_should_close ? s_window.nv_window_should_close() : 0; }
void nv2a_window_use_gl() {
    if (s_window.nv_window_use_gl) s_window.nv_window_use_gl();
}
int nv2a_window_visible() { return s_window.nv_window_visible ? s_window.nv_window_visible() : 0; }
int nv2a_window_refresh_hz() { return s_window.nv_window_refresh_hz ? s_window.nv_window_refresh_hz() : 0; }
void nv2a_window_wait_visible() {
    if (s_window.nv_window_wait_visible) s_window.nv_window_wait_visible();
}

// The provider is called anew each time and its answer is not kept. Null therefore means either no
// provider or a provider that returned no table.
const nv2a_gfx* nv2a_provided_gl() { return s_providers.gl ? s_providers.gl() : nullptr; }
const nv2a_gfx* nv2a_provided_metal() { return s_providers.metal ? s_providers.metal() : nullptr; }

int nv2a_hooks_describe(char* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return 0;
    const nv2a_shader_services& s = s_shaders;
    // One filled slot is enough to name a group, so "emitters" does not promise both languages.
    // Some slots, such as vsh_set_depth and sc_recipe_add, count towards no group, and callers
    // still have to test the slot they need.
    const named shaders[] = {
        {s.vsh_decode != nullptr, "decoder"},
        {s.vsh_emit_glsl || s.vsh_emit_msl || s.vsh_emit_ff_glsl || s.vsh_emit_ff_msl || s.psh_emit_glsl ||
             s.psh_emit_msl || s.psh_emit_solid,
         "emitters"},
        {s.vsh_interp || s.vsh_interp_a0, "interpreter"},
        {s.vsh_disasm != nullptr, "listing"},
        {s.sc_open || s.sc_key || s.sc_add || s.sc_states_open || s.sc_state_get, "shader cache"},
    };
    const nv2a_gl_checks& c = s_checks;
    const named checks[] = {
        {c.frame_error || c.draw_error, "errors"},
        {c.framebuffer_status != nullptr, "framebuffer status"},
        {c.occlusion_samples != nullptr, "occlusion"},
        {c.binding_report != nullptr, "bindings"},
    };
    const nv2a_gfx* gl = nv2a_provided_gl();
    const nv2a_gfx* metal = nv2a_provided_metal();
    // Both names are computed even for an absent back end, which is why table_name accepts null.
    const named back_ends[] = {{gl != nullptr, table_name(gl)}, {metal != nullptr, table_name(metal)}};
    // The strings made by list live until the end of this full expression, so their c_str pointers
    // hold for the whole snprintf call.
    const int n = snprintf(buffer, capacity, "  [GL] back ends: %s; shaders: %s; GL checks: %s\n",
                           list(back_ends).c_str(), list(shaders).c_str(), list(checks).c_str());
    // snprintf returns the length the full text needs without its terminator, so n equal to
    // capacity already means a cut line. With nothing installed the line has 55 characters and
    // needs a capacity of 56; at 55 the buffer is emptied instead of keeping a partial line.
    if (n < 0 || size_t(n) >= capacity) {
        buffer[0] = 0;
        return 0;
    }
    return n;
}
