// The uniforms a draw sends, against a back end that keeps every value it is
// handed: one table of shadow-state settings and switches against the
// values of named uniforms (each row in a child of its own, since switches
// are read once per process); the viewport and alpha uniforms go out on a
// change and after a program switch only; texture stages take render
// targets (flipped on a back end that stores them bottom-up) and uploads
// (linear ones addressed in texels, the bump bias set only around the
// upload); the profile counts switches and constant uploads.
#include "gpu/backend_choice.h"
#include "gpu/draw_bind.h"
#include "gpu/draw_caches.h"
#include "gpu/gpu_thread.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_uniforms.h"
#include "gpu/program_cache.h"
#include "gpu/surfaces.h"
#include "gpu/texture_sources.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"
#include "tests/support/recording_gfx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// One uniform call with every value it carried (at most 16).
struct sent {
    uint32_t id;
    std::vector<double> values;
};
// Both uniform hooks append here in call order. up() empties it, and a test that draws more than
// once clears it by hand before counting the next draw.
std::vector<sent> g_sent;
std::vector<std::pair<uint32_t, uint32_t>> g_bound;  // (unit, texture)
uint32_t g_unused_id = 0xFFFF;                       // the one id the program lacks

// Floats in one element of the uniform's type. A mat2 shares the 4 of a vec4, and a type without a
// case here counts as 1. The id indexes nv2a_uniform_desc directly, so it must lie inside that
// table.
uint32_t width_of(uint32_t id) {
    switch (nv2a_uniform_desc[id].type) {
    case k_nv2a_u_vec2: return 2;
    case k_nv2a_u_vec3: return 3;
    case k_nv2a_u_vec4:
    case k_nv2a_u_mat2: return 4;
    default: return 1;
    }
}
// count is in elements, not floats: one vec4 keeps 1 x 4 values. An array stops at its first 16
// floats, so a test can't check anything past those.
void keep_f(uint32_t id, const float* v, uint32_t count) {
    sent s{id, {}};
    for (uint32_t i = 0; i < count * width_of(id) && i < 16; i++) s.values.push_back(v[i]);
    g_sent.push_back(s);
}
// Stored as a double like the float uniforms, so that last_of() and near() handle both kinds
// alike.
void keep_i(uint32_t id, int32_t value) { g_sent.push_back({id, {double(value)}}); }
int uses(uint32_t, uint32_t id) { return id != g_unused_id; }
void bind_texture(uint32_t unit, uint32_t texture) { g_bound.push_back({unit, texture}); }

// G keeps pointing at this copy after up() returns, so it has to be a global. Each up() overwrites
// it whole, which also drops a hook a test has put in.
nv2a_gfx g_table;

// The back end (OpenGL's shape unless metal), slot 0 a program and slot 1
// the fixed-function transform, a 640x480 target, nothing sent yet.
void up(vlyn_test::recording_gfx& rec, bool flip_y = true) {
    rec.shape_gl();
    // The copy comes after the shape is chosen and before the hooks below are set: taken later, it
    // would overwrite them.
    g_table = rec.table();
    g_table.flip_y = flip_y ? 1 : 0;
    g_table.uniform_f = keep_f;
    g_table.uniform_i = keep_i;
    g_table.prog_uses = uses;
    g_table.texture = bind_texture;
    G = &g_table;
    g_ready = true;
    // A fresh entry drops whatever an earlier up() in the same process left in the slot. Slot 1
    // starts as a copy of it and differs only in handle and kind.
    g_pcache[0] = nv2a_pcache_entry{};
    g_pcache[0].used = 1;
    g_pcache[0].handle = 1;
    g_pcache[0].kind = k_pcache_program;
    g_pcache[1] = g_pcache[0];
    g_pcache[1].handle = 2;
    g_pcache[1].kind = k_pcache_ff;
    // No slot has this number, so the first draw after up() counts as a program switch and sends
    // everything again.
    g_cur_slot = -1;
    g_fbo_w = 640;
    g_fbo_h = 480;
    g_sent.clear();
    g_bound.clear();
}

// Runs the three binding steps for one batch. The slot argument replaces the one in `from`; the
// other fields, such as squeezed and wide_shift, pass through unchanged.
void draw(int slot, const nv2a_bind_batch& from = {}) {
    nv2a_bind_batch b = from;
    b.slot = slot;
    nv2a_bind_stage(b);
    nv2a_bind_textures(b);
    nv2a_bind_fragment_uniforms(b);
}

