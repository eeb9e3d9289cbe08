// The voice processor's methods: one PIO write is one method, its offset
// selects what it does and the written value is its data.
#include "audio/apu.h"

#include "audio/apu_memory.h"
#include "audio/voice_access.h"
#include "audio/voice_record.h"
#include "host/clock.h"
#include "host/switches.h"

#include <cstdio>
#include <cstring>

// These count method writes, so g_apu_fe_off also rises for a voice number out of range, while
// g_apu_voice_offs counts the voices really turned off, whoever called voice_off.
std::atomic<uint32_t> g_apu_fe_total{0}, g_apu_fe_on{0}, g_apu_fe_off{0}, g_apu_fe_cfg{0}, g_apu_fe_other{0};
std::atomic<uint64_t> g_apu_voice_offs{0}, g_apu_notifies{0};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Where a name has a matching last or end value, the methods between them form an array of words,
// and the distance from the first selects the element.
enum : uint32_t {
    SET_INSERT_AFTER = 0x120,
    VOICE_ON = 0x124,
    VOICE_OFF = 0x128,
    VOICE_RELEASE = 0x12C,
    VOICE_PAUSE = 0x140,
    SET_HRTF_ENTRY = 0x160,
    SET_SSL_INDEX = 0x190,
    SET_BIN_HEADROOM = 0x200,
    SET_BIN_HEADROOM_LAST = 0x27C,
    SET_HRTF_HEADROOM = 0x280,
    SET_HRTF_BINS = 0x2C0,
    SET_VOICE = 0x2F8,
    VOICE_LOCK = 0x2FC,
    SET_VOICE_HRTF = 0x31C,
    SET_VOICE_SSL_A = 0x320,
    SET_VOICE_SSL_B = 0x35C,
    SET_VOICE_PITCH = 0x37C,
    SET_VOICE_BASE = 0x3A0,
    SET_VOICE_LOOP = 0x3A4,
    SET_VOICE_CBO = 0x3D8,
    SET_VOICE_EBO = 0x3DC,
    SET_HRTF_COEFFS = 0x400,  // to 0x43C
    SET_HRTF_COEFFS_LAST = 0x43C,
    SET_SSL_WORD = 0x600,  // to 0x803
    SET_SSL_WORD_END = 0x804,
    SET_SGE_INDEX = 0x804,
    SET_SGE_ENTRY = 0x808,
    SET_SGE_INDEX_2 = 0x1800,
    SET_SGE_ENTRY_2 = 0x1808,
    IDLE_VOICE_TRAP = 0x8000,
};

// The voice-word methods that store the whole data word: method -> field.
struct word_row {
    uint32_t method, field;
};
constexpr word_row k_voice_words[] = {
    {0x300, vbin},      {0x304, cfg_fmt},   {0x308, env_vol_a},       {0x30C, env_vol_b},
    {0x310, env_mod_a}, {0x314, env_mod_b}, {0x318, env_mod_c},       {0x360, vol_a},
    {0x364, vol_b},     {0x368, vol_c},     {0x36C, env_vol_release}, {0x374, filter_a},
    {0x378, filter_b},
};
// The ones that replace bits 0-23 and keep the game's (or the envelope
// level's) top byte.
constexpr word_row k_voice_offsets[] = {
    {SET_VOICE_BASE, ba}, {SET_VOICE_LOOP, loop_start}, {SET_VOICE_CBO, cbo}, {SET_VOICE_EBO, ebo}};

// Voice numbers come from 16-bit fields the game writes, and they index host arrays as well as
// guest records, so they must pass this test before either is touched.
bool voice_ok(uint32_t voice) { return voice < k_apu_voices; }

// A method has changed where a voice's data lies or where it plays: the
// blocks the voices keep decoded are decoded again.
void data_moved(MCPXAPUState* state) { state->data_epoch.fetch_add(1, std::memory_order_release); }

// The voice-word methods that move a voice's data.
bool moves_data(uint32_t field) {
    // Of the whole-word methods only cfg_fmt matches; the offset methods raise the epoch
    // themselves without asking here.
    return field == cfg_fmt || field == ba || field == loop_start || field == cbo || field == ebo;
}

