// The Metal back end's targets, textures, samplers, clears and read-backs,
// read back as pixels from the GPU stand-in (which executes them) and
// checked in the passes it recorded.
#include "tests/render/mtl_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vlyn_test::rgba;

const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

// The passes the back end opened for drawing (a new target's clearing pass
// sets nothing).
std::vector<host_mtl_pass_log> drawn_passes(host_mtl_device* dev) {
    // Only passes with at least one recorded command are kept. A pass that did nothing but its
    // load and store actions is dropped, so the counts below leave out the clear each new target
    // gets.
    std::vector<host_mtl_pass_log> out;
    for (host_mtl_pass_log& p : dev->passes())
        if (!p.commands.empty()) out.push_back(std::move(p));
    return out;
}

const float k_red[4] = {1, 0, 0, 1}, k_green[4] = {0, 1, 0, 1}, k_blue[4] = {0, 0, 1, 1};

// The first argument of clear is a mask: 1 names the colour and 2 the depth, so 3 is both. A clear
// of the whole target waits to become the load action of the next pass, while a clear of a
// rectangle needs an encoder and is drawn in it. The report checked at the end adds up both halves
// of the test, so an extra clear or read-back anywhere here changes its numbers.
TEST(MtlClears, WholeClearsBecomeLoadActionsAndTheRestAreDrawn) {
    if (vlyn_test::ran_in_fresh_process()) return;
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    const uint32_t t = M().target_new(32, 24);
    M().target_bind(t);
    dev->forget_log();
    // No encoder is open yet and the rectangle is null, so this clear is only noted. It costs no
    // pass of its own.
    M().clear(3, k_red, 0, nullptr, 0.5f);
    EXPECT_EQ(mtl_probe_pending_clear(), 3u) << "kept for the next pass";
    // Rectangles are x0, y0, x1, y1 with the upper ends left out, so this one covers columns and
    // rows 10 to 19 and becomes the scissor 10 10 10 10. It opens the encoder, and the pending red
    // and depth clear goes in as that pass's load actions.
    const int32_t square[4] = {10, 10, 20, 20};
    M().clear(1, k_green, 0, square, 1.0f);
    // x1 is 5 and x0 is 10, so there is nothing to cover. The mask of 7 and the depth of 1.0 make
    // any effect of it visible in the checks below.
    const int32_t empty[4] = {10, 10, 5, 20};
    M().clear(7, k_blue, 0, empty, 1.0f);
    std::vector<uint32_t> pic = vlyn_test::target_pixels(t, 32, 24);
    ASSERT_EQ(pic.size(), 32u * 24);
    EXPECT_EQ(pic[0], rgba(255, 0, 0, 255));
    // Pixels are indexed as y * 32 + x. Row 10 is the first inside the square, row 19 the last and
    // row 20 the first outside. An upside-down rectangle would cover rows 4 to 13 of the 24 and
    // fail at row 19.
    EXPECT_EQ(pic[10 * 32 + 10], rgba(0, 255, 0, 255));
    EXPECT_EQ(pic[19 * 32 + 19], rgba(0, 255, 0, 255));
    EXPECT_EQ(pic[20 * 32 + 19], rgba(255, 0, 0, 255));
    // The point (3, 3) lies outside the square, so 0.5 must come from the whole clear. The empty
    // clear asked for 1.0 and must not have reached it.
    EXPECT_EQ(mtl_probe_target_texture(t, 1)->depth_at(3, 3), 0.5f);
    std::vector<host_mtl_pass_log> passes = drawn_passes(dev);
    // One pass holds everything: had the whole clear been given its own pass, there would be a
    // second one or a load in place of the clear here.
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].color_load, host_mtl_load::clear);
    EXPECT_EQ(passes[0].depth_load, host_mtl_load::clear);
    // The mask was 3, so the stencil was not asked for and its contents have to be kept.
    EXPECT_EQ(passes[0].stencil_load, host_mtl_load::load);
    EXPECT_EQ(passes[0].clear_color[0], 1.0f);
    EXPECT_EQ(passes[0].clear_depth, 0.5);
    const auto& cmds = passes[0].commands;
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "scissor 10 10 10 10"), cmds.end());
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "draw triangle 0 3"), 1) << "the empty rectangle draws nothing";

    // With an encoder open, the same whole clear is drawn.
    dev->forget_log();
    // The square comes first because it opens the encoder. By the time the whole clear arrives the
    // load actions are already fixed, so it can only be drawn over the target, in call order.
    M().clear(1, k_green, 0, square, 1.0f);
    M().clear(1, k_blue, 0, nullptr, 1.0f);
    pic = vlyn_test::target_pixels(t, 32, 24);
    EXPECT_EQ(pic[0], rgba(0, 0, 255, 255));
    EXPECT_EQ(pic[15 * 32 + 15], rgba(0, 0, 255, 255));
    passes = drawn_passes(dev);
    ASSERT_EQ(passes.size(), 1u);
    // Nothing was pending when this pass opened, so it has to load what the target held.
    EXPECT_EQ(passes[0].color_load, host_mtl_load::load);
    vlyn_test::stderr_capture cap;
    M().report();
    const std::string err = cap.finish();
    // The one load action is the red clear. The three drawn are the green square of the first half
    // and the square and whole clear of the second; the empty rectangle is not counted. Each
    // target_pixels call is one read-back.
    EXPECT_NE(err.find("  [MTL] clears: 1 as load actions, 3 drawn; 0 surface copies, 2 read-backs;"),
              std::string::npos)
        << err;
}

