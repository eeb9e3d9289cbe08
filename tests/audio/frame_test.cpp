// The voice processor's frame: the list walk and the idle-voice trap, the
// two envelopes step by step, the resampler across its refills and frame
// boundaries, the bins and gains of the eight slots, and the multipass
// voice that reads a bin of the same frame.
#include "tests/audio/voice_setup.h"
#include "tests/support/child.h"

#include <string>

namespace {

using namespace apu_test;

constexpr uint32_t k_v = 70;

// A long mono s16 buffer at k_data, sample i = value(i), mapped page by
// page.
template <typename F>
void fill_buffer(uint32_t frames, F value) {
    for (uint32_t i = 0; i < frames; i++) put16(k_data + 2 * i, int16_t(value(i)));
    map_pages(k_data, (2 * frames + 4095) / 4096);
}

// One envelope stepped frame by frame: (state, counter, level byte) before
// each step is what the previous step left.
struct env_step {
    float returned;
    uint32_t level, state, counter;
};
struct env_case {
    const char* what;
    bool volume;  // the volume envelope, else the modulation envelope
    uint32_t state, counter, level;
    uint32_t attack_word, decay_word, release_word;
    std::vector<env_step> steps;
};

TEST_F(Unit, EnvelopeStates) {
    const double decay_15 = 255.0 * std::pow(0.999888, 4096.0), decay_14 = 255.0 * std::pow(0.999888, 8192.0);
    const double release_15 = 200.0 * std::exp(-6.91 / 16.0);
    const env_case cases[] = {
        {"off", true, 0, 5, 17, 0, 0, 0, {{1.0f, 255, 0, 0}, {1.0f, 255, 0, 0}}},
        {"delay 3: four silent frames, then attack",
         true,
         1,
         3,
         200,
         1,
         0,
         0,
         {{0, 0, 1, 2}, {0, 0, 1, 1}, {0, 0, 1, 0}, {0, 0, 2, 0}, {0, 0, 2, 1}, {1.0f / 16, 15, 2, 2}}},
        {"attack rate 0 jumps to full level and to hold", true, 2, 0, 0, 0, 2 << 12, 0, {{1.0f, 255, 3, 32}}},
        {"attack rate 1 over 16 frames", true, 2, 8, 0, 1, 1 << 12, 0, {{0.5f, 127, 2, 9}}},
        {"the attack's last step goes to hold", true, 2, 16, 0, 1, 1 << 12, 0, {{1.0f, 255, 3, 16}}},
        {"hold counts down, then decay", true, 3, 1, 0, 0, 2, 0, {{1.0f, 255, 3, 0}, {1.0f, 255, 4, 32}}},
        {"decay to sustain 128",
         true,
         4,
         16,
         255,
         0,
         128u << 24 | 1,
         0,
         {{1.0f, 255, 4, 15},
          {float(decay_15 / 255.0), uint32_t(decay_15), 4, 14},
          {float(decay_14 / 255.0), uint32_t(decay_15), 5, 14},
          {128.0f / 255.0f, 128, 5, 0}}},
        {"decay rate 0 goes to sustain at once", true, 4, 9, 255, 0, 64u << 24, 0, {{0, 255, 5, 9}}},
        {"release from the level it began at, then released",
         true,
         6,
         16,
         200,
         0,
         0,
         1,
         {{200.0f / 255.0f, 200, 6, 15}, {float(release_15 / 255.0), 200, 6, 14}}},
        {"release at counter 0", true, 6, 0, 200, 0, 0, 1, {{0, 200, 7, 0}}},
        {"release rate 0", true, 6, 5, 200, 0, 0, 0, {{0, 200, 7, 5}}},
        {"the modulation envelope: delay in the high half", false, 1, 1, 90, 0, 0, 0, {{0, 0, 1, 0}, {0, 0, 2, 0}}},
        {"the modulation envelope released stays on", false, 7, 0, 90, 0, 0, 0, {{0, 90, 7, 0}}},
    };
    for (const env_case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t attack = c.volume ? env_vol_a : env_mod_a, decay = c.volume ? env_vol_b : env_mod_b,
                       release = c.volume ? env_vol_release : env_mod_c, level = c.volume ? cbo : ebo;
        const uint32_t counter_shift = c.volume ? 0 : 16, state_shift = c.volume ? 28 : 24;
        put(voice_at(k_v, attack), c.attack_word);
        put(voice_at(k_v, decay), c.decay_word);
        put(voice_at(k_v, release), c.release_word);
        put(voice_at(k_v, level), c.level << 24 | 0x123);
        // The other envelope's half and nibble must survive every step.
        put(voice_at(k_v, env_counters), c.counter << counter_shift | 0x5555u << (16 - counter_shift));
        put(voice_at(k_v, voice_state), c.state << state_shift | 0x3u << (52 - state_shift) | k_state_active);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const env_step& s = c.steps[i];
            const float got = c.volume ? voice_step_envelope(state, k_v, env_vol_a, env_vol_b, env_vol_release, cbo,
                                                             0x0000FFFF, 0xF0000000)
                                       : voice_step_envelope(state, k_v, env_mod_a, env_mod_b, env_mod_c, ebo,
                                                             0xFFFF0000, 0x0F000000);
            EXPECT_NEAR(got, s.returned, 1e-5) << "step " << i;
            EXPECT_EQ(word(voice_at(k_v, level)), s.level << 24 | 0x123) << "step " << i;
            EXPECT_EQ(word(voice_at(k_v, env_counters)), s.counter << counter_shift | 0x5555u << (16 - counter_shift))
                << "step " << i;
            EXPECT_EQ(word(voice_at(k_v, voice_state)),
                      s.state << state_shift | 0x3u << (52 - state_shift) | k_state_active)
                << "step " << i;
        }
    }
}

