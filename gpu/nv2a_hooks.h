// The hooks through which the graphics core reaches what lies above it: the
// back-end providers, the shader services (translators, interpreter,
// listing, shader cache) and the OpenGL checks of the diagnostics. Declared
// here, filled by the program at start-up before the GPU thread runs; the
// graphics core never includes the layers that fill them.
//
// An absent hook answers "none": a provider that is not installed gives no
// table, a service that is not installed is a null slot that the caller
// tests, and nv2a_hooks_describe says which are there in the start-up lines.
#pragma once

#include "gpu/nv2a_gfx.h"
#include "gpu/nv2a_shader_state.h"

#include <cstddef>
#include <cstdint>

// The back-end providers; either may be null (a back end not built, or not
// on this machine).
struct nv2a_backend_providers {
    const nv2a_gfx* (*gl)();
    const nv2a_gfx* (*metal)();
};

// The shader services. Text-writing services return the text's length, 0
// when it does not fit or cannot be made.
struct nv2a_shader_services {
    int (*vsh_decode)(const uint32_t* words, int slots, nv2a_vsh_prog* out);
    int (*vsh_emit_glsl)(const nv2a_vsh_prog* prog, char* buffer, int capacity);
    int (*vsh_emit_msl)(const nv2a_vsh_prog* prog, char* buffer, int capacity);
    int (*vsh_emit_ff_glsl)(const nv2a_ff_state* key, char* buffer, int capacity);
    int (*vsh_emit_ff_msl)(const nv2a_ff_state* key, char* buffer, int capacity);
    int (*psh_emit_glsl)(const nv2a_psh_state* state, char* buffer, int capacity);
    int (*psh_emit_msl)(const nv2a_psh_state* state, char* buffer, int capacity);
    int (*psh_emit_solid)(int language, char* buffer, int capacity);
    // One vertex on the CPU: 1 when the program wrote oPos (into out).
    int (*vsh_interp)(const nv2a_vsh_prog* prog, const float inputs[16][4], const float constants[192][4],
                      float out[4]);
    // The same run, recording each ARL's A0 value (at most max); the count.
    int (*vsh_interp_a0)(const nv2a_vsh_prog* prog, const float inputs[16][4], const float constants[192][4],
                         int32_t* a0_out, int max);
    int (*vsh_disasm)(const nv2a_vsh_prog* prog, char* buffer, int capacity);
    // The depth convention the readiness step chose, for the vertex-program
    // emitters: reversed depth, and reversed depth on a GLSL back end (clip
    // volume 0..w). Set before any program is built.
    void (*vsh_set_depth)(int zrev, int gl_clip_z01);
    // The shader cache.
    int (*sc_open)(const char* folder, const char* tag);
    uint64_t (*sc_key)(const char* vertex, const char* fragment);
    void (*sc_add)(uint64_t key, const char* vertex, const char* fragment);
    void (*sc_recipe_add)(uint64_t key, int32_t recipe);
    void (*sc_states_open)(const char* folder);
    int (*sc_states_local)();
    void (*sc_states_add_blob)(const uint8_t* data, size_t length);
    int (*sc_states_count)();
    int (*sc_state_get)(int index, uint32_t* state_id, int* kind, const uint8_t** vertex_bytes, uint32_t* vertex_length,
                        const uint8_t** combiner_bytes, uint32_t* combiner_length);
    int (*sc_state_recipes)(uint32_t state_id, int32_t* out, int max);
    void (*sc_stats)(int* programs, int* unused0, int* unused1);
    // Records the state a program was just built for (kind 1 program words,
    // 2 fixed-function bytes), so that later runs build it ahead.
    void (*sc_state_note)(uint32_t state_id, int kind, const uint8_t* vertex_bytes, uint32_t vertex_length,
                          const uint8_t* combiner_bytes, uint32_t combiner_length);
};

// The OpenGL checks the core's diagnostics make; the OpenGL back end fills
// them.
struct nv2a_gl_checks {
    uint32_t (*frame_error)();         // a pending error code at the end of a frame, 0 none
    uint32_t (*draw_error)();          // a pending error code after a draw, 0 none
    uint32_t (*framebuffer_status)();  // of the bound framebuffer
    // Passed samples of one draw (made by draw(context)) under the depth
    // function, with colour and depth writes off.
    uint32_t (*occlusion_samples)(uint32_t depth_func, void (*draw)(void* context), void* context);
    int (*binding_report)(char* buffer, size_t capacity);  // the bound objects, as text; its length
};

// What the graphics core calls of the window, on the GPU thread. The program
// fills it once the window exists; until then, and offscreen, every slot is
// empty and its call below answers 0 (no window, no preference).
struct nv2a_window_services {
    int (*nv_window_pref_widescreen)();
    int (*nv_window_pref_smaa)();
    int (*nv_window_pref_msaa)();
    int (*nv_window_is_open)();
    void* (*nv_window_metal_layer)();
    void (*nv_window_submit_frame)(const uint8_t* pixels, int width, int height);
    void (*nv_window_present)();
    int (*nv_window_should_close)();
    void (*nv_window_use_gl)();
    // What the Metal presenter reads: visibility, the display's refresh rate
    // (0 unknown) and the wait before a frame is handed on (returns at once).
    int (*nv_window_visible)();
    int (*nv_window_refresh_hz)();
    void (*nv_window_wait_visible)();
};

// Installers: the tables are copied, a null argument installs none. Called
// at start-up before the GPU thread starts.
void nv2a_set_backend_providers(const nv2a_backend_providers* providers);
void nv2a_set_shader_services(const nv2a_shader_services* services);
void nv2a_set_gl_checks(const nv2a_gl_checks* checks);
void nv2a_set_window_services(const nv2a_window_services* services);

// The installed hooks; never null (absent hooks are null slots).
const nv2a_backend_providers& nv2a_backend_hooks();
const nv2a_shader_services& nv2a_shaders();
const nv2a_gl_checks& nv2a_gl_check_hooks();

// The window's calls; an empty slot answers 0 or does nothing.
int nv2a_window_pref_widescreen();
int nv2a_window_pref_smaa();
int nv2a_window_pref_msaa();
int nv2a_window_is_open();
void* nv2a_window_metal_layer();
void nv2a_window_submit_frame(const uint8_t* pixels, int width, int height);
void nv2a_window_present();
int nv2a_window_should_close();
void nv2a_window_use_gl();
int nv2a_window_visible();
int nv2a_window_refresh_hz();
void nv2a_window_wait_visible();

// The back-end tables the providers give; null when a provider is absent.
const nv2a_gfx* nv2a_provided_gl();
const nv2a_gfx* nv2a_provided_metal();

// The start-up line that names what is installed, e.g.
// "  [GL] back ends: none; shaders: decoder; GL checks: none\n".
// Its length (0 when it does not fit).
int nv2a_hooks_describe(char* buffer, size_t capacity);
