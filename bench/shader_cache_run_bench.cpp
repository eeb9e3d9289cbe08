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
#include "tools/test_title.h"
#include "tools/xiso_writer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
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
    int err[2];
    if (pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addclose(&actions, err[1]);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const std::string program = VLYN_RECOMP_PATH, game = (dir / "game").string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(game.c_str()), nullptr};
    std::vector<std::string> env_text = {
        "PATH=/usr/bin:/bin",      "XBOX_LOG_LEVEL=0", "RECOMP_GL=1",
        "RECOMP_VBLANK=1",         "RECOMP_PB_EXEC=1", "RECOMP_GL_FLIPLOG=1",
        "LIBGL_ALWAYS_SOFTWARE=1", "LP_NUM_THREADS=0", "VLYN_SAVE_DIR=" + (dir / "save").string()};
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    run_figures f;
    if (spawned != 0) {
        close(err[0]);
        return f;
    }
    std::string seen, tail;
    char buffer[65536];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, size_t(n));
        if (f.first_frame_ms < 0 && seen.find("  [FLIP] ") != std::string::npos)
            f.first_frame_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - 4096);
    }
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    f.whole_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
