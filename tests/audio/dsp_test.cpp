// The DSP stage: the fold-down matrix and the limiter into the output
// block, the doorbells from the switch and from the title, and the dumps.
// Its settings, its doorbell table and the limiter's gain live for the
// process, so each test that depends on them runs in a fresh one.
#include "tests/audio/voice_setup.h"
#include "host/clock.h"
#include "tests/support/child.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

using namespace apu_test;

// One frame of the DSP stage with every sample j of bin b at bins[b];
// the frame's first left and right sample.
std::pair<int, int> fold(MCPXAPUState* state, const std::vector<std::pair<int, float>>& inputs) {
    mcpx_mix_bins bins{};
    for (const auto& [bin, value] : inputs)
        for (float& s : bins[bin]) s = value;
    mcpx_apu_dsp_frame(state, bins);
    const int16_t(*block)[2] = state->output.block[state->output.frame_counter & 7];
    for (uint32_t j = 1; j < 32; j++) {
        EXPECT_EQ(block[j][0], block[0][0]);
        EXPECT_EQ(block[j][1], block[0][1]);
    }
    return {block[0][0], block[0][1]};
}

struct fold_row {
    const char* what;
    std::vector<std::pair<int, float>> inputs;
    int left, right;
};

void check_rows(MCPXAPUState* state, const std::vector<fold_row>& rows) {
    for (const fold_row& r : rows) {
        const auto [l, rr] = fold(state, r.inputs);
        EXPECT_EQ(l, r.left) << r.what;
        EXPECT_EQ(rr, r.right) << r.what;
    }
}

// The matrix with its defaults (crosstalk gain 0.35), then the limiter:
// full scale comes out at 0.944 from the first sample, and after a drop the
// gain climbs back by 0.015 % of the distance per sample.
TEST_F(Unit, FoldDownAndLimiter) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const double k = 0.70710677;
    check_rows(state, {
                          {"bins 0 and 1 straight", {{0, 0.3f}, {1, -0.2f}}, 9830, -6553},
                          {"bin 2 on both sides", {{2, 0.5f}}, 11584, 11584},
                          {"bin 4 left, bin 5 right", {{4, 0.5f}, {5, -0.25f}}, 11584, -5792},
                          {"bins 6 and 7 by the crosstalk gain", {{6, 0.5f}, {7, 0.25f}}, 5734, 2867},
                          {"bins 8 and 9", {{8, 0.5f}, {9, 0.5f}}, 4054, 4054},
                          {"bins 3 and 10-31 unheard", {{3, 0.5f}, {10, 0.5f}, {17, 0.5f}, {31, 0.5f}}, 0, 0},
                      });
    EXPECT_NEAR(11584 / 32767.0, 0.5 * k, 1e-4);

    mcpx_mix_bins bins{};
    for (float& s : bins[0]) s = 1.0f;
    for (int frame = 0; frame < 3; frame++) {
        mcpx_apu_dsp_frame(state, bins);
        for (const auto& s : state->output.block[0]) ASSERT_EQ(s[0], 30932);
    }
    double gain = 0.944;
    for (float& s : bins[0]) s = 0.1f;
    mcpx_apu_dsp_frame(state, bins);
    for (const auto& s : state->output.block[0]) {
        gain += (1.0 - gain) * 0.00015;
        EXPECT_NEAR(s[0], std::trunc(0.1 * gain * 32767.0), 1.0);
    }
    EXPECT_EQ(state->output.block[0][0][0], 3093);
    EXPECT_GT(state->output.block[0][31][0], 3093);
}

// The frame goes into sub-block (frame counter mod 8) and nowhere else.
TEST_F(Unit, FoldDownFillsTheFramesSubBlock) {
    std::memset(state->output.block, 0x55, sizeof state->output.block);
    state->output.frame_counter = 13;
    mcpx_mix_bins bins{};
    for (uint32_t j = 0; j < 32; j++) bins[0][j] = float(j) / 64.0f;
    mcpx_apu_dsp_frame(state, bins);
    for (uint32_t b = 0; b < 8; b++)
        for (uint32_t j = 0; j < 32; j++) {
            const int16_t want = b == 5 ? int16_t(std::trunc(double(j) / 64.0 * 32767.0)) : int16_t(0x5555);
            ASSERT_EQ(state->output.block[b][j][0], want) << b << " " << j;
            ASSERT_EQ(state->output.block[b][j][1], b == 5 ? 0 : int16_t(0x5555));
        }
}