// Pending clears belong to the current target. Whatever takes that target away must carry them out
// first, and work on other targets must leave them waiting. The order of calls matters: the green
// clear of b stays pending through the snapshot, the new target and the read of a, until b is
// freed.
TEST(MtlClears, PendingClearsAreCarriedOutOrKeptAsTheirTargetsChange) {
    if (vlyn_test::ran_in_fresh_process()) return;
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    const uint32_t a = M().target_new(8, 8), b = M().target_new(8, 8);
    // A new target: transparent black, depth far.
    EXPECT_EQ(vlyn_test::target_pixels(a, 8, 8)[0], 0u);
    EXPECT_EQ(mtl_probe_target_texture(a, 1)->depth_at(7, 7), 1.0f);
    M().target_bind(a);
    M().clear(1, k_red, 0, nullptr, 1);
    M().target_bind(b);  // carries a's out
    EXPECT_EQ(mtl_probe_pending_clear(), 0u);
    M().clear(1, k_green, 0, nullptr, 1);
    // The red clear of a was carried out by the bind above, so the snapshot has red to copy,
    // although b is current and has a clear of its own waiting.
    const uint32_t snap = M().target_snapshot(a);
    ASSERT_NE(snap, 0u);
    EXPECT_EQ(mtl_probe_pending_clear(), 1u) << "a snapshot of another target keeps b's";
    EXPECT_NE(M().target_new(4, 4), 0u);
    EXPECT_EQ(mtl_probe_pending_clear(), 1u) << "so does a new target";
    EXPECT_EQ(vlyn_test::target_pixels(a, 8, 8)[0], rgba(255, 0, 0, 255));
    EXPECT_EQ(mtl_probe_pending_clear(), 1u) << "reading another target keeps them too";
    EXPECT_EQ(mtl_probe_texture(snap)->texel(7, 7), rgba(255, 0, 0, 255)) << "the snapshot copied a's colour";
    EXPECT_EQ(M().target_snapshot(a), snap) << "one snapshot texture while the size holds";
    dev->forget_log();
    // The id is taken now because the texture can no longer be looked up through b once b is
    // freed.
    const uint32_t b_color = mtl_probe_target_texture(b, 0)->id();
    M().target_free(b);  // the current target: carried out before it goes
    mtl_probe_queue()->wait_idle();
    EXPECT_EQ(mtl_probe_current_target(), 0u);
    // Ends the frame with no target to show, so that the pass recorded for b is submitted and can
    // be waited for.
    M().present(0, 0, 0);
    mtl_probe_queue()->wait_idle();
    const std::vector<host_mtl_pass_log> passes = drawn_passes(dev);
    // Carrying out a clear leaves commands in its pass even though no draw follows, otherwise
    // drawn_passes would have dropped it.
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].color, b_color);
    EXPECT_EQ(passes[0].color_load, host_mtl_load::clear);
    EXPECT_EQ(passes[0].clear_color[1], 1.0f);
}

