// The lookup of a guest address and the road of an indirect call, on tables
// of the supported build's sizes (8,670 rows over 0x11000-0x27E920, 63
// hole and 71 seeded functions, the hand-lifted wait):
// - the flat index (its fields in registers, and the program's own index
//   with its fields read from memory) beside a plain array index that
//   loads the same entries, and the binary search it replaces;
// - the lookup chain of indirect calls (hand-lifted address, flat index,
//   the two small tables, the kernel's thunks) beside the flat index alone,
//   on translated targets and on a mix with the other kinds;
// - the whole road of an indirect call (recomp_icall: push, records, code
//   range test, lookup chain, call) beside a direct call of the same leaf;
// - the build of the flat index.
// Built and linked as vlyn_recomp is.
#include "bench/fair_runs.h"
#include "core/calls.h"
#include "core/dispatch.h"
#include "program/dispatch_facts.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t k_rows = 8670;
constexpr size_t k_holes = 63;
constexpr size_t k_seeded = 71;
constexpr size_t k_probes = 4096;

// A translated leaf that returns at once (ret), kept out of line as
// translated functions are.
[[gnu::noinline]] void sub_leaf() { g_esp += 4; }
[[gnu::noinline]] void sub_manual() { g_esp += 4; }
recomp_func fake_kernel_lookup(uint32_t address) {
    return address - k_guest_thunks < k_guest_thunks_size ? sub_leaf : nullptr;
}

struct title_tables {
    std::vector<recomp_table_entry> table, holes, seeded;
    title_tables() {
        const uint32_t span = k_dispatch_last_row - k_dispatch_first_row;
        for (size_t i = 0; i < k_rows; i++)
            table.push_back({k_dispatch_first_row + uint32_t(uint64_t(span) * i / (k_rows - 1)), sub_leaf});
        // Between the rows (about 290 bytes apart), spread over the range.
        for (size_t i = 0; i < k_holes; i++)
            holes.push_back({table[(i * 137 + 5) % (k_rows - 1)].address + 1, sub_leaf});
        for (size_t i = 0; i < k_seeded; i++)
            seeded.push_back({table[(i * 121 + 11) % (k_rows - 1)].address + 3, sub_leaf});
        auto by_address = [](const recomp_table_entry& a, const recomp_table_entry& b) {
            return a.address < b.address;
        };
        std::sort(holes.begin(), holes.end(), by_address);
        std::sort(seeded.begin(), seeded.end(), by_address);
    }
};

const title_tables& tables() {
    static const title_tables t;
    return t;
}

// The tables handed over as start-up hands them, the flat index built.
void use_tables() {
    static const bool ready = [] {
        const title_tables& t = tables();
        recomp_dispatch_use({t.table.data(), t.table.size(), t.holes.data(), t.holes.size(), t.seeded.data(),
                             t.seeded.size(), k_dispatch_first_row, k_dispatch_last_row});
        recomp_dispatch_set_manual(k_manual_voice_wait, sub_manual);
        recomp_set_kernel_lookup(fake_kernel_lookup);
        const bool built = recomp_dispatch_init() == 1;
        recomp_lookup_chain(k_dispatch_first_row);  // reads the switches and publishes the index
        return built && g_recomp_chain_index.flat.load() != nullptr;
    }();
    if (!ready) abort();
}

// Row addresses in a scattered order, as indirect calls come.
std::vector<uint32_t> row_probes() {
    std::vector<uint32_t> p;
    for (size_t i = 0; i < k_probes; i++) p.push_back(tables().table[(i * 7919) % k_rows].address);
    return p;
}

// One in eight probes another kind: a kernel thunk, a hole, a seeded
// function or the hand-lifted wait, in turn.
std::vector<uint32_t> mixed_probes() {
    std::vector<uint32_t> p = row_probes();
    for (size_t i = 0; i < k_probes; i += 8) {
        switch ((i / 8) % 4) {
        case 0: p[i] = k_guest_thunks + 4 * uint32_t((i * 13) % k_kernel_slots); break;
        case 1: p[i] = tables().holes[(i * 7) % k_holes].address; break;
        case 2: p[i] = tables().seeded[(i * 5) % k_seeded].address; break;
        default: p[i] = k_manual_voice_wait; break;
        }
    }
    return p;
}

// Keeps a looked-up function: it must be in a register, so the entry is
// really loaded (DoNotOptimize of an lvalue may take its address instead).
[[gnu::always_inline]] inline void keep(recomp_func f) { asm volatile("" : : "r"(f)); }

dispatch_index s_index;

const dispatch_index& index() {
    if (!s_index.flat &&
        !dispatch_index_build(&s_index, tables().table.data(), k_rows, k_dispatch_first_row, k_dispatch_last_row))
        abort();
    return s_index;
}

