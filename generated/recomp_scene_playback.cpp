// Test title, playback scene (the voices scene's second part): the audio
// unit plays what the title read from its disc, as a game's sound library
// starts its voices. The title reads D:\MEDIA\AUDIO\TONE.PCM (a 1 kHz
// tone, mono s16 at 48 kHz, 4,800 frames) and D:\MEDIA\AUDIO\TONES.ADP (a
// stereo IMA ADPCM clip of 24 blocks, 1,536 frames) into contiguous memory
// and starts three voices:
// - voice 64 in list 1: the tone as a looped buffer voice on bins 0 and 1
//   at volume 0. Its bytes begin 0x800 into a page; entries 4-6 of the page
//   table map its pages, so its offsets (ba = 0x4800) cross two page
//   boundaries of the buffer space;
// - voice 65 in list 2: the clip as a persistent stream voice, slot A
//   holding its first two segments (blocks 0-5 and 6-11) and slot B none.
//   The title's routine on vector 5 gives slot B the rest (blocks 12-23)
//   on slot A's notification, with the stream paused meanwhile, and leaves
//   slot A empty, so the stream ends with slot B and then starves,
//   notifying at every fetch, until the title turns it off. Slots 0 and 1
//   send its channels to bins 4 and 5 at volume 640, slot 2 its left
//   channel to bin 2 at volume 0;
// - voice 66 in list 3: a multipass voice that reads bin 2, clears it, and
//   adds it to bins 0 and 1 at volume 1280.
// Then it starts the processors (SECTL) and waits for the unit's frames.
// When the tone's position has not moved within 2 s, the unit renders no
// frames in this run and the scene checks what it set up; otherwise it
// waits for slot B's notification and also checks that its routine refilled
// the stream. Last, the voices are turned off and unlinked, the routine is
// disconnected and the memory freed.
//
// The block (W = 0x258000): +0x00 the interrupt object, +0x30 the open's
// area (string, attributes, status block, handle), +0x50 and +0x70 the two
// paths, +0x90 the read's offset, +0x98 its status block, +0xA0 a 10 ms
// interval, +0xA8 the memory, +0xAC KeConnectInterrupt's result, +0xB0 and
// +0xB4 the bytes read of the tone and of the clip, +0xB8 the routine's
// runs, +0xBC the status it saw last, +0xC0 slot B's refills, +0xC4 slot
// B's ends, +0xC8 the stream's notifications after its end, +0xD4 1 when
// the unit rendered, +0xD8 the checks that held (a bit each), +0xDC the
// scene's result (1 played, 2 set up in a run that renders no frames, 0
// failed).
//
// The memory (M): +0x0000 the voice records (voices 0-66), +0x2400 the
// page table, +0x2500 the segment table, +0x3000 the notification records,
// +0x5800 the tone, +0x8000 the clip.
#include "core/translated.h"
#include "generated/recomp_funcs.h"
#include "generated/recomp_title_files.h"