// The last values sent to id; empty when it was not sent.
std::vector<double> last_of(uint32_t id) {
    // The whole log is walked and a later match overwrites an earlier one, so the result is what
    // the program would hold after the last draw.
    std::vector<double> out;
    for (const sent& s : g_sent)
        if (s.id == id) out = s.values;
    return out;
}
int times_sent(uint32_t id) {
    int n = 0;
    for (const sent& s : g_sent) n += s.id == id;
    return n;
}

// For failure messages: {320, 240} gives "(320 240)" and a uniform that was not sent gives "()".
std::string text(const std::vector<double>& v) {
    std::string out = "(";
    for (size_t i = 0; i < v.size(); i++) {
        char b[32];
        snprintf(b, sizeof b, "%s%g", i ? " " : "", v[i]);
        out += b;
    }
    return out + ")";
}

// Sizes must match, so an empty want passes only when the uniform was not sent. The tolerance is
// 1e-6 of the expected value, and never under 1e-6: 320 may be off by 0.00032. It is needed
// because the values were floats: 0.9f widened to double is not 0.9.
bool near(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::fabs(a[i] - b[i]) > 1e-6 * std::fmax(1.0, std::fabs(b[i]))) return false;
    return true;
}

// The shadow state holds floats as raw 32-bit words, so each value is stored by its bits. The
// target needs room for the whole list; words past its end keep their old value.
void set_f(uint32_t* words, std::initializer_list<float> values) {
    for (float v : values) *words++ = nv2a_float_word(v);
}

// Uniform ids, the indices into nv2a_uniform_desc. They must follow that table if its order
// changes, and so must the bare numbers in the tests below (7, 13, 27, 29, 38, 41, 42, 46).
constexpr uint32_t k_pos_mode = 5, k_fog_mode = 28, k_ff_vp_off = 8, k_lt_eye = 25, k_alpha_func = 35, k_vp_scale = 1,
                   k_vp_off = 2, k_vp_rect = 31, k_fog_color = 34, k_zrev = 32, k_draw_tint = 33;

