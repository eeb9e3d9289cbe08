/*
 * Wraps translated routines of the game's ADX sound and file middleware to log what passes through
 * them. A wrapper reads its arguments before the _gen body runs, while ESP still points at the
 * return address, and some read guest memory again afterwards to show the effect. Line limits and
 * rate counters are shared across calls for the whole run. The voice log depends on sub_00116E30,
 * which counts updates and records the manager that the pause hook later compares handles with.
 * The decoder core hook can also stop the run, when an output pointer lies in the game's data
 * range.
 */
#include "patches/middleware.h"

#include "gpu/kelvin_methods.h"
#include "host/switches.h"
#include "patches/clocks.h"
#include "patches/diag_facts.h"
#include "patches/override.h"
#include "patches/translated_bodies.h"
#include "platform/threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The call counter of the decoders' log (12 lines in all).
uint32_t vlyn_adx_dec_report;

namespace {

// Raised on entry to sub_00116E30 and printed as the frame number in the voice lines, whether or
// not the log is on.
uint32_t s_sound_updates;

uint8_t guest_byte(uint32_t address) { return recomp_host_load<uint8_t>(address); }
int16_t guest_i16(uint32_t address) { return recomp_host_load<int16_t>(address); }

// The millisecond clock of the rate watchdogs.
long long ms_now() {
    const timespec now = vlyn_clock_now();
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// A count of calls reported once a second.
struct per_second {
    long long start_ms;
    int calls;
    bool started;
    // Counts a call; true when a second has passed since the count began
    // (the caller prints, then restart() begins the next second).
    bool count(long long now) {
        // The first call opens the period and is itself counted. Calls 300 ms apart return true on
        // the fifth, at 1200 ms, with calls at 5.
        if (!started) {
            started = true;
            start_ms = now;
        }
        calls++;
        return now - start_ms >= 1000;
    }
    // The next period begins at the reported call, which is not counted again.
    void restart(long long now) {
        start_ms = now;
        calls = 0;
    }
};

// ---- CVFS ----

constexpr uint32_t k_cvfs_lines = 3000;
// One budget for the issue, done and serve lines together.
uint32_t s_cvfs_lines;

bool cvfs_handle_ok(uint32_t handle) {
    return handle != 0 && handle < k_cvfs_handle_below && guest_span_ok(handle, k_cvfs_handle_bytes);
}

// A refused handle costs nothing from the line budget. What value holds depends on the tag: the
// result for "issue<", an argument for the done lines, the running count for "serve>".
void cvfs_line(const char* tag, uint32_t handle, int value) {
    if (!cvfs_handle_ok(handle) || s_cvfs_lines >= k_cvfs_lines) return;
    s_cvfs_lines++;
    fprintf(stderr,
            "[CVFS2] t=%.2f tid %lu %s h=%08X state=%u pend148=%u inflight14c=%u off=%u bytes=%u pos=%u total=%u "
            "%d\n",
            vlyn_launch_seconds(), (unsigned long)GetCurrentThreadId(), tag, handle, guest_byte(handle + 1),
            guest_word(handle + 0x148), guest_word(handle + 0x14C), guest_word(handle + 0x140),
            guest_word(handle + 0x144), guest_word(handle + 0x18), guest_word(handle + 0x14), value);
}

uint32_t s_serve_quiet;

// ---- the stream server ----

constexpr int k_server_slots = 8;
constexpr uint32_t k_server_lines = 2000, k_stall_reports = 12;
// The defaulted comparison covers all six fields, so a change in one of them is enough to print a
// new line.
struct server_tuple {
    int state, error, count68, count6a, mode;
    uint32_t stm;
    bool operator==(const server_tuple&) const = default;
};
// A handle of 0 marks a free slot. Slots are never released, so once eight handles have been seen,
// a ninth is not logged.
struct server_slot {
    uint32_t handle;
    bool printed;
    server_tuple last;
    double last_time;
    uint32_t dumped_stm;
};
server_slot s_server[k_server_slots];
uint32_t s_server_lines, s_stall_reports;
per_second s_server_rate;

// The values follow the member order of server_tuple. The state byte is read as signed, so FF
// shows as -1.
server_tuple tuple_of(uint32_t h) {
    return {int8_t(guest_byte(h + 1)), guest_i16(h + 0x60),  guest_i16(h + 0x68),
            guest_i16(h + 0x6A),       guest_byte(h + 0x6D), guest_word(h + 0x14)};
}

void words(uint32_t at, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) fprintf(stderr, " %08X", guest_word(at + 4 * i));
}

void server_state_log(uint32_t h) {
    if (s_server_lines >= k_server_lines) return;
    server_slot* slot = nullptr;
    for (server_slot& s : s_server) {
        // Slots fill from the front, so reaching a free one proves that the handle has no slot
        // yet. The new slot has printed false, which makes its first line count as changed.
        if (s.handle == h || s.handle == 0) {
            if (s.handle == 0) s = {h, false, {}, 0.0, 0};
            slot = &s;
            break;
        }
    }
    if (!slot) return;
    const server_tuple now = tuple_of(h);
    const double t = vlyn_launch_seconds();
    const bool changed = !slot->printed || !(now == slot->last);
    // An unchanged stream is repeated only after five seconds: printed at t = 10, it stays quiet
    // until t = 15.
    if (!changed && t - slot->last_time < 5.0) return;
    s_server_lines++;
    fprintf(stderr,
            "[ADXT] t=%.1f h=%08X state=%d thresh[0x38]=%d err[0x60]=%d cnt68=%d cnt6a=%d mode6d=%d stm=%08X%s\n", t, h,
            now.state, int32_t(guest_word(h + 0x38)), now.error, now.count68, now.count6a, now.mode, now.stm,
            changed ? "  <- changed" : "");
    // The stream buffer is dumped when its pointer differs from the last one dumped for this
    // handle, not on every line.
    if (now.stm && now.stm != slot->dumped_stm && guest_pointer_ok(now.stm, k_adxt_stm_bytes)) {
        fprintf(stderr, "[ADXT]   stm %08X: ", now.stm);
        for (uint32_t i = 0; i < 16; i++)
            fprintf(stderr, i == 0 ? "%08X" : i == 8 ? "  %08X" : " %08X", guest_word(now.stm + 4 * i));
        fprintf(stderr, "\n");
        slot->dumped_stm = now.stm;
    }
    slot->printed = true;
    slot->last = now;
    slot->last_time = t;
}

// The stall predicate: a playing stream whose counter 0x6A stands at 60
// past a multiple of 90, with a stream buffer to show.
bool stalled(uint32_t h) {
    const int16_t count = guest_i16(h + 0x6A);
    const uint32_t stm = guest_word(h + 0x14);
    // The remainder test accepts 60, 150, 240 and so on, so a counter climbing by one gives one
    // report per 90 steps.
    return guest_byte(h + 1) == 1 && count > 0 && count % 90 == 60 && stm != 0 &&
           guest_pointer_ok(stm, k_adxt_stall_stm_bytes);
}

// Call only after stalled() has accepted the handle: the stream buffer is read here without a
// further check.
void stall_report(uint32_t h) {
    s_stall_reports++;
    const uint32_t stm = guest_word(h + 0x14);
    fprintf(stderr, "[ADXSTALL] t=%.1f h=%08X cnt6a=%d\n[ADXSTALL]  adxt:", vlyn_launch_seconds(), h,
            guest_i16(h + 0x6A));
    words(h, 32);
    fprintf(stderr, "\n[ADXSTALL]  sj %08X:", stm);
    words(stm, 16);
    fprintf(stderr, "\n");
    for (const uint32_t offset : {8u, 4u, 12u}) {
        const uint32_t p = guest_word(h + offset);
        // 0x80 bytes are the 32 words printed below. A pointer that fails the check is skipped and
        // the report goes on.
        if (!guest_pointer_ok(p, 0x80)) continue;
        fprintf(stderr, "[ADXSTALL]  +%02X -> %08X:", offset, p);
        words(p, 32);
        fprintf(stderr, "\n");
    }
    // This is a fixed handle in the game's memory, not one derived from the stalled stream.
    const uint32_t c = k_game_cvfs_handle;
    fprintf(stderr, "[ADXSTALL]  cvfs %08X: inuse %u state %u off %u bytes %u pend %u inflight %u\n", c, guest_byte(c),
            guest_byte(c + 1), guest_word(c + 0x140), guest_word(c + 0x144), guest_word(c + 0x148),
            guest_word(c + 0x14C));
    char text[256] = "";
    guest_text(k_game_wxci_error, text);
    fprintf(stderr, "[ADXSTALL]  wxci last error: '%.160s'\n", text);
    fflush(stderr);
}

// ---- the decoders ----

constexpr uint32_t k_decoder_lines = 12, k_core_lines = 6, k_dump_calls = 4;
uint32_t s_core_calls;
per_second s_decode_rate;
long long s_rate_blocks, s_rate_samples;
int s_dump_calls;

// Both ends of the range belong to it.
bool in_game_data(uint32_t address) { return address >= k_game_data_first && address <= k_game_data_last; }

void decoder_line(const char* kind) {
    const uint32_t h = arg(1);
    // The counter rises before the handle is tested, so calls with a bad handle also use up the 12
    // lines, which the stereo and mono decoders share.
    if (vlyn_adx_dec_report++ >= k_decoder_lines || h == 0 || !guest_pointer_ok(h, 0x90)) return;
    fprintf(stderr,
            "[ADXDEC] %s h=%08X state=%u outbuf[0x64]=%08X [0x68]=%d [0x6c]=%d [0x54]=%d [0x50]=%08X [0x88]=%08X "
            "[0x8c]=%08X\n",
            kind, h, guest_word(h + 4), guest_word(h + 0x64), int32_t(guest_word(h + 0x68)),
            int32_t(guest_word(h + 0x6C)), int32_t(guest_word(h + 0x54)), guest_word(h + 0x50), guest_word(h + 0x88),
            guest_word(h + 0x8C));
    fflush(stderr);
}

// One dump file: the bytes of a guest span that passed its check.
void dump_file(const char* prefix, int call, const char* part, uint32_t address, uint64_t bytes) {
    if (!guest_pointer_ok(address, bytes)) return;
    char path[4096];
    // Call 0 with prefix "adx" and part "src" writes adx_0_src.bin. An existing file of that name
    // is overwritten.
    snprintf(path, sizeof path, "%s_%d_%s.bin", prefix, call, part);
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fwrite(g_xbox_mem_offset + address, 1, size_t(bytes), f);
    fclose(f);
}

// ---- the voice channels ----

bool voice_log_on() {
    static const bool on = switch_present("VLYN_VOICE_LOG");
    return on;
}

struct voice_channel {
    // State, pause and flags are compared as unsigned values and can never equal -1, so the first
    // look at a channel always prints.
    int64_t state = -1, status = -1, pause = -1, flags = -1;
    double next_samples = 0;
};
voice_channel s_channels[2];
uint32_t s_voice_manager;

void voice_channel_log(uint32_t manager) {
    // Kept for sub_0013AA80, which has no manager of its own to look in.
    s_voice_manager = manager;
    for (int c = 0; c < 2; c++) {
        const voice_channel_place& place = k_voice_channels[c];
        const uint32_t h = guest_word(manager + place.handle);
        if (!guest_pointer_ok(h, k_voice_handle_bytes)) continue;
        voice_channel& ch = s_channels[c];
        const int status = int8_t(guest_byte(h + 1));
        // The two flag bytes share one number: 1 at +0x6C and 2 at +0x70 print as 0102.
        const uint32_t pause = guest_byte(h + 0x72), flags = guest_byte(h + 0x6C) * 256u + guest_byte(h + 0x70),
                       state = guest_word(manager + place.state);
        const double t = pad_now();
        if (ch.state != state || ch.status != status || ch.pause != pause || ch.flags != flags) {
            fprintf(stderr,
                    "[VOICE] t=%.3f frame %u flip %u slot %X: state %u adxt %08X status %d pause %u flags %04X\n", t,
                    s_sound_updates, nv2a_gl_flips(), place.handle, state, h, status, pause, flags);
            ch.state = state;
            ch.status = status;
            ch.pause = pause;
            ch.flags = flags;
        }
        if (status >= 1 && status <= 4 && t >= ch.next_samples) {
            // At most one sample count per channel every half second, as each one costs a call
            // into the game.
            ch.next_samples = t + 0.5;
            // The wrapped update has already run when this call is made, so the registers it left,
            // EAX included, have to survive for its caller.
            const uint32_t keep = k_keep_eax | k_keep_ecx | k_keep_edx | k_keep_ebx | k_keep_esi | k_keep_edi |
                                  k_keep_ebp | k_keep_fp_top;
            const uint32_t samples = guest_call(sub_0013A9A0, k_game_obuf_samples_return, keep, {h, 0});
            fprintf(stderr, "[VOICE] t=%.3f slot %X obuf %u samples\n", t, place.handle, samples);
        }
    }
}

}  // namespace

