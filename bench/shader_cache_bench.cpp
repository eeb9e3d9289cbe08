// The shader cache, each case beside a baseline doing the same work in the
// same run:
// - opening a 64 MiB programs file, beside reading the same file and
//   hashing the same text bytes (what any reader must do);
// - index lookups of 100,000 keys, beside a standard unordered map's
//   lookups of the same keys in the same order;
// - recording a new program of two 20 KB texts, beside FNV-1a 64 of the
//   two texts alone.
// The cache keeps every text it reads or records in memory of its own, and
// on a virtual machine the first write to fresh memory can cost more than
// hashing it; two more baselines do the same work and keep the bytes in
// fresh memory too, to tell that cost from the cache's own.
#include "bench/fair_runs.h"
#include "bench/quiet_stderr.h"
#include "render/shader_cache_store.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <initializer_list>
#include <memory>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char k_tag[] = "bench-00000000";

std::string temp_folder(const char* name) {
    std::string t = (fs::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
    if (!mkdtemp(t.data())) abort();
    return t;
}

using vlyn_bench::quiet_stderr;

std::string random_text(std::mt19937_64& rng, size_t n) {
    std::string t(n, ' ');
    for (char& c : t) c = char('!' + rng() % 90);
    return t;
}

void put_record(std::string& out, const char* magic, uint64_t a, uint64_t b, uint64_t c, bool program) {
    out.append(magic, 4);
    for (int i = 0; i < 8; i++) out.push_back(char(a >> (8 * i)));
    if (program) {
        for (int i = 0; i < 8; i++) out.push_back(char(b >> (8 * i)));
        for (int i = 0; i < 8; i++) out.push_back(char(c >> (8 * i)));
    } else {
        for (int i = 0; i < 4; i++) out.push_back(char(b >> (8 * i)));
    }
}

// A programs file of just under 64 MiB: pairs of distinct 10 KB texts.
struct programs_fixture {
    std::string folder, path;
    programs_fixture() {
        folder = temp_folder("vlyn_sc_bench_open");
        path = folder + "/programs-" + k_tag + ".dat";
        std::mt19937_64 rng(1);
        std::string file;
        file.reserve(64u << 20);
        while (file.size() + 2 * (16 + 10240) + 28 < (64u << 20)) {
            const std::string v = random_text(rng, 10240), f = random_text(rng, 10240);
            const uint64_t hv = nv2a_sc::fnv1a64(v.data(), v.size()), hf = nv2a_sc::fnv1a64(f.data(), f.size());
            put_record(file, "VNS1", hv, v.size(), 0, false);
            file += v;
            put_record(file, "VNS1", hf, f.size(), 0, false);
            file += f;
            uint8_t b[16];
            for (int i = 0; i < 8; i++) {
                b[i] = uint8_t(hv >> (8 * i));
                b[8 + i] = uint8_t(hf >> (8 * i));
            }
            put_record(file, "VNP1", nv2a_sc::fnv1a64(b, 16), hv, hf, true);
        }
        FILE* out = fopen(path.c_str(), "wb");
        if (!out || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0) abort();
    }
    ~programs_fixture() { fs::remove_all(folder); }
};

programs_fixture& programs_file() {
    static programs_fixture f;
    return f;
}

void BM_OpenProgramsFile(benchmark::State& state) {
    programs_fixture& f = programs_file();
    quiet_stderr quiet;
    for (auto _ : state) {
        auto c = std::make_unique<nv2a_sc::cache>();
        if (c->open(f.folder.c_str(), k_tag) != 1 || c->count() == 0) abort();
        benchmark::DoNotOptimize(c->count());
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(f.path)));
}