bool locked(const MCPXAPUState* state, uint32_t voice) {
    // One bit per voice in 64-bit words: voice 70 is bit 6 of word 1.
    return (state->voice_locks[voice / 64].load(relaxed) >> (voice % 64)) & 1;
}

void count(uint32_t offset) {
    g_apu_fe_total.fetch_add(1, relaxed);
    // The configuration range starts at 0x300, so SET_VOICE at 0x2F8 and VOICE_LOCK at 0x2FC are
    // counted as other.
    if (offset == VOICE_ON)
        g_apu_fe_on.fetch_add(1, relaxed);
    else if (offset == VOICE_OFF)
        g_apu_fe_off.fetch_add(1, relaxed);
    else if (offset >= 0x300 && offset <= 0x3FF)
        g_apu_fe_cfg.fetch_add(1, relaxed);
    else
        g_apu_fe_other.fetch_add(1, relaxed);
}

// The counter an envelope starts with in the state it is turned on in.
void start_envelope(MCPXAPUState* state, uint32_t voice, uint32_t env_state, uint32_t times_word, uint32_t delay_word,
                    uint32_t counter_shift, uint32_t counter_mask) {
    // Hold and delay count down a time taken from the record, in units of 16: a time field of 10
    // gives 160. Attack starts at 0, and a state not listed here leaves the stored counter as it
    // was.
    uint32_t counter;
    if (env_state == k_env_hold)
        counter = ((field32(state, voice, times_word) >> k_env_time_shift) & k_env_time_mask) * 16;
    else if (env_state == k_env_attack)
        counter = 0;
    else if (env_state == k_env_delay)
        counter = ((field32(state, voice, delay_word) >> k_env_time_shift) & k_env_time_mask) * 16;
    else
        return;
    // Both envelopes share one word, so the mask confines the write to this envelope's half.
    set_bits(state, voice, env_counters, counter_mask, counter << counter_shift);
}

// Links the voice in where FE_INSERT_AFTER says: at the head of a list, or
// after another voice.
void link_voice(MCPXAPUState* state, uint32_t voice) {
    // Bits 16 and 17 name a list from 1 to 3, and 0 means insertion after a voice: 0x00020000 is
    // the head of the second list, 0x00000005 is behind voice 5.
    const uint32_t where = apu_reg(state, FE_INSERT_AFTER), list = (where >> 16) & 3;
    if (list != 0) {
        const uint32_t top = voice_list_regs[list - 1].top;
        // The new voice takes over the old head before the top register is overwritten; in the
        // other order the rest of the list would be lost.
        set_field16(state, voice, next_voice, uint16_t(apu_reg(state, top)));
        apu_reg_set(state, top, voice);
        return;
    }
    const uint32_t after = where & 0xFFFF;
    if (!voice_ok(after)) return;  // no such voice: no link
    // The same order for the middle of a list: to put voice 7 behind 5 when 5 leads to 9, first 7
    // is made to lead to 9, then 5 to 7.
    set_field16(state, voice, next_voice, field16(state, after, next_voice));
    set_field16(state, after, next_voice, uint16_t(voice));
}