TEST_F(FreshUnit, FoldOff) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_APU_FOLD", "0", 1);
    state = prepare();
    check_rows(
        state,
        {{"only bins 0 and 1", {{0, 0.25f}, {1, 0.5f}, {2, 0.5f}, {4, 0.5f}, {6, 0.5f}, {9, 0.5f}}, 8191, 16383}});
}

TEST_F(FreshUnit, LimiterOffAndCrosstalkGain) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_APU_LIMIT", "0", 1);
    setenv("RECOMP_APU_XTLK_GAIN", "0.5", 1);
    state = prepare();
    check_rows(state, {
                          {"clamped", {{0, 1.5f}, {1, -1.5f}}, 32767, -32767},
                          {"crosstalk 0.5", {{6, 0.5f}, {7, -0.5f}}, 8191, -8191},
                      });
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The doorbells named by the switch: 0 skipped, one comma after a number,
// the first 255 characters only, offsets beyond the window refused. A word
// the title sets is cleared by the next pass; three lines per doorbell.
TEST_F(FreshUnit, DoorbellsFromTheSwitch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_APU_DSP_ACK", "0x1000,0,0x2000", 1);
    vlyn_test::stderr_capture err;
    state = prepare();
    mcpx_apu_dsp_ack_tick(state);
    ASSERT_EQ(mcpx_apu_dsp_doorbell_count(), 2);
    EXPECT_EQ(mcpx_apu_dsp_doorbell(0), 0x1000u);
    EXPECT_EQ(mcpx_apu_dsp_doorbell(1), 0x2000u);
    for (int i = 0; i < 5; i++) {
        put(0x80001000, 0x12345678);
        put(0x80002000, 0x100u + uint32_t(i));
        if (i % 2)
            mcpx_apu_dsp_ack_tick(state);
        else
            render_frame(state);
        EXPECT_EQ(word(0x80001000), 0u);
        EXPECT_EQ(word(0x80002000), 0u);
    }
    const std::string text = err.finish();
    EXPECT_NE(text.find("[APU] DSP doorbell ack: 2 address(es), first 0x00001000\n"), std::string::npos);
    size_t lines = 0;
    for (size_t at = 0;
         (at = text.find("[APU] DSP doorbell 0x00001000: command 0x12345678 acknowledged\n", at)) != std::string::npos;
         at++)
        lines++;
    EXPECT_EQ(lines, 3u);
    EXPECT_NE(text.find("[APU] DSP doorbell 0x00002000: command 0x00000102 acknowledged\n"), std::string::npos);
    EXPECT_EQ(text.find("command 0x00000103"), std::string::npos);
}

TEST_F(FreshUnit, DoorbellSwitchParsing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Octal, hexadecimal after white space, a stop at the text that is no
    // number; the window's last word is the last offset allowed.
    setenv("RECOMP_APU_DSP_ACK", "010,0x3FFFFFC,0x3FFFFFD, 0x20 ,3000", 1);
    vlyn_test::stderr_capture err;
    state = prepare();
    dsp_ack_init();
    ASSERT_EQ(mcpx_apu_dsp_doorbell_count(), 3);
    EXPECT_EQ(mcpx_apu_dsp_doorbell(0), 8u);
    EXPECT_EQ(mcpx_apu_dsp_doorbell(1), 0x3FFFFFCu);
    EXPECT_EQ(mcpx_apu_dsp_doorbell(2), 0x20u);
    EXPECT_NE(err.finish().find("0x03FFFFFD lies beyond the 64 MB window"), std::string::npos);
}

TEST_F(FreshUnit, DoorbellSwitchReadsItsFirst255Characters) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_APU_DSP_ACK", (std::string(249, ' ') + "0x12345").c_str(), 1);
    state = prepare();
    dsp_ack_init();
    ASSERT_EQ(mcpx_apu_dsp_doorbell_count(), 1);
    EXPECT_EQ(mcpx_apu_dsp_doorbell(0), 0x1234u);
}

