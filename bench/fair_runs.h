// A main for benchmarks whose figures are ratios against a baseline in the
// same run: every benchmark is repeated (15 times unless the command line
// says otherwise) with the repetitions of all benchmarks interleaved in a
// random order, so that a drift of the machine (another build, a frequency
// change) falls on baseline and subject alike. Only the aggregates are
// reported. A process that has had a second thread is also what the program
// always is, so one is started and ended first: glibc's mutexes skip their
// atomic instructions while a process has never had one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vlyn_bench {

inline int fair_runs_main(int argc, char** argv, int repetitions = 15) {
    std::thread([] {}).join();
    std::vector<std::string> defaults = {
        "--benchmark_repetitions=" + std::to_string(repetitions),
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_report_aggregates_only=true",
    };
    std::vector<char*> args(argv, argv + argc);
    for (std::string& d : defaults) {
        const std::string flag = d.substr(0, d.find('='));
        bool given = false;
        for (int i = 1; i < argc; ++i)
            if (strncmp(argv[i], flag.c_str(), flag.size()) == 0) given = true;
        // Given flags come later and win; a default goes in front of them.
        if (!given) args.insert(args.begin() + 1, d.data());
    }
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace vlyn_bench
