// The widescreen, HUD and photo-mode adjustments of a draw, with the picture
// squeezed by 0.75 (16:9): the squeeze decision, the HUD anchor and its
// chain, the full-screen fill, the scissor shift and the scissor the render
// state takes, the batches stage 12 leaves out, the HUD sheet by content and
// by address, and photo mode's pin record from start to stop. Rows that
// read a switch, and sequences that move once-per-process state, run in a
// child of their own.
#include "core/guest_space.h"
#include "gpu/backend_choice.h"
#include "gpu/display.h"
#include "gpu/draw.h"
#include "gpu/draw_caches.h"
#include "gpu/draw_wide.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/render_state.h"
#include "gpu/surfaces.h"
#include "gpu/texture_cache.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint16_t k_flat = 0x1F9B;  // the game's pass-through 2D program
constexpr uint16_t k_3d = 0x0009;    // position and diffuse
constexpr uint32_t k_sheet_at = 0x00A12000;

// Sets the size in the register state and the size of the bound frame buffer together. A row that
// changed one alone would show the draw two different targets.
void target(uint32_t w, uint32_t h) {
    S.width = g_fbo_w = w;
    S.height = g_fbo_h = h;
}

// The viewport registers hold floats as raw 32-bit words, hence the conversion. z and w get scale
// 1 and offset 0, so callers give x and y alone.
void viewport(float sx, float sy, float ox, float oy) {
    const float scale[4] = {sx, sy, 1, 1}, offset[4] = {ox, oy, 0, 0};
    for (int i = 0; i < 4; i++) {
        S.viewport_scale[i] = nv2a_float_word(scale[i]);
        S.viewport_offset[i] = nv2a_float_word(offset[i]);
    }
}

// The wide picture on for the scene, a 640x480 target with the game's
// usual viewport, stage 0 off.
void wide_screen() {
    // This is the baseline of the rows below: their own set step runs after it and takes back or
    // replaces single parts, such as the target's size or the wide switch.
    nv2a_set_widescreen(1);
    nv2a_set_wide_scene(1);
    target(640, 480);
    // The negative y scale turns the picture upright: clip y 1 lands on row 0 (-240 + 240) and
    // clip y -1 on row 480.
    viewport(320, -240, 320, 240);
    // With stage 0 off no HUD sheet is bound, so a batch gets no anchor until a test calls
    // sheet_texture.
    S.tex[0] = nv2a_gl_tex_stage{};
    S.window_clip_dirty = 0;
    S.window_clip_type = 0;
}

// Converted vertices: positions (x, y, z, w) at the start of each vertex.
struct converted {
    std::vector<float> v;
    nv2a_gathered g{};
    nv2a_vertex_batch b{};
    uint32_t count = 0;
    // Describes v to the stage as four floats per vertex. It has to run after the last insert,
    // because b.data points into v's buffer and growing v could move that buffer. Moving the
    // struct keeps the pointer good; a copy would still point into the source's vector.
    void finish() {
        g.count = 1;
        g.floats_per_vertex = 4;
        // An offset of -1 marks an attribute the batch does not carry. Position alone is present,
        // at float 0.
        for (int32_t& o : g.offsets) o = -1;
        g.offsets[0] = 0;
        b.data = v.data();
        count = uint32_t(v.size() / 4);
    }
};

// n vertices round the box's corners, in target pixels.
converted box(float x0, float y0, float x1, float y1, uint32_t n = 6) {
    // Corners repeat modulo 4, so six vertices are corners 0, 1, 2, 3, 0, 1. Three already reach
    // both extremes in x and y, which lets n vary for the vertex limits without changing the
    // extent.
    converted c;
    const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    for (uint32_t k = 0; k < n; k++) c.v.insert(c.v.end(), {xs[k % 4], ys[k % 4], 0.5f, 1.0f});
    c.finish();
    return c;
}

// Runs the widening stage on one batch. The flat program runs in transform mode 2 and other inputs
// in mode 0, the fixed-function path that the fill and its matrix need. The mode stays in S
// afterwards, and results come back both in the returned binding and in the g_wide_ globals, so
// callers check the two against each other.
nv2a_bind_batch stage16(uint16_t inputs, const converted& c) {
    S.xf_mode = inputs == k_flat ? 2 : 0;
    nv2a_bind_batch bind;
    nv2a_wide_stage(inputs, S.xf_mode != 0, c.g, c.b, c.count, &bind);
    return bind;
}

// Puts a 256x256 DXT3 texture at the offset into the texture cache where
// its upload places it (the start slot of the upload probe, or later ones
// when earlier slots hold other textures) and binds it to stage 0.
void sheet_texture(uint32_t offset, uint32_t content, int after = 0) {
    // The start slot depends on offset, format and size, so these arguments must match the fields
    // written to the entry and to stage 0 below; otherwise the lookup would begin elsewhere and
    // miss the texture.
    const uint32_t start = tex_probe_start(offset, 0x0E, 256, 256);
    for (int i = 0; i <= after; i++) {
        // The mask wraps the slot number at 4096, so a run that begins near the end of the table
        // goes on from slot 0.
        nv2a_tcache_entry& e = g_tcache[(start + uint32_t(i)) & 0xFFF];
        e = nv2a_tcache_entry{};
        e.used = 1;
        e.handle = 100 + uint32_t(i);
        // Entries before the last get another offset and another hash, so a lookup has to step
        // over them to reach the wanted one. With after = 2 the texture sits two slots past its
        // start.
        e.offset = int32_t(i == after ? offset : offset + 0x1000);
        e.format = 0x0E;
        e.width = e.height = 256;
        e.hud_hash = i == after ? content : 0x11111111u;
    }
    S.tex[0] = nv2a_gl_tex_stage{};
    S.tex[0].enabled = 1;
    S.tex[0].offset = offset;
    S.tex[0].width = S.tex[0].height = 256;
    S.tex[0].color_format = 0x0E;
}

