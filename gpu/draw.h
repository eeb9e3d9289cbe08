// The draw pipeline of one batch: do_draw_body turns the batch the shadow
// state S describes into calls on the back end G, stage by stage, leaving a
// batch out (and counting why) where it cannot be drawn. GPU thread only;
// every counter here belongs to that thread.
#pragma once

#include <cstdint>

// The reasons a batch is not drawn, the index into g_drop.
enum nv2a_drop_reason {
    k_drop_unknown,          // unknown primitive
    k_drop_points,           // points are never drawn
    k_drop_inline_no_attrs,  // an inline batch without attributes
    k_drop_empty,            // no vertices
    k_drop_no_position,      // attribute 0 has no array
    k_drop_no_program,       // no program could be made
    k_drop_too_short,        // fewer vertices than one primitive
    k_drop_no_memory,        // the conversion buffer could not hold the batch
    k_drop_surface_lost,     // no render target bound
    k_drop_outside,          // arrays outside guest memory
    k_drop_reasons,
};
// Batches left out, by reason; never reset.
extern uint64_t g_drop[k_drop_reasons];

// The pipeline's view of a primitive: the class handed to draw (0: never
// drawn), the quad kind (0 none, 1 quads, 2 quad strip).
struct nv2a_draw_class {
    uint32_t mode;
    uint32_t quad_kind;
};
nv2a_draw_class nv2a_classify(uint32_t primitive);
// The vertices the back end draws for vertex_count inputs of the class; 0
// when too short.
uint32_t nv2a_draw_index_count(const nv2a_draw_class& c, uint32_t vertex_count);
// Triangles of a draw of that many draw indices in that mode: lists n / 3,
// strips and fans n - 2, lines and points none.
uint32_t nv2a_draw_triangles(uint32_t mode, uint32_t draw_count);

// The last drawn batches, for the frame dumps: record (count mod 12) is
// written after each batch that reached the draw step.
struct nv2a_draw_record {
    uint32_t draw;
    uint32_t draw_count;
    uint32_t primitive;
    uint32_t tex0_offset;
    uint32_t tex0_width, tex0_height;
    uint32_t blend, blend_src, blend_dst;
    uint32_t depth_test, depth_write;
    uint32_t alpha_test;
    uint32_t combiner_control;  // & 0xF
    float min_x, max_x, min_y, max_y;
};
// Set by a batch that reached the draw step with the depth test on or a
// vertex program: the frame is a 3D frame. Presentation counts it in
// S.frames_3d at the frame's end and clears it.
extern uint8_t g_frame_3d;
inline constexpr int k_draw_ring = 12;
extern nv2a_draw_record g_draw_ring[k_draw_ring];
extern uint32_t g_draw_ring_count;

// Batches drawn by each program-cache slot; never reset. (The per-texture
// entry counts that presentation rotates are g_slot_draws, gpu/present.h.)
extern uint32_t g_program_draws[2048];

// Full-screen curtains seen (drawn or left out) over the run.
uint64_t nv2a_curtain_total();

// Runs the pipeline for the open batch (gpu/kelvin_methods.h declares it).
void do_draw_body();
