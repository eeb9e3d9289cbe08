// SHA-1 throughput of the kernel's digest (the host form the bridges call)
// beside OpenSSL's over the same buffers, one whole message per iteration
// (init, update, final), from one block to 64 KB; and HMAC-SHA1 and RC4 of
// a small message as the game uses them for its saves.
#include "bench/fair_runs.h"
#include "kernel/crypto.h"

#include <openssl/sha.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Gives the same bytes on every run, so compared benchmarks hash equal input. The cast keeps the
// low eight bits: i = 0, 1, 2 give 7, 138 and 13 (269 - 256). As 131 is odd, the pattern repeats
// only after 256 bytes.
std::vector<uint8_t> message(size_t n) {
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; i++) m[i] = uint8_t(i * 131 + 7);
    return m;
}

void BM_KernelSha1(benchmark::State& state) {
    const std::vector<uint8_t> m = message(size_t(state.range(0)));
    uint8_t digest[20];
    for (auto _ : state) {
        xbox_sha1_context c;
        xbox_XcSHAInit(&c);
        xbox_XcSHAUpdate(&c, m.data(), uint32_t(m.size()));
        xbox_XcSHAFinal(&c, digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    // Counts message bytes only, not SHA-1's padding: a 64-byte message needs a second block for
    // it, so its rate comes out well below that of 65536 bytes, where one extra block in 1025
    // hardly shows.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpenSslSha1(benchmark::State& state) {
    const std::vector<uint8_t> m = message(size_t(state.range(0)));
    uint8_t digest[20];
    for (auto _ : state) {
        SHA1(m.data(), m.size(), digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The portable compression function alone (what a processor without SHA
// instructions runs), block by block.
void BM_KernelSha1Portable(benchmark::State& state) {
    const std::vector<uint8_t> m = message(size_t(state.range(0)));
    xbox_sha1_context c;
    xbox_XcSHAInit(&c);
    for (auto _ : state) {
        // Takes whole blocks only, so a tail under 64 bytes would be skipped yet still counted
        // below; 65536 bytes make exactly 1024 blocks. The chaining value runs on between
        // iterations, with no padding or final step.
        for (size_t at = 0; at + 64 <= m.size(); at += 64) sha1_transform(&c, m.data() + at);
        benchmark::DoNotOptimize(c.h);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_KernelHmac(benchmark::State& state) {
    const std::vector<uint8_t> key = message(16), data = message(size_t(state.range(0)));
    uint8_t digest[20];
    for (auto _ : state) {
        xbox_XcHMAC(key.data(), 16, data.data(), uint32_t(data.size()), nullptr, 0, digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_KernelRc4(benchmark::State& state) {
    const std::vector<uint8_t> key = message(16);
    std::vector<uint8_t> data = message(size_t(state.range(0)));
    uint8_t rc4[k_rc4_state_bytes];
    // The key is set up once, outside the loop, so only the cipher stream is timed. The state
    // carries on from one iteration to the next, and the buffer is encrypted in place again and
    // again, which is why it isn't const.
    xbox_XcRC4Key(rc4, 16, key.data());
    for (auto _ : state) {
        xbox_XcRC4Crypt(rc4, uint32_t(data.size()), data.data());
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Arg appends its value to the registered name, as in BM_KernelSha1/64, and the pairs in main rely
// on that form. A size changed here must change there too.
BENCHMARK(BM_KernelSha1)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_OpenSslSha1)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_KernelSha1Portable)->Arg(65536);
BENCHMARK(BM_KernelHmac)->Arg(256);
BENCHMARK(BM_KernelRc4)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
    // HMAC and RC4 have no counterpart here, so they stand in no pair.
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_KernelSha1/64", "BM_OpenSslSha1/64", ""},
                                       {"BM_KernelSha1/1024", "BM_OpenSslSha1/1024", ""},
                                       {"BM_KernelSha1/65536", "BM_OpenSslSha1/65536", ""},
                                       {"BM_KernelSha1Portable/65536", "BM_OpenSslSha1/65536", ""}});
}
