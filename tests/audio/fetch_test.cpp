// The sample fetch against guest memory: PCM of every sample size and
// container, IMA ADPCM blocks worked out by hand, the page table, the end
// of a buffer's data and a stream's segments and slots, and hostile
// records that must read silence without a host fault.
#include "tests/audio/reference.h"
#include "tests/audio/voice_setup.h"
#include "tools/audio_writer.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace {

using namespace apu_test;

constexpr uint32_t k_v = 70;

// A buffer voice's record written directly (the fetch reads it as it is).
void buffer_voice(uint32_t fmt, uint32_t cbo_word, uint32_t ebo_word, uint32_t extra_state = 0) {
    put(voice_at(k_v, cfg_fmt), fmt);
    put(voice_at(k_v, ba), 0);
    put(voice_at(k_v, cbo), cbo_word);
    put(voice_at(k_v, ebo), ebo_word);
    put(voice_at(k_v, voice_state), k_state_active | extra_state);
}

// One frame's conversion: (format, bytes at the frame) -> (left, right).
TEST_F(Unit, PcmFramesConvert) {
    struct row {
        uint32_t fmt;
        std::vector<uint8_t> bytes;
        float left, right;
    };
    const row rows[] = {
        {pcm_fmt(0, 0, true, 1), {0x80, 0xFF}, 0.0f, 127.0f / 128.0f},
        {pcm_fmt(0, 0, false, 0), {0x00}, -1.0f, -1.0f},
        {pcm_fmt(1, 1, false, 0), {0x00, 0x40}, 0.5f, 0.5f},
        {pcm_fmt(1, 1, true, 1), {0x00, 0x80, 0xFF, 0x7F}, -1.0f, 32767.0f / 32768.0f},
        {pcm_fmt(2, 3, false, 0), {0x00, 0x00, 0x40, 0x00}, 0.5f, 0.5f},
        {pcm_fmt(2, 3, false, 0), {0x00, 0x00, 0x40, 0x12}, 0.5f, 0.5f},  // the container's top byte is no sample
        {pcm_fmt(2, 3, false, 0), {0x00, 0x00, 0x80, 0x00}, -1.0f, -1.0f},
        {pcm_fmt(3, 3, true, 1), {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80}, 1.0f, -1.0f},
    };
    map_pages(k_data, 1);
    for (const row& r : rows) {
        for (size_t i = 0; i < r.bytes.size(); i++) put8(k_data + uint32_t(i), r.bytes[i]);
        buffer_voice(r.fmt, 0, 5);
        float out[1][2] = {{9, 9}};
        EXPECT_EQ(voice_get_samples(state, k_v, out, 1), 1) << std::hex << r.fmt;
        EXPECT_FLOAT_EQ(out[0][0], r.left) << std::hex << r.fmt;
        EXPECT_FLOAT_EQ(out[0][1], r.right) << std::hex << r.fmt;
    }
}

// Frame positions step by the stride, container bytes x (samples per block
// field + 1), and go through the page table page by page.
TEST_F(Unit, BufferOffsetsGoThroughThePageTable) {
    put(k_sge + 8, 0x80345000);
    EXPECT_EQ(get_data_ptr(k_sge, 0x1234), 0x80345234u);
    EXPECT_EQ(get_data_ptr(k_sge, 0x0FFF), 0x00000FFFu);  // entry 0 is empty: page 0 as the table says
    // Pages out of order: page 0 of the buffer at data + 4 KB, page 1 at data.
    method(0x804, 0);
    method(0x808, k_data + 0x1000 + 0x123);  // the low 12 bits are dropped
    method(0x804, 1);
    method(0x808, k_data);
    put16(k_data + 0x1000 + 0xFFC, 1000);  // frame 0x3FF of the buffer (stride 4)
    put16(k_data + 0x000, 2000);           // frame 0x400: the next page
    buffer_voice(pcm_fmt(1, 1, false, 1), 0x3FF, 0x500);
    float out[2][2];
    ASSERT_EQ(voice_get_samples(state, k_v, out, 2), 2);
    EXPECT_FLOAT_EQ(out[0][0], 1000.0f / 32768.0f);
    EXPECT_FLOAT_EQ(out[1][0], 2000.0f / 32768.0f);
    // A stereo 32-bit frame of stride 12 at offset 0xFFC: its left sample
    // ends page 0, its right one begins page 1.
    put(k_data + 0x1000 + 0xFFC, 0x40000000);
    put(k_data + 0x000, 0xC0000000);
    put(k_data + 0x1000 + 0xFF0, 0x20000000);  // frame 340, wholly in page 0
    put(k_data + 0x1000 + 0xFF4, 0x10000000);
    buffer_voice(pcm_fmt(3, 3, true, 2), 340, 0x500);
    ASSERT_EQ(voice_get_samples(state, k_v, out, 2), 2);
    EXPECT_FLOAT_EQ(out[0][0], 0.25f);
    EXPECT_FLOAT_EQ(out[0][1], 0.125f);
    EXPECT_FLOAT_EQ(out[1][0], 0.5f);
    EXPECT_FLOAT_EQ(out[1][1], -0.5f);
}