// Runs the body in a child with the environment entries set; the child's
// standard error comes back with the failure.
void in_child(const char* what, std::vector<const char*> env, const std::function<bool()>& body) {
    // The body answers with a bool instead of using EXPECT, since what the parent looks at is the
    // child's exit status and its error text. A body that wants to explain a failure prints to
    // stderr before returning false.
    vlyn_test::child_options o;
    o.body = [&] {
        // putenv keeps the pointer it is given instead of copying the text. The entries are string
        // literals, so they outlive the call. They are set before the body runs, ahead of the
        // first read of a switch.
        for (const char* e : env) putenv(const_cast<char*>(e));
        return body() ? 0 : 1;
    };
    o.deadline_ms = 20000;
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
}

// The tolerance is absolute. Floats near 640 are about 0.00006 apart, so for pixel values it
// leaves room for little more than one rounding step.
bool near(float a, float b) { return std::fabs(a - b) < 1e-4f; }

// Runs one flat or 3D batch per child and checks two separate results: the measured extent and the
// decision to squeeze. The switch row shows they are independent, as the extent is still measured
// there while the squeeze stays off.
TEST(DrawWide, FlatOverlaysNarrowerThanTheScreenAreSqueezed) {
    struct row {
        const char* what;
        std::vector<const char*> env;
        std::function<void()> set;
        uint16_t inputs;
        float box[4];
        bool squeezed;
        // Smallest x, largest x, smallest y and largest y, as fractions of half the screen from
        // its centre. Zeros stand for a batch whose extent is not measured.
        float ext[4];
    };
    // Worked through for the first row: x gives (100 - 320) / 320 = -0.6875 and (200 - 320) / 320
    // = -0.375, y gives (100 - 240) / 240 = -0.5833 and (150 - 240) / 240 = -0.375. The y scale
    // counts by its size, so y grows downward here. Without a viewport the offsets remain 0, and x
    // becomes 100 / 320 = 0.3125.
    const row rows[] = {
        {"a panel at 100..200 x 100..150",
         {},
         [] {},
         k_flat,
         {100, 100, 200, 150},
         true,
         {-0.6875f, -0.375f, -0.583333f, -0.375f}},
        {"the full screen", {}, [] {}, k_flat, {0, 0, 640, 480}, false, {-1, 1, -1, 1}},
        {"a strip across the whole width", {}, [] {}, k_flat, {0, 100, 640, 150}, false, {-1, 1, -0.583333f, -0.375f}},
        {"just under 90 % both ways",
         {},
         [] {},
         k_flat,
         {33, 25, 607, 455},
         true,
         {-0.896875f, 0.896875f, -0.895833f, 0.895833f}},
        {"a batch of another program", {}, [] {}, k_3d, {100, 100, 200, 150}, false, {0, 0, 0, 0}},
        {"an 800x600 target", {}, [] { target(800, 600); }, k_flat, {100, 100, 200, 150}, false, {0, 0, 0, 0}},
        {"the wide picture off", {}, [] { nv2a_set_widescreen(0); }, k_flat, {100, 100, 200, 150}, false, {0, 0, 0, 0}},
        {"a scene that may not be widened",
         {},
         [] { nv2a_set_wide_scene(0); },
         k_flat,
         {100, 100, 200, 150},
         false,
         {0, 0, 0, 0}},
        {"no viewport: 320 and 240 stand in",
         {},
         [] { viewport(0, 0, 0, 0); },
         k_flat,
         {100, 100, 200, 150},
         true,
         {0.3125f, 0.625f, 0.416667f, 0.625f}},
        {"RECOMP_WIDE_NOSQUEEZE keeps the extent",
         {"RECOMP_WIDE_NOSQUEEZE=1"},
         [] {},
         k_flat,
         {100, 100, 200, 150},
         false,
         {-0.6875f, -0.375f, -0.583333f, -0.375f}},
    };
    for (const row& r : rows) {
        in_child(r.what, r.env, [&] {
            wide_screen();
            r.set();
            const converted c = box(r.box[0], r.box[1], r.box[2], r.box[3]);
            const nv2a_bind_batch bind = stage16(r.inputs, c);
            // The global flag and the binding's copy must agree, since one without the other would
            // widen a batch in one place and not in the other.
            bool ok = (g_wide_squeeze != 0) == r.squeezed && bind.squeezed == r.squeezed;
            for (int i = 0; i < 4; i++) ok = ok && near(g_wide_ext[i], r.ext[i]);
            if (!ok)
                fprintf(stderr, "squeeze %d ext %g %g %g %g\n", g_wide_squeeze, double(g_wide_ext[0]),
                        double(g_wide_ext[1]), double(g_wide_ext[2]), double(g_wide_ext[3]));
            // These batches have no sheet, no clip and no fixed-function fill, so the other
            // adjustments must stay at rest whatever the squeeze decides.
            return ok && g_wide_anchor == 0 && !g_wide_fill && g_wide_shift == 0 && !bind.ff_mat;
        });
    }
}

