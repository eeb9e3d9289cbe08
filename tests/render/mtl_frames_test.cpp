// The Metal back end's table, start, frames in flight, arena and its start
// by the graphics core, on the GPU stand-in.
#include "gpu/backend_choice.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/surfaces.h"
#include "render/gl_backend.h"
#include "render/shader_services.h"
#include "render/vsh_emit.h"
#include "tests/render/mtl_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vlyn_test::rgba;

// Shorthand for the Metal table. The table exists before init, so the first test can look at it
// without starting a device.
const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

// Runs without a fresh process because it never calls init; the other tests here that start a back
// end move into their own process first, so the table stays unstarted for this one.
TEST(MtlTable, OffersEverySlotButThoseMetalLeavesOut) {
    const nv2a_gfx& g = M();
    EXPECT_STREQ(g.name, "metal");
    EXPECT_EQ(g.shader_language, k_nv2a_lang_msl);
    EXPECT_EQ(g.flip_y, 0u) << "targets are stored top row first";
    // The loop below compares in both directions: a slot named here must be missing, and a slot
    // not named here must be offered. Adding or dropping a slot in the back end means changing
    // this set.
    const std::set<std::string> absent = {"vbuf_new",     "vbuf_free",      "vbuf_fill", "vbuf_bind",
                                          "draw_indexed", "uniform_f_part", "cache_idle"};
    for (int i = 0; i < k_nv2a_gfx_slots; i++)
        EXPECT_EQ(nv2a_gfx_offers(g, i), absent.count(k_nv2a_gfx_slot_names[i]) == 0) << k_nv2a_gfx_slot_names[i];
    EXPECT_FALSE(nv2a_gfx_has_vertex_cache(g));
    EXPECT_FALSE(nv2a_gfx_has_build_ahead(g));
    EXPECT_EQ(g.prog_new("vertex", "fragment", "label"), 0u) << "no program before the device is started";
    EXPECT_EQ(g.target_read_depth(1, 4, 4, nullptr), 0);
}

// Start can happen once per process, so each row gets its own child. The child returns init's
// result as its exit status and leaves its messages on stderr, and the parent checks both.
TEST(MtlInit, StartsOrFailsWithItsLineAndSetsTheInvariantPositions) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* what;
        bool device;
        host_mtl_caps caps;
        const char* invariant_env;  // RECOMP_GL_INVARIANT, null unset
        // The value count stands for "refuse nothing".
        host_mtl_kind refuse;
        // This picks the step of init that fails. With pipelines, 1 lets the first through and
        // refuses the second, which is reported as the clear pipeline; 2 refuses the third, the
        // present pipeline.
        int skip;  // refused after this many makings of the kind
        int ok;
        // Null skips the check of the output, as in the row without a device.
        const char* line;
        // The expected nv2a_vsh_msl_invariant after init, or -1 where init fails and the flag is
        // not checked.
        int invariant;
    };
    // Paired below with the variable set to "1": the device's lack of support must win over the
    // request, so the flag is expected to be 0.
    host_mtl_caps no_invariance;
    no_invariance.invariance = false;
    const row rows[] = {
        {"started",
         true,
         {},
         nullptr,
         host_mtl_kind::count,
         0,
         1,
         "  [MTL] test GPU; uniforms 1744 + 496 bytes a draw, constants 3 KB when they change; 3 frames in flight\n",
         1},
        {"invariance switched off", true, {}, "0", host_mtl_kind::count, 0, 1, "3 frames in flight", 0},
        {"no invariance on the device", true, no_invariance, "1", host_mtl_kind::count, 0, 1, "3 frames in flight", 0},
        {"no device", false, {}, nullptr, host_mtl_kind::count, 0, 0, nullptr, -1},
        {"utility library refused",
         true,
         {},
         nullptr,
         host_mtl_kind::library,
         0,
         0,
         "  [MTL] utility shaders: program_source: error: refused by the stand-in\n",
         -1},
        {"clear pipeline refused",
         true,
         {},
         nullptr,
         host_mtl_kind::pipeline,
         1,
         0,
         "  [MTL] clear pipeline: refused by the stand-in\n",
         -1},
        {"present pipeline refused",
         true,
         {},
         nullptr,
         host_mtl_kind::pipeline,
         2,
         0,
         "  [MTL] present pipeline: refused by the stand-in\n",
         -1},
    };
    for (const row& r : rows) {
        const vlyn_test::child_result c =
            vlyn_test::run_child({[&] {
                                      if (r.invariant_env) setenv("RECOMP_GL_INVARIANT", r.invariant_env, 1);
                                      if (r.device) {
                                          host_mtl_device* d = vlyn_test::metal_device(r.caps);
                                          if (r.refuse != host_mtl_kind::count) d->refuse(r.refuse, r.skip, 1);
                                      }
                                      const int ok = M().init();
                                      // The flag lives in the child's memory, so printing it is
                                      // how the parent gets to see it.
                                      fprintf(stderr, "invariant %d\n", nv2a_vsh_msl_invariant.load());
                                      return ok;
                                  },
                                  nullptr, 20000});
        EXPECT_EQ(c.status, r.ok) << r.what << "\n" << c.err;
        if (r.line) {
            EXPECT_NE(c.err.find(r.line), std::string::npos) << r.what << "\n" << c.err;
        }
        // The start line belongs to success alone; a failed init must not have announced its
        // frames in flight.
        if (!r.ok) {
            EXPECT_EQ(c.err.find("frames in flight"), std::string::npos) << r.what;
        }
        if (r.invariant >= 0) {
            EXPECT_NE(c.err.find("invariant " + std::to_string(r.invariant)), std::string::npos) << r.what << c.err;
        }
    }
}

