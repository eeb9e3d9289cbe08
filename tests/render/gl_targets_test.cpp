// The OpenGL back end's images on llvmpipe: the target table and its
// limits, the readback's orientation and byte order that every consumer
// relies on, multisample copies and their resolves, snapshots, textures with
// their level chains and sampler settings, and S3TC blocks. Each test makes
// its own context in a process of its own.
#include "tests/render/gl_backend_cases.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/gl_calls.h"
#include "render/vsh_emit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using gl_cases::backend;
using vlyn_test::gl_call;

// Compared as the whole captured stderr text, so the two leading spaces and the newline count, and
// any extra line printed by the back end fails the test.
const std::string k_out_of_targets = "  [GL] out of render targets\n";

// Object names the back end made, caught as they are made.
std::vector<GLuint> s_made_fbos, s_made_textures, s_made_renderbuffers;
// The real entry points are kept in globals because the wrappers below must be captureless
// lambdas: only those convert to the plain function pointers that the host_gl() table holds.
void (*s_gen_fbos)(GLsizei, GLuint*) = nullptr;
void (*s_gen_textures)(GLsizei, GLuint*) = nullptr;
void (*s_gen_renderbuffers)(GLsizei, GLuint*) = nullptr;
// Puts a recording wrapper in front of three entries of the host_gl() table. Call it once per
// process, after the back end is made: a second call would save the wrappers as the originals, and
// each would then call itself without end. Names generated before the call are not recorded.
void catch_objects() {
    host_gl_api& gl = host_gl();
    s_gen_fbos = gl.GenFramebuffers;
    s_gen_textures = gl.GenTextures;
    s_gen_renderbuffers = gl.GenRenderbuffers;
    gl.GenFramebuffers = [](GLsizei n, GLuint* out) {
        // The real call goes first, since it is what fills out; only then are there n names to
        // append.
        s_gen_fbos(n, out);
        s_made_fbos.insert(s_made_fbos.end(), out, out + n);
    };
    gl.GenTextures = [](GLsizei n, GLuint* out) {
        s_gen_textures(n, out);
        s_made_textures.insert(s_made_textures.end(), out, out + n);
    };
    gl.GenRenderbuffers = [](GLsizei n, GLuint* out) {
        s_gen_renderbuffers(n, out);
        s_made_renderbuffers.insert(s_made_renderbuffers.end(), out, out + n);
    };
}

