// The diagnostic hooks' costs, each beside a baseline doing the same work
// in the same run. The switches are read once per process, so each pair is
// its own program (VLYN_HOOKS_BENCH picks it):
// - entry: the core's entry path with the hook flag on and the game's entry
//   hook installed with every watch off, beside the same path with no user
//   hook (target: at most 1.1x);
// - census: the entry hook counting calls into the middleware with its 768
//   rows in use, beside a plain linear search of the same 768 pairs
//   (target: at most 1.2x);
// - always: the always-on members (the stream server's state compare, the
//   core decode's output check, the sound-update count) around the title's
//   translated bodies, beside the bodies called directly (target: at most
//   1.2x).
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "core/dispatch.h"
#include "core/guest_memory.h"
#include "core/instrumentation.h"
#include "core/trace.h"
#include "generated/recomp_funcs.h"
#include "patches/clocks.h"
#include "patches/hooks.h"
#include "patches/middleware.h"
#include "patches/translated_bodies.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t k_stack = 0x00F7F000;

[[maybe_unused]] uint32_t opaque(uint32_t v) {
    benchmark::DoNotOptimize(v);
    return v;
}

void space() {
    static const bool built = [] {
        setenv("RECOMP_TRACE_BUDGET", "0", 1);  // the core's own trace prints nothing
        bench_title_space();
        g_esp = k_stack;
        return true;
    }();
    (void)built;
}

// 64 functions entered in a fixed pseudo-random order, as a run enters
// them.
struct entries {
    const char* name[64];
    uint32_t va[64];
    uint8_t order[4096];
    entries() {
        static char names[64][16];
        for (int k = 0; k < 64; k++) {
            va[k] = 0x00020000 + 0x40 * uint32_t(k);
            snprintf(names[k], sizeof names[k], "sub_%08X", va[k]);
            name[k] = names[k];
        }
        uint32_t x = 12345;
        for (uint8_t& o : order) {
            x = x * 1103515245u + 12345u;
            o = uint8_t((x >> 8) % 64);
        }
    }
};

#if VLYN_HOOKS_BENCH == 0

void run_entries(benchmark::State& state, recomp_trace_user_hook_fn hook) {
    space();
    static const entries e;
    recomp_set_trace_user_hook(hook);
    g_recomp_hooks = 1;
    recomp_host_store<uint32_t>(g_esp, 0x00012345);
    size_t i = 0;
    for (auto _ : state) {
        const uint8_t k = e.order[i++ & 4095];
        recomp_trace_enter(e.name[k], e.va[k]);
    }
    g_recomp_hooks = 0;
    recomp_set_trace_user_hook(nullptr);
}
void BM_EntryWithTheGamesHookAllOff(benchmark::State& state) { run_entries(state, vlyn_trace_user_hook); }
void BM_EntryWithNoUserHook(benchmark::State& state) { run_entries(state, nullptr); }
BENCHMARK(BM_EntryWithTheGamesHookAllOff);
BENCHMARK(BM_EntryWithNoUserHook);

#elif VLYN_HOOKS_BENCH == 1

// The 768 pairs: callees in the middleware, callers outside it; each
// benchmark step takes one in a fixed pseudo-random order.
struct census_pairs {
    uint32_t callee[768], from[768];
    uint16_t order[4096];
    census_pairs() {
        for (uint32_t i = 0; i < 768; i++) {
            callee[i] = 0x00138000 + 0x20 * (i % 96);
            from[i] = 0x00020000 + 4 * (i / 96) + 0x100 * (i % 96);
        }
        uint32_t x = 777;
        for (uint16_t& o : order) {
            x = x * 1103515245u + 12345u;
            o = uint16_t((x >> 8) % 768);
        }
    }
};
const census_pairs& pairs() {
    static const census_pairs p;
    return p;
}

timespec fixed_now() { return {100, 0}; }

