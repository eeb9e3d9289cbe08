// Vertex-program decoding and a call through a back-end slot, each beside a
// baseline in the same run:
// - decoding a 136-slot program without a final bit, beside one FNV-1a
//   pass over the same 544 words (program selection hashes them anyway);
//   both report items per second in slots;
// - a call through the active table's slot, beside a direct call of the
//   same function through a pointer the compiler cannot see through;
// - emitting the GLSL text of a 136-slot and of a 20-slot program, beside
//   Mesa's compile and link of the same text (its shader cache off): the
//   emission's share of making a program.
#include "bench/fair_runs.h"
#include "gpu/nv2a_gfx.h"
#include "render/vsh_decode.h"
#include "render/vsh_emit.h"
#include "tests/support/gl_shaders.h"
#include "tools/vpasm.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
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

void BM_MesaCompileLink(benchmark::State& state) {
    static vlyn_test::gl_test_context gl;
    if (!gl.failure().empty()) return state.SkipWithError(gl.failure().c_str());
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

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
