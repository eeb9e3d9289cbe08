// Extraction throughput of a 256 MB disc image beside a plain copy of the
// same bytes on the same file system: the extractor's checking pass, its
// directory walk and its per-file work should cost little next to the copy.
//
// The files go to $VLYN_BENCH_DIR (default: the system's temporary folder).
#include "gamefiles/xiso.h"
#include "tools/xiso_writer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t k_total = 256ull << 20;

struct bench_image {
    fs::path dir;
    fs::path image;
    uint64_t data_offset = 0;  // where the big file's bytes start

    bench_image() {
        const char* base = getenv("VLYN_BENCH_DIR");
        std::string tmpl = (base && *base ? fs::path(base) : fs::temp_directory_path()) / "vlyn_bench_XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        dir = tmpl;
        image = dir / "bench.iso";
        // Mostly one large file, plus a folder of small ones as a game has.
        std::vector<xiso_node> small;
        for (int i = 0; i < 64; i++) small.push_back(xiso_file("part" + std::to_string(i) + ".bin", 64 << 10, i));
        const uint64_t small_bytes = 64ull * (64 << 10);
        xiso_layout layout = xiso_write(
            image.string(),
            xiso_folder("", {xiso_file("big.bin", k_total - small_bytes, 99), xiso_folder("Media", small)}));
        data_offset = layout.at("big.bin").data_offset;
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

// The same number of bytes, read and written in 1 MB pieces.
void BM_PlainCopy(benchmark::State& state) {
    bench_image& img = image();
    const fs::path dest = img.dir / "copy.bin";
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        state.PauseTiming();  // as for the extraction: a new file each time
        fs::remove(dest);
        state.ResumeTiming();
        int in = open(img.image.c_str(), O_RDONLY);
        int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        uint64_t at = img.data_offset;
        for (uint64_t left = k_total; left;) {
            size_t n = left < buf.size() ? size_t(left) : buf.size();
            ssize_t r = pread(in, buf.data(), n, off_t(at));
            if (r <= 0 || write(out, buf.data(), size_t(r)) != r) {
                state.SkipWithError("copy failed");
                break;
            }
            at += uint64_t(r);
            left -= uint64_t(r);
        }
        close(in);
        close(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * k_total));
    fs::remove(dest);
}

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