// The end of a buffer voice's data: (cbo, ebo, n, loop) -> (frames written,
// cbo with its level byte, the data's end reached). The end is handled once
// the frame at the end offset is in the batch; the fetch raises no notice
// for it and the voice stays on, since frames of its data are still to be
// heard: nothing more is fetched, and the notice (notification 0, the voice
// off) comes once the frame has mixed the last of them.
TEST_F(Unit, BufferEndRules) {
    struct row {
        uint32_t cbo_at, ebo_at;
        int n;
        bool loop;
        int written;
        uint32_t cbo_after;
        bool ended;
    };
    const row rows[] = {
        {90, 99, 10, false, 10, 99, true},   // frames 90-99, the end in the same call
        {90, 99, 9, false, 9, 99, false},    // frames 90-98: frame 99 is the next batch's
        {99, 99, 9, false, 1, 99, true},     // ... which is the last frame alone
        {90, 99, 5, false, 5, 95, false},    // room left: the position moves on
        {90, 99, 10, true, 10, 20, false},   // the loop goes back to loop_start
        {90, 99, 9, true, 9, 99, false},     // ... after its last frame, not before
        {0, 99, 128, false, 100, 99, true},  // the whole buffer in one batch
        {120, 99, 10, false, 0, 99, true},   // already past the end: nothing written
        {5, 99, 0, false, 0, 5, false},      // no room asked for
    };
    map_pages(k_data, 1);
    for (int i = 0; i < 128; i++) put16(k_data + 2 * uint32_t(i), int16_t(100 * i));
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.cbo_at) + "/" + std::to_string(r.ebo_at) + "/" + std::to_string(r.n));
        clear_notifications(k_v);
        state->voice_host[k_v] = {};  // as VOICE_ON leaves it
        buffer_voice(k_mono16 | (r.loop ? k_cfg_loop : 0), 0xAB000000 | r.cbo_at, 0xCD000000 | r.ebo_at);
        put(voice_at(k_v, loop_start), 20);
        float out[128][2] = {};
        const int got = voice_get_samples(state, k_v, out, r.n);
        EXPECT_EQ(got, r.written);
        for (int j = 0; j < got; j++) {
            EXPECT_FLOAT_EQ(out[j][0], float(100 * (int(r.cbo_at) + j)) / 32768.0f);
            EXPECT_EQ(out[j][0], out[j][1]);
        }
        EXPECT_EQ(word(voice_at(k_v, cbo)), 0xAB000000 | r.cbo_after);
        EXPECT_EQ(state->voice_host[k_v].data_end, r.ended ? k_data_end_off : k_data_goes_on);
        EXPECT_FALSE(notified(k_v, 0));
        EXPECT_EQ(reg(ISTS) & 0x60, 0u);
        EXPECT_TRUE(word(voice_at(k_v, voice_state)) & k_state_active);
        EXPECT_EQ(word(voice_at(k_v, voice_state)) & k_state_fetched, 0u);
        if (!r.ended) continue;
        EXPECT_EQ(voice_get_samples(state, k_v, out, 128), -1);  // nothing after the end
        voice_end_heard(state, k_v);
        EXPECT_TRUE(notified(k_v, 0));
        EXPECT_EQ(reg(ISTS) & 0x60, 0x60u);
        EXPECT_FALSE(word(voice_at(k_v, voice_state)) & k_state_active);
    }
}

// A paused voice answers -1 and keeps its position.
TEST_F(Unit, PausedVoiceFetchesNothing) {
    map_pages(k_data, 1);
    buffer_voice(k_mono16, 7, 99, k_state_paused | k_state_fetched);
    const uint64_t paused = g_apu_voices_paused.load();
    float out[4][2];
    EXPECT_EQ(voice_get_samples(state, k_v, out, 4), -1);
    EXPECT_EQ(word(voice_at(k_v, cbo)), 7u);
    EXPECT_EQ(word(voice_at(k_v, voice_state)), k_state_active | k_state_paused);
    EXPECT_EQ(g_apu_voices_paused.load(), paused + 1);
}

