// The frame thread as creation starts it: the kind of each pass from what
// it reads, the pacing by the clock and by the ring (with the fake sink),
// pause and park, the start-up rendezvous, the shutdown, the host mixer and
// the test tone, with wide limits on every time. Each test that runs the
// thread makes the unit in a fresh process after setting its switches.
#include "audio/apu_mixer.h"
#include "audio/apu_output.h"
#include "host/clock.h"
#include "tests/audio/voice_setup.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tools/audio_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace apu_test;

// (pause, tone, mixer voices, FECTL & 0xE0, SECTL & 0x18, RUN_TRAPPED,
// TRAP_RESEND) -> the pass.
TEST(FramePasses, KindFromWhatThePassReads) {
    struct row {
        const char* what;
        apu_pass_inputs in;
        apu_pass_kind kind;
    };
    const row rows[] = {
        {"running", {false, false, false, 0x00, 0x18, 1, 0}, k_pass_render},
        {"processors not started: silence re-sent", {false, false, false, 0x00, 0x00, 1, 0}, k_pass_resend},
        {"halted", {false, false, false, 0x80, 0x18, 1, 0}, k_pass_idle},
        {"halted, with the re-send switch", {false, false, false, 0x80, 0x18, 1, 1}, k_pass_resend},
        {"halted (another mode)", {false, false, false, 0x20, 0x18, 1, 0}, k_pass_idle},
        {"trapped renders", {false, false, false, 0xE0, 0x18, 1, 0}, k_pass_render},
        {"trapped, run switch 0: re-sent", {false, false, false, 0xE0, 0x18, 0, 0}, k_pass_resend},
        {"paused", {true, false, false, 0x00, 0x18, 1, 0}, k_pass_park},
        {"paused and halted", {true, false, false, 0x80, 0x18, 1, 0}, k_pass_park},
        {"a mixer voice overrides pause", {true, false, true, 0x00, 0x00, 1, 0}, k_pass_resend},
        {"... and a halted front end", {true, false, true, 0x80, 0x18, 1, 0}, k_pass_resend},
        {"... and renders when running", {true, false, true, 0x00, 0x18, 1, 0}, k_pass_render},
        {"the tone overrides pause, never renders", {true, true, false, 0x00, 0x18, 1, 0}, k_pass_resend},
        {"the tone keeps a halted unit running", {false, true, false, 0x80, 0x18, 1, 0}, k_pass_resend},
    };
    for (const row& r : rows) EXPECT_EQ(mcpx_apu_pass_kind(r.in), r.kind) << r.what;
}

// The unit made after its switches, with the routers installed and empty
// lists; the test does not hold its lock.
MCPXAPUState* running_unit(const std::vector<std::pair<const char*, const char*>>& env, std::string* lines = nullptr) {
    for (const auto& [name, value] : env) setenv(name, value, 1);
    vlyn_test::stderr_capture err;
    MCPXAPUState* state = unit();
    if (lines) *lines = err.finish();
    g_apu_state = state;
    g_recomp_mmio_read_fn = vlyn_apu_mmio_read;
    g_recomp_mmio_write_fn = vlyn_apu_mmio_write;
    set_reg(VOICE_BASE, k_voices);
    for (const voice_list_row& list : voice_list_regs) set_reg(list.top, 0xFFFF);
    return state;
}

// A field of the thread's, read between frames.
template <typename F>
auto between_frames(MCPXAPUState* state, F read) {
    EnterCriticalSection(&state->lock);
    const auto value = read();
    LeaveCriticalSection(&state->lock);
    return value;
}
uint32_t frames(MCPXAPUState* state) {
    return between_frames(state, [&] { return state->output.frame_counter; });
}
bool parked(MCPXAPUState* state) {
    return between_frames(state, [&] { return state->parked != 0; });
}
bool wait_until(const std::function<bool()>& done, uint64_t ms) {
    const uint64_t end = host_monotonic_ns() / 1000000 + ms;
    while (!done())
        if (host_monotonic_ns() / 1000000 > end)
            return false;
        else
            usleep(1000);
    return true;
}
void sleep_ms(uint64_t ms) { usleep(useconds_t(ms * 1000)); }