// The volume envelope's state 7 turns the voice off; an unknown state is
// reported and silent.
TEST_F(Unit, EnvelopeEndAndUnknownState) {
    put(voice_at(k_v, voice_state), k_env_released << 28 | k_state_active);
    EXPECT_EQ(voice_step_envelope(state, k_v, env_vol_a, env_vol_b, env_vol_release, cbo, 0xFFFF, 0xF0000000), 0.0f);
    EXPECT_FALSE(word(voice_at(k_v, voice_state)) & k_state_active);
    EXPECT_TRUE(notified(k_v, 0));
    put(voice_at(k_v, voice_state), 9u << 28 | k_state_active);
    vlyn_test::stderr_capture err;
    EXPECT_EQ(voice_step_envelope(state, k_v, env_vol_a, env_vol_b, env_vol_release, cbo, 0xFFFF, 0xF0000000), 0.0f);
    EXPECT_NE(err.finish().find("[APU] Unknown envelope state 0x9\n"), std::string::npos);
    EXPECT_TRUE(word(voice_at(k_v, voice_state)) & k_state_active);
}

// An unknown state repeats on every frame for as long as the record holds
// it (1,500 times a second for one voice): only the first few reports are
// printed.
TEST_F(FreshUnit, AnUnknownEnvelopeStateIsReportedWithinABudget) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the budget is the process's
    state = prepare();
    put(voice_at(k_v, voice_state), 12u << 28 | k_state_active);
    vlyn_test::stderr_capture err;
    for (int frame = 0; frame < 3000; frame++)
        voice_step_envelope(state, k_v, env_vol_a, env_vol_b, env_vol_release, cbo, 0xFFFF, 0xF0000000);
    const std::string text = err.finish();
    std::string lines;
    for (int i = 0; i < 8; i++) lines += "[APU] Unknown envelope state 0xc\n";
    EXPECT_EQ(text, lines);
}

// A ramp read at several steps crosses the 128-frame refills and the
// frame boundaries without a repeated or skipped source frame: output k
// is source position k x step.
TEST_F(Unit, ResamplerRunsContinuously) {
    for (const int16_t pitch_value : {int16_t(0), int16_t(-4096), int16_t(4096), int16_t(7000), int16_t(-10000)}) {
        SCOPED_TRACE(pitch_value);
        state = prepare();
        empty_lists();
        fill_buffer(30000, [](uint32_t i) { return int(i); });
        voice_form v;
        v.pitch = pitch_value;
        v.ebo = 29999;
        start_voice(v);
        const double step = std::exp2(double(pitch_value) / 4096.0);
        for (int frame = 0; frame < 40; frame++) {
            mcpx_mix_bins bins{};
            mcpx_apu_vp_frame(state, bins);
            for (int j = 0; j < 32; j++) {
                const double k = 32.0 * frame + j;
                ASSERT_NEAR(double(bins[0][j]) * 32768.0, k * step, 0.02 * (1 + k * step / 4096.0))
                    << "frame " << frame << " sample " << j;
                ASSERT_EQ(bins[1][j], bins[0][j]);
            }
        }
    }
}

