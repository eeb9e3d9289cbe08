// Vertex-program decoding and a call through a back-end slot, each beside a
// baseline in the same run:
// - decoding a 136-slot program without a final bit, beside one FNV-1a
//   pass over the same 544 words (program selection hashes them anyway);
//   both report items per second in slots;
// - a call through the active table's slot, beside a direct call of the
//   same function through a pointer the compiler cannot see through;
// - emitting the GLSL text of a 136-slot and of a 20-slot program, beside
//   Mesa's compile and link of the same text (its shader cache off): the
//   emission's share of making a program;
// - the same for the largest fixed-function key (eight spot lights, every
//   stage's coordinates generated, fog from the eye) linked with the
//   pass-through fragment shader, and for an eight-stage combiner record
//   (four bound stages, three of them bump stages, muxes and dot products,
//   depth from w) linked with a small vertex program's text.
#include "bench/fair_runs.h"
#include "gpu/nv2a_gfx.h"
#include "render/psh_emit.h"
#include "render/vsh_decode.h"
#include "render/vsh_emit.h"
#include "tests/support/gl_shaders.h"
#include "tools/vpasm.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A program of 136 slots with every field busy and no final bit.
std::vector<uint32_t> open_program() {
    std::string text;
    for (int i = 0; i < k_nv2a_vsh_slots; ++i)
        text += i % 2 ? "MAD R3.xz, -v2.yzwx, c[A0+" + std::to_string(i) + "].w, R11\n"
                      : "MUL R2, R4, v1 + RSQ R1.x & oD0.w, c[" + std::to_string(i) + "].x\n";
    std::vector<uint32_t> words;
    std::string error;
    if (!vpasm(text, &words, &error)) {
        fprintf(stderr, "render_bench: %s\n", error.c_str());
        abort();
    }
    return words;
}

const std::vector<uint32_t>& program() {
    static const std::vector<uint32_t> words = open_program();
    return words;
}

__attribute__((noinline)) uint32_t fnv1a(const uint32_t* words, size_t count) {
    uint32_t h = 0x811C9DC5u;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(words);
    for (size_t i = 0; i < count * 4; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void BM_VshDecode136(benchmark::State& state) {
    const std::vector<uint32_t>& words = program();
    nv2a_vsh_prog prog;
    for (auto _ : state) {
        const uint32_t* w = words.data();
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(nv2a_vsh_decode(w, k_nv2a_vsh_slots, &prog));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * k_nv2a_vsh_slots);
}
BENCHMARK(BM_VshDecode136);

void BM_Fnv1aSameWords(benchmark::State& state) {
    const std::vector<uint32_t>& words = program();
    for (auto _ : state) {
        const uint32_t* w = words.data();
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(fnv1a(w, words.size()));
    }
    state.SetItemsProcessed(state.iterations() * k_nv2a_vsh_slots);
}
BENCHMARK(BM_Fnv1aSameWords);

// The called work: small, as most slots' bookkeeping is.
uint32_t s_targets = 0;
__attribute__((noinline)) uint32_t target_new(uint32_t width, uint32_t height) {
    s_targets += width ^ height;
    return s_targets & 63;
}

nv2a_gfx make_table() {
    nv2a_gfx g{};
    g.name = "bench";
    g.target_new = target_new;
    return g;
}
const nv2a_gfx k_table = make_table();

void BM_CallThroughSlot(benchmark::State& state) {
    const nv2a_gfx* G = &k_table;
    uint32_t w = 640;
    for (auto _ : state) {
        benchmark::DoNotOptimize(G);
        benchmark::DoNotOptimize(G->target_new(w, 480));
        ++w;
    }
}
BENCHMARK(BM_CallThroughSlot);

void BM_DirectCallOpaque(benchmark::State& state) {
    uint32_t (*f)(uint32_t, uint32_t) = target_new;
    uint32_t w = 640;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(f(w, 480));
        ++w;
    }
}
BENCHMARK(BM_DirectCallOpaque);

}  // namespace

// Decoded programs of 136 and of 20 slots, every field busy.
const nv2a_vsh_prog& decoded(int slots) {
    static nv2a_vsh_prog programs[2];
    static bool made[2];
    const int which = slots == 20 ? 1 : 0;
    if (!made[which]) {
        const std::vector<uint32_t> words = open_program();
        nv2a_vsh_decode(words.data(), slots, &programs[which]);
        made[which] = true;
    }
    return programs[which];
}