// Holds the queue so that committed frames stay unfinished, then counts the signals that finished
// frames give back. The running total goes 0, 1, 3, 4 and 12, so a frame added anywhere shifts all
// the later counts.
TEST(MtlFrames, AtMostThreeInFlightAndEveryFrameClosesFailedOnesIncluded) {
    if (vlyn_test::ran_in_fresh_process()) return;
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    host_mtl_queue* q = mtl_probe_queue();
    const float red[4] = {1, 0, 0, 1};
    // Paused before the first frame, so that none of the three can finish early and make room for
    // the fourth.
    q->pause();
    const uint32_t t = M().target_new(16, 8);
    M().target_bind(t);
    for (int i = 0; i < 3; i++) {
        M().clear(1, red, 0, nullptr, 1);
        M().present(t, 16, 8);
    }
    EXPECT_EQ(q->committed(), 3u);
    EXPECT_FALSE(mtl_probe_frame_open());
    std::atomic<bool> begun{false};
    // Beginning the fourth frame blocks its caller, so it is done on a second thread while this
    // one checks and then releases the queue.
    std::thread fourth([&] {
        mtl_probe_frame_begin();
        begun = true;
    });
    // Gives the thread time to get through if nothing holds it. On a slow machine this can only
    // miss a fault, not report a false one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(begun) << "three frames are still on the GPU";
    EXPECT_EQ(mtl_probe_frame_signals(), 0u);
    // Must come before the join: with the queue still paused the thread would wait for ever. One
    // finished buffer frees one place, hence exactly one signal below.
    q->allow(1);
    fourth.join();
    EXPECT_TRUE(begun);
    EXPECT_EQ(mtl_probe_frame_signals(), 1u);
    q->resume();
    q->wait_idle();
    // The three presented frames have signalled. The fourth, begun by the thread, is still open
    // and takes the clear and the read-back that follow.
    EXPECT_EQ(mtl_probe_frame_signals(), 3u);

    // A read-back in the middle of the frame commits and waits but leaves
    // the frame open.
    M().clear(1, red, 0, nullptr, 1);
    std::vector<uint32_t> px(16 * 8);
    ASSERT_EQ(M().target_read(t, 0, 0, 16, 8, 0, px.data()), 1);
    EXPECT_EQ(px[0], rgba(255, 0, 0, 255));
    EXPECT_EQ(mtl_probe_frame_signals(), 3u);
    EXPECT_TRUE(mtl_probe_frame_open());
    M().present(t, 16, 8);
    q->wait_idle();
    EXPECT_EQ(mtl_probe_frame_signals(), 4u);

    vlyn_test::stderr_capture cap;
    // Seven frames in a row are made to fail. Only five failure lines are expected, yet all seven
    // frames must still signal, or later frames would run out of places.
    dev->fail_buffers(0, 7);
    for (int i = 0; i < 7; i++) {
        M().clear(1, red, 0, nullptr, 1);
        M().present(t, 16, 8);
    }
    q->wait_idle();
    // A frame without any work closes at once.
    mtl_probe_frame_begin();
    M().present(t, 16, 8);
    q->wait_idle();
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [MTL] command buffer failed: "), 5) << err;
    // 4 from before, 7 failed frames and 1 empty frame.
    EXPECT_EQ(mtl_probe_frame_signals(), 12u);
    // Started at -1 so that a value left unwritten fails the checks below.
    double busy = -1, waited = -1;
    M().gpu_ms(&busy, &waited);
    EXPECT_GE(busy, 0.0);
    EXPECT_GT(waited, 0.0) << "the fourth frame waited";
}

