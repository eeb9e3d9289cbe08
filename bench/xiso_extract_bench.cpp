// Extraction of a 512 MB disc image beside `cp -r` of the same files, in
// the same run and from a warm cache: the extractor's checking pass, its
// directory walk, its per-file work and its temporary names should cost
// little next to the copy itself.
//
// Each benchmark runs two ways of doing the same work in turns, the order
// swapped every round, so that neither always meets the other's dirty pages
// and freshly freed memory; its time is the first way's, and its counters
// give the second way's time and the ratio of the two totals.
// - BM_ExtractBesideCp: the extraction beside cp (cp_over_extract is the
//   figure that counts; the target is at least 0.95).
// - BM_BufferBesideInKernelCopy: the big file's bytes copied out of the
//   image through a 1 MB buffer, as the extractor copies, beside the same
//   with copy_file_range in 1 MB pieces, in the kernel as cp copies.
// - BM_TemporaryNamesBesideOwnNames: 1,000 files of 4 KB written under a
//   temporary name and renamed into place, as the extractor writes them,
//   beside the same created under their own names: what the temporary name
//   costs a file, where that cost shows most.
//
// The files go to $VLYN_BENCH_DIR (default: the system's temporary folder);
// they need about 1.5 GB.
#include "bench/fair_runs.h"
#include "gamefiles/xiso.h"
#include "tools/xiso_writer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t k_total = 512ull << 20;
constexpr int k_small_files = 64;
constexpr uint64_t k_small_size = 64 << 10;

struct bench_image {
    fs::path dir;
    fs::path image;
    fs::path files;           // the image's files, extracted once: what cp copies
    uint64_t big_offset = 0;  // where the big file's bytes start in the image
    uint64_t big_size = 0;

    bench_image() {
        const char* base = getenv("VLYN_BENCH_DIR");
        std::string tmpl = (base && *base ? fs::path(base) : fs::temp_directory_path()) / "vlyn_bench_XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        dir = tmpl;
        image = dir / "bench.iso";
        files = dir / "files";
        // Mostly one large file, plus a folder of small ones as a game has.
        std::vector<xiso_node> small;
        for (int i = 0; i < k_small_files; i++)
            small.push_back(xiso_file("part" + std::to_string(i) + ".bin", k_small_size, uint32_t(i)));
        big_size = k_total - k_small_files * k_small_size;
        const xiso_layout layout = xiso_write(
            image.string(), xiso_folder("", {xiso_file("big.bin", big_size, 99), xiso_folder("Media", small)}));
        big_offset = layout.at("big.bin").data_offset;
        char err[512];
        if (xiso_extract(image.c_str(), files.c_str(), nullptr, nullptr, err, sizeof err) != k_xiso_ok) {
            fprintf(stderr, "xiso_extract_bench: %s\n", err);
            abort();
        }
        // Written back before anything is measured, so that no run meets the
        // write-back of the sources.
        sync();
    }
    ~bench_image() { fs::remove_all(dir); }
};

bench_image& image() {
    static bench_image img;
    return img;
}

// One way of doing the work: set_up runs untimed before each timed run.
struct way {
    std::function<void()> set_up;
    std::function<bool()> run;  // false: it failed
};

