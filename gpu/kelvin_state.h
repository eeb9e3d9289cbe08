// The shadow of the Kelvin 3D state, S: the method handler stores every
// graphics method of the push buffer into it and the draw pipeline, the
// surfaces and presentation read it. Only the GPU thread touches it, so no
// field is atomic and no lock guards it. S is one static object, zero at
// program start and never reset: the game's program, constants and raster
// state carry over from frame to frame. It holds its index and inline
// buffers inline (20 MB), so it is never copied and never placed on a stack.
//
// Fields holding floats keep the method's bit pattern as written; read them
// through nv2a_word_float so that every float test reads them one way.
#pragma once

#include "gpu/nv2a_shader_state.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr uint32_t k_gl_index_max = 0x100000;   // entries of the index list
inline constexpr uint32_t k_gl_inline_max = 0x400000;  // words of the inline vertex data
inline constexpr uint32_t k_gl_program_slots = 136;
inline constexpr uint32_t k_gl_const_slots = 192;
inline constexpr uint32_t k_gl_lights = 8;
inline constexpr uint32_t k_gl_stages = 4;
inline constexpr uint32_t k_gl_attrs = 16;

// A method word read as the float it holds.
inline float nv2a_word_float(uint32_t word) { return std::bit_cast<float>(word); }
inline uint32_t nv2a_float_word(float value) { return std::bit_cast<uint32_t>(value); }

// One vertex attribute's array.
struct nv2a_gl_array {
    uint32_t offset;  // guest offset, as written
    uint32_t type;    // format bits 0-3
    uint32_t size;    // components, format bits 4-7; 0: not fed from an array
    uint32_t stride;  // bytes, format bits 8-31
    uint32_t format;  // the format word as written
    uint8_t format_set;
};

// One texture stage; the comments give the method offset within the stage's
// 64-byte block.
struct nv2a_gl_tex_stage {
    uint32_t offset;      // +0x00
    uint32_t format;      // +0x04
    uint32_t address;     // +0x08
    uint32_t control0;    // +0x0C
    uint32_t control1;    // +0x10
    uint32_t filter;      // +0x14
    uint32_t image_rect;  // +0x1C
    uint32_t width, height;
    uint32_t pitch;
    uint32_t color_format;
    uint32_t mip_levels;
    uint32_t enabled;
    uint32_t bump_matrix[4];  // f32, +0x28-+0x34
    uint32_t bump_scale;      // f32, +0x38
    uint32_t bump_offset;     // f32, +0x3C
    uint8_t format_set;
};

struct nv2a_gl_state {
    // The open batch, read and written by every index and inline word.
    uint32_t primitive;  // 0 when no begin is open
    uint32_t index_count;
    uint32_t inline_count;
    uint32_t consts_moved;  // a constant was loaded while a batch is open
    uint32_t arrays_moved;  // an array offset or format changed while a batch is open
    uint32_t consts_dirty;  // constants changed since the draw pipeline last sent them
    uint32_t attrs_ready;

    // Surface and clear values.
    uint32_t clip_x, clip_y;
    uint32_t width, height;
    uint32_t color_pitch;
    uint32_t color_offset;
    uint32_t zeta_offset;
    uint32_t surface_format;
    uint32_t clear_color;
    uint32_t clear_zstencil;
    uint32_t clear_x0, clear_x1;
    uint32_t clear_y0, clear_y1;

    // Transform program cursors and the fixed-function transform state.
    uint32_t xf_load_slot;
    uint32_t xf_start_slot;
    uint32_t xf_load_word;
    uint32_t xf_mode;
    uint32_t texmatrix_enable;
    uint32_t texgen[4][4];
    uint32_t point_params_enable;
    uint32_t point_smooth_enable;
    uint32_t point_size;
    uint32_t point_params[8];  // f32
    uint32_t skin_mode;
    uint32_t skin_draws;
    uint32_t lighting_enable;

    // Constant loading and batch bookkeeping.
    uint32_t const_load_slot;
    uint32_t const_load_word;
    uint32_t batches_split;
    uint32_t batches_split_arrays;

