// The software executor: the methods of subchannel 0 drawn on the CPU into
// the surface in guest memory when the GL path is off (or kept on beside it
// by RECOMP_PB_SOFT, when it only keeps its state and counts). It is a
// diagnostic stand-in for the GPU: positions are taken as pixel
// coordinates, so only batches the game already sends in screen space come
// out. Its counters feed the executor's ten-second report.
//
// Every address it follows comes from the game: the surface it writes must
// lie wholly in guest RAM or the contiguous window (and off the loaded
// image), and every vertex, inline word and texel it reads is span-checked
// first, so hostile methods draw nothing rather than fault.
//
// Only the GPU thread calls into it.
#pragma once

#include <cstdint>

// One vertex attribute as the methods set it: in inline mode the address
// is the byte offset inside one inline vertex.
struct nv2a_soft_array {
    uint32_t address, type, count, stride;
};

struct nv2a_soft_state {
    bool set_up;
    nv2a_soft_array arrays[16];
    // The open primitive (0 = none), its indices and inline words.
    uint32_t primitive;
    uint16_t index[4096];
    uint32_t index_count;
    uint32_t inline_words[4096];
    uint32_t inline_count;
    bool inline_mode;
    // Statistics.
    uint32_t draws, indices, draws_with_coordinates, triangles, triangles_off_surface, batches_not_screen_space;
    uint32_t batches_textured, batches_without_texcoords, batches_without_stage, clears;
    uint32_t unhandled;  // methods nobody handled, all subchannels
    float x_min, x_max, y_min, y_max;
    // The surface.
    uint32_t color_offset, color_address, pitch, surface_format;
    uint32_t clip_x, clip_w, clip_y, clip_h;
    uint32_t clear_color;
    // The flip indices.
    uint32_t flip_read, flip_write, flip_modulo, flips;
    // Texture stage 0.
    uint32_t tex_address, tex_width, tex_height, tex_pitch, tex_format, tex_mode_u, tex_mode_v;
    bool tex_valid;
};

// The executor's state, for the report and the tests.
const nv2a_soft_state& nv2a_soft_counts();
// Counts one method nobody handled (the inventory is the executor's).
void nv2a_soft_note_unhandled();
// The texture register 0x1B00 + 4 × i as last written; false when never.
bool nv2a_soft_tex_reg(int i, uint32_t* value);

// The one-time set-up before the first method (the coordinate bounds).
void nv2a_soft_setup();
// Executes a method of subchannel 0: false when the executor has no case
// for it (it then goes to the unhandled inventory).
bool nv2a_soft_method(uint32_t method, uint32_t parameter);

// A colour clear with the clear method's parameter.
void clear_surface(uint32_t parameter);
// The current batch from the index list, and from the inline words.
void draw_primitive();
void draw_inline_array();
// Records a texture register and recomputes the stage's valid flag.
void record_tex_reg(uint32_t method, uint32_t value);
// One attribute of one vertex, (0, 0, 0, 1) filled out: 0 when it cannot
// be fetched.
int fetch_attr(const nv2a_soft_array& array, uint32_t index, float out[4]);
// Texture coordinates of a vertex in texels.
int fetch_texcoord(uint32_t index, float out[2]);
// The colour of a vertex, 0xAARRGGBB (0xFFFFFFFF when it cannot be fetched).
uint32_t vertex_color(uint32_t index);
// One triangle by vertex indices, and by positions (uv may be null).
void raster_indexed(uint32_t i0, uint32_t i1, uint32_t i2, uint32_t color);
void raster_triangle(const float p0[2], const float p1[2], const float p2[2], uint32_t color, const float (*uv)[2]);
// A texel of stage 0 as 0xAARRGGBB: 0 when the stage cannot be sampled.
int sample_texture(uint32_t u, uint32_t v, uint32_t* color);
// One pixel of the surface at base (host memory of the surface's first
// byte); only inside the clip rectangle and the surface's checked extent.
void put_pixel(uint8_t* base, uint32_t bytes_per_pixel, int x, int y, uint32_t color);
// Writes the surface as a BMP when RECOMP_FB_DUMP is present.
void dump_surface_bmp();
// The textures the batches used, for the report: each calls back with
// (offset, width, height, format, swizzled, batches).
void nv2a_soft_texture_uses(void (*each)(uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t));
