// SMAA over the shown frame on Metal: three passes (edges, blending
// weights, neighbourhood blending) into an output target of the frame's
// size, which is shown instead of the frame.
//
// The library is built off the GPU thread, once per frame size (its metrics
// are part of the text): the first frame of a size starts the build and is
// shown as it is, and so is every frame until the build is done. Any failure
// turns SMAA off for the rest of the run, frames going out unsmoothed, and
// the graphics core's wish with it.
//
// Threads: mtl_target_smaa runs on the GPU thread; the library's completion
// handler on the device's compile worker. g_sm_mu guards the pipelines,
// their size and the build in flight; the images and the output target are
// the GPU thread's alone. A frame encodes with pipelines it took references
// to under the lock, so a build for a new size that replaces them meanwhile
// never frees what that frame still names.
#include "gpu/display.h"
#include "host/clock.h"
#include "host/metal.h"
#include "render/mtl_backend.h"
#include "render/mtl_internal.h"
#include "render/smaa_sources.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace mtlx {

namespace {

constexpr int k_passes = 3;
constexpr const char* k_functions[k_passes][2] = {
    {"smaa_edge_v", "smaa_edge_f"}, {"smaa_weight_v", "smaa_weight_f"}, {"smaa_blend_v", "smaa_blend_f"}};

struct smaa_record {
    // Under g_sm_mu: the pipelines of one frame size and that size, and the
    // width of a build in flight (0: none).
    host_mtl_pipeline* pso[k_passes];
    uint32_t built_width, built_height;
    uint32_t building_width;
    // The GPU thread's: the lookup textures, made once; the edges (RG8) and
    // blend-weights (RGBA8) images and the output target, and the size they
    // were made for; the frames smoothed.
    host_mtl_texture* area;
    host_mtl_texture* search;
    host_mtl_texture* edges;
    host_mtl_texture* weights;
    uint32_t output;
    uint32_t width, height;
    uint64_t frames;
};
smaa_record g_sm;
// Made once and never destroyed: a completion handler may still take it
// while the process ends.
std::mutex& g_sm_mu = *new std::mutex;
// Set once SMAA failed; never cleared.
std::atomic<bool> g_sm_bad{false};
std::atomic<void (*)()> s_taken_hook{nullptr};

// Off for good (any thread): the core's wish goes too and stays gone.
void give_up() {
    g_sm_bad.store(true, std::memory_order_relaxed);
    nv2a_smaa_give_up();
}

// With bytes: a lookup texture, shared storage, filled; without: a work
// image, private storage that the passes render into.
host_mtl_texture* smaa_texture(host_mtl_format format, uint32_t width, uint32_t height, const void* bytes,
                               size_t bytes_per_row) {
    host_mtl_texture_desc d;
    d.format = format, d.width = width, d.height = height;
    d.storage = bytes ? host_mtl_storage::shared : host_mtl_storage::private_;
    d.usage = bytes ? k_host_mtl_shader_read : k_host_mtl_shader_read | k_host_mtl_render_target;
    host_mtl_texture* t = g_dev->new_texture(d);
    if (t && bytes) t->replace_region(0, 0, 0, width, height, bytes, bytes_per_row);
    return t;
}

// One pass into the destination: cleared to transparent black or left
// undefined (every pixel is written), stored, one full-screen triangle from
// the vertex index. False when its encoder cannot be made.
bool smaa_pass(host_mtl_texture* destination, bool clear, host_mtl_pipeline* pipeline, host_mtl_texture* t0,
               host_mtl_texture* t1, host_mtl_texture* t2) {
    host_mtl_pass_desc pass;
    pass.color.texture = destination;
    pass.color.load = clear ? host_mtl_load::clear : host_mtl_load::dont_care;
    pass.color.store = host_mtl_store::store;
    pass.color.clear[0] = pass.color.clear[1] = pass.color.clear[2] = pass.color.clear[3] = 0;
    host_mtl_command_buffer* cb = mtl_frame_buffer();
    host_mtl_render_encoder* e = cb ? cb->render_encoder(pass) : nullptr;
    if (!e) return false;
    e->set_pipeline(pipeline);
    host_mtl_texture* const textures[3] = {t0, t1, t2};
    for (uint32_t i = 0; i < 3; i++)
        if (textures[i]) e->set_fragment_texture(textures[i], i);
    e->draw(host_mtl_primitive::triangle, 0, 3);
    e->end();
    return true;
}

// The library's completion handler, on the compile worker: the three
// pipelines, stored for the size the text was made for.
void built(host_mtl_library* library, const std::string& error, uint32_t width, uint32_t height, uint64_t begun) {
    auto fail = [] {
        {
            std::lock_guard<std::mutex> lock(g_sm_mu);
            g_sm.building_width = 0;
        }
        give_up();
    };
    if (!library) {
        fprintf(stderr, "  [MTL] SMAA failed to compile; frames are shown without it:\n%s\n", error.c_str());
        fail();
        return;
    }
    host_mtl_pipeline* made[k_passes] = {};
    for (int pass = 0; pass < k_passes; pass++) {
        host_mtl_pipeline_desc d;
        d.vertex = library->new_function(k_functions[pass][0]);
        d.fragment = library->new_function(k_functions[pass][1]);
        d.color = pass == 0 ? host_mtl_format::rg8 : host_mtl_format::rgba8;
        d.samples = 1;
        std::string why = "no function";
        if (d.vertex && d.fragment) made[pass] = g_dev->new_pipeline(d, &why);
        host_mtl_release(d.vertex);
        host_mtl_release(d.fragment);
        if (!made[pass]) {
            fprintf(stderr, "  [MTL] SMAA pipeline %d failed; frames are shown without it: %s\n", pass, why.c_str());
            for (host_mtl_pipeline* p : made) host_mtl_release(p);
            fail();
            return;
        }
    }
    host_mtl_pipeline* old[k_passes];
    {
        std::lock_guard<std::mutex> lock(g_sm_mu);
        for (int i = 0; i < k_passes; i++) old[i] = g_sm.pso[i], g_sm.pso[i] = made[i];
        g_sm.built_width = width, g_sm.built_height = height;
        g_sm.building_width = 0;
    }
    for (host_mtl_pipeline* p : old) host_mtl_release(p);
    fprintf(stderr, "  [MTL] SMAA: built for %ux%u in %.0f ms\n", width, height,
            double(host_monotonic_ns() - begun) / 1e6);
}

// The library for frames of this size, asked of the device; the frame goes
// out unsmoothed meanwhile.
void start_build(uint32_t width, uint32_t height) {
    char* source = nv2a_smaa_msl_source(width, height);
    if (!source) {
        fprintf(stderr, "  [MTL] SMAA failed to compile; frames are shown without it:\n%s\n",
                "no source text (out of memory)");
        give_up();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_sm_mu);
        g_sm.building_width = width;
    }
    const uint64_t begun = host_monotonic_ns();
    g_dev->new_library_async(source, host_mtl_compile_options{},
                             [width, height, begun](host_mtl_library* library, const std::string& error) {
                                 built(library, error, width, height, begun);
                             });
    free(source);
}