// The whole of it under the unit's lock: the frame thread must not meet the
// voice's resampler, filter and stream state half reset.
void voice_on(MCPXAPUState* state, uint32_t data) {
    const uint32_t voice = data & 0xFFFF;
    if (!voice_ok(voice)) return;
    const uint32_t fmt = field32(state, voice, cfg_fmt);
    fprintf(stderr, "  [VOICE] on %u: CFG_FMT=0x%08X data_type=%u (%s) loop=%u\n", voice, fmt, (fmt >> 24) & 1,
            (fmt & k_cfg_stream) ? "STREAM" : "buffer", (fmt >> 25) & 1);
    fflush(stderr);
    EnterCriticalSection(&state->lock);
    // A voice the game has already locked stays locked afterwards; otherwise the lock is set here
    // and taken off at the end. voice_lock enters the unit's lock again on the same thread, so
    // that lock must be recursive.
    const bool bracket = !locked(state, voice);
    if (bracket) voice_lock(state, voice, 1);
    link_voice(state, voice);
    // Playback starts at offset 0. The mask leaves the top byte of the word alone, since it
    // belongs to another field.
    set_bits(state, voice, cbo, k_offset_mask, 0);
    // A stream starts with its first slot and first segment, whichever slot the voice's last use
    // ended on.
    apu_shared_set(state->ssl_slots[voice].current, 0);
    state->ssl_slots[voice].segment = 0;
    const uint32_t vol_state = data >> k_state_vol_shift, mod_state = (data & k_state_mod_mask) >> k_state_mod_shift;
    set_bits(state, voice, voice_state, k_state_vol_mask | k_state_mod_mask, data);
    // The volume envelope takes its hold time from env_vol_b and its delay from env_vol_a; the
    // modulation envelope uses its own pair the same way, with its counter shifted into the other
    // half of the word.
    start_envelope(state, voice, vol_state, env_vol_b, env_vol_a, 0, k_counter_vol_mask);
    start_envelope(state, voice, mod_state, env_mod_b, env_mod_a, k_counter_mod_shift, k_counter_mod_mask);
    voice_host_state& host = state->voice_host[voice];
    // The voice's last sound left samples in these buffers; uncleared, they would leak into the
    // start of the new one.
    std::memset(host.filter, 0, sizeof(host.filter));
    std::memset(host.hrtf_history, 0, sizeof(host.hrtf_history));
    host.fill = 0;
    host.read_index = 0;
    host.phase = 0;
    host.primed = 0;
    host.data_end = k_data_goes_on;
    host.tail = 0;
    data_moved(state);
    // The active bit comes last, once the link, the counters, the host state and the new data
    // epoch are all in place.
    set_bits(state, voice, voice_state, k_state_active, k_state_active);
    if (bracket) voice_lock(state, voice, 0);
    LeaveCriticalSection(&state->lock);
}

void voice_release_work(MCPXAPUState* state, uint32_t voice) {
    const uint32_t vol_counter = (field32(state, voice, env_vol_release) & k_env_rate_mask) * 16;
    const uint32_t mod_counter = (field32(state, voice, env_mod_c) & k_env_rate_mask) * 16;
    // Both counters are replaced in one store, each its release rate times 16, so a rate of 5
    // gives 80. They are written before the states change to release, so that state never stands
    // beside an old counter.
    set_field32(state, voice, env_counters, vol_counter | (mod_counter << k_counter_mod_shift));
    set_bits(state, voice, voice_state, k_state_vol_mask | k_state_mod_mask,
             (k_env_release << k_state_vol_shift) | (k_env_release << k_state_mod_shift));
}

// Under the unit's lock, between frames: the release rewrites both
// envelopes' counters and states, which a frame's envelope step reads and
// then writes back from what it read, so a release in the middle of a step
// could be undone by it.
void voice_release(MCPXAPUState* state, uint32_t voice) {
    EnterCriticalSection(&state->lock);
    const bool bracket = !locked(state, voice);
    if (bracket) voice_lock(state, voice, 1);
    voice_release_work(state, voice);
    if (bracket) voice_lock(state, voice, 0);
    LeaveCriticalSection(&state->lock);
}

// Between frames, under the unit's lock: a frame that finds a slot empty
// raises the voice's notification in the same step, and a routine that
// fills the slot and then takes the notification off must not see that
// step split by its write.
void set_ssl_slot(MCPXAPUState* state, uint32_t voice, int slot, uint32_t data) {
    EnterCriticalSection(&state->lock);
    // The word packs both values: 0x00012310 gives base 0x123 and count 0x10. They are stored
    // separately, which is why the lock has to cover the pair.
    apu_shared_set(state->ssl_slots[voice].slot[slot].base, data >> 8);
    apu_shared_set(state->ssl_slots[voice].slot[slot].count, uint8_t(data & 0xFF));
    data_moved(state);
    LeaveCriticalSection(&state->lock);
}