// Segment table entry j of a slot: address, then length | container << 16.
void segment(uint32_t index, uint32_t address, uint32_t length, uint32_t container = 1) {
    put(k_ssl + 8 * index, address);
    put(k_ssl + 8 * index + 4, length | container << 16);
}

struct stream_step {
    int n, written;
    int32_t slot_after, segment_after;
    int notified;  // the notification index raised, -1 none
    bool active;
    float first;  // the first frame's sample
};

void run_stream(MCPXAPUState* state, const std::vector<stream_step>& steps, const char* what) {
    for (size_t i = 0; i < steps.size(); i++) {
        const stream_step& s = steps[i];
        clear_notifications(k_v);
        float out[128][2] = {};
        EXPECT_EQ(voice_get_samples(state, k_v, out, s.n), s.written) << what << " step " << i;
        EXPECT_EQ(state->ssl_slots[k_v].current, s.slot_after) << what << " step " << i;
        EXPECT_EQ(state->ssl_slots[k_v].segment, s.segment_after) << what << " step " << i;
        for (int index = 0; index < 2; index++)
            EXPECT_EQ(notified(k_v, uint32_t(index)), s.notified == index) << what << " step " << i;
        EXPECT_EQ(bool(word(voice_at(k_v, voice_state)) & k_state_active), s.active) << what << " step " << i;
        if (s.written > 0) {
            EXPECT_FLOAT_EQ(out[0][0], s.first) << what << " step " << i;
        }
    }
}

// Slot A of two segments of 100 frames, then an empty slot B: slot A ends
// with no successor, so its notice waits until its frames have been heard
// (the fetch gives nothing meanwhile); then, with persist, the voice waits
// and raises notification 1 at every fetch until slot B is filled; without
// persist it is turned off.
TEST_F(Unit, StreamSlotsAndSegments) {
    for (uint32_t i = 0; i < 300; i++) put16(k_data + 2 * i, int16_t(i));
    segment(4, k_data, 100);
    segment(5, k_data + 200, 100);
    segment(9, k_data + 400, 50);
    for (bool persist : {true, false}) {
        SCOPED_TRACE(persist ? "persist" : "no persist");
        put(voice_at(k_v, cfg_fmt), k_mono16 | k_cfg_stream | (persist ? k_cfg_persist : 0));
        put(voice_at(k_v, cbo), 0x11000000);
        // Without persist only a voice in release (or later) plays on.
        put(voice_at(k_v, voice_state), k_state_active | (persist ? 0 : k_env_release << k_state_vol_shift));
        state->ssl_slots[k_v] = {};
        state->ssl_slots[k_v].slot[0] = {4, 2};
        state->voice_host[k_v] = {};
        const uint64_t ssl = g_apu_notify_ssl.load(), persisted = g_apu_notify_persist.load(),
                       done = g_apu_seg_done.load();
        run_stream(state,
                   {
                       {128, 100, 0, 1, -1, true, 0.0f},
                       {64, 64, 0, 1, -1, true, 100.0f / 32768.0f},
                       {64, 36, 1, 0, -1, true, 164.0f / 32768.0f},
                       {64, -1, 1, 0, -1, true, 0},  // slot A's frames are still to be heard
                   },
                   "slot A");
        EXPECT_EQ(g_apu_seg_done.load(), done + 2);
        EXPECT_EQ(g_apu_notify_ssl.load(), ssl);
        EXPECT_EQ(state->voice_host[k_v].data_end, k_data_end_slot + 0);
        EXPECT_EQ(word(voice_at(k_v, cbo)), 0x11000000u);
        clear_notifications(k_v);
        voice_end_heard(state, k_v);
        EXPECT_TRUE(notified(k_v, 0));
        EXPECT_FALSE(notified(k_v, 1));
        EXPECT_EQ(g_apu_notify_ssl.load(), ssl + 1);
        EXPECT_EQ(state->voice_host[k_v].data_end, k_data_goes_on);
        if (persist) {
            run_stream(state, {{32, -1, 1, 0, 1, true, 0}, {32, -1, 1, 0, 1, true, 0}}, "slot B empty");
            EXPECT_EQ(g_apu_notify_persist.load(), persisted + 2);
            method(0x2F8, k_v);
            method(0x35C, 9 << 8 | 1);
            run_stream(state, {{128, 50, 0, 0, 1, true, 200.0f / 32768.0f}}, "slot B filled");  // slot A next
        } else {
            run_stream(state, {{32, -1, 0, 0, 0, false, 0}}, "slot B empty");
        }
    }
}

