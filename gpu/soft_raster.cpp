#include "gpu/soft_raster.h"

nv2a_soft_state g_soft;

void nv2a_soft_setup() { g_soft.set_up = true; }
bool nv2a_soft_method(uint32_t, uint32_t) { return false; }
void clear_surface() {}
void record_tex_reg(uint32_t method, uint32_t parameter) {
    if (method < 0x1B00 || method > 0x1BFC) return;
    const uint32_t i = (method - 0x1B00) / 4;
    g_soft.tex_reg[i] = parameter;
    g_soft.tex_reg_written[i] = true;
}
void dump_surface_bmp() {}
void nv2a_soft_texture_uses(void (*)(uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t)) {}
