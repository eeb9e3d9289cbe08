// The GPU stand-in's rules that the Metal back end relies on: commit order
// on one worker, completion of every committed buffer, lifetimes held by
// command buffers, the executed loads, stores, utility draws and blits, the
// debug layer and the test controls.
#include "host/metal.h"

#include "host/clock.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The text of the fixture's own library. The vertex bodies return 0, yet draws with nv_clear_v or
// nv_blit_v do fill pixels in the tests below, so the results do not come from running these
// bodies. Pairing other_v with nv_clear_f gives a draw that is recorded and leaves the target
// alone, so the vertex name decides as much as the fragment name does. Renaming a function here
// changes which draws run.
constexpr const char* k_util =
    "struct ClearIn { float4 color; float depth; };\n"
    "vertex float4 nv_clear_v(uint v) { return 0; }\n"
    "fragment float4 nv_clear_f(constant ClearIn& in) { return in.color; }\n"
    "vertex float4 nv_blit_v(uint v) { return 0; }\n"
    "fragment float4 nv_blit_f(float2 uv) { return 0; }\n"
    "vertex float4 other_v(uint v) { return 0; }\n";

// A device that records what it runs (the tests read its passes).
host_mtl_caps recording() {
    host_mtl_caps c;
    // The tests that look at dev->passes() need this: with recording off the same work still runs
    // but the list stays empty, as the last HostMetal test checks.
    c.record = true;
    return c;
}

// Googletest builds a new fixture for each test, so serials, misuse counts, live counts and
// injected failures start afresh. That is why a test can expect serials 1 to 4 or exactly one live
// texture. The queue is made from the device, so dev has to stay declared before it.
struct HostMetal : ::testing::Test {
    std::unique_ptr<host_mtl_device> dev = std::make_unique<host_mtl_device>("test GPU", recording());
    host_mtl_queue* queue = dev->new_queue();
    // Made by the first call of pipeline() and kept for later ones. A test that never asks for a
    // pipeline has no library from here, which the asynchronous compile test needs when it expects
    // zero live libraries.
    host_mtl_library* lib = nullptr;

    // Makes a texture that can be both sampled and drawn to, so one helper serves sources and
    // targets. More than one sample selects the multisample type. The caller releases the result,
    // which is null when the device has been told to refuse textures. Storage is private by
    // default; a test that uploads with replace_region has to ask for shared, as a CPU write of
    // private storage counts as a misuse.
    host_mtl_texture* texture(host_mtl_format f, uint32_t w, uint32_t h, uint32_t samples = 1,
                              host_mtl_storage s = host_mtl_storage::private_) {
        host_mtl_texture_desc d;
        d.type = samples > 1 ? host_mtl_texture_type::tex2d_multisample : host_mtl_texture_type::tex2d;
        d.format = f, d.width = w, d.height = h, d.samples = samples, d.storage = s;
        d.usage = k_host_mtl_shader_read | k_host_mtl_render_target;
        return dev->new_texture(d);
    }
    // Builds a pipeline from two function names of k_util. The one depth argument sets both the
    // depth and the stencil format, and invalid means the pass has neither. The colour format and
    // sample count must match the pass the pipeline is used in, or setting it is reported as a
    // misuse.
    host_mtl_pipeline* pipeline(const char* v, const char* f, host_mtl_format color, uint8_t mask, uint32_t samples,
                                host_mtl_format depth) {
        // One compile serves the later pipelines of the same test.
        if (!lib) {
            std::string error;
            lib = dev->new_library(k_util, {}, &error);
        }
        host_mtl_pipeline_desc d;
        d.vertex = lib->new_function(v);
        d.fragment = lib->new_function(f);
        d.color = color, d.write_mask = mask, d.samples = samples, d.depth = d.stencil = depth;
        std::string error;
        host_mtl_pipeline* p = dev->new_pipeline(d, &error);
        // The pipeline goes on drawing after the test's references to its two functions are gone,
        // so callers have only the pipeline itself to release.
        host_mtl_release(d.vertex);
        host_mtl_release(d.fragment);
        return p;
    }
    // Runs one buffer to its end.
    void run(host_mtl_command_buffer* cb) {
        cb->commit();
        cb->wait_until_completed();
        host_mtl_release(cb);
    }
    // One pass that blits the texture through the sampler into the viewport
    // (x, y, width, height), run to its end.
    void blit_pass(const host_mtl_pass_desc& pass, const double (&viewport)[4], host_mtl_pipeline* blit,
                   host_mtl_texture* src, host_mtl_sampler* smp) {
        host_mtl_command_buffer* cb = queue->command_buffer();
        host_mtl_render_encoder* e = cb->render_encoder(pass);
        e->set_viewport(viewport[0], viewport[1], viewport[2], viewport[3], 0, 1);
        e->set_pipeline(blit);
        e->set_fragment_texture(src, 0);
        e->set_fragment_sampler(smp, 0);
        e->draw(host_mtl_primitive::triangle, 0, 3);
        e->end();
        run(cb);
    }
};

// Red goes in the low byte, so rgba(1, 2, 3, 4) is 0x04030201 and lies in little-endian memory as
// 1, 2, 3, 4. Alpha is widened first because a byte promotes to int, and 255 << 24 does not fit a
// signed 32-bit int; the other shifts do fit. For a BGRA texture the first argument stands for
// blue.
uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return r | g << 8 | b << 16 | uint32_t(a) << 24; }

// Four buffers are committed to a paused queue, one is let through, then the rest. The handlers
// note the serials, so the vector shows both the order and that the failed buffer was handed to
// its handler too.
TEST_F(HostMetal, BuffersRunInCommitOrderAndEveryOneCompletesFailedOnesIncluded) {
    std::mutex mu;
    std::vector<uint64_t> order;
    // The pause comes before the first commit. Otherwise the worker could finish a buffer before
    // the check that none has completed.
    queue->pause();
    dev->fail_buffers(1, 1);  // the second fails
    std::vector<host_mtl_command_buffer*> cbs;
    for (int i = 0; i < 4; i++) {
        host_mtl_command_buffer* cb = queue->command_buffer();
        // The handler captures the mutex and the vector by reference, so both must outlive the
        // last completion; the wait for an idle queue below sees to that.
        cb->add_completed_handler([&](host_mtl_command_buffer* b) {
            // Handlers run on the queue's worker while the test goes on in its own thread, so the
            // push is guarded.
            std::lock_guard<std::mutex> lock(mu);
            order.push_back(b->serial());
            EXPECT_GE(b->gpu_end(), b->gpu_start());
        });
        cb->commit();
        cbs.push_back(cb);
    }
    EXPECT_EQ(queue->completed(), 0u) << "a paused queue runs nothing";
    // Lets one buffer through and leaves the queue paused: the first completes while the second
    // stays committed. This is what makes the intermediate state observable without a race.
    queue->allow(1);
    cbs[0]->wait_until_completed();
    EXPECT_EQ(queue->completed(), 1u);
    EXPECT_EQ(cbs[1]->status(), host_mtl_status::committed);
    queue->resume();
    // The vector is read without the lock after this, which holds because no handler is left to
    // run.
    queue->wait_idle();
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(cbs[1]->status(), host_mtl_status::error);
    EXPECT_FALSE(cbs[1]->error().empty());
    // The failure stays with the buffer it was injected into: the third and fourth, committed
    // after it, still complete.
    for (int i : {0, 2, 3}) EXPECT_EQ(cbs[i]->status(), host_mtl_status::completed);
    for (auto* cb : cbs) host_mtl_release(cb);
    EXPECT_EQ(dev->misuses(), 0u) << dev->last_misuse();
}

// The test gives up its own references between commit and execution, so that the command buffer's
// are the ones left, and then checks that they go as well.
TEST_F(HostMetal, ACommandBufferHoldsWhatItNamesUntilItCompletes) {
    host_mtl_texture* t = texture(host_mtl_format::rgba8, 4, 4);
    host_mtl_buffer* b = dev->new_buffer(64);
    // Keeps the copy from running before the releases below, so that the live count is taken while
    // the buffer is committed but not done.
    queue->pause();
    host_mtl_command_buffer* cb = queue->command_buffer();
    host_mtl_blit_encoder* blit = cb->blit_encoder();
    // Sixteen bytes a row is four texels of four bytes, and four rows make 64, exactly the length
    // of the destination.
    blit->copy_to_buffer(t, 0, 0, 4, 4, b, 0, 16);
    blit->end();
    cb->commit();
    host_mtl_release(t);
    host_mtl_release(b);
    EXPECT_TRUE(t->alive()) << "the committed buffer still names it";
    EXPECT_EQ(dev->live(host_mtl_kind::texture), 1u);
    queue->resume();
    cb->wait_until_completed();
    host_mtl_release(cb);
    // The wait above speaks for one buffer. The queue is let fall idle as well before the live
    // counts, which must then be zero for both kinds.
    queue->wait_idle();
    EXPECT_EQ(dev->live(host_mtl_kind::texture), 0u);
    EXPECT_EQ(dev->live(host_mtl_kind::buffer), 0u);
    EXPECT_EQ(dev->misuses(), 0u) << dev->last_misuse();
}

