/*
 * Gathers diagnostics on guest code and prints running summaries to standard error: which host
 * code stores into watched guest ranges, and what values reach the trigonometry, rotation and
 * vector call sites. The four loggers work alike: each takes its own lock, finds or adds a row in
 * a fixed table, updates it, and prints the table if a summary is due. No timer is involved, so a
 * summary appears only when its logger is called. watch_init arms the watched ranges from
 * switches, and recomp_zyx_log can arm the second one itself when it meets a bad triple.
 */
#include "core/store_watch.h"

#include "core/diag_facts.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"
#include "host/clock.h"
#include "host/switches.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <mutex>

std::atomic<uint32_t> g_recomp_watch_lo, g_recomp_watch_span;
std::atomic<uint32_t> g_recomp_watch2_lo, g_recomp_watch2_span;

extern "C" char __executable_start[];  // the program's load address, from the linker

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_writers = 64, k_chain = 7;
constexpr int k_trig_sites = 48, k_rot_sites = 64, k_zyx_sites = 64;
constexpr uint64_t k_watch_every_s = 4, k_stats_every_s = 5;
constexpr int32_t k_triple_limit = 131072;
constexpr int32_t k_quarter_turn = 16384;  // 90 degrees in 16-bit units

uint64_t seconds_now() { return host_monotonic_ns() / 1000000000u; }

// Whether a summary is due: at least `every` whole seconds since the last
// one (the first call of a run always prints).
bool summary_due(uint64_t& last, uint64_t every) {
    // The caller holds the lock that guards last. With every at 4 and a last summary at second
    // 100, second 103 prints nothing and second 104 prints. The clock is monotonic, so the
    // unsigned difference does not wrap.
    const uint64_t now = seconds_now();
    if (now - last < every && last != 0) return false;
    last = now;
    return true;
}

// A separate load and store, not an atomic add: no count is lost only because callers hold the
// lock of the table the counter belongs to. That lock also makes relaxed order enough.
void bump(std::atomic<uint64_t>& v) { v.store(v.load(relaxed) + 1, relaxed); }

// A fixed table of records; full means new keys are counted nowhere.
template <class Row, int N>
struct site_table {
    Row rows[N];
    // Rows below n are in use. They are not moved or removed, so a returned pointer stays good.
    int n = 0;
    template <class Match>
    Row* find_or_add(Match match, bool* fresh) {
        *fresh = false;
        // A linear search, the first match winning.
        for (int i = 0; i < n; i++)
            if (match(rows[i])) return &rows[i];
        // A full table gives null with fresh false, which is why callers test the row separately
        // from fresh.
        if (n == N) return nullptr;
        *fresh = true;
        // The new row is handed out unfilled. The caller must write its key at once, under the
        // same lock, or the next search will not find it.
        return &rows[n++];
    }
};

// Offset from the load address, so the numbers stay comparable between runs that load the program
// at different places. With a load address of 0x555555554000, 0x555555556100 becomes 0x2100.
uint64_t relative(uintptr_t a) { return uint64_t(a - reinterpret_cast<uintptr_t>(__executable_start)); }

// The store watch.
struct writer {
    uintptr_t address;
    // Guest range touched by this writer, hi being one past the last byte.
    uint32_t lo, hi;
    uint64_t count;
    void* chain[k_chain];
    int depth;
};
// Guards the table, the total and the summary time. It is held while printing too, so summaries
// from two threads do not interleave.
std::mutex s_watch_lock;
site_table<writer, k_writers> s_writers;
uint64_t s_watch_total, s_watch_last;

// Inverse trigonometry.
struct trig_row {
    int kind;
    uint32_t site;
    std::atomic<uint64_t> count, out_of_domain;
    float x_lo, x_hi, y_lo, y_hi;
    int32_t angle_lo, angle_hi;
};
std::mutex s_trig_lock;
site_table<trig_row, k_trig_sites> s_trig;
uint64_t s_trig_last;

// Rotations.
struct rot_row {
    int axis;
    uint32_t site;
    std::atomic<uint64_t> count, beyond_90;
    int32_t angle_lo, angle_hi;
};
std::mutex s_rot_lock;
site_table<rot_row, k_rot_sites> s_rot;
uint64_t s_rot_last;

