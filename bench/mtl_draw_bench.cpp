// The Metal back end's draw, pipeline lookup and program reuse, each beside
// a baseline doing the same work in the same run. They run on the CPU
// stand-in of the desktop's GPU API (host/metal.h, recording off): the
// figures are this tree's costs around the stand-in, not a GPU's.
// - a steady draw (the same state, new vertices each draw) beside direct
//   calls of the stand-in's encoder sending what a steady draw sends
//   (target: at most 2x); the same draws after state_invalidate each time
//   beside direct calls sending everything a draw sends after it (every
//   state, both vertex buffers, the four texture slots; target: at most
//   2x), and the steady draw against the invalidated one (the share the
//   encoder's record saves);
// - pso_for on a hit beside one probe of a plain open-addressing table of
//   16,384 u64 keys (target: at most 1.5x);
// - prog_new on a warm-cache hit with 20 KB texts (and prog_free) beside one
//   substring search per uniform row over the same bodies (target: at most
//   1.2x).
#include "bench/fair_runs.h"
#include "gpu/nv2a_uniforms.h"
#include "host/metal.h"
#include "render/mtl_backend.h"
#include "render/shader_cache.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

constexpr uint32_t k_side = 16;
constexpr uint32_t k_draws_a_frame = 512;
host_mtl_device* s_dev;
uint32_t s_target, s_prog;
nv2a_render_state s_state;
float s_vertices[3 * 4];
int32_t s_off[16];
const float s_none[16][4] = {};

std::string text_of(const char* head, size_t bytes, const char* tag) {
    std::string t = std::string(head) + "// nv2a body\n";
    // Lines of the kind the emitters write, naming a few uniforms.
    static const char* const k_lines[] = {"    r0 = c[12] * v0.xxxx + c[13] * v0.yyyy;\n",
                                          "    o.pos = r0 * vpScale + vpOff;\n",
                                          "    float f = clamp(fogParam.x * r0.z + fogParam.y, 0.0, 1.0);\n",
                                          "    t0 = tex0.sample(s0, in.t0.xy) * drawTint;\n"};
    for (size_t i = 0; t.size() < bytes; i++) t += k_lines[i % 4];
    t += std::string("    // ") + tag + "\n}\n";
    return t;
}
std::string s_vertex, s_fragment;

void steady_draws(benchmark::State& state, bool invalidate) {
    M().prog_use(s_prog);
    uint32_t n = 0;
    for (auto _ : state) {
        M().state(&s_state);
        if (invalidate) M().state_invalidate();
        M().vertices(s_vertices, 3, 4, s_off, 0, s_none);
        M().draw(5, 3);
        if (++n % k_draws_a_frame == 0) M().present(s_target, k_side, k_side);
    }
    M().present(s_target, k_side, k_side);
    mtl_probe_queue()->wait_idle();
}

void BM_DrawSteady(benchmark::State& state) { steady_draws(state, false); }
void BM_DrawAfterInvalidate(benchmark::State& state) { steady_draws(state, true); }