// Each row runs a pass without a draw, so what the texture holds afterwards comes from the load
// and store actions alone.
TEST_F(HostMetal, LoadAndStoreActionsRunAsTheirPassSays) {
    struct row {
        host_mtl_load load;
        host_mtl_store store;
        uint32_t samples;
        uint32_t want_color;  // what the colour (or resolve) texture holds after
    };
    // The first value is put in the texture beforehand and must survive a load. The second is the
    // clear colour {1, 0.5, 0, 1} in bytes: 0.5 * 255 is 127.5, which rounds up to 128.
    const uint32_t before = rgba(1, 2, 3, 4), cleared = rgba(255, 128, 0, 255);
    const uint32_t poison =
        rgba(k_host_mtl_poison[0], k_host_mtl_poison[1], k_host_mtl_poison[2], k_host_mtl_poison[3]);
    const row rows[] = {
        {host_mtl_load::clear, host_mtl_store::store, 1, cleared},
        {host_mtl_load::load, host_mtl_store::store, 1, before},
        {host_mtl_load::dont_care, host_mtl_store::store, 1, poison},
        {host_mtl_load::clear, host_mtl_store::dont_care, 1, poison},
        {host_mtl_load::clear, host_mtl_store::store_and_resolve, 4, cleared},
    };
    for (const row& r : rows) {
        host_mtl_texture* c = texture(host_mtl_format::rgba8, 8, 4, r.samples);
        // A multisample target is read through its resolve texture, so only the row of four
        // samples gets one. In the other rows this stays null, and the release at the end of the
        // loop accepts that.
        host_mtl_texture* resolve = r.samples > 1 ? texture(host_mtl_format::rgba8, 8, 4) : nullptr;
        host_mtl_texture* z = texture(host_mtl_format::depth32f_stencil8, 8, 4, r.samples);
        ASSERT_TRUE(c && z);
        host_mtl_texture* seen = resolve ? resolve : c;
        // The bytes are written straight into level 0 because the texture is private, where
        // replace_region would be reported. An 8 x 4 level has 128 bytes, so the loop sets 32
        // texels.
        for (size_t i = 0; i < seen->level_data(0).size(); i += 4) memcpy(&seen->level_data(0)[i], &before, 4);
        host_mtl_pass_desc pass;
        pass.color = {c, resolve, r.load, r.store, {1.0f, 0.5f, 0.0f, 1.0f}};
        // 0.25 has an exact float value, so the check below can ask for equality.
        pass.depth = {z, host_mtl_load::clear, host_mtl_store::store, 0.25};
        pass.stencil = {z, host_mtl_load::clear, host_mtl_store::store, 7};
        host_mtl_command_buffer* cb = queue->command_buffer();
        host_mtl_render_encoder* e = cb->render_encoder(pass);
        ASSERT_NE(e, nullptr);
        e->end();
        run(cb);
        // The texel in the last column and row, so an action that stopped short of the full 8 x 4
        // would be noticed.
        EXPECT_EQ(seen->texel(7, 3), r.want_color) << int(r.load) << " " << int(r.store);
        EXPECT_EQ(z->depth_at(3, 2), 0.25f);
        EXPECT_EQ(z->stencil_at(3, 2), 7);
        for (auto* t : {c, resolve, z}) host_mtl_release(t);
    }
    const auto passes = dev->passes();
    // One recorded pass for each row in the order they ran, so index 4 is the row that resolves.
    ASSERT_EQ(passes.size(), std::size(rows));
    EXPECT_EQ(passes[4].samples, 4u);
    EXPECT_EQ(passes[4].color_store, host_mtl_store::store_and_resolve);
    EXPECT_EQ(dev->misuses(), 0u) << dev->last_misuse();
}

// Two draws are tested: a clear quad limited by scissor, write mask and depth-stencil state, then
// a linear blit to a format with its channels in another order.
TEST_F(HostMetal, TheClearQuadWritesInsideTheScissorUnderItsMasksAndTheBlitKeepsRowsUpright) {
    host_mtl_texture* c = texture(host_mtl_format::rgba8, 8, 8);
    host_mtl_texture* z = texture(host_mtl_format::depth32f_stencil8, 8, 8);
    host_mtl_pipeline* red_only =
        pipeline("nv_clear_v", "nv_clear_f", host_mtl_format::rgba8, k_host_mtl_write_red | k_host_mtl_write_alpha, 1,
                 host_mtl_format::depth32f_stencil8);
    host_mtl_depth_stencil_desc dd;
    dd.depth_write = true;
    dd.stencil = true;
    // Replace is set for the pass case and both fail cases, so the reference is written whichever
    // way the stencil and depth tests come out.
    dd.front.pass = dd.front.fail = dd.front.depth_fail = host_mtl_stencil_op::replace;
    dd.back = dd.front;
    host_mtl_depth_stencil* ds = dev->new_depth_stencil(dd);
    host_mtl_pass_desc pass;
    // Blue with alpha 0 is a background on which each channel tells something: red and alpha must
    // change, blue must stay, and green must stay 0 although the quad's colour has green at 1.
    pass.color = {c, nullptr, host_mtl_load::clear, host_mtl_store::store, {0, 0, 1, 0}};
    pass.depth = {z, host_mtl_load::clear, host_mtl_store::store, 1.0};
    pass.stencil = {z, host_mtl_load::clear, host_mtl_store::store, 0};
    host_mtl_command_buffer* cb = queue->command_buffer();
    host_mtl_render_encoder* e = cb->render_encoder(pass);
    e->set_viewport(0, 0, 8, 8, 0, 1);
    e->set_pipeline(red_only);
    e->set_depth_stencil(ds);
    e->set_stencil_reference(0x3C);
    // Covers columns 2 to 4 and rows 1 to 4. The checks below take the corners (2, 1) and (4, 4)
    // inside, and (5, 1) and (2, 5), the first texels past the right and lower edges.
    e->set_scissor(2, 1, 3, 4);
    // Laid out as ClearIn: four floats of colour, then the depth at byte 16. The structure is
    // aligned to 16, so it takes 32 bytes, and the last three floats are padding.
    const float in[8] = {1, 1, 1, 1, 0.5f, 0, 0, 0};
    e->set_fragment_bytes(in, sizeof in, 0);
    e->draw(host_mtl_primitive::triangle, 0, 3);
    e->end();
    run(cb);
    EXPECT_EQ(c->texel(2, 1), rgba(255, 0, 255, 255)) << "red and alpha written, blue kept";
    EXPECT_EQ(c->texel(4, 4), rgba(255, 0, 255, 255));
    EXPECT_EQ(c->texel(5, 1), rgba(0, 0, 255, 0)) << "right of the scissor";
    EXPECT_EQ(c->texel(2, 5), rgba(0, 0, 255, 0)) << "below it";
    EXPECT_EQ(z->depth_at(3, 2), 0.5f);
    EXPECT_EQ(z->stencil_at(3, 2), 0x3C);
    // Outside the scissor the depth keeps the pass's clear value, just as the colour does.
    EXPECT_EQ(z->depth_at(0, 0), 1.0f);

    // A 2 x 2 picture blitted into an 8 x 8 BGRA drawable: its top row on top.
    host_mtl_texture* src = texture(host_mtl_format::rgba8, 2, 2, 1, host_mtl_storage::shared);
    // Two red texels over two blue ones. Alpha is 9 so that the check for 255 in the drawable
    // shows the blit writes an alpha of 1 and does not carry the source's over.
    const uint32_t px[4] = {rgba(255, 0, 0, 9), rgba(255, 0, 0, 9), rgba(0, 0, 255, 9), rgba(0, 0, 255, 9)};
    src->replace_region(0, 0, 0, 2, 2, px, 8);
    host_mtl_texture* drawable = texture(host_mtl_format::bgra8, 8, 8);
    host_mtl_sampler_desc sd;
    sd.min = sd.mag = host_mtl_filter::linear;
    host_mtl_sampler* smp = dev->new_sampler(sd);
    host_mtl_pipeline* blit =
        pipeline("nv_blit_v", "nv_blit_f", host_mtl_format::bgra8, k_host_mtl_write_all, 1, host_mtl_format::invalid);
    host_mtl_pass_desc p2;
    p2.color = {drawable, nullptr, host_mtl_load::clear, host_mtl_store::store, {0, 0, 0, 1}};
    blit_pass(p2, {0, 0, 8, 8}, blit, src, smp);
    // BGRA in memory: blue, green, red, alpha; alpha is 1.
    EXPECT_EQ(drawable->texel(0, 0), rgba(0, 0, 255, 255)) << "red on top";
    EXPECT_EQ(drawable->texel(7, 7), rgba(255, 0, 0, 255)) << "blue at the bottom";
    // Row 3 has its centre at 3.5, which is 0.875 in a texture two rows high, or 0.375 of the way
    // from the first row's centre to the second's. That weighs red by 0.625 and blue by 0.375,
    // about 159 and 96. The low byte is blue here and bits 16 to 23 are red. The checks ask only
    // that both are present.
    const uint32_t mid = drawable->texel(0, 3);  // between the rows: a blend
    EXPECT_GT(mid & 0xFF, 0u);
    EXPECT_GT((mid >> 16) & 0xFF, 0u);
    // The list's type is spelled out because the objects are of different classes and a bare brace
    // list needs one common type.
    for (host_mtl_object* o : std::initializer_list<host_mtl_object*>{c, z, red_only, ds, src, drawable, smp, blit})
        host_mtl_release(o);
    EXPECT_EQ(dev->misuses(), 0u) << dev->last_misuse();
}

