// The shadow-state handler of the Kelvin methods on the GL path: every
// method of subchannel 0 that the executor hands on, and runs of index data
// in one call. The handler stores each method into the shadow state S
// (gpu/kelvin_state.h) and turns the few methods that act (the end of a
// batch, a clear, the flip stall, the surface clip) into calls of the draw,
// clear and presentation code. It runs on the GPU thread only and never
// fails: what it cannot keep it drops.
#pragma once

#include <atomic>
#include <cstdint>

void nv2a_gl_method(uint32_t method, uint32_t parameter);
void nv2a_gl_indices(uint32_t method, const uint32_t* words, uint32_t count);
// The GL path's part of the ten-second report.
void nv2a_gl_report();

// The gate: RECOMP_GL present (read once; -1 until then), and the back end
// not failed for good.
extern int g_on;
extern bool g_failed;

// The batch-split check: draws the part of an open batch gathered so far
// when constants or arrays moved under it (primitives that allow it only).
void split_batch_if_state_moved();
// Draws the open batch (the draw body, timed under RECOMP_GL_PROFILE).
void do_draw();
// Seconds spent in draws while RECOMP_GL_PROFILE is present.
double nv2a_gl_profile_draw_seconds();

// The calls the handler makes into the readiness step, the surfaces, the
// draw pipeline, the immediate-mode path and presentation. The functions
// of these names are the real ones; tests install recording versions.
struct nv2a_gl_entry_points {
    void (*ensure_ready)();
    void (*do_clear)(uint32_t value);
    void (*do_draw_body)();
    void (*present)(int from_flip);
    void (*frame_pace)();
    void (*fliplog)(const char* what);
    void (*surface_bind)(uint32_t offset, uint32_t width, uint32_t height);
    void (*imm_draw)();
};
// Null puts the real ones back.
void nv2a_gl_set_entry_points(const nv2a_gl_entry_points* entry_points);
// The entry points in force: the clear's frame boundary presents through
// them, so that a test's recorder sees what the real clear hands on.
const nv2a_gl_entry_points& nv2a_gl_entries();

void ensure_ready();            // gpu/backend_choice.h
void do_clear(uint32_t value);  // gpu/surfaces.h
void do_draw_body();
void present(int from_flip);
void frame_pace();
void fliplog(const char* what);
void surface_bind(uint32_t offset, uint32_t width, uint32_t height);  // gpu/surfaces.h
// Immediate vertex data: 1 when the method was one and has been stored.
int imm_method(uint32_t method, uint32_t value);
void imm_draw();

// Methods that reached no field, by (method / 4) & 0x7FF, and in all.
uint32_t nv2a_gl_unhandled_count(uint32_t method);
uint64_t nv2a_gl_unhandled_total();

// The count of presentation passes since the start (the shadow state's
// presents) as other threads read it: the flip number of the logs and the
// frame clock of the game's patches. Presentation publishes it after each
// pass.
extern std::atomic<uint32_t> g_nv2a_flips;
inline uint32_t nv2a_gl_flips() { return g_nv2a_flips.load(std::memory_order_acquire); }
// The shown frames (the shadow state's frames) as other threads read them:
// the frame the patches' dump and trace requests start from.
extern std::atomic<uint32_t> g_nv2a_frames;