// A refused encoder may lose the one drawn clear that needed it, but not the whole clear waiting
// to be a load action. That one may be forgotten only once a pass has really opened with it.
TEST(MtlClears, AnEncoderTheDeviceRefusesLeavesTheClearsPending) {
    if (vlyn_test::ran_in_fresh_process()) return;
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    // Set before the target is made, because a new target is cleared to the far depth in force at
    // that time.
    M().zrev(1);
    const uint32_t t = M().target_new(8, 8);
    EXPECT_EQ(mtl_probe_target_texture(t, 1)->depth_at(0, 0), 0.0f) << "far is 0 under reversed depth";
    M().target_bind(t);
    M().clear(1, k_red, 0, nullptr, 1);
    // Armed after target_new, whose own clearing pass needs an encoder too and would otherwise
    // meet the refusal first.
    dev->refuse(host_mtl_kind::render_encoder);
    const int32_t corner[4] = {0, 0, 2, 2};
    M().clear(1, k_green, 0, corner, 1);  // needs an encoder: refused
    EXPECT_EQ(mtl_probe_pending_clear(), 1u);
    const std::vector<uint32_t> pic = vlyn_test::target_pixels(t, 8, 8);
    // Pixel 0 lies inside the 2 by 2 corner, so red here shows both that the pending clear
    // survived and that the refused green one was not tried again later. Pixel 63 lies outside the
    // corner.
    EXPECT_EQ(pic[0], rgba(255, 0, 0, 255)) << "the next pass still clears";
    EXPECT_EQ(pic[63], rgba(255, 0, 0, 255));
}

// Two row orders meet here: clears and texture rows count from the top, while target_read takes y
// from the bottom and returns the bottom row first. Giving each row its own colour makes a flip or
// an offset of a single row visible.
TEST(MtlReadBack, RegionsAreClippedAndComeBottomRowFirst) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_NE(vlyn_test::start_metal(), nullptr);
    const uint32_t t = M().target_new(640, 480);
    M().target_bind(t);
    // Each row its own colour: (y low, y high, 7, 255).
    for (int32_t y = 0; y < 480; y++) {
        // There are more than 256 rows, so the row number is split over two channels: row 300 has
        // red 300 & 255 = 44 and green 300 >> 8 = 1. The fixed blue of 7 differs from both there
        // and shows whether red and blue were swapped.
        const float c[4] = {float(y & 255) / 255.0f, float(y >> 8) / 255.0f, 7 / 255.0f, 1};
        const int32_t row[4] = {0, y, 640, y + 1};
        M().clear(1, c, 0, row, 1);
    }
    const auto row_colour = [](uint32_t y, bool bgra) {
        return bgra ? rgba(7, y >> 8, y & 255, 255) : rgba(y & 255, y >> 8, 7, 255);
    };
    struct row {
        uint32_t x, y, w, h;
        int bgra;
        int ok;
        uint32_t got_w, got_h;
        // It is 479 - y: y = 0 starts at row 479, y = 100 at 379 and y = 470 at 9. In that last
        // case only 480 - 470 = 10 rows are left of the 100 asked for. A region that starts at the
        // right or top edge, or has no width, is refused with 0 instead of being clipped to
        // nothing.
        uint32_t first_row;  // the texture row (top first) of the first row out
    } rows[] = {
        {600, 0, 100, 100, 0, 1, 40, 100, 479}, {0, 100, 10, 20, 1, 1, 10, 20, 379},
        {630, 470, 100, 100, 0, 1, 10, 10, 9},  {640, 0, 10, 10, 0, 0, 0, 0, 0},
        {0, 480, 10, 10, 0, 0, 0, 0, 0},        {0, 0, 0, 10, 0, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        // Sized for the region as asked, plus one word so that the check after the last row stays
        // inside the vector even when nothing is clipped.
        std::vector<uint32_t> out(size_t(r.w) * r.h + 1, 0xDEADBEEF);
        ASSERT_EQ(M().target_read(t, r.x, r.y, r.w, r.h, r.bgra, out.data()), r.ok) << r.x << "," << r.y;
        if (!r.ok) continue;
        // Rows come back packed at the clipped width, not the requested one. In the first case row
        // i starts at word i * 40, not i * 100. The first and last columns are enough to catch a
        // wrong stride.
        for (uint32_t i = 0; i < r.got_h; i++)
            for (uint32_t x : {0u, r.got_w - 1})
                ASSERT_EQ(out[i * r.got_w + x], row_colour(r.first_row - i, r.bgra))
                    << r.x << "," << r.y << " row " << i;
        EXPECT_EQ(out[size_t(r.got_w) * r.got_h], 0xDEADBEEFu) << "rows of " << r.got_w * 4 << " bytes, no more";
    }
}

