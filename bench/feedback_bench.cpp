// The indirect-call feedback dump of the run's end, with no targets seen
// and with 10,000 (the order of the targets a whole game run reaches, here
// each in a line of the map of its own: the most lines a dump can read for
// that many), written as the program writes it (signal-safe text, a
// temporary file and a rename into the save folder), beside:
// - BM_SameTextWritten: the same file's bytes, already made, written with
//   one write to a temporary file and renamed: the floor of any dump;
// - BM_WholeMapScan: the same text from a scan of every byte of the 8 MB
//   map, as the dump read it before it kept a bit per line of the map.
//   (Its pages are resident here after the first run; at a run's end most
//   were never touched, and the scan also paid a page fault for each.)
// Target: the dump within 1 ms (and, with 10,000 targets, within 2x the
// floor); the whole-map scan was 3-4 ms here with its pages resident.
#include "bench/fair_runs.h"
#include "core/calls.h"
#include "kernel/paths.h"
#include "program/icall_feedback.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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

// The map holding exactly `marks` targets, 0x300 bytes apart, marked as the
// road marks them. The lines marked before are emptied through their bits,
// so that no other page of the map is touched (the program never empties
// the map; only this benchmark does).
void mark(int64_t marks) {
    for (uint32_t w = 0; w < k_icall_seen_lines / 64; w++) {
        for (uint64_t used = g_icall_seen_used[w].load(); used; used &= used - 1) {
            const uint32_t line = w * 64 + uint32_t(__builtin_ctzll(used));
            for (uint32_t i = 0; i < k_icall_seen_line; i++) g_icall_seen[line * k_icall_seen_line + i].store(0);
            g_icall_seen_lines[line].resolved.store(0);
            g_icall_seen_lines[line].unresolved.store(0);
        }
        g_icall_seen_used[w].store(0);
    }
    for (int64_t i = 0; i < marks; i++) {
        const uint32_t target = k_icall_seen_base + uint32_t(i) * 0x300 % k_icall_seen_size;
        if (i % 3 != 1) recomp_icall_mark_seen(target, true);
        if (i % 3 != 0) recomp_icall_mark_seen(target, false);
    }
}

void BM_FeedbackDump(benchmark::State& state) {
    save_folder();
    mark(state.range(0));
    recomp_feedback_result r{};
    for (auto _ : state) recomp_icall_feedback_write(k_icall_feedback_name, &r);
    if (!r.targets_written) state.SkipWithError("the dump was not written");
    state.counters["resolved"] = double(r.resolved);
}

// The dump's own text, made once by the dump.
std::string dump_text(int64_t marks) {
    mark(marks);
    recomp_feedback_result r{};
    recomp_icall_feedback_write(k_icall_feedback_name, &r);
    std::string text;
    FILE* f = fopen((save_folder() + "/" + k_icall_feedback_name).c_str(), "rb");
    if (!f) return text;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
    return text;
}

void BM_SameTextWritten(benchmark::State& state) {
    const std::string text = dump_text(state.range(0));
    const std::string path = save_folder() + "/floor_targets.dump", temporary = path + ".tmp";
    for (auto _ : state) {
        unlink(temporary.c_str());
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) {
            state.SkipWithError("cannot write");
            if (fd >= 0) close(fd);
            break;
        }
        close(fd);
        rename(temporary.c_str(), path.c_str());
    }
    state.counters["bytes"] = double(text.size());
}

void BM_WholeMapScan(benchmark::State& state) {
    const std::string path = save_folder() + "/scan_targets.dump";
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

BENCHMARK(BM_FeedbackDump)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameTextWritten)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeMapScan)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
