// The software executor: the methods of subchannel 0 drawn on the CPU into
// the surface in guest memory when the GL path is off (or kept on beside it
// by RECOMP_PB_SOFT). Its counters feed the executor's ten-second report.
// Until the rasteriser is built it knows no method, and every one it is
// given ends in the unhandled inventory.
#pragma once

#include <cstdint>

struct nv2a_soft_state {
    bool set_up;
    uint32_t color_offset, pitch, clip_w, clip_h, clip_x, clip_y, clears;
    uint32_t unhandled;  // methods nobody handled, all subchannels
    uint32_t draws, draws_with_coordinates, indices;
    float x_min, x_max, y_min, y_max;
    uint32_t triangles, batches_not_screen_space, triangles_off_surface;
    uint32_t batches_textured, batches_without_texcoords, batches_without_stage;
    // The texture registers 0x1B00 to 0x1BFC as last written, and which were.
    uint32_t tex_reg[64];
    bool tex_reg_written[64];
};
extern nv2a_soft_state g_soft;

// The one-time set-up before the first method.
void nv2a_soft_setup();
// Executes a method of subchannel 0: false when the executor has no case
// for it (it then goes to the unhandled inventory).
bool nv2a_soft_method(uint32_t method, uint32_t parameter);
// The rasteriser's entry points that the executor and the report reach.
void clear_surface();
void record_tex_reg(uint32_t method, uint32_t parameter);
void dump_surface_bmp();
// The textures the batches used, for the report: each calls back with
// (offset, width, height, format, swizzled, batches).
void nv2a_soft_texture_uses(void (*each)(uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t));