TEST(GlTargets, SixtyFourAndNoMoreUntilOneIsFreed) {
    // A true answer ends the body here. The rest relies on a new process: the handles are expected
    // to start at 1, which needs an empty target table.
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    std::vector<uint32_t> targets;
    for (uint32_t i = 0; i < k_nv2a_max_targets; ++i) targets.push_back(G.target_new(4, 2));
    // Handles are the table position plus one, so the first is 1 and the last 64. That leaves 0
    // free to mean that no target was made.
    for (uint32_t i = 0; i < k_nv2a_max_targets; ++i) EXPECT_EQ(targets[i], i + 1);
    {
        // The braces limit the capture to the one call that must fail, so its text can be compared
        // exactly.
        vlyn_test::stderr_capture said;
        EXPECT_EQ(G.target_new(4, 2), 0u);
        EXPECT_EQ(said.finish(), k_out_of_targets);
    }
    // A handle from the middle is bound and then freed, so the check on the current target cannot
    // pass merely because the newest or the oldest handle is treated differently.
    G.target_bind(17);
    EXPECT_EQ(glx_targets_facts().current, 17u);
    G.target_free(17);
    EXPECT_EQ(glx_targets_facts().current, 0u) << "freeing the current target forgets it";
    // With 63 targets still held, 17 is the only handle left to give. The new size matters: a
    // width of 8 instead of the former 4 shows that the entry was filled again and not just marked
    // as used.
    EXPECT_EQ(G.target_new(8, 8), 17u);
    ASSERT_NE(glx_target_entry(17), nullptr);
    EXPECT_EQ(glx_target_entry(17)->width, 8u);

    // Bad handles: ignored, or 0.
    uint8_t pixel[4];
    float depth;
    // 0 is the failure value, 65 is one past the last handle and 1000 is far outside. Every other
    // handle is in use at this point, so these cannot pass as ordinary free slots.
    for (uint32_t bad : {0u, 65u, 1000u}) {
        G.target_bind(bad);
        G.target_free(bad);
        EXPECT_EQ(G.target_texture(bad), 0u);
        EXPECT_EQ(G.target_snapshot(bad), 0u);
        EXPECT_EQ(G.target_read(bad, 0, 0, 1, 1, 0, pixel), 0);
        EXPECT_EQ(G.target_read_depth(bad, 1, 1, &depth), 0);
        EXPECT_EQ(nv2a_gfx_gl_fbo(bad), 0u);
    }
    EXPECT_EQ(glx_targets_facts().current, 0u);
    // Target 5 is alive and the rectangle lies inside it, so the missing buffer is the only reason
    // for a 0.
    EXPECT_EQ(G.target_read(5, 0, 0, 1, 1, 0, nullptr), 0) << "no buffer";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A size GL cannot give, and a framebuffer GL calls incomplete: refused,
// and nothing of the attempt is left.
TEST(GlTargets, ARefusedTargetLeavesNoObjects) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    // Installed after the back end exists, so the vectors hold only what the refused attempts
    // below make.
    catch_objects();
    {
        vlyn_test::stderr_capture said;
        EXPECT_EQ(b.G.target_new(0, 8), 0u);
        EXPECT_EQ(b.G.target_new(8, 0), 0u);
        // 1 << 20 is 1048576, the width named in the third line of the expected text. The three
        // lines must also come in the order of the calls.
        EXPECT_EQ(b.G.target_new(1u << 20, 8), 0u);
        EXPECT_EQ(said.finish(),
                  "  [GL] framebuffer incomplete at 0x8\n"
                  "  [GL] framebuffer incomplete at 8x0\n"
                  "  [GL] framebuffer incomplete at 1048576x8\n");
    }
    // Sizes like these are turned down before any name is generated, so there is nothing to clean
    // up. The forced failure below takes the other path, where the objects already exist.
    EXPECT_TRUE(s_made_fbos.empty() && s_made_textures.empty() && s_made_renderbuffers.empty());

    // Replacing the status check makes an ordinary 16x8 target fail at the last moment, after its
    // objects have been generated. That is the path on which they have to be deleted again.
    host_gl().CheckFramebufferStatus = [](GLenum) -> GLenum { return GL_FRAMEBUFFER_UNSUPPORTED; };
    {
        vlyn_test::stderr_capture said;
        EXPECT_EQ(b.G.target_new(16, 8), 0u);
        EXPECT_EQ(said.finish(), "  [GL] framebuffer incomplete at 16x8\n");
    }
    // ASSERT rather than EXPECT, because the vectors are indexed just below and an empty one would
    // be read out of bounds.
    ASSERT_EQ(s_made_fbos.size(), 1u);
    ASSERT_EQ(s_made_textures.size(), 1u);
    ASSERT_EQ(s_made_renderbuffers.size(), 1u);
    EXPECT_FALSE(glIsFramebuffer(s_made_fbos[0]));
    EXPECT_FALSE(glIsTexture(s_made_textures[0]));
    EXPECT_FALSE(glIsRenderbuffer(s_made_renderbuffers[0]));
    // The failed attempts must not use up a slot: handle 1, the first to be given, still has no
    // entry.
    EXPECT_EQ(glx_target_entry(1), nullptr);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Once for every consumer: the first row read is the picture's bottom, the
// bytes R, G, B, A or B, G, R, A; asked for, the top row first (Mesa turns
// the rows), and a read after it bottom row first again.
TEST(GlTargets, ReadbackOrientationAndByteOrder) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    const uint32_t t = G.target_new(16, 8);
    ASSERT_NE(t, 0u);
    G.target_bind(t);
    gl_cases::clear_to(G, {0, 0, 0, 1});
    // Four different channel values, so that swapped bytes cannot go unnoticed. Scaled by 255 they
    // give 255, 153, 51 and 204, the bytes expected below.
    const float top[4] = {1.0f, 0.6f, 0.2f, 0.8f};
    // The rectangle holds edges (left, top, right, bottom) with y counted from the top of the
    // picture, so it covers the upper four of the eight rows. Readback counts from the bottom, and
    // that difference is what the loop below checks.
    const int32_t top_half[4] = {0, 0, 16, 4};
    G.clear(1, top, 0, top_half, 1.0f);

    // The final 1 comes after the two reads with the top row first (2 and 3). It fails if the row
    // order set for them stays in force for later reads.
    for (int flags : {0, 1, 2, 3, 1}) {
        // Four bytes more than the 512 that the picture needs. They keep the value 0xEE unless the
        // read runs over.
        std::vector<uint8_t> out(16 * 8 * 4 + 4, 0xEE);
        ASSERT_EQ(G.target_read(t, 0, 0, 16, 8, flags, out.data()), 1) << "flags " << flags;
        const bool bgra = flags & k_nv2a_read_bgra, top_first = flags & k_nv2a_read_top_first;
        const std::vector<uint8_t> painted =
            bgra ? std::vector<uint8_t>{51, 153, 255, 204} : std::vector<uint8_t>{255, 153, 51, 204};
        const std::vector<uint8_t> black = {0, 0, 0, 255};
        for (int row = 0; row < 8; ++row)
            for (int x = 0; x < 16; ++x) {
                const uint8_t* p = &out[size_t(row * 16 + x) * 4];
                // Comparing the two conditions covers both orders in one line. Bottom row first,
                // rows 0 to 3 are black; top row first, row 0 gives true != true, which is false,
                // so it is painted and rows 4 to 7 are black.
                EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (row < 4) != top_first ? black : painted)
                    << "flags " << flags << ": row " << row << (top_first ? " (from the top)" : " (from the bottom)")
                    << ", x " << x;
            }
        EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), std::vector<uint8_t>(4, 0xEE)) << "past the end";
    }
}

