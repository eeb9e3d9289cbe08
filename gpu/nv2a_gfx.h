// The render back-end interface: the one table of operations through which
// the graphics core makes every picture, and the records it passes. The
// graphics core owns it; the back ends (render/) include it, never the
// other way round. Every slot is entered on the GPU thread.
//
// Rules every back end keeps:
// - An operation the back end does not offer is a null slot, never a
//   function that does nothing: callers test the slots (the vertex cache is
//   used only when all five vertex-buffer slots exist, building ahead only
//   when cache_idle exists), so a do-nothing slot would make the core take a
//   back end without a vertex cache for one with it.
// - Targets, programs and vertex buffers are 1-based handles, 0 = none or
//   failure, at most the limits below; textures are non-zero back-end
//   handles. A handle of 0 or above its limit is ignored by the free, bind
//   and use operations and gives 0 from those that return something.
// - init takes nothing and is called once, before any other slot, on the
//   table being tried.
// - pipeline_ms and gpu_ms are running totals since init; the core takes
//   the difference between two readings.
// - Outputs without a length are bounded by their arguments: target_read and
//   tex_read write exactly width * height * 4 bytes, target_read_depth
//   width * height floats.
// - The vertex layout (vertices, vbuf_bind): every attribute is four floats;
//   floats_per_vertex is the stride; offsets[i] is where attribute i starts
//   inside a vertex, in floats, negative when it is not read from the data;
//   bit i of the constant mask gives attribute i constants[i] for the whole
//   draw. A layout with an attribute whose offset + 4 exceeds the stride is
//   refused (logged once), never read past the vertex: nv2a_vertex_layout_fits.
// - Uniform arrays: a back end clamps the element count to its row's count
//   in nv2a_uniform_desc (nv2a_uniform_clamp_count); vec3 arrays are passed
//   tightly packed, three floats an element.
#pragma once

#include <cstddef>
#include <cstdint>

// Shader languages of the table's shader_language field.
constexpr uint32_t k_nv2a_lang_glsl = 0;
constexpr uint32_t k_nv2a_lang_msl = 1;

// The flags of target_read.
constexpr int k_nv2a_read_bgra = 1;       // BGRA rather than RGBA
constexpr int k_nv2a_read_top_first = 2;  // the top row first whatever the back end's order

// Handle limits per back end.
constexpr uint32_t k_nv2a_max_targets = 64;
constexpr uint32_t k_nv2a_max_programs = 4096;
constexpr uint32_t k_nv2a_max_vbufs = 16384;
constexpr uint32_t k_nv2a_metal_max_textures = 8192;

// Whether a 1-based handle names a slot below the limit.
constexpr bool nv2a_handle_ok(uint32_t handle, uint32_t limit) { return handle != 0 && handle <= limit; }

// The fixed-function render state of the next draws; enum values are
// OpenGL's (a Metal back end translates them).
struct nv2a_render_state {
    uint32_t depth_test;   // 0/1
    uint32_t depth_write;  // 0/1
    uint32_t depth_func;   // GL compare enum 0x0200-0x0207
    uint32_t blend;        // 0/1
    uint32_t blend_src;    // GL blend enum
    uint32_t blend_dst;    // GL blend enum
    uint32_t alpha_test;   // 0/1; the test itself runs in the fragment program
    uint32_t cull;         // 0/1
    // GL_FRONT, GL_BACK or GL_FRONT_AND_BACK. FRONT_AND_BACK culls every
    // polygon (GL's meaning: the OpenGL back end draws no polygon for it);
    // a Metal back end, which has no such mode, draws everything instead.
    uint32_t cull_face;
    uint32_t front_face;  // GL_CW or GL_CCW
    uint32_t scissor;     // 0/1
    uint32_t scissor_x0;  // target pixels, top-left origin
    uint32_t scissor_y0;
    uint32_t scissor_x1;       // exclusive
    uint32_t scissor_y1;       // exclusive
    uint32_t color_mask;       // bit 24 alpha, 16 red, 8 green, 0 blue; 0 = all four
    uint32_t depth_range_ctl;  // ZMIN_MAX_CONTROL; a bit in 4-7 asks for depth clamping
    // Depth clamping, used when bits 4-7 of depth_range_ctl are clear. The
    // core fills it from the W-buffering flag: a W-buffered draw writes its
    // own depth and must not be cut at the near and far planes.
    uint32_t depth_clamp;
    uint32_t stencil;             // 0/1
    uint32_t stencil_func;        // GL compare enum
    uint32_t stencil_ref;         // low 8 bits used
    uint32_t stencil_func_mask;   // low 8 bits used
    uint32_t stencil_write_mask;  // low 8 bits used
    uint32_t stencil_fail;        // GL stencil-op enums
    uint32_t stencil_zfail;
    uint32_t stencil_pass;
    uint32_t polygon_offset;  // 0/1 (fill mode)
    float polygon_factor;
    float polygon_units;
};
static_assert(sizeof(nv2a_render_state) == 116, "29 words");
static_assert(offsetof(nv2a_render_state, depth_clamp) == 17 * 4, "field 17");
static_assert(offsetof(nv2a_render_state, polygon_units) == 28 * 4, "field 28");

