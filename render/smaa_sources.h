// What SMAA takes from outside the back ends: the GLSL texts of its three
// passes (edges, weights, blend) and its two lookup images, the area image
// (RG8, 160 x 560, rows of 320 bytes) and the search image (R8, 64 x 16,
// rows of 64 bytes).
//
// The passes and lookup images of the published algorithm are not in the
// tree yet: until they are, these give no text and no bytes, so a back end
// asked to smooth a frame finds no programs and shows frames as they are.
// A test hands over passes and images of its own through nv2a_smaa_give and
// reaches everything but the picture quality through the same calls.
#pragma once

#include <cstdint>

inline constexpr uint32_t k_nv2a_smaa_area_width = 160, k_nv2a_smaa_area_height = 560;
inline constexpr uint32_t k_nv2a_smaa_search_width = 64, k_nv2a_smaa_search_height = 16;
inline constexpr uint32_t k_nv2a_smaa_area_bytes = k_nv2a_smaa_area_width * k_nv2a_smaa_area_height * 2;
inline constexpr uint32_t k_nv2a_smaa_search_bytes = k_nv2a_smaa_search_width * k_nv2a_smaa_search_height;

// The text of pass 0-2 (edges, weights, blend), its vertex half (fragment
// 0) or its fragment half (1), as a new text the caller frees with free();
// null for a pass above 2, when memory is short or when there is no text.
char* nv2a_smaa_glsl_source(int pass, int fragment);
// The area image's k_nv2a_smaa_area_bytes and the search image's
// k_nv2a_smaa_search_bytes; null when there are none.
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
