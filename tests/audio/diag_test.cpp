// The unit's status line and its voice diagnostics, on frames rendered by
// hand.
#include "tests/audio/voice_setup.h"
#include "tests/support/child.h"
#include "tests/support/files.h"

#include <string>

namespace {

using namespace apu_test;

// The whole line, the suffixes of a halted front end, and a buffer too
// small for it: the length returned is what was written.
TEST_F(Unit, StatusLine) {
    set_reg(SECTL, 0x18);
    set_reg(FECTL, 0x80);
    set_reg(IEN, 0x61);
    char line[512];
    const int n = mcpx_apu_debug_line(line, sizeof line);
    EXPECT_EQ(n, int(std::strlen(line)));
    const std::string text = line;
    EXPECT_EQ(text.rfind("SECTL=0x00000018(xcnt=3) FECTL=0x00000080 TRAPPED HALTED -> pipeline STOPPED; "
                         "IEN=0x00000061 ISTS=0x00000000 -- ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(" notifications raised, "), std::string::npos);
    EXPECT_NE(text.find(" in stream format, "), std::string::npos);
    EXPECT_EQ(text.back(), ')');
    for (size_t size : {size_t(64), size_t(256)}) {
        std::vector<char> small(size, 'x');
        const int written = mcpx_apu_debug_line(small.data(), size);
        EXPECT_EQ(written, int(std::min(size - 1, text.size()))) << size;
        EXPECT_EQ(std::string(small.data()), text.substr(0, size_t(written))) << size;
    }
    EXPECT_EQ(mcpx_apu_debug_line(nullptr, 64), 0);
    set_reg(FECTL, 0xE0);
    mcpx_apu_debug_line(line, sizeof line);
    EXPECT_NE(std::string(line).find("FECTL=0x000000E0 TRAPPED HALTED -> pipeline STOPPED"), std::string::npos);
    set_reg(FECTL, 0x20);
    mcpx_apu_debug_line(line, sizeof line);
    EXPECT_NE(std::string(line).find("FECTL=0x00000020 TRAPPED -> pipeline STOPPED"), std::string::npos);
    set_reg(FECTL, 0);
    mcpx_apu_debug_line(line, sizeof line);
    EXPECT_NE(std::string(line).find("FECTL=0x00000000 -> pipeline RUNNING"), std::string::npos);
}

// A mono voice of a 1 kHz tone, with RECOMP_APU_VOICE, RECOMP_APU_CBO on
// voice 70 and on a voice that never plays, RECOMP_APU_VDUMP of voice 70.
void start_tone_voice() {
    empty_lists();
    for (uint32_t i = 0; i < 9600; i++)
        put16(k_data + 2 * i, int16_t(std::lround(16000.0 * std::sin(2 * 3.14159265358979 * 1000.0 * i / 48000.0))));
    map_pages(k_data, 5);
    voice_form v;
    v.ebo = 9599;
    start_voice(v);
}

TEST_F(FreshUnit, VoiceReportCboAndDump) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn_vdump");
    const std::string path = (dir / "voice70.raw").string();
    setenv("RECOMP_APU_VOICE", "", 1);
    setenv("RECOMP_APU_CBO", "70", 1);
    setenv("RECOMP_APU_VDUMP", ("70:" + path).c_str(), 1);
    state = prepare();
    start_tone_voice();
    vlyn_test::stderr_capture err;
    const std::vector<int16_t> out = render_frames(state, 5);
    const std::string text = err.finish();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        text,
        {"  [VOICE  70] decoded peak 0.488*", "  [VOICE  70] ba=00000000 cbo=128 ebo=9599 buffer  bytes-at-ba peak *",
         "  [CBO] voice 70  cbo    128  (+     0 since 0 ms)", "  [APU] dumping voice 70's decoded stream to " + path}))
        << text;
    // The first frame's report: the tone's peak in its first 32 samples, the
    // envelope off (full level), pitch 0, slots 0 and 1 on bins 0 and 1.
    EXPECT_NE(text.find(" decoded peak 0.4883  envelope 1.0000  rate 1.000 (~48000 Hz source)  bins/vols 0:1.000 "
                        "1:1.000 0:0.000 0:0.000 0:0.000 0:0.000 0:0.000 0:0.000\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" fmt: pcm 16-bit 1ch spb=1\n"), std::string::npos) << text;
    // Once a second for each voice: five frames make one report.
    EXPECT_EQ(text.find("decoded peak"), text.rfind("decoded peak"));
    const std::string raw = vlyn_test::file_text(path);
    ASSERT_EQ(raw.size(), 5u * 128u);  // 32 stereo s16 frames a frame
    for (size_t j = 0; j < 5 * 32; j++) {
        const int16_t left = int16_t(uint16_t(uint8_t(raw[4 * j]) | uint8_t(raw[4 * j + 1]) << 8));
        EXPECT_NEAR(left, out[2 * j], 1) << j;  // this voice alone, folded straight to the front
    }
    std::filesystem::remove_all(dir);
}

TEST_F(FreshUnit, CboOfAVoiceThatNeverPlaysPrintsNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_APU_CBO", "12", 1);
    state = prepare();
    start_tone_voice();
    vlyn_test::stderr_capture err;
    render_frames(state, 5);
    EXPECT_EQ(err.finish().find("[CBO]"), std::string::npos);
}

// The page-table trace: the first eight lookups, an empty entry marked.
TEST_F(FreshUnit, AddressTraceOfTheFirstLookups) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_APU_ADDR", "", 1);
    state = prepare();
    vlyn_test::stderr_capture err;
    map_pages(k_data, 1);
    EXPECT_EQ(get_data_ptr(k_sge, 0x10), k_data + 0x10);
    EXPECT_EQ(get_data_ptr(k_sge, 0x1004), 0x4u);
    for (int i = 0; i < 10; i++) get_data_ptr(k_sge, 0);
    const std::string text = err.finish();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        text, {"  [APU-ADDR] sge table at 80290000, entry 0 -> 80300000, virtual 00000010 -> physical 80300010",
               "  [APU-ADDR] sge table at 80290000, entry 1 -> 00000000, virtual 00001004 -> physical 00000004   <- "
               "the table is empty here"}))
        << text;
    size_t lines = 0;
    for (size_t at = text.find("[APU-ADDR] sge"); at != std::string::npos; at = text.find("[APU-ADDR] sge", at + 1))
        lines++;
    EXPECT_EQ(lines, 8u);
}

// The buffer dump: 64 KB of the first PCM buffer voice longer than 4096
// frames, through the page table.
TEST_F(FreshUnit, SourceDumpOfTheFirstLongBuffer) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn_src");
    const std::string path = (dir / "src.raw").string();
    setenv("RECOMP_APU_SRC", path.c_str(), 1);
    state = prepare();
    empty_lists();
    for (uint32_t i = 0; i < 32768; i++) put16(k_data + 2 * i, int16_t(i));
    map_pages(k_data, 16);
    voice_form v;
    v.ebo = 40000;
    start_voice(v);
    vlyn_test::stderr_capture err;
    render_frames(state, 2);
    EXPECT_EQ(err.finish(),
              "  [APU] wrote 64 KB of voice 70's buffer (ba=00000000, 2-byte container, stride 2) to " + path + "\n");
    const std::string raw = vlyn_test::file_text(path);
    ASSERT_EQ(raw.size(), 65536u);
    for (uint32_t i = 0; i < 32768; i += 1111)
        EXPECT_EQ(int16_t(uint16_t(uint8_t(raw[2 * i]) | uint8_t(raw[2 * i + 1]) << 8)), int16_t(i)) << i;
    std::filesystem::remove_all(dir);
}

}  // namespace