// Three-component vectors.
struct zyx_row {
    uint32_t site;
    std::atomic<uint64_t> count, bad;
    uint32_t first_bad_at;
    int32_t first_bad[3];
};
std::mutex s_zyx_lock;
site_table<zyx_row, k_zyx_sites> s_zyx;
uint64_t s_zyx_last;
bool s_lean_armed;

// "low[:length]"; false (nothing armed) without the ':' and its length.
bool parse_range(const char* text, uint32_t* lo, uint32_t* span) {
    // Base 0 takes decimal, 0x hexadecimal and leading-0 octal. "0x1000:16" gives lo 4096 and span
    // 16, while "0x1000" alone is refused.
    char* end = nullptr;
    const unsigned long a = strtoul(text, &end, 0);
    if (end == text || *end != ':') return false;
    const unsigned long n = strtoul(end + 1, nullptr, 0);
    *lo = uint32_t(a);
    *span = uint32_t(n);
    return true;
}

// An unset switch or refused text leaves the range untouched and prints nothing. The end in the
// message is exclusive: "0x1000:16" prints 00001000..00001010.
void arm_from(const char* name, std::atomic<uint32_t>& lo, std::atomic<uint32_t>& span) {
    if (!switch_given(name)) return;
    uint32_t a, n;
    if (!parse_range(switch_text(name), &a, &n)) return;
    lo.store(a, relaxed);
    span.store(n, relaxed);
    fprintf(stderr, "[WATCH] armed: guest %08lX..%08lX\n", static_cast<unsigned long>(a),
            static_cast<unsigned long>(a) + n);
}

bool is_wheel_site(uint32_t site) {
    for (uint32_t s : k_wheel_sites)
        if (s == site) return true;
    return false;
}

}  // namespace

void watch_init() {
    arm_from("RECOMP_WATCH", g_recomp_watch_lo, g_recomp_watch_span);
    arm_from("RECOMP_WATCH2", g_recomp_watch2_lo, g_recomp_watch2_span);
}

// Writers are told apart by return address, so the function must stay out of line: inlined, it
// would report its caller's return address instead of the place of the store.
[[gnu::noinline]] void recomp_watch_hit(uint32_t address, uint32_t bytes) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    std::lock_guard<std::mutex> hold(s_watch_lock);
    s_watch_total++;
    bool fresh;
    writer* w = s_writers.find_or_add([&](const writer& r) { return r.address == from; }, &fresh);
    if (fresh) {
        *w = writer{from, address, address + bytes, 0, {}, 0};
        // The call chain is taken only on a writer's first hit, so it shows one route to the
        // store, not each one. Of up to 8 frames the first is dropped, which leaves at most the 7
        // that chain holds.
        void* frames[k_chain + 1];
        const int n = backtrace(frames, k_chain + 1);  // frames[0] lies in this function
        for (int i = 1; i < n; i++) w->chain[w->depth++] = frames[i];
    }
    // A new row starts at count 0 and is counted here with the rest. When the table is full the
    // hit still went into the total, which can then exceed the sum of the rows.
    if (w) {
        w->count++;
        // Widens the range to cover this store: 4 bytes at 0x1000 and then 2 at 0x1010 give
        // 0x1000..0x1012, with the gap included.
        if (address < w->lo) w->lo = address;
        if (address + bytes > w->hi) w->hi = address + bytes;
    }
    if (!summary_due(s_watch_last, k_watch_every_s)) return;
    fprintf(stderr, "[WATCH] %lu stores so far, %d distinct writers:\n", static_cast<unsigned long>(s_watch_total),
            s_writers.n);
    for (int i = 0; i < s_writers.n; i++) {
        const writer& r = s_writers.rows[i];
        fprintf(stderr, "[WATCH]   writer 0x%llx x%lu  guest %08X..%08X  chain",
                static_cast<unsigned long long>(relative(r.address)), static_cast<unsigned long>(r.count), r.lo, r.hi);
        // Starts at 1 because chain[0] is the return address already printed as the writer.
        for (int k = 1; k < r.depth; k++)
            fprintf(stderr, " 0x%llx",
                    static_cast<unsigned long long>(relative(reinterpret_cast<uintptr_t>(r.chain[k]))));
        fprintf(stderr, "\n");
    }
    fflush(stderr);
}

