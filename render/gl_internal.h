// What the OpenGL back end's files share: targets, textures and
// multisampling (gl_targets.cpp); state, uniforms, vertices and draws
// (gl_draw.cpp); programs, saved binaries and building ahead
// (gl_programs.cpp); SMAA (gl_smaa.cpp); the table and its start
// (gl_backend.cpp). Everything runs
// on the GPU thread with the back end's context current, and reaches GL
// only through host_gl(), so tests can count, record and stub the calls.
//
// The back end's globals live inside those files with internal linkage; a
// part that needs another part's state asks through these functions.
#pragma once

#include "gpu/nv2a_gfx.h"
#include "gpu/nv2a_uniforms.h"

#include <cstdint>

// The slots, with the contracts of nv2a_gfx.
int glx_init();
uint32_t glx_target_new(uint32_t width, uint32_t height);
void glx_target_free(uint32_t target);
void glx_target_bind(uint32_t target);
uint32_t glx_target_texture(uint32_t target);
uint32_t glx_target_snapshot(uint32_t target);
int glx_target_read(uint32_t target, uint32_t x, uint32_t y, uint32_t width, uint32_t height, int bgra, void* out);
int glx_target_read_depth(uint32_t target, uint32_t width, uint32_t height, float* out);
uint32_t glx_tex_new(uint32_t width, uint32_t height, const void* pixels, const nv2a_tex_params* params);
void glx_tex_free(uint32_t texture);
int glx_tex_read(uint32_t texture, uint32_t width, uint32_t height, void* out);
void glx_uniform_f(uint32_t id, const float* values, uint32_t count);
void glx_uniform_i(uint32_t id, int32_t value);
void glx_texture(uint32_t unit, uint32_t texture);
void glx_state(const nv2a_render_state* state);
void glx_state_invalidate();
void glx_vertices(const float* data, uint32_t count, uint32_t floats_per_vertex,
                  const int32_t offsets[k_nv2a_attributes], uint32_t constant_mask,
                  const float constants[k_nv2a_attributes][4]);
void glx_draw(uint32_t primitive, uint32_t count);
void glx_clear(uint32_t flags, const float colour[4], uint32_t stencil, const int32_t rect[4], float depth);
void glx_present(uint32_t target, uint32_t width, uint32_t height);
uint32_t glx_vbuf_new(int streaming);
void glx_vbuf_free(uint32_t vbuf);
void glx_vbuf_fill(uint32_t vbuf, const void* vertex_bytes, uint32_t vertex_length, const void* index_bytes,
                   uint32_t index_length);
void glx_vbuf_bind(uint32_t vbuf, uint32_t floats_per_vertex, const int32_t offsets[k_nv2a_attributes],
                   uint32_t constant_mask, const float constants[k_nv2a_attributes][4]);
void glx_draw_indexed(uint32_t primitive, uint32_t count, int indices32);
int glx_uniform_f_part(uint32_t id, int32_t first, const float* values, int32_t count);
uint32_t glx_prog_new(const char* vertex, const char* fragment, const char* label);
void glx_prog_free(uint32_t program);
int glx_prog_uses(uint32_t program, uint32_t uniform_id);
void glx_prog_use(uint32_t program);
void glx_cache_open(const char* folder, const char* tag);
int glx_cache_idle(double budget_ms);
void glx_report();
uint32_t glx_samples_max();
uint32_t glx_samples(uint32_t wanted);
int glx_zrev(int on);
uint32_t glx_tex_new_dxt(uint32_t width, uint32_t height, uint32_t kind, const void* blocks,
                         const nv2a_tex_params* params);
uint32_t glx_target_smaa(uint32_t target);

// A render target of the table g_rt: its single-sample framebuffer with a
// colour texture and a depth-stencil renderbuffer, and its multisample copy
// (0s when it has none).
struct glx_rt {
    uint32_t fbo, colour, depth;
    uint32_t ms_fbo, ms_colour, ms_depth;
    uint32_t dirty;        // drawn into since its last resolve
    uint32_t single_only;  // never gets a multisample copy (the SMAA output)
    uint32_t width, height;
    uint32_t live;
};