TEST(DrawUniforms, ValuesOfTheShadowStateAndTheSwitches) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* what;
        std::vector<std::pair<const char*, const char*>> env;
        void (*setup)();
        int slot;
        uint32_t id;
        std::vector<double> want;  // empty: not sent
    };
    // Alpha functions 0x200 to 0x207 go out as 1 to 8, so 0x204 is 4 + 1 = 5, and 0 means no test.
    // NOALPHATEST works by being present: even the value "0" turns the test off.
    const row rows[] = {
        {"linear fog", {}, [] { S.fog_enable = 1, S.fog_mode = 0x2601; }, 0, k_fog_mode, {0}},
        {"exp fog", {}, [] { S.fog_enable = 1, S.fog_mode = 0x800; }, 0, k_fog_mode, {1}},
        {"0x802 fog", {}, [] { S.fog_enable = 1, S.fog_mode = 0x802; }, 0, k_fog_mode, {5}},
        {"fog off: no mode", {}, [] { S.fog_enable = 0, S.fog_mode = 0x802; }, 0, k_fog_mode, {}},
        {"alpha 0x204 on", {}, [] { S.alpha_test = 1, S.alpha_func = 0x204; }, 0, k_alpha_func, {5}},
        {"alpha 0x204 off", {}, [] { S.alpha_test = 0, S.alpha_func = 0x204; }, 0, k_alpha_func, {0}},
        {"alpha never", {}, [] { S.alpha_test = 1, S.alpha_func = 0x200; }, 0, k_alpha_func, {1}},
        {"alpha always", {}, [] { S.alpha_test = 1, S.alpha_func = 0x207; }, 0, k_alpha_func, {8}},
        {"NOALPHATEST",
         {{"RECOMP_GL_NOALPHATEST", "0"}},
         [] { S.alpha_test = 1, S.alpha_func = 0x204; },
         0,
         k_alpha_func,
         {0}},
        {"posMode unset", {}, [] {}, 0, k_pos_mode, {0}},
        {"posMode 3", {{"RECOMP_GL_POSMODE", "3"}}, [] {}, 1, k_pos_mode, {3}},
        {"posMode 9, program", {{"RECOMP_GL_POSMODE", "9"}}, [] {}, 0, k_pos_mode, {1}},
        {"posMode 9, fixed function", {{"RECOMP_GL_POSMODE", "9"}}, [] {}, 1, k_pos_mode, {0}},
        {"eye w 0",
         {},
         [] {
             // An eye w of 0 goes out as 1; the next row shows that other values of w are left as
             // they are.
             set_f(S.eye_position, {1, 2, 3, 0});
         },
         1,
         k_lt_eye,
         {1, 2, 3, 1}},
        {"eye w 2",
         {},
         [] {
             set_f(S.eye_position, {1, 2, 3, 2});
         },
         1,
         k_lt_eye,
         {1, 2, 3, 2}},
        {"ffVpOff nudged",
         {},
         [] {
             // Without the switch, x and y are each moved down by 0.53125: 320 becomes 319.46875
             // and 240 becomes 239.46875.
             set_f(S.viewport_offset_set, {320, 240, 0, 0});
         },
         1,
         k_ff_vp_off,
         {319.46875, 239.46875, 0, 0}},
        {"FF_NUDGE 1",
         {{"RECOMP_GL_FF_NUDGE", "1"}},
         [] {
             set_f(S.viewport_offset_set, {320, 240, 0, 0});
         },
         1,
         k_ff_vp_off,
         {320, 240, 0, 0}},
        {"FF_NUDGE empty",
         {{"RECOMP_GL_FF_NUDGE", ""}},
         [] {
             set_f(S.viewport_offset_set, {320, 240, 0, 0});
         },
         1,
         k_ff_vp_off,
         {319.46875, 239.46875, 0, 0}},
        {"FF_NUDGE 0",
         {{"RECOMP_GL_FF_NUDGE", "0"}},
         [] {
             // Here "0" leaves the nudge on, unlike NOALPHATEST and TINT_XF, where "0" still
             // counts as set.
             set_f(S.viewport_offset_set, {320, 240, 0, 0});
         },
         1,
         k_ff_vp_off,
         {319.46875, 239.46875, 0, 0}},
        {"unset viewport: scale",
         {},
         [] {
             // An all-zero scale counts as a viewport never set and is replaced from the 640x480
             // target: half the width, minus half the height, then 1 and 1.
             set_f(S.viewport_scale, {0, 0, 0, 0});
         },
         0,
         k_vp_scale,
         {320, -240, 1, 1}},
        {"unset viewport: offset",
         {},
         [] {
             set_f(S.viewport_scale, {0, 0, 0, 0});
         },
         0,
         k_vp_off,
         {320, 240, 0, 0}},
        {"unset viewport: rect",
         {},
         [] {
             // The rect is a centre and two half sizes. The centre carries the 0.53125 nudge, and
             // the half height is positive although the y scale is -240.
             set_f(S.viewport_scale, {0, 0, 0, 0});
         },
         0,
         k_vp_rect,
         {319.46875, 239.46875, 320, 240}},
        {"a flat viewport's rect",
         {},
         [] {
             // With only the y scale at 0 the rect covers the whole target, and its centre is the
             // plain 320, 240 without the nudge.
             set_f(S.viewport_scale, {320, 0, 1, 1});
         },
         0,
         k_vp_rect,
         {320, 240, 320, 240}},
        {"fog colour bytes",
         {},
         [] { S.fog_color = 0x11223344; },
         0,
         k_fog_color,
         {0x44 / 255.0, 0x33 / 255.0, 0x22 / 255.0, 0x11 / 255.0}},
        {"no tint switch", {}, [] {}, 0, k_draw_tint, {1, 0, 1, 1}},
        {"TINT_XF 0 counts as 1", {{"RECOMP_GL_TINT_XF", "0"}}, [] {}, 1, k_draw_tint, {0.25, 1, 0.25, 1}},
        {"TINT_GEQUAL",
         {{"RECOMP_GL_TINT_GEQUAL", ""}},
         [] { S.depth_func = 0x206; },
         0,
         k_draw_tint,
         {0.9, 0.1, 0.1, 1}},
        {"zRev needs reversed depth", {}, [] { g_zrev = 0; }, 1, k_zrev, {}},
        {"zRev for fixed function", {}, [] { g_zrev = 1; }, 1, k_zrev, {0, 0, -1, 1}},
        {"no zRev for programs", {}, [] { g_zrev = 1; }, 0, k_zrev, {}},
    };
    for (const row& r : rows) {
        vlyn_test::child_options o;
        o.body = [&r] {
            // Set before the first draw, because a switch keeps the value of its first read. The
            // child's environment ends with it, so the next row starts without these.
            for (const auto& [name, value] : r.env) setenv(name, value, 1);
            vlyn_test::recording_gfx rec;
            up(rec);
            // A plain full-target viewport, an identity composite matrix and a 0 to 1 depth range.
            // They come before setup(), so that a row changes only what it is about.
            set_f(S.viewport_scale, {320, -240, 1, 1});
            set_f(S.viewport_offset, {320, 240, 0, 0});
            set_f(S.composite, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
            S.clip_min = nv2a_float_word(0.0f);
            S.clip_max = nv2a_float_word(1.0f);
            r.setup();
            draw(r.slot);
            const std::vector<double> got = last_of(r.id);
            if (near(got, r.want)) return 0;
            // Written to the child's stderr, which the parent gets back as c.err and prints with
            // the failed expectation.
            fprintf(stderr, "%s: uniform %u got %s, want %s\n", r.what, unsigned(r.id), text(got).c_str(),
                    text(r.want).c_str());
            return 1;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        EXPECT_EQ(c.status, 0) << c.err;
    }
}

TEST(DrawUniforms, TheViewportAndAlphaGoOutOnAChangeAndAfterAProgramSwitch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::recording_gfx rec;
    up(rec);
    // Capture starts before the first draw, since the count at the end includes that draw's log
    // line.
    vlyn_test::stderr_capture said;
    set_f(S.viewport_scale, {0, 0, 0, 0});
    S.alpha_test = 1;
    S.alpha_func = 0x204;
    draw(0);
    EXPECT_EQ(nv2a_word_float(S.viewport_scale[0]), 320.0f) << "the default stays in the shadow state";
    EXPECT_EQ(nv2a_word_float(S.viewport_offset[1]), 240.0f);
    struct step {
        const char* what;
        void (*change)();
        int slot;
        bool viewport, alpha;
    };
    // The steps run in one process and build on each other, so their order matters: each is
    // compared with what the step before it sent. A program switch sends both groups again because
    // uniform values belong to a program, not to the context.
    const step steps[] = {
        {"nothing changed", [] {}, 0, false, false},
        {"the other program", [] {}, 1, true, true},
        {"back", [] {}, 0, true, true},
        {"a new scale", [] { S.viewport_scale[2] = nv2a_float_word(2.0f); }, 0, true, false},
        {"a new target", [] { g_fbo_w = 320; }, 0, true, false},
        {"a new reference", [] { S.alpha_ref = nv2a_float_word(0.5f); }, 0, false, true},
        {"the test off", [] { S.alpha_test = 0; }, 0, false, true},
        {"the x-ray draw forgot it", [] { g_last.alpha_func = -1; }, 0, false, true},
    };
    for (const step& s : steps) {
        // Cleared for every step, so that the counts below cover this one draw.
        g_sent.clear();
        s.change();
        draw(s.slot);
        EXPECT_EQ(times_sent(k_vp_scale), s.viewport ? 1 : 0) << s.what;
        EXPECT_EQ(times_sent(k_vp_rect), s.viewport ? 1 : 0) << s.what;
        EXPECT_EQ(times_sent(k_alpha_func), s.alpha ? 1 : 0) << s.what;
    }
    g_sent.clear();
    // A wide_shift of 0.25 divides the x scale by 1 - 0.25: 320 becomes about 426.67. The y scale
    // stays, and the z scale of 2 is left from the "a new scale" step.
    nv2a_bind_batch squeezed;
    squeezed.squeezed = true;
    squeezed.wide_shift = 0.25f;
    draw(0, squeezed);
    EXPECT_TRUE(near(last_of(k_vp_scale), {320 / 0.75, -240, 2, 1})) << text(last_of(k_vp_scale));
    EXPECT_TRUE(near(last_of(27), {0.25}));
    EXPECT_TRUE(near(last_of(k_vp_rect), {319.46875, 239.46875, 320, 240})) << "the rect keeps the game's scale";
    draw(1);  // the seventh change
    // Viewport changes so far: the first draw, two program switches, the new scale, the new
    // target, the squeezed batch and the last switch. That makes seven, but only the first six are
    // logged.
    const std::string log = said.finish();
    EXPECT_EQ(count_of(log, "  [GL] viewport scale ("), 6) << log;
    EXPECT_NE(log.find("  [GL] viewport scale (320.0 -240.0 1.0 1.0) offset (320.0 240.0 0.0 0.0)  xf_mode=0\n"),
              std::string::npos)
        << log;
}

// Texture sources that find a render target at offset 0x1000 and upload
// anything else, noting the bias each upload saw.
std::vector<int> g_biases;
// Returning 0 means there is no target here and sends the stage on to the upload. The outputs are
// filled on that path too. The names 70 and 90 differ so that the bound texture tells which source
// answered.
uint32_t fake_surface(const nv2a_gl_tex_stage* t, float* sx, float* sy, int* slot) {
    *sx = *sy = 1.0f;
    *slot = -1;
    if (t->offset != 0x1000) return 0;
    *sx = 1.0f / 128;
    *sy = 1.0f / 64;
    *slot = 3;
    return 70;
}
uint32_t fake_upload(const nv2a_gl_tex_stage* t) {
    // Noted during the call, because the draw has cleared the bias again by the time the test
    // could look.
    g_biases.push_back(g_upload_bias_bg);
    return t->offset == 0xBAD ? 0 : 90;
}
const nv2a_texture_sources k_fakes = {fake_surface, fake_upload};

TEST(DrawUniforms, TextureStagesTakeTargetsAndUploadsWithTheirScales) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* what;
        bool flip_y;
        uint32_t offset, format, width, height;
        uint8_t bump_source;
        uint32_t texture;
        std::vector<double> scale, off;
        int bias;  // seen by the upload; -1 no upload
    };
    // A flipped target gets a negative y scale and an offset of 1: row 16 of 64 maps to 1 - 16/64
    // = 0.75, against 0.25 unflipped. A linear upload is addressed in texels, so x = 32 of 64
    // gives 0.5; DXT1 and swizzled ones keep a scale of 1.
    const row rows[] = {
        {"target, flipped", true, 0x1000, 0x12, 128, 64, 0, 70, {1.0 / 128, -1.0 / 64}, {0, 1}, -1},
        {"target, not flipped", false, 0x1000, 0x12, 128, 64, 0, 70, {1.0 / 128, 1.0 / 64}, {0, 0}, -1},
        {"linear 64x32", true, 0x2000, 0x12, 64, 32, 0, 90, {1.0 / 64, 1.0 / 32}, {0, 0}, 0},
        {"DXT1 64x32", true, 0x2000, 0x0C, 64, 32, 0, 90, {1, 1}, {0, 0}, 0},
        {"swizzled 64x32", true, 0x2000, 0x06, 64, 32, 0, 90, {1, 1}, {0, 0}, 0},
        {"bump source in memory", true, 0x2000, 0x06, 64, 32, 16, 90, {1, 1}, {0, 0}, 1},
        {"failed upload", true, 0xBAD, 0x12, 64, 32, 0, 0, {1, 1}, {0, 0}, 0},
    };
    nv2a_set_texture_sources(&k_fakes);
    for (const row& r : rows) {
        vlyn_test::recording_gfx rec;
        // The rows share one process. This empties the logs and forgets the current slot, so every
        // row sends its uniforms in full. It does not touch S, so the fields a row depends on are
        // written again below.
        up(rec, r.flip_y);
        g_biases.clear();
        S.psh.tex_bound[1] = 1;
        S.psh.bump_source[1] = r.bump_source;
        S.tex[1].offset = r.offset;
        S.tex[1].color_format = r.format;
        S.tex[1].width = r.width;
        S.tex[1].height = r.height;
        g_upload_bias_bg = 0;
        draw(0);
        // All four units are bound on every draw, also those without a texture. The check below
        // keeps a short list from being indexed past its end.
        EXPECT_EQ(g_bound.size(), 4u) << r.what;
        if (g_bound.size() == 4) {
            EXPECT_EQ(g_bound[1], (std::pair<uint32_t, uint32_t>{1, r.texture})) << r.what;
        }
        EXPECT_TRUE(near(last_of(42), r.scale)) << r.what << ": texScale1 " << text(last_of(42));
        EXPECT_TRUE(near(last_of(46), r.off)) << r.what << ": texOff1 " << text(last_of(46));
        EXPECT_TRUE(near(last_of(38), {1})) << r.what << ": tex1 names its unit";
        // A render target that was found must not be uploaded as well, so -1 expects an empty
        // list.
        EXPECT_EQ(g_biases, r.bias < 0 ? std::vector<int>{} : std::vector<int>{r.bias}) << r.what;
        EXPECT_EQ(g_upload_bias_bg, 0) << r.what << ": cleared after the call";
    }
    nv2a_set_texture_sources(nullptr);
}