// The test fills both tables to the end, so it depends on how many handles are live: a is freed, b
// is kept, and every target also takes a texture handle for its colour.
TEST(MtlHandles, TexturesRotateAndTablesRunOut) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_NE(vlyn_test::start_metal(), nullptr);
    const uint32_t px = 0xFF00FF00;
    const nv2a_tex_params p{};
    const uint32_t a = M().tex_new(1, 1, &px, &p);
    M().tex_free(a);
    const uint32_t b = M().tex_new(1, 1, &px, &p);
    EXPECT_NE(a, b) << "a freed handle is not handed out again at once";
    std::vector<uint32_t> targets;
    // 64 targets fit; the next one must return 0 and print its line.
    for (int i = 0; i < 64; i++) targets.push_back(M().target_new(2, 2));
    EXPECT_EQ(std::count(targets.begin(), targets.end(), 0u), 0);
    vlyn_test::stderr_capture cap;
    EXPECT_EQ(M().target_new(2, 2), 0u);
    uint32_t made = 0, last = 1;
    // Stops at the first 0. The bound on made ends the loop even if the table never reports that
    // it is full.
    while (last && made < k_nv2a_metal_max_textures) {
        last = M().tex_new(1, 1, &px, &p);
        made += last != 0;
    }
    const std::string err = cap.finish();
    EXPECT_EQ(made, k_nv2a_metal_max_textures - 64 - 1) << "the targets' colours and b hold the rest";
    EXPECT_EQ(count_of(err, "  [MTL] out of render targets\n"), 1) << err;
    EXPECT_EQ(count_of(err, "  [MTL] out of texture handles\n"), 1) << err;
}

// Two textures with equal parameters share a sampler, so freeing one may drop only its own
// reference. The records of what is bound must forget the freed texture as well, or they would go
// on naming an object that is gone.
TEST(MtlHandles, FreeingATextureForgetsItsStageAndLeavesASharedSamplerAlive) {
    if (vlyn_test::ran_in_fresh_process()) return;
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    const uint32_t px[4] = {1, 2, 3, 4};
    nv2a_tex_params p{};
    p.min_linear = 1, p.wrap_s = 1;
    const uint32_t a = M().tex_new(2, 2, px, &p), b = M().tex_new(2, 2, px, &p);
    host_mtl_sampler* shared = mtl_probe_sampler(a);
    ASSERT_EQ(shared, mtl_probe_sampler(b)) << "one sampler for one setting";
    mtl_probe_bind_stage(2, a);
    M().tex_free(a);
    EXPECT_EQ(mtl_probe_stage(2), 0u);
    EXPECT_EQ(mtl_probe_encoder_slot(2), k_mtl_unknown) << "the next draw binds again";
    ASSERT_TRUE(shared->alive());
    // b is still drawable with it: the debug layer sees no released object.
    const uint32_t t = M().target_new(2, 2);
    host_mtl_command_buffer* cb = mtl_probe_queue()->command_buffer();
    host_mtl_pass_desc pass;
    pass.color = {mtl_probe_target_texture(t, 0), nullptr, host_mtl_load::load, host_mtl_store::store, {0, 0, 0, 0}};
    host_mtl_render_encoder* e = cb->render_encoder(pass);
    ASSERT_NE(e, nullptr);
    e->set_fragment_texture(mtl_probe_texture(b), 0);
    e->set_fragment_sampler(mtl_probe_sampler(b), 0);
    e->end();
    cb->commit();
    cb->wait_until_completed();
    host_mtl_release(cb);
    EXPECT_EQ(dev->misuses(), 0u);
    M().tex_free(b);
    // Both textures have let go by now, so the reference that keeps the sampler alive is the
    // cache's.
    EXPECT_TRUE(shared->alive()) << "the cache keeps its own";
}