// Sampler settings of a texture.
struct nv2a_tex_params {
    uint8_t min_linear;  // 0/1
    uint8_t mag_linear;  // 0/1
    uint8_t mip_mode;    // 0 none, 1 nearest level, 2 linear between levels
    uint8_t wrap_s;      // 0 clamp to edge, 1 repeat, 2 mirrored repeat
    uint8_t wrap_t;
    uint8_t max_aniso;  // 0 or 1 = off
    uint8_t levels;     // levels in the pixel data; 0 or 1 = level 0 only
};
static_assert(sizeof(nv2a_tex_params) == 7, "seven bytes");

// The levels of a texture's data as tex_new (kind 0: RGBA8 texels) and
// tex_new_dxt (kind 1, 3, 5: DXT1, DXT3, DXT5 blocks) read it: level 0,
// then each smaller level right after the one before, each side halved but
// never below 1. Levels past 0 are read only when the params ask for
// mipmaps and bring more than one, and never past the level where both
// sides are 1. The texture cache sizes its data with the same function, so
// an upload never reads past the data it was handed.
constexpr uint32_t k_nv2a_tex_kind_rgba8 = 0;
constexpr uint32_t k_nv2a_tex_max_side = 65536;  // beyond any device's textures
constexpr uint32_t k_nv2a_tex_max_levels = 17;   // 65536 down to 1
struct nv2a_tex_level {
    uint32_t width, height;
    uint64_t offset, bytes;  // inside the data
};
struct nv2a_tex_chain {
    uint32_t count;
    uint64_t total;  // bytes of all levels
    nv2a_tex_level level[k_nv2a_tex_max_levels];
};
// The chain of a texture; its level count, 0 (and an empty chain) for a
// zero side, a side above k_nv2a_tex_max_side or a kind other than 0, 1, 3
// and 5. Params may be null (level 0 only).
uint32_t nv2a_tex_levels(uint32_t width, uint32_t height, uint32_t kind, const nv2a_tex_params* params,
                         nv2a_tex_chain* out);

constexpr int k_nv2a_attributes = 16;

// Whether a vertex layout reads only inside its vertex: every attribute with
// an offset of 0 or more ends (offset + 4 floats) within floats_per_vertex.
// On refusal *bad (when given) is the first attribute that does not fit.
bool nv2a_vertex_layout_fits(uint32_t floats_per_vertex, const int32_t offsets[k_nv2a_attributes], int* bad = nullptr);
// The same check with the back end's refusal logged once per process:
// "  [GL] %s: attribute %d at float %d does not fit a vertex of %u floats; draw refused\n".
bool nv2a_vertex_layout_accept(const char* slot, uint32_t floats_per_vertex, const int32_t offsets[k_nv2a_attributes]);

// The back-end operations table. Slot order is fixed (the shape test holds
// each slot's place).
struct nv2a_gfx {
    const char* name;          // "opengl", "metal"
    uint32_t shader_language;  // k_nv2a_lang_glsl or k_nv2a_lang_msl
    // 1: a target's colour image sampled as a texture has its rows bottom-up;
    // the draw pipeline then flips its t coordinate.
    uint32_t flip_y;