void BM_EmitGlsl(benchmark::State& state) {
    const nv2a_vsh_prog& p = decoded(int(state.range(0)));
    static std::vector<char> text(98304);
    for (auto _ : state) {
        const int n = nv2a_vsh_emit_glsl(&p, text.data(), int(text.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EmitGlsl)->Arg(136)->Arg(20);

// The one context of the process, made at the first Mesa benchmark.
const vlyn_test::gl_test_context& bench_gl() {
    static vlyn_test::gl_test_context gl;
    return gl;
}

void BM_MesaCompileLink(benchmark::State& state) {
    if (!bench_gl().failure().empty()) return state.SkipWithError(bench_gl().failure().c_str());
    const nv2a_vsh_prog& p = decoded(int(state.range(0)));
    std::vector<char> text(98304);
    const int n = nv2a_vsh_emit_glsl(&p, text.data(), int(text.size()));
    const std::string source(text.data(), size_t(n));
    for (auto _ : state) {
        std::string error;
        const GLuint program = vlyn_test::link_program(source, &error);
        if (!program) return state.SkipWithError(error.c_str());
        glDeleteProgram(program);
    }
}
BENCHMARK(BM_MesaCompileLink)->Arg(136)->Arg(20)->Unit(benchmark::kMillisecond);

namespace {

// The largest fixed-function key: every attribute, eight spot lights with
// every light flag, colour material from both colours, sphere, reflection
// and normal maps on every stage with its texture matrix, fog from the eye.
nv2a_ff_state largest_ff_key() {
    nv2a_ff_state k;
    memset(&k, 0, sizeof k);
    k.attr_mask = 0x1E3D;
    k.texmat_enable = 0xF;
    k.diffuse = k.specular = k.normal = k.lighting = 1;
    k.color_material = 0x96;  // emission diffuse, ambient specular, diffuse diffuse, specular specular
    k.light_flags = 0xF;
    k.fog_gen = 3;
    k.light_kinds = 0xFFFF;
    for (int i = 0; i < 4; i++) {
        k.texgen[4 * i] = 3, k.texgen[4 * i + 1] = 3, k.texgen[4 * i + 2] = 5, k.texgen[4 * i + 3] = 4;
    }
    return k;
}

// Eight stages with every word busy: muxes on both parts, dot products,
// blue to alpha, every register read; four bound stages, three bump stages.
nv2a_psh_state eight_stage_record() {
    nv2a_psh_state st;
    memset(&st, 0, sizeof st);
    uint32_t x = 0x2545F491u;
    auto next = [&] { return x = x * 1664525u + 1013904223u; };
    for (int s = 0; s < 8; s++) {
        st.rgb_in[s] = next(), st.alpha_in[s] = next();
        st.rgb_out[s] = (next() & 0xFFFFF) | 0xFC000u;  // dot products, mux, mapping, blue to alpha
        st.alpha_out[s] = (next() & 0x3FFFF) | 0x4000u;
    }
    st.combiner_control = 8 | 1u << 12 | 1u << 16;
    st.final0 = next(), st.final1 = next() | 0xE0;
    const uint8_t modes[4] = {2, 6, 7, 6};
    for (int i = 0; i < 4; i++) {
        st.stage_mode[i] = modes[i];
        st.tex_bound[i] = 1;
        st.other_input[i] = uint8_t(i ? i - 1 : 0);
        st.bump_source[i] = i < 3 ? 0x10 : 0;
    }
    st.w_buffer = 1;
    return st;
}

std::string text_of(int (*emit)(const void*, char*, int), const void* what) {
    std::vector<char> text(98304);
    const int n = emit(what, text.data(), int(text.size()));
    if (n <= 0) {
        fprintf(stderr, "render_bench: a text does not fit\n");
        abort();
    }
    return std::string(text.data(), size_t(n));
}

int emit_ff(const void* key, char* b, int c) {
    return nv2a_vsh_emit_ff_glsl(static_cast<const nv2a_ff_state*>(key), b, c);
}
int emit_psh(const void* st, char* b, int c) {
    return nv2a_psh_emit_glsl(static_cast<const nv2a_psh_state*>(st), b, c);
}

// The vertex side of the combiner program: every output written.
const std::string& psh_partner() {
    static const std::string text = [] {
        std::vector<uint32_t> words;
        std::string error;
        if (!vpasm("MOV oPos, v0; MOV oD0, v3; MOV oD1, v4; MOV oFog, v5; MOV oT0, v9; MOV oT1, v10; MOV oT2, v11; "
                   "MOV oT3, v12 END",
                   &words, &error))
            abort();
        nv2a_vsh_prog p;
        nv2a_vsh_decode(words.data(), int(words.size() / 4), &p);
        std::vector<char> b(98304);
        const int n = nv2a_vsh_emit_glsl(&p, b.data(), int(b.size()));
        return std::string(b.data(), size_t(n > 0 ? n : 0));
    }();
    return text;
}

void BM_EmitFfLargest(benchmark::State& state) {
    const nv2a_ff_state key = largest_ff_key();
    static std::vector<char> text(98304);
    for (auto _ : state) {
        const nv2a_ff_state* k = &key;
        benchmark::DoNotOptimize(k);
        const int n = nv2a_vsh_emit_ff_glsl(k, text.data(), int(text.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EmitFfLargest);

void BM_MesaCompileLinkFfLargest(benchmark::State& state) {
    if (!bench_gl().failure().empty()) return state.SkipWithError(bench_gl().failure().c_str());
    const nv2a_ff_state key = largest_ff_key();
    const std::string source = text_of(emit_ff, &key);
    for (auto _ : state) {
        std::string error;
        const GLuint program = vlyn_test::link_program(source, &error);
        if (!program) return state.SkipWithError(error.c_str());
        glDeleteProgram(program);
    }
}
BENCHMARK(BM_MesaCompileLinkFfLargest)->Unit(benchmark::kMillisecond);

void BM_EmitPshEightStages(benchmark::State& state) {
    const nv2a_psh_state st = eight_stage_record();
    static std::vector<char> text(98304);
    for (auto _ : state) {
        const nv2a_psh_state* p = &st;
        benchmark::DoNotOptimize(p);
        const int n = nv2a_psh_emit_glsl(p, text.data(), int(text.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EmitPshEightStages);

void BM_MesaCompileLinkPshEightStages(benchmark::State& state) {
    if (!bench_gl().failure().empty()) return state.SkipWithError(bench_gl().failure().c_str());
    const nv2a_psh_state st = eight_stage_record();
    const std::string fragment = text_of(emit_psh, &st);
    for (auto _ : state) {
        std::string error;
        const GLuint program = vlyn_test::link_program(psh_partner(), &error, fragment);
        if (!program) return state.SkipWithError(error.c_str());
        glDeleteProgram(program);
    }
}
BENCHMARK(BM_MesaCompileLinkPshEightStages)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