// The clock's pace in `ms` milliseconds: the frames it passed, and those it
// gave up when the thread woke more than a period late (a loaded machine)
// and started the clock over, per second. The two together are the clock's
// rate whatever the load; the frames alone are a loaded machine's.
struct clock_pace_seen {
    double passed = 0, with_lost = 0;
};
clock_pace_seen clock_rate(MCPXAPUState* state, uint64_t ms) {
    const uint64_t lost_before = g_apu_throttle_lost_us.load();
    const uint32_t before = frames(state);
    const uint64_t start = host_monotonic_ns();
    sleep_ms(ms);
    const uint32_t after = frames(state);
    const double seconds = double(host_monotonic_ns() - start) / 1e9;
    const double lost_frames = double(g_apu_throttle_lost_us.load() - lost_before) * 1500.0 / 1e6;
    return {double(after - before) / seconds, (double(after - before) + lost_frames) / seconds};
}

std::string file_bytes(const std::string& path) { return vlyn_test::file_text(path); }
int16_t sample(const std::string& raw, size_t frame, int channel) {
    const size_t at = 4 * frame + 2 * size_t(channel);
    return int16_t(uint16_t(uint8_t(raw[at]) | uint8_t(raw[at + 1]) << 8));
}

// No device (a driver that does not exist): the failure lines, no ring, and
// the clock paces three frames every 2 ms.
TEST(FrameThread, WithoutADeviceTheClockPacesFifteenHundredFramesASecond) {
    if (vlyn_test::ran_in_fresh_process()) return;
    std::string lines;
    MCPXAPUState* state = running_unit({{"SDL_AUDIODRIVER", "no-such-driver"}}, &lines);
    EXPECT_TRUE(vlyn_test::lines_in_order(
        lines, {"[APU] AudioQueueNewOutput failed (-1)", "[APU]   (no audio driver: *",
                "[APU] XAudio2 unavailable, falling back to waveOut", "[APU] waveOutOpen failed (error 11)",
                "[APU] MCPX APU initialized (standalone)"}));
    EXPECT_EQ(xa2_ring_level(), -1);
    EXPECT_EQ(xa2_is_active(), 0);
    set_reg(SECTL, 0x18);
    const clock_pace_seen rate = clock_rate(state, 2000);
    EXPECT_GT(rate.with_lost, 1200.0) << rate.passed;
    EXPECT_LT(rate.passed, 1650.0);
    EXPECT_NE(between_frames(state, [&] { return state->output.clock_deadline_us; }), 0u);
}

