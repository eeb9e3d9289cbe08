#include "gpu/draw_bind.h"

#include "gpu/backend_choice.h"
#include "gpu/draw_caches.h"
#include "gpu/kelvin_state.h"
#include "gpu/program_cache.h"

namespace {

constexpr uint32_t k_consts_uniform = 0;
constexpr int k_run_gap = 4;  // unchanged constants a run absorbs before another change
constexpr uint32_t k_clock_wrap = 0xFFFFFFF0u;

const float* consts_at(int first) { return reinterpret_cast<const float*>(S.consts[first]); }

void send_all() { G->uniform_f(k_consts_uniform, consts_at(0), k_gl_const_slots); }

// The clock moves on after a program took a change, so that later changes
// are told apart from the ones it has; near the top every stamp starts over
// and every program gets the whole file once.
void stamp(nv2a_pcache_entry& e) {
    if (g_clast == g_cclock) {
        g_cclock++;
        if (g_cclock >= k_clock_wrap) {
            for (uint32_t& s : g_cstamp) s = 0;
            for (nv2a_pcache_entry& p : g_pcache) p.clock = 0;
            g_cclock = 1;
            g_clast = 0;
        }
    }
    e.clock = g_cclock;
    S.consts_dirty = 0;
}

}  // namespace

void nv2a_bind_program(int slot) {
    if (!G || slot < 0 || slot >= k_gl_pcache_slots || slot == g_cur_slot) return;
    if (G->prog_use) G->prog_use(g_pcache[slot].handle);
    g_cur_slot = slot;
    S.consts_dirty = 1;
    g_last.alpha_func = -1;
    g_last.vp_scale[0] = 1e30f;
    g_last.psh_valid = 0;
}

int nv2a_constant_runs(uint32_t clock, int32_t runs[][2]) {
    int n = 0;
    int i = 0;
    const int count = int(k_gl_const_slots);
    while (i < count) {
        if (g_cstamp[i] < clock) {
            i++;
            continue;
        }
        const int first = i;
        int end = i + 1;
        for (;;) {
            int next = -1;
            for (int k = end; k < end + k_run_gap && k < count; k++)
                if (g_cstamp[k] >= clock) {
                    next = k;
                    break;
                }
            if (next < 0) break;
            end = next + 1;
        }
        runs[n][0] = first;
        runs[n][1] = end;
        n++;
        i = end;
    }
    return n;
}

void nv2a_send_constants(int slot) {
    if (!G || !G->uniform_f || slot < 0 || slot >= k_gl_pcache_slots) return;
    nv2a_pcache_entry& e = g_pcache[slot];
    if (!G->uniform_f_part) {
        if (S.consts_dirty) {
            send_all();
            S.consts_dirty = 0;
        }
        return;
    }
    if (!G->prog_uses || !G->prog_uses(e.handle, k_consts_uniform)) return;
    if (e.clock == 0) {
        send_all();
    } else if (g_clast >= e.clock) {
        int32_t runs[k_gl_const_slots / 2 + 1][2];
        const int n = nv2a_constant_runs(e.clock, runs);
        for (int r = 0; r < n; r++) {
            if (!G->uniform_f_part(k_consts_uniform, runs[r][0], consts_at(runs[r][0]), runs[r][1] - runs[r][0])) {
                send_all();
                break;
            }
        }
    }
    stamp(e);
}
