// The window's two test scripts: timed key presses (RECOMP_KEY_SCRIPT) and
// timed window operations (RECOMP_WIN_SCRIPT), parsed here and stepped by
// the event pump on the clock of host/clock.
#pragma once

#include <cstdint>
#include <functional>

constexpr int k_nv_max_keys = 48;
constexpr int k_nv_max_wops = 64;
constexpr int k_nv_wop_text = 23;
constexpr double k_nv_default_hold = 0.25;

struct nv_key_step {
    double at = 0, hold = k_nv_default_hold;
    uint16_t code = 0;
    int state = 0;  // 0 pending, 1 down, 2 done
};
struct nv_wop_step {
    double at = 0;
    char op[k_nv_wop_text + 1] = {};
    int done = 0;
};

// "seconds code[@hold]" steps separated by runs of ";" and spaces; the
// count (at most 48).
int nv_window_parse_keys(const char* text, nv_key_step* steps);
// "seconds operation" steps separated by ";"; the count (at most 64).
int nv_window_parse_wops(const char* text, nv_wop_step* steps);

// One pass at time now (seconds since the origin): each step due goes down
// or up through post (and a down is logged).
void nv_window_step_keys(nv_key_step* steps, int count, double now,
                         const std::function<void(uint16_t code, bool down)>& post);
// Each step due is marked done, logged and carried out through run.
void nv_window_step_wops(nv_wop_step* steps, int count, double now, const std::function<void(const char* op)>& run);