// What a steady draw sends, straight to the stand-in's encoder: the new
// vertices copied into a buffer and bound, the inline blocks, the draw;
// after state_invalidate (everything) also the pipeline, the depth and
// stencil state and every fixed state, the constants' buffer and the four
// texture slots.
void encoder_direct(benchmark::State& state, bool everything) {
    M().prog_use(s_prog);
    host_mtl_pipeline* pso = mtl_probe_pso_for(mtl_probe_recipe(&s_state));
    host_mtl_texture* color = mtl_probe_target_texture(s_target, 0);
    host_mtl_texture* depth = mtl_probe_target_texture(s_target, 1);
    host_mtl_queue* q = mtl_probe_queue();
    uint32_t vu_size = 0, fu_size = 0;
    const uint8_t* vu = mtl_probe_staging(0, &vu_size);
    const uint8_t* fu = mtl_probe_staging(1, &fu_size);
    uint8_t attr[336] = {};
    host_mtl_depth_stencil* dss = s_dev->new_depth_stencil(host_mtl_depth_stencil_desc{});
    host_mtl_texture* black = s_dev->new_texture(host_mtl_texture_desc{});
    host_mtl_sampler* sampler = s_dev->new_sampler(host_mtl_sampler_desc{});
    host_mtl_buffer* vbuf = s_dev->new_buffer(size_t(k_draws_a_frame) * 256);
    host_mtl_buffer* consts = s_dev->new_buffer(3072);
    auto* base = static_cast<uint8_t*>(vbuf->contents());
    host_mtl_command_buffer* cb = nullptr;
    host_mtl_render_encoder* e = nullptr;
    uint32_t n = 0;
    auto begin = [&] {
        cb = q->command_buffer();
        host_mtl_pass_desc pass;
        pass.color = {color, nullptr, host_mtl_load::load, host_mtl_store::store, {0, 0, 0, 1}};
        pass.depth = {depth, host_mtl_load::load, host_mtl_store::store, 1.0};
        pass.stencil = {depth, host_mtl_load::load, host_mtl_store::store, 0};
        e = cb->render_encoder(pass);
        e->set_pipeline(pso);
        e->set_vertex_buffer(consts, 0, 1);
    };
    begin();
    for (auto _ : state) {
        const uint32_t at = (n % k_draws_a_frame) * 256;
        memcpy(base + at, s_vertices, sizeof s_vertices);
        if (everything) {
            e->set_pipeline(pso);
            e->set_depth_stencil(dss);
            e->set_stencil_reference(0);
            e->set_cull(host_mtl_cull::none);
            e->set_winding(host_mtl_winding::counter_clockwise);
            e->set_depth_clip(host_mtl_depth_clip::clip);
            e->set_depth_bias(0, 0, 0);
            e->set_scissor(0, 0, k_side, k_side);
            e->set_vertex_buffer(consts, 0, 1);
        }
        e->set_vertex_buffer(vbuf, at, 0);
        e->set_vertex_bytes(vu, vu_size, 2);
        e->set_vertex_bytes(attr, sizeof attr, 3);
        e->set_fragment_bytes(fu, fu_size, 0);
        if (everything)
            for (uint32_t i = 0; i < 4; i++) {
                e->set_fragment_texture(black, i);
                e->set_fragment_sampler(sampler, i);
            }
        e->draw(host_mtl_primitive::triangle, 0, 3);
        if (++n % k_draws_a_frame == 0) {
            e->end();
            cb->commit();
            cb->wait_until_completed();
            host_mtl_release(cb);
            begin();
        }
    }
    e->end();
    cb->commit();
    cb->wait_until_completed();
    host_mtl_release(cb);
    host_mtl_release(vbuf);
    host_mtl_release(consts);
    host_mtl_release(dss);
    host_mtl_release(black);
    host_mtl_release(sampler);
}
void BM_EncoderDirectBaseline(benchmark::State& state) { encoder_direct(state, false); }
void BM_EncoderDirectEverythingBaseline(benchmark::State& state) { encoder_direct(state, true); }

void BM_PsoForHit(benchmark::State& state) {
    M().prog_use(s_prog);
    const int32_t recipe = mtl_probe_recipe(&s_state);
    mtl_probe_pso_for(recipe);
    for (auto _ : state) benchmark::DoNotOptimize(mtl_probe_pso_for(recipe));
}

// A plain open-addressing table of 16,384 u64 keys, one probe a lookup.
struct plain_slot {
    uint64_t key;
    void* value;
};
plain_slot s_plain[16384];
__attribute__((noinline)) void* plain_lookup(uint64_t key) {
    uint32_t i = uint32_t((key * 0x9E3779B97F4A7C15ull) & 16383);
    for (uint32_t n = 0; n < 16384; n++, i = (i + 1) & 16383) {
        if (s_plain[i].key == key) return s_plain[i].value;
        if (!s_plain[i].key) return nullptr;
    }
    return nullptr;
}