// Walks one process through a series of draws, because the anchor of a 3D piece depends on the
// draw before it. A flat sheet panel wholly to one side starts a chain, a sheet draw of up to 32
// vertices continues it, and anything else ends it.
TEST(DrawWide, HudPiecesGoToTheEdgesAndSmallPiecesAfterThemFollow) {
    if (vlyn_test::ran_in_fresh_process()) return;
    wide_screen();
    struct step {
        const char* what;
        // Goes into S.draws. Numbers within a group are consecutive, as a follower must come
        // directly after the draw it follows; the jumps between groups keep them apart.
        uint32_t draw;
        uint16_t inputs;
        float box[4];
        uint32_t n;
        bool sheet;
        float anchor;
        // The anchor is 1 - 0.75 = 0.25 of half the screen, 80 pixels. A 3D piece sends -80 for
        // the right edge. A flat batch sends -80 / 0.75 = -106.67, because its viewport scale is
        // divided by the squeeze as well.
        float wide_shift;  // what the binding sends
    };
    // ndc x = (px - 320) / 320: 352 is 0.1, 288 is -0.1.
    const step steps[] = {
        {"a panel right of 0.1", 10, k_flat, {352, 100, 400, 140}, 6, true, 0.25f, -320 * 0.25f / 0.75f},
        {"the next small sheet draw follows", 11, k_3d, {352, 100, 360, 108}, 6, true, 0.25f, -80},
        {"and the one after it", 12, k_3d, {352, 100, 360, 108}, 32, true, 0.25f, -80},
        {"a big one does not", 13, k_3d, {352, 100, 360, 108}, 33, true, 0, 0},
        {"nor the small one after the break", 14, k_3d, {352, 100, 360, 108}, 6, true, 0, 0},
        {"a panel left of -0.1", 20, k_flat, {200, 100, 288, 140}, 6, true, -0.25f, 320 * 0.25f / 0.75f},
        {"a small piece of another texture does not follow", 21, k_3d, {200, 100, 208, 108}, 6, false, 0, 0},
        {"nor the sheet draw after it", 22, k_3d, {200, 100, 208, 108}, 6, true, 0, 0},
        {"a right panel again", 30, k_flat, {352, 100, 400, 140}, 6, true, 0.25f, -320 * 0.25f / 0.75f},
        {"a flat draw of another texture", 31, k_flat, {352, 100, 400, 140}, 6, false, 0, 0},
        {"does not continue the chain", 32, k_3d, {352, 100, 360, 108}, 6, true, 0, 0},
        {"a right panel once more", 40, k_flat, {352, 100, 400, 140}, 6, true, 0.25f, -320 * 0.25f / 0.75f},
        {"a centred one spans -0.2..0.2", 41, k_flat, {256, 100, 384, 140}, 6, true, 0, 0},
        {"and ended the chain", 42, k_3d, {256, 100, 264, 108}, 6, true, 0, 0},
        {"a full-screen sheet draw is not squeezed", 50, k_flat, {0, 0, 640, 480}, 6, true, 0, 0},
    };
    vlyn_test::stderr_capture cap;
    for (const step& s : steps) {
        // The two textures differ in address and in one bit of the content hash, so the second one
        // is a cached texture like the first and is refused for its content alone.
        if (s.sheet)
            sheet_texture(k_sheet_at, 0x35732389u);
        else
            sheet_texture(0x00B00000, 0x35732389u ^ 1);
        S.draws = s.draw;
        const converted c = box(s.box[0], s.box[1], s.box[2], s.box[3], s.n);
        const nv2a_bind_batch bind = stage16(s.inputs, c);
        // The anchor is checked beside the shift, because a wrong sign or a missing division by
        // the squeeze would show in the shift only.
        EXPECT_FLOAT_EQ(g_wide_anchor, s.anchor) << s.what;
        EXPECT_NEAR(bind.wide_shift, s.wide_shift, 1e-3) << s.what;
    }
    const std::string err = cap.finish();
    // The five are draws 10, 30 and 40, which start chains, and draws 11 and 12, which follow. The
    // single left one is draw 20.
    EXPECT_EQ(count_of(err, "-> the right edge (+0.250)\n"), 5) << err;
    EXPECT_EQ(count_of(err, "-> the left edge (-0.250)\n"), 1) << err;
    EXPECT_EQ(count_of(err,
                       "[WIDEHUD] flip 0 draw 0: flat, 6 vertices, x 0.10..0.25 y -0.58..-0.42 -> the right "
                       "edge (+0.250)\n"),
              3)
        << err;
    // A 3D piece is anchored without being measured, so its extent reads 0.00. Draw 12 has 32
    // vertices and therefore a line of its own, which leaves one match for six vertices.
    EXPECT_EQ(count_of(err, ": 3D, 6 vertices, x 0.00..0.00 y 0.00..0.00 -> the right edge (+0.250)\n"), 1) << err;
}

// The first child shows that the switch takes away the anchor but not the squeeze. The second
// repeats one anchored panel 30 times and expects the log to stop after 24 lines.
TEST(DrawWide, AnchoringNeedsTheHudSwitchAndTheFirstTwentyFourAreTold) {
    in_child("RECOMP_WIDE_HUD=0", {"RECOMP_WIDE_HUD=0"}, [] {
        wide_screen();
        sheet_texture(k_sheet_at, 0x35732389u);
        const converted c = box(352, 100, 400, 140);
        const nv2a_bind_batch bind = stage16(k_flat, c);
        return g_wide_squeeze && g_wide_anchor == 0 && bind.wide_shift == 0;
    });
    in_child("the log budget", {}, [] {
        wide_screen();
        sheet_texture(k_sheet_at, 0x35732389u);
        const converted c = box(352, 100, 400, 140);
        vlyn_test::stderr_capture cap;
        for (int i = 0; i < 30; i++) stage16(k_flat, c);
        return count_of(cap.finish(), "-> the right edge") == 24;
    });
}