uint32_t vlyn_sound_updates() { return s_sound_updates; }

bool guest_text(uint32_t address, char out[256]) {
    out[0] = 0;
    if (!guest_pointer_ok(address, 1)) return false;
    // The copy stops at the end of guest RAM. Ten bytes before the end, n is 10, and a text
    // without a terminator gets its zero at out[10]. Elsewhere at most 255 characters are copied,
    // which leaves room for the zero.
    const uint64_t room = guest_ram_end() - address;
    const size_t n = room < 255 ? size_t(room) : 255;
    size_t i = 0;
    for (; i < n; i++) {
        out[i] = char(guest_byte(address + uint32_t(i)));
        if (!out[i]) break;
    }
    out[i < n ? i : n] = 0;
    return true;
}

void sub_00143240() {
    char text[256];
    if (guest_text(arg(1), text)) fprintf(stderr, "[ADXERR] fmt=\"%s\"\n", text);
    sub_00143240_gen();
    // Read after the body, so that the line shows the message as this call leaves it.
    if (guest_text(k_game_adx_last_error, text)) fprintf(stderr, "[ADXERR] msg=\"%s\"\n", text);
    fflush(stderr);
}

void sub_0006F730() {
    fprintf(stderr,
            "[ADXTRAP] sub_0006F730: ADXT error code %d (eax=%08X), raised from %08X (255AD: save writer, 664C3: "
            "sub_000257B0 state, 116EA8: ADX handle status)\n",
            int16_t(g_eax), g_eax, arg(0));
    fflush(stderr);
    sub_0006F730_gen();
}