TEST(DrawUniforms, StagesNotBoundAskNoSource) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::recording_gfx rec;
    up(rec);
    nv2a_set_texture_sources(&k_fakes);
    // Unbound stages still bind texture 0, so nothing from an earlier draw stays on a unit.
    for (int s = 0; s < 4; s++) S.psh.tex_bound[s] = 0;
    g_biases.clear();
    draw(0);
    nv2a_set_texture_sources(nullptr);
    EXPECT_TRUE(g_biases.empty());
    EXPECT_EQ(g_bound, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    g_bound.clear();
    // This offset is one fake_surface would answer. With the sources removed, the stage falls back
    // to texture 0 and a scale of 1.
    S.psh.tex_bound[0] = 1;
    S.tex[0].offset = 0x1000;
    draw(0);
    EXPECT_EQ(g_bound[0], (std::pair<uint32_t, uint32_t>{0, 0})) << "until the texture cache: no texture";
    EXPECT_TRUE(near(last_of(41), {1, 1}));
}

// One missing uniform can hold back a whole group, since some groups are sent on the word of a
// single id. The draws alternate between slots 0 and 1, so a uniform can't be absent merely
// because its value was unchanged.
TEST(DrawUniforms, AProgramWithoutAUniformIsNotSentIt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::recording_gfx rec;
    up(rec);
    S.fog_enable = 1;
    g_unused_id = k_fog_mode;
    draw(0);
    EXPECT_EQ(times_sent(k_fog_mode), 0);
    EXPECT_EQ(times_sent(29), 1) << "fogParam still";
    g_sent.clear();
    g_unused_id = 7;  // ffMat: ffVpOff and ffTexMat go with it
    draw(1);
    EXPECT_EQ(times_sent(7) + times_sent(8) + times_sent(10), 0);
    g_sent.clear();
    g_unused_id = 13;  // the lights go with ltSceneAmb
    draw(0);
    for (uint32_t id = 13; id <= 26; id++) EXPECT_EQ(times_sent(id), 0) << id;
    g_unused_id = 0xFFFF;
}