// The clamp of the step: 2^(32767/4096) is about 256, 64 source frames are
// consumed per output frame; 2^(-32768/4096) about 1/256, 1/64.
TEST_F(Unit, ResamplerStepIsClamped) {
    for (const auto& [pitch_value, step] : {std::pair<int16_t, double>{32767, 64.0}, {-32768, 1.0 / 64.0}}) {
        state = prepare();
        empty_lists();
        fill_buffer(60000, [](uint32_t i) { return int(i / 2); });
        voice_form v;
        v.pitch = pitch_value;
        v.ebo = 59999;
        start_voice(v);
        mcpx_mix_bins bins{};
        mcpx_apu_vp_frame(state, bins);
        EXPECT_NEAR(double(bins[0][31]) * 32768.0, std::floor(31 * step) / 2.0, 0.51) << pitch_value;
    }
}

// A stream whose slot B the game empties after slot A ended on it (a
// successor once, none when the fetch comes to it) runs dry mid-frame: it
// ends that frame on its last sample, then silence; once refilled, the next
// frame first plays the frames it owes.
TEST_F(Unit, ResamplerOwesFramesAcrossAStarvedStream) {
    empty_lists();
    for (uint32_t i = 0; i < 128; i++) put16(k_data + 2 * i, int16_t(1000 + i));
    for (uint32_t i = 0; i < 50; i++) put16(k_data + 0x400 + 2 * i, int16_t(2000 + i));
    put(k_ssl, k_data);
    put(k_ssl + 4, 128 | 1 << 16);
    put(k_ssl + 8, k_data + 0x400);
    put(k_ssl + 12, 50 | 1 << 16);
    voice_form v;
    v.fmt = k_mono16 | k_cfg_stream | k_cfg_persist;
    start_voice(v);
    method(0x2F8, k_v);
    method(0x320, 0 << 8 | 1);  // slot A: the 128 frames, the first refill's whole
    method(0x35C, 1 << 8 | 1);  // slot B: the 50 frames
    mcpx_mix_bins bins{};
    mcpx_apu_vp_frame(state, bins);
    for (int j = 0; j < 32; j++) EXPECT_EQ(bins[0][j] * 32768.0f, float(1000 + j));
    EXPECT_TRUE(notified(k_v, 0));  // slot A done, slot B next
    method(0x35C, 1 << 8 | 0);      // the game takes slot B back
    for (int frame = 1; frame < 3; frame++) {
        std::memset(bins, 0, sizeof bins);
        mcpx_apu_vp_frame(state, bins);
        for (int j = 0; j < 32; j++) EXPECT_EQ(bins[0][j] * 32768.0f, float(1000 + 32 * frame + j));
    }
    std::memset(bins, 0, sizeof bins);
    mcpx_apu_vp_frame(state, bins);
    for (int j = 0; j < 30; j++) EXPECT_EQ(bins[0][j] * 32768.0f, float(1096 + j)) << j;
    EXPECT_EQ(bins[0][30] * 32768.0f, 1127.0f);  // the last sample read ends the frame
    EXPECT_EQ(bins[0][31], 0.0f);
    EXPECT_TRUE(notified(k_v, 1));  // slot B empty (persist)
    EXPECT_TRUE(word(voice_at(k_v, voice_state)) & k_state_active);
    method(0x35C, 1 << 8 | 1);  // slot B: the 50 frames at 2000
    std::memset(bins, 0, sizeof bins);
    mcpx_apu_vp_frame(state, bins);
    EXPECT_EQ(bins[0][0] * 32768.0f, 1127.0f);  // owed
    for (int j = 1; j < 32; j++) EXPECT_EQ(bins[0][j] * 32768.0f, float(2000 + j - 1)) << j;
}