void sub_001403B0() {
    const uint32_t h = arg(1);
    const bool shown = h != 0 && guest_pointer_ok(h, k_cvfs_handle_bytes);
    if (shown)
        fprintf(stderr, "[CVFS] ReqRd h=%08X state=%u nsct=%d buf=%08X sctsz=%u total=%u pos=%u\n", h,
                guest_byte(h + 1), int32_t(arg(2)), arg(3), guest_word(h + 0xC), guest_word(h + 0x14),
                guest_word(h + 0x18));
    sub_001403B0_gen();
    // The state is read again here, so the pair of lines shows what the request changed.
    if (shown) fprintf(stderr, "[CVFS]   -> %d (state now %u)\n", int32_t(g_eax), guest_byte(h + 1));
}

void sub_001407E0() {
    const uint32_t h = arg(1);
    cvfs_line("issue>", h, 0);
    sub_001407E0_gen();
    cvfs_line("issue<", h, int32_t(g_eax));
}

void sub_001401B0() {
    const uint32_t request = arg(3), first = arg(1), second = arg(2);
    // The handle is the last word of the 20-byte request. An unreadable request gives 0, which
    // cvfs_line drops, while the body still runs.
    const uint32_t h = guest_pointer_ok(request, 20) ? guest_word(request + 16) : 0;
    cvfs_line("done>", h, int32_t(second));
    sub_001401B0_gen();
    cvfs_line("done<", h, int32_t(first));
}

