// The Metal back end's SMAA on the GPU stand-in: the build off the GPU
// thread, once per frame size, the three passes it records into a frame,
// what follows the frame's size, failure for good, and a build that lands
// while a frame encodes. The stand-in records the passes but runs no MSL:
// the pictures are checked on OpenGL.
#include "gpu/display.h"
#include "render/smaa_sources.h"
#include "tests/render/mtl_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

const float k_grey[4] = {0.5f, 0.5f, 0.5f, 1};

// A target of that size made current and cleared grey.
uint32_t frame_target(uint32_t width, uint32_t height) {
    const uint32_t t = M().target_new(width, height);
    M().target_bind(t);
    M().clear(1, k_grey, 0, nullptr, 1);
    return t;
}

uint32_t live_targets() {
    uint32_t n = 0;
    for (uint32_t h = 1; h <= 64; h++) n += M().target_texture(h) != 0;
    return n;
}

std::string pipeline_line(const host_mtl_pipeline* p) { return "pipeline " + std::to_string(p->id()); }
std::string texture_line(uint32_t index, const host_mtl_texture* t) {
    return "fragment_texture " + std::to_string(index) + " " + std::to_string(t->id());
}

// The first frame of a size comes back as it is and starts one build, off
// the GPU thread; frames during the build start no other. Once built, the
// next frame comes back as the output target, with three passes recorded in
// its command buffer: edges into the RG8 image (cleared) from the frame's
// colour, weights into the RGBA8 image (cleared) from the edges and the two
// lookup textures, and the blend into the output (not cleared) from the
// colour and the weights. A new size goes unsmoothed until its own build is
// done and frees the old output; a hundred size changes leave the tables as
// they were, with the lookup textures made once.
TEST(MtlSmaa, EachSizeIsBuiltOnceOffTheGpuThreadAndItsFramesAreSmoothedOnceItIsDone) {
    if (vlyn_test::ran_in_fresh_process()) return;
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    host_mtl_queue* q = mtl_probe_queue();
    const uint32_t small = frame_target(640, 480);
    vlyn_test::stderr_capture cap;
    dev->hold_compiles();
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(M().target_smaa(small), small) << "frame " << i << " of the build";
        M().present(small, 640, 480);
    }
    EXPECT_EQ(dev->compiles_pending(), 1u) << "one build for the size";
    EXPECT_EQ(mtl_probe_smaa().building_width, 640u);
    EXPECT_EQ(mtl_probe_smaa().output, 0u) << "no images before the build";
    dev->release_compiles();
    dev->wait_compiles();
    const std::string built_line = cap.finish();
    EXPECT_EQ(count_of(built_line, "  [MTL] SMAA: built for 640x480 in "), 1) << built_line;
    int smaa_compiles = 0;
    for (const host_mtl_device::compile_record& c : dev->compile_log()) {
        if (c.source.find("smaa_edge_v") == std::string::npos) continue;
        smaa_compiles++;
        EXPECT_NE(c.thread, std::this_thread::get_id()) << "compiled off the GPU thread";
        EXPECT_NE(c.source.find("#define SMAA_RT_METRICS float4(0.0015625, 0.00208333333, 640.0, 480.0)\n"),
                  std::string::npos);
    }
    EXPECT_EQ(smaa_compiles, 1);

    const mtl_probe_smaa_state built = mtl_probe_smaa();
    EXPECT_EQ(built.building_width, 0u);
    EXPECT_EQ(built.built_width, 640u);
    EXPECT_EQ(built.built_height, 480u);
    const char* const names[3][2] = {
        {"smaa_edge_v", "smaa_edge_f"}, {"smaa_weight_v", "smaa_weight_f"}, {"smaa_blend_v", "smaa_blend_f"}};
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(built.pso[i], nullptr);
        const host_mtl_pipeline_desc& d = built.pso[i]->desc();
        EXPECT_EQ(built.pso[i]->vertex_name(), names[i][0]);
        EXPECT_EQ(built.pso[i]->fragment_name(), names[i][1]);
        EXPECT_EQ(d.color, i == 0 ? host_mtl_format::rg8 : host_mtl_format::rgba8) << i;
        EXPECT_EQ(d.depth, host_mtl_format::invalid);
        EXPECT_EQ(d.stencil, host_mtl_format::invalid);
        EXPECT_EQ(d.samples, 1u);
        EXPECT_FALSE(d.blending);
    }

    q->wait_idle();
    dev->forget_log();
    vlyn_test::stderr_capture cap2;
    const uint32_t out = M().target_smaa(small);
    ASSERT_NE(out, small);
    ASSERT_NE(M().target_texture(out), 0u);
    EXPECT_EQ(mtl_probe_encoder_slot(0), k_mtl_unknown) << "the encoder record forgotten";
    M().present(out, 640, 480);
    q->wait_idle();
    EXPECT_EQ(cap2.finish(), "  [MTL] SMAA: the frame shown at 640x480\n");
    const mtl_probe_smaa_state s = mtl_probe_smaa();
    EXPECT_EQ(s.output, out);
    EXPECT_EQ(s.frames, 1u);
    host_mtl_texture* colour = mtl_probe_target_texture(small, 0);
    host_mtl_texture* shown = mtl_probe_target_texture(out, 0);
    EXPECT_EQ(mtl_probe_target_texture(out, 1), nullptr) << "an SMAA output has no depth";
    struct image {
        host_mtl_texture* t;
        host_mtl_format format;
        uint32_t width, height;
        host_mtl_storage storage;
        uint32_t usage;
    };
    const uint32_t rt = k_host_mtl_shader_read | k_host_mtl_render_target;
    const image images[] = {
        {s.edges, host_mtl_format::rg8, 640, 480, host_mtl_storage::private_, rt},
        {s.weights, host_mtl_format::rgba8, 640, 480, host_mtl_storage::private_, rt},
        {s.area, host_mtl_format::rg8, 160, 560, host_mtl_storage::shared, k_host_mtl_shader_read},
        {s.search, host_mtl_format::r8, 64, 16, host_mtl_storage::shared, k_host_mtl_shader_read},
    };
    for (const image& i : images) {
        ASSERT_NE(i.t, nullptr);
        EXPECT_EQ(i.t->format(), i.format);
        EXPECT_EQ(i.t->width(), i.width);
        EXPECT_EQ(i.t->height(), i.height);
        EXPECT_EQ(i.t->desc().storage, i.storage);
        EXPECT_EQ(i.t->desc().usage, i.usage);
    }
    EXPECT_EQ(memcmp(s.area->level_data(0).data(), nv2a_smaa_area(), k_nv2a_smaa_area_bytes), 0);
    EXPECT_EQ(memcmp(s.search->level_data(0).data(), nv2a_smaa_search(), k_nv2a_smaa_search_bytes), 0);

    const std::vector<host_mtl_pass_log> passes = dev->passes();
    ASSERT_EQ(passes.size(), 4u) << "the output target's clear and the three passes";
    EXPECT_EQ(passes[0].color, shown->id());
    const host_mtl_pass_log& edges = passes[1];
    const host_mtl_pass_log& weights = passes[2];
    const host_mtl_pass_log& blend = passes[3];
    EXPECT_EQ(edges.buffer, blend.buffer) << "one frame's command buffer";
    EXPECT_EQ(weights.buffer, blend.buffer);
    EXPECT_EQ(edges.color, s.edges->id());
    EXPECT_EQ(weights.color, s.weights->id());
    EXPECT_EQ(blend.color, shown->id());
    for (const host_mtl_pass_log* p : {&edges, &weights}) {
        EXPECT_EQ(p->color_load, host_mtl_load::clear);
        for (float c : p->clear_color) EXPECT_EQ(c, 0.0f);
    }
    EXPECT_EQ(blend.color_load, host_mtl_load::dont_care);
    for (const host_mtl_pass_log* p : {&edges, &weights, &blend}) {
        EXPECT_EQ(p->color_store, host_mtl_store::store);
        EXPECT_EQ(p->depth, 0u);
        EXPECT_EQ(p->width, 640u);
    }
    const std::string draw = "draw triangle 0 3";
    EXPECT_EQ(edges.commands, (std::vector<std::string>{pipeline_line(s.pso[0]), texture_line(0, colour), draw}));
    EXPECT_EQ(weights.commands, (std::vector<std::string>{pipeline_line(s.pso[1]), texture_line(0, s.edges),
                                                          texture_line(1, s.area), texture_line(2, s.search), draw}));
    EXPECT_EQ(blend.commands, (std::vector<std::string>{pipeline_line(s.pso[2]), texture_line(0, colour),
                                                        texture_line(1, s.weights), draw}));
    EXPECT_EQ(shown->texel(0, 0), vlyn_test::rgba(255, 0, 255, 255))
        << "the stand-in runs no MSL: the output holds the don't-care poison";

    // A new size: unsmoothed until its build is done, then a new output;
    // the old one goes.
    const uint32_t big = frame_target(1280, 960);
    vlyn_test::stderr_capture cap3;
    dev->hold_compiles();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(M().target_smaa(big), big) << "frame " << i << " of the build for 1280x960";
        M().present(big, 1280, 960);
    }
    EXPECT_EQ(dev->compiles_pending(), 1u);
    EXPECT_EQ(mtl_probe_smaa().building_width, 1280u);
    dev->release_compiles();
    dev->wait_compiles();
    const uint32_t out2 = M().target_smaa(big);
    EXPECT_NE(out2, big);
    M().present(out2, 1280, 960);
    q->wait_idle();
    EXPECT_FALSE(shown->alive()) << "the old output target is freed";
    EXPECT_EQ(mtl_probe_smaa().width, 1280u);
    const std::string sized = cap3.finish();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        sized, {"  [MTL] SMAA: built for 1280x960 in *", "  [MTL] SMAA: the frame shown at 1280x960"}))
        << sized;

    // A hundred size changes, each built and then smoothed (small frames:
    // the stand-in runs every pass's loads).
    const uint32_t a = frame_target(64, 48), b = frame_target(80, 60);
    const uint32_t targets = live_targets(), textures = dev->live(host_mtl_kind::texture),
                   pipelines = dev->live(host_mtl_kind::pipeline);
    vlyn_test::stderr_capture cap4;
    int unsmoothed = 0;
    for (int i = 0; i < 100; i++) {
        const uint32_t t = i % 2 ? b : a;
        EXPECT_EQ(M().target_smaa(t), t) << i;
        dev->wait_compiles();
        unsmoothed += M().target_smaa(t) == t;
        M().present(t, 0, 0);
    }
    q->wait_idle();
    cap4.finish();
    EXPECT_EQ(unsmoothed, 0);
    EXPECT_EQ(live_targets(), targets);
    EXPECT_EQ(dev->live(host_mtl_kind::texture), textures);
    EXPECT_EQ(dev->live(host_mtl_kind::pipeline), pipelines);
    const mtl_probe_smaa_state after = mtl_probe_smaa();
    EXPECT_EQ(after.area, s.area) << "the lookup textures are made once";
    EXPECT_EQ(after.search, s.search);
    EXPECT_FALSE(after.bad);
    vlyn_test::stderr_capture report;
    M().report();
    const std::string r = report.finish();
    EXPECT_NE(r.find("  [MTL] anti-aliasing: 1 samples a pixel; SMAA on 102 frames\n"), std::string::npos) << r;

    // A pass whose encoder cannot be made: that frame is shown as it is,
    // SMAA stays on and smooths the next.
    dev->refuse(host_mtl_kind::render_encoder, 1, 1);  // the weights pass's
    EXPECT_EQ(M().target_smaa(b), b);
    EXPECT_EQ(mtl_probe_smaa().frames, 102u);
    EXPECT_NE(M().target_smaa(b), b);
    EXPECT_FALSE(mtl_probe_smaa().bad);
    M().present(b, 0, 0);
    q->wait_idle();
    EXPECT_EQ(dev->misuses(), 0u) << dev->last_misuse();
}