// A slot whose successor is there when it ends is notified by the fetch at
// once, so that the game can refill it while the successor plays.
TEST_F(Unit, ASlotWithASuccessorIsNotifiedAtOnce) {
    for (uint32_t i = 0; i < 150; i++) put16(k_data + 2 * i, int16_t(i));
    segment(0, k_data, 100);
    segment(1, k_data + 200, 50);
    put(voice_at(k_v, cfg_fmt), k_mono16 | k_cfg_stream | k_cfg_persist);
    put(voice_at(k_v, cbo), 0);
    put(voice_at(k_v, voice_state), k_state_active);
    state->ssl_slots[k_v] = {};
    state->ssl_slots[k_v].slot[0] = {0, 1};
    state->ssl_slots[k_v].slot[1] = {1, 1};
    state->voice_host[k_v] = {};
    run_stream(state, {{128, 100, 1, 0, 0, true, 0.0f}, {128, 50, 0, 0, 1, true, 100.0f / 32768.0f}},
               "slot B, then slot A again");
    EXPECT_EQ(state->voice_host[k_v].data_end, k_data_goes_on);
}

// A stream not marked persist stops at its first fetch unless its volume
// envelope is already releasing.
TEST_F(Unit, StreamWithoutPersistBeforeRelease) {
    segment(0, k_data, 100);
    put(voice_at(k_v, cfg_fmt), k_mono16 | k_cfg_stream);
    put(voice_at(k_v, voice_state), k_state_active | k_env_sustain << k_state_vol_shift);
    state->ssl_slots[k_v].slot[0] = {0, 1};
    float out[8][2];
    EXPECT_EQ(voice_get_samples(state, k_v, out, 8), -1);
    EXPECT_FALSE(word(voice_at(k_v, voice_state)) & k_state_active);
    EXPECT_TRUE(notified(k_v, 0));
}

// A segment of length 0 is finished at once instead of read on through
// memory; the stream goes on with the next segment.
TEST_F(Unit, EmptySegmentIsFinishedAtOnce) {
    put16(k_data + 0x800, 1234);
    segment(0, k_data, 0);
    segment(1, k_data + 0x800, 10);
    put(voice_at(k_v, cfg_fmt), k_mono16 | k_cfg_stream | k_cfg_persist);
    put(voice_at(k_v, voice_state), k_state_active);
    put(voice_at(k_v, cbo), 0);
    state->ssl_slots[k_v].slot[0] = {0, 2};
    run_stream(state, {{128, 0, 0, 1, -1, true, 0}, {128, 10, 1, 0, -1, true, 1234.0f / 32768.0f}}, "empty segment");
    EXPECT_EQ(state->voice_host[k_v].data_end, k_data_end_slot + 0);  // slot B empty: the end of the data
}

// Hand-worked IMA ADPCM: header predictor 0, index 0, then the nibbles 7,
// 0, F, 8 (low nibble first), each by the step and index tables.
TEST(Adpcm, MonoBlockByHand) {
    uint8_t block[36] = {0x00, 0x00, 0x00, 0x00, 0x07, 0x8F};
    float out[65][2];
    ASSERT_TRUE(adpcm_decode_block(block, 36, out));
    // 7 at step 7: 0 + 7 + 3 + 1 = 11, index 8; 0 at step 16: +2, index 7;
    // F at step 14: -(1 + 14 + 7 + 3) = -25, index 15; 8 at step 31: -3,
    // index 14; then 0 at step 28: +3, index 13.
    const int expected[] = {0, 11, 13, -12, -15, -12};
    for (int f = 0; f < 6; f++) EXPECT_EQ(out[f][0], float(expected[f]) / 32768.0f) << f;
    EXPECT_EQ(out[1][1], 0.0f);  // one channel: the other stays silent
}