// Follows one slot's arena through a frame: rounding, moving to new chunks, the limit of 16
// chunks, and the reset when the slot comes round again.
TEST(MtlFrames, TheArenaHandsOutAlignedRegionsInChunksAndStartsOverInTheSlotsNextFrame) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_NE(vlyn_test::start_metal(), nullptr);
    // The uniform blocks of a draw start zero-filled, at the sizes of the
    // MSL structs.
    for (int stage = 0; stage < 2; stage++) {
        uint32_t size = 0;
        const uint8_t* block = mtl_probe_staging(stage, &size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(size, stage ? 496u : 1744u);
        EXPECT_TRUE(std::all_of(block, block + size, [](uint8_t v) { return v == 0; }));
    }
    mtl_probe_frame_begin();
    const int slot = mtl_probe_frame_slot();
    struct row {
        uint32_t length;
        // Bytes the frame's total grows by: the length rounded up to 256. So 257 takes 512, and
        // 9000000 takes 35157 × 256 = 9000192, which is more than the 8 MB first chunk and needs a
        // chunk of its own. Room left behind in an earlier chunk is not counted.
        uint64_t takes;
        uint32_t chunks_after;
    };
    const row rows[] = {
        {1, 256, 1},
        {256, 256, 1},
        {257, 512, 1},
        {9000000, 9000192, 2},
        // The chunk in use is full: the next one is made, the first one's room left behind.
        {4096, 4096, 3},
        {65536, 65536, 3},
    };
    struct region {
        uint8_t* p;
        host_mtl_buffer* b;
        uint32_t off, len;
        uint8_t pattern;
    };
    std::vector<region> regions;
    for (const row& r : rows) {
        const uint64_t before = mtl_probe_arena_of(slot).frame;
        host_mtl_buffer* b = nullptr;
        uint32_t off = 0;
        auto* p = static_cast<uint8_t*>(mtl_probe_arena_alloc(r.length, &b, &off));
        ASSERT_NE(p, nullptr) << r.length;
        EXPECT_EQ(off % 256, 0u);
        EXPECT_EQ(mtl_probe_arena_of(slot).frame - before, r.takes) << r.length;
        EXPECT_EQ(mtl_probe_arena_of(slot).chunks, r.chunks_after) << r.length;
        // Each region gets its own byte, 0x11, 0x22 and so on. They are compared only after the
        // last allocation, so a later region written over an earlier one shows up.
        const auto pattern = uint8_t(0x11 * (regions.size() + 1));
        memset(p, pattern, r.length);
        regions.push_back({p, b, off, r.length, pattern});
    }
    const mtl_probe_arena a = mtl_probe_arena_of(slot);
    EXPECT_EQ(a.length[0], 8u << 20);
    EXPECT_EQ(a.length[1], 9000192u) << "a chunk of the raised length";
    for (const region& r : regions)
        EXPECT_TRUE(std::all_of(r.p, r.p + r.len, [&](uint8_t v) { return v == r.pattern; })) << "overlapped";

    // Full chunks: the 17th is not made; the line is printed once.
    vlyn_test::stderr_capture cap;
    host_mtl_buffer* b = nullptr;
    uint32_t off = 0;
    while (mtl_probe_arena_of(slot).chunks < 16) ASSERT_NE(mtl_probe_arena_alloc(8u << 20, &b, &off), nullptr);
    // Asked twice, because the second refusal must return null as well but print nothing more.
    EXPECT_EQ(mtl_probe_arena_alloc(8u << 20, &b, &off), nullptr);
    EXPECT_EQ(mtl_probe_arena_alloc(8u << 20, &b, &off), nullptr);
    const uint64_t peak = mtl_probe_arena_peak();
    EXPECT_EQ(peak, mtl_probe_arena_of(slot).frame);
    // Closes the full frame. Two empty frames then use the other two slots, so the next one to
    // begin is back in the first slot.
    M().present(0, 0, 0);
    for (int i = 0; i < 2; i++) {
        mtl_probe_frame_begin();
        M().present(0, 0, 0);
    }
    mtl_probe_frame_begin();
    ASSERT_EQ(mtl_probe_frame_slot(), slot);
    const mtl_probe_arena again = mtl_probe_arena_of(slot);
    EXPECT_EQ(again.chunks, 16u) << "its chunks are kept";
    EXPECT_EQ(again.index, 0u);
    EXPECT_EQ(again.frame, 0u);
    // The smallest request shows that handing out starts again at the beginning of the first
    // chunk.
    ASSERT_NE(mtl_probe_arena_alloc(1, &b, &off), nullptr);
    EXPECT_EQ(off, 0u);
    M().report();
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [MTL] frame arena full (16 chunks)\n"), 1) << err;
    char peak_text[64];
    snprintf(peak_text, sizeof peak_text, "arena peak %.1f MB a frame\n", double(peak) / double(1 << 20));
    EXPECT_NE(err.find(peak_text), std::string::npos) << err;
}