// A rectangle reaching past the target: the part inside is read, the rest
// of the width x height pixels is 0, and nothing past them is written.
TEST(GlTargets, ReadsOutsideTheTargetAreZero) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    const uint32_t t = G.target_new(16, 8);
    G.target_bind(t);
    gl_cases::clear_to(G, {1, 1, 1, 1});
    struct row {
        uint32_t x, y, w, h;
        // The size of the overlap with the 16x8 target. For the rectangle at 8,4 of size 16x8 it
        // is 16 - 8 = 8 wide and 8 - 4 = 4 high; a rectangle wholly outside has 0 and 0.
        uint32_t inside_w, inside_h;
    };
    // In the last row 0xFFFFFFF0 + 32 wraps to 16, which looks like a right edge exactly at the
    // target's width. A bounds check done in 32 bits would take that rectangle for one that fits.
    const row rows[] = {
        {8, 4, 16, 8, 8, 4}, {0, 0, 20, 3, 16, 3}, {15, 7, 2, 2, 1, 1},
        {16, 0, 4, 4, 0, 0}, {0, 9, 4, 4, 0, 0},   {0xFFFFFFF0u, 0, 32, 1, 0, 0},  // x + width wraps in 32 bits
    };
    for (const row& r : rows) {
        std::vector<uint8_t> out(size_t(r.w) * r.h * 4 + 16, 0xEE);
        ASSERT_EQ(G.target_read(t, r.x, r.y, r.w, r.h, 1, out.data()), 1);
        for (uint32_t y = 0; y < r.h; ++y)
            for (uint32_t x = 0; x < r.w; ++x) {
                // The rectangles stick out only to the right and at the high rows, so the part
                // inside sits at the start of each output row and in the first rows. The target is
                // white, so one byte of a pixel is enough to tell inside from outside.
                const uint8_t want = x < r.inside_w && y < r.inside_h ? 255 : 0;
                EXPECT_EQ(out[(y * r.w + x) * 4], want)
                    << r.x << "," << r.y << " " << r.w << "x" << r.h << " at " << x << "," << y;
            }
        for (size_t i = size_t(r.w) * r.h * 4; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past the end";
        // The top row first only of a rectangle wholly inside.
        std::vector<uint8_t> turned(size_t(r.w) * r.h * 4, 0xEE);
        // Flags 3 adds the top-first order to the read that just succeeded. Each rectangle in the
        // table leaves the target, so each of these is declined with 0 instead of being filled
        // with zeros; a caller has to check the result before using the buffer.
        EXPECT_EQ(G.target_read(t, r.x, r.y, r.w, r.h, 3, turned.data()), 0) << r.x << "," << r.y;
        EXPECT_EQ(turned, std::vector<uint8_t>(turned.size(), 0xEE)) << "a declined read writes nothing";
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlMultisample, CappedAtTheDeviceAndResolvedOncePerDraw) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    EXPECT_EQ(G.samples_max(), 4u) << "llvmpipe's limit";
    // The return value is the count now in force, not the one asked for. It is set before the
    // target is made, so the target gets its multisample framebuffer on creation.
    EXPECT_EQ(G.samples(8), 4u);
    EXPECT_EQ(glx_targets_facts().samples, 4u);
    const uint32_t t = G.target_new(16, 8);
    ASSERT_NE(glx_target_entry(t)->ms_fbo, 0u);
    G.target_bind(t);
    gl_cases::program p(gl_cases::k_vertex_without_c);
    ASSERT_NE(p.entry.program, 0u) << p.error;
    gl_cases::clear_to(G, {0, 0, 0, 1});
    const nv2a_render_state s = gl_cases::plain_state();
    G.state(&s);
    gl_cases::draw(G, 6, gl_cases::vertices_at({{0, 0}, {16, 0}, {0, 8}, {16, 8}}, 16, 8, {0, 1, 0, 1}));

    // Taken after the clear and the draw but before the first read, because the resolve is put off
    // until somebody needs the single-sample picture.
    const uint32_t before = glx_targets_facts().resolves;
    std::vector<uint8_t> out(16 * 8 * 4);
    ASSERT_EQ(G.target_read(t, 0, 0, 16, 8, 0, out.data()), 1);
    // Byte 1 is green in both byte orders. The clear was black, so 255 here can only come from the
    // drawn vertices, whose colour is green.
    EXPECT_EQ(out[1], 255) << "the draw reached the single-sample picture";
    ASSERT_EQ(G.target_read(t, 0, 0, 16, 8, 0, out.data()), 1);
    // A second read, the texture and the framebuffer name each need the resolved picture, but
    // nothing was drawn in between, so none of them may add to the count of resolves.
    EXPECT_EQ(G.target_texture(t), glx_target_entry(t)->colour);
    EXPECT_NE(nv2a_gfx_gl_fbo(t), 0u);
    EXPECT_EQ(glx_targets_facts().resolves, before + 1) << "one draw, one resolve";
    EXPECT_EQ(G.samples(4), 4u) << "the count in force";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Copies come and go with the count; the picture stays, and a target that
// is single-sample only never gets one.
TEST(GlMultisample, ChangingTheCountKeepsThePicture) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    ASSERT_EQ(G.samples(4), 4u);
    const uint32_t t = G.target_new(16, 8);
    // The last argument holds this target to one sample, whatever count is in force. Here that is
    // 4, and it still gets no multisample framebuffer.
    const uint32_t single = glx_target_make(8, 8, 1);
    ASSERT_NE(single, 0u);
    EXPECT_EQ(glx_target_entry(single)->ms_fbo, 0u);
    G.target_bind(t);
    gl_cases::clear_to(G, {0, 0, 1, 1});
    const float red[4] = {1, 0, 0, 1};
    const int32_t top_half[4] = {0, 0, 16, 4};
    G.clear(1, red, 0, top_half, 1.0f);

    // Gives red and blue of the first pixel in the top row and in the bottom row. The picture
    // comes as R, G, B, A with the top row first, so the bottom row starts at byte 16 * 7 * 4 =
    // 448. A red top over a blue bottom therefore reads 255, 0, 0, 255.
    const auto top_and_bottom = [&] {
        const std::vector<uint8_t> pic = gl_cases::picture(G, t, 16, 8);
        return std::vector<int>{pic[0], pic[2], pic[16 * 7 * 4], pic[16 * 7 * 4 + 2]};
    };
    // Nothing has read the target since the two clears, so they may exist only in the multisample
    // copy. Dropping that copy has to bring the picture over first.
    EXPECT_EQ(G.samples(1), 1u);
    EXPECT_EQ(glx_target_entry(t)->ms_fbo, 0u);
    EXPECT_EQ(top_and_bottom(), (std::vector<int>{255, 0, 0, 255})) << "after samples(1)";
    EXPECT_EQ(G.samples(4), 4u);
    EXPECT_NE(glx_target_entry(t)->ms_fbo, 0u);
    EXPECT_EQ(glx_target_entry(single)->ms_fbo, 0u) << "single-sample only";
    // A small clear makes the copy dirty: its resolve brings the whole copy
    // back, so the copy must hold the picture too.
    const float green[4] = {0, 1, 0, 1};
    // One pixel, the bottom right one. The lambda samples only the left column, so the green
    // itself never shows in the values compared.
    const int32_t corner[4] = {15, 7, 16, 8};
    G.clear(1, green, 0, corner, 1.0f);
    EXPECT_EQ(top_and_bottom(), (std::vector<int>{255, 0, 0, 255})) << "after samples(4) and a resolve";

    // Depth on both kinds of target.
    for (uint32_t target : {t, single}) {
        G.target_bind(target);
        // Clears depth alone: no colour and no rectangle are given, so the whole target gets 0.25.
        // One of the two targets is multisampled at this point and one is not, so both ways of
        // reading depth are used.
        G.clear(2, nullptr, 0, nullptr, 0.25f);
        const uint32_t w = glx_target_entry(target)->width, h = glx_target_entry(target)->height;
        // -1 is no depth value, so an element that was never written shows up, and the extra last
        // element shows a write past the end.
        std::vector<float> depth(w * h + 1, -1.0f);
        ASSERT_EQ(G.target_read_depth(target, w, h, depth.data()), 1);
        for (uint32_t i = 0; i < w * h; ++i) ASSERT_NEAR(depth[i], 0.25f, 1e-6f) << "target " << target << " at " << i;
        EXPECT_EQ(depth[w * h], -1.0f);
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A count the device refuses: halved while it was 4 or more, the lines
// said, no GL error left behind; a target made under a refused count is
// kept without its copy.
GLsizei s_refuse_from = 1000;
void (*s_storage_ms)(GLenum, GLsizei, GLenum, GLsizei, GLsizei) = nullptr;
// Stands in for a device that refuses counts from s_refuse_from upward. With the limit at 4, a
// request for 4 samples reaches GL with a width of 1048576 and fails, while one for 2 goes through
// with its own width. At the initial 1000 the counts used here all pass.
void refusing_storage(GLenum target, GLsizei samples, GLenum format, GLsizei w, GLsizei h) {
    // An impossible width makes GL refuse the storage (with an error) as a
    // device refuses a count.
    s_storage_ms(target, samples, format, samples >= s_refuse_from ? 1 << 20 : w, h);
}

TEST(GlMultisample, ARefusedCountIsHalved) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    s_storage_ms = host_gl().RenderbufferStorageMultisample;
    host_gl().RenderbufferStorageMultisample = refusing_storage;
    // Made first in a new process, these two get handles 1 and 2, which the lookups below rely on.
    G.target_new(16, 8);
    G.target_new(4, 4);
    {
        s_refuse_from = 4;
        vlyn_test::stderr_capture said;
        // The refusal comes at the first target, and only one line is expected: the halved count
        // is then used for both targets, so the 4x4 one is never tried with 4.
        EXPECT_EQ(G.samples(4), 2u);
        EXPECT_EQ(said.finish(), "  [GL] 4 samples refused at 16x8\n");
        EXPECT_NE(glx_target_entry(1)->ms_fbo, 0u);
        EXPECT_NE(glx_target_entry(2)->ms_fbo, 0u);
    }
    {
        s_refuse_from = 2;
        vlyn_test::stderr_capture said;
        // Going back to 1 drops the copies, so the next call starts from nothing. It then tries 4,
        // is refused, tries 2, is refused again, and settles on 1 with a line for each refusal.
        EXPECT_EQ(G.samples(1), 1u);
        EXPECT_EQ(G.samples(4), 1u);
        EXPECT_EQ(said.finish(), "  [GL] 4 samples refused at 16x8\n  [GL] 2 samples refused at 16x8\n");
        EXPECT_EQ(glx_target_entry(1)->ms_fbo, 0u);
        EXPECT_EQ(glx_target_entry(2)->ms_fbo, 0u);
    }
    {
        // The count 2 has to be accepted before the refusal starts, otherwise the new target would
        // be made with a count of 1 and never ask for multisample storage.
        s_refuse_from = 1000;
        ASSERT_EQ(G.samples(2), 2u);
        s_refuse_from = 2;
        vlyn_test::stderr_capture said;
        const uint32_t t = G.target_new(8, 2);
        EXPECT_EQ(said.finish(), "  [GL] 2 samples refused at 8x2: that target is not multisampled\n");
        ASSERT_NE(t, 0u);
        EXPECT_EQ(glx_target_entry(t)->ms_fbo, 0u);
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "the refusals' errors were drained";
}

// A context that keeps answering an error: draining stops after 32 reads.
int s_error_reads = 0;
TEST(GlMultisample, DrainingStopsAfter32Errors) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    // The answer is never GL_NO_ERROR, so a loop that drains until the error flag is clear would
    // not end without its own limit.
    host_gl().GetError = []() -> GLenum {
        ++s_error_reads;
        return GL_INVALID_OPERATION;
    };
    vlyn_test::stderr_capture said;
    EXPECT_EQ(b.G.zrev(1), 0);
    EXPECT_EQ(said.finish(), "  [GL] glClipControl: no -- depth kept as the console keeps it\n");
    EXPECT_EQ(s_error_reads, 32);
    // The second call leaves the counter at 32, so asking for 0 reads no errors at all.
    EXPECT_EQ(b.G.zrev(0), 0);
    EXPECT_EQ(s_error_reads, 32);
}

TEST(GlSnapshots, TheCopyHoldsTheMomentAndFollowsTheSize) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    const uint32_t a = G.target_new(16, 8), small = G.target_new(8, 4);
    G.target_bind(a);
    gl_cases::clear_to(G, {1, 0, 0, 1});
    const uint32_t copy = G.target_snapshot(a);
    ASSERT_NE(copy, 0u);
    EXPECT_NE(copy, G.target_texture(a));
    // Clearing the target after the snapshot separates the two: a snapshot that was only another
    // name for the target's texture would now read green instead of red.
    gl_cases::clear_to(G, {0, 1, 0, 1});
    std::vector<uint8_t> bgra(16 * 8 * 4);
    ASSERT_EQ(G.tex_read(copy, 16, 8, bgra.data()), 1);
    EXPECT_EQ(std::vector<uint8_t>(bgra.begin(), bgra.begin() + 4), (std::vector<uint8_t>{0, 0, 255, 255}))
        << "the snapshot is the picture when it was taken";

    G.target_bind(small);
    gl_cases::clear_to(G, {0, 0, 1, 1});
    // The shared texture takes the size and contents of the latest target, so a snapshot is good
    // only until the next one is taken. Whoever needs the earlier picture has to use it before
    // that.
    EXPECT_EQ(G.target_snapshot(small), copy) << "one copy texture serves every target";
    const glx_target_facts f = glx_targets_facts();
    EXPECT_EQ(f.copy_width, 8u);
    EXPECT_EQ(f.copy_height, 4u);
    EXPECT_EQ(f.copies, 2u);
    // GL is asked for the size as well, so the recorded facts are checked against the real
    // texture.
    glBindTexture(GL_TEXTURE_2D, copy);
    GLint w = 0, h = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 4);
    std::vector<uint8_t> small_bgra(8 * 4 * 4);
    ASSERT_EQ(G.tex_read(copy, 8, 4, small_bgra.data()), 1);
    EXPECT_EQ(small_bgra[0], 255) << "blue, now";

    // A multisampled target's resolved texture is a stable copy already.
    ASSERT_EQ(G.samples(4), 4u);
    const uint32_t resolves = glx_targets_facts().resolves;
    G.target_bind(a);
    gl_cases::clear_to(G, {1, 1, 0, 1});
    // No copy is made here, only a resolve: later drawing goes to the multisample framebuffer, and
    // the resolved texture keeps its picture until the next resolve. The counters show it, one
    // more resolve and still two copies.
    EXPECT_EQ(G.target_snapshot(a), glx_target_entry(a)->colour);
    EXPECT_EQ(glx_targets_facts().resolves, resolves + 1);
    EXPECT_EQ(glx_targets_facts().copies, 2u);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// The level chain that tex_new, tex_new_dxt and the texture cache share.
