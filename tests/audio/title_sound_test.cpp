// The test title's sound in the program's own runs: the playback scene's
// rendered output (RECOMP_APU_WAV) against the reference, sample by sample;
// the same stream through the fake sink's file and through SDL's disk
// driver, with the 1 kHz tone's level and no frame of it dropped.
#include "tests/audio/reference.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tools/test_title.h"
#include "tools/xiso_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using frames = std::vector<std::array<int16_t, 2>>;

frames read_frames(const fs::path& path) {
    const std::string bytes = vlyn_test::file_text(path);
    frames out(bytes.size() / 4);
    for (size_t f = 0; f < out.size(); f++)
        for (int c = 0; c < 2; c++) {
            const size_t at = 4 * f + 2 * size_t(c);
            out[f][size_t(c)] = int16_t(uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8));
        }
    return out;
}

struct title_run {
    vlyn_test::child_result result;
    frames dump, heard;  // RECOMP_APU_WAV's file, and the output's
};

// The program on the title's game folder, with the switches that the scene
// file names (relative to the run's folder) are given as.
title_run run_title(std::vector<std::pair<std::string, std::string>> env, const char* heard_file = nullptr) {
    const fs::path dir = vlyn_test::make_temp_folder("vlyn_title_sound");
    fs::create_directories(dir / "game");
    xiso_write_folder((dir / "game").string(), test_game_tree());
    env.push_back({"RECOMP_APU_WAV", (dir / "dump.raw").string()});
    env.push_back({"RECOMP_VBLANK", "1"});
    env.push_back({"RECOMP_PB_EXEC", "1"});
    for (auto& [name, value] : env)
        if (value == "{heard}") value = (dir / heard_file).string();
    vlyn_test::program_options o;
    o.argv = {VLYN_RECOMP_PATH, (dir / "game").string()};
    o.cwd = dir.string();
    o.drop_env = {"VLYN_*", "RECOMP_*", "XBOX_*", "SDL_*", "DISPLAY", "WAYLAND_DISPLAY"};
    o.env = std::move(env);
    o.deadline_ms = 120000;
    title_run run;
    run.result = vlyn_test::run_program(o);
    run.dump = read_frames(dir / "dump.raw");
    if (heard_file) run.heard = read_frames(dir / heard_file);
    fs::remove_all(dir);
    return run;
}

// The playback scene's line when its voices played.
std::string played_line() {
    for (const title_text& t : k_title_texts)
        if (std::string(t.text).rfind("title: the audio unit played ", 0) == 0) return std::string("[GUEST] ") + t.text;
    return "(no such text)";
}
const std::string k_played = played_line();

// The dump from the first rendered frame: the scene's voices as the
// reference has them (within 1 LSB) until the scene turns them off, which
// it does once it has seen the stream end, then at most one frame where
// the voices stopped part way, then silence. A routine that came later than
// the next frame (the run's threads are the host's to schedule) leaves a
// gap in the stream, which the reference then has too.
void expect_the_scene(const frames& dump) {
    std::vector<int16_t> out;
    for (const auto& f : dump) out.insert(out.end(), f.begin(), f.end());
    const apu_ref::playback_fit fit = apu_ref::title_playback_fit(out);
    if (fit.resume) fprintf(stderr, "the routine came late: the stream resumed at output %d\n", fit.resume);
    // The stream's end is noticed once its last frame (output 1535, later
    // by the gap) has been mixed: the scene's answer, which turns the
    // voices off, cuts none of it.
    const size_t gap = fit.resume ? size_t(fit.resume) - 768 : 0;
    EXPECT_GE(fit.matched, size_t(1536) + gap) << "the dump and the reference part at output " << fit.matched;
    const size_t silent_from = std::min(dump.size(), (fit.matched / 32 + 1) * 32);
    for (size_t f = silent_from; f < dump.size(); f++) {
        ASSERT_EQ(dump[f][0], 0) << "frame " << f;
        ASSERT_EQ(dump[f][1], 0) << "frame " << f;
    }
}

// What the output played, set against the dump: the output's own silence
// first (its buffers primed with zeros, the re-sent blocks before the title
// started the processors), then the dump's frames in order, where an
// underrun may only have put silent frames between them. The frames of the
// dump that came out are given.
frames heard_as_dumped(const frames& heard, const frames& dump) {
    size_t h = 0, d = 0;
    while (h < heard.size() && heard[h][0] == 0 && heard[h][1] == 0) h++;
    while (d < dump.size() && dump[d][0] == 0 && dump[d][1] == 0) d++;
    frames matched;
    for (; h < heard.size() && d < dump.size(); h++) {
        if (heard[h] == dump[d]) {
            matched.push_back(heard[h]);
            d++;
        } else if (heard[h][0] != 0 || heard[h][1] != 0) {
            ADD_FAILURE() << "output frame " << h << " is not dump frame " << d;
            break;
        }
    }
    return matched;
}

