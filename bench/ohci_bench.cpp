// The USB controller emulation's costs. A tick of controller 0 over the
// worst descriptor set it walks (63 EDs of 63 TDs on the control list, all
// answered from endpoint 0, and 32 periodic heads of 63 interrupt-IN TDs
// each, every one a gamepad report) beside a plain loop that reads the
// same words along the same chains; both first put the descriptors back
// from a pristine copy, which BM_RestoreOnly measures alone. The tick's
// share of its 20 ms period is (BM_TickWorstCase - BM_RestoreOnly) / 20 ms.
// And a plain register of the controller read and written through the
// MMIO router, beside a plain guest load and store.
#include "bench/bench_kernel_space.h"
#include "bench/fair_runs.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/mmio.h"
#include "gpu/gpu_thread.h"
#include "input/ohci.h"
#include "program/address_space.h"
#include "program/device_routers.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t k_plain = 0x00100000;
constexpr uint32_t k_bulk_head = 0xFED00028;  // HcBulkHeadED: a plain register the tick never reads
// The descriptors: HCCA, EDs, TDs and buffers in guest RAM.
constexpr uint32_t k_area = 0x01000000, k_hcca = k_area, k_eds = k_area + 0x1000, k_tds = k_area + 0x10000,
                   k_setup = k_area + 0x800, k_buffers = k_area + 0x900;
constexpr uint32_t k_control_eds = 63, k_periodic_eds = 32, k_tds_per_ed = 63;
constexpr uint32_t k_area_bytes = k_tds + (k_control_eds + k_periodic_eds) * (k_tds_per_ed + 1) * 16 - k_area;

std::vector<uint8_t> s_pristine;

uint8_t* host(uint32_t a) { return xbox_GetMemoryOffset() + a; }
void put(uint32_t a, uint32_t v) { memcpy(host(a), &v, 4); }
uint32_t word(uint32_t a) {
    uint32_t v;
    memcpy(&v, host(a), 4);
    return v;
}

uint32_t ed_at(uint32_t i) { return k_eds + 16 * i; }
uint32_t td_at(uint32_t ed, uint32_t j) { return k_tds + 16 * (ed * (k_tds_per_ed + 1) + j); }

void build_descriptors() {
    memset(host(k_area), 0, k_area_bytes);
    const uint8_t get_config[8] = {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00};
    memcpy(host(k_setup), get_config, 8);
    for (uint32_t e = 0; e < k_control_eds + k_periodic_eds; e++) {
        const bool control = e < k_control_eds;
        for (uint32_t j = 0; j < k_tds_per_ed; j++) {
            const uint32_t td = td_at(e, j);
            const bool setup = control && j == 0;
            put(td, (setup ? 0u : 2u) << 19);
            put(td + 4, setup ? k_setup : k_buffers);
            put(td + 8, td_at(e, j + 1));
            put(td + 12, setup ? k_setup + 7 : k_buffers + (control ? 7 : 31));
        }
        const uint32_t ed = ed_at(e);
        put(ed, control ? 0u : 0x80u);  // endpoint 0, or 1
        put(ed + 4, td_at(e, k_tds_per_ed));
        put(ed + 8, td_at(e, 0));
        put(ed + 12, control && e + 1 < k_control_eds ? ed_at(e + 1) : 0);
        if (!control) put(k_hcca + 4 * (e - k_control_eds), ed);
    }
    s_pristine.assign(host(k_area), host(k_area) + k_area_bytes);
}

void restore() {
    memcpy(host(k_area), s_pristine.data(), s_pristine.size());
    benchmark::ClobberMemory();
}

void no_lock() {}