// keep: the texts are also copied into fresh memory, as a cache must.
void read_and_hash(benchmark::State& state, bool keep) {
    programs_fixture& f = programs_file();
    std::vector<char> buf(1 << 16);
    const size_t size = fs::file_size(f.path);
    for (auto _ : state) {
        // Fresh memory for each pass, as the cache's own is.
        char* kept = keep ? static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0))
                          : nullptr;
        if (kept == MAP_FAILED) abort();
        char* into = kept;
        const int fd = open(f.path.c_str(), O_RDONLY);
        // The records walked as they stream in; each text hashed.
        uint64_t sum = 0, h = 0;
        uint32_t text_left = 0, head_at = 0;
        char head[28];
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) {
            for (ssize_t i = 0; i < n;) {
                if (text_left) {
                    const uint32_t take = std::min<uint32_t>(text_left, uint32_t(n - i));
                    if (keep) {
                        memcpy(into, buf.data() + i, take);
                        into += take;
                    }
                    h = nv2a_sc::fnv1a64(buf.data() + i, take, h);
                    i += take;
                    text_left -= take;
                    if (!text_left) sum += h;
                    continue;
                }
                head[head_at++] = buf[size_t(i++)];
                if (head_at == 16 && memcmp(head, "VNS1", 4) == 0) {
                    text_left = nv2a_sc::get32(reinterpret_cast<uint8_t*>(head) + 12);
                    h = nv2a_sc::k_fnv_basis;
                    if (keep) *into++ = 0;
                    head_at = 0;
                } else if (head_at == 28) {
                    head_at = 0;
                }
            }
        }
        close(fd);
        benchmark::DoNotOptimize(sum);
        if (keep) {
            benchmark::DoNotOptimize(kept[size / 2]);
            state.PauseTiming();
            munmap(kept, size);
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_OpenProgramsFile_ReadAndHashBaseline(benchmark::State& state) { read_and_hash(state, false); }
void BM_OpenProgramsFile_ReadHashAndKeepBaseline(benchmark::State& state) { read_and_hash(state, true); }

constexpr int k_keys = 100000;

const std::vector<uint64_t>& keys() {
    static const std::vector<uint64_t> k = [] {
        std::mt19937_64 rng(2);
        std::vector<uint64_t> v(k_keys);
        for (uint64_t& x : v) x = rng() | 1;
        return v;
    }();
    return k;
}

// The same keys in another order than they were inserted in.
const std::vector<uint64_t>& lookups() {
    static const std::vector<uint64_t> l = [] {
        std::vector<uint64_t> v = keys();
        std::shuffle(v.begin(), v.end(), std::mt19937_64(3));
        return v;
    }();
    return l;
}

void BM_IndexLookup(benchmark::State& state) {
    nv2a_sc::key_index ix;
    for (int i = 0; i < k_keys; i++) ix.idx_set(keys()[size_t(i)], i);
    for (auto _ : state) {
        int64_t sum = 0;
        for (uint64_t k : lookups()) sum += ix.idx_get(k);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_keys);
}

void BM_IndexLookup_UnorderedMapBaseline(benchmark::State& state) {
    std::unordered_map<uint64_t, uint32_t> map;
    for (int i = 0; i < k_keys; i++) map[keys()[size_t(i)]] = uint32_t(i);
    for (auto _ : state) {
        int64_t sum = 0;
        for (uint64_t k : lookups()) {
            const auto it = map.find(k);
            sum += it == map.end() ? -1 : int64_t(it->second);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_keys);
}

// Two 20 KB texts made new for each iteration by a counter at their start.
struct text_pair {
    std::string vertex, fragment;
    uint64_t n = 0;
    text_pair() {
        std::mt19937_64 rng(4);
        vertex = random_text(rng, 20480);
        fragment = random_text(rng, 20480);
    }
    void next() {
        n++;
        char stamp[24];
        snprintf(stamp, sizeof stamp, "%016llx", (unsigned long long)n);
        memcpy(vertex.data(), stamp, 16);
        memcpy(fragment.data(), stamp, 16);
    }
};

void BM_AddProgram(benchmark::State& state) {
    const std::string folder = temp_folder("vlyn_sc_bench_add");
    quiet_stderr quiet;
    text_pair t;
    std::unique_ptr<nv2a_sc::cache> c;
    int in_file = 0;
    for (auto _ : state) {
        // A fresh file before the programs file's limit.
        if (!c || in_file == 1000) {
            state.PauseTiming();
            c.reset();
            fs::remove(folder + "/programs-" + k_tag + ".dat");
            c = std::make_unique<nv2a_sc::cache>();
            if (c->open(folder.c_str(), k_tag) != 1) abort();
            in_file = 0;
            state.ResumeTiming();
        }
        t.next();
        c->add(t.n, t.vertex.c_str(), t.fragment.c_str());
        in_file++;
    }
    if (c->count() != in_file) abort();
    c.reset();
    fs::remove_all(folder);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void hash_pair(benchmark::State& state, bool keep) {
    text_pair t;
    // Kept for the run, as the cache keeps its texts: never reused memory.
    std::vector<std::unique_ptr<char[]>> kept;
    for (auto _ : state) {
        t.next();
        uint64_t hv = nv2a_sc::fnv1a64(t.vertex.data(), t.vertex.size());
        uint64_t hf = nv2a_sc::fnv1a64(t.fragment.data(), t.fragment.size());
        benchmark::DoNotOptimize(hv);
        benchmark::DoNotOptimize(hf);
        if (keep) {
            for (const std::string* s : {&t.vertex, &t.fragment}) {
                kept.emplace_back(new char[s->size() + 1]);
                memcpy(kept.back().get(), s->c_str(), s->size() + 1);
                benchmark::DoNotOptimize(kept.back().get());
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
void BM_AddProgram_HashBaseline(benchmark::State& state) { hash_pair(state, false); }
void BM_AddProgram_HashAndKeepBaseline(benchmark::State& state) { hash_pair(state, true); }

BENCHMARK(BM_OpenProgramsFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenProgramsFile_ReadAndHashBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenProgramsFile_ReadHashAndKeepBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexLookup_UnorderedMapBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddProgram)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddProgram_HashBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddProgram_HashAndKeepBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return vlyn_bench::fair_runs_main(argc, argv, 5); }