// A device that pulls 512 frames every 10.67 ms: the ring stays near its
// 1,920 frames and the sink's file grows by 48,000 frames a second.
TEST(FrameThread, TheFakeSinkKeepsTheRingNearItsTarget) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn_sink");
    const std::string raw = (dir / "sink.raw").string();
    std::string lines;
    MCPXAPUState* state = running_unit({{"RECOMP_APU_FAKE_SINK", "1"}, {"RECOMP_APU_SINK_RAW", raw.c_str()}}, &lines);
    EXPECT_NE(lines.find("[APU] RECOMP_APU_FAKE_SINK: a thread pulls 512 frames every 10.67 ms, no device\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("[APU] Using XAudio2 audio backend\n"), std::string::npos);
    set_reg(SECTL, 0x18);
    sleep_ms(300);
    const size_t bytes_before = std::filesystem::file_size(raw);
    const uint64_t start = host_monotonic_ns();
    double sum = 0;
    int samples = 0, highest = 0;
    for (int i = 0; i < 100; i++) {
        const int level = xa2_ring_level();
        sum += level;
        highest = std::max(highest, level);
        samples++;
        sleep_ms(10);
    }
    const double seconds = double(host_monotonic_ns() - start) / 1e9;
    const double grew = double(std::filesystem::file_size(raw) - bytes_before) / 4.0 / seconds;
    EXPECT_GT(sum / samples, 1200.0);
    EXPECT_LT(sum / samples, 2300.0);
    EXPECT_LT(highest, 2600);
    EXPECT_GT(grew, 40000.0);
    EXPECT_LT(grew, 56000.0);
    EXPECT_EQ(between_frames(state, [&] { return state->output.clock_deadline_us; }), 0u);  // paced by the ring
    std::filesystem::remove_all(dir);
}

TEST(FrameThread, RingMsZeroPacesByTheClockEvenWithADevice) {
    if (vlyn_test::ran_in_fresh_process()) return;
    MCPXAPUState* state = running_unit({{"RECOMP_APU_FAKE_SINK", "1"}, {"RECOMP_APU_RING_MS", "0"}});
    set_reg(SECTL, 0x18);
    const clock_pace_seen rate = clock_rate(state, 1000);
    EXPECT_GT(rate.with_lost, 1200.0) << rate.passed;
    EXPECT_LT(rate.passed, 1650.0);
    EXPECT_NE(between_frames(state, [&] { return state->output.clock_deadline_us; }), 0u);
}

// Burst pacing waits on the wake condition (5.333 ms a burst), normal
// pacing sleeps at most 2 ms: a pause set meanwhile ends the wait or is
// seen at its next check, the pass completes and the thread parks.
TEST(FrameThread, APauseDuringPacingLetsThePassCompleteAndParks) {
    if (vlyn_test::ran_in_fresh_process()) return;
    MCPXAPUState* state = running_unit({{"SDL_AUDIODRIVER", "no-such-driver"}, {"RECOMP_APU_PACE", "8"}});
    set_reg(SECTL, 0x18);
    sleep_ms(100);
    EXPECT_GT(frames(state), 50u);
    for (int round = 0; round < 3; round++) {
        EnterCriticalSection(&state->lock);
        state->pause = 1;
        WakeAllConditionVariable(&state->wake);
        LeaveCriticalSection(&state->lock);
        ASSERT_TRUE(wait_until([&] { return parked(state); }, 200));
        const uint32_t at_park = frames(state);
        sleep_ms(20);
        EXPECT_EQ(frames(state), at_park);  // parked: no pass runs
        EnterCriticalSection(&state->lock);
        state->pause = 0;
        WakeAllConditionVariable(&state->wake);
        LeaveCriticalSection(&state->lock);
        ASSERT_TRUE(wait_until([&] { return frames(state) > at_park + 8; }, 500));
    }
}

// Shutdown from idle passes (front end halted): the thread parks within
// about a millisecond and ends; the output stops with its underrun total,
// and the unit is no longer the routers' nor the mixer's.
TEST(FrameThread, ShutdownFromIdleIsQuick) {
    if (vlyn_test::ran_in_fresh_process()) return;
    MCPXAPUState* state = running_unit({{"SDL_AUDIODRIVER", "dummy"}});
    ASSERT_EQ(xa2_is_active(), 1);
    set_reg(FECTL, 0x80);
    set_reg(SECTL, 0x18);
    sleep_ms(50);
    const uint32_t before = frames(state);
    sleep_ms(50);
    EXPECT_EQ(frames(state), before);  // idle passes count no frame
    vlyn_test::stderr_capture err;
    const uint64_t start = host_monotonic_ns();
    mcpx_apu_shutdown(state);
    const double ms = double(host_monotonic_ns() - start) / 1e6;
    const std::string text = err.finish();
    EXPECT_LT(ms, 100.0);
    EXPECT_TRUE(vlyn_test::lines_in_order(
        text, {"[APU] Shutting down MCPX APU...", "[APU] CoreAudio output stopped (*", "[APU] Shutdown complete"}))
        << text;
    EXPECT_EQ(g_apu_state.load(), nullptr);
    EXPECT_EQ(g_state.load(), nullptr);
    EXPECT_EQ(state->thread, nullptr);
    EXPECT_EQ(xa2_is_active(), 0);
    char line[16];
    EXPECT_EQ(mcpx_apu_debug_line(line, sizeof line), 6);
    EXPECT_STREQ(line, "no APU");
    mcpx_apu_shutdown(nullptr);  // ignored
}

// Creation returns once the thread has parked; with RECOMP_APU_START_PAUSED
// it stays parked until the title's SECTL write starts the unit.
TEST(FrameThread, CreatedPausedTheTitlesStartWriteStartsIt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    MCPXAPUState* state = running_unit({{"SDL_AUDIODRIVER", "no-such-driver"}, {"RECOMP_APU_START_PAUSED", ""}});
    EXPECT_TRUE(parked(state));
    EXPECT_EQ(between_frames(state, [&] { return state->pause; }), 1);
    sleep_ms(20);
    EXPECT_EQ(frames(state), 0u);
    vlyn_test::stderr_capture err;
    set_reg(SECTL, 0x18);
    EXPECT_EQ(err.finish(), "[APU] started by the title (SECTL=00000018 FECTL=00000000)\n");
    ASSERT_TRUE(wait_until([&] { return frames(state) > 30; }, 1000));
    EXPECT_FALSE(parked(state));
}

// The host mixer with the unit parked: a play starts the thread, whose
// submissions carry the voice to the sink; while the voice plays pause is
// ignored, and once it stops the thread parks again.
TEST(FrameThread, AMixerVoiceRunsAParkedUnitUntilItStops) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn_mixer");
    const std::string raw = (dir / "sink.raw").string();
    MCPXAPUState* state = running_unit(
        {{"RECOMP_APU_FAKE_SINK", ""}, {"RECOMP_APU_SINK_RAW", raw.c_str()}, {"RECOMP_APU_START_PAUSED", ""}});
    ASSERT_TRUE(parked(state));
    static int16_t data[4800];
    for (int16_t& s : data) s = 1000;
    const int index = apu_mixer_alloc_voice();
    ASSERT_GE(index, 0);
    mixer_voice* v = apu_mixer_get_voice(index);
    v->data = data;
    v->size = sizeof data;
    v->channels = 1;
    v->rate = 48000;
    vlyn_test::stderr_capture err;
    apu_mixer_play(index, 1);
    EXPECT_EQ(err.finish(),
              "[APU-MIX] Play voice " + std::to_string(index) + ": 9600 bytes, 1 ch, 48000 Hz, vol=1.00, loop=1\n");
    EXPECT_EQ(apu_mixer_playing(), 1);
    ASSERT_TRUE(wait_until([&] { return !parked(state) && frames(state) > 30; }, 1000));
    EnterCriticalSection(&state->lock);
    state->pause = 1;  // ignored while the voice plays
    LeaveCriticalSection(&state->lock);
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string bytes = file_bytes(raw);
            for (size_t f = 0; f + 1 < bytes.size() / 4; f++)
                if (sample(bytes, f, 0) == 1000 && sample(bytes, f, 1) == 1000) return true;
            return false;
        },
        2000));
    EXPECT_FALSE(parked(state));
    apu_mixer_stop(index);
    EXPECT_EQ(apu_mixer_playing(), 0);
    EXPECT_TRUE(wait_until([&] { return parked(state); }, 500));
    apu_mixer_free_voice(index);
    std::filesystem::remove_all(dir);
}