// The matrix handed to the binding and the fill flag must appear together. The cases cover the
// tolerance at the screen's edges, the vertex count, the divide by w and the batches whose
// positions cannot be read or trusted for this.
TEST(DrawWide, AFixedFunctionFillOfTheSqueezedScreenIsWidened) {
    // The composite maps x, y in -1..1 onto the squeezed 4:3 screen, 80..560
    // x 0..480, and divides by w.
    const auto composite = [] {
        // Four rows of four, with x = 240x + 320 and y = -240y + 240 before the divide. So x = -1
        // gives 80 and x = 1 gives 560, the edges of 640 squeezed by 0.75 about its centre.
        const float m[16] = {240, 0, 0, 320, 0, -240, 0, 240, 0, 0, 1, 0, 0, 0, 0, 1};
        for (int i = 0; i < 16; i++) S.composite[i] = nv2a_float_word(m[i]);
    };
    const auto quad = [](float x0, float x1, float w = 1.0f, uint32_t n = 6) {
        converted c;
        const float xs[4] = {x0, x1, x1, x0}, ys[4] = {1, 1, -1, -1};
        // x and y are multiplied by w in advance, so the divide brings back the same corners. With
        // w = 2, x = 1 goes in as 2, comes out as 480 + 640 = 1120, and 1120 / 2 is 560 again.
        for (uint32_t k = 0; k < n; k++) c.v.insert(c.v.end(), {xs[k % 4] * w, ys[k % 4] * w, 0.5f, w});
        c.finish();
        return c;
    };
    struct row {
        const char* what;
        std::vector<const char*> env;
        std::function<converted()> make;
        std::function<void(converted&)> set;
        bool fill;
    };
    const auto none = [](converted&) {};
    // One unit of x is 240 pixels here, so 5.0 / 240 moves an edge by 5 pixels, inside the
    // tolerance, and 5.3 / 240 by 5.3, outside it. x = -4/3 lands on 320 - 320 = 0, a quad that
    // covers the frame without help.
    const row rows[] = {
        {"exactly the squeezed screen", {}, [&] { return quad(-1, 1); }, none, true},
        {"the same divided by w 2", {}, [&] { return quad(-1, 1, 2.0f); }, none, true},
        {"within the tolerance of 5.12 pixels", {}, [&] { return quad(-1 + 5.0f / 240, 1 - 5.0f / 240); }, none, true},
        {"past it", {}, [&] { return quad(-1 + 5.3f / 240, 1); }, none, false},
        {"the whole frame already", {}, [&] { return quad(-4.0f / 3, 4.0f / 3); }, none, false},
        {"three vertices", {}, [&] { return quad(-1, 1, 1.0f, 3); }, none, true},
        {"nine vertices", {}, [&] { return quad(-1, 1, 1.0f, 9); }, none, false},
        {"a vertex with w 1e-6", {}, [&] { return quad(-1, 1); }, [](converted& c) { c.v[3 + 4 * 2] = 1e-6f; }, false},
        {"a cached batch", {}, [&] { return quad(-1, 1); }, [](converted& c) { c.b.vbuf = 3; }, false},
        {"a batch without positions",
         {},
         [&] { return quad(-1, 1); },
         [](converted& c) { c.g.offsets[0] = -1; },
         false},
        {"an 800x600 target", {}, [&] { return quad(-1, 1); }, [](converted&) { target(800, 600); }, false},
        {"RECOMP_WIDE_FILL=0", {"RECOMP_WIDE_FILL=0"}, [&] { return quad(-1, 1); }, none, false},
    };
    for (const row& r : rows) {
        in_child(r.what, r.env, [&] {
            wide_screen();
            composite();
            converted c = r.make();
            // Runs after the vertices are built and before the stage, so a row can spoil the batch
            // itself or change the target it is drawn to.
            r.set(c);
            vlyn_test::stderr_capture cap;
            const nv2a_bind_batch bind = stage16(k_3d, c);
            const std::string err = cap.finish();
            // A row that expects no fill must leave the matrix null as well; a stale pointer would
            // replace the composite of a batch that was not widened.
            if ((g_wide_fill != 0) != r.fill || (bind.ff_mat != nullptr) != r.fill) return false;
            if (!r.fill) return count_of(err, "[WIDEFILL]") == 0;
            // Row 0 now puts the squeezed screen's edges on the frame's.
            const float* m = bind.ff_mat;
            // Applies rows 0 and 3 and divides, as the vertex stage does. The widened row works
            // out to 320x + 320, so -1, 0 and 1 land on 0, 320 and 640.
            const auto screen_x = [&](float x) { return (m[0] * x + m[3]) / (m[12] * x + m[15]); };
            // Rows 1 to 3 are compared bit for bit with the registers, because widening may touch
            // x alone; height, depth and w have to come through unchanged.
            const bool rows_kept = memcmp(m + 4, S.composite + 4, 12 * sizeof(float)) == 0;
            return near(screen_x(-1), 0) && near(screen_x(1), 640) && near(screen_x(0), 320) && rows_kept &&
                   count_of(err, "[WIDEFILL] flip 0 draw 0: ") == 1 &&
                   count_of(err, "(the squeezed 4:3 screen) -- widened to fill it\n") == 1;
        });
    }
    in_child("six are told", {}, [&] {
        wide_screen();
        composite();
        const converted c = quad(-1, 1);
        vlyn_test::stderr_capture cap;
        for (int i = 0; i < 9; i++) stage16(k_3d, c);
        // The fill flag is read after the ninth draw, three draws past the last log line, so a
        // spent log budget must not stop the widening.
        return g_wide_fill && count_of(cap.finish(), "[WIDEFILL]") == 6;
    });
}

