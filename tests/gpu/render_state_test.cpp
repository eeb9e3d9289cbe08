// The render state of a draw, one table of shadow states and switches to
// the record the back end receives; the colour mask of surfaces without
// alpha and of a mask never written; the reversed-depth row; the window
// clip as the scissor. Each case runs in a child of its own: the switches
// are read once and S is never reset.
#include "gpu/backend_choice.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/render_state.h"
#include "gpu/surfaces.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Checks how the shadow state and the switches become the render state of a draw. run_cases gives
// each rs_case a child, where the switch is set first, then the state, then nv2a_draw_render_state
// builds the record and check judges it; the verdict returns as the exit status. The two tests
// after the table run in one process each: one sends the record through a recording table, the
// other computes the reversed-depth row directly.
struct rs_case {
    const char* what;
    const char* env;  // NAME=VALUE or null
    std::function<void()> set;
    // Runs in the child right after the record is built, so it may read S as well, as the window
    // clip case does with its draw count.
    std::function<bool(const nv2a_render_state&)> check;
};

void run_cases(const rs_case* cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const rs_case& c = cases[i];
        vlyn_test::child_options o;
        o.body = [&] {
            // putenv keeps the pointer itself rather than a copy, so env must outlive the case;
            // the string literals do. It has to come before c.set, whose methods may already read
            // a switch.
            if (c.env) putenv(const_cast<char*>(c.env));
            // The size of the target that a window clip is measured against; no back end has
            // started here to set it.
            g_fbo_w = 640;
            g_fbo_h = 480;
            c.set();
            nv2a_render_state r;
            nv2a_draw_render_state(&r);
            // True becomes status 0, and a crash or a missed deadline is then a failure like a
            // false check.
            return c.check(r) ? 0 : 1;
        };
        o.deadline_ms = 20000;
        const vlyn_test::child_result res = vlyn_test::run_child(o);
        EXPECT_EQ(res.status, 0) << c.what << "\n" << res.err;
    }
}

// Stores the floats as their bit patterns, the form the shadow state keeps. Fill is on even for
// 0/0, which lets a case show that a zero offset counts as none.
void offset(float factor, float units) {
    S.poly_offset_fill = 1;
    S.poly_offset_factor = nv2a_float_word(factor);
    S.poly_offset_units = nv2a_float_word(units);
}

TEST(RenderState, TheRecordFollowsTheShadowState) {
    const rs_case cases[] = {
        {"reversed depth mirrors less-or-equal", nullptr,
         [] {
             // With depth reversed, nearer means larger, so 0x203 (less or equal) must become
             // 0x206 (greater or equal).
             g_zrev = 1;
             S.depth_func = 0x203;
         },
         [](const nv2a_render_state& r) { return r.depth_func == 0x206; }},
        {"reversed depth keeps equal", nullptr,
         [] {
             // Equality has no direction, so 0x202 is left alone.
             g_zrev = 1;
             S.depth_func = 0x202;
         },
         [](const nv2a_render_state& r) { return r.depth_func == 0x202; }},
        {"forced depth over the game's test off", "RECOMP_GL_FORCE_DEPTH=", [] { S.depth_func = 0x207; },
         [](const nv2a_render_state& r) { return r.depth_test == 1 && r.depth_write == 1 && r.depth_func == 0x203; }},
        {"greater-or-equal as less-or-equal", "RECOMP_GL_GEQUAL_AS_LEQUAL=1", [] { S.depth_func = 0x206; },
         [](const nv2a_render_state& r) { return r.depth_func == 0x203; }},
        {"a depth function of 0", nullptr, [] { S.depth_func = 0; },
         [](const nv2a_render_state& r) { return r.depth_func == 0x203; }},
        {"a constant-colour blend factor", nullptr,
         [] {
             // The constant-colour factor 0x8001 is replaced by 1, while the ordinary factor 0x303
             // passes through unchanged.
             S.blend_src = 0x8001;
             S.blend_dst = 0x303;
         },
         [](const nv2a_render_state& r) { return r.blend_src == 1 && r.blend_dst == 0x303; }},
        {"polygon offset 0/0 with fill on", nullptr, [] { offset(0, 0); },
         [](const nv2a_render_state& r) { return r.polygon_offset == 0; }},
        {"polygon offset at scale 2", "RECOMP_GL_SCALE=2", [] { offset(-1, -2); },
         [](const nv2a_render_state& r) {
             // The factor is multiplied by the scale, -1 * 2 = -2, but the units are not and stay
             // at -2.
             return r.polygon_offset == 1 && r.polygon_factor == -2.0f && r.polygon_units == -2.0f;
         }},
        {"polygon offset at scale 2 under reversed depth", "RECOMP_GL_SCALE=2",
         [] {
             // Reversal turns the sign of both after scaling: the factor goes from -1 to -2 to 2
             // and the units from -2 to 2. Unturned, the offset would push surfaces the wrong way.
             g_zrev = 1;
             offset(-1, -2);
         },
         [](const nv2a_render_state& r) { return r.polygon_factor == 2.0f && r.polygon_units == 2.0f; }},
        {"polygon offset switched off", "RECOMP_GL_NOPOLYOFFSET=1", [] { offset(1, 1); },
         [](const nv2a_render_state& r) { return r.polygon_offset == 0; }},
        {"no stencil keeps the other stencil fields", "RECOMP_GL_NOSTENCIL=1",
         [] {
             S.stencil_test = 1;
             S.stencil_func = 0x202;
             S.stencil_ref = 5;
             S.stencil_func_mask = 0xF0;
             S.stencil_write_mask = 0x0F;
             S.stencil_op_fail = 0x1E00;
             S.stencil_op_zfail = 0x1E01;
             S.stencil_op_zpass = 0x1E02;
         },
         [](const nv2a_render_state& r) {
             // Only the enable is cleared; the remaining fields still follow the shadow state.
             return r.stencil == 0 && r.stencil_func == 0x202 && r.stencil_ref == 5 && r.stencil_func_mask == 0xF0 &&
                    r.stencil_write_mask == 0x0F && r.stencil_fail == 0x1E00 && r.stencil_zfail == 0x1E01 &&
                    r.stencil_pass == 0x1E02;
         }},
        {"R5G6B5 with the alpha mask alone writes nothing", nullptr,
         [] {
             S.surface_format = 0x3;
             // Sent through the handler, not stored in S, so that the mask counts as written.
             // Dropping alpha leaves no channel, and since a color_mask of 0 stands for all
             // channels, "none" needs its own value, 0x80000000.
             nv2a_gl_method(0x0358, 0x01000000);
         },
         [](const nv2a_render_state& r) { return r.color_mask == 0x80000000u; }},
        {"an A8R8G8B8 surface keeps alpha", nullptr,
         [] {
             S.surface_format = 0x8;
             nv2a_gl_method(0x0358, 0x01000001);
         },
         [](const nv2a_render_state& r) { return r.color_mask == 0x01000001u; }},
        {"a written mask of 0 writes no colour", nullptr,
         [] {
             S.surface_format = 0x8;
             nv2a_gl_method(0x0358, 0);
         },
         [](const nv2a_render_state& r) { return r.color_mask == 0x80000000u; }},
        {"a mask never written writes every channel", nullptr, [] { S.surface_format = 0x3; },
         [](const nv2a_render_state& r) { return r.color_mask == 0; }},
        {"W-buffering clamps depth", nullptr, [] { S.psh.w_buffer = 1; },
         [](const nv2a_render_state& r) { return r.depth_clamp == 1; }},
        {"a window clip is the scissor at the render scale", "RECOMP_GL_SCALE=2",
         [] {
             S.window_clip_dirty = 1;
             // The low half is the first pixel and the high half the last, inclusive. At scale 2 x
             // runs from 100 * 2 = 200 to (299 + 1) * 2 = 600, and y from 10 * 2 = 20 to (209 + 1)
             // * 2 = 420.
             S.window_clip_x[0] = 100 | (299u << 16);
             S.window_clip_y[0] = 10 | (209u << 16);
         },
         [](const nv2a_render_state& r) {
             return r.scissor == 1 && r.scissor_x0 == 200 && r.scissor_y0 == 20 && r.scissor_x1 == 600 &&
                    r.scissor_y1 == 420 && S.window_clip_draws == 1;
         }},
        {"a window clip over the whole target is none", nullptr,
         [] {
             S.window_clip_dirty = 1;
             // 0 to 639 inclusive is the full width of 640, so a scissor would cut nothing and is
             // left off.
             S.window_clip_x[0] = 639u << 16;
             S.window_clip_y[0] = 479u << 16;
         },
         [](const nv2a_render_state& r) { return r.scissor == 0; }},
    };
    run_cases(cases, std::size(cases));
}

