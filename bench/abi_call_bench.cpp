// The diagnostics that run inside translated code in the product:
// - a translated caller whose calls take the callee-saved register check
//   (the launcher turns it on for every run), beside the same caller with
//   plain calls, and with the check's flag off; once with the smallest
//   leaf, once with the leaf instrumented as most of the game's are;
// - the entry hook in profile mode over 4,500 distinct functions (about
//   as many as the game instruments), beside the same counting in the
//   standard library's hash map.
// Built and linked as vlyn_recomp is, so the calls have the program's code.
#include "bench/fair_runs.h"
#include "core/abi_check.h"
#include "core/calls.h"
#include "core/instrumentation.h"
#include "core/trace.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int k_functions = 4500;

std::vector<uint8_t>& ram() {
    static std::vector<uint8_t> bytes(1 << 20);
    recomp_publish_guest_base(bytes.data());
    return bytes;
}

// 00011000: mov eax, [esp+4]; add eax, eax; ret 4
[[gnu::noinline]] void sub_00011000() {
    g_eax = recomp_load32(g_esp + 4);
    g_eax = g_eax + g_eax;
    g_esp += 8;
}

// The same leaf as most of the game's functions are: instrumented.
[[gnu::noinline]] void sub_00011020() {
    recomp_entry("sub_00011020", 0x00011020);
    g_eax = recomp_load32(g_esp + 4);
    g_eax = g_eax + g_eax;
    recomp_exit("sub_00011020", 0x00011020);
    g_esp += 8;
}

// 00012000: push 7; call LEAF; add ebx, eax; push 9; call LEAF;
//           add ebx, eax; ret -- in the translator's form, then with the
//           plain calls it makes to the helpers the check leaves out.
#define CALLER(name, leaf, leaf_va, call) \
    [[gnu::noinline]] void name() {       \
        recomp_push32(7);                 \
        call(leaf, leaf_va, 0x00012007);  \
        g_ebx += g_eax;                   \
        recomp_push32(9);                 \
        call(leaf, leaf_va, 0x00012010);  \
        g_ebx += g_eax;                   \
        g_esp += 4;                       \
    }
#define CHECKED(f, va, ret) recomp_call(f, va, ret)
#define UNCHECKED(f, va, ret) recomp_call_unchecked(f, ret)
CALLER(sub_00012000, sub_00011000, 0x00011000, CHECKED)
CALLER(sub_00012000_unchecked, sub_00011000, 0x00011000, UNCHECKED)
CALLER(sub_00012100, sub_00011020, 0x00011020, CHECKED)
CALLER(sub_00012100_unchecked, sub_00011020, 0x00011020, UNCHECKED)

void run_caller(benchmark::State& state, void (*caller)(), int check) {
    ram();
    g_esp = 0x8000;
    g_recomp_abi_check = check;
    for (auto _ : state) {
        recomp_push32(0x00011234);
        caller();
    }
    g_recomp_abi_check = 0;
    benchmark::DoNotOptimize(g_ebx);
    if (g_abi_events.load() != 0) state.SkipWithError("a call was taken for an offence");
}

void BM_PlainTranslatedCalls(benchmark::State& state) { run_caller(state, sub_00012000_unchecked, 0); }
void BM_CheckedCallsOff(benchmark::State& state) { run_caller(state, sub_00012000, 0); }
void BM_CheckedCallsOn(benchmark::State& state) { run_caller(state, sub_00012000, 1); }
void BM_PlainCallsOfInstrumented(benchmark::State& state) { run_caller(state, sub_00012100_unchecked, 0); }
void BM_CheckedCallsOfInstrumented(benchmark::State& state) { run_caller(state, sub_00012100, 1); }

// 4,500 function addresses 0x90 apart, entered in a shuffled order.
struct function_set {
    std::vector<uint32_t> va;
    std::vector<std::string> name;
    std::vector<uint16_t> order;
    function_set() {
        for (int i = 0; i < k_functions; i++) {
            va.push_back(0x00011000 + 0x90 * uint32_t(i));
            char n[16];
            snprintf(n, sizeof n, "sub_%08X", va.back());
            name.push_back(n);
        }
        uint32_t x = 12345;
        for (int i = 0; i < 1 << 16; i++) {
            x = x * 1103515245u + 12345u;
            order.push_back(uint16_t((x >> 8) % k_functions));
        }
    }
};
const function_set& functions() {
    static const function_set f;
    return f;
}

void BM_TraceEnterProfile(benchmark::State& state) {
    // Profile mode, with a report interval that never comes in the run.
    setenv("RECOMP_TRACE_PROFILE", "0x7FFFFFFFFFFFFFFF", 1);
    const function_set& f = functions();
    // Every function entered once: the loop measures a run's steady state.
    for (int k = 0; k < k_functions; k++) recomp_trace_enter(f.name[k].c_str(), f.va[k]);
    size_t i = 0;
    for (auto _ : state) {
        const uint16_t k = f.order[i++ & 0xFFFF];
        recomp_trace_enter(f.name[k].c_str(), f.va[k]);
    }
    if (g_recomp_prof_used.load() != k_functions) state.SkipWithError("not every function was counted");
}

void BM_HashMapCount(benchmark::State& state) {
    const function_set& f = functions();
    std::unordered_map<uint32_t, uint64_t> counts;
    counts.reserve(8192);
    for (uint32_t va : f.va) counts[va]++;
    size_t i = 0;
    for (auto _ : state) counts[f.va[f.order[i++ & 0xFFFF]]]++;
    benchmark::DoNotOptimize(counts);
}

BENCHMARK(BM_PlainTranslatedCalls);
BENCHMARK(BM_CheckedCallsOff);
BENCHMARK(BM_CheckedCallsOn);
BENCHMARK(BM_PlainCallsOfInstrumented);
BENCHMARK(BM_CheckedCallsOfInstrumented);
BENCHMARK(BM_TraceEnterProfile);
BENCHMARK(BM_HashMapCount);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