// The images and the output target of this size (the lookup textures the
// first time); 0 (SMAA off) when they cannot be made.
uint32_t smaa_images(uint32_t width, uint32_t height) {
    if (!g_sm.area && nv2a_smaa_area())
        g_sm.area = smaa_texture(host_mtl_format::rg8, k_nv2a_smaa_area_width, k_nv2a_smaa_area_height,
                                 nv2a_smaa_area(), k_nv2a_smaa_area_width * 2);
    if (!g_sm.search && nv2a_smaa_search())
        g_sm.search = smaa_texture(host_mtl_format::r8, k_nv2a_smaa_search_width, k_nv2a_smaa_search_height,
                                   nv2a_smaa_search(), k_nv2a_smaa_search_width);
    if (width == g_sm.width && height == g_sm.height && mtl_target_colour(g_sm.output)) return g_sm.output;
    mtl_target_free(g_sm.output);
    host_mtl_release(g_sm.edges);
    host_mtl_release(g_sm.weights);
    g_sm.output = 0, g_sm.edges = g_sm.weights = nullptr, g_sm.width = g_sm.height = 0;
    if (g_sm.area && g_sm.search) {
        g_sm.edges = smaa_texture(host_mtl_format::rg8, width, height, nullptr, 0);
        g_sm.weights = smaa_texture(host_mtl_format::rgba8, width, height, nullptr, 0);
        if (g_sm.edges && g_sm.weights) g_sm.output = target_new(width, height, true);
    }
    if (!g_sm.output) {
        host_mtl_release(g_sm.edges);
        host_mtl_release(g_sm.weights);
        g_sm.edges = g_sm.weights = nullptr;
        fprintf(stderr, "  [MTL] SMAA: no images at %ux%u; frames are shown without it\n", width, height);
        give_up();
        return 0;
    }
    g_sm.width = width, g_sm.height = height;
    fprintf(stderr, "  [MTL] SMAA: the frame shown at %ux%u\n", width, height);
    return g_sm.output;
}

}  // namespace

