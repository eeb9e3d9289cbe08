// The host-side mixer and the test tone.
#include "audio/apu_mixer.h"

#include "audio/apu.h"
#include "audio/apu_output.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_logged_plays = 20;
constexpr double k_two_pi = 6.283185307179586;
constexpr double k_tone_hz = 440.0;
constexpr int k_tone_amplitude = 6000;

// A slot is free when it is not playing and has no data; s_lock guards the fields while they are
// mixed.
mixer_voice s_slots[k_mixer_voices];
CRITICAL_SECTION s_lock;
std::once_flag s_init;
std::atomic<bool> s_ready{false};
// Kept apart from the slots so the frame thread can ask whether a voice plays without taking
// s_lock.
std::atomic<int> s_playing{0};
std::atomic<int> s_plays_logged{0};

// The tone: its flag is read by the frame thread at every pass; the rest
// changes under the unit's lock, which the frame thread holds when it adds
// the tone.
std::atomic<bool> s_tone_on{false};
// A flag, not a level: while it is false the tone adds zeros.
bool s_tone_amplitude;
double s_tone_phase, s_tone_step;

class mixer_guard {
public:
    mixer_guard() { EnterCriticalSection(&s_lock); }
    ~mixer_guard() { LeaveCriticalSection(&s_lock); }
    mixer_guard(const mixer_guard&) = delete;
    mixer_guard& operator=(const mixer_guard&) = delete;
};

// Sets up s_lock before returning, so a caller may take a mixer_guard straight after; null for an
// index out of range.
mixer_voice* slot(int index) {
    apu_mixer_init();
    return index >= 0 && index < k_mixer_voices ? &s_slots[index] : nullptr;
}

// Every way a slot stops takes it off the playing count.
void stop_slot(mixer_voice& v) {
    // A slot already stopped must not be counted down twice.
    if (!v.playing) return;
    v.playing = 0;
    s_playing.fetch_sub(1, relaxed);
}

// Clips instead of wrapping: 30000 + 6000 gives 32767, not -29536.
int16_t saturate(int value) { return int16_t(std::clamp(value, -32768, 32767)); }

// Adds one voice onto what the block already holds, with s_lock held by the caller. The position
// counts source frames with 16 fraction bits; each output frame takes the source frame at or below
// it, without interpolation.
void mix_slot(mixer_voice& v, int16_t* out, int count) {
    const bool stereo = v.channels == 2;
    const uint64_t frames = stereo ? v.size / 4 : v.size / 2;
    // Less than one whole frame would make end zero, and the modulo below would divide by it.
    if (frames == 0) return stop_slot(v);
    // At an output rate of 48000, a 24000 Hz voice steps by 32768, half a frame, so each source
    // frame is heard twice.
    const uint64_t end = frames << 16, step = uint64_t(v.rate) * 65536 / k_output_rate;
    uint64_t position = v.position;
    for (int j = 0; j < count; j++) {
        uint64_t i = position >> 16;
        if (i >= frames) {
            if (!v.loop) {
                stop_slot(v);
                v.position = 0;
                return;
            }
            // The remainder keeps the overshoot, so a loop holds its pitch across the seam: in a
            // clip of 100 frames, 100.5 becomes 0.5.
            position %= end;
            i = position >> 16;
        }
        const int left = int(v.volume * float(v.data[stereo ? 2 * i : i]));
        const int right = stereo ? int(v.volume * float(v.data[2 * i + 1])) : left;
        out[2 * j] = saturate(out[2 * j] + left);
        out[2 * j + 1] = saturate(out[2 * j + 1] + right);
        position += step;
    }
    // A voice that ends exactly with the block stops now, not at the next one, so the playing
    // count is right at once.
    if (position >= end) {
        if (v.loop) {
            position %= end;
        } else {
            stop_slot(v);
            position = 0;
        }
    }
    v.position = position;
}

}  // namespace

void apu_mixer_init() {
    // The release store pairs with the acquire in mixer_render, which never initialises: seeing
    // s_ready set, it also sees a usable lock and cleared slots.
    std::call_once(s_init, [] {
        InitializeCriticalSection(&s_lock);
        std::memset(s_slots, 0, sizeof s_slots);
        s_ready.store(true, std::memory_order_release);
    });
}

// Only fills in defaults: the slot stays free until it gets data or plays. Returns -1 when none is
// free.
int apu_mixer_alloc_voice() {
    apu_mixer_init();
    mixer_guard guard;
    for (int i = 0; i < k_mixer_voices; i++) {
        mixer_voice& v = s_slots[i];
        if (v.playing || v.data) continue;
        v.volume = 1.0f;
        v.channels = 2;
        v.rate = 44100;
        return i;
    }
    return -1;
}

mixer_voice* apu_mixer_get_voice(int index) { return slot(index); }