void BM_FlatLookup(benchmark::State& state) {
    const dispatch_index flat = index();  // a copy: its fields stay in registers
    const std::vector<uint32_t> p = row_probes();
    size_t i = 0;
    for (auto _ : state) keep(dispatch_index_lookup(flat, p[i++ & (k_probes - 1)]));
}

// The flat lookup alone on the program's own index (the one the chain
// reads), its fields read from memory at each lookup as the chain reads
// them: one range test and one load.
void BM_FlatLookupFromMemory(benchmark::State& state) {
    use_tables();
    const std::vector<uint32_t> p = row_probes();
    const recomp_chain_index& c = g_recomp_chain_index;
    size_t i = 0;
    for (auto _ : state) {
        const uint32_t offset = p[i++ & (k_probes - 1)] - c.lo.load(std::memory_order_relaxed);
        recomp_func* const flat = c.flat.load(std::memory_order_acquire);
        keep(offset <= c.span.load(std::memory_order_relaxed) ? flat[offset] : nullptr);
        benchmark::ClobberMemory();
    }
}

// The same array and the same entries, each loaded, without the range test.
void BM_PlainIndex(benchmark::State& state) {
    const dispatch_index flat = index();
    std::vector<uint32_t> offsets;
    for (uint32_t a : row_probes()) offsets.push_back(a - flat.lo);
    size_t i = 0;
    for (auto _ : state) keep(flat.flat[offsets[i++ & (k_probes - 1)]]);
}

void BM_BinarySearch(benchmark::State& state) {
    const std::vector<uint32_t> p = row_probes();
    size_t i = 0;
    for (auto _ : state) keep(dispatch_search(tables().table.data(), k_rows, p[i++ & (k_probes - 1)]));
}

void BM_LookupChain(benchmark::State& state) {
    use_tables();
    const std::vector<uint32_t> p = row_probes();
    size_t i = 0;
    for (auto _ : state) keep(recomp_lookup_chain(p[i++ & (k_probes - 1)]));
}

void BM_LookupChainMixed(benchmark::State& state) {
    use_tables();
    const std::vector<uint32_t> p = mixed_probes();
    size_t i = 0;
    for (auto _ : state) keep(recomp_lookup_chain(p[i++ & (k_probes - 1)]));
}

// Guest RAM for the pushes, and the code range that indirect calls test.
// The base is set as in guest_access_bench: before anything measured, so
// this unit sees a fixed base as translated code does.
std::vector<uint8_t>& guest_ram() {
    static std::vector<uint8_t> ram(1 << 20);
    recomp_publish_guest_base(ram.data());
    g_xbox_code_lo = k_dispatch_first_row;
    g_xbox_code_hi = k_dispatch_last_row + 1;
    g_esp = 0x8000;
    return ram;
}

void BM_DirectCall(benchmark::State& state) {
    guest_ram();
    for (auto _ : state) recomp_call(sub_leaf, k_dispatch_first_row, 0x00011234);
    benchmark::DoNotOptimize(g_esp);
}

void BM_IndirectCall(benchmark::State& state) {
    guest_ram();
    use_tables();
    const std::vector<uint32_t> p = row_probes();
    size_t i = 0;
    for (auto _ : state) recomp_icall(p[i++ & (k_probes - 1)], 0x00011234);
    benchmark::DoNotOptimize(g_esp);
}

void BM_FlatBuild(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        dispatch_index index;
        if (!dispatch_index_build(&index, tables().table.data(), k_rows, k_dispatch_first_row, k_dispatch_last_row)) {
            state.SkipWithError("out of memory");
            break;
        }
        bytes = (size_t(index.hi - index.lo) + 1) * sizeof(recomp_func);
        dispatch_index_free(&index);
    }
    state.counters["index_bytes"] = double(bytes);
}

BENCHMARK(BM_FlatLookup);
BENCHMARK(BM_FlatLookupFromMemory);
BENCHMARK(BM_PlainIndex);
BENCHMARK(BM_BinarySearch);
BENCHMARK(BM_LookupChain);
BENCHMARK(BM_LookupChainMixed);
BENCHMARK(BM_DirectCall);
BENCHMARK(BM_IndirectCall);
BENCHMARK(BM_FlatBuild)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_FlatLookup", "BM_PlainIndex", ""},
                                       {"BM_FlatLookupFromMemory", "BM_PlainIndex", ""},
                                       {"BM_BinarySearch", "BM_FlatLookup", ""},
                                       {"BM_LookupChain", "BM_FlatLookup", ""},
                                       {"BM_LookupChainMixed", "BM_FlatLookup", ""},
                                       {"BM_IndirectCall", "BM_DirectCall", ""}});
}