TEST(GlTextures, LevelChains) {
    struct row {
        // Kind 0 is plain texels of 4 bytes. Kinds 1, 3 and 5 are 4x4 blocks, of 8 bytes for kind
        // 1 and 16 for the other two.
        uint32_t w, h, kind;
        uint8_t mip, levels;
        std::vector<std::vector<uint64_t>> want;  // width, height, offset, bytes
        uint64_t total;
    };
    // Sides halve, rounding down but never below 1, and each level starts where the one before
    // ends: 5x3 takes 60 bytes, 2x1 takes 8 at 60, 1x1 takes 4 at 68, 72 in all. Blocks round up:
    // 6x10 of kind 3 is 2 x 3 blocks, 96 bytes, and 3x5 is 1 x 2 blocks, 32 bytes. A bad size or
    // kind gives no levels and a total of 0.
    const row rows[] = {
        {5, 3, 0, 1, 3, {{5, 3, 0, 60}, {2, 1, 60, 8}, {1, 1, 68, 4}}, 72},
        {5, 3, 0, 2, 9, {{5, 3, 0, 60}, {2, 1, 60, 8}, {1, 1, 68, 4}}, 72},  // never past 1x1
        {8, 8, 0, 0, 4, {{8, 8, 0, 256}}, 256},                              // no mipmaps asked for
        {8, 8, 0, 1, 1, {{8, 8, 0, 256}}, 256},                              // one level given
        {4, 4, 1, 1, 3, {{4, 4, 0, 8}, {2, 2, 8, 8}, {1, 1, 16, 8}}, 24},    // a block at least
        {16, 4, 5, 0, 0, {{16, 4, 0, 64}}, 64},
        {6, 10, 3, 2, 2, {{6, 10, 0, 96}, {3, 5, 96, 32}}, 128},
        {1, 4, 0, 1, 5, {{1, 4, 0, 16}, {1, 2, 16, 8}, {1, 1, 24, 4}}, 28},
        {0, 4, 0, 0, 0, {}, 0},
        {4, 4, 2, 0, 0, {}, 0},  // no such kind
    };
    for (const row& r : rows) {
        // Filled by position: minifying filter, magnifying filter, mip mode, wrap in s, wrap in t,
        // anisotropy, levels given. Reordering the struct's fields would silently change the
        // meaning of each such list in these tests.
        nv2a_tex_params p{1, 1, r.mip, 0, 0, 0, r.levels};
        nv2a_tex_chain chain;
        EXPECT_EQ(nv2a_tex_levels(r.w, r.h, r.kind, &p, &chain), r.want.size()) << r.w << "x" << r.h;
        ASSERT_EQ(chain.count, r.want.size());
        EXPECT_EQ(chain.total, r.total) << r.w << "x" << r.h << " kind " << r.kind;
        for (size_t i = 0; i < r.want.size(); ++i) {
            const nv2a_tex_level& l = chain.level[i];
            EXPECT_EQ((std::vector<uint64_t>{l.width, l.height, l.offset, l.bytes}), r.want[i])
                << r.w << "x" << r.h << " kind " << r.kind << " level " << i;
        }
    }
    nv2a_tex_chain chain;
    EXPECT_EQ(nv2a_tex_levels(4096, 4096, 0, nullptr, &chain), 1u) << "no params: level 0";
    EXPECT_EQ(chain.total, 4096u * 4096u * 4u);
    const nv2a_tex_params all{1, 1, 1, 0, 0, 0, 255};
    // 65536 is 2 to the 16th, so 16 halvings and level 0 make 17 levels, the last at index 16. The
    // 255 levels claimed do not extend the chain. Level 0 alone is about 17 GB, more than 32 bits
    // can count.
    EXPECT_EQ(nv2a_tex_levels(65536, 65535, 0, &all, &chain), 17u);
    EXPECT_EQ(chain.level[16].width, 1u);
    // One texel above 65536 on either side is refused, even when the other side is 1.
    EXPECT_EQ(nv2a_tex_levels(65537, 1, 0, &all, &chain), 0u);
}