// The eight slots: bins from vbin and cfg_fmt, volumes from vol_a-vol_c,
// headroom per bin, even slots on the left channel and odd on the right of
// a stereo voice; voices 0-63 send slots 0-3 to the HRTF bins with the HRTF
// headroom.
TEST_F(Unit, SlotsBinsAndGains) {
    struct row {
        uint32_t voice;
        double bins[12];
    };
    const double l = 0.5, r = -0.25;
    const row rows[] = {
        {70, {l, r * 0.1, 0, r / 8, l, r, l * 0.01, r, 0, 0, 0, 0}},
        {10, {0, 0, 0, 0, l, r, l * 0.01, r, l / 2, r * 0.1 / 2, 0, r / 2}},
        {64, {l, r * 0.1, 0, r / 8, l, r, l * 0.01, r, 0, 0, 0, 0}},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.voice);
        state = prepare();
        empty_lists();
        for (uint32_t i = 0; i < 2048; i++) put16(k_data + 2 * i, i % 2 ? -8192 : 16384);
        map_pages(k_data, 1);
        method(0x20C, 3);           // bin 3: headroom 3
        method(0x22C, 5);           // bin 11: headroom 5, not used by the HRTF slots
        method(0x2C0, 0x0B0A0908);  // HRTF bins 8, 9, 10, 11
        method(0x280, 1);           // HRTF headroom 1
        voice_form v;
        v.voice = rw.voice;
        v.fmt = pcm_fmt(1, 1, true, 1) | 6 | 7 << 5 | k_cfg_loop;
        v.vbin = 0 | 1 << 5 | 2 << 10 | 3 << 16 | 4 << 21 | 5u << 26;
        v.vol_a = 1280u << 20;  // slot 0: 0, slot 1: 1280
        v.vol_b = 4095u << 4;   // slot 2 silent, slot 3: 0
        v.vol_c = 0xA;          // slots 4, 5: 0; slot 6: 0xA00 = 2560; slot 7: 0
        v.ebo = 1023;
        start_voice(v);
        mcpx_mix_bins bins{};
        mcpx_apu_vp_frame(state, bins);
        for (int b = 0; b < 12; b++)
            for (int j = 0; j < 32; j++) ASSERT_NEAR(bins[b][j], rw.bins[b], 1e-6) << "bin " << b << " sample " << j;
        for (int b = 12; b < 32; b++) EXPECT_EQ(bins[b][0], 0.0f) << b;
    }
}

// The walk: lists 1, 2, 3 in order through next_voice, the list registers
// left at the end, the idle-voice trap for a voice that is off, a paused
// voice untouched, and the limits on a looped chain and on a voice number
// past the last voice.
TEST_F(Unit, WalkAndIdleVoiceTrap) {
    empty_lists();
    fill_buffer(4096, [](uint32_t) { return 1000; });
    voice_form v;
    v.ebo = 4095;
    v.fmt |= k_cfg_loop;
    for (uint32_t voice : {70u, 71u}) {
        v.voice = voice;
        start_voice(v);  // list 1: 71, 70
    }
    v.voice = 72;
    v.list = 2;
    start_voice(v);
    method(0x140, 1 << 18 | 72);  // paused
    v.voice = 73;
    start_voice(v);  // list 2: 73, 72
    method(0x128, 73);
    put(voice_at(72, env_counters), 0x00050007);
    put(voice_at(72, cbo), 0xFF000010);
    const uint32_t other = g_apu_fe_other.load();

    struct row {
        uint32_t fectl, trap_ctl;
        bool trapped;
        uint32_t fectl_after;
    };
    for (const row& r : {row{0, 0, true, 0}, row{0, 0x8000, true, 0xFE0}, row{0x80, 0x8000, false, 0x80}}) {
        set_reg(FECTL, r.fectl);
        set_reg(FE_TRAP_CTL, r.trap_ctl);
        set_reg(FE_METHOD, 0);
        const uint32_t before = g_apu_fe_other.load();
        mcpx_mix_bins bins{};
        mcpx_apu_vp_frame(state, bins);
        EXPECT_NEAR(bins[0][5], 2 * 1000.0f / 32768.0f, 1e-6);  // voices 70 and 71
        EXPECT_EQ(reg(FE_METHOD), r.trapped ? 0x8000u : 0u);
        if (r.trapped) {
            EXPECT_EQ(reg(FE_PARAM), 73u);
        }
        EXPECT_EQ(reg(FECTL), r.fectl_after);
        EXPECT_EQ(g_apu_fe_other.load(), before + (r.trapped ? 1 : 0));
    }
    EXPECT_EQ(g_apu_fe_other.load(), other + 2);
    for (const voice_list_row& list : voice_list_regs) EXPECT_EQ(reg(list.cur), 0xFFFFu);
    EXPECT_EQ(reg(LIST1_NEXT), 0xFFFFu);
    EXPECT_EQ(reg(LIST2_NEXT), 0xFFFFu);
    EXPECT_EQ(reg(LIST3_NEXT), 0u);  // an empty list: nothing walked
    EXPECT_EQ(word(voice_at(72, env_counters)), 0x00050007u);
    EXPECT_EQ(word(voice_at(72, cbo)), 0xFF000010u);

    // A chain that loops on itself is walked 256 times and ends; a link to
    // voice 0x1234 ends its list.
    set_reg(FECTL, 0);
    recomp_store16(voice_at(70, next_voice), 71);  // 71 -> 70 -> 71 ...
    recomp_store16(voice_at(73, next_voice), 0x1234);
    const uint64_t seen = g_apu_voices_seen.load();
    mcpx_mix_bins bins{};
    mcpx_apu_vp_frame(state, bins);
    EXPECT_EQ(reg(LIST1_CUR), 71u);  // 256 voices walked, the next one not
    EXPECT_EQ(reg(LIST2_CUR), 0x1234u);
    EXPECT_GT(g_apu_voices_seen.load(), seen);
    EXPECT_NEAR(bins[0][0], 256 * 1000.0f / 32768.0f, 1e-4);
}

