/*
 * Turns script texts into timed steps and plays them against the time the caller passes in. Each
 * parser fills the caller's array, which needs room for the maximum count, and stops at the first
 * malformed step, keeping those before it. Progress is stored in the steps themselves, so the
 * stepping functions must get the same array on each pass; they never wait, and a late step runs
 * on the next pass.
 */
#include "window/scripts.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool starts_number(const char* p) { return *p == '.' || *p == '-' || *p == '+' || isdigit((unsigned char)*p); }

const char* skip_spaces(const char* p) {
    while (*p == ' ') p++;
    return p;
}

}  // namespace

int nv_window_parse_keys(const char* text, nv_key_step* steps) {
    if (!text) return 0;
    int n = 0;
    const char* p = text;
    while (*p && n < k_nv_max_keys) {
        if (!starts_number(p)) break;
        char* end = nullptr;
        const double at = strtod(p, &end);
        if (end == p) break;
        p = skip_spaces(end);
        // strtoul would also accept a sign or leading white space; this check insists on a digit.
        if (!isdigit((unsigned char)*p)) break;
        const unsigned long code = strtoul(p, &end, 10);
        p = end;
        nv_key_step s;
        s.at = at;
        s.code = uint16_t(code);
        if (*p == '@') {
            const double hold = strtod(p + 1, &end);
            // An "@" without a number drops this step too, since it is not stored yet.
            if (end == p + 1) break;
            s.hold = hold;
            p = end;
        }
        steps[n++] = s;
        while (*p == ';' || *p == ' ') p++;
    }
    return n;
}

int nv_window_parse_wops(const char* text, nv_wop_step* steps) {
    if (!text) return 0;
    int n = 0;
    const char* p = text;
    while (*p && n < k_nv_max_wops) {
        if (!starts_number(p)) break;
        char* end = nullptr;
        const double at = strtod(p, &end);
        if (end == p) break;
        p = skip_spaces(end);
        const char* stop = strchr(p, ';');
        const size_t len = stop ? size_t(stop - p) : strlen(p);
        nv_wop_step s;
        s.at = at;
        // op starts zeroed and has one byte more than is ever copied, so a text cut at 23
        // characters stays terminated.
        memcpy(s.op, p, len < size_t(k_nv_wop_text) ? len : size_t(k_nv_wop_text));
        steps[n++] = s;
        if (!stop) break;
        p = stop + 1;
    }
    return n;
}

void nv_window_step_keys(nv_key_step* steps, int count, double now,
                         const std::function<void(uint16_t code, bool down)>& post) {
    for (int i = 0; i < count; i++) {
        nv_key_step& s = steps[i];
        // One change per pass: even with a hold of 0 the release waits for the next pass. It is
        // timed from s.at, not from the actual press.
        if (s.state == 0 && now >= s.at) {
            post(s.code, true);
            s.state = 1;
            fprintf(stderr, "[WIN] key %u down at %.1fs\n", unsigned(s.code), now);
        } else if (s.state == 1 && now >= s.at + s.hold) {
            post(s.code, false);
            s.state = 2;
        }
    }
}

void nv_window_step_wops(nv_wop_step* steps, int count, double now, const std::function<void(const char* op)>& run) {
    for (int i = 0; i < count; i++) {
        nv_wop_step& s = steps[i];
        if (s.done || now < s.at) continue;
        s.done = 1;
        fprintf(stderr, "[WINOP] t=%.1f %s\n", now, s.op);
        run(s.op);
        fflush(stderr);
    }
}
