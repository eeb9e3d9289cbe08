// The unit's status line and its voice diagnostics. Each switch is read
// once; every diagnostic only reads the unit and guest memory and writes to
// standard error or a file of its own.
#include "audio/apu_diag.h"

#include "audio/apu_memory.h"
#include "audio/voice_access.h"
#include "audio/voice_record.h"
#include "host/clock.h"
#include "host/switches.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr uint64_t k_voice_report_ms = 1000;
constexpr uint64_t k_cbo_report_ms = 100;
constexpr int k_cbo_lines = 200;
constexpr uint32_t k_ba_words = 256;
constexpr uint32_t k_src_bytes = 64 * 1024;
constexpr uint32_t k_src_after = 4096;
constexpr int k_addr_lines = 8;
constexpr uint32_t k_container_adpcm = 2;

// Indexed by the format word's top two bits (fmt >> 30), which can only be 0 to 3, so four entries
// cover every format word; k_container_bytes is indexed the same way.
const char* const k_container_names[4] = {"8-bit", "16-bit", "adpcm-container", "32-bit"};
constexpr uint32_t k_container_bytes[4] = {1, 2, 2, 4};

// The voice diagnostics' switches.
// Texts point into the switches' own, which live as long as the process
// (the frame thread may still run while it ends).
struct diag_settings {
    bool voice;
    long cbo_voice;  // -1: none
    // -1 means no voice is dumped. It never equals a voice number, so vdump is never called while
    // vdump_path is still null.
    long vdump_voice;
    const char* vdump_path;
    const char* src_path;
    bool addr;
};

// The switches are read on the first call, by whichever thread makes it, and the function-local
// static makes that initialisation thread-safe. Later changes to a switch are not seen.
const diag_settings& settings() {
    static const diag_settings s = [] {
        diag_settings d;
        d.voice = switch_present("RECOMP_APU_VOICE");
        d.cbo_voice = switch_number("RECOMP_APU_CBO", -1, 0, k_apu_voices - 1);
        d.vdump_voice = -1;
        d.vdump_path = d.src_path = nullptr;
        if (const char* v = switch_text("RECOMP_APU_VDUMP")) {
            char* end = nullptr;
            const long n = std::strtol(v, &end, 10);
            // The text must be a decimal voice number, a colon and a non-empty path: "12:out.pcm"
            // selects voice 12 and out.pcm, while "12:", ":out.pcm" and "256:out.pcm" leave the
            // dump off.
            if (end != v && *end == ':' && end[1] && n >= 0 && n < long(k_apu_voices)) {
                d.vdump_voice = n;
                d.vdump_path = end + 1;
            }
        }
        if (const char* v = switch_text("RECOMP_APU_SRC"); v && *v) d.src_path = v;
        d.addr = switch_present("RECOMP_APU_ADDR");
        return d;
    }();
    return s;
}

// The frame thread's own bookkeeping (the frame runs under the unit's lock).
uint64_t s_voice_last_ms[k_apu_voices];
// lines doubles as the first-time mark: while it is 0, last_ms and last_cbo hold nothing to
// compare with.
struct cbo_trace {
    int lines = 0;
    uint64_t last_ms = 0;
    uint32_t last_cbo = 0;
} s_cbo;
FILE* s_vdump = nullptr;
bool s_vdump_tried = false;
std::atomic<bool> s_src_done{false};
std::atomic<int> s_addr_lines{0};

// The largest magnitude of the first 256 words at ba taken as an APU
// address, without the page table; 0 where they are not guest memory.
int words_peak(uint32_t ba) {
    const uint8_t* at = apu_host_span(ba, 2 * k_ba_words);
    int peak = 0;
    // A null span ends the loop before its first read, leaving the peak 0. Each sample is widened
    // to int before abs, so -32768 gives 32768 instead of overflowing.
    for (uint32_t i = 0; at && i < k_ba_words; i++)
        peak = std::max(peak, std::abs(int(int16_t(apu_device_read<uint16_t>(at + 2 * i)))));
    return peak;
}