TEST(DrawUniforms, TheProfileCountsSwitchesAndConstantUploads) {
    if (vlyn_test::ran_in_fresh_process()) return;
    vlyn_test::recording_gfx rec;
    up(rec);
    // Stands in for the partial upload and reports success, so a short run of constants can go out
    // without the whole file. It is set after up(), which would overwrite it.
    g_table.uniform_f_part = [](uint32_t, int32_t, const float*, int32_t) { return 1; };
    g_prof_on = true;
    g_prof = nv2a_gl_profile{};
    draw(0);  // new: the whole file
    S.consts[10][0]++;
    // Registers 10 and 12 are stamped as changed and 11 is not. They still go out as one run from
    // 10 to 12, so 12 - 10 + 1 = 3 vec4s are counted.
    g_cstamp[10] = g_cstamp[12] = g_cclock;
    g_clast = g_cclock;
    draw(0);  // one run of three
    draw(1);  // a switch and the whole file
    // The first draw counts as a switch because it starts from slot -1, and draw(1) is the second.
    // The middle draw stays on slot 0, so it adds an upload but no switch.
    EXPECT_EQ(g_prof.prog_switches, 2u);
    EXPECT_EQ(g_prof.const_uploads, 3u);
    EXPECT_EQ(g_prof.const_vec4s, 192u + 3u + 192u);
    g_prof_on = false;
}

}  // namespace
