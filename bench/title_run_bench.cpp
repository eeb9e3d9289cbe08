// The program's whole run on the test title, beside the same program on
// the title with no kernel imports, whose entry therefore returns at once
// (its main thread is never made): the difference is what the kernel's
// start, the title's scenes and the orderly end cost. Each iteration runs
// vlyn_recomp as a child and reports the time to the title's first line
// (printed by its first guest instructions), the whole run and the child's
// peak resident memory.
#include "tools/test_title.h"
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct run_figures {
    double first_line_ms = -1, whole_ms = 0, peak_mb = 0;
    int status = -1;
};

// One run of the program in dir (its working folder) on dir/game.
run_figures run_once(const fs::path& dir, bool vblank) {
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
    std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "XBOX_LOG_LEVEL=0"};
    if (vblank) {
        env_text.push_back("RECOMP_VBLANK=1");
        env_text.push_back("RECOMP_PB_EXEC=1");
    }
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
    std::string seen;
    char buffer[65536];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, size_t(n));
        if (f.first_line_ms < 0 && seen.find("[GUEST] title: ") != std::string::npos)
            f.first_line_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - 4096);
    }
    close(err[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    f.whole_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    f.peak_mb = double(usage.ru_maxrss) / 1024.0;
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

void run_bench(benchmark::State& state, bool imports) {
    const fs::path dir = make_folder(imports ? "vlyn_bench_title" : "vlyn_bench_entry_returns", imports);
    double first = 0, peak = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        fs::remove_all(dir / "save");
        const run_figures f = run_once(dir, imports);
        if (f.status != 0) {
            state.SkipWithError("the run did not end with status 0");
            break;
        }
        first += f.first_line_ms;
        peak = std::max(peak, f.peak_mb);
        runs++;
        state.SetIterationTime(f.whole_ms / 1000.0);
    }
    if (runs) {
        state.counters["first_line_ms"] = first / double(runs);
        state.counters["peak_MB"] = peak;
    }
    fs::remove_all(dir);
}

void BM_WholeRunOfTheTitle(benchmark::State& state) { run_bench(state, true); }
void BM_WholeRunEntryReturnsAtOnce(benchmark::State& state) { run_bench(state, false); }

BENCHMARK(BM_WholeRunEntryReturnsAtOnce)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_WholeRunOfTheTitle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