// Each row gives the parameters in the order min, mag, mip, wrap s, wrap t and anisotropy. Wrap 1
// repeats, 2 mirrors, and 0 or the unlisted 3 clamp; mip 1 is nearest, 2 linear, and 0 or 3 none.
// Anisotropy is at least 1 and at most 16, so 40 becomes 16, and without mipmaps it falls back to
// 1, as the row asking for 8 with mip 0 shows.
TEST(MtlSamplers, ParamsBecomeSamplerRecordsAndThe65thIsStillRight) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_NE(vlyn_test::start_metal(), nullptr);
    using F = host_mtl_filter;
    using A = host_mtl_address;
    struct row {
        nv2a_tex_params p;
        host_mtl_sampler_desc want;
    } rows[] = {
        {{0, 0, 0, 0, 0, 0, 0}, {F::nearest, F::nearest, host_mtl_mip::none, A::clamp_to_edge, A::clamp_to_edge, 1}},
        {{1, 0, 1, 1, 2, 0, 0}, {F::linear, F::nearest, host_mtl_mip::nearest, A::repeat, A::mirrored_repeat, 1}},
        {{0, 1, 2, 3, 1, 0, 0}, {F::nearest, F::linear, host_mtl_mip::linear, A::clamp_to_edge, A::repeat, 1}},
        {{1, 1, 3, 2, 3, 0, 0}, {F::linear, F::linear, host_mtl_mip::none, A::mirrored_repeat, A::clamp_to_edge, 1}},
        {{1, 1, 2, 0, 0, 8, 0}, {F::linear, F::linear, host_mtl_mip::linear, A::clamp_to_edge, A::clamp_to_edge, 8}},
        {{1, 1, 1, 0, 0, 40, 0}, {F::linear, F::linear, host_mtl_mip::nearest, A::clamp_to_edge, A::clamp_to_edge, 16}},
        {{1, 1, 0, 0, 0, 8, 0}, {F::linear, F::linear, host_mtl_mip::none, A::clamp_to_edge, A::clamp_to_edge, 1}},
        {{1, 1, 2, 0, 0, 1, 0}, {F::linear, F::linear, host_mtl_mip::linear, A::clamp_to_edge, A::clamp_to_edge, 1}},
    };
    for (const row& r : rows) {
        host_mtl_sampler* s = mtl_probe_sampler_for(&r.p);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->desc() == r.want) << int(r.p.min_linear) << int(r.p.mag_linear) << int(r.p.mip_mode)
                                         << int(r.p.wrap_s) << int(r.p.wrap_t) << " aniso " << int(r.p.max_aniso);
        EXPECT_EQ(mtl_probe_sampler_for(&r.p), s) << "cached by key";
        // Each call of mtl_probe_sampler_for hands its caller a reference, cached or not. Two
        // calls were made in this round, so two are given back.
        host_mtl_release(s);
        host_mtl_release(s);
    }
    // Fill the cache with other keys (anisotropy without mipmaps is off, so
    // each of these is a plain nearest sampler under its own key).
    for (uint8_t aniso = 2; mtl_probe_samplers_cached() < 64; aniso++) {
        nv2a_tex_params p{};
        p.max_aniso = aniso;
        host_mtl_release(mtl_probe_sampler_for(&p));
    }
    // A combination not used above, so it cannot be found in the full cache and has to be made.
    const nv2a_tex_params last{0, 1, 2, 2, 1, 4, 0};
    host_mtl_sampler* s = mtl_probe_sampler_for(&last);
    host_mtl_sampler* again = mtl_probe_sampler_for(&last);
    EXPECT_EQ(mtl_probe_samplers_cached(), 64u);
    EXPECT_NE(s, again) << "past 64, made per call";
    const host_mtl_sampler_desc want{F::nearest, F::linear, host_mtl_mip::linear, A::mirrored_repeat, A::repeat, 4};
    EXPECT_TRUE(s->desc() == want);
    EXPECT_TRUE(again->desc() == want);
    host_mtl_release(s);
    host_mtl_release(again);
}