// The test tone: 440 Hz at amplitude 6000 through the sink (about 88 zero
// crossings in 4,800 frames, 4 or 5 in one submission); a second call
// turns it off.
TEST(FrameThread, TheTestTone) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn_tone");
    const std::string raw = (dir / "sink.raw").string();
    vlyn_test::stderr_capture none;
    mcpx_apu_play_test_tone(nullptr);
    EXPECT_EQ(none.finish(), "[APU-TEST] No APU state\n");
    MCPXAPUState* state = running_unit({{"RECOMP_APU_FAKE_SINK", ""}, {"RECOMP_APU_SINK_RAW", raw.c_str()}});
    vlyn_test::stderr_capture on;
    mcpx_apu_play_test_tone(state);
    EXPECT_EQ(on.finish(), "[APU-TEST] Test tone ON - 440Hz sine, amplitude=6000\n");
    EXPECT_EQ(apu_reg(state, SECTL), 0x18u);
    EXPECT_EQ(apu_reg(state, LIST2_TOP), 0xFFFFu);
    std::string bytes;
    size_t first = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            bytes = file_bytes(raw);
            for (first = 0; first < bytes.size() / 4 && sample(bytes, first, 0) == 0; first++) {}
            return bytes.size() / 4 >= first + 4800;
        },
        3000));
    int crossings = 0, peak = 0;
    for (size_t f = first; f < first + 4800; f++) {
        peak = std::max(peak, std::abs(int(sample(bytes, f, 0))));
        EXPECT_EQ(sample(bytes, f, 0), sample(bytes, f, 1));
        if (f > first && (sample(bytes, f - 1, 0) < 0) != (sample(bytes, f, 0) < 0)) crossings++;
    }
    EXPECT_GE(crossings, 86);
    EXPECT_LE(crossings, 90);
    EXPECT_GE(peak, 5990);
    EXPECT_LE(peak, 6000);
    int in_one = 0;
    for (size_t f = first + 1001; f < first + 1001 + k_submit_frames; f++)
        if ((sample(bytes, f - 1, 0) < 0) != (sample(bytes, f, 0) < 0)) in_one++;
    EXPECT_GE(in_one, 4);
    EXPECT_LE(in_one, 5);
    vlyn_test::stderr_capture off;
    mcpx_apu_play_test_tone(state);
    EXPECT_EQ(off.finish(), "[APU-TEST] Test tone OFF\n");
    EXPECT_FALSE(mcpx_apu_test_tone_on());
    std::filesystem::remove_all(dir);
}

