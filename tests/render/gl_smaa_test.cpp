// SMAA on the OpenGL back end, on llvmpipe. Most checks use the tests' own
// passes and lookup images (tests/render/gl_smaa_passes.h), whose results
// are known to the byte; the last one the system's own: the first call builds and
// smooths that frame, only near edges and the same seen upside down; size
// changes remake the images and leave nothing behind; dead handles and
// every failure come back as the input, failures for good and with the
// core's wish cleared; the draws after it find their state, target and
// viewport as before. Each test makes its own context in a process of its
// own (failure is final, so a table of failures runs a child a case).
#include "gpu/display.h"
#include "host/clock.h"
#include "tests/render/gl_backend_cases.h"
#include "tests/render/gl_smaa_passes.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/gl_calls.h"
#include "tests/support/png.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using gl_cases::backend;
using vlyn_test::gl_call;

constexpr int k_side = 64;

// A target of w x h holding the picture.
uint32_t target_with(const nv2a_gfx& G, const std::vector<uint8_t>& rgba, int w, int h) {
    const uint32_t t = G.target_new(uint32_t(w), uint32_t(h));
    smaa_cases::upload(t, rgba, w, h);
    return t;
}

// Whether a pixel of the other colour lies within 2 pixels (in x and y) of
// (x, y) in the black-and-white picture.
bool near_edge(const std::vector<uint8_t>& rgba, int w, int h, int x, int y) {
    const uint8_t v = rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            if (rgba[(size_t(ny) * size_t(w) + size_t(nx)) * 4] != v) return true;
        }
    return false;
}

const uint8_t* pixel(const std::vector<uint8_t>& rgba, int w, int x, int y) {
    return &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
}

// How a smoothed black-and-white picture differs from its input: flat
// pixels (no pixel of the other colour within 2), those of them changed,
// and the pixels near an edge that changed.
struct smoothing {
    int flat = 0, flat_changed = 0, changed = 0;
};
smoothing compare(const std::vector<uint8_t>& in, const std::vector<uint8_t>& got, int w, int h) {
    smoothing s;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* a = pixel(in, w, x, y);
            const bool same = std::equal(a, a + 4, pixel(got, w, x, y));
            if (!near_edge(in, w, h, x, y)) {
                ++s.flat;
                s.flat_changed += !same;
            } else {
                s.changed += !same;
            }
        }
    return s;
}

TEST(GlSmaa, TheFirstCallBuildsAndSmoothsThatFrameOnlyNearItsEdges) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    smaa_cases::given_passes passes;
    const std::vector<uint8_t> in = smaa_cases::staircase(k_side, k_side);
    const uint32_t t = target_with(b.G, in, k_side, k_side);
    uint32_t out = 0;
    std::string said;
    {
        vlyn_test::stderr_capture capture;
        out = b.G.target_smaa(t);
        b.G.target_smaa(t);
        said = capture.finish();
    }
    EXPECT_EQ(count_of(said, "  [GL] SMAA: built in "), 1) << said;
    EXPECT_EQ(count_of(said, "  [GL] SMAA: the frame shown at 64x64\n"), 1) << said;
    ASSERT_NE(out, 0u);
    EXPECT_NE(out, t) << "the smoothed picture has a target of its own";
    const glx_smaa_facts f = glx_smaa_state();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(f.program[i], 0u) << i;
        EXPECT_GE(f.rt[i], i == 1 ? -1 : 0) << "the edges and blend passes read smaaRt";
    }
    EXPECT_EQ(f.output, out);

    const std::vector<uint8_t> got = gl_cases::picture(b.G, out, k_side, k_side);
    const smoothing sm = compare(in, got, k_side, k_side);
    EXPECT_EQ(sm.flat_changed, 0);
    EXPECT_GT(sm.flat, 2000);
    EXPECT_GT(sm.changed, 100) << "the edges were smoothed";
    // Row 3 (inside the first step): the white pixel left of the vertical
    // edge at x = 8 and the black one right of it, a quarter of a weight of
    // 128/255 towards each other.
    EXPECT_NEAR(pixel(got, k_side, 7, 3)[0], 223, 1);
    EXPECT_NEAR(pixel(got, k_side, 8, 3)[0], 32, 1);
    EXPECT_EQ(pixel(got, k_side, 7, 3)[3], 255);
    EXPECT_EQ(pixel(got, k_side, 5, 3)[0], 255) << "two pixels from the edge";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// With multisampling the picture is drawn into the target's multisample