void m(uint32_t method, uint32_t value) { nv2a_gl_method(method, value); }

// Offers the core both back ends and leaves the choice to it. Must run before the first method is
// sent, since the core starts its back end while handling methods.
void install_back_ends() {
    setenv("RECOMP_GL", "", 1);
    const nv2a_backend_providers providers = {nv2a_gfx_gl, nv2a_gfx_metal};
    nv2a_set_backend_providers(&providers);
    nv2a_shader_services services{};
    nv2a_render_fill_shader_services(&services);
    nv2a_set_shader_services(&services);
}

// A 32 x 16 surface: grey, a red rectangle in R5G6B5, a green one with
// alpha whose last column and row are included.
void surface_and_clears() {
    m(0x0208, 0x128);  // A8R8G8B8
    m(0x0210, 0x00040000);
    m(0x0200, 32u << 16);
    m(0x0204, 16u << 16);
    // The core should have started by now; if it has not, stop here and let the caller's check of
    // g_ready report it.
    if (!g_ready) return;
    // No rectangle has been set yet, so this clear covers the whole surface.
    m(0x1D90, 0xFF204080);
    m(0x1D94, 0xF0);
    // The same surface under another format: the clear value is now read as R5G6B5, where 0xF800
    // is full red.
    m(0x0208, 0x123);
    m(0x1D90, 0xF800);
    // The last column is in the high half and the first in the low half, both included: x 4 to 11,
    // and on the next line y 2 to 5.
    m(0x1D98, (11u << 16) | 4);
    m(0x1D9C, (5u << 16) | 2);
    m(0x1D94, 0xF0);
    m(0x0208, 0x128);
    m(0x1D90, 0x8000FF00);
    m(0x1D98, (31u << 16) | 28);
    m(0x1D9C, (15u << 16) | 12);
    m(0x1D94, 0xF0);
}

