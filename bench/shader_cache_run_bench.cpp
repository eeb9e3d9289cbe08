// The time from start to the first presented frame on OpenGL, in the
// program's run on the test title: a first run from an empty save folder
// (the shader cache translates the seed, builds ahead and compiles what it
// lacks) beside a second run on the folder the first left (the programs
// from saved binaries), each iteration a pair on a fresh folder, so that
// the two interleave in one run. The second run's figure is what a player
// feels; the ratio first / second is printed, with each run's programs
// compiled at a draw from the shader cache's line at the end of the run and
// each run's whole time beside.
// Each run is vlyn_recomp as a child on llvmpipe; its first presented
// frame is the first "[FLIP]" line (RECOMP_GL_FLIPLOG=1 prints one).
#include "bench/fair_runs.h"
#include "bench/program_run.h"
#include "tools/test_title.h"
#include "tools/xiso_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct run_figures {
    double first_frame_ms = -1, whole_ms = 0;
    int compiled = -1;  // programs compiled at a draw, from the end line
    int status = -1;
};

// One run of the program in dir on dir/game with the save folder dir/save.
run_figures run_once(const fs::path& dir) {
    const bench_run::program_run r =
        bench_run::run_program(VLYN_RECOMP_PATH, dir, {(dir / "game").string()},
                               {"PATH=/usr/bin:/bin", "XBOX_LOG_LEVEL=0", "RECOMP_GL=1", "RECOMP_VBLANK=1",
                                "RECOMP_PB_EXEC=1", "RECOMP_GL_FLIPLOG=1", "LIBGL_ALWAYS_SOFTWARE=1",
                                "LP_NUM_THREADS=0", "VLYN_SAVE_DIR=" + (dir / "save").string()},
                               "  [FLIP] ");
    run_figures f;
    f.status = r.status;
    f.first_frame_ms = r.mark_ms;
    f.whole_ms = r.whole_ms;
    const std::string& seen = r.err;
    const size_t line = seen.rfind("  [SHADERS] programs asked for: ");
    const size_t then = line == std::string::npos ? line : seen.find(" compiled then;", line);
    const size_t comma = then == std::string::npos ? then : seen.rfind(", ", then);
    if (comma != std::string::npos && comma > line) sscanf(seen.c_str() + comma, ", %d compiled then;", &f.compiled);
    return f;
}

void BM_FirstFrameFirstRunThenSecond(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("vlyn_bench_shader_runs_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "game");
    xiso_write_folder((dir / "game").string(), test_game_tree());
    double first = 0, second = 0, first_whole = 0, second_whole = 0;
    int first_compiled = 0, second_compiled = 0;
    int64_t pairs = 0;
    for (auto _ : state) {
        fs::remove_all(dir / "save");
        const run_figures a = run_once(dir);
        const run_figures b = run_once(dir);
        if (a.status != 0 || b.status != 0 || a.first_frame_ms < 0 || b.first_frame_ms < 0 || a.compiled < 0 ||
            b.compiled < 0) {
            state.SkipWithError("a run did not end with status 0, present a frame and say how its programs were had");
            break;
        }
        first += a.first_frame_ms;
        second += b.first_frame_ms;
        first_whole += a.whole_ms;
        second_whole += b.whole_ms;
        first_compiled = a.compiled;
        second_compiled = b.compiled;
        pairs++;
        state.SetIterationTime((a.first_frame_ms + b.first_frame_ms) / 1000.0);
    }
    if (pairs) {
        state.counters["first_run_ms"] = first / double(pairs);
        state.counters["second_run_ms"] = second / double(pairs);
        state.counters["first_over_second"] = second > 0 ? first / second : 0;
        state.counters["first_run_whole_ms"] = first_whole / double(pairs);
        state.counters["second_run_whole_ms"] = second_whole / double(pairs);
        state.counters["first_run_compiled_at_draw"] = first_compiled;
        state.counters["second_run_compiled_at_draw"] = second_compiled;
    }
    fs::remove_all(dir);
}

BENCHMARK(BM_FirstFrameFirstRunThenSecond)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv, 5); }