void voice_report(MCPXAPUState* state, uint32_t voice, const float (*frames)[2], float envelope, float ratio,
                  const voice_mix_slot* slots) {
    // The added 1 keeps a stored time from ever being 0, which marks a voice that has not reported
    // yet and lets its first frame through at once.
    const uint64_t now = host_coarse_ms() + 1;
    if (s_voice_last_ms[voice] != 0 && now - s_voice_last_ms[voice] < k_voice_report_ms) return;
    s_voice_last_ms[voice] = now;
    float peak = 0.0f;
    // Only the first channel is measured, so a voice heard only in the second shows a peak of 0.
    for (uint32_t j = 0; j < k_apu_frame_samples; j++) peak = std::max(peak, std::fabs(frames[j][0]));
    char line[512];
    int used = std::snprintf(line, sizeof line,
                             "  [VOICE %3u] decoded peak %.4f  envelope %.4f  rate %.3f (~%.0f Hz source)  bins/vols",
                             voice, double(peak), double(envelope), double(1.0f / ratio), double(48000.0f * ratio));
    // snprintf returns the length it wanted, not what fitted, so used can pass the end of line.
    // The check stops the loop then, before sizeof line - used could wrap to a huge size.
    for (int s = 0; s < 8 && used > 0 && size_t(used) < sizeof line; s++)
        used +=
            std::snprintf(line + used, sizeof line - size_t(used), " %u:%.3f", slots[s].bin, double(slots[s].volume));
    fprintf(stderr, "%s\n", line);
    const voice_view record(state, voice);
    const uint32_t fmt = record.load32(cfg_fmt), vstate = record.load32(voice_state);
    const uint32_t base = record.load32(ba) & k_offset_mask, container = fmt >> 30;
    // The samples per block are stored less one in bits 16-20: a field of 0 prints spb=1, and 31
    // prints spb=32.
    fprintf(stderr, "  [VOICE %3u] ba=%08X cbo=%u ebo=%u %s%s  bytes-at-ba peak %d  fmt: %s %s %uch spb=%u%s\n", voice,
            base, record.load32(cbo) & k_offset_mask, record.load32(ebo) & k_offset_mask,
            (fmt & k_cfg_stream) ? "stream" : "buffer", (vstate & k_state_paused) ? " PAUSED" : "", words_peak(base),
            container == k_container_adpcm ? "adpcm" : "pcm", k_container_names[container],
            (fmt & k_cfg_stereo) ? 2u : 1u, ((fmt >> 16) & 0x1F) + 1, (fmt & k_cfg_loop) ? " loop" : "");
}

// Prints at most 200 lines per run, at least 100 ms apart, so the trace covers roughly 20 s or
// more of the voice's playing and then stays silent.
void cbo_report(MCPXAPUState* state, uint32_t voice) {
    if (s_cbo.lines >= k_cbo_lines) return;
    const uint64_t now = host_coarse_ms();
    if (s_cbo.lines > 0 && now - s_cbo.last_ms < k_cbo_report_ms) return;
    const uint32_t offset = field32(state, voice, cbo) & k_offset_mask;
    const unsigned long long since = s_cbo.lines > 0 ? now - s_cbo.last_ms : 0;
    // The unsigned difference is turned into a signed one, so a position that jumps back shows as
    // negative: from 1000 to 200 prints -800. It is measured from the last printed line, not from
    // the last frame.
    fprintf(stderr, "  [CBO] voice %u  cbo %6u  (+%6d since %llu ms)\n", voice, offset,
            s_cbo.lines > 0 ? int(offset - s_cbo.last_cbo) : 0, since);
    s_cbo.lines++;
    s_cbo.last_ms = now;
    s_cbo.last_cbo = offset;
}

void vdump(uint32_t voice, const char* path, const float (*frames)[2]) {
    if (!s_vdump_tried) {
        // Set before the open, so a path that cannot be opened is tried once and not again on
        // every frame.
        s_vdump_tried = true;
        s_vdump = std::fopen(path, "wb");
        if (s_vdump) fprintf(stderr, "  [APU] dumping voice %d's decoded stream to %s\n", int(voice), path);
    }
    if (!s_vdump) return;
    uint8_t bytes[k_apu_frame_samples * 4];
    for (uint32_t j = 0; j < k_apu_frame_samples; j++)
        for (int c = 0; c < 2; c++) {
            // Clamping comes first because a float outside the int16_t range must not be cast to
            // it. 1.0 becomes 32767 and -1.0 becomes -32767; fractions are cut toward zero.
            const uint16_t v = uint16_t(int16_t(std::clamp(frames[j][c], -1.0f, 1.0f) * 32767.0f));
            // Low byte first whatever the host's byte order, the channels interleaved: frame 3's
            // second channel lands in bytes 14 and 15.
            bytes[4 * j + 2 * c] = uint8_t(v);
            bytes[4 * j + 2 * c + 1] = uint8_t(v >> 8);
        }
    std::fwrite(bytes, 1, sizeof bytes, s_vdump);
    std::fflush(s_vdump);  // the run ends with _exit
}

}  // namespace

void apu_diag_voice_frame(MCPXAPUState* state, uint32_t voice, const float (*frames)[2], float envelope, float ratio,
                          const voice_mix_slot* slots) {
    // The voice number indexes s_voice_last_ms, so it must be in range before any report runs.
    if (voice >= k_apu_voices) return;
    const diag_settings& s = settings();
    if (s.voice) voice_report(state, voice, frames, envelope, ratio, slots);
    if (long(voice) == s.cbo_voice) cbo_report(state, voice);
    if (long(voice) == s.vdump_voice) vdump(voice, s.vdump_path, frames);
}