// copy: SMAA reads it resolved, and its output target never gets a copy of
// its own (it is only ever drawn by the blend pass).
TEST(GlSmaa, AMultisampledPictureIsResolvedFirstIntoASingleSampleOutput) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    smaa_cases::given_passes passes;
    ASSERT_EQ(b.G.samples(4), 4u);
    const uint32_t t = b.G.target_new(16, 16);
    b.G.target_bind(t);
    gl_cases::clear_to(b.G, {1, 0, 0, 1});
    ASSERT_NE(glx_target_entry(t)->ms_fbo, 0u);
    const uint32_t out = b.G.target_smaa(t);
    ASSERT_NE(out, t);
    EXPECT_EQ(glx_target_entry(out)->ms_fbo, 0u);
    EXPECT_EQ(glx_target_entry(out)->single_only, 1u);
    const std::vector<uint8_t> got = gl_cases::picture(b.G, out, 16, 16);
    for (size_t i = 0; i < got.size(); i += 4) {
        ASSERT_EQ(got[i], 255) << i / 4;
        ASSERT_EQ(got[i + 1], 0) << i / 4;
    }
    EXPECT_EQ(glx_targets_facts().current, t);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// GL keeps rows bottom-up: the picture turned upside down must come out
// as the smoothed picture turned upside down, so that no pass reads its
// neighbours from the wrong side.
TEST(GlSmaa, TheMirroredStaircaseGivesTheMirroredResult) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    smaa_cases::given_passes passes;
    const std::vector<uint8_t> in = smaa_cases::staircase(k_side, k_side);
    const uint32_t upright = target_with(b.G, in, k_side, k_side);
    const uint32_t turned = target_with(b.G, smaa_cases::mirrored(in, k_side, k_side), k_side, k_side);
    const std::vector<uint8_t> a = gl_cases::picture(b.G, b.G.target_smaa(upright), k_side, k_side);
    const std::vector<uint8_t> m =
        smaa_cases::mirrored(gl_cases::picture(b.G, b.G.target_smaa(turned), k_side, k_side), k_side, k_side);
    ASSERT_EQ(a.size(), m.size());
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(m[i])));
    EXPECT_LE(worst, 1);
    EXPECT_NE(a, in) << "something was smoothed";
}

// The objects of each kind the back end made and deleted, counted through
// the entry-point table.
struct object_counts {
    int fbos = 0, textures = 0, renderbuffers = 0, programs = 0;
    bool operator==(const object_counts& o) const {
        return fbos == o.fbos && textures == o.textures && renderbuffers == o.renderbuffers && programs == o.programs;
    }
};
object_counts s_made, s_deleted;
host_gl_api s_real{};
void count_objects() {
    host_gl_api& gl = host_gl();
    s_real = gl;
    gl.GenFramebuffers = [](GLsizei n, GLuint* o) { s_real.GenFramebuffers(n, o), s_made.fbos += n; };
    gl.DeleteFramebuffers = [](GLsizei n, const GLuint* o) { s_real.DeleteFramebuffers(n, o), s_deleted.fbos += n; };
    gl.GenTextures = [](GLsizei n, GLuint* o) { s_real.GenTextures(n, o), s_made.textures += n; };
    gl.DeleteTextures = [](GLsizei n, const GLuint* o) { s_real.DeleteTextures(n, o), s_deleted.textures += n; };
    gl.GenRenderbuffers = [](GLsizei n, GLuint* o) { s_real.GenRenderbuffers(n, o), s_made.renderbuffers += n; };
    gl.DeleteRenderbuffers = [](GLsizei n, const GLuint* o) {
        s_real.DeleteRenderbuffers(n, o), s_deleted.renderbuffers += n;
    };
    gl.CreateProgram = []() {
        ++s_made.programs;
        return s_real.CreateProgram();
    };
    gl.DeleteProgram = [](GLuint p) { s_real.DeleteProgram(p), ++s_deleted.programs; };
}
void reset_counts() { s_made = s_deleted = object_counts{}; }