// A multipass voice in list 3 reads bin 2 as lists 1 and 2 filled it in the
// same frame; with cfg_fmt bit 26 the bin is cleared after it is read.
TEST_F(Unit, MultipassReadsABinOfTheFrame) {
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear);
        state = prepare();
        empty_lists();
        fill_buffer(4096, [](uint32_t i) { return int(i); });
        voice_form v;
        v.vbin = 2;  // slot 0 on bin 2
        v.vol_a = vol_a_of(0, 4095);
        v.ebo = 4095;
        start_voice(v);
        voice_form m;
        m.voice = 71;
        m.list = 3;
        m.fmt = k_cfg_multipass | 2 << 16 | (clear ? k_cfg_clear_bin : 0);
        m.vol_a = vol_a_of(0, 1280);
        start_voice(m);
        mcpx_mix_bins bins{};
        mcpx_apu_vp_frame(state, bins);
        for (int j = 0; j < 32; j++) {
            EXPECT_EQ(bins[0][j], float(j) / 32768.0f);
            EXPECT_NEAR(bins[1][j], float(j) / 32768.0f * 0.1f, 1e-7);
            EXPECT_EQ(bins[2][j], clear ? 0.0f : float(j) / 32768.0f);
        }
    }
}

}  // namespace

namespace {

using namespace apu_test;

// Without the resampler every voice plays one source frame per output
// frame whatever its pitch, and the fetch repeats across the end of a
// looped buffer within the frame.
TEST_F(FreshUnit, NoResampleFetchesStraight) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_APU_NO_RESAMPLE", "", 1);
    state = prepare();
    empty_lists();
    fill_buffer(40, [](uint32_t i) { return int(100 * i); });
    voice_form v;
    v.pitch = 4096;
    v.ebo = 39;
    v.fmt |= k_cfg_loop;
    start_voice(v);
    for (int frame = 0; frame < 3; frame++) {
        mcpx_mix_bins bins{};
        mcpx_apu_vp_frame(state, bins);
        for (int j = 0; j < 32; j++)
            EXPECT_EQ(bins[0][j] * 32768.0f, float(100 * ((32 * frame + j) % 40))) << frame << " " << j;
    }
}

}  // namespace

namespace {

using namespace apu_test;

// A voice record that runs past the end of the window is read field by
// field through the accessors, so each field follows the address rule on
// its own: those past the end wrap to the window's start.
TEST_F(Unit, RecordPastTheWindowsEndIsReadFieldByField) {
    empty_lists();
    fill_buffer(4096, [](uint32_t) { return 1000; });
    constexpr uint32_t record = 0x83FFFFC0, wrapped = 0x80000000 - 64;  // fields from +64 on
    set_reg(VOICE_BASE, record);
    set_reg(LIST1_TOP, 0);
    put(record + vbin, 0 | 1 << 5);
    put(record + cfg_fmt, k_mono16 | k_cfg_loop);
    put(record + ba, 0);
    put(wrapped + voice_state, k_state_active);
    put(wrapped + cbo, 0);
    put(wrapped + ebo, 4095);
    put(wrapped + vol_a, vol_a_of(0, 4095));
    put(wrapped + vol_b, k_silent_b);
    put(wrapped + vol_c, k_silent_c);
    recomp_store16(wrapped + next_voice, 0xFFFF);
    mcpx_mix_bins bins{};
    mcpx_apu_vp_frame(state, bins);
    EXPECT_EQ(reg(LIST1_CUR), 0xFFFFu);
    EXPECT_EQ(word(wrapped + cbo) & k_offset_mask, 128u);  // the first refill
    for (int j = 0; j < 32; j++) EXPECT_EQ(bins[0][j] * 32768.0f, 1000.0f) << j;
    std::memset(xbox_GetMemoryOffset() + 0x80000000u, 0, 128);
}

}  // namespace