// The blit's sampling, one table of small pictures worked out by hand:
// each pixel's centre maps through the viewport to the texture, a linear
// filter weighs the two nearest texels (clamped to the edge) and the result
// is rounded to 8 bits, half away from zero; nearest takes the texel the
// centre falls in; pixels outside the viewport keep the load's clear. Red
// carries the values, one row or column of them.
TEST_F(HostMetal, TheBlitSamplesAtPixelCentresThroughTheViewport) {
    struct row {
        const char* what;
        bool linear;
        uint32_t tex_w, tex_h;
        std::vector<uint8_t> texels;
        double vx, vy, vw, vh;
        uint32_t out_w, out_h;
        std::vector<uint8_t> want;  // 7: the clear, outside the viewport
    };
    // In the first row pixel 1 has its centre at 1.5 of 4, so 0.75 in a texture two texels wide
    // and 0.25 past the first texel's centre: 0.25 * 255 = 63.75, stored as 64. Pixel 0 falls
    // before that centre and is clamped to 0. In the last row the viewport begins at (1, 1) with
    // one pixel a texel, so the centres coincide and even the linear filter gives 10, 20, 30, 40
    // unmixed.
    const row rows[] = {
        {"doubled across: quarter steps, 63.75 and 191.25 rounded",
         true,
         2,
         1,
         {0, 255},
         0,
         0,
         4,
         1,
         4,
         1,
         {0, 64, 191, 255}},
        {"doubled down: the rows weigh the same way", true, 1, 2, {0, 255}, 0, 0, 1, 4, 1, 4, {0, 64, 191, 255}},
        {"halved: midway between, 127.5 rounded up", true, 2, 1, {0, 255}, 0, 0, 1, 1, 1, 1, {128}},
        {"nearest, doubled", false, 2, 1, {0, 255}, 0, 0, 4, 1, 4, 1, {0, 0, 255, 255}},
        {"one to one at an offset, the rest cleared",
         true,
         2,
         2,
         {10, 20, 30, 40},
         1,
         1,
         2,
         2,
         4,
         3,
         {7, 7, 7, 7, 7, 10, 20, 7, 7, 30, 40, 7}},
    };
    // One pipeline serves all the rows, since the filter belongs to the sampler and the sizes to
    // the textures and viewport.
    host_mtl_pipeline* blit =
        pipeline("nv_blit_v", "nv_blit_f", host_mtl_format::rgba8, k_host_mtl_write_all, 1, host_mtl_format::invalid);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        host_mtl_texture* src = texture(host_mtl_format::rgba8, r.tex_w, r.tex_h, 1, host_mtl_storage::shared);
        std::vector<uint32_t> px;
        for (uint8_t v : r.texels) px.push_back(rgba(v, 0, 0, 9));
        src->replace_region(0, 0, 0, r.tex_w, r.tex_h, px.data(), r.tex_w * 4);
        host_mtl_texture* out = texture(host_mtl_format::rgba8, r.out_w, r.out_h);
        host_mtl_sampler_desc sd;
        sd.min = sd.mag = r.linear ? host_mtl_filter::linear : host_mtl_filter::nearest;
        host_mtl_sampler* smp = dev->new_sampler(sd);
        host_mtl_pass_desc pass;
        // Dividing by 255 makes the stored red byte exactly 7, a value that no row expects from
        // the blit itself.
        pass.color = {out, nullptr, host_mtl_load::clear, host_mtl_store::store, {7 / 255.0f, 0, 0, 0}};
        blit_pass(pass, {r.vx, r.vy, r.vw, r.vh}, blit, src, smp);
        // Collected row by row to match the order of want. The cast to a byte keeps the low byte
        // of the texel, which is red.
        std::vector<uint8_t> got;
        for (uint32_t y = 0; y < r.out_h; y++)
            for (uint32_t x = 0; x < r.out_w; x++) got.push_back(uint8_t(out->texel(x, y)));
        EXPECT_EQ(got, r.want);
        for (host_mtl_object* o : std::initializer_list<host_mtl_object*>{src, out, smp}) host_mtl_release(o);
    }
    host_mtl_release(blit);
    EXPECT_EQ(dev->misuses(), 0u) << dev->last_misuse();
}

// A frame read back takes a buffer of megabytes every frame, and the bytes
// of a released one serve the next of its length: they come zeroed, as a
// new buffer's do.
TEST_F(HostMetal, ABufferMadeAfterAReleasedOneOfItsLengthStartsZeroed) {
    // Two mebibytes, 2097152 bytes.
    constexpr size_t k_length = size_t(2) << 20;
    // The first round may get new memory. The second and third ask for the length just released,
    // which is when old bytes could come back.
    for (int round = 0; round < 3; round++) {
        host_mtl_buffer* b = dev->new_buffer(k_length);
        ASSERT_NE(b, nullptr);
        const uint8_t* bytes = static_cast<const uint8_t*>(b->contents());
        EXPECT_EQ(std::count(bytes, bytes + k_length, 0), std::ptrdiff_t(k_length)) << "round " << round;
        // Dirties the whole buffer before it is released. Without this the later rounds would read
        // zeros even if nothing had cleared the bytes.
        memset(b->contents(), 0xAB, k_length);
        host_mtl_release(b);
    }
    EXPECT_EQ(dev->misuses(), 0u) << dev->last_misuse();
}

