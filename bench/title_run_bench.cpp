// The program's whole run on the test title, in three ways:
// - BM_WholeRunOfTheTitle: as it is run, the indirect-call feedback dump
//   at its end included;
// - BM_WholeRunWithoutTheDump: the same run with the dump switched off,
//   the baseline of the dump's cost. The program has no switch for it: the
//   save folder is given a name so long that the dump's file name in it
//   passes the 1,024 bytes the dump builds names in, so the dump gives up
//   before it reads the map ("[icall-feedback] cannot write ..."), while
//   the kernel (which takes host paths up to 4,096 bytes) and the title's
//   save work as ever. The run with the dump has a save folder of nearly
//   the same length, so the two differ in the dump alone; each run's
//   standard error is checked for what its dump did.
//   Target: the dump adds at most 1 ms: the whole run's time with it
//   within the baseline's + 1 ms (about 1.01x), the CPU time likewise;
//   before the dump read only the lines of the map that hold a mark, it
//   added 8-11 ms, a third of the run's CPU time.
// - BM_WholeRunEntryReturnsAtOnce: the title with no kernel imports, whose
//   entry therefore returns at once (its main thread is never made): the
//   difference is what the kernel's start, the title's scenes and the
//   orderly end cost.
// Each iteration runs vlyn_recomp as a child and reports the time to the
// title's first line (printed by its first guest instructions), the whole
// run (the benchmark's time), the child's CPU time and its peak resident
// memory. Repetitions of the three interleave (bench/fair_runs.h).
#include "bench/fair_runs.h"
#include "bench/program_run.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct run_figures {
    double first_line_ms = -1, whole_ms = 0, cpu_ms = 0, peak_mb = 0;
    int status = -1;
    bool dumped = false, dump_refused = false;  // what the feedback dump said
};

// One run of the program in dir (its working folder) on dir/game, with
// the save folder given (relative to dir).
run_figures run_once(const fs::path& dir, bool vblank, const std::string& save) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XBOX_LOG_LEVEL=0", "VLYN_SAVE_DIR=" + save};
    if (vblank) {
        env.push_back("RECOMP_VBLANK=1");
        env.push_back("RECOMP_PB_EXEC=1");
    }
    const bench_run::program_run r =
        bench_run::run_program(VLYN_RECOMP_PATH, dir, {(dir / "game").string()}, env, "[GUEST] title: ");
    run_figures f;
    f.status = r.status;
    f.first_line_ms = r.mark_ms;
    f.whole_ms = r.whole_ms;
    f.cpu_ms = r.cpu_ms;
    f.peak_mb = r.peak_mb;
    f.dumped = r.err.find(" unresolved targets\n") != std::string::npos;
    f.dump_refused = r.err.find("[icall-feedback] cannot write ") != std::string::npos;
    return f;
}

// A working folder with the title's game folder; without imports the
// thunk table ends at its first word.
fs::path make_folder(const char* name, bool imports) {
    const fs::path dir = fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "game");
    xiso_write_folder((dir / "game").string(), test_game_tree());
    if (!imports) {
        xbe_recipe r = test_title_recipe();
        for (xbe_section_recipe& s : r.sections)
            if (s.name == ".rdata") write_le32(s.data.data() + (k_title_thunk_table - s.virtual_address), 0);
        write_file_bytes((dir / "game" / "default.xbe").string(), xbe_build(r));
    }
    return dir;
}

// A save folder (relative to the working folder) whose path is `length`
// bytes long.
std::string save_folder_of_length(size_t length) {
    std::string path = "save";
    while (path.size() < length) {
        const size_t left = length - path.size() - 1;  // after the '/'
        path += "/" + std::string(left > 200 ? 200 : left, 's');
    }
    return path;
}

// The feedback dump's names in the save folder: "<folder>/icall_targets.dump"
// within 1,024 bytes with its terminator.
constexpr size_t k_dump_name_room = 1023 - sizeof "/icall_targets.dump" + 1;

enum class way { title, title_without_dump, entry_returns };

void run_bench(benchmark::State& state, way w) {
    const bool imports = w != way::entry_returns;
    const fs::path dir = make_folder(w == way::title                ? "vlyn_bench_title"
                                     : w == way::title_without_dump ? "vlyn_bench_title_nodump"
                                                                    : "vlyn_bench_entry_returns",
                                     imports);
    // The longest folder the dump still writes in, or one byte more.
    const std::string save = save_folder_of_length(k_dump_name_room + (w == way::title_without_dump ? 1 : 0));
    double first = 0, cpu = 0, peak = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        fs::remove_all(dir / "save");
        const run_figures f = run_once(dir, imports, save);
        if (f.status != 0) {
            state.SkipWithError("the run did not end with status 0");
            break;
        }
        if (w == way::title_without_dump ? !f.dump_refused || f.dumped : !f.dumped) {
            state.SkipWithError(w == way::title_without_dump ? "the dump was not switched off"
                                                             : "the dump was not written");
            break;
        }
        first += f.first_line_ms;
        cpu += f.cpu_ms;
        peak = std::max(peak, f.peak_mb);
        runs++;
        state.SetIterationTime(f.whole_ms / 1000.0);
    }
    if (runs) {
        state.counters["first_line_ms"] = first / double(runs);
        state.counters["cpu_ms"] = cpu / double(runs);
        state.counters["peak_MB"] = peak;
    }
    fs::remove_all(dir);
}

void BM_WholeRunOfTheTitle(benchmark::State& state) { run_bench(state, way::title); }
void BM_WholeRunWithoutTheDump(benchmark::State& state) { run_bench(state, way::title_without_dump); }
void BM_WholeRunEntryReturnsAtOnce(benchmark::State& state) { run_bench(state, way::entry_returns); }

BENCHMARK(BM_WholeRunEntryReturnsAtOnce)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WholeRunOfTheTitle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WholeRunWithoutTheDump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv); }