void sub_00140BA0() {
    const uint32_t h = arg(1);
    const bool serving = cvfs_handle_ok(h) && guest_byte(h + 1) == 2;
    // Only calls that find the handle in state 2 are counted, and one in 64 is logged. The count
    // has already risen when it is printed, so the lines show 1, 65, 129.
    if (serving && s_serve_quiet++ % 64 == 0) cvfs_line("serve>", h, int32_t(s_serve_quiet));
    sub_00140BA0_gen();
    // Printed by the one call during which the handle leaves state 2.
    if (serving && guest_byte(h + 1) != 2) cvfs_line("serve< completed", h, 0);
}

void sub_001402F0() {
    // The handle is printed but not read through, so it needs no check.
    fprintf(stderr, "[CVFS] Seek h=%08X pos=%d\n", arg(1), int32_t(arg(2)));
    sub_001402F0_gen();
}

void sub_0013D300() {
    static const bool rate = switch_present("VLYN_ADX_RATE"), stall = switch_present("VLYN_ADX_STALL");
    const uint32_t h = arg(1);
    const bool handle_ok = h != 0 && guest_pointer_ok(h, k_adxt_bytes);
    if (handle_ok) server_state_log(h);
    if (rate) {
        const long long now = ms_now();
        // Every call counts towards the rate, even one whose handle failed the check.
        if (s_server_rate.count(now)) {
            fprintf(stderr, "[ADXSERV] watchdog ran %d times/s on tid %lu\n", s_server_rate.calls,
                    (unsigned long)GetCurrentThreadId());
            fflush(stderr);
            s_server_rate.restart(now);
        }
    }
    // The report comes before the body, so it shows the stream as the server is about to find it.
    if (stall && handle_ok && s_stall_reports < k_stall_reports && stalled(h)) stall_report(h);
    sub_0013D300_gen();
}