// The byte is signed, so the range is -1.0 to just under 1.0: 0x40 gives 0.5 and 0x80 gives -1.0.
float s8_unit(uint32_t data, int shift) { return float(int8_t(uint8_t(data >> shift))) / 128.0f; }

void hrtf_coeffs(MCPXAPUState* state, uint32_t offset, uint32_t data) {
    // SET_HRTF_ENTRY stores the game's index unchecked, up to 0xFFFF, so the bound is tested here,
    // where it is used.
    if (state->hrtf_current >= k_apu_hrtf_entries) return;  // no valid entry chosen
    hrtf_entry& e = state->hrtf[state->hrtf_current];
    // The 15 words before this one carry two coefficients for each side, 0 to 29. The last has
    // room for number 30 of each and a signed delay in its upper half, where 0x0200 gives 1.0 and
    // 0xFF00 gives -0.5.
    if (offset == SET_HRTF_COEFFS_LAST) {
        e.left[30] = s8_unit(data, 0);
        e.right[30] = s8_unit(data, 8);
        e.itd = float(int16_t(uint16_t(data >> 16))) / 512.0f;
        return;
    }
    // Offset 0x404 gives k = 1 and so coefficients 2 and 3. The bytes alternate left and right
    // from the lowest up.
    const uint32_t k = (offset - SET_HRTF_COEFFS) / 4;
    e.left[2 * k] = s8_unit(data, 0);
    e.left[2 * k + 1] = s8_unit(data, 16);
    e.right[2 * k] = s8_unit(data, 8);
    e.right[2 * k + 1] = s8_unit(data, 24);
}

// The methods on the current voice (FE_VOICE); false when the offset is
// none of them.
bool current_voice_method(MCPXAPUState* state, uint32_t offset, uint32_t data) {
    // A method that belongs here returns true even when this voice is out of range: the write is
    // dropped, yet it counts as handled, and fe_method does not look further.
    const uint32_t voice = apu_reg(state, FE_VOICE) & 0xFFFF;
    for (const word_row& r : k_voice_words)
        if (r.method == offset) {
            if (voice_ok(voice)) set_field32(state, voice, r.field, data);
            if (moves_data(r.field)) data_moved(state);
            return true;
        }
    for (const word_row& r : k_voice_offsets)
        if (r.method == offset) {
            if (voice_ok(voice)) set_bits(state, voice, r.field, k_offset_mask, data);
            data_moved(state);
            return true;
        }
    switch (offset) {
    case VOICE_LOCK: voice_lock(state, voice, int(data & 1)); return true;
    case SET_VOICE_HRTF: {
        if (!voice_ok(voice)) return true;
        const uint32_t handle = data & 0xFFFF;
        set_field16(state, voice, hrtf_handle, uint16_t(handle));
        // The handle is stored in the record in any case, but a filter target is set only for a
        // real table entry and when the whole FE_VOICE register, not just its low half, is at most
        // 63.
        if (handle != 0xFFFF && apu_reg(state, FE_VOICE) <= 63 && handle < k_apu_hrtf_entries)
            hrtf_filter_set_target_params(&state->voice_host[voice], state->hrtf[handle], state->hrtf[handle].itd);
        return true;
    }
    case SET_VOICE_SSL_A:
        if (voice_ok(voice)) set_ssl_slot(state, voice, 0, data);
        return true;
    case SET_VOICE_SSL_B:
        if (voice_ok(voice)) set_ssl_slot(state, voice, 1, data);
        return true;
    case SET_VOICE_PITCH:
        if (voice_ok(voice)) set_field16(state, voice, pitch, uint16_t(data >> 16));
        return true;
    default: return false;
    }
}

}  // namespace