// Checks the sideways move of a clipped 3D panel together with the scissor that results. The clip
// is squeezed about the centre by x' = 320 + (x - 320) * 0.75, and the render scale is applied
// after that, once.
TEST(DrawWide, ScissoredPanelsShiftAndTheScissorIsScaledOnce) {
    struct row {
        const char* what;
        std::vector<const char*> env;
        std::function<void()> set;
        uint16_t inputs;
        float box[4];
        float shift;
        bool scissor;
        uint32_t rect[4];
    };
    // Packs a clip with the first pixel in the low half and the last pixel in the high half. The
    // last pixel is part of the clip, so 100 to 299 is 200 pixels wide and its scissor ends at
    // 300.
    const auto clip = [](uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
        S.window_clip_dirty = 1;
        S.window_clip_x[0] = x0 | x1 << 16;
        S.window_clip_y[0] = y0 | y1 << 16;
    };
    // For the first row the panel's centre is 200, so the shift is (200 - 320) * 0.25 = -30, and
    // the edges 100 and 300 map to 155 and 305. For clip 101 to 298 they map to 155.75 and 304.25,
    // which round outward to the same pixels. At 600 pixels wide the panel counts as a full
    // screen, and neither shift nor mapping applies.
    const row rows[] = {
        {"a 200-pixel panel", {}, [&] { clip(100, 299, 10, 209); }, k_3d, {0, 0, 8, 8}, -30, true, {155, 10, 305, 210}},
        {"the left edge rounds down, the right up",
         {},
         [&] { clip(101, 298, 10, 209); },
         k_3d,
         {0, 0, 8, 8},
         -30,
         true,
         {155, 10, 305, 210}},
        {"the same at scale 2",
         {"RECOMP_GL_SCALE=2"},
         [&] { clip(100, 299, 10, 209); },
         k_3d,
         {0, 0, 8, 8},
         -30,
         true,
         {310, 20, 610, 420}},
        // An exactly centred panel shifts by 0 and is still mapped; one
        // pixel off the centre shifts by a quarter of a pixel.
        {"a centred panel", {}, [&] { clip(220, 419, 10, 209); }, k_3d, {0, 0, 8, 8}, 0, true, {245, 10, 395, 210}},
        {"one pixel right of the centre",
         {},
         [&] { clip(221, 420, 10, 209); },
         k_3d,
         {0, 0, 8, 8},
         0.25f,
         true,
         {245, 10, 396, 210}},
        {"one pixel left of the centre",
         {},
         [&] { clip(219, 418, 10, 209); },
         k_3d,
         {0, 0, 8, 8},
         -0.25f,
         true,
         {244, 10, 395, 210}},
        {"a centred panel at the left and right edges' reach",
         {},
         [&] { clip(21, 618, 0, 479); },
         k_3d,
         {0, 0, 8, 8},
         0,
         true,
         {95, 0, 545, 480}},
        {"a panel right of the centre",
         {},
         [&] { clip(400, 599, 10, 209); },
         k_3d,
         {0, 0, 8, 8},
         45,
         true,
         {380, 10, 530, 210}},
        {"a 599-pixel panel", {}, [&] { clip(0, 598, 0, 99); }, k_3d, {0, 0, 8, 8}, -5.125f, true, {80, 0, 530, 100}},
        {"a 600-pixel panel is not shifted",
         {},
         [&] { clip(0, 599, 0, 99); },
         k_3d,
         {0, 0, 8, 8},
         0,
         true,
         {0, 0, 600, 100}},
        {"a clip of the whole target is none", {}, [&] { clip(0, 639, 0, 479); }, k_3d, {0, 0, 8, 8}, 0, false, {}},
        {"a clip of another type",
         {},
         [&] {
             // The rectangle is one that would be shifted with type 0, so the type alone makes the
             // difference.
             clip(100, 299, 10, 209);
             S.window_clip_type = 1;
         },
         k_3d,
         {0, 0, 8, 8},
         0,
         false,
         {}},
        {"a clip never set", {}, [] {}, k_3d, {0, 0, 8, 8}, 0, false, {}},
        {"a clip upside down", {}, [&] { clip(299, 100, 10, 209); }, k_3d, {0, 0, 8, 8}, 0, false, {}},
        {"a flat batch is not shifted",
         {},
         [&] { clip(100, 299, 0, 479); },
         k_flat,
         {0, 0, 640, 480},
         0,
         true,
         {100, 0, 300, 480}},
        {"a squeezed batch's clip is mapped",
         {},
         [&] { clip(100, 299, 10, 209); },
         k_flat,
         {100, 100, 200, 150},
         0,
         true,
         {155, 10, 305, 210}},
        {"a squeezed batch without a clip gets the squeezed screen",
         {},
         [] {},
         k_flat,
         {100, 100, 200, 150},
         0,
         true,
         {80, 0, 560, 480}},
        {"and moves with its anchor",
         {},
         [] { sheet_texture(k_sheet_at, 0x35732389u); },
         k_flat,
         {400, 100, 500, 150},
         0,
         true,
         {160, 0, 640, 480}},
        {"an anchor to the left reaches 0",
         {},
         [] {
             // The squeezed screen is 320 * 0.5556 = 177.8 pixels to either side of the centre,
             // 142.2 to 497.8. The anchor moves it left by 0.4444 * 320 = 142.2, giving 0 to
             // 355.6, and the right edge rounds up to 356.
             sheet_texture(k_sheet_at, 0x35732389u);
             nv2a_set_wide_aspect(2.4f);  // squeeze 0.5556, anchor -0.4444
         },
         k_flat,
         {100, 100, 200, 150},
         0,
         true,
         {0, 0, 356, 480}},
        {"on another target the clip alone",
         {},
         [&] {
             // The clip comes out as given, 100 to 300, because the squeeze applies to the 640x480
             // screen alone.
             target(800, 600);
             clip(100, 299, 10, 209);
         },
         k_3d,
         {0, 0, 8, 8},
         0,
         true,
         {100, 10, 300, 210}},
        {"RECOMP_GL_NOWCLIP: the shifted panel keeps the squeezed screen",
         {"RECOMP_GL_NOWCLIP=1"},
         [&] { clip(100, 299, 10, 209); },
         k_3d,
         {0, 0, 8, 8},
         -30,
         true,
         {80, 0, 560, 480}},
    };
    for (const row& r : rows) {
        in_child(r.what, r.env, [&] {
            wide_screen();
            r.set();
            const converted c = box(r.box[0], r.box[1], r.box[2], r.box[3]);
            const nv2a_bind_batch bind = stage16(r.inputs, c);
            nv2a_render_state rs;
            // Taken after stage16, since the scissor is worked out from the squeeze, anchor and
            // shift that the stage has just left in the globals.
            nv2a_draw_render_state(&rs);
            const uint32_t got[4] = {rs.scissor_x0, rs.scissor_y0, rs.scissor_x1, rs.scissor_y1};
            // An anchored batch sends its move in the shift too (the anchor's
            // own table).
            bool ok = near(g_wide_shift, r.shift) && (g_wide_anchor != 0 || near(bind.wide_shift, r.shift)) &&
                      (rs.scissor != 0) == r.scissor;
            // The rectangle is compared only where a scissor is expected; rows without one leave
            // rect empty.
            if (r.scissor) ok = ok && memcmp(got, r.rect, sizeof got) == 0;
            if (!ok)
                fprintf(stderr, "shift %g scissor %u: %u %u %u %u\n", double(g_wide_shift), rs.scissor, got[0], got[1],
                        got[2], got[3]);
            return ok;
        });
    }
}

