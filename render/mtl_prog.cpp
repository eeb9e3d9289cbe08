// The Metal back end's programs, pipelines, uniforms and warm-up.
//
// A program is a pair of functions compiled from translated MSL; a draw
// needs a pipeline of the pair and the blend and write settings of the
// moment (the recipe). Three caches keep the slow steps off the frame: the
// program table with generations that are never reused, the pipeline
// table keyed by generation and recipe, and two warm caches keyed by the
// shader cache's program key, which outlive the programs and are filled in
// the background from earlier runs' programs.
//
// The GPU thread owns the program and pipeline tables, the uniform blocks
// and the counters; the warm caches are shared with the warm-up's two
// workers under g_warm_mu, held only for a search or an append.
#include "gpu/display.h"
#include "gpu/nv2a_uniforms.h"
#include "host/clock.h"
#include "host/log_budget.h"
#include "host/metal.h"
#include "host/switches.h"
#include "host/thread_start.h"
#include "render/mtl_backend.h"
#include "render/mtl_internal.h"
#include "render/shader_cache.h"
#include "render/vsh_emit.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace mtlx {

uint32_t g_cur_prog;

namespace {

constexpr uint32_t k_progs = 4096;
constexpr int k_wfn_max = 4096;
constexpr int k_wpso_max = 8192;
constexpr uint32_t k_pso_slots = 16384;
constexpr int k_recipes_max = 64;
constexpr uint64_t k_golden = 0x9E3779B97F4A7C15ull;
constexpr const char* k_body_marker = "// nv2a body";

struct prog_entry {
    host_mtl_function* vfn;
    host_mtl_function* ffn;
    uint64_t mask;  // bit r: uniform row r is used
    uint64_t key;   // the shader cache's program key, 0 without it
    uint32_t state_id;
    uint32_t generation;
    uint32_t live;
};

struct wfn_entry {
    uint64_t key;
    host_mtl_function* vfn;
    host_mtl_function* ffn;
    int32_t origin;  // 1 built by the warm-up, 0 compiled by mtl_prog_new
};

struct wpso_entry {
    uint64_t key;
    int32_t recipe;
    host_mtl_pipeline* pso;
    int32_t origin;
};

struct pso_slot {
    uint64_t key;  // 0: empty
    host_mtl_pipeline* pso;
};

prog_entry g_prog[k_progs];
uint32_t g_prog_gen;
pso_slot g_pso[k_pso_slots];
// A test's hook: every key gets one home slot and the probe stops there.
bool g_pso_one_home;

// The warm caches, their mutex and the warm-up's counts are made once on
// the heap and never destroyed: workers may still run as the process ends.
struct warm_caches {
    std::mutex mu;
    wfn_entry wfn[k_wfn_max];
    int nwfn = 0;
    wpso_entry wpso[k_wpso_max];
    int nwpso = 0;
};
warm_caches& warm() {
    static warm_caches* const s_warm = new warm_caches;
    return *s_warm;
}

std::atomic<int> g_warm_running{0};
std::atomic<int> g_warm_built{0};
std::atomic<int> g_warm_psos{0};
std::atomic<uint64_t> g_warm_start_ns{0};
std::atomic<int> g_worker_refused{-1};  // a test's hook: the worker that cannot start

uint32_t g_warm_hits, g_keep_hits, g_warm_pso_hits, g_keep_pso_hits;
log_counter g_pso_failures;

double ms_between(uint64_t t0, uint64_t t1) { return double(t1 - t0) / 1e6; }

bool fast_math() {
    static const bool s_fast = switch_given("RECOMP_MTL_FASTMATH") && switch_on_unless_zero("RECOMP_MTL_FASTMATH");
    return s_fast;
}

// Compiles one text into the named function; safe from any thread.
host_mtl_function* compile_fn(const char* source, const char* name, const char* description, bool fragment) {
    host_mtl_compile_options options;
    options.fast_math = fast_math();
    options.preserve_invariance =
        nv2a_vsh_msl_invariant.load(std::memory_order_relaxed) != 0 && g_dev->supports_invariance();
    std::string error;
    host_mtl_library* lib = g_dev->new_library(source, options, &error);
    host_mtl_function* fn = nullptr;
    if (lib) {
        fn = lib->new_function(name);
        host_mtl_release(lib);
        if (!fn) error = std::string("no function ") + name + " in the text";
    }
    if (!fn) {
        fprintf(stderr, "  [MTL] %s (%s) failed to compile:\n%s\n", description, fragment ? "fragment" : "vertex",
                error.c_str());
        static const bool s_dump = switch_present("RECOMP_GL_DUMP_SHADER");
        if (s_dump) fprintf(stderr, "----- source -----\n%s\n------------------\n", source);
    }
    return fn;
}

// 0 absent, 1 present with origin 0, 2 with origin 1; the functions come
// with a reference for the caller.
int warm_fn_get(uint64_t key, host_mtl_function** vfn, host_mtl_function** ffn) {
    warm_caches& w = warm();
    std::lock_guard<std::mutex> lock(w.mu);
    for (int i = 0; i < w.nwfn; i++)
        if (w.wfn[i].key == key) {
            *vfn = w.wfn[i].vfn, *ffn = w.wfn[i].ffn;
            host_mtl_retain(*vfn);
            host_mtl_retain(*ffn);
            return w.wfn[i].origin ? 2 : 1;
        }
    return 0;
}

bool warm_fn_has(uint64_t key) {
    warm_caches& w = warm();
    std::lock_guard<std::mutex> lock(w.mu);
    for (int i = 0; i < w.nwfn; i++)
        if (w.wfn[i].key == key) return true;
    return false;
}

// 1 when added (the cache takes its own references); a key already there
// or a full cache refuses.
int warm_fn_put(uint64_t key, host_mtl_function* vfn, host_mtl_function* ffn, int32_t origin) {
    warm_caches& w = warm();
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.nwfn >= k_wfn_max) return 0;
    for (int i = 0; i < w.nwfn; i++)
        if (w.wfn[i].key == key) return 0;
    host_mtl_retain(vfn);
    host_mtl_retain(ffn);
    w.wfn[w.nwfn++] = {key, vfn, ffn, origin};
    return 1;
}