    int (*init)();  // 1 ok, 0 failed
    uint32_t (*target_new)(uint32_t width, uint32_t height);
    void (*target_free)(uint32_t target);
    void (*target_bind)(uint32_t target);
    uint32_t (*target_texture)(uint32_t target);
    uint32_t (*target_snapshot)(uint32_t target);
    // Writes width * height * 4 bytes: RGBA or BGRA (k_nv2a_read_bgra), rows
    // in the back end's own order (OpenGL: bottom row first) unless
    // k_nv2a_read_top_first asks for the top row first, which a back end
    // may decline (0). 1 ok.
    int (*target_read)(uint32_t target, uint32_t x, uint32_t y, uint32_t width, uint32_t height, int bgra, void* out);
    // Writes width * height floats. 1 ok, 0 not offered.
    int (*target_read_depth)(uint32_t target, uint32_t width, uint32_t height, float* out);
    uint32_t (*tex_new)(uint32_t width, uint32_t height, const void* rgba8_levels, const nv2a_tex_params* params);
    void (*tex_free)(uint32_t texture);
    // Writes width * height * 4 bytes (BGRA of level 0).
    int (*tex_read)(uint32_t texture, uint32_t width, uint32_t height, void* out);
    uint32_t (*prog_new)(const char* vertex, const char* fragment, const char* label);
    void (*prog_free)(uint32_t program);
    int (*prog_uses)(uint32_t program, uint32_t uniform_id);
    void (*prog_use)(uint32_t program);
    void (*uniform_f)(uint32_t uniform_id, const float* values, uint32_t count);
    void (*uniform_i)(uint32_t uniform_id, int32_t value);
    void (*texture)(uint32_t unit, uint32_t texture);
    void (*state)(const nv2a_render_state* state);
    void (*state_invalidate)();
    void (*vertices)(const float* data, uint32_t count, uint32_t floats_per_vertex,
                     const int32_t offsets[k_nv2a_attributes], uint32_t constant_mask,
                     const float constants[k_nv2a_attributes][4]);
    void (*draw)(uint32_t primitive, uint32_t count);
    // flags: 1 colour, 2 depth, 4 stencil; rect (x0, y0, x1, y1, exclusive)
    // or null for the whole target.
    void (*clear)(uint32_t flags, const float colour[4], uint32_t stencil, const int32_t rect[4], float depth);
    void (*present)(uint32_t target, uint32_t width, uint32_t height);
    void (*report)();
    uint32_t (*vbuf_new)(int streaming);
    void (*vbuf_free)(uint32_t vbuf);
    void (*vbuf_fill)(uint32_t vbuf, const void* vertex_bytes, uint32_t vertex_length, const void* index_bytes,
                      uint32_t index_length);
    void (*vbuf_bind)(uint32_t vbuf, uint32_t floats_per_vertex, const int32_t offsets[k_nv2a_attributes],
                      uint32_t constant_mask, const float constants[k_nv2a_attributes][4]);
    void (*draw_indexed)(uint32_t primitive, uint32_t count, int indices32);
    int (*uniform_f_part)(uint32_t uniform_id, int32_t first, const float* values, int32_t count);
    double (*pipeline_ms)();  // total since init
    void (*cache_open)(const char* folder, const char* tag);
    int (*cache_idle)(double budget_ms);  // programs still to build
    uint32_t (*target_smaa)(uint32_t target);
    uint32_t (*samples_max)();
    uint32_t (*samples)(uint32_t wanted);
    int (*zrev)(int on);
    void (*gpu_ms)(double* busy_ms, double* waited_ms);  // totals since init
    uint32_t (*tex_new_dxt)(uint32_t width, uint32_t height, uint32_t kind, const void* blocks,
                            const nv2a_tex_params* params);
};

constexpr int k_nv2a_gfx_slots = 40;
constexpr size_t k_nv2a_gfx_first_slot = offsetof(nv2a_gfx, init);
static_assert(sizeof(nv2a_gfx) == k_nv2a_gfx_first_slot + k_nv2a_gfx_slots * sizeof(void (*)()), "40 slots");

// The slots' names in slot order ("init" .. "tex_new_dxt").
extern const char* const k_nv2a_gfx_slot_names[k_nv2a_gfx_slots];
// Whether the table offers slot n (0-39); 0 for a slot number out of range.
bool nv2a_gfx_offers(const nv2a_gfx& g, int slot);
// The shapes the callers test for.
bool nv2a_gfx_has_vertex_cache(const nv2a_gfx& g);  // vbuf_new, _free, _fill, _bind and draw_indexed
bool nv2a_gfx_has_build_ahead(const nv2a_gfx& g);   // cache_idle