TEST_F(HostMetal, OtherDrawsAreRecordedOnly) {
    host_mtl_texture* c = texture(host_mtl_format::rgba8, 4, 4);
    host_mtl_pipeline* p = pipeline("other_v", "nv_clear_f", host_mtl_format::rgba8, 15, 1, host_mtl_format::invalid);
    host_mtl_pass_desc pass;
    pass.color = {c, nullptr, host_mtl_load::clear, host_mtl_store::store, {0, 0, 0, 0}};
    host_mtl_command_buffer* cb = queue->command_buffer();
    host_mtl_render_encoder* e = cb->render_encoder(pass);
    e->set_pipeline(p);
    // The colour is opaque white, so the target's 0 proves that the draw did not run as a clear
    // quad even though the fragment function is nv_clear_f.
    const float in[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    e->set_fragment_bytes(in, sizeof in, 0);
    for (uint32_t i = 0; i < 4; i++) e->set_vertex_bytes(in, 16, i);
    e->set_cull(host_mtl_cull::back);
    e->draw(host_mtl_primitive::triangle_strip, 2, 4);
    e->end();
    run(cb);
    EXPECT_EQ(c->texel(1, 1), 0u) << "not run";
    EXPECT_EQ(dev->misuses(), 0u);
    const auto passes = dev->passes();
    ASSERT_EQ(passes.size(), 1u);
    // The log gives an inline block as its index and length, and a draw as its primitive, first
    // vertex and count. Calls are compared word for word, so a change in that wording breaks this
    // test as well as a change of order.
    EXPECT_EQ(passes[0].commands,
              (std::vector<std::string>{"pipeline " + std::to_string(p->id()), "fragment_bytes 0 32",
                                        "vertex_bytes 0 16", "vertex_bytes 1 16", "vertex_bytes 2 16",
                                        "vertex_bytes 3 16", "cull back", "draw triangle_strip 2 4"}));
    // One fragment block followed by four vertex blocks, as they were set above.
    ASSERT_EQ(passes[0].bytes.size(), 5u) << "each inline block kept in call order";
    EXPECT_EQ(passes[0].bytes[0].size(), 32u);
    EXPECT_EQ(memcmp(passes[0].bytes[0].data(), in, 32), 0);
    host_mtl_release(c);
    host_mtl_release(p);
}

TEST_F(HostMetal, BlitsCopyRegionsAndMakeMipmapChains) {
    host_mtl_texture_desc d;
    // A 4 x 2 texture halves to 2 x 1 and then 1 x 1, hence three levels. Storage is shared
    // because the test writes and reads the texture from the CPU.
    d.format = host_mtl_format::rgba8, d.width = 4, d.height = 2, d.levels = 3, d.storage = host_mtl_storage::shared;
    host_mtl_texture* t = dev->new_texture(d);
    ASSERT_NE(t, nullptr);
    std::vector<uint32_t> px(8);
    // Red is ten times the texel's index, with the index counted as y * 4 + x, so a red value
    // tells which texel it came from.
    for (uint32_t i = 0; i < 8; i++) px[i] = rgba(uint8_t(i * 10), uint8_t(200 - i), 0, 255);
    t->replace_region(0, 0, 0, 4, 2, px.data(), 16);
    host_mtl_buffer* b = dev->new_buffer(3 * 32);
    host_mtl_command_buffer* cb = queue->command_buffer();
    host_mtl_blit_encoder* blit = cb->blit_encoder();
    // The copy starts at byte 8, so its first row lands in words 2 and 3, and the second, 32 bytes
    // on, in words 10 and 11. The source texels are (1, 0), (2, 0), (1, 1) and (2, 1), which are
    // px[1], px[2], px[5] and px[6].
    blit->copy_to_buffer(t, 1, 0, 2, 2, b, 8, 32);  // 2 x 2 from (1, 0), rows 32 apart
    blit->generate_mipmaps(t);
    blit->end();
    run(cb);
    const uint32_t* out = static_cast<const uint32_t*>(b->contents());
    EXPECT_EQ(out[2], px[1]);
    EXPECT_EQ(out[3], px[2]);
    EXPECT_EQ(out[10], px[5]);
    EXPECT_EQ(out[11], px[6]);
    // Level 1 (2 x 1) averages 2 x 2 boxes, level 2 (1 x 1) the rest.
    EXPECT_EQ(t->texel(0, 0, 1) & 0xFF, (0u + 10 + 40 + 50 + 2) / 4);
    EXPECT_EQ(t->texel(1, 0, 1) & 0xFF, (20u + 30 + 60 + 70 + 2) / 4);
    // The + 2 rounds each division by 4 to nearest. Level 1 holds 102 / 4 = 25 and 182 / 4 = 45.
    // It has a single row, so each of its texels counts twice in the last box: (50 + 90 + 2) / 4 =
    // 35. The average is of the rounded values of level 1, not of the original texels.
    EXPECT_EQ(t->texel(0, 0, 2) & 0xFF, (((0u + 10 + 40 + 50 + 2) / 4) * 2 + (20u + 30 + 60 + 70 + 2) / 4 * 2 + 2) / 4);
    EXPECT_EQ(dev->blits().size(), 2u);
    host_mtl_release(t);
    host_mtl_release(b);
    EXPECT_EQ(dev->misuses(), 0u) << dev->last_misuse();
}

TEST_F(HostMetal, LibrariesCompileWhenBracesBalanceAndNameTheirFunctions) {
    // The found column is about whole names of entry points: ff is not f, and a use of f inside a
    // body does not declare it. The fourth text has as many closing braces as opening ones but
    // closes first, so counting them alone would not be enough to refuse it.
    struct row {
        const char* source;
        const char* function;
        bool library, found;
    } rows[] = {
        {"vertex float4 f(uint v) { return 0; }", "f", true, true},
        {"vertex float4 f (uint v) { if (v) { return 1; } return 0; }", "f", true, true},
        {"vertex float4 f(uint v) { return 0; ", "f", false, false},
        {"vertex float4 f(uint v) } return 0; {", "f", false, false},
        {"vertex float4 ff(uint v) { return 0; }", "f", true, false},
        {"vertex float4 g(uint v) { return f; }", "f", true, false},
        // A helper function is no entry point of the library.
        {"float4 f(uint v) { return 0; }\nvertex float4 g(uint v) { return f(v); }", "f", true, false},
        {"", "f", false, false},
    };
    for (const row& r : rows) {
        std::string error;
        host_mtl_compile_options o;
        o.preserve_invariance = true;
        host_mtl_library* l = dev->new_library(r.source, o, &error);
        EXPECT_EQ(l != nullptr, r.library) << r.source;
        // A refused text must leave a message, and there is then no library to query or release.
        if (!l) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_TRUE(l->options().preserve_invariance);
        host_mtl_function* f = l->new_function(r.function);
        EXPECT_EQ(f != nullptr, r.found) << r.source;
        // Null in the rows where the name is not found; releasing null does nothing harmful here
        // and keeps the loop plain.
        host_mtl_release(f);
        host_mtl_release(l);
    }
}

// Each action breaks one rule and must raise the misuse count by exactly one. The objects are
// chosen so that no second rule is broken in passing.
TEST_F(HostMetal, TheDebugLayerReportsMisuse) {
    host_mtl_texture* priv = texture(host_mtl_format::rgba8, 4, 4);
    host_mtl_buffer* pbuf = dev->new_buffer(64, host_mtl_storage::private_);
    host_mtl_buffer* small = dev->new_buffer(16);
    // The only one of the three pipelines that fits the pass used below, which has one sample and
    // an rgba8 target. The next two each differ from it in one property.
    host_mtl_pipeline* one =
        pipeline("nv_clear_v", "nv_clear_f", host_mtl_format::rgba8, 15, 1, host_mtl_format::invalid);
    host_mtl_pipeline* four =
        pipeline("nv_clear_v", "nv_clear_f", host_mtl_format::rgba8, 15, 4, host_mtl_format::invalid);
    host_mtl_pipeline* bgra =
        pipeline("nv_clear_v", "nv_clear_f", host_mtl_format::bgra8, 15, 1, host_mtl_format::invalid);
    // Released at once but the pointer is kept, so that a row below can name a dead texture. It is
    // left out of the releases at the end for that reason.
    host_mtl_texture* gone = texture(host_mtl_format::rgba8, 4, 4);
    host_mtl_release(gone);
    uint8_t bytes[64] = {};
    struct row {
        const char* what;
        std::function<void(host_mtl_render_encoder*)> act;
    };
    // The numbers just miss their limits. The scissor reaches column 2 + 3 = 5 in a target four
    // wide, offset 2 is no multiple of 4, and offset 20 lies past the 16 bytes of the small
    // buffer.
    const row rows[] = {
        {"CPU write of private storage",
         [&](host_mtl_render_encoder*) { priv->replace_region(0, 0, 0, 1, 1, bytes, 4); }},
        {"CPU read of private storage", [&](host_mtl_render_encoder*) { EXPECT_EQ(pbuf->contents(), nullptr); }},
        {"a pipeline of other samples", [&](host_mtl_render_encoder* e) { e->set_pipeline(four); }},
        {"a pipeline of another format", [&](host_mtl_render_encoder* e) { e->set_pipeline(bgra); }},
        {"a scissor outside", [&](host_mtl_render_encoder* e) { e->set_scissor(2, 0, 3, 4); }},
        {"an unaligned offset", [&](host_mtl_render_encoder* e) { e->set_vertex_buffer(small, 2, 0); }},
        {"an offset beyond", [&](host_mtl_render_encoder* e) { e->set_fragment_buffer(small, 20, 1); }},
        {"an index read beyond",
         [&](host_mtl_render_encoder* e) {
             // The fitting pipeline is set first so that the index read is the one thing wrong
             // with the draw.
             e->set_pipeline(one);
             // The false selects 16-bit indices: nine of them take 18 bytes, and the buffer has
             // 16.
             e->draw_indexed(host_mtl_primitive::triangle, 9, false, small, 0);
         }},
        {"use after release", [&](host_mtl_render_encoder* e) { e->set_fragment_texture(gone, 0); }},
        {"used after its end",
         [&](host_mtl_render_encoder* e) {
             e->end();
             e->set_cull(host_mtl_cull::none);
         }},
    };
    // A new command buffer and encoder for each row, so that the state set by one misuse does not
    // carry into the next.
    for (const row& r : rows) {
        host_mtl_pass_desc pass;
        pass.color = {priv, nullptr, host_mtl_load::clear, host_mtl_store::store, {0, 0, 0, 0}};
        host_mtl_command_buffer* cb = queue->command_buffer();
        host_mtl_render_encoder* e = cb->render_encoder(pass);
        ASSERT_NE(e, nullptr) << r.what;
        // Taken after the encoder is made and before the action, so only the action's own reports
        // are counted.
        const uint32_t before = dev->misuses();
        r.act(e);
        EXPECT_EQ(dev->misuses(), before + 1) << r.what;
        // The last row has ended the encoder itself, and a second end is avoided.
        if (!e->ended()) e->end();
        run(cb);
    }
    // A copy beyond its buffer, on a blit encoder.
    host_mtl_command_buffer* cb = queue->command_buffer();
    host_mtl_blit_encoder* blit = cb->blit_encoder();
    const uint32_t before = dev->misuses();
    // Four rows of 16 bytes need 64, against a buffer of 16.
    blit->copy_to_buffer(priv, 0, 0, 4, 4, small, 0, 16);
    EXPECT_EQ(dev->misuses(), before + 1);
    blit->end();
    run(cb);
    for (host_mtl_object* o : std::initializer_list<host_mtl_object*>{priv, pbuf, small, one, four, bgra})
        host_mtl_release(o);
}

// A rule applies to a text that contains its name, with a delay in microseconds and a flag for
// failure. The plain text names neither rule and compiles untouched, so it can be used to count.
TEST_F(HostMetal, CompilesAreCountedFromAnyThreadAndTakeInjectedDelaysAndFailures) {
    constexpr const char* k_ok = "vertex float4 a_v(uint v) { return 0; }\n";
    constexpr const char* k_slow = "vertex float4 slow_v(uint v) { return 0; }\n";
    constexpr const char* k_bad = "vertex float4 bad_v(uint v) { return 0; }\n";
    dev->add_compile_rule("slow_v", 20000, false);
    dev->add_compile_rule("bad_v", 0, true);
    const uint64_t before = dev->compiles();
    std::vector<std::thread> threads;
    // Four threads add to it, hence the atomic. It counts libraries really made, while the
    // device's own counter counts compiles asked for.
    std::atomic<int> made{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; i++) {
                std::string error;
                host_mtl_library* l = dev->new_library(k_ok, {}, &error);
                if (l) made++;
                host_mtl_release(l);
            }
        });
    // The threads are joined before either count is read; 4 threads of 25 compiles make 100.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(made.load(), 100);
    EXPECT_EQ(dev->compiles(), before + 100);

    host_mtl_compile_options options;
    options.fast_math = false;
    options.preserve_invariance = true;
    std::string error;
    // The rule's 20000 microseconds are 20000000 nanoseconds, the lower bound below. There is no
    // upper bound, since a busy machine may take longer.
    const uint64_t t0 = host_monotonic_ns();
    host_mtl_library* slow = dev->new_library(k_slow, options, &error);
    EXPECT_GE(host_monotonic_ns() - t0, 20000000u) << "the delay of a text naming slow_v";
    ASSERT_NE(slow, nullptr);
    EXPECT_FALSE(slow->options().fast_math);
    EXPECT_TRUE(dev->last_compile_options().preserve_invariance);
    host_mtl_function* fn = slow->new_function("slow_v");
    EXPECT_NE(fn, nullptr);
    EXPECT_EQ(slow->new_function("absent_v"), nullptr);
    EXPECT_EQ(dev->new_library(k_bad, {}, &error), nullptr);
    EXPECT_NE(error.find("error"), std::string::npos) << error;
    // The hundred from the threads, the slow one and the refused one.
    EXPECT_EQ(dev->compiles(), before + 102) << "a failed compile counts too";
    // The same text that has just failed compiles once the rules are cleared, which shows that the
    // refusal came from the rule and not from the source.
    dev->clear_compile_rules();
    host_mtl_library* fine = dev->new_library(k_bad, {}, &error);
    EXPECT_NE(fine, nullptr) << "the rules are gone";
    for (host_mtl_object* o : std::initializer_list<host_mtl_object*>{slow, fn, fine}) host_mtl_release(o);
}