void apu_diag_sge_lookup(uint32_t sge_base, uint32_t entry, uint32_t page_address, uint32_t offset, uint32_t address) {
    // The plain load keeps the counter from growing on every lookup once the lines are used up.
    if (!settings().addr || s_addr_lines.load(relaxed) >= k_addr_lines) return;
    // Threads that passed the load together get different numbers here, so no more than eight
    // lines are printed.
    if (s_addr_lines.fetch_add(1, relaxed) >= k_addr_lines) return;
    fprintf(stderr, "  [APU-ADDR] sge table at %08X, entry %u -> %08X, virtual %08X -> physical %08X%s\n", sge_base,
            entry, page_address, offset, address, page_address == 0 ? "   <- the table is empty here" : "");
}

void apu_diag_buffer_fetch(MCPXAPUState* state, uint32_t voice, uint32_t fmt, uint32_t base, uint32_t end) {
    const diag_settings& s = settings();
    // A buffer ending at or below 4096 is passed over without using up the run's single dump.
    if (!s.src_path || end <= k_src_after || s_src_done.load(relaxed)) return;
    // The exchange lets exactly one caller through. It comes before the open, so a failed open
    // also ends the attempts.
    if (s_src_done.exchange(true)) return;
    FILE* file = std::fopen(s.src_path, "wb");
    if (!file) return;
    const uint32_t sge = apu_reg(state, SGE_BASE);
    for (uint32_t o = 0; o < k_src_bytes; o += 2) {
        const uint32_t offset = base + o;
        // Every word is translated by itself, since neighbouring pages of the buffer need not be
        // adjacent in memory. Table entries are 8 bytes, one per 4096-byte page: offset 0x1234
        // reads the entry at sge + 8 and then byte 0x234 of that page.
        const uint32_t page = apu_load32(sge + 8 * (offset >> 12));
        const uint16_t word = apu_load16(page + (offset & 0xFFF));
        const uint8_t bytes[2] = {uint8_t(word), uint8_t(word >> 8)};
        std::fwrite(bytes, 1, 2, file);
    }
    std::fclose(file);
    const uint32_t bytes = k_container_bytes[fmt >> 30];
    fprintf(stderr, "  [APU] wrote 64 KB of voice %u's buffer (ba=%08X, %u-byte container, stride %u) to %s\n", voice,
            base, bytes, bytes * (((fmt >> 16) & 0x1F) + 1), s.src_path);
}

int mcpx_apu_debug_line(char* buffer, size_t size) {
    // Nothing can be written here, not even a terminator; refusing size 0 also keeps size - 1
    // below from wrapping.
    if (!buffer || size == 0) return 0;
    // Loaded once, so the null check and the register reads concern the same record even if
    // g_state changes meanwhile.
    MCPXAPUState* state = g_state.load();
    int n;
    if (!state) {
        n = std::snprintf(buffer, size, "no APU");
    } else {
        const uint32_t sectl = apu_reg(state, SECTL), fectl = apu_reg(state, FECTL);
        // Running needs either processor bit in SECTL and a front-end mode of zero; any other mode
        // counts as stopped.
        const bool running = (sectl & k_sectl_xcnt) && !(fectl & k_fe_mode_mask);
        n = std::snprintf(
            buffer, size,
            "SECTL=0x%08X(xcnt=%u) FECTL=0x%08X%s%s -> pipeline %s; IEN=0x%08X ISTS=0x%08X -- %lu notifications "
            "raised, %lu voices turned off; the title has sent %u methods (%u VOICE_ON, %u VOICE_OFF); streaming: %lu "
            "segments finished, %lu SSL notifications, %lu persist notifications; voices processed %lu (%lu in stream "
            "format, %lu paused)",
            sectl, (sectl >> 3) & 3, fectl, (fectl & k_fe_mode_mask) ? " TRAPPED" : "", (fectl & 0x80) ? " HALTED" : "",
            running ? "RUNNING" : "STOPPED", apu_reg(state, IEN), apu_reg(state, ISTS),
            static_cast<unsigned long>(g_apu_notifies.load(relaxed)),
            static_cast<unsigned long>(g_apu_voice_offs.load(relaxed)), g_apu_fe_total.load(relaxed),
            g_apu_fe_on.load(relaxed), g_apu_fe_off.load(relaxed),
            static_cast<unsigned long>(g_apu_seg_done.load(relaxed)),
            static_cast<unsigned long>(g_apu_notify_ssl.load(relaxed)),
            static_cast<unsigned long>(g_apu_notify_persist.load(relaxed)),
            static_cast<unsigned long>(g_apu_voices_seen.load(relaxed)),
            static_cast<unsigned long>(g_apu_stream_voices.load(relaxed)),
            static_cast<unsigned long>(g_apu_voices_paused.load(relaxed)));
    }
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // For a text that was cut, snprintf returns the full length: 400 characters into a buffer of
    // 256 give n = 400, and the caller gets the 255 actually stored.
    return int(std::min(size_t(n), size - 1));
}

void mcpx_debug_begin_frame() {}
void mcpx_debug_end_frame() {}