// Failure is final: each kind prints its line once and sets the flag; from
// then on the frame comes back at once with nothing encoded, and the core's
// wish goes with it, even when the menu asks for SMAA again.
TEST(MtlSmaa, EachFailureIsFinalAndTakesTheWishWithIt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    enum class fault { library, function, pipeline, no_room };
    struct row {
        const char* name;
        fault what;
        const char* line;
    };
    const row rows[] = {
        {"the library does not compile", fault::library,
         "  [MTL] SMAA failed to compile; frames are shown without it:\n"
         "program_source: error: failure injected by the test\n"},
        {"no weights function", fault::function,
         "  [MTL] SMAA pipeline 1 failed; frames are shown without it: no function\n"},
        {"the blend pipeline refused", fault::pipeline,
         "  [MTL] SMAA pipeline 2 failed; frames are shown without it: refused by the stand-in for smaa_blend_v\n"},
        {"every target held", fault::no_room, "  [MTL] SMAA: no images at 64x48; frames are shown without it\n"},
    };
    for (const row& r : rows) {
        static const row* s_row;
        s_row = &r;
        vlyn_test::child_options o;
        o.deadline_ms = 60000;
        o.body = [] {
            host_mtl_device* dev = vlyn_test::start_metal();
            if (!dev) return 2;
            const fault what = s_row->what;
            if (what == fault::library) dev->add_compile_rule("smaa_edge_f", 0, true);
            if (what == fault::function) dev->refuse_function("smaa_weight_f");
            if (what == fault::pipeline) dev->refuse_pipeline("smaa_blend_v");
            const uint32_t t = frame_target(64, 48);
            if (what == fault::no_room)
                while (M().target_new(4, 4)) {}
            g_smaa_want.store(1);
            g_smaa_now.store(1);
            int wrong = M().target_smaa(t) != t;
            dev->wait_compiles();
            for (int i = 0; i < 3; i++) wrong += M().target_smaa(t) != t;
            const bool bad = mtl_probe_smaa().bad;
            // From here on nothing is encoded for SMAA; the frame's own
            // clear goes out first.
            M().present(t, 64, 48);
            mtl_probe_queue()->wait_idle();
            dev->forget_log();
            const uint64_t compiles = dev->compiles();
            for (int i = 0; i < 3; i++) wrong += M().target_smaa(t) != t;
            M().present(t, 64, 48);
            mtl_probe_queue()->wait_idle();
            nv2a_set_smaa(1);
            printf("wrong %d bad %d want %d now %d menu %d passes %zu compiles %llu\n", wrong, int(bad),
                   g_smaa_want.load(), g_smaa_now.load(), nv2a_smaa(), dev->passes().size(),
                   (unsigned long long)(dev->compiles() - compiles));
            return 0;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        SCOPED_TRACE(r.name);
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(count_of(c.err, r.line), 1) << c.err;
        EXPECT_EQ(count_of(c.err, "  [GL] SMAA: off from present 0\n"), 1) << c.err;
        EXPECT_EQ(count_of(c.err, "SMAA: built for 64x48"), r.what == fault::no_room ? 1 : 0) << c.err;
        EXPECT_EQ(count_of(c.err, "[MTL-DEBUG]"), 0) << c.err;
        EXPECT_EQ(c.out, "wrong 0 bad 1 want 0 now 0 menu 0 passes 0 compiles 0\n") << c.err;
    }
}

// The GPU thread encodes with the pipelines it took a moment before, while
// a build for another size replaces them: the frame's references keep them
// alive until its command buffer is done. First the moment made on purpose
// (the build lands right after a frame took its pipelines), then frames of
// two sizes with the worker building freely beside them.
host_mtl_device* s_dev;
TEST(MtlSmaa, ABuildThatLandsWhileAFrameEncodesFreesNothingTheFrameUses) {
    if (vlyn_test::ran_in_fresh_process()) return;
    s_dev = vlyn_test::start_metal();
    ASSERT_NE(s_dev, nullptr);
    host_mtl_queue* q = mtl_probe_queue();
    const uint32_t small = frame_target(64, 48), big = frame_target(80, 60);
    vlyn_test::stderr_capture cap;
    EXPECT_EQ(M().target_smaa(small), small);
    s_dev->wait_compiles();
    const mtl_probe_smaa_state before = mtl_probe_smaa();
    ASSERT_EQ(before.built_width, 64u);
    s_dev->hold_compiles();
    EXPECT_EQ(M().target_smaa(big), big);
    mtl_probe_smaa_taken_hook([] {
        s_dev->release_compiles();
        s_dev->wait_compiles();
    });
    q->pause();
    const uint32_t out = M().target_smaa(small);
    mtl_probe_smaa_taken_hook(nullptr);
    EXPECT_NE(out, small) << "smoothed with the pipelines it took";
    EXPECT_EQ(mtl_probe_smaa().built_width, 80u) << "the build for 80x60 landed meanwhile";
    M().present(out, 64, 48);
    for (host_mtl_pipeline* p : before.pso) EXPECT_TRUE(p->alive()) << "the frame on the GPU still names it";
    q->resume();
    q->wait_idle();
    for (host_mtl_pipeline* p : before.pso) EXPECT_FALSE(p->alive()) << "let go once the frame was done";
    // The blend pass into the output named the pipeline taken before.
    int blends = 0;
    for (const host_mtl_pass_log& p : s_dev->passes())
        if (p.color == mtl_probe_target_texture(out, 0)->id()) {
            blends += !p.commands.empty() && p.commands.front() == pipeline_line(before.pso[2]);
        }
    EXPECT_EQ(blends, 1);

    for (int i = 0; i < 300; i++) {
        const uint32_t t = i % 3 ? small : big;
        M().present(M().target_smaa(t), 0, 0);
    }
    s_dev->wait_compiles();
    q->wait_idle();
    cap.finish();
    EXPECT_FALSE(mtl_probe_smaa().bad);
    EXPECT_EQ(s_dev->misuses(), 0u) << s_dev->last_misuse();
}

}  // namespace
