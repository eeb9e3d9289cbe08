// What SMAA takes from outside the back ends: the GLSL texts of its three
// passes (edges, weights, blend) and its two lookup images, the area image
// (RG8, 160 x 560, rows of 320 bytes) and the search image (R8, 64 x 16,
// rows of 64 bytes).
//
// The texts and images are the system's own, written from the published
// algorithm (SMAA 1x, preset HIGH, luma edge detection): the shader text is
// render/smaa_text.txt, from which the build makes a GLSL and an MSL text,
// and the lookup images are computed by make_smaa_tables from the
// algorithm's definitions. A test may hand over passes and images of its
// own through nv2a_smaa_give; they are used instead while handed over.
#pragma once

#include <cstdint>

inline constexpr uint32_t k_nv2a_smaa_area_width = 160, k_nv2a_smaa_area_height = 560;
inline constexpr uint32_t k_nv2a_smaa_search_width = 64, k_nv2a_smaa_search_height = 16;
inline constexpr uint32_t k_nv2a_smaa_area_bytes = k_nv2a_smaa_area_width * k_nv2a_smaa_area_height * 2;
inline constexpr uint32_t k_nv2a_smaa_search_bytes = k_nv2a_smaa_search_width * k_nv2a_smaa_search_height;

// The text of pass 0-2 (edges, weights, blend), its vertex half (fragment
// 0) or its fragment half (1), as a new text the caller frees with free();
// null for a pass outside 0-2 or when memory is short.
char* nv2a_smaa_glsl_source(int pass, int fragment);
// The MSL library of the three passes for frames of width x height (the
// metrics are part of the text), as a new text the caller frees; null when
// either is 0 or memory is short.
char* nv2a_smaa_msl_source(uint32_t width, uint32_t height);
// The four texts one after another as a new text the caller frees; null
// when one is missing or memory is short.
char* join(const char* a, const char* b, const char* c, const char* d);
// The area image's k_nv2a_smaa_area_bytes and the search image's
// k_nv2a_smaa_search_bytes.
const uint8_t* nv2a_smaa_area();
const uint8_t* nv2a_smaa_search();

// Passes and lookup images handed over by a test: the two halves of each
// pass and the bytes of both images (any of them null: none). The record
// and what it points to stay valid while it is handed over; null hands
// nothing over again.
struct nv2a_smaa_given {
    const char* vertex[3];
    const char* fragment[3];
    const uint8_t* area;
    const uint8_t* search;
};
void nv2a_smaa_give(const nv2a_smaa_given* given);

// The shader text without its mains, for GLSL (with SMAA_GLSL_3) and for
// MSL (with SMAA_CUSTOM_SL and the MSL prelude), and the MSL prelude and
// entry functions.
extern const char nv2a_smaa_glsl[];
extern const char nv2a_smaa_msl[];
extern const char* const nv2a_smaa_msl_prelude;
extern const char* const nv2a_smaa_msl_entry;