// The counts a device offers, asked for in turn.
void samples_on(const char* caps, uint32_t max, uint32_t for8) {
    // Runs once per process: the sample count can no longer change after the first target exists,
    // so a second call could not try another device. max is the highest count the device offers,
    // and for8 is what a request for 8 ends up as.
    host_mtl_device* dev = vlyn_test::start_metal(host_mtl_parse_caps(caps));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(M().samples_max(), max);
    EXPECT_EQ(M().samples(0), 1u);
    EXPECT_EQ(M().samples(uint32_t(-1)), 1u) << "below 2 is one sample";
    // A count the device lacks is rounded down to one it has, so 3 gives 2, or 1 where there is no
    // multisampling.
    EXPECT_EQ(M().samples(3), max >= 2 ? 2u : 1u);
    // This is the last request before the target is made, so its result is the count the clear
    // pipelines and the target below must have.
    EXPECT_EQ(M().samples(8), for8);
    EXPECT_EQ(mtl_probe_clear_pso(0)->desc().samples, for8);
    EXPECT_EQ(mtl_probe_clear_pso(1)->desc().samples, for8);
    // A multisampled target clears and draws into its multisample copy and
    // reads its resolved colour; the clear pipelines fit its passes.
    const uint32_t t = M().target_new(8, 8);
    ASSERT_NE(t, 0u);
    // Index 2 is the multisample copy, beside the colour at 0 and the depth at 1. With a single
    // sample there is none.
    EXPECT_EQ(mtl_probe_target_texture(t, 2) != nullptr, for8 > 1);
    M().target_bind(t);
    const int32_t half[4] = {0, 0, 8, 4};
    M().clear(1, k_blue, 0, nullptr, 1);
    // Covers rows 0 to 3 of 8, so pixel 0 turns green while pixel 63, in row 7, keeps the blue
    // load action. This is the one drawn clear in the report below; it does not count as a draw
    // there.
    M().clear(3, k_green, 0, half, 1);
    const std::vector<uint32_t> pic = vlyn_test::target_pixels(t, 8, 8);
    EXPECT_EQ(pic[0], rgba(0, 255, 0, 255));
    EXPECT_EQ(pic[63], rgba(0, 0, 255, 255));
    // Once a target exists the count stays.
    if (for8 > 1) {
        EXPECT_EQ(M().samples(1), for8);
    }
    EXPECT_EQ(dev->misuses(), 0u);
    // The report names the count only when there is one.
    vlyn_test::stderr_capture cap;
    M().report();
    const std::string err = cap.finish();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [MTL] 0 draws in 1 passes over 0 frames; 0 programs, 0 pipelines, 0 textures made",
              "  [MTL] alive: 1 textures (of them 1 render targets), 0 programs", "  [MTL] building: *",
              "  [MTL] clears: 1 as load actions, 1 drawn; *"}))
        << err;
    char aa[96];
    snprintf(aa, sizeof aa, "  [MTL] anti-aliasing: %u samples a pixel; SMAA on 0 frames\n", for8);
    EXPECT_EQ(count_of(err, aa), for8 > 1 ? 1 : 0) << err;
    EXPECT_EQ(count_of(err, "  [MTL] window: "), 0) << "nothing shown in a window yet";
    EXPECT_EQ(count_of(err, "  [MTL] on screen, "), 0);
}