// Asks GL directly and leaves the texture bound to GL_TEXTURE_2D on the active unit.
GLint tex_parameter(GLuint texture, GLenum name) {
    glBindTexture(GL_TEXTURE_2D, texture);
    GLint v = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, name, &v);
    return v;
}

TEST(GlTextures, LevelsAndSamplerSettings) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    // 72 bytes is exactly the total of the 5x3 chain with three levels, the layout that tex_new
    // reads.
    std::vector<uint8_t> texels(72, 0x80);
    const nv2a_tex_params chain{1, 1, 1, 0, 0, 0, 3};
    const uint32_t t = G.tex_new(5, 3, texels.data(), &chain);
    ASSERT_NE(t, 0u);
    glBindTexture(GL_TEXTURE_2D, t);
    const GLint k_sizes[3][2] = {{5, 3}, {2, 1}, {1, 1}};
    for (GLint level = 0; level < 3; ++level) {
        GLint w = 0, h = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
        EXPECT_EQ(w, k_sizes[level][0]) << "level " << level;
        EXPECT_EQ(h, k_sizes[level][1]) << "level " << level;
    }
    EXPECT_EQ(tex_parameter(t, GL_TEXTURE_MAX_LEVEL), 2);
    G.tex_free(t);
    EXPECT_FALSE(glIsTexture(t));

    struct row {
        nv2a_tex_params p;
        GLint min, mag, wrap_s, wrap_t;
    };
    // Wrap 0 clamps, 1 repeats, 2 mirrors, and other values such as 7 clamp too. The mip mode
    // changes only the minifying filter: 0 uses no levels, 1 the nearest level, 2 a blend of two.
    const row rows[] = {
        {{1, 1, 0, 0, 1, 0, 1}, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_REPEAT},
        {{0, 0, 0, 2, 7, 0, 1}, GL_NEAREST, GL_NEAREST, GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE},
        {{1, 0, 1, 1, 2, 0, 1}, GL_LINEAR_MIPMAP_NEAREST, GL_NEAREST, GL_REPEAT, GL_MIRRORED_REPEAT},
        {{0, 1, 1, 7, 0, 0, 1}, GL_NEAREST_MIPMAP_NEAREST, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
        {{1, 1, 2, 0, 0, 0, 1}, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
        {{0, 1, 2, 0, 0, 0, 1}, GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
    };
    std::vector<uint8_t> four(4 * 4 * 4, 0x40);
    for (const row& r : rows) {
        const uint32_t tex = G.tex_new(4, 4, four.data(), &r.p);
        ASSERT_NE(tex, 0u);
        const int mip = r.p.mip_mode;
        EXPECT_EQ(tex_parameter(tex, GL_TEXTURE_MIN_FILTER), r.min) << "mip " << mip;
        EXPECT_EQ(tex_parameter(tex, GL_TEXTURE_MAG_FILTER), r.mag) << "mip " << mip;
        EXPECT_EQ(tex_parameter(tex, GL_TEXTURE_WRAP_S), r.wrap_s) << "wrap " << int(r.p.wrap_s);
        EXPECT_EQ(tex_parameter(tex, GL_TEXTURE_WRAP_T), r.wrap_t) << "wrap " << int(r.p.wrap_t);
        // A 4x4 texture has levels of 4, 2 and 1. A level that does not exist reports a width of
        // 0, so 1 at level 2 shows that the chain was completed.
        if (mip) {
            GLint w = 0;
            glGetTexLevelParameteriv(GL_TEXTURE_2D, 2, GL_TEXTURE_WIDTH, &w);
            EXPECT_EQ(w, 1) << "one level given: the others generated";
        }
        G.tex_free(tex);
    }

    GLfloat device = 0;
    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &device);
    // At a device limit of 1 the case that asks for 255 could not tell a capped value from an
    // ignored one.
    ASSERT_GT(device, 1.0f);
    const struct {
        uint8_t mip, asked;
        // 4 is kept as asked, 255 is cut to the device's limit, and the 8 asked for without
        // mipmaps stays at 1.
        float want;
    } aniso[] = {{1, 4, 4}, {1, 255, device}, {1, 1, 1}, {0, 8, 1}};
    for (const auto& a : aniso) {
        const nv2a_tex_params p{1, 1, a.mip, 0, 0, a.asked, 1};
        const uint32_t tex = G.tex_new(4, 4, four.data(), &p);
        glBindTexture(GL_TEXTURE_2D, tex);
        GLfloat v = 0;
        glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &v);
        EXPECT_EQ(v, a.want) << "asked " << int(a.asked) << ", mip " << int(a.mip);
        G.tex_free(tex);
    }

    // Bad input: no texture, and nothing to read.
    EXPECT_EQ(G.tex_new(0, 4, four.data(), &rows[0].p), 0u);
    EXPECT_EQ(G.tex_read(0, 4, 4, four.data()), 0);
    G.tex_free(0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// tex_read writes exactly the width x height it is given, whatever the
// texture's own size.
TEST(GlTextures, ReadsFitTheCallersSize) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    std::vector<uint8_t> texels(4 * 4 * 4);
    // Each byte holds its own offset, so a value read back tells which texel and which channel it
    // came from.
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i);
    const nv2a_tex_params p{0, 0, 0, 0, 0, 0, 1};
    const uint32_t t = b.G.tex_new(4, 4, texels.data(), &p);
    std::vector<uint8_t> small(2 * 2 * 4 + 8, 0xEE);
    ASSERT_EQ(b.G.tex_read(t, 2, 2, small.data()), 1);
    // Row 1 of the read is row 1 of the texture; BGRA of texel (0, 1) is
    // bytes 18, 17, 16, 19.
    EXPECT_EQ(small[8], 18);
    EXPECT_EQ(small[9], 17);
    EXPECT_EQ(small[10], 16);
    EXPECT_EQ(small[11], 19);
    for (size_t i = 16; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE) << "written past the end";
    std::vector<uint8_t> large(8 * 8 * 4, 0xEE);
    ASSERT_EQ(b.G.tex_read(t, 8, 8, large.data()), 1);
    // x = 4 in row 0 is the first pixel to the right of the 4x4 texture; byte 8 * 4 * 5 is the
    // start of row 5, below its last row. Both began as 0xEE, so the 0 was written by the read.
    EXPECT_EQ(large[4 * 4 + 0], 0) << "past the texture's width: 0";
    EXPECT_EQ(large[8 * 4 * 5], 0) << "past its height: 0";
    EXPECT_EQ(large[2], 0) << "texel (0, 0) in BGRA";
    EXPECT_EQ(large[0], 2);
}

