// The draw pipeline's test rig: the recording back end in the OpenGL or
// the Metal shape, a program from fake shader services and two arrays of 64
// vertices in guest RAM, for the tests that run batches through
// do_draw_body. S and the caches are never reset: each test runs in a
// fresh process.
#pragma once

#include "core/guest_space.h"
#include "gpu/backend_choice.h"
#include "gpu/draw.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/surfaces.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/recording_gfx.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace draw_rig {

using vlyn_test::gfx_call;
using vlyn_test::recording_gfx;

// The fake decoder: a program reading position and diffuse (or what the
// test sets), writing a position unless told not to.
inline uint16_t g_inputs = 0x0009;
inline bool g_writes_position = true;
inline int fake_decode(const uint32_t*, int, nv2a_vsh_prog* out) {
    memset(out, 0, sizeof *out);
    out->count = 1;
    out->outputs = g_writes_position ? 1 : 2;
    out->inputs = g_inputs;
    return 1;
}
inline int put(char* buffer, int capacity, const char* text) {
    const int n = int(strlen(text));
    if (n + 1 > capacity) return 0;
    memcpy(buffer, text, size_t(n) + 1);
    return n;
}
inline int fake_vs(const nv2a_vsh_prog*, char* b, int c) { return put(b, c, "#version 330 core\nvertex program\n"); }
inline int fake_fs(const nv2a_psh_state*, char* b, int c) { return put(b, c, "#version 330 core\ncombiners\n"); }

constexpr uint32_t k_positions = 0x03000000;  // float4, stride 16
constexpr uint32_t k_colours = 0x03100000;    // D3DCOLOR, stride 4

inline void put_float(uint32_t at, float f) { memcpy(xbox_GetMemoryOffset() + at, &f, 4); }

// A back end (the recorder, in the OpenGL or the Metal shape), a program
// from the fake services and two arrays of 64 vertices in guest RAM.
struct rig {
    recording_gfx rec;
    explicit rig(bool metal = false) {
        gpu_test::space();
        if (metal)
            rec.shape_metal();
        else
            rec.shape_gl();
        for (int i = 1; i <= 16; i++) rec.script("prog_new", i);
        for (int i = 1; i <= 16; i++) rec.script("vbuf_new", i);
        nv2a_shader_services s{};
        s.vsh_decode = fake_decode;
        s.vsh_emit_glsl = fake_vs;
        s.vsh_emit_msl = fake_vs;
        s.psh_emit_glsl = fake_fs;
        s.psh_emit_msl = fake_fs;
        nv2a_set_shader_services(&s);
        G = &rec.table();
        g_ready = true;
        g_surf_lost = false;
        for (uint32_t v = 0; v < 64; v++) {
            put_float(k_positions + 16 * v, float(v));
            put_float(k_positions + 16 * v + 4, float(v));
            put_float(k_positions + 16 * v + 8, 0.5f);
            put_float(k_positions + 16 * v + 12, 1.0f);
            put_float(k_colours + 4 * v, 0);
        }
        reset();
    }
    ~rig() {
        G = nullptr;
        g_ready = false;
    }
    // A triangle list of n vertices 0..n-1 from the two arrays, drawn by
    // the program.
    static void reset(uint32_t primitive = 5, uint32_t n = 3) {
        memset(S.arrays, 0, sizeof S.arrays);
        S.arrays[0] = {k_positions, 2, 4, 16, 0, 1};
        S.arrays[3] = {k_colours, 0, 4, 4, 0, 1};
        S.xf_mode = 2;
        S.inline_count = 0;
        S.primitive = primitive;
        S.index_count = n;
        for (uint32_t i = 0; i < n; i++) S.indices[i] = i;
        g_writes_position = true;
        g_vsh_gen++;
        g_surf_lost = false;
    }
    // The draw calls since `from`, as "slot(args)".
    std::vector<std::string> draws(size_t from = 0) const {
        std::vector<std::string> out;
        const std::vector<gfx_call> calls = rec.calls();
        for (size_t i = from; i < calls.size(); i++) {
            if (calls[i].slot != "draw" && calls[i].slot != "draw_indexed") continue;
            std::string s = calls[i].slot + "(";
            for (size_t a = 0; a < calls[i].args.size(); a++)
                s += (a ? "," : "") + std::to_string(int64_t(calls[i].args[a]));
            out.push_back(s + ")");
        }
        return out;
    }
};

}  // namespace draw_rig
