// A main for benchmarks whose figures are ratios against a baseline in the
// same run: every benchmark is repeated (15 times unless the command line
// says otherwise) with the repetitions of all benchmarks interleaved in a
// random order, so that a drift of the machine (another build, a frequency
// change) falls on baseline and subject alike. Only the aggregates are
// printed, and after them the ratio of each subject's median to its
// baseline's with the range of each side's repetitions. A process that has had a second thread is also what the
// program always is, so one is started and ended first: glibc's mutexes
// skip their atomic instructions while a process has never had one.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace vlyn_bench {

// A subject and its baseline by their runs' names (as printed, without the
// aggregate's suffix), and what is compared: the real time per iteration,
// or the counter named.
struct ratio_pair {
    std::string subject, baseline, counter;
};

// The console's report of the aggregates (each repetition is kept, not
// printed), and at its end one line per pair whose two medians were
// reported: "ratio SUBJECT / BASELINE: R", with the range of each side's
// repetitions.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    explicit ratio_reporter(std::vector<ratio_pair> pairs)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), pairs_(std::move(pairs)) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                // A benchmark run once has no aggregates: its run is shown.
                if (r.repetitions <= 1) shown.push_back(r);
                repetitions_.push_back(r);
                continue;
            }
            shown.push_back(r);
            if (r.aggregate_name == "median" && !r.error_occurred) medians_.push_back(r);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
    void Finalize() override {
        for (const ratio_pair& p : pairs_) {
            double subject = 0, baseline = 0;
            if (!value(medians_, p.subject, p.counter, &subject) ||
                !value(medians_, p.baseline, p.counter, &baseline) || baseline == 0)
                continue;
            std::ostream& out = GetOutputStream();
            out << "ratio " << p.subject << " / " << p.baseline << (p.counter.empty() ? "" : " (" + p.counter + ")")
                << ": " << subject / baseline << "  [" << range(p.subject, p.counter) << " / "
                << range(p.baseline, p.counter) << "]\n";
        }
        ConsoleReporter::Finalize();
    }

private:
    static bool named(const Run& r, const std::string& name) {
        // The name as printed, or without its "/real_time" or "/manual_time".
        benchmark::BenchmarkName plain = r.run_name;
        plain.time_type.clear();
        return r.run_name.str() == name || plain.str() == name;
    }
    static bool figure(const Run& r, const std::string& counter, double* out) {
        if (counter.empty()) {
            // Both sides in one unit: seconds per iteration.
            *out = r.real_accumulated_time / double(r.iterations ? r.iterations : 1);
            return true;
        }
        const auto c = r.counters.find(counter);
        if (c == r.counters.end()) return false;
        *out = c->second.value;
        return true;
    }
    static bool value(const std::vector<Run>& runs, const std::string& name, const std::string& counter, double* out) {
        for (const Run& r : runs)
            if (named(r, name)) return figure(r, counter, out);
        return false;
    }
    // The lowest and highest repetition: the time per iteration in the
    // unit that suits it, or the counter.
    std::string range(const std::string& name, const std::string& counter) const {
        double lo = 0, hi = 0;
        bool any = false;
        for (const Run& r : repetitions_) {
            double v = 0;
            if (!named(r, name) || !figure(r, counter, &v)) continue;
            lo = any ? std::min(lo, v) : v;
            hi = any ? std::max(hi, v) : v;
            any = true;
        }
        if (!any) return "-";
        const char* unit = "";
        double scale = 1;
        if (counter.empty()) {
            unit = hi < 1e-6 ? " ns" : hi < 1e-3 ? " us" : " ms";
            scale = hi < 1e-6 ? 1e9 : hi < 1e-3 ? 1e6 : 1e3;
        }
        char text[64];
        snprintf(text, sizeof text, "%.4g-%.4g%s", lo * scale, hi * scale, unit);
        return text;
    }
    std::vector<ratio_pair> pairs_;
    std::vector<Run> medians_, repetitions_;
};

inline int fair_runs_main(int argc, char** argv, int repetitions = 15, std::vector<ratio_pair> ratios = {}) {
    std::thread([] {}).join();
    std::vector<std::string> defaults = {
        "--benchmark_repetitions=" + std::to_string(repetitions),
        "--benchmark_enable_random_interleaving=true",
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
    ratio_reporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vlyn_bench