// The pipeline with a reference for the caller, and its origin; null when absent.
host_mtl_pipeline* warm_pso_get(uint64_t key, int32_t recipe, int32_t* origin) {
    warm_caches& w = warm();
    std::lock_guard<std::mutex> lock(w.mu);
    for (int i = 0; i < w.nwpso; i++)
        if (w.wpso[i].key == key && w.wpso[i].recipe == recipe) {
            *origin = w.wpso[i].origin;
            host_mtl_retain(w.wpso[i].pso);
            return w.wpso[i].pso;
        }
    return nullptr;
}

int warm_pso_put(uint64_t key, int32_t recipe, host_mtl_pipeline* pso, int32_t origin) {
    warm_caches& w = warm();
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.nwpso >= k_wpso_max) return 0;
    for (int i = 0; i < w.nwpso; i++)
        if (w.wpso[i].key == key && w.wpso[i].recipe == recipe) return 0;
    host_mtl_retain(pso);
    w.wpso[w.nwpso++] = {key, recipe, pso, origin};
    return 1;
}

host_mtl_blend_factor blend_factor(uint32_t code) {
    switch (code) {
    case 0: return host_mtl_blend_factor::zero;
    case 1: return host_mtl_blend_factor::one;
    case 0x300: return host_mtl_blend_factor::source_color;
    case 0x301: return host_mtl_blend_factor::one_minus_source_color;
    case 0x302: return host_mtl_blend_factor::source_alpha;
    case 0x303: return host_mtl_blend_factor::one_minus_source_alpha;
    case 0x304: return host_mtl_blend_factor::destination_alpha;
    case 0x305: return host_mtl_blend_factor::one_minus_destination_alpha;
    case 0x306: return host_mtl_blend_factor::destination_color;
    case 0x307: return host_mtl_blend_factor::one_minus_destination_color;
    case 0x308: return host_mtl_blend_factor::source_alpha_saturated;
    default: return host_mtl_blend_factor::one;  // the constant colours among them: never set here
    }
}