namespace {

constexpr uint32_t W = 0x00258000;
constexpr uint32_t k_NtClose = 0x001C400C, k_KeInitializeInterrupt = 0x001C4058, k_KeConnectInterrupt = 0x001C405C,
                   k_KeDisconnectInterrupt = 0x001C4060, k_KeDelayExecutionThread = 0x001C4068,
                   k_NtReadFile = 0x001C4070, k_MmAllocateContiguousMemory = 0x001C4094,
                   k_MmFreeContiguousMemory = 0x001C4098;
// The unit's registers and its method port.
constexpr uint32_t k_apu = 0xFE800000, k_port = 0xFE820000;
constexpr uint32_t k_ists = k_apu + 0x1000, k_ien = k_apu + 0x1004, k_notify_base = k_apu + 0x115C,
                   k_sectl = k_apu + 0x2000, k_voice_base = k_apu + 0x202C, k_sge_base = k_apu + 0x2030,
                   k_ssl_base = k_apu + 0x2034;
constexpr uint32_t k_list_tops[3] = {k_apu + 0x2054, k_apu + 0x2060, k_apu + 0x206C};
constexpr uint32_t k_set_insert_after = 0x120, k_voice_on = 0x124, k_voice_off = 0x128, k_voice_pause = 0x140,
                   k_set_ssl_index = 0x190, k_set_voice = 0x2F8, k_voice_lock = 0x2FC, k_set_vbin = 0x300,
                   k_set_cfg_fmt = 0x304, k_set_env_first = 0x308, k_set_env_last = 0x318, k_set_ssl_a = 0x320,
                   k_set_ssl_b = 0x35C, k_set_vol_a = 0x360, k_set_vol_b = 0x364, k_set_vol_c = 0x368,
                   k_set_vol_release = 0x36C, k_set_pitch = 0x37C, k_set_base = 0x3A0, k_set_loop = 0x3A4,
                   k_set_ebo = 0x3DC, k_set_ssl_address = 0x600, k_set_ssl_length = 0x604, k_set_sge_index = 0x804,
                   k_set_sge_entry = 0x808;
// The memory's parts.
constexpr uint32_t k_memory = 0x9000, k_sge_at = 0x2400, k_ssl_at = 0x2500, k_notify_at = 0x3000, k_tone_at = 0x5800,
                   k_clip_at = 0x8000, k_tone_room = 0x2800, k_clip_room = 0x1000;
// Voice record fields, and the notification records.
constexpr uint32_t k_record = 128, k_voice_state = 84, k_cbo = 88, k_next_voice = 124, k_active = 1u << 21,
                   k_paused = 1u << 18;
constexpr uint32_t k_notify_first = 32, k_notify_per_voice = 64, k_notify_size = 16, k_notify_flag = 14;
// The voices and what they play.
constexpr uint32_t k_tone = 64, k_stream = 65, k_submix = 66;
constexpr uint32_t k_tone_bytes = 9600, k_tone_last = 4799, k_tone_ba = 0x4800, k_tone_entry = 4, k_tone_pages = 3;
constexpr uint32_t k_clip_bytes = 1728, k_segment_frames = 384, k_segment_bytes = 6 * 72, k_rest_frames = 768,
                   k_rest_at = 12 * 72, k_adpcm_segment = 2u << 16;
// cfg_fmt: mono s16 looped; stereo ADPCM (two channels a block), a
// persistent stream; multipass from bin 2, which it clears.
constexpr uint32_t k_tone_fmt = 0x52000000, k_stream_fmt = 0x89810000, k_submix_fmt = 0x04220000;
// vbin and the volumes (slots 6 and 7 and every slot not named: 4095,
// silent).
constexpr uint32_t k_tone_bins = 0 | 1 << 5, k_stream_bins = 4 | 5 << 5 | 2 << 10, k_submix_bins = 0 | 1 << 5;
constexpr uint32_t k_tone_vol_a = 0x000F000F, k_stream_vol_a = 0x280F280F, k_stream_vol_b = 0xFFFF000F,
                   k_submix_vol_a = 0x500F500F, k_silent = 0xFFFFFFFF;
// The waits, in 10 ms steps: for the first frames, and for the stream's end.
// Each ends as soon as the unit shows it, so they only bound a run without
// frames; a checked build on a busy machine starts the frame thread late.
constexpr uint32_t k_first_frames_steps = 200, k_play_steps = 300;

void method(uint32_t offset, uint32_t data) { recomp_store32(k_port + offset, data); }

uint32_t record(uint32_t m, uint32_t voice) { return m + k_record * voice; }
uint32_t notification(uint32_t m, uint32_t voice, uint32_t index) {
    return m + k_notify_at + k_notify_first + k_notify_per_voice * voice + k_notify_size * index;
}

// A voice's words: its bins, format and volumes; envelopes off, pitch 0.
void voice_words(uint32_t voice, uint32_t bins, uint32_t fmt, uint32_t vol_a, uint32_t vol_b) {
    method(k_set_voice, voice);
    method(k_set_vbin, bins);
    method(k_set_cfg_fmt, fmt);
    for (uint32_t m = k_set_env_first; m <= k_set_env_last; m += 4) method(m, 0);
    method(k_set_vol_a, vol_a);
    method(k_set_vol_b, vol_b);
    method(k_set_vol_c, k_silent);
    method(k_set_vol_release, 0);
    method(k_set_pitch, 0);
}

void voice_on_in_list(uint32_t voice, uint32_t list) {
    method(k_set_insert_after, list << 16);
    method(k_voice_on, voice);
}

// Segment table entry `entry`: a segment of the clip in ADPCM.
void segment(uint32_t entry, uint32_t address, uint32_t frames) {
    method(k_set_ssl_index, entry);
    method(k_set_ssl_address, address);
    method(k_set_ssl_length, frames | k_adpcm_segment);
}

// The unit has rendered: the tone's position moved, or the routine ran.
bool rendered(uint32_t m) {
    return (recomp_load32(record(m, k_tone) + k_cbo) & 0x00FFFFFF) != 0 || recomp_load32(W + 0xB8) != 0;
}

void sleep_10ms() {
    recomp_push32(W + 0xA0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(recomp_load32(k_KeDelayExecutionThread), 0x00012E2A);
}

}  // namespace

// 00012E00: the playback scene.
void sub_00012E00() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_call(sub_00012E40, 0x00012E40, 0x00012E06);
    if (g_eax == 1) {
        g_edi = recomp_load32(W + 0xA8);
        for (g_esi = 0; g_esi < k_first_frames_steps && !rendered(g_edi); g_esi++) sleep_10ms();
        if (rendered(g_edi))
            for (g_esi = 0; g_esi < k_play_steps && recomp_load32(W + 0xC4) == 0; g_esi++) sleep_10ms();
    }
    recomp_call(sub_00012F40, 0x00012F40, 0x00012E34);
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00012E40: the set-up: the memory, the files, the unit's tables, the
// routine, the three voices, the processors started. EAX = 1 when the
// memory was allocated (the voices then play), else 0.
void sub_00012E40() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    for (g_eax = 0xA8; g_eax < 0xE0; g_eax += 4) recomp_store32(W + g_eax, 0);
    recomp_store64(W + 0xA0, uint64_t(-100000LL));
    recomp_store32(W + 0x50, 0x4D5C3A44);  // "D:\MEDIA\AUDIO\TONE.PCM"
    recomp_store32(W + 0x54, 0x41494445);
    recomp_store32(W + 0x58, 0x4455415C);
    recomp_store32(W + 0x5C, 0x545C4F49);
    recomp_store32(W + 0x60, 0x2E454E4F);
    recomp_store32(W + 0x64, 0x004D4350);
    recomp_store32(W + 0x70, 0x4D5C3A44);  // "D:\MEDIA\AUDIO\TONES.ADP"
    recomp_store32(W + 0x74, 0x41494445);
    recomp_store32(W + 0x78, 0x4455415C);
    recomp_store32(W + 0x7C, 0x545C4F49);
    recomp_store32(W + 0x80, 0x53454E4F);
    recomp_store32(W + 0x84, 0x5044412E);
    recomp_store32(W + 0x88, 0);
    // MmAllocateContiguousMemory(9000h)
    recomp_push32(k_memory);
    recomp_icall(recomp_load32(k_MmAllocateContiguousMemory), 0x00012E62);
    recomp_store32(W + 0xA8, g_eax);
    if (g_eax == 0) goto done;
    g_edi = g_eax;
    // The records, the tables and the notification records start clear.
    for (g_eax = 0; g_eax < k_tone_at; g_eax += 4) recomp_store32(g_edi + g_eax, 0);
    title_read_file(W, W + 0x50, 23, g_edi + k_tone_at, k_tone_room);
    recomp_store32(W + 0xB0, g_eax);
    title_read_file(W, W + 0x70, 24, g_edi + k_clip_at, k_clip_room);
    recomp_store32(W + 0xB4, g_eax);
    // The unit's tables, its three lists empty.
    recomp_store32(k_voice_base, g_edi);
    recomp_store32(k_sge_base, g_edi + k_sge_at);
    recomp_store32(k_ssl_base, g_edi + k_ssl_at);
    recomp_store32(k_notify_base, g_edi + k_notify_at);
    for (g_esi = 0; g_esi < 3; g_esi++) recomp_store32(k_list_tops[g_esi], 0xFFFF);
    // KeInitializeInterrupt(W, 00012F00, W, 5, 5, LevelSensitive, FALSE)
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(5);
    recomp_push32(5);
    recomp_push32(W);
    recomp_push32(0x00012F00);
    recomp_push32(W);
    recomp_icall(recomp_load32(k_KeInitializeInterrupt), 0x00012EC0);
    recomp_push32(W);
    recomp_icall(recomp_load32(k_KeConnectInterrupt), 0x00012ECA);
    recomp_store32(W + 0xAC, g_eax);
    recomp_store32(k_ien, 0x61);
    // The tone's pages: each entry given an address inside its page.
    for (g_esi = 0; g_esi < k_tone_pages; g_esi++) {
        method(k_set_sge_index, k_tone_entry + g_esi);
        method(k_set_sge_entry, g_edi + k_tone_at + 0x1000 * g_esi);
    }
    // The clip's first two segments, entries 0 and 1.
    for (g_esi = 0; g_esi < 2; g_esi++) segment(g_esi, g_edi + k_clip_at + k_segment_bytes * g_esi, k_segment_frames);
    // Voice 64: the tone, looped from its start.
    voice_words(k_tone, k_tone_bins, k_tone_fmt, k_tone_vol_a, k_silent);
    method(k_set_base, k_tone_ba);
    method(k_set_loop, 0);
    method(k_set_ebo, k_tone_last);
    voice_on_in_list(k_tone, 1);
    // Voice 65: the stream, slot A its two segments, slot B empty.
    voice_words(k_stream, k_stream_bins, k_stream_fmt, k_stream_vol_a, k_stream_vol_b);
    method(k_set_ssl_a, 0 << 8 | 2);
    method(k_set_ssl_b, 2 << 8 | 0);
    voice_on_in_list(k_stream, 2);
    // Voice 66: the submix of bin 2.
    voice_words(k_submix, k_submix_bins, k_submix_fmt, k_submix_vol_a, k_silent);
    voice_on_in_list(k_submix, 3);
    recomp_store32(k_sectl, 0x18);  // the processors started
    g_eax = 1;
done:
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}

