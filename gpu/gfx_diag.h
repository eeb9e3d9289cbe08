// Diagnostic services of the draw-time code, off unless their switches are
// set: the texture-coordinate-generation log and skip switch of
// fixed-function draws, the per-draw OpenGL error switch, dumps of render
// targets (and their depth) to BMP files, and the BMP writer. GPU thread
// only. Nothing here changes what is drawn but RECOMP_GL_SKIP_TEXGEN.
#pragma once

#include <cstdint>

// For a fixed-function draw of n vertices: 0 to draw it, non-zero to leave
// it out (RECOMP_GL_SKIP_TEXGEN only). Logs new texgen combinations under
// RECOMP_GL_TEXGENLOG.
int texgen_note(uint32_t vertex_count);
// RECOMP_GL_ERRORS_PER_DRAW is set, not empty and does not start with "0".
int gl_err_per_draw();
// One colour dump "<prefix><counter>.bmp" of the target (and its depth with
// RECOMP_GL_DUMP_DEPTH) while *counter is below limit: 1 when written, and
// *counter then counts it. Nothing when the back end is not up, the size is
// unknown, the read or the write fails (a failed write is logged once
// per prefix).
int dump_fbo(uint32_t target, const char* prefix, int* counter, int limit);
// The draw pipeline's dump, for each draw with the draw counter before it
// counts the draw: under RECOMP_GL_DUMP_DRAW (a prefix, read once) every
// 4000th draw (counter mod 4000 = 3999) dumps the bound target with
// dump_fbo, 12 files at most. 1 when a file was written.
int dump_draw(uint32_t draw_counter);
// Whether a dump file of this prefix that could not be written is the
// first such of the prefix: a wrong folder is told once, not at every shot.
bool dump_failure_first(const char* prefix);
// A 24-bit bottom-up BMP of width x height pixels of 4 bytes (B, G, R, x),
// source row 0 written first. False when the file could not be written.
bool write_bmp(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height);
// The size of a BMP row of that width: 3 bytes a pixel, padded to 4.
inline uint32_t bmp_row_bytes(uint32_t width) { return (width * 3 + 3) & ~3u; }