TEST(MtlSamples, OnEightFourAndTwo) {
    if (vlyn_test::ran_in_fresh_process()) return;
    samples_on("", 8, 8);
}

TEST(MtlSamples, OnFourAndTwo) {
    if (vlyn_test::ran_in_fresh_process()) return;
    samples_on("samples=4", 4, 4);
}

TEST(MtlSamples, OnNone) {
    if (vlyn_test::ran_in_fresh_process()) return;
    samples_on("samples=1", 1, 1);
}

// Levels supplied by the caller are copied as they are, and a mipmapped texture with levels set to
// 0 gets its chain from a blit. The two are told apart by the levels field alone, as mip_mode is 1
// for both.
TEST(MtlTextures, LevelsLandLevelByLevelOrAreMadeByABlit) {
    if (vlyn_test::ran_in_fresh_process()) return;
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    // 4 x 4 with three given levels: 16 + 4 + 1 texels, each its own value.
    std::vector<uint32_t> px(21);
    // The four bytes of a texel are equal, so channel order cannot show in them. Texel 5 gets four
    // different bytes for the BGRA check at the end; the others stay the same when red and blue
    // swap.
    for (uint32_t i = 0; i < px.size(); i++) px[i] = 0x01010101u * (i + 1);
    px[5] = rgba(10, 20, 30, 40);
    nv2a_tex_params p{};
    p.mip_mode = 1, p.levels = 3;
    const uint32_t given = M().tex_new(4, 4, px.data(), &p);
    host_mtl_texture* t = mtl_probe_texture(given);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->levels(), 3u);
    EXPECT_EQ(t->texel(3, 3, 0), px[15]);
    EXPECT_EQ(t->texel(0, 0, 1), px[16]);
    // The levels follow one another in px: level 1 is 2 by 2 and starts at 16, so its texel (1, 1)
    // is 16 + 1 * 2 + 1 = 19, and level 2 starts at 20.
    EXPECT_EQ(t->texel(1, 1, 1), px[19]);
    EXPECT_EQ(t->texel(0, 0, 2), px[20]);
    EXPECT_EQ(t->desc().storage, host_mtl_storage::shared);

    // Mipmapped without levels: the whole chain, made on the GPU from level 0.
    p.levels = 0;
    const uint32_t made = M().tex_new(4, 4, px.data(), &p);
    // The chain is filled by the GPU, so the texels of level 1 may be read only after the queue
    // has drained.
    mtl_probe_queue()->wait_idle();
    host_mtl_texture* m = mtl_probe_texture(made);
    ASSERT_EQ(m->levels(), 3u);
    const std::vector<std::string> blits = dev->blits();
    // Just one blit, so the texture that came with its levels did not cause any.
    ASSERT_EQ(blits.size(), 1u);
    EXPECT_EQ(blits[0], "mipmaps of texture " + std::to_string(m->id()) + " (3 levels)");
    // Level 1 averages two by two texels, and the 2 rounds to nearest: the red bytes 1, 2, 5 and
    // 10 give (18 + 2) / 4 = 5.
    EXPECT_EQ(m->texel(0, 0, 1) & 0xFF, ((px[0] & 0xFF) + (px[1] & 0xFF) + (px[4] & 0xFF) + (px[5] & 0xFF) + 2) / 4);
    EXPECT_EQ(mtl_probe_frame_open(), false) << "in a command buffer of its own";

    EXPECT_EQ(M().tex_new(0, 4, px.data(), &p), 0u);
    EXPECT_EQ(M().tex_read(given, 4, 4, nullptr), 0);
    std::vector<uint32_t> back(16);
    ASSERT_EQ(M().tex_read(given, 4, 4, back.data()), 1);
    EXPECT_EQ(back[5], rgba(30, 20, 10, 40)) << "BGRA of level 0";
    EXPECT_EQ(back[0], px[0]);
}