// Muted, the unit keeps rendering and the ring keeps flowing at its level:
// the device gets silence, never too little of it; the tone and the mixer
// stay out.
TEST(FrameThread, MutedTheRingFlowsWithSilence) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn_mute");
    const std::string raw = (dir / "sink.raw").string();
    MCPXAPUState* state =
        running_unit({{"RECOMP_APU_FAKE_SINK", ""}, {"RECOMP_APU_SINK_RAW", raw.c_str()}, {"RECOMP_MUTE", "1"}});
    mcpx_apu_play_test_tone(state);
    ASSERT_TRUE(wait_until([&] { return g_audio_muted.load() == 1; }, 1000));
    static int16_t data[256];
    const int index = apu_mixer_alloc_voice();
    mixer_voice* v = apu_mixer_get_voice(index);
    v->data = data;
    v->size = sizeof data;
    v->channels = 1;
    apu_mixer_play(index, 1);
    EXPECT_EQ(apu_mixer_playing(), 0);  // a muted output plays no mixer voice
    sleep_ms(200);
    const uint32_t underruns = xa2_figures().underruns, rendered = frames(state);
    const size_t bytes = std::filesystem::file_size(raw);
    sleep_ms(500);
    EXPECT_EQ(xa2_figures().underruns, underruns);
    EXPECT_GT(frames(state) - rendered, 500u);
    EXPECT_GT(std::filesystem::file_size(raw) - bytes, size_t(60000));
    EXPECT_GT(xa2_ring_level(), 1000);
    const std::string all = file_bytes(raw);
    EXPECT_EQ(all.find_first_not_of('\0'), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Voices first..first+n-1 in list 1, each looping a stereo ADPCM clip of a
// tone (64 blocks) at the given pitch, at a quiet volume on bins 0 and 1.
void looping_adpcm_voices(uint32_t first, uint32_t n, int16_t pitch_value) {
    std::vector<std::vector<int16_t>> tone(2);
    for (uint32_t i = 0; i <= 64 * 64; i++)
        for (auto& c : tone) c.push_back(int16_t(4000.0 * std::sin(double(i) * 0.05)));
    const std::vector<uint8_t> clip = adpcm_encode(tone, 64);
    for (size_t i = 0; i < clip.size(); i++) put8(k_data + uint32_t(i), clip[i]);
    map_pages(k_data, uint32_t(clip.size() + 4095) / 4096);
    for (uint32_t v = first; v < first + n; v++) {
        voice_form f;
        f.voice = v;
        f.fmt = k_adpcm_stereo | k_cfg_loop;
        f.vol_a = vol_a_of(1800, 1800);
        f.ebo = 64 * 64 - 1;
        f.pitch = pitch_value;
        start_voice(f);
    }
}

// The unit's lock, and how far the frame thread is (read without the lock).
host_fair_lock* apu_lock(MCPXAPUState* state) { return state->lock.Lock.load(); }
uint32_t frames_now(MCPXAPUState* state) { return apu_shared(state->output.frame_counter); }

// A thread that takes the unit's lock as a method does once it is told to
// go (started beforehand, so that on a loaded machine it does not arrive
// late for the making of a thread), and what it found when it had it: the
// frames rendered, and how long it waited.
struct lock_taker {
    std::atomic<bool> go{false}, done{false};
    std::atomic<uint32_t> frames_then{0};
    std::atomic<uint64_t> waited_ns{0};
    std::thread thread;

    explicit lock_taker(MCPXAPUState* state)
        : thread([this, state] {
              while (!go.load()) std::this_thread::yield();
              const uint64_t start = host_monotonic_ns();
              EnterCriticalSection(&state->lock);
              waited_ns = host_monotonic_ns() - start;
              frames_then = state->output.frame_counter;
              LeaveCriticalSection(&state->lock);
              done = true;
          }) {}
    ~lock_taker() {
        go = true;
        if (thread.joinable()) thread.join();
    }
    // Sends the taker; the frames the thread rendered between its arrival
    // in the lock's queue, as seen from outside (so perhaps later, which
    // counts fewer), and its turn; -1 when it got the lock without waiting
    // in the queue.
    int frames_waited(MCPXAPUState* state) {
        go = true;
        while (!done.load() && apu_lock(state)->waiters() == 0) std::this_thread::yield();
        if (done.load()) return -1;
        const uint32_t queued_at = frames_now(state);
        thread.join();
        return int(frames_then.load() - queued_at);
    }
};

// 160 looping ADPCM voices on the fake sink, and a stall of the frame
// thread (the lock held elsewhere until the device has drained the ring):
// the thread then catches up 40 ms of ring, frame by frame, each under the
// lock, so a method that takes the lock during the catch-up waits for one
// frame's render, not for the whole catch-up.
TEST(FrameThread, AMethodAfterAStallWaitsForOneFrameOfTheCatchUp) {
    if (vlyn_test::ran_in_fresh_process()) return;
    MCPXAPUState* state = running_unit({{"RECOMP_APU_FAKE_SINK", "1"}});
    set_reg(SGE_BASE, k_sge);
    set_reg(FE_NOTIFY_BASE, k_notify);
    looping_adpcm_voices(0, 160, 0);
    set_reg(SECTL, 0x18);
    ASSERT_TRUE(wait_until([&] { return xa2_ring_level() > 1000; }, 60000)) << "the ring never filled";
    // A method that comes between two frames waits for none and says
    // nothing: stalls go on until three methods came while a frame
    // rendered (on a loaded machine most come late).
    int measured = 0;
    const uint64_t stop_at = host_monotonic_ns() + 60000000000ull;
    for (int stall = 0; stall < 200 && measured < 3 && host_monotonic_ns() < stop_at; stall++) {
        lock_taker method(state);
        EnterCriticalSection(&state->lock);
        const bool drained = wait_until([&] { return xa2_ring_level() == 0; }, 60000);
        const uint32_t stalled_at = state->output.frame_counter;
        LeaveCriticalSection(&state->lock);
        ASSERT_TRUE(drained);
        // The catch-up has begun: a method arrives.
        const uint64_t give_up = host_monotonic_ns() + 60000000000ull;
        while (frames_now(state) == stalled_at && host_monotonic_ns() < give_up) std::this_thread::yield();
        ASSERT_NE(frames_now(state), stalled_at);
        const int frames = method.frames_waited(state);
        if (frames < 0) continue;  // it came between two frames
        measured++;
        EXPECT_LE(frames, 1) << "stall " << stall << ": the method waited " << frames << " frames ("
                             << method.waited_ns.load() / 1000 << " us)";
        printf("stall %d: the method waited %d frame(s), %.0f us\n", stall, frames,
               double(method.waited_ns.load()) / 1000.0);
    }
    EXPECT_GT(measured, 0) << "no method came while a frame rendered";
}

// Voices the frame thread cannot keep up with (64 stereo ADPCM voices at
// the highest step, more than 2,000 source frames each per output frame):
// it renders without a pause, yet a VOICE_LOCK method returns after a
// frame or so; the thread says once that it falls behind; and once the
// voices stop, it catches up and fills the ring again.
TEST(FrameThread, AMethodGetsInWhileTheThreadCannotKeepUp) {
    if (vlyn_test::ran_in_fresh_process()) return;
    MCPXAPUState* state = running_unit({{"RECOMP_APU_FAKE_SINK", "1"}});
    set_reg(SGE_BASE, k_sge);
    set_reg(FE_NOTIFY_BASE, k_notify);
    looping_adpcm_voices(0, 64, 0x7FFF);
    vlyn_test::stderr_capture err;
    set_reg(SECTL, 0x18);
    ASSERT_TRUE(wait_until([&] { return frames_now(state) > 8; }, 60000));
    // Rendering without a pause for longer than the ring lasts, it says so.
    const std::string k_behind = "[APU] the frame thread cannot keep up with its voices";
    ASSERT_TRUE(wait_until([&] { return err.so_far().find(k_behind) != std::string::npos; }, 60000)) << "it keeps up:\n"
                                                                                                     << err.so_far();
    // The frames rendered while the method waited, counted by the method's
    // own thread from just before it asks; the fewest of three rounds, since
    // a loaded machine may leave that thread waiting for a turn of its own
    // before it asks.
    uint32_t fewest = ~0u;
    for (int round = 0; round < 3; round++) {
        std::atomic<bool> returned{false};
        std::atomic<uint32_t> asked_at{0}, returned_at{0};
        std::thread method_thread([&] {
            method(0x2F8, 5);
            asked_at = frames_now(state);
            method(0x2FC, 1);  // VOICE_LOCK
            returned_at = frames_now(state);
            method(0x2FC, 0);
            returned = true;
        });
        const bool in_time = wait_until([&] { return returned.load(); }, 20000);
        if (!in_time)  // stop the voices, so that the method gets its turn at last
            for (uint32_t v = 0; v < 64; v++) method(0x128, v);
        method_thread.join();
        ASSERT_TRUE(in_time) << "VOICE_LOCK did not return while the thread rendered";
        fewest = std::min(fewest, returned_at.load() - asked_at.load());
    }
    EXPECT_LE(fewest, 4u) << "frames rendered while VOICE_LOCK waited";
    for (uint32_t v = 0; v < 64; v++) method(0x128, v);  // VOICE_OFF
    EXPECT_TRUE(wait_until([&] { return xa2_ring_level() > 1000; }, 60000)) << "it never caught up";
    const std::string text = err.finish();
    size_t said = 0;
    for (size_t at = text.find(k_behind); at != std::string::npos; at = text.find(k_behind, at + 1)) said++;
    EXPECT_EQ(said, 1u) << text;
}

}  // namespace