    // Vertex arrays and current attribute values.
    nv2a_gl_array arrays[k_gl_attrs];
    uint32_t attr[k_gl_attrs][4];      // f32
    uint32_t attr_set[k_gl_attrs][4];  // f32

    // Register combiners, fog and shader stages.
    nv2a_psh_state psh;
    uint32_t fog_color;
    uint32_t fog_mode;
    uint32_t fog_gen_mode;
    uint32_t fog_enable;
    uint32_t shader_stage_program;
    uint32_t clip_plane_mode;
    uint32_t other_stage_input;
    uint32_t fog_params[3];  // f32
    uint32_t fog_plane[4];   // f32
    uint32_t control0;
    uint32_t zminmax_control;

    nv2a_gl_tex_stage tex[k_gl_stages];

    // Raster state.
    uint32_t depth_test;
    uint32_t depth_write;
    uint32_t depth_func;
    uint32_t color_mask;
    uint32_t color_mask_written;  // method 0x358 was written at least once
    uint32_t stencil_test;
    uint32_t stencil_write_mask;
    uint32_t stencil_func;
    uint32_t stencil_ref;
    uint32_t stencil_func_mask;
    uint32_t stencil_op_fail;
    uint32_t stencil_op_zfail;
    uint32_t stencil_op_zpass;
    uint32_t poly_offset_fill;
    uint32_t poly_offset_factor;  // f32
    uint32_t poly_offset_units;   // f32
    uint32_t blend_enable;
    uint32_t blend_src;
    uint32_t blend_dst;
    uint32_t cull_enable;
    uint32_t cull_face;
    uint32_t front_face;
    uint32_t alpha_test;
    uint32_t alpha_func;
    uint32_t alpha_ref;  // f32: the method value / 255

    // Counters.
    uint32_t draws;
    uint32_t triangles;
    uint32_t clears;
    uint32_t presents;
    uint32_t programs_built;
    uint32_t frame_draws;
    uint32_t frames;
    uint32_t ff_triangles, program_triangles, lit_triangles;
    uint32_t window_clip_draws;
    uint32_t scene_draws;
    uint32_t frame_triangles;
    uint32_t frames_3d;  // shown frames that drew a 3D scene (presentation counts them)
    uint32_t skipped_no_program;
    uint32_t skipped_no_position;
    uint32_t shader_failures;
    uint32_t inline_batches, array_batches, depth_batches;
    uint32_t surface_switches;
    uint32_t xf_mode_draws[4];

    // Lighting (f32 unless said otherwise).
    uint32_t light_enable_mask;  // two bits per light
    uint32_t color_material;
    uint32_t light_control;
    uint32_t normalize;
    uint32_t specular_enable;
    uint32_t scene_ambient[3];
    uint32_t material_emission[3];
    uint32_t material_alpha;
    uint32_t light_ambient[k_gl_lights][3];
    uint32_t light_diffuse[k_gl_lights][3];
    uint32_t light_specular[k_gl_lights][3];
    uint32_t light_range[k_gl_lights];
    uint32_t light_half_vector[k_gl_lights][3];
    uint32_t light_direction[k_gl_lights][3];
    uint32_t light_spot_falloff[k_gl_lights][3];
    uint32_t light_spot_direction[k_gl_lights][4];
    uint32_t light_position[k_gl_lights][3];
    uint32_t light_attenuation[k_gl_lights][3];
    uint32_t eye_position[4];
    uint32_t specular_params[6];

    // Matrices, constants, viewport and clipping (f32 unless said otherwise).
    uint32_t modelview[16];
    uint32_t inv_modelview[16];
    uint32_t flip_seen;
    uint32_t composite[16];
    uint32_t texmatrix[4][16];
    uint32_t viewport_scale[4];
    uint32_t viewport_offset[4];
    uint32_t clip_min, clip_max;
    uint32_t window_clip_x[8], window_clip_y[8];  // words as written
    uint32_t window_clip_type;
    uint32_t window_clip_dirty;
    uint32_t viewport_offset_set[4];
    uint32_t surface_dirty;