// Goes through the reasons a batch is left out before it reaches later stages. Each switch is
// turned off again before the next is tried, so that a result can have one cause only.
TEST(DrawWide, StageTwelveLeavesOutTheHiddenHudAndTheTestDraws) {
    if (vlyn_test::ran_in_fresh_process()) return;
    wide_screen();
    // Mode 2 with the k_3d inputs is a program batch that is not the flat one. What counts as 3D
    // here is decided by the inputs, not by the mode.
    S.xf_mode = 2;
    // Places in the frame, restarting with each shown frame.
    S.frames = 7;
    for (uint32_t place : {0u, 1u, 2u}) {
        EXPECT_FALSE(nv2a_batch_left_out(k_3d));
        EXPECT_EQ(g_tidx_cur, place);
    }
    S.frames = 8;
    EXPECT_FALSE(nv2a_batch_left_out(k_3d));
    EXPECT_EQ(g_tidx_cur, 0u);

    vlyn_test::stderr_capture cap;
    nv2a_gl_test_skip_bit(1);
    // Places 1..8 of frame 9: 3D batches at places with bit 1 set (2, 3, 6,
    // 7) are left out; flat ones never.
    S.frames = 9;
    std::string left;
    // The string starts at place 0, so its eight characters are places 0 to 7. Bit 1 is set in 2,
    // 3, 6 and 7, which gives 00110011.
    for (int place = 0; place < 8; place++) left += nv2a_batch_left_out(k_3d) ? '1' : '0';
    EXPECT_EQ(left, "00110011");
    S.frames = 10;
    left.clear();
    for (int place = 0; place < 8; place++) left += nv2a_batch_left_out(k_flat) ? '1' : '0';
    EXPECT_EQ(left, "00000000");
    nv2a_gl_test_skip_bit(-1);

    // Draw 2 of the test texture in each frame; other textures do not count.
    nv2a_gl_test_skip(0x00123400, 2);
    S.tex[0] = nv2a_gl_tex_stage{};
    S.tex[0].enabled = 1;
    const auto with = [](uint32_t offset) {
        S.tex[0].offset = offset;
        return nv2a_batch_left_out(k_3d) ? '1' : '0';
    };
    for (uint32_t frame : {11u, 12u}) {
        S.frames = frame;
        left.clear();
        for (uint32_t offset : {0x00123400u, 0x00999000u, 0x00123400u, 0x00123400u, 0x00123400u}) left += with(offset);
        EXPECT_EQ(left, "00010") << frame;
    }
    S.tex[0].enabled = 0;
    S.tex[0].offset = 0x00123400;
    EXPECT_FALSE(nv2a_batch_left_out(k_3d)) << "stage 0 off is no draw of the texture";
    // A draw number of -1 ends the test, as -1 does for the bit above. Without it the HUD checks
    // below could be answered by a leftover test switch.
    nv2a_gl_test_skip(0, -1);
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [GL] test: 3D draws with bit 1 of their place in the frame left out\n"), 1) << err;
    EXPECT_EQ(count_of(err, "  [GL] test: draw 2 of texture 00123400 left out\n"), 1) << err;

    // The hidden HUD: sheet draws on 640x480 only, flat or not.
    nv2a_set_hide_hud(1);
    sheet_texture(k_sheet_at, 0x35732389u);
    EXPECT_TRUE(nv2a_batch_left_out(k_flat));
    EXPECT_TRUE(nv2a_batch_left_out(k_3d));
    target(800, 600);
    EXPECT_FALSE(nv2a_batch_left_out(k_flat));
    target(640, 480);
    sheet_texture(0x00B00000, 0x12345678u);
    EXPECT_FALSE(nv2a_batch_left_out(k_flat));
    nv2a_set_hide_hud(0);
    sheet_texture(k_sheet_at, 0x35732389u);
    EXPECT_FALSE(nv2a_batch_left_out(k_flat));
}

// Each row puts a texture at an address of its own and asks whether it is the sheet. A match needs
// stage 0 on, 256x256, the DXT3 format code 0x0E and a live cache entry with the right content
// hash.
TEST(DrawWide, TheHudSheetIsKnownByItsContent) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* what;
        std::function<void()> set;
        int sheet;
    };
    const row rows[] = {
        {"the sheet's content", [] { sheet_texture(0x00A00000, 0x35732389u); }, 1},
        {"found past another texture in its slot", [] { sheet_texture(0x00A10000, 0x35732389u, 2); }, 1},
        {"another content", [] { sheet_texture(0x00A20000, 0x35732388u); }, 0},
        {"not uploaded yet",
         [] {
             // The stage still describes a perfect sheet, but with the cache wiped there is no
             // hash to compare. The log tells such a texture with content 00000000.
             sheet_texture(0x00A30000, 0x35732389u);
             memset(g_tcache, 0, sizeof g_tcache);
         },
         0},
        {"an emptied entry",
         [] {
             sheet_texture(0x00A40000, 0x35732389u);
             // The offset, size and hash stay in the entry and only the handle goes, so the lookup
             // must not accept an entry by its description alone.
             for (nv2a_tcache_entry& e : g_tcache) e.handle = 0;
         },
         0},
        {"stage 0 off",
         [] {
             sheet_texture(0x00A50000, 0x35732389u);
             S.tex[0].enabled = 0;
         },
         0},
        {"128x256",
         [] {
             sheet_texture(0x00A60000, 0x35732389u);
             S.tex[0].width = 128;
         },
         0},
        {"DXT1",
         [] {
             sheet_texture(0x00A70000, 0x35732389u);
             S.tex[0].color_format = 0x0C;
         },
         0},
    };
    vlyn_test::stderr_capture cap;
    for (const row& r : rows) {
        // Emptied before each row, so a sheet left by an earlier row cannot be found by a later
        // one.
        memset(g_tcache, 0, sizeof g_tcache);
        r.set();
        EXPECT_EQ(wide_hud_sheet(), r.sheet) << r.what;
    }
    // Each pair told once, eight pairs at most.
    for (int i = 0; i < 3; i++) wide_hud_sheet();
    // Twelve new addresses are more than the whole budget of eight, so the limit is reached
    // however many lines the rows above have used.
    for (uint32_t i = 0; i < 12; i++) {
        sheet_texture(0x00C00000 + 0x10000 * i, 0x35732389u);
        wide_hud_sheet();
    }
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "[WIDEHUD] 256x256 DXT3 at 00A00000, content 35732389: the HUD's sheet\n"), 1) << err;
    EXPECT_EQ(count_of(err, "[WIDEHUD] 256x256 DXT3 at 00A20000, content 35732388: not the HUD's\n"), 1) << err;
    EXPECT_EQ(count_of(err, "[WIDEHUD] 256x256 DXT3 at 00A30000, content 00000000: not the HUD's\n"), 1) << err;
    EXPECT_EQ(count_of(err, "[WIDEHUD] 256x256 DXT3"), 8) << err;
}