void sub_00143EB0() {
    decoder_line("stereo");
    sub_00143EB0_gen();
}

void sub_00143FD0() {
    decoder_line("mono");
    sub_00143FD0_gen();
}

void sub_00144F60() {
    static const bool rate = switch_present("VLYN_ADX_RATE");
    static const char* const dump = switch_text("VLYN_ADX_DUMP");
    const uint32_t src = arg(1), blocks = arg(2), out_l = arg(3), out_r = arg(5);
    const bool in_data = in_game_data(out_l) || in_game_data(out_r);
    // The count rises on every call. A data-range output is reported even after the first six
    // lines are used up.
    if (s_core_calls++ < k_core_lines || in_data) {
        fprintf(stderr, "[ADXCORE] src=%08X a2=%08X outL=%08X a4=%08X outR=%08X a6=%08X a7=%08X a8=%08X esp=%08X%s\n",
                src, blocks, out_l, arg(4), out_r, arg(6), arg(7), arg(8), g_esp, in_data ? "  <-- .data!" : "");
        if (in_data) {
            // This happens before the body runs, so the stack still shows the caller that passed
            // the pointer, and nothing has been decoded over the game's data.
            stack_scan(480);
            vlyn_fatal();
        }
        fflush(stderr);
    }
    if (rate) {
        s_rate_blocks += blocks;
        // Blocks are counted in pairs of 32 samples, and an odd one is dropped: 5 blocks give 2
        // pairs, or 64 samples.
        s_rate_samples += (long long)(blocks / 2) * 32;
        const long long now = ms_now();
        if (s_decode_rate.count(now)) {
            // At least 1, because count() has just added this call, so the average below never
            // divides by zero.
            const int calls = s_decode_rate.calls;
            fprintf(stderr,
                    "[ADXRATE] %d decode calls/s, %lld blocks (%.1f per call) = %lld samples/s (44100 wanted)\n", calls,
                    s_rate_blocks, double(s_rate_blocks) / calls, s_rate_samples);
            fflush(stderr);
            s_decode_rate.restart(now);
            s_rate_blocks = s_rate_samples = 0;
        }
    }
    if (!dump || s_dump_calls >= int(k_dump_calls)) return sub_00144F60_gen();
    const int call = s_dump_calls++;
    // With the return address at ESP, these are the low halves of the seventh and eighth
    // arguments. They are read now because the body moves ESP.
    const int coef1 = guest_i16(g_esp + 28), coef2 = guest_i16(g_esp + 32);
    sub_00144F60_gen();
    // The same sum as the rate's: 5 blocks give 80, rounded down to 64 samples. Each block takes
    // 18 source bytes and each sample 2 output bytes, so the files hold 90 and 128 bytes.
    const uint32_t samples = (blocks * 16u) & ~31u;
    dump_file(dump, call, "src", src, uint64_t(blocks) * 18);
    dump_file(dump, call, "outL", out_l, uint64_t(samples) * 2);
    dump_file(dump, call, "outR", out_r, uint64_t(samples) * 2);
    fprintf(stderr, "[ADXDUMP] call %d: %u blocks from %08X -> %u samples at %08X/%08X (coefs %d %d)\n", call, blocks,
            src, samples, out_l, out_r, coef1, coef2);
    fflush(stderr);
}