// Rows are keyed by kind and site together, so one site calling two functions gets two rows. Kinds
// 0, 1 and 2 are asin, acos and atan2.
void recomp_trig_log(int kind, int32_t angle, uint32_t site, float x, float y) {
    static const char* const k_names[] = {"asin ", "acos ", "atan2"};
    std::lock_guard<std::mutex> hold(s_trig_lock);
    bool fresh;
    trig_row* r = s_trig.find_or_add([&](const trig_row& t) { return t.kind == kind && t.site == site; }, &fresh);
    if (fresh) {
        r->kind = kind;
        r->site = site;
        // Filled field by field, since the atomic counters make the row impossible to assign as a
        // whole.
        r->count.store(0, relaxed);
        r->out_of_domain.store(0, relaxed);
        r->x_lo = r->x_hi = x;
        r->y_lo = r->y_hi = y;
        r->angle_lo = r->angle_hi = angle;
    }
    if (r) {
        bump(r->count);
        // fminf and fmaxf return the other operand when one is NaN, so a NaN sample does not spoil
        // the range, and a row that began with NaN recovers at its first real number.
        r->x_lo = fminf(r->x_lo, x);
        r->x_hi = fmaxf(r->x_hi, x);
        r->y_lo = fminf(r->y_lo, y);
        r->y_hi = fmaxf(r->y_hi, y);
        if (angle < r->angle_lo) r->angle_lo = angle;
        if (angle > r->angle_hi) r->angle_hi = angle;
        // Only asin and acos have a bounded input, and exactly 1 or -1 is still inside it. For
        // atan2 just a NaN counts.
        if (std::isnan(x) || std::isnan(y) || ((kind == 0 || kind == 1) && fabsf(x) > 1.0f)) bump(r->out_of_domain);
    }
    if (!summary_due(s_trig_last, k_stats_every_s)) return;
    fprintf(stderr, "[TRIG] %d call sites:\n", s_trig.n);
    for (int i = 0; i < s_trig.n; i++) {
        const trig_row& t = s_trig.rows[i];
        fprintf(stderr, "[TRIG]   %s from %08X x%-8lu in [%.4f %.4f]%s -> angle [%d %d]  out-of-domain %lu\n",
                t.kind >= 0 && t.kind <= 2 ? k_names[t.kind] : "?    ", t.site,
                static_cast<unsigned long>(t.count.load(relaxed)), double(t.x_lo), double(t.x_hi), "", t.angle_lo,
                t.angle_hi, static_cast<unsigned long>(t.out_of_domain.load(relaxed)));
    }
    fflush(stderr);
}

void recomp_rot_log(int axis, int32_t angle, uint32_t site) {
    std::lock_guard<std::mutex> hold(s_rot_lock);
    bool fresh;
    rot_row* r = s_rot.find_or_add([&](const rot_row& t) { return t.axis == axis && t.site == site; }, &fresh);
    if (fresh) {
        r->axis = axis;
        r->site = site;
        r->count.store(0, relaxed);
        r->beyond_90.store(0, relaxed);
        r->angle_lo = r->angle_hi = angle;
    }
    if (r) {
        bump(r->count);
        if (angle < r->angle_lo) r->angle_lo = angle;
        if (angle > r->angle_hi) r->angle_hi = angle;
        // The quarter-turn test looks at the low 16 bits as a signed angle, so full turns drop
        // out: 65636 counts as 100, and 49152 (270 degrees) as -16384, which is exactly 90 and not
        // beyond. angle_lo and angle_hi keep the full values.
        const int16_t a16 = int16_t(uint16_t(angle));
        if (a16 > k_quarter_turn || a16 < -k_quarter_turn) bump(r->beyond_90);
    }
    if (!summary_due(s_rot_last, k_stats_every_s)) return;
    fprintf(stderr, "[ROT] %d call sites:\n", s_rot.n);
    for (int i = 0; i < s_rot.n; i++) {
        const rot_row& t = s_rot.rows[i];
        fprintf(stderr, "[ROT]   Rotate%c from %08X x%-9lu angle [%d %d] (%.1f..%.1f deg)  over 90deg: %lu\n",
                t.axis >= 0 && t.axis <= 2 ? "XYZ"[t.axis] : '?', t.site,
                static_cast<unsigned long>(t.count.load(relaxed)), t.angle_lo, t.angle_hi, t.angle_lo * 360.0 / 65536.0,
                t.angle_hi * 360.0 / 65536.0, static_cast<unsigned long>(t.beyond_90.load(relaxed)));
    }
    fflush(stderr);
}