// The predictor and the index are clamped.
TEST(Adpcm, ClampsPredictorAndIndex) {
    uint8_t high[36] = {0xFF, 0x7F, 88, 0x00, 0x77};  // 32767 at index 88, then +61436 twice
    uint8_t low[36] = {0x00, 0x80, 88, 0x00, 0xFF};   // -32768, then -61436 twice
    uint8_t floor_index[36] = {0x10, 0x00, 0, 0x00, 0x00, 0x00};
    float out[65][2];
    ASSERT_TRUE(adpcm_decode_block(high, 36, out));
    EXPECT_EQ(out[1][0], 32767.0f / 32768.0f);
    EXPECT_EQ(out[2][0], 32767.0f / 32768.0f);
    ASSERT_TRUE(adpcm_decode_block(low, 36, out));
    EXPECT_EQ(out[2][0], -1.0f);
    ASSERT_TRUE(adpcm_decode_block(floor_index, 36, out));
    for (int f = 0; f < 5; f++) EXPECT_EQ(out[f][0], 16.0f / 32768.0f) << f;  // step 7 adds 0; the index stays 0
}

// Two channels: one header each, then 4-byte groups alternating between
// the channels, eight per channel.
TEST(Adpcm, StereoGroupsInterleave) {
    uint8_t block[72] = {};
    block[0] = 100;   // channel 0: 100, index 0
    block[4] = 0x9C;  // channel 1: -100 (0xFF9C), index 0
    block[5] = 0xFF;
    block[8 + 4] = 0x0F;  // channel 1's first group: nibble F
    block[8 + 8] = 0x07;  // channel 0's second group: nibble 7 gives frame 9
    float out[65][2];
    ASSERT_TRUE(adpcm_decode_block(block, 72, out));
    for (int f = 0; f <= 8; f++) EXPECT_EQ(out[f][0], 100.0f / 32768.0f) << f;
    EXPECT_EQ(out[9][0], 111.0f / 32768.0f);
    EXPECT_EQ(out[0][1], -100.0f / 32768.0f);
    EXPECT_EQ(out[1][1], -111.0f / 32768.0f);
    EXPECT_EQ(out[2][1], -109.0f / 32768.0f);  // 0 at step 16: +2
}

// A step index above 88 or a reserved byte not 0 is no block: silence.
TEST(Adpcm, BadHeadersDecodeToSilence) {
    for (const auto& [index, reserved] : {std::pair<uint8_t, uint8_t>{89, 0}, {0, 1}, {255, 0}}) {
        uint8_t block[72] = {0x00, 0x10, 0, 0, 0x00, 0x10, index, reserved, 0x77, 0x77};
        float out[65][2];
        for (auto& f : out) f[0] = f[1] = 0.5f;
        EXPECT_FALSE(adpcm_decode_block(block, 72, out));
        for (auto& f : out) EXPECT_EQ(f[0] + f[1], 0.0f);
    }
    float out[65][2];
    EXPECT_FALSE(adpcm_decode_block(nullptr, 0, out));
}

// An ADPCM buffer voice: frames by position & 63 out of block position /
// 64, a bad block silent rather than the previous block again.
TEST_F(Unit, AdpcmBufferVoiceReadsBlocks) {
    map_pages(k_data, 1);
    put16(k_data, 1000);        // block 0: predictor 1000, index 0
    put16(k_data + 36, 2000);   // block 1: predictor 2000
    put8(k_data + 36 + 2, 90);  // ... with a bad index
    put16(k_data + 72, 3000);   // block 2
    buffer_voice((2u << 30), 62, 200);
    float out[130][2];
    ASSERT_EQ(voice_get_samples(state, k_v, out, 130), 130);
    EXPECT_EQ(out[0][0], 1000.0f / 32768.0f);  // frame 62 of block 0
    EXPECT_EQ(out[2][0], 0.0f);                // frame 0 of block 1: not decoded
    EXPECT_EQ(out[65][0], 0.0f);
    EXPECT_EQ(out[66][0], 3000.0f / 32768.0f);  // frame 128: block 2
    EXPECT_EQ(out[66][1], out[66][0]);          // mono: right = left
}

// Mono ADPCM blocks whose frames all hold one value: block b's predictor
// is values[b], its step index 0 and its nibbles 0 (which add nothing).
void constant_blocks(uint32_t at, const std::vector<int16_t>& values) {
    for (size_t b = 0; b < values.size(); b++) {
        for (uint32_t i = 0; i < 36; i += 4) put(at + 36 * uint32_t(b) + i, 0);
        put16(at + 36 * uint32_t(b), values[b]);
    }
}