// A DXT1 block: colour 0 red, colour 1 blue, indices 0, 1, 2, 3 along each
// row (the two thirds between).
const uint8_t k_dxt1_block[8] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4, 0xE4};

TEST(GlTextures, DxtIsDecodedOnLlvmpipeUnlessAsked) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_tex_params p{1, 1, 0, 0, 0, 0, 1};
    vlyn_test::stderr_capture said;
    // Returning 0 tells the caller to decode the blocks itself and use plain texels. Two calls are
    // made but one line is expected, so the decision is announced only the first time.
    EXPECT_EQ(b.G.tex_new_dxt(4, 4, 1, k_dxt1_block, &p), 0u);
    EXPECT_EQ(b.G.tex_new_dxt(4, 4, 5, k_dxt1_block, &p), 0u);
    const std::string lines = said.finish();
    EXPECT_EQ(lines, std::string("  [GL] ") + host_gl_renderer() +
                         " takes DXT textures but draws them faster decoded (RECOMP_GL_DXT=1: as they are)\n");
}

TEST(GlTextures, DxtBlocksAsTheyAreWhenAsked) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Set before the back end is made, so it is in place whenever the setting is read. It comes
    // after the check for a fresh process, so the variable does not reach the other tests.
    setenv("RECOMP_GL_DXT", "1", 1);
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    const nv2a_tex_params p{0, 0, 0, 0, 0, 0, 1};
    vlyn_test::stderr_capture said;
    const uint32_t t = G.tex_new_dxt(4, 4, 1, k_dxt1_block, &p);
    EXPECT_EQ(said.finish(), "");
    ASSERT_NE(t, 0u);
    std::vector<uint8_t> bgra(4 * 4 * 4);
    ASSERT_EQ(G.tex_read(t, 4, 4, bgra.data()), 1);
    // The two colours between are thirds: 255 * 2 / 3 = 170 and 255 / 3 = 85. The tolerance of 3
    // below allows for decoders that round differently.
    const int k_want[4][3] = {{255, 0, 0}, {0, 0, 255}, {170, 0, 85}, {85, 0, 170}};  // R, G, B
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint8_t* px = &bgra[size_t(y * 4 + x) * 4];
            EXPECT_NEAR(px[2], k_want[x][0], 3) << x << "," << y;
            EXPECT_NEAR(px[1], k_want[x][1], 3) << x << "," << y;
            EXPECT_NEAR(px[0], k_want[x][2], 3) << x << "," << y;
            EXPECT_EQ(px[3], 255);
        }
    // Mipmaps are asked for but only one level is supplied. tex_new generates the others in that
    // case, while the compressed path refuses the texture.
    const nv2a_tex_params mip_one_level{1, 1, 1, 0, 0, 0, 1};
    EXPECT_EQ(G.tex_new_dxt(4, 4, 1, k_dxt1_block, &mip_one_level), 0u) << "compressed levels are never generated";
    // Two blocks of 8 bytes: the 4x4 level, then the 2x2 level, which still takes a whole block.
    const uint8_t two_levels[16] = {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0, 0x1F, 0x00, 0x00, 0xF8, 0, 0, 0, 0};
    const nv2a_tex_params mip_two{1, 1, 1, 0, 0, 0, 2};
    const uint32_t mipped = G.tex_new_dxt(4, 4, 1, two_levels, &mip_two);
    EXPECT_NE(mipped, 0u);
    // The 1x1 level was not supplied. Without this limit GL would treat the texture as incomplete
    // when a mipmap filter is used.
    EXPECT_EQ(tex_parameter(mipped, GL_TEXTURE_MAX_LEVEL), 1);
    EXPECT_EQ(G.tex_new_dxt(4, 4, 2, k_dxt1_block, &p), 0u) << "no such kind";
    EXPECT_EQ(G.tex_new_dxt(4, 4, 1, nullptr, &p), 0u) << "no blocks";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A hardware renderer: its name in the decision line; radeonsi's vertex
