// The file road's hot paths. A repeated translation of a mixed-case console
// path whose folders and file exist only in another letter case (the
// letter-case fix-up's answer comes from what it found before, checked by
// one status query), beside that one status query of the host path. And
// sequential NtReadFile of a file in the page cache, made as translated
// code makes it (arguments pushed, the thunk reached through the
// indirect-call road, the guest lock let go and taken again), in 4 KB,
// 64 KB and 1 MB pieces, beside pread of the same file into the same
// buffer; pieces of 0 bytes show the road's fixed cost (no system call).
#include "bench/fair_runs.h"
#include "program/address_space.h"
#include "core/calls.h"
#include "core/guest_memory.h"
#include "kernel/binding.h"
#include "kernel/files.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_lock.h"
#include "kernel/paths.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t k_table = 0x00200000;
constexpr uint32_t k_nt_read_file = 219;
constexpr uint32_t k_args = 0x00300000;    // the status block and the offset word
constexpr uint32_t k_buffer = 0x01000000;  // 1 MB read buffer in guest RAM
constexpr uint64_t k_file_size = 32u << 20;

struct file_space {
    fs::path dir;
    std::string big;  // host path of the file read
    uint32_t handle = 0;

    file_space() {
        setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
        dir = fs::temp_directory_path() / ("vlyn_fbench_" + std::to_string(getpid()));
        fs::create_directories(dir / "game" / "Media" / "Levels");
        std::ofstream(dir / "game" / "Media" / "Levels" / "map.bin") << "m";
        big = (dir / "game" / "big.bin").string();
        {
            std::vector<char> chunk(1 << 20);
            for (size_t i = 0; i < chunk.size(); i++) chunk[i] = char(i * 31);
            std::ofstream out(big, std::ios::binary);
            for (uint64_t n = 0; n < k_file_size; n += chunk.size()) out.write(chunk.data(), chunk.size());
        }
        const std::vector<uint8_t> image = xbe_build(test_title_recipe());
        FILE* quiet = freopen("/dev/null", "w", stderr);
        if (!quiet || !xbox_MemoryLayoutInit(image.data(), image.size())) abort();
        recomp_set_guest_base(xbox_GetMemoryOffset());
        for (uint32_t ordinal = 1; ordinal <= 360; ordinal++)
            recomp_host_store<uint32_t>(k_table + 4 * (ordinal - 1), 0x80000000u | ordinal);
        xbox_kernel_set_thunk_address(k_table, 360);
        xbox_kernel_init();
        xbox_path_init((dir / "game").c_str(), (dir / "save").c_str());
        xbox_kernel_bridge_init();
        g_esp = 0xF7FFF0;

        const char* name = "D:\\big.bin";
        const xbox_ansi_string s{uint16_t(strlen(name)), 0, name};
        const xbox_object_attributes a{nullptr, &s, 0};
        xbox_io_status st{};
        HANDLE h = nullptr;
        if (xbox_NtCreateFile(&h, 0x80000000u, &a, &st, nullptr, 0, 0, FILE_OPEN, 0) != 0) abort();
        handle = xbox_enter_handle(h);
    }
    ~file_space() { fs::remove_all(dir); }
};
file_space& space() {
    static file_space s;
    return s;
}

void BM_TranslateMixedCasePath(benchmark::State& state) {
    space();
    char out[k_host_path_max];
    for (auto _ : state) {
        const uint32_t status = xbox_translate_path("D:\\MEDIA\\LEVELS\\MAP.BIN", out, sizeof out);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(out[0]);
    }
    if (std::string(out).find("/Media/Levels/map.bin") == std::string::npos) state.SkipWithError("not fixed up");
}

// The baseline: the one status query a repeated lookup makes.
void BM_StatusQueryOfTheHostPath(benchmark::State& state) {
    const std::string host = (space().dir / "game" / "Media" / "Levels" / "map.bin").string();
    struct stat st;
    for (auto _ : state) {
        const int r = lstat(host.c_str(), &st);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(st.st_ino);
    }
}

void BM_NtReadFileSequential(benchmark::State& state) {
    file_space& s = space();
    const uint32_t piece = uint32_t(state.range(0));
    xbox_guest_lock_acquire();
    uint64_t offset = 0;
    for (auto _ : state) {
        if (offset + piece > k_file_size) offset = 0;
        recomp_host_store<uint32_t>(k_args + 8, uint32_t(offset));
        recomp_host_store<uint32_t>(k_args + 12, uint32_t(offset >> 32));
        for (uint32_t word : {k_args + 8, piece, k_buffer, k_args, 0u, 0u, 0u, s.handle}) recomp_push32(word);
        recomp_icall(0xFE000000u + 4 * (k_nt_read_file - 1), 0x00011004);
        if (g_eax != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(recomp_host_load<uint8_t>(k_buffer + piece));
        offset += piece;
    }
    xbox_guest_lock_release();
    state.SetBytesProcessed(int64_t(state.iterations()) * piece);
}

void BM_PreadSequential(benchmark::State& state) {
    file_space& s = space();
    const uint32_t piece = uint32_t(state.range(0));
    const int fd = open(s.big.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t* buffer = guest_host(k_buffer);
    uint64_t offset = 0;
    for (auto _ : state) {
        if (offset + piece > k_file_size) offset = 0;
        if (pread(fd, buffer, piece, off_t(offset)) != ssize_t(piece)) {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(buffer[piece - 1]);
        offset += piece;
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * piece);
}

}  // namespace

BENCHMARK(BM_TranslateMixedCasePath);
BENCHMARK(BM_StatusQueryOfTheHostPath);
BENCHMARK(BM_NtReadFileSequential)->Arg(0)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_PreadSequential)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
int main(int argc, char** argv) {
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_TranslateMixedCasePath", "BM_StatusQueryOfTheHostPath", ""},
                                       {"BM_NtReadFileSequential/4096", "BM_PreadSequential/4096", ""},
                                       {"BM_NtReadFileSequential/65536", "BM_PreadSequential/65536", ""},
                                       {"BM_NtReadFileSequential/1048576", "BM_PreadSequential/1048576", ""}});
}