uint32_t mtl_target_smaa(uint32_t target) {
    host_mtl_texture* colour = nullptr;
    uint32_t width = 0, height = 0;
    bool output = false;
    // An SMAA output is never smoothed again: its own images would be
    // remade under it.
    if (g_sm_bad.load(std::memory_order_relaxed) || !target_facts(target, &colour, &width, &height, &output) || output)
        return target;
    host_mtl_pipeline* pso[k_passes] = {};
    bool ready;
    uint32_t building;
    {
        std::lock_guard<std::mutex> lock(g_sm_mu);
        ready = g_sm.pso[k_passes - 1] && g_sm.built_width == width && g_sm.built_height == height;
        if (ready)
            for (int i = 0; i < k_passes; i++) host_mtl_retain(pso[i] = g_sm.pso[i]);
        building = g_sm.building_width;
    }
    if (!ready) {
        if (!building) start_build(width, height);
        return target;
    }
    if (void (*hook)() = s_taken_hook.load(std::memory_order_acquire)) hook();
    const uint32_t out = smaa_images(width, height);
    bool smoothed = false;
    if (out) {
        close_passes_of(target);
        // A pass left out leaves the output without this frame: the frame
        // is shown as it is instead.
        smoothed = smaa_pass(g_sm.edges, true, pso[0], colour, nullptr, nullptr) &&
                   smaa_pass(g_sm.weights, true, pso[1], g_sm.edges, g_sm.area, g_sm.search) &&
                   smaa_pass(mtl_target_colour(out), false, pso[2], colour, g_sm.weights, nullptr);
        forget_encoder_record();
    }
    // The command buffer holds what the passes named.
    for (host_mtl_pipeline* p : pso) host_mtl_release(p);
    if (!smoothed) return target;
    g_sm.frames++;
    return out;
}

uint64_t smaa_frames() { return g_sm.frames; }

}  // namespace mtlx

using namespace mtlx;

mtl_probe_smaa_state mtl_probe_smaa() {
    mtl_probe_smaa_state s{};
    {
        std::lock_guard<std::mutex> lock(g_sm_mu);
        for (int i = 0; i < k_passes; i++) s.pso[i] = g_sm.pso[i];
        s.built_width = g_sm.built_width, s.built_height = g_sm.built_height;
        s.building_width = g_sm.building_width;
    }
    s.area = g_sm.area, s.search = g_sm.search, s.edges = g_sm.edges, s.weights = g_sm.weights;
    s.output = g_sm.output, s.width = g_sm.width, s.height = g_sm.height;
    s.frames = g_sm.frames;
    s.bad = g_sm_bad.load(std::memory_order_relaxed);
    return s;
}

void mtl_probe_smaa_taken_hook(void (*hook)()) { s_taken_hook.store(hook, std::memory_order_release); }