// Compiles asked for asynchronously run on the device's own worker, in the
// order asked, each handing its library (or its error) to its handler
// there; a held worker starts none until released; a device that goes
// finishes what was asked first.
TEST_F(HostMetal, AsynchronousCompilesRunOnTheDevicesWorkerInOrderAndCanBeHeld) {
    struct done {
        int order;
        std::thread::id thread;
        bool library, has_function;
        std::string error;
    };
    // Guards the vector, which is filled on the worker's thread. The test reads it without the
    // lock only after waiting for the compiles or after the device is gone.
    std::mutex mu;
    std::vector<done> seen;
    auto ask = [&](host_mtl_device& d, const char* source, int order) {
        // The order number is captured by value because this lambda's parameter is gone by the
        // time the handler runs. The vector and mutex are captured by reference and must outlive
        // each compile asked for.
        d.new_library_async(source, {}, [&, order](host_mtl_library* l, const std::string& error) {
            host_mtl_function* f = l ? l->new_function("a_v") : nullptr;
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back({order, std::this_thread::get_id(), l != nullptr, f != nullptr, error});
            // Only the function is the handler's to release. The library is let go by the worker
            // afterwards, and the live count of 0 further down would fail if the handler kept it.
            host_mtl_release(f);
        });
    };
    dev->add_compile_rule("bad_v", 0, true);
    const uint64_t before = dev->compiles();
    // Held before the first request, so none can start before the pending count is read.
    dev->hold_compiles();
    ask(*dev, "vertex float4 a_v(uint v) { return 0; }\n", 0);
    ask(*dev, "vertex float4 bad_v(uint v) { return 0; }\n", 1);
    // The closing brace is left out so that this compile fails on its own text, while the one
    // before it fails through the injected rule. The two error messages are told apart below.
    ask(*dev, "vertex float4 a_v(uint v) { return 0; \n", 2);
    // Gives a worker that ignored the hold time to start something. The count of compiles would
    // then differ from the one taken before.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dev->compiles_pending(), 3u);
    EXPECT_EQ(dev->compiles(), before) << "a held worker starts nothing";
    dev->release_compiles();
    // Returns when nothing is pending, and only then are the results read.
    dev->wait_compiles();
    EXPECT_EQ(dev->compiles_pending(), 0u);
    EXPECT_EQ(dev->compiles(), before + 3);
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(seen[i].order, i);
        EXPECT_NE(seen[i].thread, std::this_thread::get_id()) << "on the worker";
        EXPECT_EQ(seen[i].thread, seen[0].thread) << "one worker";
    }
    EXPECT_TRUE(seen[0].library && seen[0].has_function);
    EXPECT_TRUE(seen[0].error.empty());
    EXPECT_FALSE(seen[1].library);
    EXPECT_NE(seen[1].error.find("failure injected"), std::string::npos) << seen[1].error;
    EXPECT_FALSE(seen[2].library);
    EXPECT_NE(seen[2].error.find("unbalanced braces"), std::string::npos) << seen[2].error;
    EXPECT_EQ(dev->live(host_mtl_kind::library), 0u) << "the worker let each library go after its handler";

    // Held compiles of a device that goes still reach their handlers.
    seen.clear();
    {
        // The block ends with the compile still held, so it is the device's destruction that has
        // to run it. The vector and mutex are declared outside and are still there when the
        // handler is called.
        host_mtl_device brief("brief GPU", {});
        brief.hold_compiles();
        ask(brief, "vertex float4 a_v(uint v) { return 0; }\n", 7);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].library && seen[0].has_function);
}

// Each making the back end asks of a compiled library can be made to fail
// by name: the text (a compile rule), one function, one pipeline.
TEST_F(HostMetal, FailuresAreInjectedPerLibraryFunctionOrPipeline) {
    constexpr const char* k_text = "vertex float4 one_v(uint v) { return 0; }\nfragment float4 one_f() { return 0; }\n";
    struct row {
        const char* what;
        std::function<void()> inject;
        bool library, vertex, fragment, pipeline;
    };
    // Each row tells how far the making gets. A compile rule stops everything, a refused function
    // leaves the library and the vertex function, and a refused pipeline leaves both functions.
    // The last row refuses a name the pipeline does not use and must change nothing.
    const row rows[] = {
        {"nothing injected", [] {}, true, true, true, true},
        {"the library", [&] { dev->add_compile_rule("one_f", 0, true); }, false, false, false, false},
        {"one function", [&] { dev->refuse_function("one_f"); }, true, true, false, false},
        {"a pipeline of that function", [&] { dev->refuse_pipeline("one_f"); }, true, true, true, false},
        {"a pipeline of another function", [&] { dev->refuse_pipeline("two_f"); }, true, true, true, true},
    };
    for (const row& r : rows) {
        // Withdraws refused functions and pipelines as well as compile rules: the row after the
        // refused function expects to find one_f again.
        dev->clear_compile_rules();
        r.inject();
        std::string error;
        host_mtl_library* l = dev->new_library(k_text, {}, &error);
        EXPECT_EQ(l != nullptr, r.library) << r.what;
        host_mtl_pipeline_desc d;
        d.vertex = l ? l->new_function("one_v") : nullptr;
        d.fragment = l ? l->new_function("one_f") : nullptr;
        EXPECT_EQ(d.vertex != nullptr, r.vertex) << r.what;
        EXPECT_EQ(d.fragment != nullptr, r.fragment) << r.what;
        // Asked for only when both functions exist, so a row that loses a function counts as
        // having no pipeline without making a pipeline of null.
        host_mtl_pipeline* p = d.vertex && d.fragment ? dev->new_pipeline(d, &error) : nullptr;
        EXPECT_EQ(p != nullptr, r.pipeline) << r.what;
        // Only in the row where the functions exist and the pipeline is refused does the message
        // come from the pipeline, and it must name the function at fault.
        if (r.fragment && !r.pipeline) {
            EXPECT_NE(error.find("one_f"), std::string::npos) << error;
        }
        for (host_mtl_object* o : std::initializer_list<host_mtl_object*>{p, d.vertex, d.fragment, l})
            host_mtl_release(o);
    }
    dev->clear_compile_rules();
    std::string error;
    host_mtl_library* l = dev->new_library(k_text, {}, &error);
    host_mtl_function* f = l->new_function("one_f");
    EXPECT_NE(f, nullptr) << "the rules are gone";
    for (host_mtl_object* o : std::initializer_list<host_mtl_object*>{f, l}) host_mtl_release(o);
}