// The level of the 1 kHz tone in one channel (Goertzel), over a whole
// number of periods of the stream's 500 and 1500 Hz as well.
double tone_level(const frames& f, size_t from, size_t n, int channel) {
    const double w = 2 * 3.14159265358979323846 * 1000.0 / 48000.0, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + n; i++) {
        const double s = f[i][size_t(channel)] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return 2.0 * std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2) / double(n);
}

// Heard and dumped: the same stream, every frame of it in order, the tone
// at its level (amplitude 0.5 on both sides). Frames dropped show in the
// statistics only while the device had not pulled yet (the unit paces by
// the clock until then, and a device that starts late has the oldest
// silence dropped): once a line counts none, every later line counts none.
// A slow machine may start the device after the second line.
void expect_heard(const title_run& run) {
    const frames matched = heard_as_dumped(run.heard, run.dump);
    ASSERT_GE(matched.size(), size_t(32 * 43));
    constexpr size_t k_window = 1344;  // 14 periods of 500 Hz, 28 of 1 kHz, 42 of 1500 Hz
    for (int c = 0; c < 2; c++) EXPECT_NEAR(tone_level(matched, 0, k_window, c), 0.5 * 32767, 0.02 * 32767) << c;
    std::vector<std::string> lines;
    for (size_t at = run.result.err.find("  [APU] ring "); at != std::string::npos;
         at = run.result.err.find("  [APU] ring ", at + 1))
        lines.push_back(run.result.err.substr(at, run.result.err.find('\n', at) - at));
    ASSERT_GE(lines.size(), 2u) << run.result.err;
    size_t settled = 1;
    while (settled < lines.size() && lines[settled].find(", 0 frames dropped/s") == std::string::npos) settled++;
    ASSERT_LT(settled, lines.size()) << "no line without dropped frames:\n" << run.result.err;
    for (size_t i = settled; i < lines.size(); i++)
        EXPECT_NE(lines[i].find(", 0 frames dropped/s"), std::string::npos) << lines[i];
}

// Without a device (a driver that does not exist) the unit paces by the
// clock; its rendered output is the scene's, sample by sample.
TEST(TitleSound, TheRenderedOutputIsTheScenesVoices) {
    const title_run run = run_title({{"SDL_AUDIODRIVER", "no-such-driver"}});
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"[APU] AudioQueueNewOutput failed (-1)", "[APU] XAudio2 unavailable, falling back to waveOut",
                "[APU] waveOutOpen failed (error 11)", k_played}))
        << r.err;
    expect_the_scene(run.dump);
}

// The fake sink pulls as a device would and writes what it pulled; the run
// has the usb scene's presses, so it goes on long enough for the sink to
// pull all of the scene.
TEST(TitleSound, TheFakeSinkHearsTheSameStream) {
    const title_run run = run_title({{"RECOMP_APU_FAKE_SINK", "1"},
                                     {"RECOMP_APU_SINK_RAW", "{heard}"},
                                     {"RECOMP_APU_STATS", "1"},
                                     {"RECOMP_USB", "1"},
                                     {"RECOMP_AUTO_INPUT", "1:start,2:a"}},
                                    "sink.raw");
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_NE(run.result.err.find(k_played), std::string::npos) << run.result.err;
    expect_the_scene(run.dump);
    expect_heard(run);
}

// SDL's disk driver writes what the device would play.
TEST(TitleSound, TheDiskDriverHearsTheSameStream) {
    const title_run run = run_title({{"SDL_AUDIODRIVER", "disk"},
                                     {"SDL_DISKAUDIOFILE", "{heard}"},
                                     {"RECOMP_APU_STATS", "1"},
                                     {"RECOMP_USB", "1"},
                                     {"RECOMP_AUTO_INPUT", "1:start,2:a"}},
                                    "disk.raw");
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(run.result.err,
                                          {"[APU] CoreAudio output: 48000 Hz stereo, 3 x 512 frames", k_played}))
        << run.result.err;
    expect_the_scene(run.dump);
    expect_heard(run);
}

}  // namespace