void BM_CensusOf768Rows(benchmark::State& state) {
    space();
    setenv("VLYN_CRI_CALLS", "", 1);
    vlyn_set_clock_source(fixed_now);  // one report, at the first call
    const census_pairs& p = pairs();
    static char name[] = "sub_00138000";
    for (uint32_t i = 0; i < 768; i++) {
        recomp_host_store<uint32_t>(g_esp, p.from[i]);
        vlyn_trace_user_hook(name, p.callee[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        const uint16_t k = p.order[i++ & 4095];
        recomp_host_store<uint32_t>(g_esp, p.from[k]);
        vlyn_trace_user_hook(name, p.callee[k]);
    }
}

// The same 768 pairs searched in a row and counted, with the same store of
// the return address.
void BM_LinearSearchOf768Pairs(benchmark::State& state) {
    space();
    const census_pairs& p = pairs();
    static uint64_t keys[768];
    static uint32_t calls[768];
    for (uint32_t i = 0; i < 768; i++) keys[i] = uint64_t(p.callee[i]) << 32 | p.from[i];
    benchmark::DoNotOptimize(keys);
    size_t i = 0;
    const uint32_t used = opaque(768);
    for (auto _ : state) {
        const uint16_t k = p.order[i++ & 4095];
        recomp_host_store<uint32_t>(g_esp, p.from[k]);
        const uint32_t from = recomp_host_load<uint32_t>(g_esp), va = p.callee[k];
        if (va < 0x00138000 || va >= 0x00145000 || (from >= 0x00138000 && from < 0x00145000)) continue;
        const uint64_t key = uint64_t(va) << 32 | from;
        uint32_t r = 0;
        while (r < used && keys[r] != key) r++;
        if (r < used) calls[r]++;
        benchmark::DoNotOptimize(calls);
    }
}
BENCHMARK(BM_CensusOf768Rows);
BENCHMARK(BM_LinearSearchOf768Pairs);

#else

constexpr uint32_t k_adxt = 0x00290800, k_out = 0x00291400, k_manager = 0x00290A00;

// One frame's calls of the three members, arguments on the guest stack as
// the title's caller leaves them.
void frame_calls(recomp_func server, recomp_func decode, recomp_func voices) {
    g_esp = k_stack - 4;
    recomp_host_store<uint32_t>(g_esp, 0x00014A46);
    recomp_host_store<uint32_t>(g_esp + 4, k_adxt);
    server();
    g_esp = k_stack - 36;
    recomp_host_store<uint32_t>(g_esp, 0x00014A6A);
    recomp_host_store<uint32_t>(g_esp + 4, 0x00291000);
    recomp_host_store<uint32_t>(g_esp + 8, 0);  // no blocks: the body's loop does nothing
    recomp_host_store<uint32_t>(g_esp + 12, k_out);
    recomp_host_store<uint32_t>(g_esp + 20, k_out + 0x400);
    decode();
    g_esp = k_stack - 4;
    recomp_host_store<uint32_t>(g_esp, 0x00014A74);
    g_ecx = k_manager;
    voices();
}

void BM_AlwaysOnMembersAroundTheBodies(benchmark::State& state) {
    space();
    recomp_host_store<uint8_t>(k_adxt + 1, 1);
    for (int i = 0; i < 8; i++) frame_calls(sub_0013D300, sub_00144F60, sub_00116E30);  // past the first lines
    for (auto _ : state) {
        frame_calls(sub_0013D300, sub_00144F60, sub_00116E30);
        benchmark::ClobberMemory();
    }
    if (vlyn_sound_updates() == 0) state.SkipWithError("no sound update counted");
}
void BM_TheBodiesCalledDirectly(benchmark::State& state) {
    space();
    for (auto _ : state) {
        frame_calls(sub_0013D300_gen, sub_00144F60_gen, sub_00116E30_gen);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AlwaysOnMembersAroundTheBodies);
BENCHMARK(BM_TheBodiesCalledDirectly);

#endif

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