TEST(RenderState, TheRecordReachesTheBackEndAndStays) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::recording_gfx rec;
    // Puts the recorder in place directly, without ensure_ready, so that nothing but the state
    // calls is under test.
    G = &rec.table();
    S.depth_test = 1;
    S.depth_func = 0x201;
    S.blend_enable = 1;
    offset(1.5f, 3);
    vlyn_test::stderr_capture cap;
    for (int i = 0; i < 6; i++) nv2a_send_render_state();
    const std::string err = cap.finish();
    const std::vector<vlyn_test::gfx_call> calls = rec.calls_of("state");
    // An unchanged record is still sent for each draw.
    ASSERT_EQ(calls.size(), 6u);
    // The checks below pick arguments by position, so a change to the record's layout should stop
    // here first.
    ASSERT_EQ(calls[0].args.size(), 29u);
    EXPECT_EQ(calls[0].args[0], 1);
    EXPECT_EQ(calls[0].args[2], 0x201);
    EXPECT_EQ(calls[0].args[27], 1.5);
    EXPECT_EQ(g_draw_rs.polygon_units, 3.0f);
    // Six sends but four lines: the message is limited. The draw number stays 0 because sending
    // the state does not count a draw.
    EXPECT_EQ(count_of(err, "  [GL] polygon offset: factor 1.5, units 3 (draw 0)\n"), 4) << err;
}

TEST(RenderState, TheReversedDepthRowComesFromTheClipRangeOrTheViewport) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Element i holds i + 1, so the third row is 9 to 12 and the fourth 13 to 16, and a mixed-up
    // row or column shows in the result.
    for (int i = 0; i < 16; i++) S.composite[i] = nv2a_float_word(float(i + 1));
    S.clip_min = nv2a_float_word(0);
    S.clip_max = nv2a_float_word(16777215.0f);
    float row[4];
    zrev_row(row);
    // (far * r3 - r2) / (far - near) with near 0, far 16777215.
    for (int i = 0; i < 4; i++) {
        const double want = (16777215.0 * (13 + i) - (9 + i)) / 16777215.0;
        EXPECT_FLOAT_EQ(row[i], float(want)) << i;
    }
    // A degenerate range: the viewport's z offset and scale.
    S.clip_max = S.clip_min;
    S.viewport_offset[2] = nv2a_float_word(2);
    // A scale of 0 would put far on near and divide by zero; the span is expected to be 1 instead.
    // With near 2 and far 3 the first element is (3 * 13 - 9) / 1 = 30.
    S.viewport_scale[2] = nv2a_float_word(0);
    zrev_row(row);
    EXPECT_FLOAT_EQ(row[0], float((3.0 * 13 - 9) / 1.0)) << "near 2, far 3";
}

}  // namespace