void voice_notify(MCPXAPUState* state, uint32_t voice, uint32_t index) {
    // Each voice owns a run of notification records from k_notify_first on; index picks the one
    // within the run, which voice_off uses to tell the two stream slots apart.
    const uint32_t at =
        apu_reg(state, FE_NOTIFY_BASE) + k_notify_first + k_notify_per_voice * voice + k_notify_size * index;
    // The flags are written before the interrupt status is raised, so that whoever reacts to the
    // status finds them already there.
    apu_store8(at + k_notify_flag_a, 1);
    apu_store8(at + k_notify_flag_b, 1);
    apu_reg_or(state, ISTS, k_ists_notify);
    g_apu_notifies.fetch_add(1, relaxed);
}

// With RECOMP_APU_TRACE, the counts at most every 2 s.
void apu_trace_counts() {
    static const bool on = switch_present("RECOMP_APU_TRACE");
    if (!on) return;
    static std::atomic<uint64_t> s_last_ms{0};
    // The added 1 keeps the stamp from being 0, which is reserved for "never printed" and lets the
    // first call through at once.
    const uint64_t now = host_coarse_ms() + 1, last = s_last_ms.load(relaxed);
    if (last != 0 && now - last < 2000) return;
    uint64_t expected = last;
    // Several threads may find the interval over together; the exchange succeeds for one of them,
    // and the others leave without printing.
    if (!s_last_ms.compare_exchange_strong(expected, now, relaxed)) return;
    fprintf(stderr, "  [APU-FE] %u methods: VOICE_ON %u, VOICE_OFF %u, voice cfg %u, other %u\n",
            g_apu_fe_total.load(relaxed), g_apu_fe_on.load(relaxed), g_apu_fe_off.load(relaxed),
            g_apu_fe_cfg.load(relaxed), g_apu_fe_other.load(relaxed));
}

void voice_lock(MCPXAPUState* state, uint32_t voice, int set) {
    if (!voice_ok(voice)) return;
    EnterCriticalSection(&state->lock);
    const uint64_t bit = uint64_t(1) << (voice % 64);
    if (set)
        state->voice_locks[voice / 64].fetch_or(bit, relaxed);
    else
        state->voice_locks[voice / 64].fetch_and(~bit, relaxed);
    // Waiters are woken when the bit is set as well as when it is cleared, so they must test the
    // bit again for themselves.
    WakeConditionVariable(&state->wake);
    LeaveCriticalSection(&state->lock);
}

void voice_off(MCPXAPUState* state, uint32_t voice) {
    if (!voice_ok(voice)) return;
    // Cleared before the notification goes out, so a game that reacts to it finds the voice
    // already off. The voice is not unlinked from its list here.
    set_bits(state, voice, voice_state, k_state_active, 0);
    const bool stream = (field32(state, voice, cfg_fmt) & k_cfg_stream) != 0;
    // A stream reports the slot it was playing, 0 or 1; a plain buffer has just the one
    // notification.
    voice_notify(state, voice, stream ? uint32_t(apu_shared(state->ssl_slots[voice].current) & 1) : 0);
    g_apu_voice_offs.fetch_add(1, relaxed);
}

void hrtf_filter_set_target_params(voice_host_state* host, const hrtf_entry& entry, float itd) {
    // The entry is copied, so coefficients the game writes to the table later do not reach this
    // voice until its target is set again.
    host->hrtf_target = entry;
    host->hrtf_target.itd = itd;
}

void mcpx_apu_vp_reset(MCPXAPUState* state) {
    // Guest memory is left alone, and so are the HRTF table with its chosen entry, the SGE indexes
    // and the active bits in the voice records.
    state->ssl_index = 0;
    state->hrtf_headroom = 0;
    std::memset(state->hrtf_bins, 0, sizeof(state->hrtf_bins));
    std::memset(state->bin_headroom, 0, sizeof(state->bin_headroom));
    std::memset(state->ssl_slots, 0, sizeof(state->ssl_slots));
    for (std::atomic<uint64_t>& bits : state->voice_locks) bits.store(0, relaxed);
    for (voice_host_state& host : state->voice_host) {
        std::memset(&host.hrtf_target, 0, sizeof(host.hrtf_target));
        std::memset(host.hrtf_history, 0, sizeof(host.hrtf_history));
    }
}