void sub_00116E30() {
    // ECX is taken first because the body is free to overwrite it.
    const uint32_t manager = g_ecx;
    // Counted before the body, so lines logged from inside this update already carry its number.
    s_sound_updates++;
    sub_00116E30_gen();
    if (voice_log_on() && guest_pointer_ok(manager, k_voice_manager_bytes)) voice_channel_log(manager);
}

void sub_00117140() {
    if (voice_log_on())
        fprintf(stderr, "[VOICE] t=%.3f frame %u flip %u play id %u from %08X\n", pad_now(), s_sound_updates,
                nv2a_gl_flips(), arg(1), arg(0));
    sub_00117140_gen();
}

void sub_00117280() {
    if (voice_log_on())
        fprintf(stderr, "[VOICE] t=%.3f frame %u flip %u event play slot %u line %u from %08X\n", pad_now(),
                s_sound_updates, nv2a_gl_flips(), arg(1), arg(2), arg(0));
    sub_00117280_gen();
}

void sub_00116810() {
    if (voice_log_on())
        fprintf(stderr, "[VOICE] t=%.3f frame %u flip %u stop from %08X\n", pad_now(), s_sound_updates, nv2a_gl_flips(),
                arg(0));
    sub_00116810_gen();
}

void sub_0013AA80() {
    const uint32_t m = s_voice_manager, h = arg(1);
    // Only the manager's two current voice handles are logged, so pauses of other streams stay
    // silent. The test for 0 keeps a null argument from matching an empty channel.
    if (voice_log_on() && m && h != 0 &&
        (h == guest_word(m + k_voice_channels[0].handle) || h == guest_word(m + k_voice_channels[1].handle)))
        fprintf(stderr, "[VOICE] t=%.3f frame %u pause %08X %u from %08X\n", pad_now(), s_sound_updates, h, arg(2),
                arg(0));
    sub_0013AA80_gen();
}