// programs go without the invariant position.
const GLubyte* (*s_get_string)(GLenum) = nullptr;
TEST(GlTextures, TheDecisionLinesNameTheRenderer) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The argument leaves init to the test, because the renderer's name has to be replaced before
    // init reads it.
    backend b(false);
    ASSERT_EQ(b.failure(), "");
    s_get_string = host_gl().GetString;
    // Only the renderer string is faked; the other strings still come from the real driver, so
    // init sees true answers for them.
    host_gl().GetString = [](GLenum which) -> const GLubyte* {
        return which == GL_RENDERER ? reinterpret_cast<const GLubyte*>("AMD Radeon Pro (radeonsi, navi10)")
                                    : s_get_string(which);
    };
    // Capturing starts before init, since the line about the vertex programs is printed there and
    // the one about DXT only at the first DXT texture.
    vlyn_test::stderr_capture said;
    ASSERT_EQ(b.G.init(), 1);
    const nv2a_tex_params p{1, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(b.G.tex_new_dxt(4, 4, 1, k_dxt1_block, &p), 0u);
    EXPECT_EQ(said.finish(),
              "  [GL] AMD Radeon Pro (radeonsi, navi10): the vertex programs without the invariant position "
              "(RECOMP_GL_INVARIANT=1 keeps it)\n"
              "  [GL] AMD Radeon Pro (radeonsi, navi10): DXT textures decoded (RECOMP_GL_DXT=1: as they are)\n");
    // A process-wide flag for the vertex program emitter, cleared by init for this renderer. It
    // would carry over to any later test run in the same process.
    EXPECT_EQ(nv2a_vsh_glsl_invariant.load(), 0);
}

}  // namespace