double seconds_of(const way& w, benchmark::State& state) {
    w.set_up();
    const auto start = std::chrono::steady_clock::now();
    if (!w.run()) state.SkipWithError("a run failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the two ways in turns, the order swapped every round. The
// benchmark's time is the first way's; "<second>_ms" is the second's mean
// and "<second>_over_<first>" the ratio of their totals.
void in_turns(benchmark::State& state, const way& first, const way& second, const std::string& first_name,
              const std::string& second_name) {
    double first_total = 0, second_total = 0;
    int round = 0;
    for (auto _ : state) {
        double a, b;
        if (round++ % 2) {
            a = seconds_of(first, state);
            b = seconds_of(second, state);
        } else {
            b = seconds_of(second, state);
            a = seconds_of(first, state);
        }
        state.SetIterationTime(a);
        first_total += a;
        second_total += b;
    }
    state.counters[second_name + "_ms"] = benchmark::Counter(second_total * 1000, benchmark::Counter::kAvgIterations);
    state.counters[second_name + "_over_" + first_name] = first_total > 0 ? second_total / first_total : 0;
}

void BM_ExtractBesideCp(benchmark::State& state) {
    bench_image& img = image();
    const fs::path out = img.dir / "out", copy = img.dir / "copy";
    char err[512];
    std::string from = img.files.string(), to = copy.string();
    char cp[] = "cp", recursive[] = "-r";
    char* argv[] = {cp, recursive, from.data(), to.data(), nullptr};
    const way extract{
        [&] { fs::remove_all(out); },
        [&] { return xiso_extract(img.image.c_str(), out.c_str(), nullptr, nullptr, err, sizeof err) == k_xiso_ok; }};
    const way run_cp{[&] { fs::remove_all(copy); },
                     [&] {
                         pid_t pid;
                         int status = 0;
                         return posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) == 0 &&
                                waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
                     }};
    in_turns(state, extract, run_cp, "extract", "cp");
    state.SetBytesProcessed(int64_t(state.iterations() * k_total));
    fs::remove_all(out);
    fs::remove_all(copy);
}

// The big file's bytes from the image into a new file, in 1 MB pieces.
bool copy_bytes(const bench_image& img, const fs::path& dest, bool in_kernel, std::vector<uint8_t>& buffer) {
    const int in = open(img.image.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    loff_t at = loff_t(img.big_offset);
    for (uint64_t left = img.big_size; ok && left;) {
        const size_t n = left < buffer.size() ? size_t(left) : buffer.size();
        ssize_t r;
        if (in_kernel) {
            r = copy_file_range(in, &at, out, nullptr, n, 0);
        } else {
            r = pread(in, buffer.data(), n, at);
            if (r > 0 && write(out, buffer.data(), size_t(r)) != r) r = -1;
            if (r > 0) at += r;
        }
        ok = r > 0;
        if (ok) left -= uint64_t(r);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok;
}

void BM_BufferBesideInKernelCopy(benchmark::State& state) {
    bench_image& img = image();
    const fs::path a = img.dir / "buffer.bin", b = img.dir / "kernel.bin";
    std::vector<uint8_t> buffer(1 << 20);
    const way through_buffer{[&] { fs::remove(a); }, [&] { return copy_bytes(img, a, false, buffer); }};
    const way in_kernel{[&] { fs::remove(b); }, [&] { return copy_bytes(img, b, true, buffer); }};
    in_turns(state, through_buffer, in_kernel, "buffer", "copy_file_range");
    state.SetBytesProcessed(int64_t(state.iterations() * img.big_size));
    fs::remove(a);
    fs::remove(b);
}

// 1,000 files of 4 KB in a new folder, under a temporary name then renamed
// over their own, or created under their own name.
bool write_files(const fs::path& folder, bool temporary) {
    const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    static const std::vector<char> bytes(4096, 'x');
    char name[32], temp[32];
    bool ok = dir_fd >= 0;
    for (int i = 0; ok && i < 1000; i++) {
        snprintf(name, sizeof name, "file%04d", i);
        snprintf(temp, sizeof temp, ".vlyn-unpack-%d", i);
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (temporary ? O_EXCL : O_TRUNC);
        const int fd = openat(dir_fd, temporary ? temp : name, flags, 0644);
        ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        if (fd >= 0) close(fd);
        if (ok && temporary) ok = renameat(dir_fd, temp, dir_fd, name) == 0;
    }
    if (dir_fd >= 0) close(dir_fd);
    return ok;
}

void BM_TemporaryNamesBesideOwnNames(benchmark::State& state) {
    bench_image& img = image();
    const fs::path a = img.dir / "temporary", b = img.dir / "own";
    auto fresh = [](const fs::path& p) {
        fs::remove_all(p);
        fs::create_directory(p);
    };
    const way temporary{[&] { fresh(a); }, [&] { return write_files(a, true); }};
    const way own{[&] { fresh(b); }, [&] { return write_files(b, false); }};
    in_turns(state, temporary, own, "temporary", "own");
    state.SetItemsProcessed(int64_t(state.iterations() * 1000));
    fs::remove_all(a);
    fs::remove_all(b);
}

BENCHMARK(BM_ExtractBesideCp)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(6.0);
BENCHMARK(BM_BufferBesideInKernelCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(6.0);
BENCHMARK(BM_TemporaryNamesBesideOwnNames)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    // Each benchmark times its two ways in turns itself (its counters give
    // the ratio); three repetitions of each, interleaved.
    return vlyn_bench::fair_runs_main(argc, argv, 3);
}