// The frame-pacing clock, moved by the test: size changes a second apart
// or closer.
std::atomic<uint64_t> s_now_ns{1000000000};
const host_wait_clock k_clock = {[] { return s_now_ns.load(); }, [](uint64_t ns) { s_now_ns.fetch_add(ns); }};

TEST(GlSmaa, SizeChangesMakeTheImagesAgainAndLeaveNoObjectBehind) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    smaa_cases::given_passes passes;
    host_set_wait_clock(&k_clock);
    const uint32_t big = target_with(b.G, smaa_cases::staircase(64, 64), 64, 64);
    const uint32_t small = target_with(b.G, smaa_cases::staircase(32, 48), 32, 48);
    count_objects();
    // The first call also makes the area and search textures.
    const object_counts images = {3, 3, 1, 0};
    struct step {
        uint32_t target;
        uint32_t width, height;
        object_counts made, deleted;
    };
    const step steps[] = {
        {big, 64, 64, {3, 5, 1, 3}, {}},
        {big, 64, 64, {}, {}},  // the same size again: nothing made
        {small, 32, 48, images, images},
        {big, 64, 64, images, images},
    };
    std::string said;
    for (const step& s : steps) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        reset_counts();
        vlyn_test::stderr_capture capture;
        const uint32_t out = b.G.target_smaa(s.target);
        said += capture.finish();
        EXPECT_NE(out, s.target);
        ASSERT_NE(glx_target_entry(out), nullptr);
        EXPECT_EQ(glx_target_entry(out)->width, s.width);
        EXPECT_EQ(glx_target_entry(out)->height, s.height);
        EXPECT_TRUE(s_made == s.made) << s_made.fbos << " " << s_made.textures << " " << s_made.renderbuffers;
        EXPECT_TRUE(s_deleted == s.deleted)
            << s_deleted.fbos << " " << s_deleted.textures << " " << s_deleted.renderbuffers;
        // Smoothed at its own size: its metrics reach the passes.
        const int w = int(s.width), h = int(s.height);
        const smoothing sm = compare(smaa_cases::staircase(w, h), gl_cases::picture(b.G, out, w, h), w, h);
        EXPECT_EQ(sm.flat_changed, 0);
        EXPECT_GT(sm.changed, 40);
        const std::vector<uint8_t> got = gl_cases::picture(b.G, out, w, h);
        EXPECT_NEAR(pixel(got, w, 7, 3)[0], 223, 1);
        EXPECT_NEAR(pixel(got, w, 8, 3)[0], 32, 1);
        s_now_ns.fetch_add(2000000000);
    }
    EXPECT_EQ(count_of(said, "  [GL] SMAA: the frame shown at "), 3) << said;
    EXPECT_EQ(count_of(said, "  [GL] SMAA: the frame shown at 32x48\n"), 1) << said;
    EXPECT_EQ(count_of(said, "more than once a second"), 0) << said;

    // Sizes alternating every frame (no time between them, the first a
    // quiet second after the last change) remake the images each time but
    // say the churn once; a change after a quiet second is said again.
    said.clear();
    for (int i = 0; i < 6; ++i) {
        reset_counts();
        vlyn_test::stderr_capture capture;
        const uint32_t out = b.G.target_smaa(i % 2 ? big : small);
        said += capture.finish();
        EXPECT_EQ(glx_target_entry(out)->width, i % 2 ? 64u : 32u);
        EXPECT_TRUE(s_made == images && s_deleted == images) << i;
    }
    EXPECT_EQ(count_of(said,
                       "  [GL] SMAA: the frame shown changes size more than once a second (now 64x64); those "
                       "changes are not logged again\n"),
              1)
        << said;
    EXPECT_EQ(count_of(said, "  [GL] SMAA: the frame shown at "), 1) << said;
    EXPECT_EQ(count_of(said, "  [GL] SMAA: the frame shown at 32x48\n"), 1) << said;
    s_now_ns.fetch_add(2000000000);
    {
        vlyn_test::stderr_capture capture;
        b.G.target_smaa(small);
        EXPECT_EQ(capture.finish(), "  [GL] SMAA: the frame shown at 32x48\n");
    }
    host_set_wait_clock(nullptr);
    host_gl() = s_real;
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlSmaa, ADeadHandleComesBackWithNothingBuilt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    smaa_cases::given_passes passes;
    const uint32_t freed = b.G.target_new(8, 8);
    b.G.target_free(freed);
    vlyn_test::gl_call_log log;
    vlyn_test::stderr_capture capture;
    for (const uint32_t dead : {0u, 65u, freed, 1000u}) EXPECT_EQ(b.G.target_smaa(dead), dead);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_TRUE(log.calls().empty()) << log.calls().front();
    const glx_smaa_facts f = glx_smaa_state();
    EXPECT_EQ(f.program[2], 0u);
    EXPECT_FALSE(f.off);
}