void fe_method(MCPXAPUState* state, uint32_t offset, uint32_t data) {
    count(offset);
    apu_trace_counts();
    // The registers show the method and its data before it is carried out, and for offsets that do
    // nothing as well.
    apu_reg_set(state, FE_METHOD, offset);
    apu_reg_set(state, FE_PARAM, data);
    const uint32_t voice = data & 0xFFFF;
    if (offset >= SET_BIN_HEADROOM && offset <= SET_BIN_HEADROOM_LAST) {
        // One word per mix bin: offset 0x204 is bin 1 and 0x27C is bin 31. Three bits of the data
        // are kept, so the headroom is 0 to 7.
        apu_shared_set(state->bin_headroom[(offset - SET_BIN_HEADROOM) / 4], uint8_t(data & 7));
        return;
    }
    if (offset >= SET_HRTF_COEFFS && offset <= SET_HRTF_COEFFS_LAST && offset % 4 == 0)
        return hrtf_coeffs(state, offset, data);
    if (offset >= SET_SSL_WORD && offset < SET_SSL_WORD_END) {
        // The index selects a block of 8 bytes and the offset a word from there on: index 4 with
        // offset 0x604 writes at SSL_BASE + 36. The index is unchecked, and a store outside guest
        // memory is dropped by apu_store32.
        apu_store32(apu_reg(state, SSL_BASE) + (offset - SET_SSL_WORD) + 8 * state->ssl_index, data);
        data_moved(state);
        return;
    }
    // The voice methods are tried first; false means the offset was none of them, and the switch
    // below decides.
    if (current_voice_method(state, offset, data)) return;
    switch (offset) {
    case SET_INSERT_AFTER: apu_reg_set(state, FE_INSERT_AFTER, data); return;
    case VOICE_ON: voice_on(state, data); return;
    case VOICE_OFF: voice_off(state, voice); return;
    case VOICE_RELEASE:
        if (voice_ok(voice)) voice_release(state, voice);
        return;
    case VOICE_PAUSE:
        // The paused bit is taken from its own position in the data, so the same method pauses a
        // voice and lets it go on.
        if (voice_ok(voice)) set_bits(state, voice, voice_state, k_state_paused, data);
        return;
    case SET_HRTF_ENTRY: state->hrtf_current = data & 0xFFFF; return;
    case SET_SSL_INDEX: state->ssl_index = data; return;
    case SET_HRTF_HEADROOM: apu_shared_set(state->hrtf_headroom, uint8_t(data & 7)); return;
    case SET_HRTF_BINS:
        // One bin number per byte, lowest first: 0x03020100 gives 0, 1, 2, 3. Five bits keep each
        // number within the 32 bins.
        for (int i = 0; i < 4; i++) apu_shared_set(state->hrtf_bins[i], uint8_t((data >> (8 * i)) & 0x1F));
        return;
    case SET_VOICE: apu_reg_set(state, FE_VOICE, data); return;
    case SET_SGE_INDEX: state->sge_index = data; return;
    case SET_SGE_ENTRY:
        // Entries are 8 bytes apart and this sets the first word of one. The low 12 bits are
        // cleared to leave a 4 KB page address: 0x12345678 is stored as 0x12345000.
        apu_store32(apu_reg(state, SGE_BASE) + 8 * state->sge_index, data & ~0xFFFu);
        data_moved(state);
        return;
    // A second index with its own entry method, so the two sequences of writes into the table do
    // not disturb each other's position.
    case SET_SGE_INDEX_2: state->sge_index_2 = data; return;
    case SET_SGE_ENTRY_2:
        apu_store32(apu_reg(state, SGE_BASE) + 8 * state->sge_index_2, data & ~0xFFFu);
        data_moved(state);
        return;
    case IDLE_VOICE_TRAP:
        // The trap counts only while bit 15 of the control register allows it; the data word plays
        // no part, and bits already set in FECTL stay.
        if (apu_reg(state, FE_TRAP_CTL) & 0x8000) apu_reg_or(state, FECTL, 0xFE0);
        return;
    default: return;
    }
}