// The switch takes a content hash in hex, or an address after an @. Either form replaces the
// built-in content: in both children a texture with the usual hash is no longer the sheet.
TEST(DrawWide, RecompWideHudSheetNamesAnotherContentOrAnAddress) {
    in_child("by address", {"RECOMP_WIDE_HUD_SHEET=@80A12000"}, [] {
        memset(g_tcache, 0, sizeof g_tcache);
        sheet_texture(0x80A12000, 0);
        memset(g_tcache, 0, sizeof g_tcache);  // whatever its content, uploaded or not
        const int at = wide_hud_sheet();
        sheet_texture(0x80A13000, 0x35732389u);
        const int elsewhere = wide_hud_sheet();
        sheet_texture(0x80A12000, 0);
        // The address still matches, so this shows that a named address does not lift the 256x256
        // condition.
        S.tex[0].height = 128;
        return at == 1 && elsewhere == 0 && wide_hud_sheet() == 0;
    });
    in_child("by another content", {"RECOMP_WIDE_HUD_SHEET=1234abcd"}, [] {
        sheet_texture(0x00A00000, 0x1234ABCDu);
        const int named = wide_hud_sheet();
        sheet_texture(0x00A10000, 0x35732389u);
        return named == 1 && wide_hud_sheet() == 0;
    });
}

// Follows one cycle of pinning: ask, record during the next frame, draw normally until the camera
// turns, then leave out what matches the record. S.presents is the clock, moved by hand, and a
// request takes effect at nv2a_display_apply_requests.
TEST(DrawWide, PinnedDrawsAreRecordedThenLeftOutOnceTheCameraTurned) {
    if (vlyn_test::ran_in_fresh_process()) return;
    wide_screen();
    S.xf_mode = 0;
    S.primitive = 5;
    S.inline_count = 0;
    S.arrays[0] = nv2a_gl_array{};
    S.arrays[0].stride = 16;
    // Indices 0, 5, 10 and 15 are the diagonal, so the composite starts as the identity. It is
    // part of what a recorded draw is matched by, as the moved composite below shows.
    for (int i = 0; i < 16; i++) S.composite[i] = nv2a_float_word(i % 5 == 0 ? 1.0f : 0.0f);
    // Draws told apart by their array and count.
    const auto draw = [](uint32_t array, uint32_t count = 3) {
        S.arrays[0].offset = array;
        S.index_count = count;
        return nv2a_batch_left_out(k_3d);
    };
    vlyn_test::stderr_capture cap;
    S.presents = 40;
    nv2a_photo_pinned(1);
    nv2a_display_apply_requests();
    // Recording waits for the next frame, 40 + 1, so that it sees a frame from its first draw and
    // not the rest of the one in which the request came.
    EXPECT_EQ(g_pin_rec_frame, 41);
    EXPECT_FALSE(draw(0x1000)) << "before the recording frame";
    EXPECT_EQ(g_pin_n, 0);
    S.presents = 41;
    EXPECT_FALSE(draw(0x2000));
    EXPECT_FALSE(draw(0x2000)) << "the same draw twice";
    EXPECT_FALSE(draw(0x3000, 6));
    sheet_texture(k_sheet_at, 0x35732389u);
    EXPECT_FALSE(draw(0x4000)) << "a HUD sheet draw";
    // sheet_texture leaves stage 0 on. Turned off again, the following draws are plain ones and no
    // longer pass for HUD draws.
    S.tex[0].enabled = 0;
    // Three plain draws went in, but the repeated one shares its key with the first, so two
    // remain.
    EXPECT_EQ(g_pin_n, 2) << "the sheet draw is not recorded";
    S.presents = 42;
    EXPECT_FALSE(draw(0x2000)) << "everything is drawn before the turn";
    nv2a_photo_turned(1);
    nv2a_display_apply_requests();
    S.presents = 43;
    EXPECT_TRUE(draw(0x2000));
    EXPECT_TRUE(draw(0x3000, 6));
    EXPECT_FALSE(draw(0x3000, 4)) << "another count";
    EXPECT_FALSE(draw(0x1000)) << "a draw of the frame before the recording";
    sheet_texture(k_sheet_at, 0x35732389u);
    EXPECT_FALSE(draw(0x4000)) << "the HUD sheet is kept";
    S.tex[0].enabled = 0;
    S.xf_mode = 2;
    EXPECT_FALSE(draw(0x2000)) << "a program batch";
    S.xf_mode = 0;
    // Element 3 is the x offset of row 0. With array and count unchanged, this alone makes the
    // draw a different one and it stays visible.
    S.composite[3] = nv2a_float_word(5.0f);
    EXPECT_FALSE(draw(0x2000)) << "the composite moved";
    S.composite[3] = nv2a_float_word(0.0f);
    // The count is of draws actually left out, the two in frame 43; the refusals in between add
    // nothing.
    EXPECT_EQ(g_pin_left, 2);
    nv2a_photo_pinned(0);
    nv2a_display_apply_requests();
    EXPECT_EQ(g_pin_on, 0);
    // -1 means no recording is due. A stale number could start a recording when the present count
    // reached it.
    EXPECT_EQ(g_pin_rec_frame, -1);
    EXPECT_FALSE(draw(0x2000)) << "after the stop";

    // 512 keys at most: the 513th pinned draw stays visible.
    nv2a_photo_pinned(1);
    nv2a_display_apply_requests();
    S.presents = 44;
    // Offsets 16 bytes apart make 513 different keys, one more than the record holds. The request
    // came at present 43, so frame 44 is the one recorded.
    for (uint32_t i = 0; i < 513; i++) draw(0x100000 + 16 * i);
    EXPECT_EQ(g_pin_n, 512);
    nv2a_photo_turned(1);
    nv2a_display_apply_requests();
    S.presents = 45;
    int left = 0;
    for (uint32_t i = 0; i < 512; i++) left += draw(0x100000 + 16 * i) ? 1 : 0;
    EXPECT_EQ(left, 512);
    EXPECT_FALSE(draw(0x100000 + 16 * 512)) << "key 513";
    nv2a_photo_pinned(0);
    nv2a_display_apply_requests();
    const std::string err = cap.finish();
    // The texture reads 00000000 although stage 0 still holds the sheet's offset, because the
    // stage is off.
    EXPECT_EQ(count_of(err, "[PHOTO] pinned to the screen, left out: frame 43, 3 vertices, texture 00000000\n"), 1)
        << err;
    EXPECT_EQ(count_of(err, "[PHOTO] pinned to the screen, left out: frame 43, 6 vertices, texture 00000000\n"), 1)
        << err;
    // The first four, then every 256th.
    EXPECT_EQ(count_of(err, "[PHOTO] pinned to the screen, left out: frame 45,"), 4 + 2) << err;
    EXPECT_EQ(count_of(err, "[PHOTO] 2 draws pinned to the screen left out\n"), 1) << err;
    EXPECT_EQ(count_of(err, "[PHOTO] 512 draws pinned to the screen left out\n"), 1) << err;
}