// 00012F00: the audio routine (Interrupt, Context). Declines when no
// notification is up. Slot A's notification, the first time, gives slot B
// the rest of the clip and leaves slot A empty; later ones are the stream
// starving after its end. Slot B's notification is its end once it had its
// segment (before that it can only be slot B starving, when the routine
// came late). Slot B's is looked at first, and taken off once more while
// slot B gets its segment. The unit goes on rendering while the routine
// runs, and one catching up renders faster than it plays: it can play all
// of slot B, and raise its end, before the routine is done. So the stream
// is paused for the refill, and a method that takes the unit's lock waits
// out a frame that read it before the pause: nothing of the stream raises
// a notification from there until the pause ends, and one raised after
// that is slot B's end, which stays for the next run. The notifications
// are taken off their records and acknowledged; the run is counted.
void sub_00012F00() {
    g_ecx = recomp_load32(g_esp + 8);
    g_eax = recomp_load32(k_ists);
    if ((g_eax & 0x60) == 0) {
        g_eax = 0;
        recomp_ret(8);
        return;
    }
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    recomp_store32(g_ecx + 0xBC, g_eax);
    g_edi = recomp_load32(g_ecx + 0xA8);
    g_ebx = recomp_load32(g_ecx + 0xC0);  // slot B's refills before this run
    g_esi = notification(g_edi, k_stream, 1);
    if (recomp_load8(g_esi + k_notify_flag) == 1) {
        recomp_store32(g_esi + 12, 0);
        if (g_ebx != 0) recomp_store32(g_ecx + 0xC4, recomp_load32(g_ecx + 0xC4) + 1);
    }
    g_esi = notification(g_edi, k_stream, 0);
    if (recomp_load8(g_esi + k_notify_flag) == 1) {
        recomp_store32(g_esi + 12, 0);
        if (g_ebx == 0) {
            method(k_voice_pause, k_stream | k_paused);
            method(k_set_voice, k_stream);
            method(k_voice_lock, 1);
            method(k_voice_lock, 0);
            recomp_store32(notification(g_edi, k_stream, 1) + 12, 0);  // slot B starving until now
            segment(2, g_edi + k_clip_at + k_rest_at, k_rest_frames);
            method(k_set_ssl_b, 2 << 8 | 1);
            method(k_set_ssl_a, 0 << 8 | 0);
            method(k_voice_pause, k_stream);
            recomp_store32(g_ecx + 0xC0, 1);
        } else {
            recomp_store32(g_ecx + 0xC8, recomp_load32(g_ecx + 0xC8) + 1);
        }
    }
    recomp_store32(k_ists, 0x60);
    recomp_store32(g_ecx + 0xB8, recomp_load32(g_ecx + 0xB8) + 1);
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    g_eax = 1;
    recomp_ret(8);
}

