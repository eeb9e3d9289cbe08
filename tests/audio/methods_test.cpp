// The voice processor's methods against guest memory: each method with its
// data and what it changes in the voice records, the list registers and
// the unit's tables; the bounds on voices and HRTF entries from the guest.
#include "tests/audio/apu_space.h"

#include <string>

namespace {

using namespace apu_test;

constexpr uint32_t k_voice = 2;  // the current voice of the table

uint32_t notify_at(uint32_t voice, uint32_t index) { return k_notify + 32 + 64 * voice + 16 * index; }

// The current voice's record words: (method, data, word before) -> word
// after, at the field's offset.
TEST_F(Unit, VoiceWordMethods) {
    struct row {
        uint32_t method, data, field, before, after;
    };
    const row rows[] = {
        {0x300, 0x11111111, vbin, 0, 0x11111111},
        {0x304, 0x22222222, cfg_fmt, 0, 0x22222222},
        {0x308, 0x33333333, env_vol_a, 0, 0x33333333},
        {0x30C, 0x44444444, env_vol_b, 0, 0x44444444},
        {0x310, 0x55555555, env_mod_a, 0, 0x55555555},
        {0x314, 0x66666666, env_mod_b, 0, 0x66666666},
        {0x318, 0x77777777, env_mod_c, 0, 0x77777777},
        {0x360, 0x88888888, vol_a, 0, 0x88888888},
        {0x364, 0x99999999, vol_b, 0, 0x99999999},
        {0x368, 0xAAAAAAAA, vol_c, 0, 0xAAAAAAAA},
        {0x36C, 0xBBBBBBBB, env_vol_release, 0, 0xBBBBBBBB},
        {0x374, 0xCCCCCCCC, filter_a, 0, 0xCCCCCCCC},
        {0x378, 0xDDDDDDDD, filter_b, 0, 0xDDDDDDDD},
        {0x31C, 0xABCD1234, hrtf_handle, 0xFFFF0000, 0xFFFF1234},  // u16 at +28
        {0x37C, 0xF000ABCD, next_voice, 0x00000003, 0xF0000003},   // pitch: the high half at +126
        {0x3A0, 0x12345678, ba, 0xEE000000, 0xEE345678},           // bits 24-31 stay
        {0x3A4, 0x12345678, loop_start, 0xEE000000, 0xEE345678},
        {0x3D8, 0x12345678, cbo, 0xEE000000, 0xEE345678},  // the envelope level stays
        {0x3DC, 0x12345678, ebo, 0xEE000000, 0xEE345678},
    };
    set_reg(0x1110, 0x00010000 | k_voice);  // FE_VOICE: only the low 16 bits name the voice
    method(0x2F8, k_voice);
    EXPECT_EQ(reg(FE_VOICE), k_voice);
    for (const row& r : rows) {
        put(voice_at(k_voice, r.field), r.before);
        method(r.method, r.data);
        EXPECT_EQ(word(voice_at(k_voice, r.field)), r.after) << std::hex << r.method;
        EXPECT_EQ(reg(FE_METHOD), r.method);
        EXPECT_EQ(reg(FE_PARAM), r.data);
    }
}

// The unit's own tables and the registers the methods set.
TEST_F(Unit, TableMethods) {
    method(0x120, 0x00020005);
    EXPECT_EQ(reg(FE_INSERT_AFTER), 0x00020005u);
    method(0x190, 3);
    EXPECT_EQ(state->ssl_index, 3u);
    method(0x204, 0xFF);
    method(0x27C, 0x0A);
    EXPECT_EQ(state->bin_headroom[1], 7);
    EXPECT_EQ(state->bin_headroom[31], 2);
    method(0x280, 0x0D);
    EXPECT_EQ(state->hrtf_headroom, 5);
    method(0x2C0, 0xFF1F2101);
    EXPECT_EQ(state->hrtf_bins[0], 1);
    EXPECT_EQ(state->hrtf_bins[1], 1);
    EXPECT_EQ(state->hrtf_bins[2], 0x1F);
    EXPECT_EQ(state->hrtf_bins[3], 0x1F);
    method(0x2F8, 7);
    method(0x320, 0x00123405);
    method(0x35C, 0x000010FF);
    EXPECT_EQ(state->ssl_slots[7].slot[0].base, 0x1234u);
    EXPECT_EQ(state->ssl_slots[7].slot[0].count, 5);
    EXPECT_EQ(state->ssl_slots[7].slot[1].base, 0x10u);
    EXPECT_EQ(state->ssl_slots[7].slot[1].count, 0xFF);
    method(0x2FC, 1);
    EXPECT_EQ(state->voice_locks[0].load() >> 7 & 1, 1u);
    method(0x2FC, 0);
    EXPECT_EQ(state->voice_locks[0].load(), 0u);
    // The SSL table at SSL_BASE + the method's offset + 8 x the SSL index.
    method(0x604, 0xA5A5A5A5);
    EXPECT_EQ(word(k_ssl + 4 + 24), 0xA5A5A5A5u);
    method(0x800, 0x5A5A5A5A);
    EXPECT_EQ(word(k_ssl + 0x200 + 24), 0x5A5A5A5Au);
    // SGE entries with bits 0-11 cleared.
    method(0x804, 2);
    method(0x808, 0x01234567);
    EXPECT_EQ(word(k_sge + 16), 0x01234000u);
    method(0x1800, 5);
    method(0x1808, 0x89ABCDEF);
    EXPECT_EQ(word(k_sge + 40), 0x89ABC000u);
    EXPECT_EQ(word(k_sge + 16), 0x01234000u);
}

TEST_F(Unit, UnknownMethodsOnlyCount) {
    const uint32_t total = g_apu_fe_total, other = g_apu_fe_other, cfg = g_apu_fe_cfg;
    std::vector<uint8_t> before(xbox_GetMemoryOffset() + k_voices, xbox_GetMemoryOffset() + k_voices + k_scratch_size);
    method(0x3E0, 0x12345678);  // in the voice-record range, but no method
    method(0x1000, 0x1);
    EXPECT_EQ(g_apu_fe_total, total + 2);
    EXPECT_EQ(g_apu_fe_cfg, cfg + 1);
    EXPECT_EQ(g_apu_fe_other, other + 1);
    EXPECT_EQ(reg(FE_METHOD), 0x1000u);
    EXPECT_EQ(reg(FE_PARAM), 1u);
    EXPECT_EQ(0, memcmp(before.data(), xbox_GetMemoryOffset() + k_voices, before.size()));
    EXPECT_EQ(reg(ISTS), 0u);
}

TEST_F(Unit, IdleVoiceTrapObeysTrapControl) {
    method(0x8000, 9);
    EXPECT_EQ(reg(FECTL), 0u);
    set_reg(FE_TRAP_CTL, 0x8000);
    method(0x8000, 9);
    EXPECT_EQ(reg(FECTL), 0xFE0u);
    EXPECT_EQ(reg(FE_METHOD), 0x8000u);
    EXPECT_EQ(reg(FE_PARAM), 9u);
}

TEST_F(Unit, HrtfCoefficientsUnpack) {
    method(0x160, 4);
    method(0x400, 0x80C07F40);  // left[0] 0x40, right[0] 0x7F, left[1] 0xC0, right[1] 0x80
    method(0x438, 0x01020304);  // k = 14
    method(0x43C, 0xFE00FF81);  // left[30] 0x81, right[30] 0xFF, ITD -512
    const hrtf_entry& e = state->hrtf[4];
    EXPECT_FLOAT_EQ(e.left[0], 0.5f);
    EXPECT_FLOAT_EQ(e.right[0], 127.0f / 128);
    EXPECT_FLOAT_EQ(e.left[1], -0.5f);
    EXPECT_FLOAT_EQ(e.right[1], -1.0f);
    EXPECT_FLOAT_EQ(e.left[28], 4.0f / 128);
    EXPECT_FLOAT_EQ(e.right[28], 3.0f / 128);
    EXPECT_FLOAT_EQ(e.left[29], 2.0f / 128);
    EXPECT_FLOAT_EQ(e.right[29], 1.0f / 128);
    EXPECT_FLOAT_EQ(e.left[30], -127.0f / 128);
    EXPECT_FLOAT_EQ(e.right[30], -1.0f / 128);
    EXPECT_FLOAT_EQ(e.itd, -1.0f);
    // Latched into voices 0-63 only, and not for handle 0xFFFF.
    method(0x2F8, 10);
    method(0x31C, 4);
    EXPECT_FLOAT_EQ(state->voice_host[10].hrtf_target.left[0], 0.5f);
    EXPECT_FLOAT_EQ(state->voice_host[10].hrtf_target.itd, -1.0f);
    method(0x2F8, 64);
    method(0x31C, 4);
    EXPECT_FLOAT_EQ(state->voice_host[64].hrtf_target.left[0], 0.0f);
    method(0x2F8, 11);
    method(0x31C, 0xFFFF);
    EXPECT_FLOAT_EQ(state->voice_host[11].hrtf_target.left[0], 0.0f);
}

TEST_F(Unit, VoiceOnPushesAtTheHeadOfAList) {
    put(voice_at(5, env_vol_a), 0x00007000);  // delay 7
    put(voice_at(5, env_mod_b), 0x00009000);
    put(voice_at(5, cbo), 0xAB123456);
    put(voice_at(5, env_counters), 0xFFFFFFFF);
    apu_reg_set(state, LIST1_TOP, 0xFFFF);
    state->voice_host[5].fill = 9;
    state->voice_host[5].phase = 0.5f;
    state->voice_host[5].primed = 1;
    state->ssl_slots[5].current = 1;
    state->ssl_slots[5].segment = 3;
    method(0x120, 0x10000);
    vlyn_test::stderr_capture err;
    method(0x124, 0x12000005);
    method(0x124, 0x12000006);  // the next one goes in front of it
    const std::string text = err.finish();
    EXPECT_EQ(reg(LIST1_TOP), 6u);
    EXPECT_EQ(word(voice_at(5, next_voice)) & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(word(voice_at(6, next_voice)) & 0xFFFF, 5u);
    EXPECT_EQ(word(voice_at(5, voice_state)), 0x12000000u | k_state_active);
    EXPECT_EQ(word(voice_at(5, env_counters)), 0x0000u | 7 * 16);  // delay x 16; attack from 0
    EXPECT_EQ(word(voice_at(5, cbo)), 0xAB000000u);
    EXPECT_EQ(state->voice_host[5].fill, 0);
    EXPECT_EQ(state->voice_host[5].phase, 0.0f);
    EXPECT_EQ(state->voice_host[5].primed, 0);
    EXPECT_EQ(state->ssl_slots[5].current, 0);
    EXPECT_EQ(state->ssl_slots[5].segment, 0);
    EXPECT_EQ(state->voice_locks[0].load(), 0u);  // the bracket's bit is gone again
    EXPECT_NE(text.find("  [VOICE] on 5: CFG_FMT=0x00000000 data_type=0 (buffer) loop=0\n"), std::string::npos) << text;
}

TEST_F(Unit, VoiceOnStartsEnvelopesByState) {
    struct row {
        uint32_t data, counters;
    };
    put(voice_at(3, env_vol_a), 0x00002000);  // delay 2
    put(voice_at(3, env_vol_b), 0x00004000);  // hold 4
    put(voice_at(3, env_mod_a), 0x00005000);
    put(voice_at(3, env_mod_b), 0x00006000);
    const row rows[] = {
        {0x31000003, 0x00500040}, {0x13000003, 0x00600020}, {0x22000003, 0x00000000}, {0x50000003, 0x12345678}};
    put(voice_at(3, cfg_fmt), k_cfg_stream | k_cfg_loop);
    vlyn_test::stderr_capture err;
    for (const row& r : rows) {
        put(voice_at(3, env_counters), 0x12345678);
        method(0x124, r.data);
        EXPECT_EQ(word(voice_at(3, env_counters)), r.counters) << std::hex << r.data;
        EXPECT_EQ(word(voice_at(3, voice_state)), (r.data & 0xFF000000) | k_state_active);
    }
    EXPECT_NE(err.finish().find("  [VOICE] on 3: CFG_FMT=0x03000000 data_type=1 (STREAM) loop=1\n"), std::string::npos);
}

TEST_F(Unit, VoiceOnInsertsAfterAVoice) {
    put(voice_at(3, next_voice), 0x0009);
    method(0x120, 0x00000003);
    vlyn_test::stderr_capture quiet;
    method(0x124, 0x00000007);
    EXPECT_EQ(word(voice_at(3, next_voice)) & 0xFFFF, 7u);
    EXPECT_EQ(word(voice_at(7, next_voice)) & 0xFFFF, 9u);
}

TEST_F(Unit, VoiceOffNotifiesAndStaysLinked) {
    put(voice_at(4, cfg_fmt), k_cfg_stream);
    put(voice_at(4, voice_state), k_state_active | k_state_paused);
    put(voice_at(4, next_voice), 0x0002);
    state->ssl_slots[4].current = 1;
    const uint64_t offs = g_apu_voice_offs, notes = g_apu_notifies;
    method(0x128, 4);
    EXPECT_EQ(word(voice_at(4, voice_state)), k_state_paused);
    EXPECT_EQ(word(voice_at(4, next_voice)) & 0xFFFF, 2u);
    EXPECT_EQ(word(notify_at(4, 1) + 12), 0x01010000u);
    EXPECT_EQ(word(notify_at(4, 0) + 12), 0u);
    EXPECT_EQ(reg(ISTS), 0x60u);
    EXPECT_EQ(g_apu_voice_offs, offs + 1);
    EXPECT_EQ(g_apu_notifies, notes + 1);
    // A buffer voice notifies with index 0.
    method(0x128, 6);
    EXPECT_EQ(word(notify_at(6, 0) + 12), 0x01010000u);
}

TEST_F(Unit, ReleaseAndPause) {
    put(voice_at(8, env_vol_release), 0xFFFFF003);
    put(voice_at(8, env_mod_c), 0x00030005);
    put(voice_at(8, voice_state), 0x21000000 | k_state_active);
    method(0x12C, 8);
    EXPECT_EQ(word(voice_at(8, env_counters)), 0x00500030u);
    EXPECT_EQ(word(voice_at(8, voice_state)), 0x66000000u | k_state_active);
    method(0x140, 0x00040008);
    EXPECT_EQ(word(voice_at(8, voice_state)), 0x66000000u | k_state_active | k_state_paused);
    method(0x140, 0x00000008);
    EXPECT_EQ(word(voice_at(8, voice_state)), 0x66000000u | k_state_active);
    // Locked by the game: the work runs without the bracket, and the bit stays.
    method(0x2F8, 8);
    method(0x2FC, 1);
    method(0x12C, 8);
    EXPECT_EQ(state->voice_locks[0].load(), uint64_t(1) << 8);
}

// Voices from 256 and HRTF entries from 128 lie outside the unit's tables:
// such methods count and change nothing, neither in the host tables nor in
// guest memory past the 256 records.
TEST_F(Unit, OutOfRangeVoicesAndEntriesChangeNothing) {
    uint8_t* const guest = xbox_GetMemoryOffset();
    // Voice 0x100's record lies right after the 256 records; voice 0xFFFE's
    // 8 MB on, in memory of its own.
    const uint32_t far = voice_at(0xFFFE, 0);
    std::memset(guest + far, 0, k_voice_record_size);
    const uint32_t ssl_index = state->ssl_index;
    method(0x804, 0x77);
    const std::vector<uint8_t> before(guest + k_voices, guest + k_voices + k_scratch_size);
    const uint32_t total = g_apu_fe_total;
    vlyn_test::stderr_capture err;
    for (uint32_t voice : {0x100u, 0xFFFEu}) {
        method(0x120, 0x10000);
        for (uint32_t m : {0x124u, 0x128u, 0x12Cu, 0x140u}) method(m, 0xF0040000 | voice);
        method(0x120, voice);
        method(0x124, 0x12000001);  // a valid voice linked after an invalid one: no link
        method(0x2F8, voice);
        for (uint32_t m : {0x2FCu, 0x300u, 0x31Cu, 0x320u, 0x35Cu, 0x37Cu, 0x3D8u}) method(m, 0xFFFFFFFF);
    }
    method(0x160, 128);
    method(0x400, 0x7F7F7F7F);
    method(0x43C, 0x7F7F7F7F);
    method(0x2F8, 1);
    method(0x31C, 0x0080);  // latching entry 128 into voice 1
    (void)err.finish();
    EXPECT_GT(g_apu_fe_total, total + 20);
    std::vector<uint8_t> after(guest + k_voices, guest + k_voices + k_scratch_size);
    // Voice 1 itself was turned on and got its handle; nothing else moved.
    std::memset(after.data() + (voice_at(1, 0) - k_voices), 0, k_voice_record_size);
    EXPECT_EQ(0, memcmp(before.data(), after.data(), after.size()));
    for (size_t i = 0; i < k_voice_record_size; i++) EXPECT_EQ(guest[far + i], 0) << i;
    EXPECT_EQ(reg(LIST1_TOP), 0u);
    EXPECT_EQ(state->ssl_index, ssl_index);
    EXPECT_EQ(state->sge_index, 0x77u);
    EXPECT_EQ(state->voice_locks[0].load() | state->voice_locks[1].load() | state->voice_locks[2].load() |
                  state->voice_locks[3].load(),
              0u);
    EXPECT_FLOAT_EQ(state->voice_host[1].hrtf_target.left[0], 0.0f);
    for (const hrtf_entry& e : state->hrtf) EXPECT_FLOAT_EQ(e.left[0], 0.0f);
}

}  // namespace