// A translated pair as the emitters write it: the vertex function reads
// vertex buffers 0-3 (two of them structures), the fragment function a
// structure at buffer 0, a texture and its sampler and a multisample
// texture; another fragment function names texture and sampler 5.
constexpr const char* k_program =
    "struct Block { float4 a; float3 b[2]; float c; };\n"  // 64 bytes: a 0, b 16 (16 each), c 48, rounded to 16
    "struct Table { uint n; float4 v[2]; };\n"             // 48 bytes
    "struct Out { float4 position [[position]]; float4 colour; };\n"
    "vertex Out prog_v(uint vid [[vertex_id]], const device float* vb [[buffer(0)]],\n"
    "                  constant float4* c [[buffer(1)]], constant Block& U [[buffer(2)]],\n"
    "                  constant Table& A [[buffer(3)]]) { Out o; return o; }\n"
    "fragment float4 prog_f(Out in [[stage_in]], constant Block& F [[buffer(0)]],\n"
    "                       texture2d<float> t0 [[texture(0)]], sampler s0 [[sampler(0)]],\n"
    "                       texture2d_ms<float> m1 [[texture(1)]]) { return in.colour; }\n"
    "fragment float4 far_f(Out in [[stage_in]], texture2d<float> t5 [[texture(5)]],\n"
    "                      sampler s5 [[sampler(5)]]) { return 0; }\n";

// Each misuse of a draw is refused with its message, and the draw is
// neither run nor recorded; what the functions declare bound and fit draws.
TEST_F(HostMetal, ADrawFindsWhatItsFunctionsDeclareBoundAndFit) {
    std::string error;
    host_mtl_library* l = dev->new_library(k_program, {}, &error);
    ASSERT_NE(l, nullptr) << error;
    host_mtl_function* v = l->new_function("prog_v");
    host_mtl_function* f = l->new_function("prog_f");
    host_mtl_function* far = l->new_function("far_f");
    ASSERT_TRUE(v && f && far);
    host_mtl_pipeline_desc d;
    // One descriptor is used twice with only the fragment function changed, so the two pipelines
    // differ in nothing else.
    d.vertex = v, d.fragment = f;
    host_mtl_pipeline* p = dev->new_pipeline(d, &error);
    d.fragment = far;
    host_mtl_pipeline* p_far = dev->new_pipeline(d, &error);
    ASSERT_TRUE(p && p_far) << error;
    host_mtl_texture* c = texture(host_mtl_format::rgba8, 4, 4);
    host_mtl_texture* t = texture(host_mtl_format::rgba8, 4, 4);
    host_mtl_texture* ms = texture(host_mtl_format::rgba8, 4, 4, 4);
    // Render-target usage alone, unlike the fixture's textures, so that sampling it can be refused
    // for its usage.
    host_mtl_texture_desc td;
    td.usage = k_host_mtl_render_target;
    host_mtl_texture* unread = dev->new_texture(td);
    host_mtl_sampler* s = dev->new_sampler({});
    host_mtl_buffer* vertices = dev->new_buffer(64);  // 16 floats
    host_mtl_buffer* indices = dev->new_buffer(64);
    host_mtl_buffer* big = dev->new_buffer(128);
    ASSERT_TRUE(unread && s && vertices && indices && big);
    // The highest index is 15. With one float a vertex that needs 16 * 4 = 64 bytes, the exact
    // length of the vertex buffer, so the draw fits from offset 0.
    const uint32_t idx[6] = {0, 1, 2, 0, 2, 15};
    memcpy(indices->contents(), idx, sizeof idx);
    const uint8_t block[64] = {};
    const auto id = [](host_mtl_object* o) { return std::to_string(o->id()); };
    // Everything the pair declares, bound as the back end binds it.
    const auto bind_all = [&](host_mtl_render_encoder* e) {
        // Vertex buffers 0 to 3 and the fragment's buffer, texture, sampler and multisample
        // texture. The inline blocks have just the sizes of their structures, 64 and 48 bytes, so
        // a row that sets a few bytes less falls short.
        e->set_vertex_buffer(vertices, 0, 0);
        e->set_vertex_buffer(big, 0, 1);
        e->set_vertex_bytes(block, 64, 2);
        e->set_vertex_bytes(block, 48, 3);
        e->set_fragment_bytes(block, 64, 0);
        e->set_fragment_texture(t, 0);
        e->set_fragment_sampler(s, 0);
        e->set_fragment_texture(ms, 1);
    };
    struct row {
        const char* what;
        std::function<void(host_mtl_render_encoder*)> change;  // after bind_all
        uint32_t misuses;
        std::string message;  // in the last misuse
        bool far = false;     // drawn with far_f
        uint32_t indexed = 0;
    };
    // A row changes one binding from the complete set, so its message can come from that change.
    // The offsets into the 128-byte buffer show the limit: from 80 there are 48 bytes left and
    // Block needs 64, while from 64 there are exactly enough.
    const row rows[] = {
        {"everything bound", [](host_mtl_render_encoder*) {}, 0, ""},
        {"vertex buffer 1 unbound", [&](host_mtl_render_encoder* e) { e->set_vertex_buffer(nullptr, 0, 1); }, 1,
         "draw with prog_v: vertex buffer 1 (c) is not bound"},
        {"a block short of its structure", [&](host_mtl_render_encoder* e) { e->set_vertex_bytes(block, 60, 2); }, 1,
         "draw with prog_v: vertex buffer 2 (U, Block&) holds 60 bytes of its 64"},
        {"the table short of its structure", [&](host_mtl_render_encoder* e) { e->set_vertex_bytes(block, 44, 3); }, 1,
         "vertex buffer 3 (A, Table&) holds 44 bytes of its 48"},
        {"a buffer whose offset leaves too little",
         [&](host_mtl_render_encoder* e) { e->set_fragment_buffer(big, 80, 0); }, 1,
         "draw with prog_f: fragment buffer 0 (F, Block&) holds 48 bytes of its 64"},
        {"a buffer whose offset leaves enough", [&](host_mtl_render_encoder* e) { e->set_fragment_buffer(big, 64, 0); },
         0, ""},
        {"texture 0 unbound", [&](host_mtl_render_encoder* e) { e->set_fragment_texture(nullptr, 0); }, 1,
         "draw with prog_f: fragment texture 0 (t0) is not bound"},
        {"sampler 0 unbound", [&](host_mtl_render_encoder* e) { e->set_fragment_sampler(nullptr, 0); }, 1,
         "draw with prog_f: fragment sampler 0 (s0) is not bound"},
        {"a multisample texture for a texture2d", [&](host_mtl_render_encoder* e) { e->set_fragment_texture(ms, 0); },
         1, "fragment texture 0 (t0, texture2d<float>): texture " + id(ms) + " is not of the declared type"},
        {"a single-sample texture for a texture2d_ms",
         [&](host_mtl_render_encoder* e) { e->set_fragment_texture(t, 1); }, 1,
         "fragment texture 1 (m1, texture2d_ms<float>): texture " + id(t) + " is not of the declared type"},
        {"a texture without shader-read usage", [&](host_mtl_render_encoder* e) { e->set_fragment_texture(unread, 0); },
         1, "texture " + id(unread) + " has no shader-read usage"},
        {"the pass's own attachment", [&](host_mtl_render_encoder* e) { e->set_fragment_texture(c, 0); }, 1,
         "fragment texture 0 (t0, texture2d<float>): texture " + id(c) + " is an attachment of this pass"},
        // A fragment text whose binding index is wrong: the draws bind
        // textures and samplers 0-3.
        {"a function naming texture and sampler 5",
         [&](host_mtl_render_encoder* e) {
             // Fills indices 0 to 3 and leaves 5 empty. The texture and the sampler are each
             // reported, which makes two misuses, and the sampler's message is the later one that
             // last_misuse keeps.
             for (uint32_t i = 0; i < 4; i++) e->set_fragment_texture(t, i), e->set_fragment_sampler(s, i);
         },
         2, "draw with far_f: fragment sampler 5 (s5) is not bound", true},
        {"indices within the vertices", [](host_mtl_render_encoder*) {}, 0, "", false, 6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Drops the passes of earlier rows, so that the log holds exactly one pass when it is read
        // below.
        dev->forget_log();
        host_mtl_pass_desc pass;
        pass.color = {c, nullptr, host_mtl_load::clear, host_mtl_store::store, {0, 0, 0, 0}};
        host_mtl_command_buffer* cb = queue->command_buffer();
        host_mtl_render_encoder* e = cb->render_encoder(pass);
        e->set_pipeline(r.far ? p_far : p);
        bind_all(e);
        r.change(e);
        // Taken after the bindings are made, so the difference counts what the draw itself
        // reports.
        const uint32_t before = dev->misuses();
        if (r.indexed)
            e->draw_indexed(host_mtl_primitive::triangle, r.indexed, true, indices, 0);
        else
            e->draw(host_mtl_primitive::triangle, 0, 3);
        EXPECT_EQ(dev->misuses() - before, r.misuses);
        if (r.misuses) {
            EXPECT_NE(dev->last_misuse().find(r.message), std::string::npos) << dev->last_misuse();
        }
        if (r.indexed) {
            // A vertex buffer that ends before the last index's vertex.
            e->set_vertex_buffer(vertices, 8, 0);
            // From offset 8 the vertex buffer has 56 bytes left, or 14 floats, while index 15
            // needs the sixteenth. The first indexed draw, from offset 0, reported nothing.
            e->draw_indexed(host_mtl_primitive::triangle, r.indexed, true, indices, 0);
            EXPECT_EQ(dev->misuses() - before, 1u) << "index 15 lies beyond the 56 bytes from offset 8";
        }
        e->end();
        run(cb);
        const auto passes = dev->passes();
        ASSERT_EQ(passes.size(), 1u);
        size_t draws = 0;
        // Counts the commands that begin with the word draw, which takes in indexed draws too.
        for (const std::string& command : passes[0].commands) draws += command.rfind("draw", 0) == 0;
        // The indexed row expects two although its second draw was reported: an index past the
        // vertices is a misuse that still leaves the draw in the log, unlike a missing or unfit
        // binding, which keeps it out.
        EXPECT_EQ(draws, r.misuses ? 0u : r.indexed ? 2u : 1u) << "a refused draw is not recorded";
        if (r.indexed) {
            ASSERT_EQ(passes[0].indices.size(), 2u);
            // The indices are kept as values for each draw, widened or not, so a test can compare
            // them without the index buffer.
            EXPECT_EQ(passes[0].indices[0], std::vector<uint32_t>(idx, idx + 6));
        }
    }
    for (host_mtl_object* o :
         std::initializer_list<host_mtl_object*>{l, v, f, far, p, p_far, c, t, ms, unread, s, vertices, indices, big})
        host_mtl_release(o);
}

// A pipeline takes a vertex function in its vertex slot and a fragment
// function in its fragment slot, and the attachments' formats must take
// what the fragment function writes.
TEST_F(HostMetal, APipelineTakesFunctionsOfTheirKindWhoseOutputsFitItsFormats) {
    // The fragment functions differ in what they write: colour 0, colour 0 with depth, colour 1
    // alone, an integer colour, or nothing. The helper has no vertex or fragment keyword and so
    // cannot be looked up.
    constexpr const char* k_text =
        "struct Both { float4 c [[color(0)]]; float d [[depth(any)]]; };\n"
        "struct Second { float4 c [[color(1)]]; };\n"
        "vertex float4 kv(uint v [[vertex_id]]) { return 0; }\n"
        "fragment float4 kf() { return 0; }\n"
        "fragment Both kd() { Both b; return b; }\n"
        "fragment Second k1() { Second s; return s; }\n"
        "fragment int4 ki() { return 0; }\n"
        "fragment void kn() {}\n"
        "static float4 helper(float4 x) { return x; }\n";
    std::string error;
    host_mtl_library* l = dev->new_library(k_text, {}, &error);
    ASSERT_NE(l, nullptr) << error;
    EXPECT_EQ(l->new_function("helper"), nullptr) << "a helper is no entry point";
    // Within this test the name rgba is a format and hides the packing function above.
    constexpr host_mtl_format rgba = host_mtl_format::rgba8, none = host_mtl_format::invalid,
                              zs = host_mtl_format::depth32f_stencil8;
    // The accepted rows show what is allowed to differ: a float4 may go to the two-channel rg8, a
    // pipeline may have no fragment function, and a function that writes nothing needs no colour
    // format. A depth attachment also does not oblige the fragment function to write depth.
    struct row {
        const char* vertex;
        const char* fragment;  // null: none
        host_mtl_format color, depth;
        const char* refused;  // in the error, or null when made
    } rows[] = {
        {"kv", "kf", rgba, none, nullptr},
        {"kv", "kf", host_mtl_format::rg8, none, nullptr},
        {"kv", "kd", rgba, zs, nullptr},
        {"kv", "kn", none, none, nullptr},
        {"kv", nullptr, rgba, zs, nullptr},
        {"kf", "kf", rgba, none, "kf is a fragment function, not a vertex function"},
        {"kv", "kv", rgba, none, "kv is a vertex function, not a fragment function"},
        {"kv", "kd", rgba, none, "kd writes depth, but the pipeline has no depth format"},
        {"kv", "k1", rgba, none, "k1 writes a colour beyond attachment 0"},
        {"kv", "ki", rgba, none, "ki writes an integer colour 0 into a normalised format"},
        {"kv", "kf", none, none, "kf writes colour 0, but the pipeline gives attachment 0 no format"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.vertex) + " + " + (r.fragment ? r.fragment : "none"));
        host_mtl_pipeline_desc d;
        d.vertex = l->new_function(r.vertex);
        d.fragment = r.fragment ? l->new_function(r.fragment) : nullptr;
        ASSERT_NE(d.vertex, nullptr);
        d.color = r.color;
        d.depth = d.stencil = r.depth;
        // Cleared so that a message left by the previous row cannot satisfy the search below.
        error.clear();
        host_mtl_pipeline* p = dev->new_pipeline(d, &error);
        if (r.refused) {
            EXPECT_EQ(p, nullptr);
            EXPECT_NE(error.find(r.refused), std::string::npos) << error;
        } else {
            EXPECT_NE(p, nullptr) << error;
        }
        host_mtl_release(p);
        host_mtl_release(d.vertex);
        host_mtl_release(d.fragment);
    }
    host_mtl_release(l);
}