host_mtl_pipeline_desc pso_desc(host_mtl_function* vfn, host_mtl_function* ffn, int32_t recipe, uint32_t samples) {
    const uint32_t r = uint32_t(recipe);
    host_mtl_pipeline_desc d;
    d.vertex = vfn;
    d.fragment = ffn;
    d.color = host_mtl_format::rgba8;
    d.write_mask = uint8_t(((r >> 27) & 1 ? k_host_mtl_write_red : 0) | ((r >> 28) & 1 ? k_host_mtl_write_green : 0) |
                           ((r >> 29) & 1 ? k_host_mtl_write_blue : 0) | ((r >> 30) & 1 ? k_host_mtl_write_alpha : 0));
    if (r >> 31) {
        d.blending = true;
        d.src_rgb = d.src_alpha = blend_factor((r >> 12) & 0xFFF);
        d.dst_rgb = d.dst_alpha = blend_factor(r & 0xFFF);
        d.rgb_op = d.alpha_op = host_mtl_blend_op::add;
    }
    d.depth = d.stencil = host_mtl_format::depth32f_stencil8;
    d.samples = samples;
    return d;
}

host_mtl_pipeline* make_pso(host_mtl_function* vfn, host_mtl_function* ffn, int32_t recipe, uint32_t samples,
                            std::string* error) {
    return g_dev->new_pipeline(pso_desc(vfn, ffn, recipe, samples), error);
}

// The home slot; a test's hook makes it 0 for every key.
uint32_t g_pso_home_mask = k_pso_slots - 1;
uint32_t pso_home(uint64_t key) { return uint32_t(key * k_golden) & g_pso_home_mask; }

bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

const char* body_of(const char* text) {
    const char* at = strstr(text, k_body_marker);
    return at ? at : text;
}

// Whether the name occurs in the body as a whole word that is no member.
bool names(const char* body, const char* name) {
    const size_t n = strlen(name);
    for (const char* at = strstr(body, name); at; at = strstr(at + 1, name)) {
        const char before = at == body ? ' ' : at[-1];
        if (ident_char(before) || before == '.') continue;
        if (ident_char(at[n])) continue;
        return true;
    }
    return false;
}

uint64_t use_mask(const char* vertex, const char* fragment) {
    const char* body[2] = {body_of(vertex), body_of(fragment)};
    uint64_t mask = 0;
    for (uint32_t r = 0; r < k_nv2a_uniforms; r++) {
        const nv2a_uniform_row& row = nv2a_uniform_desc[r];
        if (row.type == k_nv2a_u_sampler) continue;
        if (names(body[row.stage ? 1 : 0], row.name)) mask |= uint64_t(1) << r;
    }
    if (names(body[0], "nv_fog")) mask |= uint64_t(1) << 6 | uint64_t(1) << 28 | uint64_t(1) << 29;
    return mask;
}

// The warm-up: one worker takes every other program entry of the cache.
struct warm_job {
    int first, count;
    uint32_t samples;
};