    // The big arrays last, so the fields above share few cache lines.
    uint32_t texgen_plane[4][4][4];  // f32: stage, S/T/R/Q, x y z w
    uint32_t consts[k_gl_const_slots][4];
    uint32_t xf_program[k_gl_program_slots][4];
    uint32_t indices[k_gl_index_max];
    uint32_t inline_words[k_gl_inline_max];

    nv2a_gl_state() = default;
    nv2a_gl_state(const nv2a_gl_state&) = delete;
    nv2a_gl_state& operator=(const nv2a_gl_state&) = delete;
};

extern nv2a_gl_state S;

static_assert(std::is_standard_layout_v<nv2a_gl_state>, "byte offsets of S are meaningful");
// The combiner record is hashed and emitted straight out of S: it has to sit
// on a word boundary with the layout the shader cache stores.
static_assert(offsetof(nv2a_gl_state, psh) % alignof(uint32_t) == 0, "the combiner record is word-aligned");
static_assert(sizeof(nv2a_gl_state::psh) == 252, "the combiner record is 252 bytes");
static_assert(offsetof(nv2a_psh_state, rgb_in) == 0 && offsetof(nv2a_psh_state, alpha_in) == 32 &&
                  offsetof(nv2a_psh_state, rgb_out) == 64 && offsetof(nv2a_psh_state, alpha_out) == 96 &&
                  offsetof(nv2a_psh_state, factor0) == 128 && offsetof(nv2a_psh_state, factor1) == 160 &&
                  offsetof(nv2a_psh_state, combiner_control) == 192 && offsetof(nv2a_psh_state, final0) == 196 &&
                  offsetof(nv2a_psh_state, final1) == 200 && offsetof(nv2a_psh_state, final_factor0) == 204 &&
                  offsetof(nv2a_psh_state, final_factor1) == 208,
              "the combiner register words");
static_assert(offsetof(nv2a_psh_state, tex_bound) == 212 && offsetof(nv2a_psh_state, tex_alpha_only) == 216 &&
                  offsetof(nv2a_psh_state, stage_mode) == 220 && offsetof(nv2a_psh_state, clip_compare) == 224 &&
                  offsetof(nv2a_psh_state, other_input) == 228 && offsetof(nv2a_psh_state, bump_source) == 232 &&
                  offsetof(nv2a_psh_state, alpha_test) == 236 && offsetof(nv2a_psh_state, alpha_func) == 240 &&
                  offsetof(nv2a_psh_state, alpha_ref) == 244 && offsetof(nv2a_psh_state, w_buffer) == 248,
              "the per-draw bytes of the combiner record");
static_assert(offsetof(nv2a_gl_state, indices) > offsetof(nv2a_gl_state, surface_dirty) &&
                  offsetof(nv2a_gl_state, inline_words) + sizeof(nv2a_gl_state::inline_words) == sizeof(nv2a_gl_state),
              "the big buffers come last");

// One slot of the surface cache, as far as the flip stall reads it.
struct nv2a_surf_slot {
    uint32_t offset;  // guest address of the colour surface
    uint32_t width, height;
    uint32_t target;  // the back end's render target, 1-based; 0 none
    uint32_t valid;
    uint32_t lru;
    uint32_t draw_stamp;  // draws + 1 at the last draw or clear into it
    uint32_t format;      // low 16 bits of surface_format at that draw
    uint32_t serial;
};
inline constexpr int k_gl_surf_slots = 16;
extern nv2a_surf_slot g_surf[k_gl_surf_slots];

// State of the handler beside S.
extern int g_present_slot;                   // the surface-cache slot to show, -1: the bound target
extern uint32_t g_last_flip_draws;           // draws at the previous flip stall
extern uint32_t g_cclock;                    // the constant clock, from 1
extern uint32_t g_cstamp[k_gl_const_slots];  // g_cclock at each constant's last change
extern uint32_t g_clast;                     // g_cclock at the last change of any constant
extern int g_vsh_gen;                        // program words stored; a changed count means a changed program
extern uint32_t g_imm_n;                     // immediate vertices stored for the open primitive
extern uint32_t g_imm_dropped;               // immediate vertices that did not fit
extern long g_draw_log_flip;                 // the draw log's first presentation, -1 while unarmed