void build() {
    bench_title_space();
    if (!nv2a_gpu_threads_stop(60000)) abort();
    g_recomp_mmio_read_fn = vlyn_apu_mmio_read;
    g_recomp_mmio_write_fn = vlyn_apu_mmio_write;
    xbox_ohci_reset(false);
    ohci_services services = ohci_real_services();
    services.connected_interrupt = [](uint32_t) { return 0u; };  // the walk, not a routine
    services.lock_acquire = services.lock_release = no_lock;
    ohci_set_services(services);
    build_descriptors();
    xbox_OhciWrite(0xFED00000 + k_hc_hcca, k_hcca, 4);
    xbox_OhciWrite(0xFED00000 + k_hc_control_head_ed, k_eds, 4);
    xbox_OhciWrite(0xFED00000 + k_hc_interrupt_enable, k_ohci_master_enable, 4);
    xbox_OhciWrite(0xFED00000 + k_hc_control, k_ohci_operational | k_ohci_control_enable | k_ohci_periodic_enable, 4);
}

uint32_t opaque(uint32_t address) {
    benchmark::DoNotOptimize(address);
    return address;
}

void BM_TickWorstCase(benchmark::State& state) {
    ohci_thread_state st;
    uint64_t retired = 0;
    for (auto _ : state) {
        restore();
        ohci_tick(st);
        retired += word(k_hcca + 0x84) != 0;
    }
    if (retired != uint64_t(state.iterations())) state.SkipWithError("a tick retired nothing");
    state.counters["tds"] = double((k_control_eds + k_periodic_eds) * k_tds_per_ed);
}

// The same chains by a plain loop: every word the walk reads, summed.
void BM_PlainWalk(benchmark::State& state) {
    for (auto _ : state) {
        restore();
        uint32_t sum = 0;
        for (uint32_t ed = k_eds; ed; ed = word(ed + 12) & ~0xFu) {
            const uint32_t tail = word(ed + 4);
            for (uint32_t td = word(ed + 8) & ~0xFu; td != tail; td = word(td + 8) & ~0xFu)
                sum += word(td) + word(td + 4) + word(td + 12);
        }
        for (uint32_t i = 0; i < 32; i++) {
            const uint32_t ed = word(k_hcca + 4 * i) & ~0xFu;
            const uint32_t tail = word(ed + 4);
            for (uint32_t td = word(ed + 8) & ~0xFu; td != tail; td = word(td + 8) & ~0xFu)
                sum += word(td) + word(td + 4) + word(td + 12);
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_RestoreOnly(benchmark::State& state) {
    for (auto _ : state) restore();
}

void BM_PlainLoad32(benchmark::State& state) {
    const uint32_t a = opaque(k_plain);
    for (auto _ : state) benchmark::DoNotOptimize(recomp_load32(a));
}
void BM_OhciRead(benchmark::State& state) {
    const uint32_t a = opaque(k_bulk_head);
    for (auto _ : state) benchmark::DoNotOptimize(recomp_load32(a));
}
// The router's own cost: a window address that no device takes.
void BM_RouterPlainRead(benchmark::State& state) {
    const uint32_t a = opaque(0xFED10000);
    for (auto _ : state) benchmark::DoNotOptimize(recomp_load32(a));
}
void BM_PlainStore32(benchmark::State& state) {
    const uint32_t a = opaque(k_plain);
    uint32_t v = 0;
    for (auto _ : state) {
        recomp_store32(a, v++);
        benchmark::ClobberMemory();
    }
}
void BM_OhciWrite(benchmark::State& state) {
    const uint32_t a = opaque(k_bulk_head);
    uint32_t v = 0;
    for (auto _ : state) {
        recomp_store32(a, (v++) << 4);
        benchmark::ClobberMemory();
    }
    if (xbox_ohci_register(0, 0x28) != (v - 1) << 4) state.SkipWithError("the write did not reach the register");
}

BENCHMARK(BM_TickWorstCase)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RestoreOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoad32);
BENCHMARK(BM_OhciRead);
BENCHMARK(BM_RouterPlainRead);
BENCHMARK(BM_PlainStore32);
BENCHMARK(BM_OhciWrite);

}  // namespace

int main(int argc, char** argv) {
    build();
    return vlyn_bench::fair_runs_main(argc, argv);
}