// What the stand-in reads of a text: its entry points, what they bind with
// MSL's sizes, and the texts whose entry points it cannot take.
TEST_F(HostMetal, ALibraryReadsItsEntryPointsAndRefusesWhatNoDeviceWouldTake) {
    constexpr const char* k_layout =
        "typedef float4 vec4;\n"
        "struct S { float3 a; float b; float2x2 m; int c[3]; };\n"  // a 0, b 16, m 24 (8-aligned), c 40: 52 -> 64
        "struct T { S s; vec4 v; bool f; };\n"                      // s 0, v 64, f 80: 81 -> 96
        "fragment float4 f(constant S& s [[buffer(1)]], constant T& t [[buffer(2)]], constant float3& x "
        "[[buffer(3)]],\n"
        "                  device float2* p [[buffer(4)]], texture2d<float, access::sample> a [[texture(3)]],\n"
        "                  depth2d<float> z [[texture(4)]], sampler q [[sampler(7)]]) { return 0; }\n";
    std::string error;
    host_mtl_library* l = dev->new_library(k_layout, {}, &error);
    ASSERT_NE(l, nullptr) << error;
    ASSERT_EQ(l->entries().size(), 1u);
    // A reference into the library's own list, so the library is released only after the last
    // check on it.
    const host_msl_entry& e = l->entries()[0];
    EXPECT_EQ(e.kind, host_msl_kind::fragment);
    EXPECT_EQ(e.colors, 1u);
    ASSERT_EQ(e.arguments.size(), 7u);
    // The size is what a binding must hold at least: a whole structure or value for a reference,
    // with float3 taking 16 bytes, and 0 for a pointer, whose extent the text does not give.
    // Textures and samplers have 0 as well. The type is compared as written but without the space
    // after the comma.
    const struct {
        host_msl_binding binding;
        uint32_t index;
        const char* type;
        uint64_t size;
        host_msl_texture texture;
    } want[] = {
        {host_msl_binding::buffer, 1, "S&", 64, host_msl_texture::none},
        {host_msl_binding::buffer, 2, "T&", 96, host_msl_texture::none},
        {host_msl_binding::buffer, 3, "float3&", 16, host_msl_texture::none},
        {host_msl_binding::buffer, 4, "float2*", 0, host_msl_texture::none},
        {host_msl_binding::texture, 3, "texture2d<float,access::sample>", 0, host_msl_texture::tex2d},
        {host_msl_binding::texture, 4, "depth2d<float>", 0, host_msl_texture::depth2d},
        {host_msl_binding::sampler, 7, "sampler", 0, host_msl_texture::none},
    };
    for (size_t i = 0; i < 7; i++) {
        SCOPED_TRACE(e.arguments[i].name);
        EXPECT_EQ(e.arguments[i].binding, want[i].binding);
        EXPECT_EQ(e.arguments[i].index, want[i].index);
        EXPECT_EQ(e.arguments[i].type, want[i].type);
        EXPECT_EQ(e.arguments[i].size, want[i].size);
        EXPECT_EQ(e.arguments[i].texture, want[i].texture);
    }
    host_mtl_release(l);
    // The limits are tested at the first index past them: buffers go from 0 to 30 and samplers
    // from 0 to 15. The other rows are unknown types, an index used twice, types that do not fit
    // their attribute, and a function defined twice.
    struct row {
        const char* source;
        const char* error;
    } rows[] = {
        {"vertex float4 v(constant Missing& m [[buffer(0)]]) { return 0; }", "unknown type name 'Missing'"},
        {"vertex float4 v(constant float4* c [[buffer(31)]]) { return 0; }", "[[buffer(31)]] is beyond the limit"},
        {"fragment float4 f(sampler s [[sampler(16)]]) { return 0; }", "[[sampler(16)]] is beyond the limit"},
        {"vertex float4 v(constant float4* a [[buffer(1)]], constant float* b [[buffer(1)]]) { return 0; }",
         "'b' and 'a' both at [[buffer(1)]]"},
        {"fragment float4 f(texture3d<float> t [[texture(0)]]) { return 0; }", "is of type 'texture3d', no texture"},
        {"fragment float4 f(float4 t [[sampler(0)]]) { return 0; }", "is of type 'float4', not sampler"},
        {"vertex float4 v(constant float4 c [[buffer(0)]]) { return 0; }", "neither a pointer nor a reference"},
        {"vertex float4 v() { return 0; }\nvertex float4 v() { return 1; }", "redefinition of 'v'"},
        {"fragment Missing f() { return 0; }", "unknown type name 'Missing'"},
    };
    for (const row& r : rows) {
        error.clear();
        EXPECT_EQ(dev->new_library(r.source, {}, &error), nullptr) << r.source;
        EXPECT_NE(error.find(r.error), std::string::npos) << r.source << ": " << error;
    }

    // Every cut of a text is read or refused, never read beyond its end
    // (the address checker's builds see that).
    const std::string text = k_layout;
    // Includes the empty text and the whole one. A cut may happen to be readable, so the test does
    // not say which are; it asks that a refusal gives a reason and a success gives none.
    for (size_t n = 0; n <= text.size(); n++) {
        std::vector<host_msl_entry> entries;
        std::string why;
        // The cut is a string of its own with n characters, so a read past its end leaves its
        // storage and is not hidden by the rest of the text.
        const bool read = host_msl_read(text.substr(0, n), &entries, &why);
        EXPECT_EQ(read, why.empty()) << n << ": " << why;
    }
    // Structures of 64 structures, eight deep: each laid out once, so the
    // read ends (taken member by member it would not), with 16 << 48 bytes.
    std::string nested = "struct L0 { float4 v; };\n";
    for (int d = 1; d <= 8; d++) {
        nested += "struct L" + std::to_string(d) + " {";
        // Each level has 64 members of the level below, so its size is 64 times as large. Eight
        // levels multiply the 16 bytes of L0 by 64 to the eighth, which is 2 to the 48th. The
        // product needs 53 bits, so a 32-bit size would not hold it.
        for (int k = 0; k < 64; k++) nested += " L" + std::to_string(d - 1) + " m" + std::to_string(k) + ";";
        nested += " };\n";
    }
    nested += "vertex float4 v(constant L8& a [[buffer(0)]]) { return 0; }\n";
    std::vector<host_msl_entry> entries;
    ASSERT_TRUE(host_msl_read(nested, &entries, &error)) << error;
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].arguments.size(), 1u);
    EXPECT_EQ(entries[0].arguments[0].size, uint64_t(16) << 48);
}

