// The Metal back end's own work on the GPU stand-in, each beside a baseline
// doing the same work in the same run:
// - arena_alloc over a mix of sizes from 64 bytes to 64 KB, a frame's worth
//   (1024) an iteration, beside a bare bump allocator over the same sizes
//   (target: at most 1.5x);
// - a frame's fixed cost (frame_begin, one pass, submit with end_frame)
//   with the stand-in's recording off, beside the stand-in's own command
//   buffer with one pass, committed with at most three in flight (target:
//   at most 1.3x);
// - tex_new of a 256 x 256 RGBA8 texture with its nine given levels (and
//   tex_free), beside a memcpy of the same bytes (target: at most 1.5x).
//
// These benchmarks run on the CPU stand-in of the desktop's GPU API
// (host/metal.h): the figures are this tree's costs around the stand-in,
// not a GPU's.
#include "bench/fair_runs.h"
#include "host/metal.h"
#include "render/mtl_backend.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

host_mtl_device* s_dev;
uint32_t s_target;
constexpr uint32_t k_side = 16;  // the frame's target: small, so the worker's clear costs little

// A frame's allocation sizes: 64 bytes to 64 KB, spread over the powers of
// two, from a fixed sequence.
std::vector<uint32_t> frame_sizes() {
    std::vector<uint32_t> sizes(1024);
    uint32_t x = 12345;
    for (uint32_t& s : sizes) {
        x = x * 1103515245u + 12345u;
        const uint32_t shift = 6 + (x >> 16) % 11;  // 64 .. 65536
        s = std::max<uint32_t>(64, (1u << shift) - ((x >> 8) & 63));
    }
    return sizes;
}

void BM_ArenaAlloc(benchmark::State& state) {
    const std::vector<uint32_t> sizes = frame_sizes();
    host_mtl_buffer* b = nullptr;
    uint32_t off = 0;
    mtl_probe_frame_begin();
    for (auto _ : state) {
        for (uint32_t s : sizes) benchmark::DoNotOptimize(mtl_probe_arena_alloc(s, &b, &off));
        state.PauseTiming();
        M().present(0, 0, 0);
        mtl_probe_frame_begin();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sizes.size()));
}

// The bare bump allocator: one block, 256-byte steps, called as the
// arena is (out of line, with the same outputs).
uint8_t* s_block;
uint64_t s_used;
host_mtl_buffer* s_block_buffer;
__attribute__((noinline)) void* bump_alloc(uint32_t length, host_mtl_buffer** buffer, uint32_t* offset) {
    const uint64_t want = (uint64_t(length) + 255) & ~uint64_t(255);
    if (s_used + want > (64u << 20)) return nullptr;
    *buffer = s_block_buffer;
    *offset = uint32_t(s_used);
    void* p = s_block + s_used;
    s_used += want;
    return p;
}

void BM_BumpAllocBaseline(benchmark::State& state) {
    const std::vector<uint32_t> sizes = frame_sizes();
    static std::unique_ptr<uint8_t[]> s_memory(new uint8_t[64u << 20]);
    s_block = s_memory.get();
    host_mtl_buffer* b = nullptr;
    uint32_t off = 0;
    for (auto _ : state) {
        for (uint32_t s : sizes) benchmark::DoNotOptimize(bump_alloc(s, &b, &off));
        state.PauseTiming();
        s_used = 0;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sizes.size()));
}

void BM_FrameFixedCost(benchmark::State& state) {
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    M().target_bind(s_target);
    for (auto _ : state) {
        M().clear(1, grey, 0, nullptr, 1);
        M().present(s_target, k_side, k_side);
    }
    mtl_probe_queue()->wait_idle();
}

void BM_CommitBaseline(benchmark::State& state) {
    host_mtl_queue* q = mtl_probe_queue();
    host_mtl_texture* color = mtl_probe_target_texture(s_target, 0);
    host_mtl_texture* depth = mtl_probe_target_texture(s_target, 1);
    host_mtl_command_buffer* ring[3] = {};
    uint32_t n = 0;
    for (auto _ : state) {
        host_mtl_command_buffer*& slot = ring[n++ % 3];
        if (slot) {
            slot->wait_until_completed();
            host_mtl_release(slot);
        }
        slot = q->command_buffer();
        host_mtl_pass_desc pass;
        pass.color = {color, nullptr, host_mtl_load::clear, host_mtl_store::store, {0.5f, 0.5f, 0.5f, 1}};
        pass.depth = {depth, host_mtl_load::load, host_mtl_store::store, 1.0};
        pass.stencil = {depth, host_mtl_load::load, host_mtl_store::store, 0};
        host_mtl_render_encoder* e = slot->render_encoder(pass);
        e->set_viewport(0, 0, k_side, k_side, 0, 1);
        e->end();
        slot->commit();
    }
    for (host_mtl_command_buffer* cb : ring) {
        if (!cb) continue;
        cb->wait_until_completed();
        host_mtl_release(cb);
    }
}

std::vector<uint8_t> chain_bytes() {
    size_t total = 0;
    for (uint32_t side = 256; side >= 1; side /= 2) total += size_t(side) * side * 4;
    std::vector<uint8_t> bytes(total);
    for (size_t i = 0; i < total; i++) bytes[i] = uint8_t(i * 7);
    return bytes;
}

void BM_TexNewNineLevels(benchmark::State& state) {
    const std::vector<uint8_t> bytes = chain_bytes();
    const nv2a_tex_params p{1, 1, 2, 1, 1, 0, 9};
    for (auto _ : state) {
        const uint32_t h = M().tex_new(256, 256, bytes.data(), &p);
        benchmark::DoNotOptimize(h);
        M().tex_free(h);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const std::vector<uint8_t> bytes = chain_bytes();
    std::vector<uint8_t> out(bytes.size());
    for (auto _ : state) {
        memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

BENCHMARK(BM_ArenaAlloc);
BENCHMARK(BM_BumpAllocBaseline);
BENCHMARK(BM_FrameFixedCost);
BENCHMARK(BM_CommitBaseline);
BENCHMARK(BM_TexNewNineLevels);
BENCHMARK(BM_MemcpyBaseline);

}  // namespace

int main(int argc, char** argv) {
    s_dev = new host_mtl_device("bench GPU", host_mtl_caps{});
    host_mtl_set_system_device(s_dev);
    if (M().init() != 1) {
        fprintf(stderr, "mtl_backend_bench: the Metal back end did not start\n");
        return 1;
    }
    s_dev->set_recording(false);
    s_target = M().target_new(k_side, k_side);
    mtl_probe_frame_begin();
    return vlyn_bench::fair_runs_main(argc, argv);
}