// 00012F40: what the unit left, a bit per check, and the scene's result;
// then everything off: the interrupt, the voices, the lists. A method that
// takes the unit's lock returns only between frames, so after it no frame
// reads the memory any more, and the memory goes back.
void sub_00012F40() {
    recomp_push32(g_esi);
    recomp_push32(g_edi);
    recomp_push32(g_ebx);
    g_edi = recomp_load32(W + 0xA8);
    if (g_edi == 0) goto done;
    g_ebx = 0;
    // Both files read whole.
    if (recomp_load32(W + 0xB0) == k_tone_bytes && recomp_load32(W + 0xB4) == k_clip_bytes) g_ebx |= 1;
    // The tone's entries hold its pages.
    g_esi = g_edi + k_sge_at + 8 * k_tone_entry;
    if (recomp_load32(g_esi) == g_edi + 0x5000 && recomp_load32(g_esi + 8) == g_edi + 0x6000 &&
        recomp_load32(g_esi + 16) == g_edi + 0x7000)
        g_ebx |= 2;
    // Slot A's segments.
    g_esi = g_edi + k_ssl_at;
    if (recomp_load32(g_esi) == g_edi + k_clip_at && recomp_load32(g_esi + 4) == (k_segment_frames | k_adpcm_segment) &&
        recomp_load32(g_esi + 8) == g_edi + k_clip_at + k_segment_bytes &&
        recomp_load32(g_esi + 12) == (k_segment_frames | k_adpcm_segment))
        g_ebx |= 4;
    // Each voice alone at the head of its list, and playing.
    if (recomp_load32(k_list_tops[0]) == k_tone && recomp_load32(k_list_tops[1]) == k_stream &&
        recomp_load32(k_list_tops[2]) == k_submix)
        g_ebx |= 8;
    for (g_esi = k_tone; g_esi <= k_submix; g_esi++)
        if (recomp_load16(record(g_edi, g_esi) + k_next_voice) != 0xFFFF ||
            !(recomp_load32(record(g_edi, g_esi) + k_voice_state) & k_active))
            g_ebx &= ~8u;
    if (rendered(g_edi)) {
        recomp_store32(W + 0xD4, 1);
        // Slot B refilled once by the routine, and its end.
        g_esi = g_edi + k_ssl_at + 16;
        if (recomp_load32(W + 0xC0) == 1 && recomp_load32(g_esi) == g_edi + k_clip_at + k_rest_at &&
            recomp_load32(g_esi + 4) == (k_rest_frames | k_adpcm_segment))
            g_ebx |= 0x10;
        if (recomp_load32(W + 0xC4) >= 1) g_ebx |= 0x20;
    }
    recomp_store32(W + 0xD8, g_ebx);
    if (recomp_load32(W + 0xD4) == 1 && g_ebx == 0x3F) recomp_store32(W + 0xDC, 1);
    if (recomp_load32(W + 0xD4) == 0 && g_ebx == 0x0F) recomp_store32(W + 0xDC, 2);
    recomp_store32(k_ien, 0);
    recomp_push32(W);
    recomp_icall(recomp_load32(k_KeDisconnectInterrupt), 0x00012FB0);
    for (g_esi = k_tone; g_esi <= k_submix; g_esi++) method(k_voice_off, g_esi);
    for (g_esi = 0; g_esi < 3; g_esi++) recomp_store32(k_list_tops[g_esi], 0xFFFF);
    recomp_store32(k_ists, 0x60);
    method(k_set_voice, k_tone);
    method(k_voice_lock, 1);
    method(k_voice_lock, 0);
    recomp_push32(g_edi);
    recomp_icall(recomp_load32(k_MmFreeContiguousMemory), 0x00012FD8);
done:
    g_ebx = recomp_pop32();
    g_edi = recomp_pop32();
    g_esi = recomp_pop32();
    recomp_ret(0);
}