TEST_F(HostMetal, TestControlsRefuseMakingsAndRecordingCanBeSwitchedOff) {
    // The first number is how many makings are let through and the second how many are then
    // refused. Here the first encoder is made, the second refused and the third made, while the
    // next line refuses textures from the very first, twice.
    dev->refuse(host_mtl_kind::render_encoder, 1, 1);
    dev->refuse(host_mtl_kind::texture, 0, 2);
    EXPECT_EQ(texture(host_mtl_format::rgba8, 4, 4), nullptr);
    EXPECT_EQ(texture(host_mtl_format::rgba8, 4, 4), nullptr);
    host_mtl_texture* c = texture(host_mtl_format::rgba8, 4, 4);
    ASSERT_NE(c, nullptr);
    host_mtl_pass_desc pass;
    pass.color = {c, nullptr, host_mtl_load::clear, host_mtl_store::store, {1, 1, 1, 1}};
    bool made[3];
    // The fixture's device starts with recording on, so this also shows that it can be changed
    // later.
    dev->set_recording(false);
    for (bool& m : made) {
        host_mtl_command_buffer* cb = queue->command_buffer();
        host_mtl_render_encoder* e = cb->render_encoder(pass);
        m = e != nullptr;
        // With no encoder there is nothing to end, but the command buffer is still committed and
        // has to complete, or run() would not return.
        if (e) e->end();
        run(cb);
    }
    EXPECT_TRUE(made[0]);
    EXPECT_FALSE(made[1]) << "the second is refused";
    EXPECT_TRUE(made[2]);
    EXPECT_EQ(c->texel(0, 0), 0xFFFFFFFFu) << "the work still runs";
    EXPECT_TRUE(dev->passes().empty()) << "but nothing is kept";
    host_mtl_release(c);
}

TEST(HostMetalDevices, CapabilitiesComeFromTheSwitchValue) {
    // The counts are a mask in which each supported sample count is its own bit: 15 is 1, 2, 4 and
    // 8. A samples=N value sets the bits up to N, so 4 gives 7 and 2 gives 3. Words are separated
    // by commas, and what is not named keeps its default.
    struct row {
        const char* value;
        bool bc, invariance;
        uint32_t counts;
        bool record;
    } rows[] = {
        {"1", true, true, 15, false},
        {"", true, true, 15, false},
        {"nobc", false, true, 15, false},
        {"noinvariance,samples=4", true, false, 7, false},
        {"samples=1,nobc", false, true, 1, false},
        {"samples=2", true, true, 3, false},
        {"record", true, true, 15, true},
        {"nobc,record", false, true, 15, true},
    };
    for (const row& r : rows) {
        const host_mtl_caps c = host_mtl_parse_caps(r.value);
        EXPECT_EQ(c.bc, r.bc) << r.value;
        EXPECT_EQ(c.invariance, r.invariance) << r.value;
        EXPECT_EQ(c.sample_counts, r.counts) << r.value;
        EXPECT_EQ(c.record, r.record) << r.value;
        EXPECT_EQ(host_mtl_device("d", c).recording(), r.record) << r.value;
    }
    host_mtl_device d("d", host_mtl_parse_caps("samples=4"));
    EXPECT_TRUE(d.supports_sample_count(4));
    EXPECT_FALSE(d.supports_sample_count(8));
    // Three is no sample count, although its bits 1 and 2 both lie in the mask of 7; testing for
    // any common bit would accept it.
    EXPECT_FALSE(d.supports_sample_count(3));
}

TEST(HostMetalDevices, NoDeviceUnlessAskedAndOneWhenTheSwitchIsSet) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Each child reads the switch for the first time.
    const vlyn_test::child_result none = vlyn_test::run_child({[] {
                                                                   unsetenv("VLYN_HOST_METAL");
                                                                   if (host_mtl_system_device()) return 1;
                                                                   host_mtl_device mine("mine", {});
                                                                   host_mtl_set_system_device(&mine);
                                                                   if (host_mtl_system_device() != &mine) return 2;
                                                                   host_mtl_set_system_device(nullptr);
                                                                   return host_mtl_system_device() ? 3 : 0;
                                                               },
                                                               nullptr, 10000});
    EXPECT_EQ(none.status, 0) << none.err;
    // The value nobc both switches the device on and removes one capability, so the child can tell
    // that the value was parsed. The second call must return the same device as the first.
    const vlyn_test::child_result r = vlyn_test::run_child(
        {[] {
             setenv("VLYN_HOST_METAL", "nobc", 1);
             host_mtl_device* d = host_mtl_system_device();
             return d && !d->supports_bc() && d->supports_invariance() && d == host_mtl_system_device() ? 0 : 1;
         },
         nullptr, 10000});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