// A voice's fetches in batches of any size decode each block of its data
// once: the block decoded last stays with the voice from one fetch to the
// next.
TEST_F(Unit, EachAdpcmBlockIsDecodedOnceWhileTheVoicePlaysIt) {
    map_pages(k_data, 1);
    constant_blocks(k_data, {100, 200, 300, 400});
    for (const int batch : {32, 100, 128, 7}) {
        buffer_voice(2u << 30, 0, 4 * 64 - 1);
        const uint64_t before = g_apu_blocks_decoded.load();
        float out[128][2];
        int fetched = 0, got;
        while ((got = voice_get_samples(state, k_v, out, batch)) > 0) {
            for (int i = 0; i < got; i++)
                ASSERT_EQ(out[i][0], float(100 * ((fetched + i) / 64 + 1)) / 32768.0f) << batch << " " << fetched + i;
            fetched += got;
        }
        EXPECT_EQ(fetched, 4 * 64) << batch;
        EXPECT_EQ(g_apu_blocks_decoded.load() - before, 4u) << "batches of " << batch;
        state->voice_host[k_v].data_end = k_data_goes_on;
        method(0x2F8, k_v);
        method(0x3D8, 0);  // cbo back to the start: a method, so the kept block goes
    }
}

// A method that moves the voice's data drops the block it keeps: the next
// fetch of the same block decodes what is there now.
TEST_F(Unit, AMethodThatMovesTheDataDropsTheKeptBlock) {
    struct row {
        const char* what;
        std::function<void()> move;
    };
    const row rows[] = {
        {"VOICE_ON over data rewritten in place",
         [] {
             constant_blocks(k_data, {-500});
             method(0x124, k_v | k_env_off << k_state_vol_shift);
         }},
        {"the page table's entry pointed at other data", [] { map_pages(k_data + 0x1000, 1); }},
        {"ba set to the same offset again",
         [] {
             constant_blocks(k_data, {-500});
             method(0x2F8, k_v);
             method(0x3A0, 0);
         }},
    };
    for (const row& r : rows) {
        map_pages(k_data, 1);
        constant_blocks(k_data, {100});
        constant_blocks(k_data + 0x1000, {-500});
        buffer_voice(2u << 30, 0, 63);
        float out[32][2];
        ASSERT_EQ(voice_get_samples(state, k_v, out, 32), 32) << r.what;
        EXPECT_EQ(out[31][0], 100.0f / 32768.0f) << r.what;
        r.move();
        buffer_voice(2u << 30, 0, 63);
        ASSERT_EQ(voice_get_samples(state, k_v, out, 32), 32) << r.what;
        EXPECT_EQ(out[0][0], -500.0f / 32768.0f) << r.what;
    }
}

// A stream that plays the same buffer as segment after segment, refilled
// in between (the game rewrites it after each segment's end, no method
// between): each segment's first block is decoded from what the buffer
// holds now, not taken from the segment before.
TEST_F(Unit, ANewSegmentOverTheSameBufferDecodesItAnew) {
    segment(0, k_data, 64, 2);
    segment(1, k_data, 64, 2);
    segment(2, k_data, 64, 2);
    put(voice_at(k_v, cfg_fmt), (2u << 30) | k_cfg_stream | k_cfg_persist);
    put(voice_at(k_v, cbo), 0);
    put(voice_at(k_v, voice_state), k_state_active);
    state->ssl_slots[k_v] = {};
    state->ssl_slots[k_v].slot[0] = {0, 3};
    state->voice_host[k_v] = {};
    for (const int16_t value : {100, -200, 300}) {
        constant_blocks(k_data, {value});
        float out[64][2];
        ASSERT_EQ(voice_get_samples(state, k_v, out, 64), 64) << value;
        EXPECT_EQ(out[0][0], float(value) / 32768.0f) << value;
        EXPECT_EQ(out[63][0], float(value) / 32768.0f) << value;
    }
}

