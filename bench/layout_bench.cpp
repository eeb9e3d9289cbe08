// Time to build the whole guest address space from the test title's
// default.xbe: the RAM object, the reservation and its views, the RAM probe,
// the loader, the apertures, the 28 mirrors and the tiled alias.
//
// A process builds the layout once (its reservations outlive the shutdown),
// so every iteration builds it in a child of its own and reports the time of
// the build alone.
#include "bench/fair_runs.h"
#include "program/address_space.h"
#include "tools/test_title.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void BM_MemoryLayoutInit(benchmark::State& state) {
    const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (!freopen("/dev/null", "w", stderr)) _exit(2);
            auto t0 = std::chrono::steady_clock::now();
            int ok = xbox_MemoryLayoutInit(image.data(), image.size());
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (write(fds[1], &seconds, sizeof seconds) != sizeof seconds) _exit(2);
            _exit(ok ? 0 : 1);
        }
        close(fds[1]);
        double seconds = 0;
        bool got = read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the layout could not be built");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

BENCHMARK(BM_MemoryLayoutInit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    // Each iteration builds the space in a child: five repetitions.
    return vlyn_bench::fair_runs_main(argc, argv, 5);
}