// Starts from the stored position, so a stopped voice resumes where it was and one that ran out
// begins again at 0.
void apu_mixer_play(int index, int loop) {
    mixer_voice* v = slot(index);
    if (!v || g_audio_muted.load(relaxed)) return;
    {
        mixer_guard guard;
        if (v->data && (v->channels == 1 || v->channels == 2) && v->size >= 2 * v->channels) {
            v->loop = loop;
            // Playing a voice again only updates its loop flag; counting it twice would keep the
            // frame thread from ever parking.
            if (!v->playing) s_playing.fetch_add(1, relaxed);
            v->playing = 1;
            if (s_plays_logged.fetch_add(1, relaxed) < k_logged_plays)
                fprintf(stderr, "[APU-MIX] Play voice %d: %u bytes, %u ch, %u Hz, vol=%.2f, loop=%d\n", index, v->size,
                        v->channels, v->rate, double(v->volume), loop);
        }
    }
    // The mixer's lock is given up first: the unit's lock comes before it.
    if (MCPXAPUState* state = g_state.load()) {
        // The frame thread tests pause and goes to sleep under this lock, so the wake cannot fall
        // between the two.
        EnterCriticalSection(&state->lock);
        state->pause = 0;
        WakeConditionVariable(&state->wake);
        LeaveCriticalSection(&state->lock);
    }
}

void apu_mixer_stop(int index) {
    mixer_voice* v = slot(index);
    if (!v) return;
    mixer_guard guard;
    stop_slot(*v);
}

// Once this returns, no mixing pass is still reading the data, since mixing holds the same lock.
// The buffer itself is not released here.
void apu_mixer_free_voice(int index) {
    mixer_voice* v = slot(index);
    if (!v) return;
    mixer_guard guard;
    stop_slot(*v);
    v->data = nullptr;
    v->size = 0;
    v->position = 0;
}

int apu_mixer_set_position(int index, uint32_t byte_offset) {
    mixer_voice* v = slot(index);
    if (!v) return 0;
    mixer_guard guard;
    if ((v->channels != 1 && v->channels != 2) || byte_offset >= v->size) return 0;
    // Rounds down to a whole frame: byte 10 of a stereo voice is frame 2. The channel check above
    // also rules out a division by zero.
    v->position = uint64_t(byte_offset / (2 * v->channels)) << 16;
    return 1;
}

void apu_mixer_get_state(int index, uint32_t* byte_position, int* playing, int* looping) {
    // Cleared first, so a bad index reads as a stopped voice at 0.
    if (byte_position) *byte_position = 0;
    if (playing) *playing = 0;
    if (looping) *looping = 0;
    mixer_voice* v = slot(index);
    if (!v) return;
    mixer_guard guard;
    if (byte_position) *byte_position = uint32_t((v->position >> 16) * v->channels * 2);
    if (playing) *playing = v->playing;
    if (looping) *looping = v->playing && v->loop;
}

void mixer_render(int16_t* frames, int count) {
    if (!s_ready.load(std::memory_order_acquire) || count < 1) return;
    mixer_guard guard;
    for (mixer_voice& v : s_slots)
        if (v.playing && v.data && v.size) mix_slot(v, frames, count);
}

int apu_mixer_playing() { return s_playing.load(relaxed); }

// A toggle: a second call only clears the flag and leaves the registers and pause as they are.
void mcpx_apu_play_test_tone(MCPXAPUState* state) {
    if (!state) {
        fprintf(stderr, "[APU-TEST] No APU state\n");
        return;
    }
    EnterCriticalSection(&state->lock);
    if (s_tone_on.load(relaxed)) {
        s_tone_on.store(false, relaxed);
        LeaveCriticalSection(&state->lock);
        fprintf(stderr, "[APU-TEST] Test tone OFF\n");
        return;
    }
    s_tone_phase = 0.0;
    s_tone_step = k_two_pi * k_tone_hz / k_output_rate;
    s_tone_amplitude = true;
    s_tone_on.store(true, relaxed);
    // With the tone on, passes re-send instead of rendering voices; these two values let them
    // render once it is off.
    apu_reg_set(state, FECTL, 0);
    apu_reg_set(state, SECTL, k_sectl_xcnt);
    for (const voice_list_row& list : voice_list_regs) apu_reg_set(state, list.top, 0xFFFF);
    state->pause = 0;
    WakeAllConditionVariable(&state->wake);
    LeaveCriticalSection(&state->lock);
    fprintf(stderr, "[APU-TEST] Test tone ON - 440Hz sine, amplitude=%d\n", k_tone_amplitude);
}

bool mcpx_apu_test_tone_on() { return s_tone_on.load(relaxed); }

void mcpx_apu_test_tone_add(int16_t* frames, int count) {
    for (int j = 0; j < count; j++) {
        const int s = s_tone_amplitude ? int(std::sin(s_tone_phase) * k_tone_amplitude) : 0;
        frames[2 * j] = saturate(frames[2 * j] + s);
        frames[2 * j + 1] = saturate(frames[2 * j + 1] + s);
        s_tone_phase += s_tone_step;
        // Keeps the phase below one turn, so the sine loses no precision over a long run; a step
        // is far less than a turn, so one subtraction is enough.
        if (s_tone_phase >= k_two_pi) s_tone_phase -= k_two_pi;
    }
}