// The title's registrations: the top four bits dropped, a repeat, 0, an
// offset beyond the window and a full table ignored.
TEST_F(FreshUnit, DoorbellsRegisteredByTheTitle) {
    if (vlyn_test::ran_in_fresh_process()) return;
    unsetenv("RECOMP_APU_DSP_ACK");
    state = prepare();
    vlyn_test::stderr_capture err;
    mcpx_apu_dsp_ack_add(0x80001234);
    mcpx_apu_dsp_ack_add(0x80001234);
    mcpx_apu_dsp_ack_add(0x00001234);
    mcpx_apu_dsp_ack_add(0xF0000000);
    mcpx_apu_dsp_ack_add(0x0FFFFFF0);
    ASSERT_EQ(mcpx_apu_dsp_doorbell_count(), 1);
    EXPECT_EQ(mcpx_apu_dsp_doorbell(0), 0x1234u);
    for (uint32_t i = 1; i < 10; i++) mcpx_apu_dsp_ack_add(0x1235 + 0x100 * i);  // misaligned words
    EXPECT_EQ(mcpx_apu_dsp_doorbell_count(), 8);
    EXPECT_EQ(mcpx_apu_dsp_doorbell(7), 0x1935u);
    const std::string text = err.finish();
    EXPECT_NE(text.find("[APU] DSP doorbell registered by the title: 0x00001234\n"), std::string::npos);
    EXPECT_EQ(text.find("0x00001234\n", text.find("0x00001234\n") + 1), std::string::npos);
    EXPECT_NE(text.find("0x0FFFFFF0 lies beyond the 64 MB window"), std::string::npos);
    EXPECT_EQ(text.find("0x00001A35"), std::string::npos);
    put(0x80001234, 5);
    put(0x80001535, 7);
    put(0x80001435, 0);
    recomp_store8(0x80001437, 9);
    mcpx_apu_dsp_ack_tick(state);
    EXPECT_EQ(word(0x80001234), 0u);
    EXPECT_EQ(word(0x80001535), 0u);
    EXPECT_EQ(word(0x80001435), 0u);
}

// The dumps: the raw output file from the first rendered frame, the peak
// reports once a second.
TEST_F(FreshUnit, DumpsAndStatistics) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::string dir = ::testing::TempDir() + "vlyn-apu-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/out.raw";
    setenv("RECOMP_APU_WAV", path.c_str(), 1);
    setenv("RECOMP_APU_STATS", "", 1);
    setenv("RECOMP_APU_BINS", "1", 1);
    state = prepare();
    vlyn_test::stderr_capture err;
    mcpx_mix_bins bins{};
    bins[0][3] = 0.25f;
    bins[2][7] = -0.5f;
    bins[9][0] = 0.0004f;
    mcpx_apu_dsp_frame(state, bins);
    const uint64_t start = host_coarse_ms();
    while (host_coarse_ms() < start + 1100) usleep(10000);
    mcpx_mix_bins quiet{};
    quiet[1][0] = 0.1f;
    mcpx_apu_dsp_frame(state, quiet);
    const std::string text = err.finish();
    EXPECT_NE(text.find("  [APU] writing raw 48 kHz stereo s16 to " + path + "\n"), std::string::npos);
    EXPECT_NE(text.find("[APU] mixbin peaks: 0=0.250 1=0.100 2=0.500\n"), std::string::npos);
    EXPECT_NE(text.find("[APU] encode processor peak 11584/32767\n"), std::string::npos);  // bin 2 folded left
    const std::string raw = read_file(path);
    ASSERT_EQ(raw.size(), 256u);
    auto sample = [&](size_t frame, int channel) {
        const size_t at = 4 * frame + 2 * size_t(channel);
        return int16_t(uint16_t(uint8_t(raw[at]) | uint8_t(raw[at + 1]) << 8));
    };
    EXPECT_EQ(sample(3, 0), 8191);
    EXPECT_EQ(sample(7, 0), -11584);
    EXPECT_EQ(sample(7, 1), -11584);
    EXPECT_EQ(sample(32, 1), 3276);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// The bin peaks' line of a mix gone wild (every bin near 1e37, each peak
// printed with 38 digits) is cut at the end of its buffer.
TEST_F(FreshUnit, AnExtremeMixCutsTheBinLineToItsBuffer) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_APU_BINS", "1", 1);
    state = prepare();
    mcpx_mix_bins bins;
    for (auto& bin : bins)
        for (float& sample : bin) sample = 1e37f;
    vlyn_test::stderr_capture err;
    mcpx_apu_dsp_frame(state, bins);  // starts the report's second
    const uint64_t start = host_coarse_ms();
    while (host_coarse_ms() < start + 1100) usleep(10000);
    mcpx_apu_dsp_frame(state, bins);
    const std::string text = err.finish();
    const size_t at = text.find("[APU] mixbin peaks: 0=99999999");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(end - at, size_t(64 + 16 * k_apu_bins)) << text.substr(at, end - at);
}

TEST_F(Unit, DspInitLogs) {
    vlyn_test::stderr_capture err;
    mcpx_apu_dsp_init(state);
    EXPECT_EQ(err.finish(), "[APU] DSP GP/EP initialized (STUBBED - passthrough mode)\n");
}

}  // namespace
