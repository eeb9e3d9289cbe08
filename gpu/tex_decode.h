// Texture level decoding: one mip level of a texture in the NV2A's memory
// formats turned into tightly packed texels with the bytes R, G, B, A in
// memory order, rows top to bottom, which every back end takes. Swizzled
// levels are unswizzled, the 8-, 16- and 32-bit colour formats expanded,
// S3TC blocks decoded (large levels over short-lived worker threads, all
// joined before the call returns), and the texels of a bump source biased.
//
// The caller checks guest ranges; the decoder itself reads only inside the
// source bytes and writes only inside the destination bytes it is given, so
// a level that does not fit either is refused, never read or written past.
// decode_level keeps no state between calls but the once-decided S3TC
// thread count, so any thread may call it, several at once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// The bump-source flag the texture upload sets around its decoding: when
// non-zero, the G and B bytes of every decoded texel are XOR 0x80, so that
// a bump-environment stage reads them as signed offsets. decode_level reads
// it once at its start.
extern std::atomic<uint32_t> g_upload_bias_bg;

// Sides outside 1..k_tex_decode_max_side are not decoded.
constexpr uint32_t k_tex_decode_max_side = 4096;

// Bytes per texel of a decoded swizzled or linear format, 0 for the S3TC
// formats and the formats not decoded.
uint32_t tex_decode_texel_bytes(uint32_t format);

// The source bytes one level of the format needs: the span of the level's
// rows (pitch × (height − 1) + width × bytes per texel for linear formats,
// the pitch 0 meaning rows width × bytes per texel apart), the span of the
// swizzled texels, the S3TC blocks. 0 for formats not decoded and for
// sides outside 1..k_tex_decode_max_side.
uint64_t tex_decode_source_bytes(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch);

// Decodes one level into destination (width × height × 4 bytes). 1 when
// decoded; 0 when the format is not handled, a side is outside
// 1..k_tex_decode_max_side, or the level does not fit source_bytes or
// destination_bytes (nothing is written then).
int decode_level(uint32_t format, const uint8_t* source, size_t source_bytes, uint32_t width, uint32_t height,
                 uint32_t pitch, uint8_t* destination, size_t destination_bytes);

// The 4×4 texels of one S3TC block of format 0x0C (DXT1, 8 bytes), 0x0E
// (DXT3, 16 bytes) or 0x0F (DXT5, 16 bytes), as R, G, B, A bytes, row by
// row (texel (x, y) at (y × 4 + x) × 4), unbiased. The 5- and 6-bit
// endpoints are expanded to 8 bits first (floor(c × 255 / 31), floor(c ×
// 255 / 63)); the colours between them are rounded to nearest: (2·c0 + c1
// + 1) / 3 and (c0 + 2·c1 + 1) / 3, the three-colour mode's middle one
// (c0 + c1 + 1) / 2; the DXT5 alphas likewise (((8 − i)·a0 + (i − 1)·a1 +
// 3) / 7 and ((6 − i)·a0 + (i − 1)·a1 + 2) / 5 for the code i). The
// software rasteriser samples with the same decoder.
void dxt_decode_block(uint32_t format, const uint8_t* block, uint8_t texels[64]);

// An S3TC work item: block rows [first_row, end_row) of a level whose
// source and destination were checked by decode_level.
struct dxt_work {
    uint32_t format;
    const uint8_t* source;
    uint8_t* destination;
    uint32_t width, height;
    uint32_t blocks_per_row;  // ceil(width / 4)
    uint32_t block_bytes;     // 8 or 16
    uint32_t first_row, end_row;
    uint8_t bias;  // 0x80 or 0
};

// Decodes the item's block rows; partial blocks at the right and bottom
// edges are clipped to the level.
void dxt_decode_rows(const dxt_work* work);
// Thread entry: runs dxt_decode_rows on the item (a dxt_work*), returns 0.
void* dxt_rows_thread(void* work);

// The number of S3TC decoding threads, decided on first use for the rest
// of the run: RECOMP_DXT_THREADS when set, else 1 below 2 online
// processors, 2 below 4, otherwise 4; then clamped to 1..8.
int dxt_thread_count();

// How decode_level starts a worker; pthread_create unless replaced (null
// puts it back). Lets the tests count the starts and make them fail.
using dxt_thread_start_fn = int (*)(pthread_t* thread, void* (*entry)(void*), void* work);
void dxt_set_thread_start(dxt_thread_start_fn start);

// The line of an upload whose level could not be decoded, for the first 32
// distinct (width << 4) XOR (format << 16) XOR height values; every refusal
// is counted: "  [GL] TEXTURE FORMAT %02X NOT DECODED: %ux%u at %08X
// (pitch %u, draw %u; %lu such uploads so far)". Returns the count so far.
uint64_t tex_decode_refused(uint32_t format, uint32_t width, uint32_t height, uint32_t address, uint32_t pitch,
                            uint32_t draw);