void warm_finish() {
    if (g_warm_running.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    fprintf(stderr, "  [SHADERS] Metal: %d programs and %d pipeline states built ahead in %.0f ms\n",
            g_warm_built.load(std::memory_order_relaxed), g_warm_psos.load(std::memory_order_relaxed),
            ms_between(g_warm_start_ns.load(std::memory_order_relaxed), host_monotonic_ns()));
}

void warm_worker(warm_job job) {
    host_run_thread_start_hook();
    host_name_thread("mtl-warm");
    for (int n = job.first; n < job.count; n += 2) {
        uint64_t key = 0;
        const char *vertex = nullptr, *fragment = nullptr;
        if (!nv2a_sc_entry(n, &key, &vertex, &fragment) || !vertex || !fragment) continue;
        host_mtl_function *vfn = nullptr, *ffn = nullptr;
        if (!warm_fn_get(key, &vfn, &ffn)) {
            vfn = compile_fn(vertex, "nv2a_vsh_main", "a cached program", false);
            ffn = vfn ? compile_fn(fragment, "nv2a_psh_main", "a cached program", true) : nullptr;
            if (!vfn || !ffn) {
                host_mtl_release(vfn);
                continue;
            }
            if (warm_fn_put(key, vfn, ffn, 1)) g_warm_built.fetch_add(1, std::memory_order_relaxed);
        }
        int32_t recipes[k_recipes_max];
        const int nr = nv2a_sc_recipes(key, recipes, k_recipes_max);
        for (int i = 0; i < nr; i++) {
            int32_t origin;
            if (host_mtl_pipeline* had = warm_pso_get(key, recipes[i], &origin)) {
                host_mtl_release(had);
                continue;
            }
            std::string error;
            host_mtl_pipeline* pso = make_pso(vfn, ffn, recipes[i], job.samples, &error);
            if (!pso) continue;
            if (warm_pso_put(key, recipes[i], pso, 1)) g_warm_psos.fetch_add(1, std::memory_order_relaxed);
            host_mtl_release(pso);
        }
        host_mtl_release(vfn);
        host_mtl_release(ffn);
    }
    warm_finish();
}

bool start_worker(warm_job job, int which) {
    if (g_worker_refused.load(std::memory_order_relaxed) == which) return false;
    try {
        std::thread(warm_worker, job).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

bool prog_live(uint32_t program) { return nv2a_handle_ok(program, k_progs) && g_prog[program - 1].live; }

uint32_t live_programs() {
    uint32_t n = 0;
    for (const prog_entry& p : g_prog) n += p.live;
    return n;
}

int warm_running() { return g_warm_running.load(std::memory_order_acquire); }

void report_shaders() {
    if (!nv2a_sc_is_open()) return;
    int on_disk = 0, added = 0;
    nv2a_sc_stats(&on_disk, nullptr, &added);
    const int running = warm_running();
    fprintf(stderr,
            "  [SHADERS] programs asked for: %u built ahead, %u kept from earlier; pipeline states: %u built ahead, "
            "%u kept; background: %d programs, %d pipelines%s; on disk %d programs (%d new)\n",
            g_warm_hits, g_keep_hits, g_warm_pso_hits, g_keep_pso_hits, g_warm_built.load(std::memory_order_relaxed),
            g_warm_psos.load(std::memory_order_relaxed), running > 0 ? " (still building)" : "", on_disk, added);
}

uint32_t mtl_prog_new(const char* vertex, const char* fragment, const char* description) {
    if (!vertex || !fragment || !g_dev) return 0;
    if (!description) description = "a program";
    uint32_t slot = k_progs;
    for (uint32_t i = 0; i < k_progs; i++)
        if (!g_prog[i].live) {
            slot = i;
            break;
        }
    if (slot == k_progs) {
        fprintf(stderr, "  [MTL] out of program slots\n");
        return 0;
    }
    const bool cached = nv2a_sc_is_open() != 0;
    const uint64_t key = cached ? nv2a_sc_key(vertex, fragment) : 0;
    host_mtl_function *vfn = nullptr, *ffn = nullptr;
    const int found = cached ? warm_fn_get(key, &vfn, &ffn) : 0;
    if (found == 2) g_warm_hits++;
    if (found == 1) g_keep_hits++;
    if (!found) {
        const uint64_t t0 = host_monotonic_ns();
        vfn = compile_fn(vertex, "nv2a_vsh_main", description, false);
        ffn = vfn ? compile_fn(fragment, "nv2a_psh_main", description, true) : nullptr;
        g_stats.compile_ms += ms_between(t0, host_monotonic_ns());
        if (!vfn || !ffn) {
            host_mtl_release(vfn);
            return 0;
        }
        if (cached) {
            nv2a_sc_add(key, vertex, fragment);
            warm_fn_put(key, vfn, ffn, 0);
        }
    }
    prog_entry& p = g_prog[slot];
    p.vfn = vfn;
    p.ffn = ffn;
    p.key = key;
    const int state = nv2a_seed_building_id();
    p.state_id = state > 0 ? uint32_t(state) : 0;
    p.mask = use_mask(vertex, fragment);
    p.generation = ++g_prog_gen;
    p.live = 1;
    g_stats.programs++;
    return slot + 1;
}

void mtl_prog_free(uint32_t program) {
    if (!prog_live(program)) return;
    prog_entry& p = g_prog[program - 1];
    // Only this table's references go: the warm cache may hold the same
    // functions, and a command buffer in flight holds what it names.
    host_mtl_release(p.vfn);
    host_mtl_release(p.ffn);
    p = {};
    if (g_cur_prog == program) g_cur_prog = 0;
}

int mtl_prog_uses(uint32_t program, uint32_t row) {
    if (row >= k_nv2a_uniforms || !prog_live(program)) return 0;
    return int((g_prog[program - 1].mask >> row) & 1);
}

void mtl_prog_use(uint32_t program) {
    if (prog_live(program)) g_cur_prog = program;
}

void mtl_uniform_f(uint32_t row, const float* values, uint32_t count) {
    if (row >= k_nv2a_uniforms || !values || count < 1) return;
    const nv2a_uniform_row& r = nv2a_uniform_desc[row];
    const uint32_t n = count < r.count ? count : r.count;
    if (row == k_nv2a_uniform_c) {
        memcpy(g_consts, values, size_t(n) * 16);
        g_consts_dirty = false;
        return;
    }
    uint32_t offset = 0;
    int32_t stride = 0;
    if (!nv2a_uniform_msl_offset(row, &offset, &stride)) return;
    uint8_t* block = r.stage ? g_fu : g_vu;
    const uint32_t size = r.stage ? g_fu_size : g_vu_size;
    if (!block) return;
    auto put = [&](uint64_t at, const void* from, size_t length) {
        if (at + length <= size) memcpy(block + at, from, length);
    };
    switch (r.type) {
    case k_nv2a_u_float: put(offset, values, size_t(n) * 4); break;
    case k_nv2a_u_vec2: put(offset, values, size_t(n) * 8); break;
    case k_nv2a_u_vec4:
    case k_nv2a_u_mat2: put(offset, values, size_t(n) * 16); break;
    case k_nv2a_u_vec3:
        for (uint32_t i = 0; i < n; i++) put(offset + uint64_t(i) * uint32_t(stride), values + size_t(i) * 3, 12);
        break;
    default: break;
    }
}

void mtl_uniform_i(uint32_t row, int32_t value) {
    if (row >= k_nv2a_uniforms || nv2a_uniform_desc[row].type != k_nv2a_u_int) return;
    uint32_t offset = 0;
    int32_t stride = 0;
    if (!nv2a_uniform_msl_offset(row, &offset, &stride)) return;
    const bool fragment = nv2a_uniform_desc[row].stage != 0;
    uint8_t* block = fragment ? g_fu : g_vu;
    if (block && uint64_t(offset) + 4 <= (fragment ? g_fu_size : g_vu_size)) memcpy(block + offset, &value, 4);
}

namespace {

// Not in the home slot: the rest of the probe, then the pipeline made or
// taken from the warm cache and put into the table.
__attribute__((noinline)) host_mtl_pipeline* pso_miss(const prog_entry& p, uint64_t key, int32_t recipe,
                                                      uint32_t home) {
    const uint32_t probes = g_pso_one_home ? 1 : k_pso_slots;
    for (uint32_t i = 1; i < probes; i++) {
        const pso_slot& s = g_pso[(home + i) & (k_pso_slots - 1)];
        if (s.key == key) return s.pso;
        if (!s.key) break;
    }
    if (p.state_id) nv2a_sc_state_recipe(p.state_id, recipe);
    host_mtl_pipeline* pso = nullptr;
    if (p.key) {
        int32_t origin = 0;
        pso = warm_pso_get(p.key, recipe, &origin);
        // One made for another sample count serves no pass of this one.
        if (pso && pso->desc().samples != g_samples) {
            host_mtl_release(pso);
            pso = nullptr;
        } else if (pso) {
            (origin ? g_warm_pso_hits : g_keep_pso_hits)++;
        }
    }
    if (!pso) {
        std::string error;
        const uint64_t t0 = host_monotonic_ns();
        pso = make_pso(p.vfn, p.ffn, recipe, g_samples, &error);
        const double ms = ms_between(t0, host_monotonic_ns());
        g_stats.pipeline_ms += ms;
        if (ms > g_stats.slowest_ms) g_stats.slowest_ms = ms;
        if (!pso) {
            if (g_pso_failures.take(10)) fprintf(stderr, "  [MTL] pipeline failed: %s\n", error.c_str());
            return nullptr;
        }
        if (p.key) {
            nv2a_sc_recipe_add(p.key, recipe);
            warm_pso_put(p.key, recipe, pso, 0);
        }
    }
    g_stats.pipelines++;
    for (uint32_t i = 0; i < probes; i++) {
        pso_slot& s = g_pso[(home + i) & (k_pso_slots - 1)];
        if (!s.key) {
            s = {key, pso};
            return pso;
        }
    }
    // A full table: the home slot's pipeline gives way. Only the table's
    // reference goes; command buffers in flight hold their own.
    pso_slot& s = g_pso[home];
    host_mtl_release(s.pso);
    s = {key, pso};
    return pso;
}

}  // namespace

host_mtl_pipeline* pso_for(int32_t recipe) {
    if (!prog_live(g_cur_prog)) return nullptr;
    const prog_entry& p = g_prog[g_cur_prog - 1];
    const uint64_t key = (uint64_t(p.generation) << 33) | (uint64_t(uint32_t(recipe)) << 1) | 1;
    const uint32_t home = pso_home(key);
    const pso_slot& s = g_pso[home];
    if (s.key == key) return s.pso;
    return pso_miss(p, key, recipe, home);
}

void mtl_cache_open(const char* folder, const char* tag) {
    // Once a run: a second call finds the cache open and builds nothing again.
    static bool s_opened = false;
    if (!g_dev || s_opened || !nv2a_sc_open(folder, tag)) return;
    s_opened = true;
    const int n = nv2a_sc_count();
    if (n <= 0) return;
    fprintf(stderr, "  [SHADERS] Metal: building %d programs from earlier runs in the background\n", n);
    g_warm_start_ns.store(host_monotonic_ns(), std::memory_order_relaxed);
    // The starting thread holds one count until both workers are off, so
    // the last to finish is known whichever finishes first, and a worker
    // that cannot start holds none.
    g_warm_running.store(1, std::memory_order_release);
    for (int which = 0; which < 2; which++) {
        g_warm_running.fetch_add(1, std::memory_order_acq_rel);
        if (!start_worker(warm_job{which, n, g_samples}, which)) g_warm_running.fetch_sub(1, std::memory_order_acq_rel);
    }
    warm_finish();
}

}  // namespace mtlx

using namespace mtlx;

uint32_t mtl_probe_current_program() { return g_cur_prog; }
uint32_t mtl_probe_program_generation(uint32_t program) {
    return prog_live(program) ? g_prog[program - 1].generation : 0;
}
uint64_t mtl_probe_program_mask(uint32_t program) { return prog_live(program) ? g_prog[program - 1].mask : 0; }
uint32_t mtl_probe_program_state(uint32_t program) { return prog_live(program) ? g_prog[program - 1].state_id : 0; }
host_mtl_function* mtl_probe_program_function(uint32_t program, int fragment) {
    if (!prog_live(program)) return nullptr;
    return fragment ? g_prog[program - 1].ffn : g_prog[program - 1].vfn;
}
uint64_t mtl_probe_use_mask(const char* vertex, const char* fragment) { return use_mask(vertex, fragment); }
mtl_probe_warm mtl_probe_warm_counts() {
    mtl_probe_warm w{};
    {
        warm_caches& c = warm();
        std::lock_guard<std::mutex> lock(c.mu);
        w.functions = c.nwfn;
        w.pipelines = c.nwpso;
    }
    w.warm_hits = g_warm_hits, w.keep_hits = g_keep_hits;
    w.warm_pso_hits = g_warm_pso_hits, w.keep_pso_hits = g_keep_pso_hits;
    w.running = g_warm_running.load(std::memory_order_acquire);
    w.built = g_warm_built.load(std::memory_order_relaxed);
    w.built_psos = g_warm_psos.load(std::memory_order_relaxed);
    return w;
}
int mtl_probe_warm_origin(uint64_t key) {
    warm_caches& c = warm();
    std::lock_guard<std::mutex> lock(c.mu);
    for (int i = 0; i < c.nwfn; i++)
        if (c.wfn[i].key == key) return c.wfn[i].origin;
    return -1;
}
host_mtl_pipeline* mtl_probe_pso_for(int32_t recipe) { return pso_for(recipe); }
host_mtl_pipeline_desc mtl_probe_pso_desc(int32_t recipe) { return pso_desc(nullptr, nullptr, recipe, g_samples); }
void mtl_probe_pso_one_home(bool on) {
    g_pso_one_home = on;
    g_pso_home_mask = on ? 0 : k_pso_slots - 1;
}
void mtl_probe_refuse_worker(int which) { g_worker_refused.store(which, std::memory_order_relaxed); }
bool mtl_probe_warm_has(uint64_t key) { return warm_fn_has(key); }