TEST(MtlReady, TheCoreStartsMetalWhenItsDeviceIsOfferedAndItsClearsReadBack) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_HOST_METAL", "1", 1);
    setenv("RECOMP_BACKEND", "metal", 1);
    unsetenv("VLYN_SAVE_DIR");
    // Set by hand because this test does not go through metal_device; the core finds the device
    // itself.
    host_mtl_set_misuse_hook(vlyn_test::fail_on_misuse);
    install_back_ends();
    vlyn_test::stderr_capture cap;
    surface_and_clears();
    ASSERT_TRUE(g_ready) << cap.finish();
    EXPECT_FALSE(g_is_gl);
    // Read before the report, which therefore counts one read-back.
    const std::vector<uint32_t> pic = vlyn_test::target_pixels(g_cur_rt, 32, 16);
    ASSERT_EQ(pic.size(), 32u * 16);
    M().report();
    const std::string err = cap.finish();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [MTL] vlyn stand-in GPU; uniforms 1744 + 496 bytes a draw, constants 3 KB when they change; 3 frames "
              "in flight",
              "  [GL] backend: metal", "  [GL] depth: reversed, 32-bit float"}))
        << err;
    // A load action clears a whole target, so only the grey clear can be one; the two rectangles
    // have to be drawn.
    EXPECT_NE(err.find("  [MTL] clears: 1 as load actions, 2 drawn; 0 surface copies, 1 read-backs;"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("[MTL-DEBUG]"), std::string::npos) << err;
    const uint32_t grey = rgba(0x20, 0x40, 0x80, 0xFF), red = rgba(0xFF, 0, 0, 0xFF), green = rgba(0, 0xFF, 0, 0x80);
    // The points sit on both sides of the rectangles' edges: (11, 5) is the last red pixel, while
    // (12, 5) and (11, 6) are already grey.
    struct probe {
        uint32_t x, y, want;
    } probes[] = {{0, 0, grey},  {3, 2, grey},    {4, 2, red},     {11, 5, red},   {12, 5, grey},
                  {11, 6, grey}, {28, 12, green}, {31, 15, green}, {27, 15, grey}, {31, 11, grey}};
    for (const probe& p : probes) EXPECT_EQ(pic[p.y * 32 + p.x], p.want) << p.x << "," << p.y;
}

// Metal is asked for but no device is offered. The core must say so, start OpenGL instead and
// still carry out the same clears.
TEST(MtlReady, WithoutADeviceTheCoreFallsBackToOpenGl) {
    if (vlyn_test::ran_in_fresh_process()) return;
    unsetenv("VLYN_HOST_METAL");
    setenv("RECOMP_BACKEND", "metal", 1);
    unsetenv("VLYN_SAVE_DIR");
    install_back_ends();
    vlyn_test::stderr_capture cap;
    surface_and_clears();
    const std::string err = cap.finish();
    ASSERT_TRUE(g_ready) << err;
    EXPECT_TRUE(g_is_gl);
    EXPECT_TRUE(
        vlyn_test::lines_in_order(err, {"  [GL] Metal backend unavailable, using OpenGL", "  [GL] backend: opengl"}))
        << err;
    std::vector<uint32_t> px(32 * 16);
    ASSERT_EQ(G->target_read(g_cur_rt, 0, 0, 32, 16, 0, px.data()), 1);
    // Rows come back bottom first, so the top row of the 16 is row 15.
    EXPECT_EQ(px[15 * 32], rgba(0x20, 0x40, 0x80, 0xFF)) << "the top left corner, drawn on OpenGL";
}

}  // namespace