// A target of that size: the slot's form (single_only 0) and the one that
// never gets a multisample copy (1). 0 when refused.
uint32_t glx_target_make(uint32_t width, uint32_t height, int single_only);
// The entry of a live target; null for a bad or dead handle.
const glx_rt* glx_target_entry(uint32_t target);
// The single-sample framebuffer of a live target, resolved first when its
// multisample copy was drawn into; 0 for a bad or dead handle.
uint32_t glx_target_fbo(uint32_t target);
// The draw part keeps the current target's height for its scissor boxes:
// told at every bind, and 0 when the current target goes.
void glx_note_current_height(uint32_t height);
// A draw or clear went into the current target.
void glx_target_drawn();
// Binds the framebuffer draws of the current target go to again (0 when
// there is none), after work of the back end's own elsewhere.
void glx_rebind_current();
// The counters and the sample count in force, for the report and tests.
struct glx_target_facts {
    uint32_t current;  // g_cur_rt
    uint32_t samples;  // g_samples
    uint32_t resolves, copies;
    uint32_t copy_texture, copy_width, copy_height;
};
glx_target_facts glx_targets_facts();

// Makes a texture (kind 0 RGBA8, 1/3/5 DXT1/3/5) with its sampler settings
// from data laid out as nv2a_tex_levels says; 0 when refused.
uint32_t glx_tex_make(uint32_t width, uint32_t height, uint32_t kind, const void* data, const nv2a_tex_params* params);

// Reads the GL error queue empty, at most 32 errors (a lost context keeps
// answering one).
void glx_drain_errors();
// Whether the device lists the extension.
bool glx_has_extension(const char* name);

// The immediate vertex array object and buffer; 1 when both were made.
int glx_vertex_init();

// A linked program as the uniform calls see it: the location of each row
// of nv2a_uniform_desc (-1 when the program lacks it) and how many elements
// of `c` follow its location one by one (0 when unknown: c[first] cannot
// be reached on its own).
struct glx_prog_entry {
    uint32_t program;
    int32_t loc[k_nv2a_uniforms];
    int32_t c_length;
};
// Fills the locations and c's length of e->program.
void glx_prog_locate(glx_prog_entry* e);
// Makes the entry the program in use (its program bound for the draws);
// null: none. The entry must stay where it is while it is in use.
void glx_prog_set_current(const glx_prog_entry* e);
const glx_prog_entry* glx_prog_current();

// A linked GL program from the two texts, 0 when either fails (logged with
// the label): glx_build_once compiles and links once; glx_build tries a
// vertex text that fails with the invariant position once more without it.
uint32_t glx_build_once(const char* vertex, const char* fragment, const char* label);
uint32_t glx_build(const char* vertex, const char* fragment, const char* label);
// The entry of a live program handle; null for a bad or free handle.
const glx_prog_entry* glx_prog_get(uint32_t program);
// The program table's lists and counters, for tests.
struct glx_program_facts {
    uint32_t current;             // g_cur_prog
    int asked, warm, todo, next;  // g_nasked, g_nwarm, g_ntodo, g_itodo
    bool binaries;                // g_bin_ok
    uint32_t from_warm, from_binaries, refused, compiled, saved, built_ahead;
    double ahead_ms, mean_ms;
};
glx_program_facts glx_programs_facts();

// The SMAA record, for tests: the three programs (edges, weights, blend)
// with their "smaaRt" locations, the empty vertex array object, the lookup
// textures, the size-bound images with their framebuffers, the output
// target and the size they were made for, and whether SMAA switched itself
// off.
struct glx_smaa_facts {
    uint32_t program[3];
    int32_t rt[3];
    uint32_t vao, area, search;
    uint32_t edges, weights, edges_fbo, weights_fbo;
    uint32_t output, width, height;
    bool off;
};
glx_smaa_facts glx_smaa_state();
