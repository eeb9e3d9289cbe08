// Texture format codes of the NV2A (the colour-format byte of a texture
// stage's format word). The software executor, the shadow-state handler,
// presentation, the draw pipeline and the texture cache all ask the same
// question of a format, so the answer lives here once.
#pragma once

#include <cstdint>

// The block-compressed formats: DXT1, DXT3 and DXT5.
inline constexpr bool fmt_is_dxt(uint32_t format) { return format == 0x0C || format == 0x0E || format == 0x0F; }

// 1 when the texels of the format are stored swizzled, 0 for the linear
// and the block-compressed formats.
inline constexpr int fmt_is_swz(uint32_t format) {
    format &= 0xFF;
    if (fmt_is_dxt(format)) return 0;
    if (format >= 0x10 && format <= 0x18) return 0;
    if (format >= 0x1B && format <= 0x20) return 0;
    if (format == 0x24 || format == 0x25) return 0;
    if (format >= 0x2A && format <= 0x31) return 0;
    if (format >= 0x35 && format <= 0x37) return 0;
    if (format >= 0x3D && format <= 0x41) return 0;
    if (format >= 0x54 && format <= 0x63) return 0;
    if (format >= 0x65 && format <= 0x7A) return 0;
    return 1;
}

// Width and height come from the format word's log2 fields for these; the
// others take them from the image rectangle.
inline constexpr bool fmt_sized_by_format(uint32_t format) { return fmt_is_swz(format) || fmt_is_dxt(format & 0xFF); }
