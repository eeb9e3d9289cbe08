// The indirect-call feedback dump with no marks and with 10,000 (the order
// of the targets a whole game run reaches), written as the program writes
// it (signal-safe text, a temporary file and a rename into the save
// folder) beside the same text written with stdio. Both scan the whole
// 8 MB map.
#include "bench/fair_runs.h"
#include "core/calls.h"
#include "program/icall_feedback.h"
#include "kernel/paths.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string& save_folder() {
    static const std::string folder = [] {
        char tmpl[] = "/tmp/vlyn_feedback_bench_XXXXXX";
        const char* made = mkdtemp(tmpl);
        std::string f = made ? made : "/tmp";
        xbox_path_init(nullptr, f.c_str());
        return f;
    }();
    return folder;
}

void mark(int64_t marks) {
    for (uint32_t i = 0; i < k_icall_seen_size; i++) g_icall_seen[i].store(0, std::memory_order_relaxed);
    for (int64_t i = 0; i < marks; i++) g_icall_seen[uint32_t(i) * 0x300 % k_icall_seen_size].store(uint8_t(1 + i % 3));
}

void BM_FeedbackDump(benchmark::State& state) {
    save_folder();
    mark(state.range(0));
    recomp_feedback_result r{};
    for (auto _ : state) recomp_icall_feedback_write(k_icall_feedback_name, &r);
    if (!r.targets_written) state.SkipWithError("the dump was not written");
    state.counters["resolved"] = double(r.resolved);
}

void BM_StdioDump(benchmark::State& state) {
    const std::string path = save_folder() + "/stdio_targets.dump";
    const std::string temporary = path + ".tmp";
    mark(state.range(0));
    uint64_t resolved = 0;
    for (auto _ : state) {
        FILE* f = fopen(temporary.c_str(), "w");
        if (!f) {
            state.SkipWithError("cannot write");
            break;
        }
        fputs("# icall-feedback v1\n# va flags   (1=resolved, 2=unresolved, 3=both)\n", f);
        resolved = 0;
        for (uint32_t i = 0; i < k_icall_seen_size; i++) {
            const uint8_t flags = g_icall_seen[i].load(std::memory_order_relaxed);
            if (!flags) continue;
            fprintf(f, "%08X %u\n", k_icall_seen_base + i, flags);
            resolved += flags & 1;
        }
        fclose(f);
        rename(temporary.c_str(), path.c_str());
    }
    state.counters["resolved"] = double(resolved);
}

BENCHMARK(BM_FeedbackDump)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioDump)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