// The game's 2D program as the fake decoder sees it, and shader texts that
// only have to exist.
int flat_decode(const uint32_t*, int, nv2a_vsh_prog* out) {
    memset(out, 0, sizeof *out);
    out->count = 1;
    out->outputs = 1;
    out->inputs = k_flat;
    return 1;
}
// Follows the emitters' contract: the length without the terminator, or 0 when the buffer cannot
// hold text and terminator. The program argument is not read, which is why combiner_text may pass
// null.
int shader_text(const nv2a_vsh_prog*, char* b, int c) {
    const char text[] = "#version 330 core\n";
    if (c < int(sizeof text)) return 0;
    memcpy(b, text, sizeof text);
    return int(sizeof text) - 1;
}
int combiner_text(const nv2a_psh_state*, char* b, int c) { return shader_text(nullptr, b, c); }

// Sends one anchored HUD quad through the whole draw with a recording backend, then checks that
// the numbers seen above in the globals really arrive as uniforms and scissor, and that hiding the
// HUD stops the same draw early.
TEST(DrawWide, ThePipelineSendsTheAdjustmentsAndLeavesTheHiddenHudOut) {
    if (vlyn_test::ran_in_fresh_process()) return;
    gpu_test::space();
    vlyn_test::recording_gfx rec;
    rec.shape_gl();
    for (int i = 1; i <= 4; i++) rec.script("prog_new", i);
    nv2a_gfx table = rec.table();
    // Answers yes for each uniform asked about, since the shader texts here declare none and the
    // uploads would otherwise have no reason to happen.
    table.prog_uses = [](uint32_t, uint32_t) { return 1; };
    G = &table;
    g_ready = true;
    g_surf_lost = false;
    nv2a_shader_services services{};
    services.vsh_decode = flat_decode;
    services.vsh_emit_glsl = shader_text;
    services.psh_emit_glsl = combiner_text;
    nv2a_set_shader_services(&services);
    wide_screen();
    // A 2D quad at 400..500 x 100..150 in target pixels, on the HUD sheet.
    constexpr uint32_t k_at = 0x03000000;
    const float corners[4][4] = {{400, 100, 0, 1}, {500, 100, 0, 1}, {500, 150, 0, 1}, {400, 150, 0, 1}};
    // The vertices are written to guest memory and the array below points at them with a stride of
    // 16 bytes, four floats. Unlike in the other tests, the draw gathers them itself.
    memcpy(xbox_GetMemoryOffset() + k_at, corners, sizeof corners);
    S.arrays[0] = {k_at, 2, 4, 16, 0, 1};
    S.xf_mode = 2;
    S.primitive = 8;
    S.index_count = 4;
    for (uint32_t i = 0; i < 4; i++) S.indices[i] = i;
    sheet_texture(k_sheet_at, 0x35732389u);
    vlyn_test::stderr_capture quiet;
    do_draw_body();
    // Gives the last argument of the first call whose first argument is the id, or -1 when there
    // is none. Neither expected value is -1, so a missing upload fails the check.
    const auto first_of = [&](const char* slot, double id) {
        for (const vlyn_test::gfx_call& c : rec.calls_of(slot))
            if (!c.args.empty() && c.args[0] == id) return c.args.back();
        return -1.0;
    };
    EXPECT_NEAR(first_of("uniform_f", 1), 320 / 0.75, 1e-3) << "vpScale x over the squeeze";
    EXPECT_NEAR(first_of("uniform_f", 27), -320 * 0.25 / 0.75, 1e-3) << "wideShift: the anchor's move";
    const std::vector<vlyn_test::gfx_call> states = rec.calls_of("state");
    ASSERT_EQ(states.size(), 1u);
    // Scissor on, the squeezed screen moved right by the anchor.
    EXPECT_EQ(std::vector<double>(states[0].args.begin() + 10, states[0].args.begin() + 15),
              (std::vector<double>{1, 160, 0, 640, 480}));
    EXPECT_EQ(rec.calls_of("draw").size(), 1u);
    // The hidden HUD reaches no stage after twelve.
    nv2a_set_hide_hud(1);
    const uint32_t draws = S.draws;
    // Set again so that the second draw has vertices, and an empty batch cannot be the reason why
    // nothing is drawn.
    S.index_count = 4;
    do_draw_body();
    EXPECT_EQ(rec.calls_of("draw").size(), 1u);
    EXPECT_EQ(rec.calls_of("state").size(), 1u);
    // A batch left out at this stage does not count as a draw either.
    EXPECT_EQ(S.draws, draws);
    quiet.finish();
    // G points at a table on this function's stack, so it must be cleared before the function
    // returns.
    G = nullptr;
    g_ready = false;
}

}  // namespace