// The decoding of a block before the step table, nibble by nibble from the
// step and index tables, each channel in turn: what the table-driven
// decoder must give to the bit.
bool nibble_by_nibble_decode(const uint8_t* block, uint32_t size, float (*out)[2]) {
    std::memset(out, 0, sizeof(float) * 2 * 65);
    const uint32_t channels = std::min(size / 36, 2u);
    if (channels == 0) return false;
    for (uint32_t c = 0; c < channels; c++)
        if (block[4 * c + 2] > 88 || block[4 * c + 3] != 0) return false;
    for (uint32_t c = 0; c < channels; c++) {
        const uint8_t* header = block + 4 * c;
        int predictor = int16_t(uint16_t(header[0] | header[1] << 8)), index = header[2];
        out[0][c] = float(predictor) / 32768.0f;
        uint32_t frame = 1;
        for (uint32_t group = 0; group < 8; group++) {
            const uint8_t* data = block + 4 * channels + 4 * (group * channels + c);
            for (uint32_t b = 0; b < 8; b++) {
                const uint32_t nibble = b % 2 ? data[b / 2] >> 4 : data[b / 2] & 0xF;
                const int step = apu_ref::k_steps[index];
                int diff = step >> 3;
                if (nibble & 4) diff += step;
                if (nibble & 2) diff += step >> 1;
                if (nibble & 1) diff += step >> 2;
                predictor = std::clamp(predictor + ((nibble & 8) ? -diff : diff), -32768, 32767);
                index = std::clamp(index + apu_ref::k_index_change[nibble & 7], 0, 88);
                out[frame++][c] = float(predictor) / 32768.0f;
            }
        }
    }
    return true;
}

// Generated blocks of every size the fetch hands over (mono, stereo, cut
// and empty), most with good headers, some with bad ones: the decoder
// gives what the nibble-by-nibble rule gives, bit for bit.
TEST(Adpcm, GeneratedBlocksDecodeAsTheNibbleRuleToTheBit) {
    uint32_t seed = 0x1234567;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int n = 0; n < 20000; n++) {
        uint8_t block[72];
        for (uint8_t& b : block) b = uint8_t(next() >> 24);
        const uint32_t sizes[] = {36, 72, 71, 40, 35, 0};
        const uint32_t size = sizes[next() % 6];
        for (uint32_t c = 0; c < 2; c++) {
            if (next() % 16 == 0) continue;  // a header left as it came: mostly bad
            block[4 * c + 2] = uint8_t(next() % 89);
            block[4 * c + 3] = 0;
        }
        float got[65][2], want[65][2];
        for (auto& f : got) f[0] = f[1] = 0.25f;
        const bool decoded = adpcm_decode_block(block, size, got);
        ASSERT_EQ(decoded, nibble_by_nibble_decode(block, size, want)) << "block " << n;
        ASSERT_EQ(std::memcmp(got, want, sizeof got), 0) << "block " << n << ", " << size << " bytes";
    }
}

// An ADPCM buffer voice over generated blocks, mono and stereo, whose pages
// lie out of order (so blocks straddle them), looping from a point inside
// a block, fetched in batches of every size: every frame is, to the bit,
// the frame of its block decoded from the bytes nibble by nibble.
TEST_F(Unit, GeneratedAdpcmFetchedInAnyBatchesIsTheBlocksDecodedToTheBit) {
    uint32_t seed = 0x89ABCDE;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // Page i of the buffer at data + 4 KB x (3 - i).
    for (uint32_t i = 0; i < 4; i++) {
        method(0x804, i);
        method(0x808, k_data + 0x1000 * (3 - i));
    }
    for (const bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        const uint32_t block_size = stereo ? 72 : 36, blocks = 0x4000 / block_size;
        for (uint32_t at = 0; at < 0x4000; at += 4) put(k_data + at, next());
        for (uint32_t b = 0; b < blocks; b++)
            for (uint32_t c = 0; c < (stereo ? 2u : 1u); c++) {
                const uint32_t offset = b * block_size + 4 * c;
                put(get_data_ptr(k_sge, offset), (next() & 0xFFFF) | (next() % 89) << 16);
            }
        const uint32_t end = blocks * 64 - 1 - 13, loop = 64 * 5 + 17;
        buffer_voice((2u << 30) | (stereo ? k_cfg_stereo | 1u << 16 : 0) | k_cfg_loop, loop - 40, end);
        put(voice_at(k_v, loop_start), loop);
        state->voice_host[k_v] = {};
        uint32_t pos = loop - 40;
        for (int batch = 0; batch < 3000; batch++) {
            const int n = int(1 + next() % 128);
            float out[128][2];
            // A batch that reaches the end stops there; the next goes on
            // from the loop.
            const int got = voice_get_samples(state, k_v, out, n);
            ASSERT_TRUE(got == n || (got > 0 && got < n && pos + uint32_t(got) - 1 == end)) << "batch " << batch;
            for (int i = 0; i < got; i++) {
                uint8_t bytes[72];
                for (uint32_t w = 0; w < block_size; w += 4) {
                    const uint32_t value = word(get_data_ptr(k_sge, pos / 64 * block_size + w));
                    std::memcpy(bytes + w, &value, 4);
                }
                float want[65][2];
                nibble_by_nibble_decode(bytes, block_size, want);
                const float right = stereo ? want[pos % 64][1] : want[pos % 64][0];
                ASSERT_EQ(std::memcmp(&out[i][0], &want[pos % 64][0], 4), 0) << "frame " << pos;
                ASSERT_EQ(std::memcmp(&out[i][1], &right, 4), 0) << "frame " << pos;
                pos = pos == end ? loop : pos + 1;
            }
        }
    }
}

