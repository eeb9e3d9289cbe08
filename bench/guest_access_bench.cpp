// The hot paths every translated function takes: guest memory loads and
// stores through the access forms (against a plain host pointer), a guest
// register read-modify-write (against a plain thread_local), the entry of an
// instrumented function with no hand-over due, and a direct translated call
// and return through the guest stack.
#include "core/guest_memory.h"
#include "core/instrumentation.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t k_ram = 1 << 20;
constexpr uint32_t k_mask = k_ram / 4 - 1;

struct ram_buffer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(k_ram);
    ram_buffer() { g_xbox_mem_offset = bytes.data(); }
};
ram_buffer& ram() {
    static ram_buffer r;
    return r;
}

void BM_GuestLoadStore(benchmark::State& state) {
    ram();
    uint32_t a = 0x1000, sum = 0;
    for (auto _ : state) {
        sum += recomp_load32(a);
        recomp_store32((a + 64) & (k_mask * 4), sum);
        a = (a + 4) & (k_mask * 4);
        benchmark::DoNotOptimize(sum);
    }
}

void BM_PlainLoadStore(benchmark::State& state) {
    uint8_t* p = ram().bytes.data();
    uint32_t a = 0x1000, sum = 0;
    for (auto _ : state) {
        uint32_t v;
        memcpy(&v, p + a, 4);
        sum += v;
        memcpy(p + ((a + 64) & (k_mask * 4)), &sum, 4);
        a = (a + 4) & (k_mask * 4);
        benchmark::DoNotOptimize(sum);
    }
}

thread_local uint32_t t_plain;

[[gnu::noinline]] void guest_rmw() { g_eax = g_eax * 3 + g_ecx; }
[[gnu::noinline]] void plain_rmw() { t_plain = t_plain * 3 + 1; }

void BM_GuestRegisterRmw(benchmark::State& state) {
    g_ecx = 1;
    for (auto _ : state) guest_rmw();
    benchmark::DoNotOptimize(g_eax);
}

void BM_PlainThreadLocalRmw(benchmark::State& state) {
    for (auto _ : state) plain_rmw();
    benchmark::DoNotOptimize(t_plain);
}

// A translated leaf: instrumented entry, one load, ret.
[[gnu::noinline]] void sub_00011000() {
    recomp_entry("sub_00011000", 0x00011000);
    g_eax = recomp_load32(g_esp + 4);
    recomp_exit("sub_00011000", 0x00011000);
    g_esp += 4;
}

void BM_InstrumentedEntry(benchmark::State& state) {
    for (auto _ : state) {
        recomp_entry("sub_00011000", 0x00011000);
        benchmark::ClobberMemory();
    }
}

void BM_DirectCallAndReturn(benchmark::State& state) {
    ram();
    g_esp = 0x8000;
    for (auto _ : state) {
        recomp_push32(0x00011234);  // the return address
        sub_00011000();
    }
    benchmark::DoNotOptimize(g_eax);
}

BENCHMARK(BM_GuestLoadStore);
BENCHMARK(BM_PlainLoadStore);
BENCHMARK(BM_GuestRegisterRmw);
BENCHMARK(BM_PlainThreadLocalRmw);
BENCHMARK(BM_InstrumentedEntry);
BENCHMARK(BM_DirectCallAndReturn);

}  // namespace

BENCHMARK_MAIN();