// Failure is final: the input comes back on that call and every later one,
// with its message once, nothing of the attempt kept, and the core's wish
// cleared so that nothing says "on" while frames go out unsmoothed.
TEST(GlSmaa, FailureIsFinalAndTakesTheWishWithIt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    enum class fault { no_targets, fragment_fails, no_sources };
    struct row {
        const char* name;
        fault what;
        const char* line;
    };
    const row rows[] = {
        {"every target held", fault::no_targets, "  [GL] SMAA: no images at 64x64; frames are shown without it\n"},
        {"the blend pass does not compile", fault::fragment_fails,
         "  [GL] SMAA: no programs; frames are shown without it\n"},
        {"a pass without a text", fault::no_sources, "  [GL] SMAA: no programs; frames are shown without it\n"},
    };
    for (const row& r : rows) {
        static const row* s_row;
        s_row = &r;
        vlyn_test::child_options o;
        o.deadline_ms = 60000;
        o.body = [] {
            backend b;
            if (!b.failure().empty()) return 2;
            const fault what = s_row->what;
            smaa_cases::given_passes passes;
            if (what == fault::fragment_fails) passes.given_.fragment[2] = "#version 330 core\nvoid main() { nope; }\n";
            if (what == fault::no_sources) passes.given_.vertex[1] = nullptr;
            const uint32_t t = target_with(b.G, smaa_cases::staircase(k_side, k_side), k_side, k_side);
            std::vector<uint32_t> held;
            if (what == fault::no_targets)
                while (const uint32_t h = b.G.target_new(4, 4)) held.push_back(h);
            // The game's program in use, which SMAA's own must not replace.
            gl_cases::program game(gl_cases::k_vertex);
            g_smaa_want.store(1);
            g_smaa_now.store(1);
            count_objects();
            int wrong = 0;
            for (int i = 0; i < 3; ++i) wrong += b.G.target_smaa(t) != t;
            // The menu turns SMAA on again: the wish stays 0.
            nv2a_set_smaa(1);
            const int menu = nv2a_smaa();
            GLint in_use = 0;
            glGetIntegerv(GL_CURRENT_PROGRAM, &in_use);
            const glx_smaa_facts f = glx_smaa_state();
            printf(
                "wrong %d want %d now %d menu %d off %d in_use %d made %d/%d/%d deleted %d/%d/%d programs %d/%d kept %d "
                "left %u\n",
                wrong, g_smaa_want.load(), g_smaa_now.load(), menu, int(f.off),
                int(GLuint(in_use) == game.entry.program), s_made.fbos, s_made.textures, s_made.renderbuffers,
                s_deleted.fbos, s_deleted.textures, s_deleted.renderbuffers, s_made.programs, s_deleted.programs,
                int(f.program[0] != 0) + int(f.program[1] != 0) + int(f.program[2] != 0),
                f.edges | f.weights | f.edges_fbo | f.weights_fbo | f.output | f.width | f.height);
            host_gl() = s_real;
            return glGetError() == GL_NO_ERROR ? 0 : 3;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        SCOPED_TRACE(r.name);
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(count_of(c.err, r.line), 1) << c.err;
        EXPECT_EQ(count_of(c.err, "  [GL] SMAA: off from present 0\n"), 1) << c.err;
        EXPECT_EQ(count_of(c.err, "SMAA: built in"), r.what == fault::no_targets ? 1 : 0) << c.err;
        const size_t at = c.out.find("wrong ");
        ASSERT_NE(at, std::string::npos) << c.out << c.err;
        const std::string facts = c.out.substr(at);
        // Out of targets: the lookup textures kept, the images and their
        // framebuffers made and deleted again, the output target never made.
        // A pass that fails: the ones built before it deleted.
        const char* expected =
            r.what == fault::no_targets ? "wrong 0 want 0 now 0 menu 0 off 1 in_use 1 made 2/4/0 "
                                          "deleted 2/2/0 programs 3/0 kept 3 left 0\n"
            : r.what == fault::fragment_fails
                ? "wrong 0 want 0 now 0 menu 0 off 1 in_use 1 made 0/0/0 deleted 0/0/0 programs 2/2 kept 0 left 0\n"
                : "wrong 0 want 0 now 0 menu 0 off 1 in_use 1 made 0/0/0 deleted 0/0/0 programs 1/1 kept 0 left 0\n";
        EXPECT_EQ(facts, expected) << c.err;
    }
}

// After SMAA the next state call sends every group again (SMAA changed
// them behind the filter), and the draws go on into the bound target with
// its own viewport, program and units.
TEST(GlSmaa, TheDrawsAfterItFindTheirStateTargetAndViewport) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    smaa_cases::given_passes passes;
    const uint32_t shown = target_with(b.G, smaa_cases::staircase(k_side, k_side), k_side, k_side);
    gl_cases::program game(gl_cases::k_vertex_without_c);
    ASSERT_NE(game.entry.program, 0u) << game.error;
    // The game draws into a target of another size, a state applied (the
    // filter holds it).
    const uint32_t drawn = gl_cases::bound_target(b.G, 16, 8);
    nv2a_render_state s = gl_cases::plain_state();
    s.depth_test = 1;
    s.depth_func = GL_ALWAYS;
    s.blend = 1;
    s.blend_src = GL_ONE;
    s.blend_dst = GL_ZERO;
    s.stencil = 1;
    s.stencil_func_mask = s.stencil_write_mask = 0xFF;
    b.G.state(&s);
    b.G.state(&s);
    ASSERT_NE(b.G.target_smaa(shown), shown);

    GLint unit = 0, in_use = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
    glGetIntegerv(GL_CURRENT_PROGRAM, &in_use);
    EXPECT_EQ(unit, GL_TEXTURE7);
    EXPECT_EQ(GLuint(in_use), game.entry.program);
    EXPECT_EQ(glx_targets_facts().current, drawn);
    {
        vlyn_test::gl_call_log log;
        b.G.state(&s);
        for (const char* group : {"DepthFunc", "DepthMask", "ColorMask", "BlendFunc", "StencilFunc", "StencilMask"})
            EXPECT_EQ(log.count(group), 1) << group;
        EXPECT_EQ(log.count("Enable"), 3) << "depth, blend and stencil on again";
    }
    // One pixel at (13, 2) of the 16 x 8 target.
    gl_cases::draw(b.G, 1, gl_cases::vertices_at({{13.5f, 2.5f}}, 16, 8, gl_cases::k_white));
    const std::vector<std::string> rows = gl_cases::lit(gl_cases::picture(b.G, drawn, 16, 8), 16, 8);
    const std::vector<std::string> expected = {"................", "................", ".............#..",
                                               "................", "................", "................",
                                               "................", "................"};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// ---- the system's own passes and lookup images ----

// A black-and-white half-plane of slope dy/dx through (64.03, 32.5) of a
// 128 x 64 picture, white below the line (larger y, rows top first): drawn
// aliased (a pixel is white when its centre is) and as the exact coverage
// of each pixel. The 1:1 line runs (nearly) halfway between pixel centres,
// where its aliased stairs put it: a 45 degree stair is the same picture for
// any line within a pixel of it, and only the middle one can be told from
// it.
struct half_plane {
    double slope;
    const char* name;
};
constexpr int k_hp_w = 128, k_hp_h = 64;

double line_y(const half_plane& p, double x) { return 32.5 + p.slope * (x - 64.03); }

std::vector<uint8_t> aliased(const half_plane& p) {
    std::vector<uint8_t> rgba(size_t(k_hp_w) * k_hp_h * 4);
    for (int y = 0; y < k_hp_h; ++y)
        for (int x = 0; x < k_hp_w; ++x) {
            uint8_t* q = &rgba[(size_t(y) * k_hp_w + size_t(x)) * 4];
            q[0] = q[1] = q[2] = y + 0.5 > line_y(p, x + 0.5) ? 255 : 0;
            q[3] = 255;
        }
    return rgba;
}

// Each pixel's white area: the part of [x, x + 1] x [y, y + 1] below the
// line, integrated across x in fine strips.
std::vector<double> coverage(const half_plane& p) {
    std::vector<double> c(size_t(k_hp_w) * k_hp_h);
    constexpr int strips = 512;
    for (int y = 0; y < k_hp_h; ++y)
        for (int x = 0; x < k_hp_w; ++x) {
            double a = 0;
            for (int i = 0; i < strips; ++i) {
                const double ly = line_y(p, x + (i + 0.5) / strips);
                a += std::clamp(double(y + 1) - std::max(ly, double(y)), 0.0, 1.0);
            }
            c[size_t(y) * k_hp_w + size_t(x)] = a / strips;
        }
    return c;
}

// The smoothed picture through the back end's SMAA.
std::vector<uint8_t> smoothed(const nv2a_gfx& G, const std::vector<uint8_t>& in, int w, int h) {
    const uint32_t t = target_with(G, in, w, h);
    const uint32_t out = G.target_smaa(t);
    EXPECT_NE(out, t);
    std::vector<uint8_t> got = gl_cases::picture(G, out, w, h);
    G.target_free(t);
    return got;
}

// SMAA moves every edge of the five slopes towards its true coverage (the
// mean error over the pixels at an edge at most half the aliased one),
// leaves pixels two or more from an edge byte for byte, and gives the
// mirrored picture for the mirrored scene (GL's bottom-up rows do not turn
// the searches round).
TEST(GlSmaa, OurPassesBringEachSlopeHalfwayOrMoreToItsCoverage) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const half_plane planes[] = {{1.0 / 8, "1:8"}, {1.0 / 3, "1:3"}, {1.0, "1:1"}, {3.0, "3:1"}, {8.0, "8:1"}};
    const char* dump = getenv("VLYN_SMAA_DUMP");
    for (const half_plane& p : planes) {
        SCOPED_TRACE(p.name);
        const std::vector<uint8_t> in = aliased(p);
        const std::vector<double> cover = coverage(p);
        const std::vector<uint8_t> got = smoothed(b.G, in, k_hp_w, k_hp_h);
        double before = 0, after = 0;
        int at_edge = 0, flat = 0;
        for (int y = 0; y < k_hp_h; ++y)
            for (int x = 0; x < k_hp_w; ++x) {
                const size_t i = size_t(y) * k_hp_w + size_t(x);
                bool partial = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if (nx < 0 || ny < 0 || nx >= k_hp_w || ny >= k_hp_h) continue;
                        const double c = cover[size_t(ny) * k_hp_w + size_t(nx)];
                        partial |= c > 1e-9 && c < 1 - 1e-9;
                    }
                if (partial) {
                    ++at_edge;
                    before += std::abs(in[i * 4] / 255.0 - cover[i]);
                    after += std::abs(got[i * 4] / 255.0 - cover[i]);
                }
                if (!near_edge(in, k_hp_w, k_hp_h, x, y)) {
                    ++flat;
                    EXPECT_TRUE(std::equal(&in[i * 4], &in[i * 4] + 4, &got[i * 4])) << x << "," << y;
                }
            }
        ASSERT_GT(at_edge, 60);
        ASSERT_GT(flat, 4000);
        EXPECT_LE(after, before / 2) << "mean error " << after / at_edge << " against " << before / at_edge;

        const std::vector<uint8_t> turned = smaa_cases::mirrored(
            smoothed(b.G, smaa_cases::mirrored(in, k_hp_w, k_hp_h), k_hp_w, k_hp_h), k_hp_w, k_hp_h);
        if (dump) {
            std::vector<uint8_t> both(in);
            both.insert(both.end(), got.begin(), got.end());
            both.insert(both.end(), turned.begin(), turned.end());
            vlyn_test::write_png(std::string(dump) + "_" + std::to_string(&p - planes) + ".png", k_hp_w, 3 * k_hp_h,
                                 both.data(), 4);
        }
        // Rows within a diagonal search's reach (8) of the top or bottom
        // see the picture's border, which clamps the searches differently at
        // either end: they are left out.
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const int row = int(i / (size_t(k_hp_w) * 4));
            if (row > 8 && row < k_hp_h - 9) worst = std::max(worst, std::abs(int(got[i]) - int(turned[i])));
        }
        EXPECT_LE(worst, 1);
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