void recomp_zyx_log(uint32_t address, uint32_t site) {
    // Both switches are read once, at the first call, so later changes to them have no effect.
    static const bool zero_wheel = switch_present("RECOMP_ZERO_WHEEL");
    static const bool watch_lean = switch_present("RECOMP_WATCH_LEAN");
    // The triple is the game's; one that is not in guest memory is passed
    // over, not followed.
    if (!guest_span_ok(address, 12)) return;
    const bool wheel = is_wheel_site(site);
    if (zero_wheel && wheel)
        for (uint32_t k = 0; k < 3; k++) recomp_store32(address + 4 * k, 0);
    // Read after the zeroing above, so with RECOMP_ZERO_WHEEL a wheel site is judged on the zeros
    // and not on the game's values.
    int32_t v[3];
    for (uint32_t k = 0; k < 3; k++) v[k] = int32_t(recomp_load32(address + 4 * k));
    bool bad = false;
    // The limits themselves pass: 131072 is accepted and 131073 is bad. One such component marks
    // the whole triple.
    for (int32_t x : v) bad = bad || x < -k_triple_limit || x > k_triple_limit;

    std::lock_guard<std::mutex> hold(s_zyx_lock);
    bool fresh;
    zyx_row* r = s_zyx.find_or_add([&](const zyx_row& t) { return t.site == site; }, &fresh);
    if (fresh) {
        r->site = site;
        r->count.store(0, relaxed);
        r->bad.store(0, relaxed);
        r->first_bad_at = 0;
    }
    if (r) {
        bump(r->count);
        if (bad) {
            // Keeps the site's first bad triple only, so the test has to come before the bump
            // below.
            if (r->bad.load(relaxed) == 0) {
                r->first_bad_at = address;
                for (int k = 0; k < 3; k++) r->first_bad[k] = v[k];
            }
            bump(r->bad);
        }
    }
    // Arms once per run, under the lock, and replaces any range RECOMP_WATCH2 had set. It does not
    // depend on r, so it works with a full table too.
    if (bad && wheel && watch_lean && !s_lean_armed) {
        s_lean_armed = true;
        const uint32_t source = address + k_wheel_source_offset;
        g_recomp_watch2_lo.store(source, relaxed);
        g_recomp_watch2_span.store(k_wheel_source_bytes, relaxed);
        fprintf(stderr, "[ZYX] lean triple at %08X = (%d %d %d): store watch armed on its source %08X\n", address, v[0],
                v[1], v[2], source);
    }
    if (!summary_due(s_zyx_last, k_stats_every_s)) return;
    fprintf(stderr, "[ZYX] %d call sites:\n", s_zyx.n);
    for (int i = 0; i < s_zyx.n; i++) {
        const zyx_row& t = s_zyx.rows[i];
        const uint64_t bad_count = t.bad.load(relaxed);
        // Sites without a bad triple are left out, though the count in the heading includes them.
        if (bad_count == 0) continue;
        fprintf(stderr, "[ZYX]   from %08X x%-8lu BAD %lu  first bad triple at %08X = (%d %d %d)\n", t.site,
                static_cast<unsigned long>(t.count.load(relaxed)), static_cast<unsigned long>(bad_count),
                t.first_bad_at, t.first_bad[0], t.first_bad[1], t.first_bad[2]);
    }
    fflush(stderr);
}