// Records a hostile or broken game could leave: each fetch reads silence
// where it must and never reaches past the guest space.
TEST_F(Unit, HostileRecordsReadSilence) {
    map_pages(k_data, 1);
    for (uint32_t i = 0; i < 4096; i += 4) put(k_data + i, 0x00100010);
    struct row {
        const char* what;
        uint32_t fmt, ba_word, sge0;
        bool refused;  // some read reached past the guest space and was refused
    };
    const row rows[] = {
        {"ADPCM, samples per block field 31", (2u << 30) | k_cfg_stereo | (31u << 16), 0, k_data, false},
        {"ba past the mapped pages", k_mono16, 0xFFF000, k_data, false},
        {"a page at the window's last bytes", pcm_fmt(3, 3, false, 0), 0xFFE, 0x83FFF000, true},
        {"page entry past RAM", pcm_fmt(3, 3, true, 1), 0, 0x03FFF000, false},
        {"ADPCM at the window's last bytes", (2u << 30) | k_cfg_stereo | (1u << 16), 0xFFE, 0x83FFF000, true},
    };
    for (const row& r : rows) {
        put(k_sge, r.sge0);
        buffer_voice(r.fmt, 0, 0xFFFFFF);
        put(voice_at(k_v, ba), r.ba_word);
        float out[128][2];
        const uint64_t refused = apu_refused_accesses();
        EXPECT_EQ(voice_get_samples(state, k_v, out, 128), 128) << r.what;
        if (r.refused) {
            EXPECT_GT(apu_refused_accesses(), refused) << r.what;
        }
    }
    put(k_sge, k_data);
    // A stream segment past the window, in ADPCM.
    segment(0, 0x83FFFF00, 0xFFFF, 2);
    put(voice_at(k_v, cfg_fmt), k_adpcm_stereo | k_cfg_stream | k_cfg_persist);
    state->ssl_slots[k_v] = {};
    state->ssl_slots[k_v].slot[0] = {0, 1};
    put(voice_at(k_v, cbo), 0);
    float out[128][2];
    EXPECT_EQ(voice_get_samples(state, k_v, out, 128), 128);
    for (auto& f : out) EXPECT_EQ(f[0] + f[1], 0.0f);
    // Slot state from the guest's methods: a base index far past the table.
    state->ssl_slots[k_v].slot[0] = {0xFFFFFF, 1};
    EXPECT_GE(voice_get_samples(state, k_v, out, 128), 0);
}

}  // namespace

namespace {

// The title's audio files: the tone is the sine sample for sample, and the
// ADPCM clip decodes (by the unit's decoder) to its two tones within the
// coding error of 4-bit steps, once the step has grown from its first
// (smallest) size over the first frames.
TEST(TitleAudio, FilesDecodeToTheirTones) {
    const std::vector<uint8_t> tone = title_audio_tone();
    ASSERT_EQ(tone.size(), 2u * k_title_audio_tone_frames);
    for (uint32_t i = 0; i < k_title_audio_tone_frames; i++)
        ASSERT_EQ(int16_t(uint16_t(tone[2 * i] | tone[2 * i + 1] << 8)),
                  audio_sine(i, 1000.0, k_title_audio_amplitude));
    const std::vector<uint8_t> clip = title_audio_clip();
    ASSERT_EQ(clip.size(), 72u * k_title_audio_clip_blocks);
    double worst = 0;
    for (uint32_t b = 0; b < k_title_audio_clip_blocks; b++) {
        float out[65][2];
        ASSERT_TRUE(adpcm_decode_block(clip.data() + 72 * b, 72, out));
        for (uint32_t f = b == 0 ? 16 : 0; f < 64; f++)
            for (int c = 0; c < 2; c++) {
                const double want = audio_sine(64 * b + f, c ? 1500.0 : 500.0, k_title_audio_amplitude) / 32768.0;
                worst = std::max(worst, std::fabs(double(out[f][c]) - want));
            }
    }
    EXPECT_LT(worst, 0.02);
    EXPECT_GT(worst, 0.0);  // it is coded, not copied
}

}  // namespace