// Refused are a width that is not a multiple of 4, a kind other than 1, 3 or 5, and a mipmapped
// texture that brings only its first level. A handle of 0 tells the caller that the blocks were
// not taken.
TEST(MtlTextures, DxtBlocksAreTakenAsTheyAreWhenTheDeviceHasBc) {
    if (vlyn_test::ran_in_fresh_process()) return;
    ASSERT_NE(vlyn_test::start_metal(), nullptr);
    // Enough for the largest row: kind 3 at 8 by 8 with three levels reads 64 + 16 + 16 = 96
    // bytes.
    std::vector<uint8_t> blocks(128, 0xAB);
    nv2a_tex_params plain{}, mip{};
    mip.mip_mode = 1, mip.levels = 3;
    nv2a_tex_params one_level = mip;
    one_level.levels = 1;
    vlyn_test::stderr_capture cap;
    struct row {
        uint32_t w, h, kind;
        const nv2a_tex_params* p;
        bool taken;
        // Blocks cover 4 by 4 texels and take 8 bytes for kind 1 and 16 for kinds 3 and 5. An 8 by
        // 8 texture of kind 1 has four blocks, 32 bytes. Its 4 by 4 and 2 by 2 levels both take
        // one whole block of 8, because a level smaller than a block still fills one.
        std::vector<size_t> level_bytes;
    } rows[] = {
        {6, 8, 1, &plain, false, {}},      {8, 8, 2, &plain, false, {}},  {8, 8, 1, &one_level, false, {}},
        {8, 8, 1, &mip, true, {32, 8, 8}}, {8, 4, 5, &plain, true, {32}}, {8, 8, 3, &mip, true, {64, 16, 16}},
    };
    for (const row& r : rows) {
        const uint32_t h = M().tex_new_dxt(r.w, r.h, r.kind, blocks.data(), r.p);
        EXPECT_EQ(h != 0, r.taken) << r.w << "x" << r.h << " kind " << r.kind;
        if (!h) continue;
        host_mtl_texture* t = mtl_probe_texture(h);
        ASSERT_EQ(t->levels(), r.level_bytes.size());
        for (uint32_t l = 0; l < t->levels(); l++) EXPECT_EQ(t->level_data(l).size(), r.level_bytes[l]);
        EXPECT_EQ(M().tex_read(h, r.w, r.h, blocks.data()), 0) << "blocks are not read back";
    }
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [MTL] DXT textures: sampled as they are (BC)\n"), 1) << err;
}

// Blocks are taken only if the switch allows it and the device has BC. The second row sets the
// switch to 1 on a device without BC, so the switch cannot force them through.
TEST(MtlTextures, DxtBlocksAreDecodedBySwitchOrWithoutBc) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::vector<uint8_t> blocks(32, 0);
    struct row {
        const char* env;
        const char* caps;
        const char* line;
    } rows[] = {
        {"0", "", "  [MTL] DXT textures: decoded (RECOMP_MTL_DXT=0)\n"},
        {"1", "nobc", "  [MTL] DXT textures: decoded (this GPU has no BC formats)\n"},
    };
    for (const row& r : rows) {
        const vlyn_test::child_result c =
            vlyn_test::run_child({[&] {
                                      // Set before the back end starts, in a child process, so
                                      // that neither the variable nor the choice made from it
                                      // carries over to the next row.
                                      setenv("RECOMP_MTL_DXT", r.env, 1);
                                      if (!vlyn_test::start_metal(host_mtl_parse_caps(r.caps))) return 9;
                                      const nv2a_tex_params p{};
                                      int taken = 0;
                                      for (int i = 0; i < 3; i++)
                                          taken += M().tex_new_dxt(8, 4, 1, blocks.data(), &p) != 0;
                                      // Becomes the child's exit status: 0 means that all three
                                      // textures were refused, 1 to 3 how many were taken, and 9
                                      // that no device started. Three tries also show that the
                                      // line explaining the choice is printed just once.
                                      return taken;
                                  },
                                  nullptr, 20000});
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(count_of(c.err, r.line), 1) << c.err;
    }
}

}  // namespace
