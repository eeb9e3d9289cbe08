// The shader cache's start: replaying 1000 recorded states into a fresh
// program cache (decode, emit both texts, key, add, recipes), beside
// emitting the same texts alone from the same states, decoded beforehand,
// in the same run. The states are the test title's seed states, varied so
// that most make texts of their own.
#include "bench/fair_runs.h"
#include "bench/quiet_stderr.h"
#include "gpu/backend_choice.h"
#include "gpu/nv2a_hooks.h"
#include "render/psh_emit.h"
#include "render/shader_cache.h"
#include "render/shader_cache_store.h"
#include "render/shader_services.h"
#include "render/vsh_decode.h"
#include "render/vsh_emit.h"
#include "tools/sc_records.h"
#include "tools/shader_seed_states.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int k_states = 1000;
constexpr int k_text = 0x18000;

struct state {
    int kind;
    std::string vertex, combiner;
    uint32_t id;
};

// The title's states, each fixed-function one varied by its attribute mask
// and texture-matrix bits, the transform programs as they are.
std::vector<state> make_states() {
    const std::vector<seed_state> title = title_seed_states();
    std::vector<state> out;
    for (int i = 0; out.size() < size_t(k_states); i++) {
        const seed_state& t = title[size_t(i) % title.size()];
        state s{t.kind, t.vertex_bytes, t.combiner_bytes, 0};
        if (s.kind == 2) {
            const uint16_t mask = uint16_t(0x0001 | ((i * 0x2B) & 0xFFFE));
            s.vertex[0] = char(mask & 0xFF);
            s.vertex[1] = char(mask >> 8);
            s.vertex[2] = char((i / 7) & 0xF);
        }
        s.id = uint32_t(0x10000 + i);
        out.push_back(s);
    }
    return out;
}

std::string seed_of(const std::vector<state>& states) {
    std::string blob;
    for (const state& s : states) {
        blob += sc_records::vvs1(s.kind, s.vertex);
        blob += sc_records::vps1(s.id, sc_records::vertex_id(s.kind, s.vertex), s.combiner);
        blob += sc_records::vlb1(s.id, 0x78000000u);
    }
    return blob;
}

const std::vector<state>& states() {
    static const std::vector<state> s = make_states();
    return s;
}

// The cache the services reach; a fresh one for every replay.
nv2a_sc::cache* s_cache;

void install_services() {
    nv2a_shader_services s{};
    nv2a_render_fill_shader_services(&s);
    s.sc_key = nv2a_sc_key;
    s.sc_add = [](uint64_t k, const char* v, const char* f) { s_cache->add(k, v, f); };
    s.sc_recipe_add = [](uint64_t k, int32_t r) { s_cache->recipe_add(k, r); };
    s.sc_state_get = [](int n, uint32_t* id, int* kind, const uint8_t** vb, uint32_t* vl, const uint8_t** cb,
                        uint32_t* cl) { return s_cache->state_get(n, id, kind, vb, vl, cb, cl); };
    s.sc_state_recipes = [](uint32_t id, int32_t* out, int max) { return s_cache->state_recipes(id, out, max); };
    s.sc_stats = [](int* p, int* b, int* a) { s_cache->stats(p, b, a); };
    nv2a_set_shader_services(&s);
}

// The OpenGL table's name and language; no operation is called.
const nv2a_gfx k_gl_shape = [] {
    nv2a_gfx g{};
    g.name = "opengl";
    g.shader_language = k_nv2a_lang_glsl;
    return g;
}();

using vlyn_bench::quiet_stderr;

void BM_ReplayStates(benchmark::State& st) {
    install_services();
    G = &k_gl_shape;
    const std::string seed = seed_of(states());
    const std::string root = (fs::temp_directory_path() / "vlyn_cache_start_bench").string();
    int read = 0, failed = 0, programs = 0;
    for (auto _ : st) {
        st.PauseTiming();
        fs::remove_all(root);
        fs::create_directories(root);
        auto c = std::make_unique<nv2a_sc::cache>();
        {
            quiet_stderr quiet;
            c->states_add_blob(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
            if (!c->open(root.c_str(), "opengl-bench")) abort();
        }
        s_cache = c.get();
        st.ResumeTiming();
        failed = shader_cache_replay(0, k_states, &read);
        benchmark::DoNotOptimize(failed);
        st.PauseTiming();
        c->stats(&programs, nullptr, nullptr);
        s_cache = nullptr;
        c.reset();
        st.ResumeTiming();
    }
    fs::remove_all(root);
    st.counters["read"] = read;
    st.counters["failed"] = failed;
    st.counters["programs"] = programs;
}

// The same texts alone: each state's vertex shader (from its program,
// decoded beforehand, or its fixed-function state) and its pixel shader.
void BM_EmitSameTextsAlone(benchmark::State& st) {
    struct ready {
        int kind;
        std::unique_ptr<nv2a_vsh_prog> prog;
        nv2a_ff_state ff;
        nv2a_psh_state psh;
    };
    std::vector<ready> in;
    for (const state& s : states()) {
        ready r{s.kind, std::make_unique<nv2a_vsh_prog>(), {}, {}};
        if (s.kind == 1) {
            std::vector<uint32_t> words(s.vertex.size() / 4);
            memcpy(words.data(), s.vertex.data(), s.vertex.size());
            nv2a_vsh_decode(words.data(), int(words.size() / 4), r.prog.get());
        } else {
            memcpy(&r.ff, s.vertex.data(), sizeof r.ff);
        }
        memcpy(&r.psh, s.combiner.data(), sizeof r.psh);
        in.push_back(std::move(r));
    }
    std::vector<char> vertex(k_text), fragment(k_text);
    for (auto _ : st) {
        long total = 0;
        for (const ready& r : in) {
            total += r.kind == 1 ? nv2a_vsh_emit_glsl(r.prog.get(), vertex.data(), k_text)
                                 : nv2a_vsh_emit_ff_glsl(&r.ff, vertex.data(), k_text);
            total += nv2a_psh_emit_glsl(&r.psh, fragment.data(), k_text);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(total);
    }
}

BENCHMARK(BM_ReplayStates)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmitSameTextsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
