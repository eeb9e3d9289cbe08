// Extraction of a 512 MB disc image beside `cp -r` of the same files, in
// the same run and from a warm cache: the extractor's checking pass, its
// directory walk, its per-file work and its temporary names should cost
// little next to the copy itself.
//
// BM_Extract / BM_CpSameFiles is the figure that counts (the target is at
// least 0.95). BM_CopyBytes sets the two ways of copying the big file's
// bytes out of the image against each other: through a 1 MB buffer, as the
// extractor does (arg 0), and in the kernel with copy_file_range in 1 MB
// pieces, as cp does (arg 1). BM_WriteFiles shows what writing under a
// temporary name and renaming into place costs per file against creating
// the file under its own name, on many small files where that cost shows
// most.
//
// On a busy machine, run with --benchmark_repetitions=6
// --benchmark_enable_random_interleaving=true and compare the medians.
// The files go to $VLYN_BENCH_DIR (default: the system's temporary folder);
// they need about 1.5 GB.
#include "gamefiles/xiso.h"
#include "tools/xiso_writer.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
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
    fs::path files;  // the image's files, extracted once: what cp copies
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
            image.string(),
            xiso_folder("", {xiso_file("big.bin", big_size, 99), xiso_folder("Media", small)}));
        big_offset = layout.at("big.bin").data_offset;
        char err[512];
        if (xiso_extract(image.c_str(), files.c_str(), nullptr, nullptr, err, sizeof err) != 0) {
            fprintf(stderr, "xiso_extract_bench: %s\n", err);
            abort();
        }
    }
    ~bench_image() { fs::remove_all(dir); }
};

bench_image& image() {
    static bench_image img;
    return img;
}

void BM_Extract(benchmark::State& state) {
    bench_image& img = image();
    const fs::path dest = img.dir / "out";
    char err[512];
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dest);
        state.ResumeTiming();
        if (xiso_extract(img.image.c_str(), dest.c_str(), nullptr, nullptr, err, sizeof err) != 0)
            state.SkipWithError(err);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * k_total));
    fs::remove_all(dest);
}

// The same files copied by the system's cp, which copies in the kernel.
void BM_CpSameFiles(benchmark::State& state) {
    bench_image& img = image();
    const fs::path dest = img.dir / "copy";
    std::string from = img.files.string(), to = dest.string();
    char cp[] = "cp", recursive[] = "-r";
    char* argv[] = {cp, recursive, from.data(), to.data(), nullptr};
    for (auto _ : state) {
        state.PauseTiming();  // as for the extraction: a new folder each time
        fs::remove_all(dest);
        state.ResumeTiming();
        pid_t pid;
        int status = 0;
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * k_total));
    fs::remove_all(dest);
}

// The big file's bytes from the image into a new file, in 1 MB pieces:
// through a buffer (arg 0) or with copy_file_range (arg 1).
void BM_CopyBytes(benchmark::State& state) {
    const bool in_kernel = state.range(0) != 0;
    bench_image& img = image();
    const fs::path dest = img.dir / "bytes.bin";
    std::vector<uint8_t> buffer(1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
        const int in = open(img.image.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        loff_t at = loff_t(img.big_offset);
        for (uint64_t left = img.big_size; left;) {
            const size_t n = left < buffer.size() ? size_t(left) : buffer.size();
            ssize_t r;
            if (in_kernel) {
                r = copy_file_range(in, &at, out, nullptr, n, 0);
            } else {
                r = pread(in, buffer.data(), n, at);
                if (r > 0 && write(out, buffer.data(), size_t(r)) != r) r = -1;
                if (r > 0) at += r;
            }
            if (r <= 0) {
                state.SkipWithError("copy failed");
                break;
            }
            left -= uint64_t(r);
        }
        close(in);
        close(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * img.big_size));
    fs::remove(dest);
}

// 1,000 files of 4 KB written as the extractor writes them (under a name of
// their own, then renamed over their own name: arg 1) or created under
// their own name (arg 0).
void BM_WriteFiles(benchmark::State& state) {
    constexpr int k_count = 1000;
    const bool temporary = state.range(0) != 0;
    bench_image& img = image();
    const fs::path dest = img.dir / "many";
    std::vector<char> bytes(4096, 'x');
    char name[32], temp[32];
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dest);
        fs::create_directory(dest);
        const int dir_fd = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        state.ResumeTiming();
        for (int i = 0; i < k_count; i++) {
            snprintf(name, sizeof name, "file%04d", i);
            snprintf(temp, sizeof temp, ".vlyn-unpack-%d", i);
            const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (temporary ? O_EXCL : O_TRUNC);
            const int fd = openat(dir_fd, temporary ? temp : name, flags, 0644);
            const bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
            if (fd >= 0) close(fd);
            if (!ok || (temporary && renameat(dir_fd, temp, dir_fd, name) != 0)) {
                state.SkipWithError("writing a file failed");
                break;
            }
        }
        state.PauseTiming();
        close(dir_fd);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * k_count));
    fs::remove_all(dest);
}

BENCHMARK(BM_CpSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_CopyBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_WriteFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