void BM_PlainTableProbeBaseline(benchmark::State& state) {
    const uint64_t key = (uint64_t(7) << 33) | (uint64_t(0x78000000u) << 1) | 1;
    s_plain[(key * 0x9E3779B97F4A7C15ull) & 16383] = {key, &s_plain[0]};
    for (auto _ : state) benchmark::DoNotOptimize(plain_lookup(key));
}

void BM_ProgNewWarmHit(benchmark::State& state) {
    for (auto _ : state) {
        const uint32_t p = M().prog_new(s_vertex.c_str(), s_fragment.c_str(), "bench program");
        benchmark::DoNotOptimize(p);
        M().prog_free(p);
    }
}

// One substring search per uniform row over its stage's body.
__attribute__((noinline)) uint64_t row_searches(const char* vertex, const char* fragment) {
    const char* body[2] = {strstr(vertex, "// nv2a body"), strstr(fragment, "// nv2a body")};
    uint64_t found = 0;
    for (uint32_t r = 0; r < k_nv2a_uniforms; r++)
        if (strstr(body[nv2a_uniform_desc[r].stage ? 1 : 0], nv2a_uniform_desc[r].name)) found |= uint64_t(1) << r;
    return found;
}

void BM_RowSearchesBaseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(row_searches(s_vertex.c_str(), s_fragment.c_str()));
}

// For the figures: the shader cache's key of the same texts alone, part of
// every prog_new with the cache open.
void BM_ProgramKeyPart(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nv2a_sc_key(s_vertex.c_str(), s_fragment.c_str()));
}

// The use-mask scan of the same texts alone.
void BM_UseMaskPart(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(mtl_probe_use_mask(s_vertex.c_str(), s_fragment.c_str()));
}

BENCHMARK(BM_DrawSteady);
BENCHMARK(BM_DrawAfterInvalidate);
BENCHMARK(BM_EncoderDirectBaseline);
BENCHMARK(BM_EncoderDirectEverythingBaseline);
BENCHMARK(BM_PsoForHit);
BENCHMARK(BM_PlainTableProbeBaseline);
BENCHMARK(BM_ProgNewWarmHit);
BENCHMARK(BM_RowSearchesBaseline);
BENCHMARK(BM_ProgramKeyPart);
BENCHMARK(BM_UseMaskPart);

}  // namespace

int main(int argc, char** argv) {
    s_dev = new host_mtl_device("bench GPU", host_mtl_caps{});
    host_mtl_set_system_device(s_dev);
    if (M().init() != 1) {
        fprintf(stderr, "mtl_draw_bench: the Metal back end did not start\n");
        return 1;
    }
    s_dev->set_recording(false);
    char folder[] = "/tmp/mtl_draw_bench_XXXXXX";
    if (!mkdtemp(folder)) return 1;
    M().cache_open(folder, "bench");
    s_target = M().target_new(k_side, k_side);
    M().target_bind(s_target);
    s_vertex = text_of("vertex float4 nv2a_vsh_main(uint v [[vertex_id]]) {\n", 20000, "v");
    s_fragment = text_of("fragment float4 nv2a_psh_main() {\n", 20000, "f");
    s_prog = M().prog_new(s_vertex.c_str(), s_fragment.c_str(), "bench program");
    if (!s_prog) return 1;
    s_state.depth_func = 0x203;
    s_state.front_face = 0x901;
    s_state.cull_face = 0x405;
    for (int32_t& o : s_off) o = -1;
    s_off[0] = 0;
    for (int i = 0; i < 12; i++) s_vertices[i] = float(i) * 0.1f;
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_DrawSteady", "BM_EncoderDirectBaseline", ""},
                                       {"BM_DrawAfterInvalidate", "BM_EncoderDirectEverythingBaseline", ""},
                                       {"BM_DrawSteady", "BM_DrawAfterInvalidate", ""},
                                       {"BM_PsoForHit", "BM_PlainTableProbeBaseline", ""},
                                       {"BM_ProgNewWarmHit", "BM_RowSearchesBaseline", ""}});
}
