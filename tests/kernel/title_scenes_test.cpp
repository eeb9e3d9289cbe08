// The test title's threads and timer scenes end to end: run in a process
// of their own as start-up runs the game (the results read back from guest
// memory), and in the program's own run, which must end with status 0
// while the kernel timer thread is still running.
#include "program/address_space.h"
#include "audio/apu.h"
#include "core/calls.h"
#include "core/mmio.h"
#include "program/device_routers.h"
#include "core/dispatch.h"
#include "program/dispatch_facts.h"
#include "core/guest_memory.h"
#include "generated/recomp_funcs.h"
#include "gpu/backend_choice.h"
#include "gpu/draw.h"
#include "gpu/gpu_thread.h"
#include "gpu/immediate.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/pb_walk.h"
#include "gpu/present.h"
#include "gpu/surfaces.h"
#include "gpu/vertex_cache.h"
#include "host/clock.h"
#include "host/exit_hooks.h"
#include "host/metal.h"
#include "input/ohci.h"
#include "kernel/binding.h"
#include "kernel/guest_lock.h"
#include "kernel/interrupts.h"
#include "kernel/kernel_timer.h"
#include "kernel/paths.h"
#include "tests/audio/reference.h"
#include "patches/camera.h"
#include "patches/overrides.h"
#include "render/gl_backend.h"
#include "render/mtl_backend.h"
#include "render/shader_seed.h"
#include "render/shader_services.h"
#include "tests/kernel/file_calls.h"
#include "tests/kernel/title_run.h"
#include "tests/render/msl_texts.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/golden.h"
#include "tests/support/msl_check.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"
#include "tools/audio_writer.h"
#include "tools/pbuild.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The presses the usb scene waits for in its reports: start at 1 s, A at
// 2 s after the first report (each held half a second).
constexpr char k_usb_presses[] = "1:start,2:a";

constexpr uint32_t T = 0x00250000, M = 0x00251000, B = 0x00252000;

struct word_row {
    const char* name;
    uint32_t address;
};
const word_row k_rows[] = {
    {"main handle", T + 0x00},
    {"event wait", T + 0x40},
    {"event mark", T + 0x44},
    {"semaphore 1", T + 0x48},
    {"semaphore 2", T + 0x4C},
    {"alerted wait", T + 0x50},
    {"ender mark", T + 0x54},
    {"after ending", T + 0x58},
    {"joined", T + 0x5C},
    {"workers ran", T + 0x60},
    {"workers started", T + 0x64},
    {"timer armed before", M + 0x10C},
    {"connected", M + 0x110},
    {"both events", M + 0x108},
    {"cancelled", M + 0x114},
    {"disconnected", M + 0x118},
    {"blank DPC runs", M + 0x130},
    {"timer worker joined", M + 0x12C},
    {"boot workers joined", B + 0x58},
    {"waiter's wait", B + 0x8C},
    {"waiter tried", B + 0x60},
    {"holder done when waiter got in", B + 0x6C},
    {"inner handler", B + 0x80},
    {"middle handler", B + 0x84},
    {"outer handler runs", B + 0x88},
    {"files worker's wait", B + 0x90},
    {"save reopened", B + 0xC0},
    {"save's first word", B + 0xBC},
    {"bytes the routine saw", B + 0x98},
    {"routine runs", B + 0x9C},
    {"alertable sleep", B + 0xB8},
    {"pool words read back", B + 0xC8},
    {"contiguous words read back", B + 0xD0},
};

// What the title left in guest memory, printed on its way out through the
// firmware: the process ends there, after the write hooks.
void print_rows() {
    for (const word_row& r : k_rows) printf("%s %X\n", r.name, recomp_load32(r.address));
    const uint32_t dpc_runs = recomp_load32(M + 0x100), blanks = recomp_load32(M + 0x104);
    printf("timer DPC ran %s, stopped with the cancel %s\n", dpc_runs >= 1 ? "yes" : "no",
           recomp_load32(M + 0x120) == recomp_load32(M + 0x11C) ? "yes" : "no");
    printf("blanks taken %s, stopped with the disconnect %s\n", blanks >= 1 ? "yes" : "no",
           recomp_load32(M + 0x128) == recomp_load32(M + 0x124) ? "yes" : "no");
    printf("unwound to the outermost record %s, holder saw the waiter try %s\n",
           recomp_load32(B + 0x74) == recomp_load32(B + 0x78) ? "yes" : "no",
           recomp_load32(B + 0x64) != 0xFFFFFFFFu ? "yes" : "no");
    fflush(stdout);
}

// The title's guest space in this process as start-up builds it, over the
// game folder written under dir: the layout, the kernel with the title's
// imports bound, the audio unit as start-up makes it (its record, its frame
// thread and an output on SDL's dummy driver, and the MMIO routers) and the
// dispatch table. 0, or the status the child ends with when a step failed.
int build_title_space(const fs::path& dir) {
    fs::create_directories(dir / "game");
    xiso_write_folder((dir / "game").string(), test_game_tree());
    const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 90;
    recomp_set_guest_base(xbox_GetMemoryOffset());
    xbox_kernel_init();
    xbox_path_init((dir / "game").c_str(), (dir / "save").c_str());
    if (!xbox_kernel_bridge_init()) return 91;
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    g_apu_state = mcpx_apu_init_standalone(guest_host(k_guest_contiguous));
    g_recomp_mmio_read_fn = vlyn_apu_mmio_read;
    g_recomp_mmio_write_fn = vlyn_apu_mmio_write;
    recomp_dispatch_use({g_recomp_table, g_recomp_table_count, g_recomp_holes, g_recomp_holes_count, g_recomp_seeded,
                         g_recomp_seeded_count, k_dispatch_first_row, k_dispatch_last_row});
    return 0;
}

// The whole title in a process of its own, as start-up runs the game,
// with the push-buffer walk on and vertical blanks (and the switches
// given); at_exit prints what it left, on its way out through the firmware
// (the process ends there, after the write hooks).
// `before`, when given, runs once the guest space and its GPU threads are
// up, before the title's entry.
vlyn_test::child_result run_in_process(void (*at_exit)(), std::vector<std::pair<const char*, const char*>> env = {},
                                       int deadline_ms = vlyn_test::k_whole_run_deadline_ms,
                                       void (*before)() = nullptr) {
    vlyn_test::child_options o;
    o.deadline_ms = deadline_ms;
    o.body = [at_exit, env, before] {
        for (const auto& [name, value] : env) setenv(name, value, 1);
        setenv("RECOMP_VBLANK", "1", 1);
        setenv("RECOMP_PB_EXEC", "1", 1);
        setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
        setenv("RECOMP_USB", "1", 1);
        setenv("RECOMP_AUTO_INPUT", k_usb_presses, 1);
        const fs::path dir = fs::temp_directory_path() / ("vlyn_scenes_" + std::to_string(getpid()));
        if (const int failed = build_title_space(dir)) return failed;
        // The kernel asks the audio unit for its interrupt, as start-up
        // has it; the USB controllers.
        xbox_guest_lock_set_device_hooks({mcpx_apu_irq_pending_global, nullptr});
        xbox_OhciInit();
        recomp_dispatch_use({g_recomp_table, g_recomp_table_count, g_recomp_holes, g_recomp_holes_count,
                             g_recomp_seeded, g_recomp_seeded_count, k_dispatch_first_row, k_dispatch_last_row});
        vlyn_patches_install();
        host_exit_hooks_add(host_exit_write, at_exit);
        if (before) before();
        g_esp = 0xF7FFF0;
        xbox_guest_lock_acquire();
        xbe_entry_point();
        return 92;  // the title ends through the firmware, never by returning
    };
    return vlyn_test::run_child(o);
}

TEST(TitleScenes, TheWholeTitleLeavesItsResultsInGuestMemory) {
    if (vlyn_test::ran_in_fresh_process()) return;  // builds a guest space of its own
    const vlyn_test::child_result r = run_in_process(print_rows);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "main handle BEEF0001\n"  // the provisional handle of the main thread stays
              "event wait 0\n"
              "event mark A0A0\n"
              "semaphore 1 0\n"
              "semaphore 2 0\n"
              "alerted wait 101\n"  // ended by the alert
              "ender mark D0D0\n"
              "after ending 0\n"  // nothing ran after PsTerminateSystemThread
              "joined 0\n"
              "workers ran 4\n"
              "workers started 4\n"
              "timer armed before 0\n"
              "connected 1\n"
              "both events 0\n"  // the DPC's event and the vertical blank's, at once
              "cancelled 1\n"    // the periodic timer was still armed
              "disconnected 1\n"
              "blank DPC runs 1\n"
              "timer worker joined 0\n"
              "boot workers joined 0\n"
              "waiter's wait 0\n"
              "waiter tried 1\n"
              "holder done when waiter got in 1\n"  // the section kept it out while held
              "inner handler 102\n"                 // first, unwinding
              "middle handler 202\n"                // second, unwinding
              "outer handler runs 0\n"              // the target frame's own handler does not run
              "files worker's wait 0\n"
              "save reopened 0\n"
              "save's first word 45564153\n"  // "SAVE"
              "bytes the routine saw 33\n"    // "SAVE" and the seed's 47 bytes
              "routine runs 1\n"
              "alertable sleep C0\n"  // the completion routine ran in the sleep
              "pool words read back 2\n"
              "contiguous words read back 2\n"
              "timer DPC ran yes, stopped with the cancel yes\n"
              "blanks taken yes, stopped with the disconnect yes\n"
              "unwound to the outermost record yes, holder saw the waiter try yes\n")
        << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"  [KERNEL] PsCreateSystemThreadEx #1: routine=0x00011800 ctx1=0x00000000 ctx2=0x00000000",
                "  [KERNEL] KeConnectInterrupt: vector 3 -> routine 0x00011B40 context 0x00251000",
                "  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x00011BC0 (ctx=0x00251000, stack top 0x*",
                "  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x00011AC0 (ctx=0x00250000, stack top 0x*",
                "  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x000121C0 (ctx=0x00252000, stack top 0x*",
                "  [KERNEL] HalReturnToFirmware: routine=2 - title is exiting"}))
        << r.err;
    for (const char* line :
         {"  [KERNEL] vector 3 is serviced by guest 0x00011B40\n", "  [NV2A] vblank -> ISR claimed it\n",
          "  [KERNEL] PsTerminateSystemThread: status=0x00000007 (worker)\n",
          "  [KERNEL] worker thread returned (eax=0x0000000A)\n",
          "  [KERNEL] worker thread returned (eax=0x0000000B)\n",
          "  [KERNEL] worker thread returned (eax=0x0000000C)\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool k_thread_checker = true;
#else
constexpr bool k_thread_checker = false;
#endif

// The names of the process's threads as top and gdb show them, on the
// title's way out: the main thread's as "main NAME", each other's as
// "thread NAME", sorted.
void print_threads() {
    std::vector<std::string> lines;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        if (FILE* f = fopen((task.path() / "comm").c_str(), "r")) {
            char text[32] = {};
            if (fgets(text, sizeof text, f)) name = text;
            fclose(f);
        }
        if (!name.empty() && name.back() == '\n') name.pop_back();
        const bool main = task.path().filename() == std::to_string(getpid());
        lines.push_back((main ? "main " : "thread ") + name);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) printf("%s\n", line.c_str());
    fflush(stdout);
}

// Every host thread the runtime started for the title's run names itself
// (the GPU thread and its keeper, the kernel's timer thread, the audio
// unit's frame thread, the USB controller's thread): none carries the
// process's own name, which only the main thread has.
TEST(TitleScenes, EveryThreadOfTheRunCarriesItsName) {
    if (vlyn_test::ran_in_fresh_process()) return;  // builds a guest space of its own
    const vlyn_test::child_result r = run_in_process(print_threads);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string main_name;
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = r.out.substr(start, nl - start);
        if (line.rfind("main ", 0) == 0) main_name = line.substr(5);
        if (line.rfind("thread ", 0) == 0) names.push_back(line.substr(7));
    }
    ASSERT_FALSE(main_name.empty()) << r.out;
    for (const char* name : {"nv2a-gpu", "nv2a-keeper", "kernel-timer", "apu-frame", "usb-ohci"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << "\n" << r.out;
    // The thread checker's own threads are the checker's, not the
    // runtime's, and carry the process's name.
    if (!k_thread_checker) {
        for (const std::string& name : names) EXPECT_NE(name, main_name) << r.out;
    }
}

// DMA_PUT stored as the game stores it, and the wait for the GPU thread's
// pass that took it (DMA_GET follows it in the same pass as its walk).
bool put_taken(uint32_t put) {
    constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044;
    recomp_store32(k_dma_put, put);
    const uint64_t end = host_monotonic_ns() + 20ull * k_ns_per_s;
    while (recomp_load32(k_dma_get) != put)
        if (host_monotonic_ns() > end) return false;
    return true;
}

// Before the title's first put: a put at the contiguous window's last
// bytes that is not a multiple of 4 (the first only recorded, the second a
// movement within the window's last word), then 0, after which the title's
// first put is the first one the walk sees, as in every run.
void unaligned_puts() {
    for (const uint32_t put : {0x03FFFFFEu, 0x03FFFFFFu, 0u})
        if (!put_taken(put)) {
            fprintf(stderr, "the GPU thread did not take the put %08X\n", put);
            _exit(93);
        }
}
void print_nothing() {}
std::string guest_line(size_t text);

TEST(TitleScenes, APutThatIsNotAWholeWordAtTheWindowsEndLeavesTheRunToItsVerdict) {
    if (vlyn_test::ran_in_fresh_process()) return;  // builds a guest space of its own
    const vlyn_test::child_result r = run_in_process(print_nothing, {}, 60000, unaligned_puts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(guest_line(k_title_verdict_passed)), std::string::npos) << r.err;
}

constexpr uint32_t k_ring_scene = 8, k_voices_scene = 9, k_usb_scene = 10, k_playback_scene = 12;

// The ring scene's end: the GPU threads stopped first, so that the walk's
// totals are final and read after their last write.
void print_ring() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    const nv2a_pb_totals t = nv2a_pb_scan_totals();
    printf("segments %u words %u jumps %u calls %u returns %u unknown %u\n", t.segments, t.words, t.jumps, t.calls,
           t.returns, t.unknown);
    printf("seen");
    for (uint32_t i = 0; i < k_title_ring_steps; i++) printf(" %X", recomp_load32(k_title_ring_seen + 4 * i));
    printf("\nverdict %u\n", recomp_load32(k_title_results + 4 * k_ring_scene));
    // The frames scene went on from the ring's last word, and the batches
    // scene from the frames scene's, each over the words it cleared up to
    // its image's start.
    const uint32_t F = k_title_frames_block, B = 0x00259000;
    printf("frames gap %u result %u\n", (recomp_load32(F + 0x68) - recomp_load32(F + 0x60)) / 4,
           recomp_load32(F + 0x70));
    printf("batches gap %u result %u\n",
           (recomp_load32(B + 0x74) - recomp_load32(B + 0x64) - recomp_load32(B + 0x68)) / 4,
           recomp_load32(k_title_batches_result));
    const uint32_t G = k_title_geometry_block;
    printf("geometry gap %u result %u\n", (recomp_load32(G + 0x68) - recomp_load32(G + 0x60)) / 4,
           recomp_load32(G + 0x70));
    printf("flat result %u\n", recomp_load32(k_title_flat_block + 0x70));
    const uint32_t X = k_title_textures_block;
    printf("textures gap %u result %u\n", (recomp_load32(X + 0x68) - recomp_load32(X + 0x60)) / 4,
           recomp_load32(X + 0x70));
    const uint32_t Y = k_title_picture_block;
    printf("picture gap %u result %u again %u\n", (recomp_load32(Y + 0x68) - recomp_load32(Y + 0x60)) / 4,
           recomp_load32(Y + 0x70), recomp_load32(Y + 0x80));
    fflush(stdout);
}

// The totals a walk of the ring must reach, from the scene as it was built:
// three rounds of the first part (with its calls, each walked along the
// called part's chain of jumps to its return), three of the second, and
// two segments that are only the jump back.
//
// The frames scene adds one walk from the ring's last word: the cleared
// words up to its start (frames_gap), then its words up to its end. The
// batches scene adds one walk from there: the cleared words up to its
// start (gap), then its top part up to its jump to the end (the frame part
// follows that jump), and the called frame part twice. The geometry scene
// adds five walks, one a frame, from the batches scene's end: the cleared
// words up to its start (geometry_gap) and its top part up to its end, with
// the frame part and the part of ten draws (ten times) called in each. The
// flat scene adds two: the jump it wrote where the geometry scene ended,
// then its words. The textures scene adds three walks, one a frame, from the
// flat scene's end: the cleared words up to its start (textures_gap) and its
// top part up to its end, with its frame part called in each. The picture
// scene adds two walks from the textures scene's end (the cleared words up
// to its start, picture_gap, and its top part up to again, with its frame
// part called in each), and each frame the play scene has it draw again
// two more: from again to done with the frame part called, then the jump
// back to again.
std::string ring_totals_expected(uint32_t frames_gap, uint32_t gap, uint32_t geometry_gap, uint32_t textures_gap,
                                 uint32_t picture_gap, uint32_t again) {
    const pb_stream f = test_frames_scene();
    const uint32_t frames_words = frames_gap + (f.address_of("done") - f.address) / 4;
    const pb_stream b = test_batches_scene();
    auto at = [&](const char* label) { return (b.address_of(label) - b.address) / 4; };
    uint32_t frame_ret = at("frame");
    while (frame_ret < b.words.size() && b.words[frame_ret] != k_pb_return) frame_ret++;
    const uint32_t batches_words = gap + at("frame") - at("start") + 2 * (frame_ret + 1 - at("frame"));
    const pb_stream g = test_geometry_scene();
    auto g_at = [&](const char* label) { return (g.address_of(label) - g.address) / 4; };
    auto g_part = [&](const char* label) {
        uint32_t ret = g_at(label);
        while (ret < g.words.size() && g.words[ret] != k_pb_return) ret++;
        return ret + 1 - g_at(label);
    };
    const uint32_t geometry_calls = 5 * (1 + 10);
    const uint32_t geometry_words =
        geometry_gap + g_at("done") - g_at("start") + 5 * g_part("frame") + 5 * 10 * g_part("ten");
    const pb_stream flat = test_flat_scene();
    const uint32_t flat_words = 1 + (flat.address_of("done") - flat.address) / 4;
    const pb_stream t = test_textures_scene();
    uint32_t t_ret = (t.address_of("frame") - t.address) / 4;
    while (t_ret < t.words.size() && t.words[t_ret] != k_pb_return) t_ret++;
    const uint32_t textures_calls = k_title_textures_frames;
    const uint32_t textures_words = textures_gap + (t.address_of("done") - t.address) / 4 +
                                    textures_calls * (t_ret + 1 - (t.address_of("frame") - t.address) / 4);
    const pb_stream p = test_picture_scene();
    auto p_at = [&](const char* label) { return (p.address_of(label) - p.address) / 4; };
    uint32_t p_ret = p_at("frame");
    while (p_ret < p.words.size() && p.words[p_ret] != k_pb_return) p_ret++;
    const uint32_t p_part = p_ret + 1 - p_at("frame");
    const uint32_t picture_calls = k_title_picture_frames + again;
    const uint32_t picture_words = picture_gap + p_at("again") + k_title_picture_frames * p_part +
                                   again * (p_at("done") - p_at("again") + p_part + 1);
    const uint32_t picture_segments = 2 * k_title_picture_frames + 3 * again, picture_jumps = again;
    // The window scene's one walk of its frame in a run that does not ask
    // for it: the jump at the textures scene's end, the semaphore handle's
    // method and the frame (the surface 7 words, the vertex layout 17, four
    // clears of 7, the triangle 17, the no-operation 2 and the release 4),
    // published in two steps.
    const uint32_t window_words = 1 + 2 + 7 + 17 + 4 * 7 + 17 + 2 + 4, window_segments = 3, window_jumps = 1;
    const pb_stream s = test_ring_scene();
    auto index = [&](const char* label) { return (s.address_of(label) - s.address) / 4; };
    const uint32_t lap = index("lap"), half = index("half"), lap_end = index("lap_end"), sub = index("sub");
    uint32_t calls = 0, chain_jumps = 0;
    for (const pb_reloc& r : s.relocs) {
        if (r.kind == pb_ref::call && r.word >= lap && r.word < half) calls++;
        if (r.kind == pb_ref::jump && r.word >= sub) chain_jumps++;
    }
    uint32_t ret = sub;
    while (ret < s.words.size() && s.words[ret] != k_pb_return) ret++;
    const uint32_t call_words = ret + 1 - sub, call_segments = 1 + chain_jumps;
    const uint32_t segments = 3 * (1 + calls * call_segments) + 3 + 2 + 1 + 3 + 5 + geometry_calls + 2 +
                              k_title_textures_frames + textures_calls + picture_segments + window_segments;
    const uint32_t words = 3 * (half - lap + calls * call_words) + 3 * (lap_end - half) + 2 + frames_words +
                           batches_words + geometry_words + flat_words + textures_words + picture_words + window_words;
    const uint32_t jumps = 3 * calls * chain_jumps + 2 + 1 + 1 + picture_jumps + window_jumps;
    const uint32_t all_calls = 3 * calls + 2 + geometry_calls + textures_calls + picture_calls;
    char line[160];
    snprintf(line, sizeof line, "segments %u words %u jumps %u calls %u returns %u unknown 0\n", segments, words, jumps,
             all_calls, all_calls);
    return line;
}

// The ring scene end to end: the GPU thread walks each published step,
// round the ring twice, executing the semaphore releases the title waits
// for; the walk's totals are what the scene's words make of the six steps,
// and of the batches scene that goes on from the ring's end and releases
// its value too.
TEST(TitleScenes, TheRingSceneIsWalkedRoundTwiceWithItsReleasesInOrder) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_in_process(print_ring);
    EXPECT_EQ(r.status, 0) << r.err;
    char seen[96];
    snprintf(seen, sizeof seen, "seen %X %X %X %X %X %X\n", k_title_ring_values[0], k_title_ring_values[1],
             k_title_ring_values[0], k_title_ring_values[1], k_title_ring_values[0], k_title_ring_values[1]);
    unsigned frames_gap = 0, gap = 0, geometry_gap = 0, textures_gap = 0, picture_gap = 0, again = 0;
    const size_t frames_at = r.out.find("frames gap "), at = r.out.find("batches gap "),
                 geometry_at = r.out.find("geometry gap "), textures_at = r.out.find("textures gap "),
                 picture_at = r.out.find("picture gap ");
    ASSERT_NE(frames_at, std::string::npos) << r.out;
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_NE(geometry_at, std::string::npos) << r.out;
    ASSERT_NE(textures_at, std::string::npos) << r.out;
    ASSERT_EQ(sscanf(r.out.c_str() + frames_at, "frames gap %u", &frames_gap), 1);
    ASSERT_EQ(sscanf(r.out.c_str() + at, "batches gap %u", &gap), 1);
    ASSERT_EQ(sscanf(r.out.c_str() + geometry_at, "geometry gap %u", &geometry_gap), 1);
    ASSERT_EQ(sscanf(r.out.c_str() + textures_at, "textures gap %u", &textures_gap), 1);
    ASSERT_NE(picture_at, std::string::npos) << r.out;
    ASSERT_EQ(sscanf(r.out.c_str() + picture_at, "picture gap %u result 1 again %u", &picture_gap, &again), 2) << r.out;
    // The play scene's short run draws the picture again once a frame.
    EXPECT_EQ(again, k_title_play_short_frames);
    for (const unsigned g : {frames_gap, gap, geometry_gap, textures_gap, picture_gap}) {
        EXPECT_GT(g, 0u);
        EXPECT_LE(g, 1024u) << "at most the 4 KB boundary after the last word before";
    }
    EXPECT_EQ(r.out, ring_totals_expected(frames_gap, gap, geometry_gap, textures_gap, picture_gap, again) + seen +
                         "verdict 1\nframes gap " + std::to_string(frames_gap) + " result 1\nbatches gap " +
                         std::to_string(gap) + " result 1\ngeometry gap " + std::to_string(geometry_gap) +
                         " result 1\nflat result 1\ntextures gap " + std::to_string(textures_gap) +
                         " result 1\npicture gap " + std::to_string(picture_gap) + " result 1 again " +
                         std::to_string(again) + "\n")
        << r.err;
    EXPECT_TRUE(
        vlyn_test::lines_in_order(r.err, {"  [SEM] semaphore DMA handle 0x12345678 -> physical base 0x*",
                                          std::string("[GUEST] ") + k_title_texts[k_title_verdict_passed].text}))
        << r.err;
    EXPECT_EQ(r.err.find("RAMHT lookup failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[PB] called segment"), std::string::npos) << r.err;
}

// The batches scene through the Kelvin handler (RECOMP_GL): what its two
// frames and the geometry scene after them left in the shadow state, and
// the kinds of immediate primitive the handler drew: the batches scene's
// two, each twice (once a frame), then the geometry scene's curtain and
// quad, each of a kind of its own in its first frame and again in the next
// (the state left over from the frame before differs).
void print_batches() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    printf("result %u surface %ux%u xf %u program %u kinds %u quads %lu triangles %lu\n",
           recomp_load32(k_title_batches_result), S.width, S.height, S.xf_mode, S.xf_load_slot, imm_kinds_seen(),
           imm_kind_count(0), imm_kind_count(1));
    fflush(stdout);
}

TEST(TitleScenes, TheBatchesSceneRunsThroughTheKelvinHandlerWithItsImmediatePrimitives) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL", "1", 1);
    // The handler closes for good when no back end comes up: the recording
    // one stands in, asked for as Metal so that no OpenGL context is made
    // (under the thread checker that takes longer than the title waits for
    // the GPU).
    setenv("RECOMP_BACKEND", "metal", 1);
    vlyn_test::recording_gfx rec;
    rec.script("init", 1);
    static const nv2a_backend_providers k_providers = {nullptr, [] { return &vlyn_test::g_recording_gfx->table(); }};
    nv2a_set_backend_providers(&k_providers);
    const vlyn_test::child_result r = run_in_process(print_batches);
    EXPECT_EQ(r.status, 0) << r.err;
    // The program slot the picture scene's last load reached (8 and its
    // ten), in fixed-function mode: the last scene that set the transform
    // up.
    EXPECT_EQ(r.out, "result 1 surface 640x480 xf 0 program 18 kinds 6 quads 2 triangles 2\n") << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"[IMM] kind 0, first at flip 0 draw 0: 4 vertices (prim 8), per-vertex attributes 0001, *",
                "[IMM] kind 1, first at flip 0 draw 0: 3 vertices (prim 5), per-vertex attributes 0009, *",
                std::string("[GUEST] ") + k_title_texts[k_title_verdict_passed].text}))
        << r.err;
}

// The playback scene's words: the bytes it read, what it found, what its
// routine did, and its result. Whether the stream was heard starving after
// its end depends, in a run, on how soon the scene looked: only frames
// rendered by hand tell.
void print_playback_words(bool starving = true) {
    const uint32_t W = k_title_playback_block;
    printf("read %u and %u checks %X rendered %u runs %s refills %u slot B ends %u", recomp_load32(W + 0xB0),
           recomp_load32(W + 0xB4), recomp_load32(W + 0xD8), recomp_load32(W + 0xD4),
           recomp_load32(W + 0xB8) >= 1 ? "some" : "none", recomp_load32(W + 0xC0), recomp_load32(W + 0xC4));
    if (starving) printf(" starving %s", recomp_load32(W + 0xC8) >= 1 ? "yes" : "no");
    printf(" result %u\n", recomp_load32(W + 0xDC));
}

// The voices scenes' end: what they found, and the kernel's count of the
// audio interrupts they raised and the routines claimed.
void print_voices() {
    const uint32_t Q = 0x00256000;
    printf("checks %X runs %s status seen %X after %X verdict %u\n", recomp_load32(Q + 0x58),
           recomp_load32(Q + 0x40) >= 1 ? "some" : "none", recomp_load32(Q + 0x44) & 0x61,
           recomp_load32(Q + 0x5C) & 0x61, recomp_load32(k_title_results + 4 * k_voices_scene));
    printf("raised %s claimed %s\n", g_apu_raised.load() >= 1 ? "yes" : "no", g_apu_claimed.load() >= 1 ? "yes" : "no");
    print_playback_words(false);
    printf("verdict %u\n", recomp_load32(k_title_results + 4 * k_playback_scene));
    fflush(stdout);
}

// The voices scenes end to end, as start-up runs them: the method port
// links, fills and turns off the voices in guest memory, and the
// notification raises vector 5, whose routine acknowledges it. Then the
// playback scene reads the disc's audio files, starts its voices and the
// processors; the unit, made paused, starts at that write, its frame thread
// plays the voices, the routine refills the stream and sees it end.
TEST(TitleScenes, TheVoicesSceneLinksItsVoicesAndTakesTheInterrupt) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_in_process(print_voices, {{"RECOMP_APU_START_PAUSED", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "checks 3F runs some status seen 61 after 0 verdict 1\nraised yes claimed yes\n"
              "read 9600 and 1728 checks 3F rendered 1 runs some refills 1 slot B ends 1 result 1\n"
              "verdict 1\n")
        << r.err;
    EXPECT_NE(r.err.find("  [KERNEL] KeConnectInterrupt: vector 5 -> routine 0x00012B00 context 0x00256000\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  [VOICE] on 7: CFG_FMT=0x00000000 data_type=0 (buffer) loop=0\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"  [KERNEL] KeConnectInterrupt: vector 5 -> routine 0x00012F00 context 0x00258000",
                "  [VOICE] on 64: CFG_FMT=0x52000000 data_type=0 (buffer) loop=1",
                "  [VOICE] on 65: CFG_FMT=0x89810000 data_type=1 (STREAM) loop=0",
                "  [VOICE] on 66: CFG_FMT=0x04220000 data_type=0 (buffer) loop=0",
                "[APU] started by the title (SECTL=00000018 FECTL=00000000)"}))
        << r.err;
}

// The playback scene's frames, rendered by hand: the title's guest space,
// kernel and audio unit as start-up builds them, but no kernel poll of the
// unit's interrupt, and the frame thread kept between frames (the test
// holds the unit's lock throughout). The test calls the scene's set-up,
// renders the frames itself, and after each frame that left the unit's
// interrupt pending runs the scene's routine through the kernel, as the
// kernel timer thread does within a millisecond; then it calls the scene's
// checks. Every output sample is compared with the reference: the tone
// looped, the clip through both slots to its end, the submix of its left
// channel, folded down to stereo.
constexpr int k_playback_frames = 160;  // past the tone's loop (150 frames) and the stream's end (48)

// One frame rendered by hand, its output samples added to `out`.
void render_frame_by_hand(MCPXAPUState* unit, std::vector<int16_t>& out) {
    mcpx_mix_bins bins{};
    mcpx_apu_vp_frame(unit, bins);
    mcpx_apu_dsp_frame(unit, bins);
    const int16_t* frame = &unit->output.block[unit->output.frame_counter % k_apu_sub_blocks][0][0];
    out.insert(out.end(), frame, frame + 2 * k_apu_frame_samples);
    unit->output.frame_counter++;
}

// The unit's frames that come while the routine gives slot B its segment:
// a frame thread that renders on while the routine's thread waits for a
// core. The method port's writes go to the unit; right after the first
// write that gives slot B segments, `s_frames_in_refill` frames are
// rendered before the routine goes on.
constexpr uint32_t k_ssl_b_method = 0xFE820000 + 0x35C;
int s_frames_in_refill = 0;
std::vector<int16_t>* s_refill_out = nullptr;
void write_rendering_in_refill(uint32_t address, uint32_t value, int width) {
    vlyn_apu_mmio_write(address, value, width);
    if (address != k_ssl_b_method || (value & 0xFF) == 0 || s_frames_in_refill == 0) return;
    for (int f = 0; f < s_frames_in_refill; f++) render_frame_by_hand(g_apu_state, *s_refill_out);
    s_frames_in_refill = 0;
}

// The scene by hand in a process of its own; its routine runs `late`
// frames after the frame that left the unit's interrupt pending, and
// `in_refill` frames are rendered while it refills slot B.
vlyn_test::child_result playback_by_hand(int late, int in_refill = 0) {
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = [late, in_refill] {
        const fs::path dir = fs::temp_directory_path() / ("vlyn_playback_" + std::to_string(getpid()));
        if (const int failed = build_title_space(dir)) return failed;
        MCPXAPUState* const unit = g_apu_state;
        EnterCriticalSection(&unit->lock);  // kept: the process ends with it held
        g_esp = 0xF7FFF0;
        xbox_guest_lock_acquire();
        recomp_call(sub_00012E40, 0x00012E40, 0x00012E06);
        printf("set up %u\n", g_eax);
        std::vector<int16_t> out;
        s_frames_in_refill = in_refill;
        s_refill_out = &out;
        g_recomp_mmio_write_fn = write_rendering_in_refill;
        int raised = 0, claimed = 0, pending_since = -1;
        for (int f = 0; f < k_playback_frames; f++) {
            render_frame_by_hand(unit, out);
            if (mcpx_apu_irq_pending_global() != 1) continue;
            if (pending_since < 0) pending_since = f;
            if (f - pending_since < late) continue;
            pending_since = -1;
            raised++;
            if (kernel_raise_interrupt_locked(k_vector_audio) == 1) claimed++;
        }
        recomp_call(sub_00012F40, 0x00012F40, 0x00012E34);
        printf("esp %08X pending %d\n", g_esp, mcpx_apu_irq_pending_global());
        xbox_guest_lock_release();
        print_playback_words();
        printf("interrupts %s, each claimed %s\n", raised >= 2 ? "some" : "none", claimed == raised ? "yes" : "no");
        printf("lists %X %X %X\n", apu_reg(unit, LIST1_TOP), apu_reg(unit, LIST2_TOP), apu_reg(unit, LIST3_TOP));
        // Every output sample against the reference: the stream on time, or
        // starved from output 768 until the frame that found slot B filled.
        const apu_ref::playback_fit fit = apu_ref::title_playback_fit(out);
        printf("samples %zu, %zu the scene's, the stream %s\n", out.size() / 2, fit.matched,
               fit.resume == 0 ? "on time" : "starved and resumed");
        if (fit.matched < out.size() / 2) {
            const size_t k = fit.matched;
            const apu_ref::stereo want = apu_ref::title_playback(int(k), fit.resume);
            fprintf(stderr, "sample %zu: %d %d against %d %d\n", k, out[2 * k], out[2 * k + 1],
                    apu_ref::to_s16(want[0]), apu_ref::to_s16(want[1]));
        }
        fflush(stdout);
        fs::remove_all(dir);
        return 0;
    };
    return vlyn_test::run_child(o);
}

constexpr char k_played[] =
    "set up 1\n"
    "esp 00F7FFF0 pending 0\n"
    "read 9600 and 1728 checks 3F rendered 1 runs some refills 1 slot B ends 1 starving yes result 1\n"
    "interrupts some, each claimed yes\n"
    "lists FFFF FFFF FFFF\n";

TEST(TitleScenes, ThePlaybackScenesFramesRenderedByHandMatchTheReference) {
    if (vlyn_test::ran_in_fresh_process()) return;  // builds a guest space of its own
    const vlyn_test::child_result r = playback_by_hand(0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(k_played) + "samples 5120, 5120 the scene's, the stream on time\n") << r.err;
}

// A routine that comes late: slot B starves before the routine gives it its
// segment and raises its own notification for that; the routine does not
// take it for slot B's end, and the scene still sees the stream refilled
// once and ended once. The gap is heard: the stream is silent from output
// 768 on and resumes where it stopped.
TEST(TitleScenes, ThePlaybackScenesLateRoutineStillRefillsAndEndsTheStream) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = playback_by_hand(8);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(k_played) + "samples 5120, 5120 the scene's, the stream starved and resumed\n")
        << r.err;
}

// A unit that renders on while the routine refills slot B: the frames that
// come between its methods could play all of slot B and raise its end
// before the routine takes slot B's starving notification off, and the
// end would be lost with it. The stream waits out the refill instead,
// silent, and resumes where it stopped; its end comes after the routine.
TEST(TitleScenes, ThePlaybackScenesStreamEndsAfterARefillThatFramesOvertake) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = playback_by_hand(0, 40);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(k_played) + "samples 6400, 6400 the scene's, the stream starved and resumed\n")
        << r.err;
}

constexpr uint32_t k_fixes_scene = 13;

// The fixes scene's end: what each part left in its block, and what reached
// the audio unit.
void print_fixes() {
    const uint32_t F = k_title_fixes_block;
    auto w = [F](uint32_t offset) { return recomp_load32(F + offset); };
    printf("parts");
    for (uint32_t i = 0; i < 10; i++) printf(" %u", w(0x180 + 4 * i));
    printf("\nheap A %X again %X moved %X\n", w(0x04), w(0x0C), w(0x10) != 0 && w(0x10) != w(0x08));
    printf("wait runs %u counted %s worker %u joined %X\n", w(0x34), w(0x38) >= 1 ? "yes" : "no", w(0x3C), w(0x50));
    printf("interrupt %X %X %X then %X %X %X runs %u\n", w(0x60), w(0x64), w(0x68), w(0x6C), w(0x70), w(0x74), w(0x7C));
    const uint32_t dsp = w(0x84);
    printf("dsp runs %u doorbells %d first %s\n", w(0x80), mcpx_apu_dsp_doorbell_count(),
           mcpx_apu_dsp_doorbell(0) == ((dsp + 0x810) & 0x0FFFFFFF) ? "the title's" : "another");
    printf("voice runs %u voice %u eax %X esp %u\n", w(0x90), w(0x94), w(0x98), w(0x9C));
    printf("normalised %X %X %X and %X %X %X\n", w(0xA0), w(0xA4), w(0xA8), w(0xB0), w(0xB4), w(0xB8));
    printf("areas drawn %X %X %X mask after %X %X %X rest %X\n", w(0xC0), w(0xC8), w(0xD0), w(0xE0), w(0xE4), w(0xE8),
           w(0xEC));
    printf("menus outer %X inner %X after %X %X other %X\n", w(0x100), w(0x110), w(0x118), w(0x11C), w(0x120));
    printf("verdict %u\n", recomp_load32(k_title_results + 4 * k_fixes_scene));
    fflush(stdout);
}

// The fixes scene in the title's run: each of its calls reaches an
// override by the game function's plain name, and each part finds what the
// fix makes of it.
TEST(TitleScenes, TheFixesSceneReachesEachOverrideAndFindsWhatItFixed) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_in_process(print_fixes);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "parts 1 1 1 1 1 1 1 1 1 1\n"
              "heap A 25A814 again 25A814 moved 1\n"
              "wait runs 1 counted yes worker 1 joined 0\n"
              "interrupt 0 0 0 then 100 100 1000 runs 3\n"
              "dsp runs 2 doorbells 1 first the title's\n"
              "voice runs 1 voice 0 eax 5EEDF00D esp 0\n"
              "normalised 3F7FF000 0 0 and 0 3F7FF000 0\n"
              "areas drawn 7 7 7 mask after 1 1 1 rest 0\n"  // two hops from area 0 of the chain
              "menus outer 0 inner 0 after 11111111 22222222 other 33333333\n"
              "verdict 1\n")
        << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err,
        {std::string("[GUEST] ") + k_title_texts[k_title_fixes_first_text].text,
         "[APU] DSP doorbell registered by the title: 0x*",
         "[DSOUND] voice-done notification for hardware voice 1, which no DirectSound voice owns (entry 00000000) -- "
         "dropped (1 so far)",
         "[DSOUND] voice-done notification for hardware voice 2, which no DirectSound voice owns (entry 00001234) -- "
         "dropped (2 so far)",
         "[SSE] the brake sparks' vector normalise (sub_0014C410): the console's rsqrtss",
         "[AREAS] draw distance: more areas on the maps listed",
         "[AREAS] map ID 07FC: 4 areas, 4 drawn by some view; draw distance widened",
         std::string("[GUEST] ") + k_title_texts[k_title_verdict_passed].text}))
        << r.err;
}

struct program_run {
    vlyn_test::child_result result;
    std::map<std::string, std::string> outside_save_before, outside_save_after;
    std::string save;        // the save's bytes, or "(none)"
    std::string kernel_log;  // the kernel log the run left in its save folder
};

// Everything under the run's folder except the save folder.
std::map<std::string, std::string> outside_save(const fs::path& dir) {
    std::map<std::string, std::string> all = file_calls::folder_snapshot(dir);
    std::erase_if(all, [](const auto& entry) { return entry.first == "save" || entry.first.rfind("save/", 0) == 0; });
    return all;
}

// The program on the title's game folder, made read-only for the run, from
// a working folder that receives the save folder.
program_run run_title(std::vector<std::pair<std::string, std::string>> env) {
    const fs::path dir = fs::temp_directory_path() / ("vlyn_title_run_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "game");
    xiso_write_folder((dir / "game").string(), test_game_tree());
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir / "game"))
        fs::permissions(e.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    fs::permissions(dir / "game", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    vlyn_test::program_options o;
    o.argv = {VLYN_RECOMP_PATH, (dir / "game").string()};
    o.cwd = dir.string();
    o.drop_env = {"VLYN_*", "RECOMP_*", "XBOX_*", "DISPLAY", "WAYLAND_DISPLAY"};
    o.env = std::move(env);
    o.deadline_ms = 120000;
    program_run r;
    r.outside_save_before = outside_save(dir);
    r.result = vlyn_test::run_program(o);
    r.outside_save_after = outside_save(dir);
    const fs::path save = dir / "save" / "UserData" / "Scene" / "save.dat";
    r.save = fs::exists(save) ? file_calls::host_file(save) : "(none)";
    r.kernel_log = file_calls::host_file(dir / "save" / "xbox_kernel.log");
    fs::permissions(dir / "game", fs::perms::owner_all, fs::perm_options::add);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir / "game"))
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(dir);
    return r;
}

// The title's lines, as the debug service prints them (a backslash doubled).
std::string guest_line(size_t text) {
    std::string line = "[GUEST] ";
    for (const char* c = k_title_texts[text].text; *c; c++)
        line += *c == '\\' ? std::string("\\\\") : std::string(1, *c);
    return line;
}

// The usb scene's end: how far the enumeration came and what its reports
// showed.
void print_usb() {
    const uint32_t U = 0x00257000;
    printf("connected %u steps %u start %u then A %u reports %s result %u verdict %u\n", recomp_load32(U + 0x54),
           recomp_load32(U + 0x58), recomp_load32(U + 0x60), recomp_load32(U + 0x64),
           recomp_load32(U + 0x6C) >= 2 ? "some" : "none", recomp_load32(U + 0x68),
           recomp_load32(k_title_results + 4 * k_usb_scene));
    fflush(stdout);
}

// The usb scene end to end, as start-up runs it with RECOMP_USB and the
// scripted presses: the title's driver enumerates the gamepad through the
// controller's descriptor walk, and its routine on vector 1 sees start and
// then A in the reports.
TEST(TitleScenes, TheUsbSceneEnumeratesTheGamepadAndReadsThePresses) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_in_process(print_usb);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "connected 1 steps 6 start 1 then A 1 reports some result 1 verdict 1\n") << r.err;
    EXPECT_NE(r.err.find(" ms; device arriving on port 1\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[OHCI0] status"), std::string::npos) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"  OHCI: two controllers at 0xFED00000 and 0xFED08000, 2 ports each, one device on HC0 port 1",
                "  [KERNEL] KeConnectInterrupt: vector 1 -> routine 0x00012D00 context 0x00257000",
                "  [OHCI0] operational after *", "[PAD] the guest is reading the pad",
                "[PAD] first button reaching the guest: buttons=0010 A=0 B=0", guest_line(36)}))
        << r.err;
}

constexpr uint32_t k_pad_scene = 14;

// The pad scene's end: what its frames found, what the camera counters
// counted of its calls, and its verdict.
void print_pad() {
    const uint32_t P = k_title_pad_block;
    auto w = [P](uint32_t offset) { return recomp_load32(P + offset); };
    auto some = [](uint32_t n) { return n == 0 ? "none" : "some"; };
    printf("parts");
    for (uint32_t i = 0; i < 5; i++) printf(" %u", w(0x180 + 4 * i));
    printf("\nframes %u frozen %s moved %s turned %s not put back %u stick %u %u\n", w(0x100), some(w(0x104)),
           some(w(0x10C)), some(w(0x108)), w(0x114), w(0x124), w(0x128));
    printf("camera updates %s routine %s per-frame %s, world steps %s\n",
           g_cam_calls[0] == w(0x100) ? "every frame" : "not every frame",
           g_cam_calls[1] == w(0x100) ? "every frame" : "not every frame",
           w(0x118) + w(0x104) == w(0x100) ? "in the frames that stepped" : "otherwise",
           w(0x110) == 7 * (w(0x100) - w(0x104)) ? "7 a stepping frame" : "otherwise");
    printf("verdict %u\n", recomp_load32(k_title_results + 4 * k_pad_scene));
    fflush(stdout);
}

// The pad scene's long run by hand, in the title's guest space with its
// kernel as start-up builds them, driven by a pad script (the host's
// controllers off, no preferences stored: the right-stick camera on).
vlyn_test::child_result run_pad_scene(const char* script, const char* rcam_log) {
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = [script, rcam_log] {
        setenv("VLYN_PAD_SCRIPT", script, 1);
        setenv("RECOMP_CMDLINE", k_title_pad_play, 1);
        setenv("RECOMP_HOST_PAD", "0", 1);
        if (rcam_log) setenv("VLYN_RCAM_LOG", rcam_log, 1);
        const fs::path dir = fs::temp_directory_path() / ("vlyn_pad_" + std::to_string(getpid()));
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        if (const int failed = build_title_space(dir)) return failed;
        g_esp = 0xF7FFF0;
        xbox_guest_lock_acquire();
        recomp_call(sub_00014000, 0x00014000, 0x00011827);
        printf("esp %08X\n", g_esp);
        print_pad();
        xbox_guest_lock_release();
        fs::remove_all(dir);
        return 0;
    };
    return vlyn_test::run_child(o);
}

// Back held from 2 s to 3 s starts photo mode; the right stick then turns
// its camera for half a second, and B ends it. Meanwhile the title's world
// stands still (no step runs) while its camera moves, and its camera is
// put back before each of its updates; the title's own right stick reads
// centred throughout, photo mode having the pad.
TEST(TitleScenes, ThePadScenesScriptFreezesTheWorldWhileThePhotoCameraMoves) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_pad_scene("2 BACK@1 3.1 RX+@0.5 3.7 B", nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "esp 00F7FFF0\nparts 1 1 1 1 1\nframes 250 frozen some moved some turned some not put back 0 stick 0 0\n"
              "camera updates every frame routine every frame per-frame in the frames that stepped, world steps 7 a "
              "stepping frame\nverdict 1\n")
        << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"[PAD] script: 3 scheduled presses", "[PAD] title polled the pad (1 times, t=0.0s)",
                "[PAD] BACK delivered at 2.0s", "[PHOTO] on, at *", "[PAD] RX+ delivered at 3.1s",
                "[PAD] B delivered at 3.7s", "[PHOTO] off (B or Back)", guest_line(k_title_pad_first_text + 4),
                guest_line(k_title_pad_first_text + 9), guest_line(k_title_pad_first_text + 10)}))
        << r.err;
}

// The right stick alone, no photo mode: the camera turns after the
// title's update and is put back before the next, and the title's right
// stick reads centred; every update logs its step.
TEST(TitleScenes, ThePadScenesRightStickTurnsItsCameraAndTheTitleSeesNoStick) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result r = run_pad_scene("1 RX+@1", "2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "esp 00F7FFF0\nparts 1 1 1 1 1\nframes 250 frozen none moved none turned some not put back 0 stick 0 0\n"
              "camera updates every frame routine every frame per-frame in the frames that stepped, world steps 7 a "
              "stepping frame\nverdict 1\n")
        << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"[RCAM] t=*", "[PAD] RX+ delivered at 1.0s", guest_line(k_title_pad_first_text + 6),
                guest_line(k_title_pad_first_text + 9), guest_line(k_title_pad_first_text + 10)}))
        << r.err;
    EXPECT_NE(r.err.find(" frame 1 (+1) dt 0.0000 | stick 0.00 0.00 | yaw 0.000 pitch 0.000\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(+1) dt 0.0167 | stick 1.00 0.00 | yaw "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[PHOTO]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("turn dropped"), std::string::npos) << r.err;
}

constexpr uint32_t k_flow_scene = 16;

// The flow scene by hand, in the title's guest space with its kernel as
// start-up builds them: its long run with the switches given (the host's
// controllers off); what it found and its verdict on standard output.
vlyn_test::child_result run_flow_scene(std::vector<std::pair<std::string, std::string>> env) {
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = [env] {
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        setenv("RECOMP_CMDLINE", k_title_pad_play, 1);
        setenv("RECOMP_HOST_PAD", "0", 1);
        const fs::path dir = fs::temp_directory_path() / ("vlyn_flow_" + std::to_string(getpid()));
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        if (const int failed = build_title_space(dir)) return failed;
        g_esp = 0xF7FFF0;
        xbox_guest_lock_acquire();
        recomp_call(sub_00014400, 0x00014400, 0x00011827);
        const uint32_t R = k_title_flow_results, F = k_title_flow_object;
        printf("esp %08X parts %u %u %u mission %08X state %u file %08X verdict %u\n", g_esp, recomp_load32(R + 0x180),
               recomp_load32(R + 0x184), recomp_load32(R + 0x188), recomp_load32(F + 0x58), recomp_load32(F + 0x5C),
               recomp_load32(k_title_flow_manager + 0x10), recomp_load32(k_title_results + 4 * k_flow_scene));
        xbox_guest_lock_release();
        fs::remove_all(dir);
        return 0;
    };
    return vlyn_test::run_child(o);
}

// The flow scene's runs as one table: the switches, where the flow ended
// and the file it read, and the lines in their order. The map tour and the
// selector (opened by the panel test, A pressed by the pad script) send
// the title from its first mission to the Maps menu's fourth row once it
// has been still a second; VLYN_MISSION has its request read another
// mission's file; VLYN_WIDE_AT widens the scene mid-run and the camera is
// set up again in the next frame.
TEST(TitleScenes, TheFlowSceneSwitchesMapsRedirectsAMissionAndWidens) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Times vary with the machine's load: the lines in order by their
    // tags, their texts anywhere.
    const std::string first_request = " .bin request mssn0205 (id 00020005) mgr 00261100 from 00051FF1 ";
    const std::string sent = " flow 00260000: state 15 mission 00020005 -> mission 00060078\n";
    struct row {
        std::vector<std::pair<std::string, std::string>> env;
        const char* out;
        std::vector<std::string> lines;  // in this order
        std::vector<std::string> has;    // anywhere
    } const rows[] = {
        {{},
         "esp 00F7FFF0 parts 1 1 1 mission 00020005 state 15 file 00020005 verdict 1\n",
         {"[MISSION] t=*", guest_line(k_title_flow_first_text), guest_line(k_title_flow_first_text + 4),
          guest_line(k_title_flow_first_text + 7)},
         {first_request}},
        {{{"VLYN_MAP_TOUR", "0:0x60078"}},
         "esp 00F7FFF0 parts 1 1 1 mission 00060078 state 15 file 00060078 verdict 1\n",
         {"[MISSION] t=*", "[MAP] t=*", "[MISSION] t=*", guest_line(k_title_flow_first_text + 1)},
         {first_request, sent, ".bin request mssn06120 (id 00060078) mgr 00261100 from 00051FF1 "}},
        {{{"VLYN_MAP_PANEL_TEST", "0.5:18"}, {"VLYN_PAD_SCRIPT", "1 A"}},
         "esp 00F7FFF0 parts 1 1 1 mission 00060078 state 15 file 00060078 verdict 1\n",
         {"[PAD] A delivered at *", "[MAP] the panel: Dry Dock", "[MAP] t=*", guest_line(k_title_flow_first_text + 1)},
         {sent}},
        {{{"VLYN_MISSION", "205:1107"}},
         "esp 00F7FFF0 parts 1 1 1 mission 00020005 state 15 file 000B0007 verdict 1\n",
         {"[MISSION] t=*", "[MISSION] t=*", "[MISSION] t=*", guest_line(k_title_flow_first_text + 2)},
         {first_request, " .bin: redirecting mssn0205 -> mssn1107\n", " .dat: redirecting mssn0205 -> mssn1107\n"}},
        {{{"VLYN_WIDE_AT", "1"}, {"RECOMP_WIDESCREEN", "0"}},
         "esp 00F7FFF0 parts 1 1 1 mission 00020005 state 15 file 00020005 verdict 1\n",
         {"[WIDE] t=*", "[WIDE] t=*", guest_line(k_title_flow_first_text + 5)},
         {" VLYN_WIDE_AT: widescreen on\n[WIDE] t=", " camera re-set for 16:9\n"}},
    };
    for (const row& c : rows) {
        const vlyn_test::child_result r = run_flow_scene(c.env);
        const std::string name = c.env.empty() ? "no switch" : c.env[0].first;
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << name << "\n" << r.err;
        EXPECT_TRUE(vlyn_test::lines_in_order(r.err, c.lines)) << name << "\n" << r.err;
        for (const std::string& text : c.has) EXPECT_NE(r.err.find(text), std::string::npos) << name << ": " << text;
    }
}

// The verdict names each scene from one table of counted strings, 0x80
// apart by the scene's word, with room for 32; no other text lies in it,
// and a word no scene uses has no name.
TEST(TitleScenes, TheSceneNamesFormOneTable) {
    constexpr uint32_t k_names = 0x001CC000, k_room = 32;
    static_assert(k_title_scene_slots <= k_room);
    const char* const names[] = {" start",    " threads",  " blank", " save",   " apc",      " section",
                                 " unwind",   " memory",   " ring",  " voices", " usb",      " batches",
                                 " playback", " fixes",    " pad",   " loop",   " flow",     " frames",
                                 " flat",     " geometry", " play",  " window", " textures", " picture"};
    static_assert(sizeof names / sizeof names[0] == k_title_scene_slots);
    uint32_t scenes = 0;
    for (uint32_t i = 0; i < k_title_scene_slots; i++) {
        const char* found = nullptr;
        for (const title_text& t : k_title_texts)
            if (t.address == k_names + k_title_text_stride * i) found = t.text;
        scenes += names[i] != nullptr;
        if (!names[i])
            EXPECT_EQ(found, nullptr) << "slot " << i << ": " << found;
        else
            EXPECT_TRUE(found && std::string(found) == names[i]) << names[i];
    }
    EXPECT_EQ(scenes, k_title_scene_count);
    for (const title_text& t : k_title_texts)
        if (t.address >= k_names + k_title_text_stride * k_title_scene_slots &&
            t.address < k_names + k_title_text_stride * k_room)
            ADD_FAILURE() << "in the names' room: " << t.text;
}

// The title boots as a game does and ends through the firmware: every part
// reports what it found in guest memory, the save holds the bytes read, and
// nothing outside the save folder changed. Its sound goes to SDL's dummy
// driver.
TEST(TitleScenes, TheTitleBootsLikeAGameAndEndsThroughTheFirmware) {
    // The fence mirror is asked for by hand: the title's record at 0x19DCE0
    // stays 0, so the mirror skips it and writes no fence block.
    const program_run run = run_title({{"RECOMP_VBLANK", "1"},
                                       {"RECOMP_PB_EXEC", "1"},
                                       {"RECOMP_FENCE_MIRROR", "1"},
                                       {"RECOMP_PB_SEMLOG", "1"},
                                       {"RECOMP_USB", "1"},
                                       {"RECOMP_AUTO_INPUT", k_usb_presses},
                                       {"SDL_AUDIODRIVER", "dummy"}});
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"[APU] CoreAudio output: 48000 Hz stereo, 3 x 512 frames", "[APU] Using XAudio2 audio backend"}))
        << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(r.out, {"Starting game..."})) << r.out;
    EXPECT_EQ(r.out.find("Game returned"), std::string::npos) << r.out;
    // One text of each pair: the first, what the part should have done.
    std::vector<std::string> milestones;
    for (size_t i : {0,  2,  101, 116, 113, 47, 49, 51, 53, 55, 57, 59,  61, 64,
                     67, 71, 73,  77,  80,  82, 85, 88, 91, 95, 98, 104, 106})
        milestones.push_back(guest_line(i));
    // The textures scene runs after the flat scene, among the GPU's chain,
    // and the picture scene after it.
    milestones.insert(milestones.begin() + 5, guest_line(k_title_textures_first_text));
    milestones.insert(milestones.begin() + 6, guest_line(k_title_picture_first_text));
    // The play scene's player stood where it started.
    milestones.push_back(guest_line(109) + " (0, 0) with 0 cans");
    milestones.push_back(guest_line(111) + " mssn0205");
    // The window scene runs last.
    milestones.push_back(guest_line(k_title_window_first_text));
    for (size_t i : {3, 5, 7, 9, 11, 13, 17, 31, 33, 43, 36, 40, 15}) milestones.push_back(guest_line(i));
    // Its last line of its own: the verdict over every scene.
    milestones.push_back(guest_line(k_title_verdict_passed));
    milestones.push_back("  [KERNEL] HalReturnToFirmware: routine=2 - title is exiting");
    EXPECT_TRUE(vlyn_test::lines_in_order(r.err, milestones)) << r.err;
    // The playback scene's voices are played by the frame thread: it does
    // not say that nothing rendered.
    for (size_t i : {1,  4,  6,  8,  10, 12, 14,  18,  32,  34,  37,  38,  41,  44,  45,  48, 50, 52,
                     54, 56, 58, 60, 62, 63, 65,  66,  68,  69,  72,  74,  75,  76,  78,  79, 81, 83,
                     86, 87, 89, 94, 97, 99, 102, 105, 107, 108, 110, 114, 117, 120, 123, 126})
        EXPECT_EQ(r.err.find(guest_line(i)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  [SEM] SET_CONTEXT_DMA_SEMAPHORE = 0x12345678\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[SEM] fence block"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(guest_line(k_title_verdict_failed)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  [NV2A] vblank -> ISR claimed it\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("did not stop"), std::string::npos) << r.err;
    EXPECT_EQ(run.save, std::string("SAVE") + k_title_scene_seed_text);
    EXPECT_EQ(run.outside_save_after, run.outside_save_before) << "the run wrote outside its save folder";
    // The title's scenes cause no warning or error of the kernel's: every
    // import it makes is known to the kernel in both of its tables.
    EXPECT_NE(run.kernel_log.find("Xbox Kernel Replacement Layer ready"), std::string::npos) << run.kernel_log;
    EXPECT_EQ(run.kernel_log.find("] ERROR ["), std::string::npos) << run.kernel_log;
    EXPECT_EQ(run.kernel_log.find("] WARN  ["), std::string::npos) << run.kernel_log;
}

// The launch data "double-free" has the fixes scene free its last heap
// block twice: the guard ends the run with status 3 and the guest stack's
// code references, the scene's own call site first.
TEST(TitleScenes, TheTitlesDoubleFreeEndsTheRunWithItsReport) {
    const program_run run = run_title({{"RECOMP_CMDLINE", k_title_double_free}});
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {guest_line(k_title_fixes_first_text), "[HEAPX] DOUBLE FREE of 0025A85C -- guest stack code refs:",
                "    [esp+000] 000134FA", "    [esp+010] 00013405"}))
        << r.err;
    EXPECT_EQ(r.err.find(guest_line(k_title_verdict_passed)), std::string::npos) << r.err;
}

// Without RECOMP_VBLANK no blank comes: the workers' waits for one time
// out, the title says so, and everything else still runs and ends in order.
// Without RECOMP_PB_EXEC nothing walks the push buffer: DMA_GET still
// follows DMA_PUT, but no semaphore is released and the ring scene fails,
// and with it the scenes that go on from its end.
TEST(TitleScenes, WithoutVerticalBlanksTheTitleSaysSoAndStillEnds) {
    const program_run run = run_title({});
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("[NV2A] vblank"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  [KERNEL] worker thread returned (eax=0x00000102)\n"), std::string::npos) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {guest_line(k_title_frames_first_text + 1),
                guest_line(k_title_geometry_first_text + 1),
                guest_line(k_title_flat_first_text + 1),
                guest_line(k_title_textures_first_text + 1),
                guest_line(k_title_picture_first_text + 1),
                guest_line(k_title_window_first_text + 1),
                guest_line(3),
                guest_line(6),
                guest_line(7),
                guest_line(9),
                guest_line(11),
                guest_line(13),
                guest_line(17),
                guest_line(32),
                guest_line(33),
                guest_line(43),
                guest_line(38),
                guest_line(41),
                guest_line(15),
                "[GUEST] title: scenes failed: blank ring usb batches frames flat geometry window textures picture"}))
        << r.err;
    EXPECT_EQ(run.save, std::string("SAVE") + k_title_scene_seed_text);
}

// The loop scene's long run with the game loop's, the middleware's and the
// voices' logs: the frame counters each second, the tree dumped after a
// second of log clock, the stream server's and the decode's rates, the
// voice channels; the tree checked every update, and the run ends well.
TEST(TitleScenes, TheLoopScenesDiagnosticsSpeakAndTheRunEnds) {
    const program_run run = run_title({{"RECOMP_CMDLINE", k_title_loop_long},
                                       {"VLYN_TREE_CHECK", ""},
                                       {"VLYN_FRAME_LOG", ""},
                                       {"VLYN_TASK_DUMP", "1"},
                                       {"VLYN_ADX_RATE", ""},
                                       {"VLYN_VOICE_LOG", ""}});
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"[FRAMES] t=*", "[TASK] ---- t=*", "[TASK] 00290400 vt 00290600 upd 00011070 drw 00013A80 f4 00290404*",
                "[TASK]   00290440 vt 00290600*", "[TASK]   00290480 vt 00290600*", "[TASK]     002904C0 vt 00290600*",
                guest_line(k_title_loop_first_text), guest_line(k_title_loop_first_text + 3)}))
        << r.err;
    for (const char* part : {"passes 1, no-present 0, vblank-wait 1, vblanks ",
                             " slot 6C: state 0 adxt 00290C00 status 2 pause 0 flags 0000\n",
                             " slot 6C obuf 0 samples\n", " slot 70: state 0 adxt 00290D00 status 0 pause 0"})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << r.err;
    EXPECT_NE(r.err.find("[ADXSERV] watchdog ran "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" decode calls/s, "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[TREE]"), std::string::npos) << r.err;
}

// With VLYN_CRI_CALLS the hook flag is on from before main: the census
// names the title's instrumented middleware functions and their callers.
TEST(TitleScenes, TheCensusNamesTheTitlesMiddlewareCalls) {
    const program_run run = run_title({{"VLYN_CRI_CALLS", ""}, {"RECOMP_TRACE_BUDGET", "0"}});
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 0) << r.err;
    // The first call into the middleware reports at once (whenever the
    // title gets there: a checked build's run is slower); the run is over
    // before the next report is due.
    EXPECT_EQ(count_of(r.err, " calls since the last report:\n"), 1) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"[CRI] t=*", "[CRI]   sub_0013D300 <- 00014A46 x1", guest_line(k_title_loop_first_text),
                guest_line(k_title_loop_first_text + 3)}))
        << r.err;
    EXPECT_EQ(r.err.find("[TRACE]"), std::string::npos) << r.err;
}

// Photo mode, started by the pad scene's script and left on, freezes the
// world: the loop scene's root update stands still at the loop's call.
TEST(TitleScenes, ThePadScenesPhotoFreezeStopsTheLoopScenesRootUpdate) {
    const fs::path config = fs::temp_directory_path() / ("vlyn_loop_cfg_" + std::to_string(getpid()));
    const program_run run = run_title({{"RECOMP_CMDLINE", k_title_pad_play},
                                       {"VLYN_PAD_SCRIPT", "2 BACK@1"},
                                       {"RECOMP_HOST_PAD", "0"},
                                       {"XDG_CONFIG_HOME", config.string()}});
    fs::remove_all(config);
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err, {"[PHOTO] on*", guest_line(k_title_loop_first_text + 1), guest_line(k_title_loop_first_text + 3)}))
        << r.err;
}

// Offscreen without RECOMP_GL the GPU's flips are still counted, so a
// switch that names a flip speaks: VLYN_WHERE chooses the flip after the
// current one each second and prints the play scene's skeleton on it.
TEST(TitleScenes, WithoutOpenGlTheFlipsAreCountedAndTheWhereLogSpeaks) {
    const fs::path config = vlyn_test::make_temp_folder("vlyn_where_cfg");
    const program_run run = run_title({{"RECOMP_CMDLINE", k_title_pad_play},
                                       {"RECOMP_PB_EXEC", "1"},
                                       {"RECOMP_VBLANK", "1"},
                                       {"VLYN_WHERE", "1"},
                                       {"RECOMP_HOST_PAD", "0"},
                                       {"XDG_CONFIG_HOME", config.string()}});
    fs::remove_all(config);
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 0) << r.err;
    size_t lines = 0;
    for (size_t at = r.err.find("[WHERE] "); at != std::string::npos; at = r.err.find("[WHERE] ", at + 1)) {
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        unsigned flip = 0;
        EXPECT_EQ(sscanf(line.c_str(), "[WHERE] t=%*f flip %u obj=002A2000 at (", &flip), 1) << line;
        EXPECT_GT(flip, 0u) << line;
        lines++;
    }
    EXPECT_GE(lines, 1u) << r.err;
}

// The damaged tree: the check ends the run with its report and abort's
// status.
TEST(TitleScenes, TheLoopScenesDamagedTreeEndsTheRunWithTheReport) {
    const program_run run = run_title({{"RECOMP_CMDLINE", k_title_loop_bad_tree}, {"VLYN_TREE_CHECK", ""}});
    const vlyn_test::child_result& r = run.result;
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err,
        {"[TREE] bad node 00290482 held at 002904B0 (sibling) depth 1 -- guest stack:", "    [esp+000] 000124C3"}))
        << r.err;
    EXPECT_EQ(r.err.find(guest_line(k_title_verdict_passed)), std::string::npos) << r.err;
}

}  // namespace

// ---- the frames scene on OpenGL, with its golden frames ----

// The frames scene's end: where its image lay, its result, the passes
// presentation counted, and what the kernel's freeze watch makes of them
// once its clock has moved 15 s on without a new one.
std::atomic<uint64_t> s_clock_ahead_ms{0};
uint64_t clock_ahead() { return host_monotonic_ns() / 1000000 + s_clock_ahead_ms.load(); }
void print_frames() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    printf("image %08X result %u passes %u\n", recomp_load32(k_title_frames_block + 0x68),
           recomp_load32(k_title_frames_block + 0x70), nv2a_gl_progress());
    fflush(stdout);
    // One pass of the watch that sees the last frame, then the clock 15 s on:
    // past the watch's 4 s without a frame and past the 10 s between its
    // reports, for a slow run may have had a report of its own already.
    xbox_kernel_timer_set_clock(clock_ahead);
    uint64_t passes = xbox_kernel_timer_passes();
    for (int i = 0; i < 400 && xbox_kernel_timer_passes() < passes + 2; i++) usleep(5000);
    s_clock_ahead_ms.store(15000);
    passes = xbox_kernel_timer_passes();
    for (int i = 0; i < 400 && xbox_kernel_timer_passes() < passes + 3; i++) usleep(5000);
    fflush(stderr);
}

// Frame i's clear colour (0xRRGGBB as shown), from the scene's rule: on
// the 32-bit surfaces (0x20 + 0x17 i, 0x90 - 0x0D i, 0x40 + 0x21 i); on the
// 16-bit one R5G6B5 (3 + 5 i, 60 - 7 i, 9 + 3 i), each channel v of m bits
// the clear's v / (2^m - 1) in the target's 8 bits, rounded to nearest (for
// 6 bits not the same as repeating the top bits: 11 is 45, not 44).
uint32_t frame_colour(uint32_t i, bool sixteen) {
    if (!sixteen)
        return ((0x20 + 0x17 * i) & 0xFF) << 16 | ((0x90 - 0x0D * i) & 0xFF) << 8 | ((0x40 + 0x21 * i) & 0xFF);
    const auto widen = [](uint32_t v, uint32_t max) { return (v * 255 + max / 2) / max; };
    return widen((3 + 5 * i) & 31, 31) << 16 | widen((60 - 7 * i) & 63, 63) << 8 | widen((9 + 3 * i) & 31, 31);
}

// The title in-process on OpenGL (llvmpipe, offscreen), set up as start-up
// does it (the back end, the shader services the draws need, the frame
// count the freeze watch reads), its shown surface dumped at every pass
// under `prefix`, with a test's own switches beside those; `print` reports
// at the end.
vlyn_test::child_result run_title_on_gl(void (*print)(), const std::string& prefix,
                                        std::vector<std::pair<const char*, const char*>> extra_env, int deadline_ms) {
    // Metal when a test asks for it (the GPU stand-in's device offered).
    static const nv2a_backend_providers k_providers = {nv2a_gfx_gl, nullptr};
    static const nv2a_backend_providers k_with_metal = {nv2a_gfx_gl, nv2a_gfx_metal};
    bool metal = false;
    for (const auto& [name, value] : extra_env) metal |= std::string(name) == "RECOMP_BACKEND";
    nv2a_set_backend_providers(metal ? &k_with_metal : &k_providers);
    nv2a_shader_services shaders{};
    nv2a_render_fill_shader_services(&shaders);
    nv2a_set_shader_services(&shaders);
    xbox_kernel_set_frame_progress([]() -> uint64_t { return nv2a_gl_progress(); });
    std::vector<std::pair<const char*, const char*>> env = {{"RECOMP_GL", "1"},
                                                            {"RECOMP_GL_DUMP_FB", prefix.c_str()},
                                                            {"RECOMP_GL_DUMP_EVERY", "1"},
                                                            {"RECOMP_GL_DUMP_SHOWN", "1"},
                                                            {"RECOMP_GL_DUMP_MAX", "72"},
                                                            // The dump switches would otherwise turn the vertex
                                                            // cache off and change the road the draws take.
                                                            {"RECOMP_GL_VCACHE", "1"},
                                                            {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                            {"LP_NUM_THREADS", "0"}};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return run_in_process(print, env, deadline_ms);
}

// The frames scene on OpenGL (llvmpipe, offscreen) through the real draw
// pipeline (the scene's triangles cover no pixel), its shown surface
// dumped at every pass: each of its ten frames is exactly its clear colour
// at every pixel (the 16-bit surface's expanded), the clear rectangle
// exactly in place, and the surface shown at each flip stall the one drawn
// since the flip before, not the one bound; the run ends with status 0 and
// the freeze watch counts the passes. The run and its checks, with a
// test's own switches beside the dump's; what the run said. Smoothed (SMAA
// on): each flip also dumps the smoothed picture after the plain one, which
// is the plain golden frame wherever no edge lies within 2 pixels.
std::string frames_scene_golden(std::vector<std::pair<const char*, const char*>> extra_env, bool smoothed = false) {
    const fs::path dir = fs::temp_directory_path() / ("vlyn_frames_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string prefix = (dir / "f").string();
    const vlyn_test::child_result r = run_title_on_gl(print_frames, prefix, extra_env);
    EXPECT_EQ(r.status, 0) << r.err;
    unsigned image = 0, result = 0, passes = 0;
    if (sscanf(r.out.c_str(), "image %x result %u passes %u", &image, &result, &passes) != 3) {
        ADD_FAILURE() << r.out << r.err;
        return r.err;
    }
    EXPECT_EQ(result, 1u) << r.err;
    // Ten frames of the scene, then the batches scene's two, the geometry
    // scene's five, the flat scene's two, the textures scene's three, the
    // picture scene's two and the picture drawn again in each of the play
    // scene's frames.
    EXPECT_EQ(passes, 22u + k_title_picture_frames + k_title_play_short_frames) << r.err;
    EXPECT_NE(r.err.find("(still at frame " + std::to_string(passes) + ")"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(guest_line(k_title_frames_first_text)), std::string::npos) << r.err;

    const pb_stream scene = test_frames_scene();
    const auto surface = [&](const char* name) {
        return (image + (scene.address_of(name) - scene.address)) & 0x7FFFFFFFu;
    };
    const uint32_t a = surface("a"), b = surface("b"), c = surface("c");
    struct frame_case {
        uint32_t surface;
        bool sixteen, rectangle;
    };
    const frame_case frames[10] = {{a, false, false}, {a, false, false}, {a, false, false}, {a, false, false},
                                   {b, false, false}, {a, false, false}, {b, false, true},  {c, true, false},
                                   {c, true, false},  {a, false, false}};
    // What each pass showed, by the dump's line: the surface and the frame.
    std::vector<std::string> shown, shown_expected;
    const std::string mark = "  [GL] shown at this flip: slot ";
    for (size_t at = r.err.find(mark); at != std::string::npos && shown.size() < 10; at = r.err.find(mark, at + 1)) {
        const size_t from = r.err.find(" = surface ", at), nl = r.err.find('\n', at);
        if (from < nl) shown.push_back(r.err.substr(from + 3, nl - from - 3));
    }
    for (uint32_t i = 0; i < 10; i++) {
        char line[96];
        snprintf(line, sizeof line, "surface %08X 64x48 (frame %u, %u shown)", frames[i].surface, i + 1, i + 1);
        shown_expected.push_back(line);
    }
    EXPECT_EQ(shown, shown_expected) << r.err;
    for (uint32_t i = 0; i < 10; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        vlyn_test::rgb_image expected(64, 48, frame_colour(i, frames[i].sixteen));
        if (frames[i].rectangle) expected.fill(8, 4, 40, 28, (0xFFFFFF00u - i) & 0xFFFFFF);
        char file[64];
        snprintf(file, sizeof file, "f_shown_%03u.bmp", smoothed ? 2 * i : i);
        vlyn_test::rgb_image frame;
        if (!vlyn_test::read_bmp(dir / file, &frame)) {
            ADD_FAILURE() << file << r.err;
            continue;
        }
        const vlyn_test::golden_result g =
            vlyn_test::golden_check("frames_" + std::to_string(i), frame, expected, vlyn_test::k_golden_exact);
        EXPECT_TRUE(g.match) << g.message;
        if (!smoothed) continue;
        snprintf(file, sizeof file, "f_shown_aa_%03u.bmp", 2 * i + 1);
        vlyn_test::rgb_image aa;
        if (!vlyn_test::read_bmp(dir / file, &aa) || aa.width != 64 || aa.height != 48) {
            ADD_FAILURE() << file << r.err;
            continue;
        }
        int differ = 0;
        for (uint32_t y = 0; y < 48; y++)
            for (uint32_t x = 0; x < 64; x++) {
                const bool near_x = (x + 2 >= 8 && x < 10) || (x + 2 >= 40 && x < 42);
                const bool near_y = (y + 2 >= 4 && y < 6) || (y + 2 >= 28 && y < 30);
                const bool inside_x = x + 2 >= 8 && x < 42, inside_y = y + 2 >= 4 && y < 30;
                if (frames[i].rectangle && ((near_x && inside_y) || (near_y && inside_x))) continue;
                differ += !std::equal(aa.at(x, y), aa.at(x, y) + 3, expected.at(x, y));
            }
        EXPECT_EQ(differ, 0) << file;
    }
    fs::remove_all(dir);
    return r.err;
}

// The texture and combiner dumps numbered by 3D frames, on the title's own
// frames: a frame that drew with the depth test or a vertex program counts,
// so with both switches at 1 the dumps come once the title's 3D scenes
// begin, and the title still ends with its verdict.
TEST(TitleScenes, TheDumpsAfterTheFirst3dFrameComeOnTheTitlesFrames) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct folder {
        fs::path path = vlyn_test::make_temp_folder("vlyn_dumps_3d");
        ~folder() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string frames = (dir.path / "f").string(), textures = (dir.path / "t").string();
    const vlyn_test::child_result r = run_title_on_gl(
        print_nothing, frames,
        {{"RECOMP_GL_DUMP_TEX", textures.c_str()}, {"RECOMP_GL_DUMP_TEX_3D", "1"}, {"RECOMP_GL_DUMP_PSH_3D", "1"}},
        120000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(guest_line(k_title_verdict_passed)), std::string::npos) << r.err;
    EXPECT_GE(count_of(r.err, "  [GL] texture " + textures), 1) << r.err;
    EXPECT_GE(count_of(r.err, "----- combiners: "), 1) << r.err;
    int bmps = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(dir.path))
        bmps += e.path().filename().string().rfind("t", 0) == 0 && e.path().extension() == ".bmp";
    EXPECT_GE(bmps, 2) << "a colour file and its alpha file";
}

TEST(TitleScenes, TheFramesSceneShowsItsGoldenFramesOnOpenGL) {
    if (vlyn_test::ran_in_fresh_process()) return;
    frames_scene_golden({});
}

// On the Metal back end over the GPU stand-in, the same golden frames read
// back through its target_read; the debug layer finds no fault in any of
// the title's draws.
TEST(TitleScenes, TheFramesSceneShowsItsGoldenFramesOnMetal) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::string err = frames_scene_golden({{"RECOMP_BACKEND", "metal"}, {"VLYN_HOST_METAL", "1"}});
    EXPECT_NE(err.find("  [GL] backend: metal\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[MTL-DEBUG]"), std::string::npos) << err;
    EXPECT_EQ(err.find("failed to compile"), std::string::npos) << err;
}

static void print_window() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    printf("result %u passes %u\n", recomp_load32(k_title_window_block + 0x1C), nv2a_gl_progress());
    fflush(stdout);
}

// The window scene with its launch data, offscreen, on each back end (on
// Metal over the GPU stand-in): after the other scenes' 22 frames, its 300
// frames, then the picture scene's and the play scene's; the shown surface dumped at three of them through the back end's
// target_read is the four quadrants of its 640 x 480 surface, exactly their
// colours at every pixel, top left red: the same golden frames on both.
TEST(TitleScenes, TheWindowScenesFramesAreItsQuadrantsOnEachBackEnd) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct backend_case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
    };
    const backend_case cases[] = {{"opengl", {}}, {"metal", {{"RECOMP_BACKEND", "metal"}, {"VLYN_HOST_METAL", "1"}}}};
    vlyn_test::rgb_image expected(640, 480);
    for (uint32_t q = 0; q < 4; q++)
        expected.fill(q % 2 * 320, q / 2 * 240, q % 2 * 320 + 320, q / 2 * 240 + 240, k_title_window_colours[q]);
    for (const backend_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fs::temp_directory_path() / ("vlyn_window_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string prefix = (dir / "f").string();
        std::vector<std::pair<const char*, const char*>> env = {{"RECOMP_CMDLINE", k_title_window_long},
                                                                {"RECOMP_GL_DUMP_AFTER", "22"},
                                                                {"RECOMP_GL_DUMP_EVERY", "100"},
                                                                {"RECOMP_GL_DUMP_MAX", "3"}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const vlyn_test::child_result r = run_title_on_gl(print_window, prefix, env);
        EXPECT_EQ(r.status, 0) << r.err;
        const uint32_t passes = 322 + k_title_picture_frames + k_title_play_short_frames;
        EXPECT_EQ(r.out, "result 1 passes " + std::to_string(passes) + "\n") << r.err;
        EXPECT_NE(r.err.find(guest_line(k_title_window_first_text)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string("  [GL] backend: ") + c.name + "\n"), std::string::npos) << r.err;
        for (int i = 0; i < 3; i++) {
            char file[32];
            snprintf(file, sizeof file, "f_shown_%03d.bmp", i);
            vlyn_test::rgb_image frame;
            if (!vlyn_test::read_bmp(dir / file, &frame)) {
                ADD_FAILURE() << file << r.err;
                continue;
            }
            const vlyn_test::golden_result g = vlyn_test::golden_check(
                std::string("window_") + c.name + "_" + std::to_string(i), frame, expected, vlyn_test::k_golden_exact);
            EXPECT_TRUE(g.match) << file << ": " << g.message;
        }
        fs::remove_all(dir);
    }
}

// The whole title on Metal with every draw call the core makes counted on
// its way into the back end: each is issued (and recorded by the GPU
// stand-in) or one the back end skips for a reason of its own: both faces
// culled, an empty scissor.
static uint64_t s_core_draws, s_skipped_explained, s_skipped_unexplained;
static nv2a_render_state s_last_state;
static nv2a_gfx s_counted;

static void counted_state(const nv2a_render_state* state) {
    s_last_state = *state;
    nv2a_gfx_metal()->state(state);
}

static void counted_draw(uint32_t mode, uint32_t count) {
    s_core_draws++;
    const uint64_t before = mtl_probe_draws();
    nv2a_gfx_metal()->draw(mode, count);
    if (mtl_probe_draws() != before) return;
    const nv2a_render_state& s = s_last_state;
    const bool culled = mode >= 5 && s.cull && s.cull_face == 0x408;
    const bool empty = s.scissor && (s.scissor_x0 >= s.scissor_x1 || s.scissor_y0 >= s.scissor_y1);
    (culled || empty || count == 0 ? s_skipped_explained : s_skipped_unexplained)++;
}

static void print_metal_draws() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    // The window scene's walk shows no frame, so its draw sits in a pass
    // that nothing has ended: a read-back of the target ends and submits it.
    uint8_t pixel[4];
    if (const uint32_t target = mtl_probe_current_target()) nv2a_gfx_metal()->target_read(target, 0, 0, 1, 1, 0, pixel);
    // The translated draws the stand-in recorded: those under a pipeline
    // other than the clears'.
    uint64_t recorded = 0;
    const std::string clears[2] = {"pipeline " + std::to_string(mtl_probe_clear_pso(0)->id()),
                                   "pipeline " + std::to_string(mtl_probe_clear_pso(1)->id())};
    for (const host_mtl_pass_log& p : host_mtl_system_device()->passes()) {
        bool clear = false;
        for (const std::string& c : p.commands) {
            if (c.rfind("pipeline ", 0) == 0) clear = c == clears[0] || c == clears[1];
            if (c.rfind("draw", 0) == 0 && !clear) recorded++;
        }
    }
    printf("calls %llu issued %llu recorded %llu explained %llu unexplained %llu misuses %u\n",
           (unsigned long long)s_core_draws, (unsigned long long)mtl_probe_draws(), (unsigned long long)recorded,
           (unsigned long long)s_skipped_explained, (unsigned long long)s_skipped_unexplained,
           host_mtl_system_device()->misuses());
    fflush(stdout);
}

TEST(TitleScenes, OnMetalEveryDrawTheCoreMakesIsIssuedOrSkippedForItsReason) {
    if (vlyn_test::ran_in_fresh_process()) return;
    s_counted = *nv2a_gfx_metal();
    s_counted.state = counted_state;
    s_counted.draw = counted_draw;
    static const nv2a_backend_providers k_providers = {nv2a_gfx_gl, [] { return (const nv2a_gfx*)&s_counted; }};
    nv2a_set_backend_providers(&k_providers);
    nv2a_shader_services shaders{};
    nv2a_render_fill_shader_services(&shaders);
    nv2a_set_shader_services(&shaders);
    const vlyn_test::child_result r = run_in_process(
        print_metal_draws, {{"RECOMP_GL", "1"}, {"RECOMP_BACKEND", "metal"}, {"VLYN_HOST_METAL", "record"}});
    EXPECT_EQ(r.status, 0) << r.err;
    unsigned long long calls = 0, issued = 0, recorded = 0, explained = 0, unexplained = 0;
    unsigned misuses = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "calls %llu issued %llu recorded %llu explained %llu unexplained %llu misuses %u",
                     &calls, &issued, &recorded, &explained, &unexplained, &misuses),
              6)
        << r.out << r.err;
    EXPECT_GT(calls, 0u) << r.err;
    EXPECT_EQ(issued, recorded) << "every issued draw reached the stand-in";
    EXPECT_EQ(issued + explained, calls);
    EXPECT_EQ(unexplained, 0u) << r.err;
    EXPECT_EQ(misuses, 0u) << r.err;
    EXPECT_NE(r.err.find("  [GL] backend: metal\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("[GUEST] ") + k_title_texts[k_title_verdict_passed].text), std::string::npos)
        << r.err;
}

// The back end's report once the warm-up has ended.
static void print_metal_report() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    for (int i = 0; i < 10000 && mtl_probe_warm_counts().running > 0; i++) usleep(1000);
    nv2a_gfx_metal()->report();
    fflush(stderr);
}

// Two runs on Metal with one save folder: the first records its programs
// and pipelines in the shader cache, the second builds them in the
// background and its programs are found built ahead.
TEST(TitleScenes, OnMetalASecondRunWithTheSaveFolderBuildsAheadFromTheShaderCache) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const fs::path save = fs::temp_directory_path() / ("vlyn_metal_save_" + std::to_string(getpid()));
    fs::remove_all(save);
    fs::create_directories(save);
    static const nv2a_backend_providers k_providers = {nv2a_gfx_gl, nv2a_gfx_metal};
    nv2a_set_backend_providers(&k_providers);
    nv2a_shader_services shaders{};
    nv2a_render_fill_shader_services(&shaders);
    nv2a_set_shader_services(&shaders);
    const std::vector<std::pair<const char*, const char*>> env = {
        {"RECOMP_GL", "1"}, {"RECOMP_BACKEND", "metal"}, {"VLYN_HOST_METAL", "1"}, {"VLYN_SAVE_DIR", save.c_str()}};
    const vlyn_test::child_result first = run_in_process(print_metal_report, env);
    EXPECT_EQ(first.status, 0) << first.err;
    const vlyn_test::child_result second = run_in_process(print_metal_report, env);
    EXPECT_EQ(second.status, 0) << second.err;
    fs::remove_all(save);
    EXPECT_EQ(count_of(first.err, "  [SHADERS] Metal: building "), 0) << first.err;
    unsigned building = 0, built = 0, psos = 0, ahead = 0, kept = 0, pso_ahead = 0, on_disk = 0;
    const size_t at = second.err.find("  [SHADERS] Metal: building ");
    ASSERT_NE(at, std::string::npos) << second.err;
    ASSERT_EQ(sscanf(second.err.c_str() + at, "  [SHADERS] Metal: building %u programs", &building), 1);
    const size_t done = second.err.find("  [SHADERS] Metal: ", at + 1);
    ASSERT_NE(done, std::string::npos) << second.err;
    ASSERT_EQ(sscanf(second.err.c_str() + done, "  [SHADERS] Metal: %u programs and %u pipeline states built ahead",
                     &built, &psos),
              2)
        << second.err;
    const size_t line = second.err.find("  [SHADERS] programs asked for: ");
    ASSERT_NE(line, std::string::npos) << second.err;
    ASSERT_EQ(sscanf(second.err.c_str() + line,
                     "  [SHADERS] programs asked for: %u built ahead, %u kept from earlier; pipeline states: %u built "
                     "ahead",
                     &ahead, &kept, &pso_ahead),
              3)
        << second.err;
    const size_t disk = second.err.find("; on disk ", line);
    ASSERT_NE(disk, std::string::npos);
    ASSERT_EQ(sscanf(second.err.c_str() + disk, "; on disk %u programs", &on_disk), 1);
    EXPECT_GT(building, 0u);
    EXPECT_EQ(on_disk, building) << "nothing new in the second run";
    EXPECT_GT(built, 0u);
    EXPECT_GT(psos, 0u);
    EXPECT_GT(ahead + kept, 0u) << second.err.substr(line, 300);
    EXPECT_EQ(second.err.find("[MTL-DEBUG]"), std::string::npos) << second.err;
}

// The whole title on Metal with SMAA wished: every frame whose size the
// library was already built for comes back smoothed, the report counts
// exactly those, and each of them put the three passes (edges, weights,
// blend, one after another) into its frame's command buffer. Every MSL
// text the run compiled (the title's programs, the utility library, SMAA's
// passes) passes clang's check against the language's header.
static nv2a_gfx s_smaa_counted;
static uint64_t s_smaa_smoothed, s_smaa_missed;
struct smaa_images {
    uint32_t edges, weights, output;
};
static std::vector<smaa_images> s_smaa_frames;

static uint32_t counted_smaa(uint32_t target) {
    const mtl_probe_smaa_state before = mtl_probe_smaa();
    const host_mtl_texture* colour = mtl_probe_target_texture(target, 0);
    const bool ready =
        colour && before.pso[2] && before.built_width == colour->width() && before.built_height == colour->height();
    const uint32_t shown = nv2a_gfx_metal()->target_smaa(target);
    const mtl_probe_smaa_state s = mtl_probe_smaa();
    if (shown == target) {
        // Not a miss when a build for another size landed meanwhile.
        s_smaa_missed += ready && s.built_width == before.built_width && s.built_height == before.built_height;
        return shown;
    }
    s_smaa_smoothed++;
    s_smaa_frames.push_back({s.edges->id(), s.weights->id(), mtl_probe_target_texture(shown, 0)->id()});
    return shown;
}

static const char k_msl_text_mark[] = "----- an MSL text\n";

static void print_metal_smaa() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    host_mtl_system_device()->wait_compiles();
    mtl_probe_queue()->wait_idle();
    // The three passes of each smoothed frame, in its command buffer in
    // this order.
    const std::vector<host_mtl_pass_log> passes = host_mtl_system_device()->passes();
    size_t found = 0, at = 0;
    for (const smaa_images& f : s_smaa_frames) {
        for (; at + 2 < passes.size(); at++)
            if (passes[at].color == f.edges && passes[at + 1].color == f.weights && passes[at + 2].color == f.output &&
                passes[at].buffer == passes[at + 2].buffer && passes[at + 1].buffer == passes[at].buffer)
                break;
        if (at + 2 >= passes.size()) break;
        bool drawn = true;
        for (size_t i = at; i < at + 3; i++)
            drawn = drawn && !passes[i].commands.empty() && passes[i].commands.back() == "draw triangle 0 3";
        found += drawn;
        at += 3;
    }
    printf("smoothed %llu missed %llu with their passes %zu bad %d\n", (unsigned long long)s_smaa_smoothed,
           (unsigned long long)s_smaa_missed, found, int(mtl_probe_smaa().bad));
    // Every MSL text the run gave the device, for the parent to compile.
    for (const host_mtl_device::compile_record& c : host_mtl_system_device()->compile_log())
        printf("%s%s\n", k_msl_text_mark, c.source.c_str());
    nv2a_gfx_metal()->report();
    fflush(stdout);
    fflush(stderr);
}

TEST(TitleScenes, OnMetalWithSmaaEveryFrameAfterItsBuildIsSmoothedWithItsThreePasses) {
    if (vlyn_test::ran_in_fresh_process()) return;
    s_smaa_counted = *nv2a_gfx_metal();
    s_smaa_counted.target_smaa = counted_smaa;
    static const nv2a_backend_providers k_providers = {nv2a_gfx_gl, [] { return (const nv2a_gfx*)&s_smaa_counted; }};
    nv2a_set_backend_providers(&k_providers);
    nv2a_shader_services shaders{};
    nv2a_render_fill_shader_services(&shaders);
    nv2a_set_shader_services(&shaders);
    const vlyn_test::child_result r = run_in_process(
        print_metal_smaa,
        {{"RECOMP_GL", "1"}, {"RECOMP_BACKEND", "metal"}, {"VLYN_HOST_METAL", "record"}, {"RECOMP_GL_SMAA", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    unsigned long long smoothed = 0, missed = 0, reported = 0;
    size_t with_passes = 0;
    int bad = -1;
    ASSERT_EQ(sscanf(r.out.c_str(), "smoothed %llu missed %llu with their passes %zu bad %d", &smoothed, &missed,
                     &with_passes, &bad),
              4)
        << r.out << r.err;
    // The last report, printed after the GPU threads stopped (a slow run
    // prints one on the way too).
    const size_t line = r.err.rfind("; SMAA on ");
    ASSERT_NE(line, std::string::npos) << r.err;
    ASSERT_EQ(sscanf(r.err.c_str() + line, "; SMAA on %llu frames", &reported), 1);
    EXPECT_GT(smoothed, 0u) << r.err;
    EXPECT_EQ(missed, 0u) << "a frame of a built size went out unsmoothed";
    EXPECT_EQ(reported, smoothed);
    EXPECT_EQ(with_passes, smoothed);
    EXPECT_EQ(bad, 0) << r.err;
    EXPECT_NE(r.err.find("  [GL] anti-aliasing: SMAA on, MSAA 1x (from the environment;"), std::string::npos) << r.err;
    EXPECT_GE(count_of(r.err, "  [MTL] SMAA: built for "), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "  [GL] SMAA: off from present "), 0) << r.err;
    EXPECT_EQ(r.err.find("[MTL-DEBUG]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("[GUEST] ") + k_title_texts[k_title_verdict_passed].text), std::string::npos)
        << r.err;

    // The title's MSL texts (its vertex programs, fixed-function vertex
    // shaders and combiners, the utility library, SMAA's passes) compile,
    // with the layout the back end writes, and declare only what its draws
    // bind.
    std::vector<vlyn_test::msl_text> texts;
    std::map<std::string, int> kinds;
    for (size_t at = r.out.find(k_msl_text_mark); at != std::string::npos;) {
        const size_t from = at + strlen(k_msl_text_mark);
        at = r.out.find(k_msl_text_mark, from);
        const std::string source = r.out.substr(from, at == std::string::npos ? std::string::npos : at - from);
        texts.push_back({"title_text_" + std::to_string(texts.size()), source, msl_texts::layout_checks(source)});
        const auto has = [&](const char* what) { return source.find(what) != std::string::npos; };
        kinds[has("nv_clear_v")                                         ? "utility"
              : has("smaa_edge_f")                                      ? "smaa"
              : has("// register combiners: ")                          ? "combiners"
              : has("vec4 oPos, oFog = vec4(0.0), oPts = vec4(1.0);\n") ? "fixed-function"
              : has("nv2a_vsh_main")                                    ? "vertex program"
                                                                        : "other"]++;
    }
    for (const char* kind : {"utility", "smaa", "combiners", "fixed-function", "vertex program"})
        EXPECT_GT(kinds[kind], 0) << "no " << kind << " text among the " << texts.size();
    const vlyn_test::msl_compiled c = vlyn_test::msl_compile(texts);
    ASSERT_EQ(c.failure, "");
    for (size_t i = 0; i < texts.size(); i++) {
        EXPECT_EQ(c.errors[i], "") << texts[i].source;
        EXPECT_EQ(msl_texts::binding_fault(texts[i].source), "") << texts[i].name;
    }
}

// SMAA wished from the environment: the first frame builds the passes,
// once, and every flip shows a smoothed picture beside the same plain
// golden frames; flat colour stays flat, byte for byte.
TEST(TitleScenes, TheFramesSceneWithSmaaWishedShowsSmoothedFrames) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::string err = frames_scene_golden({{"RECOMP_GL_SMAA", "1"}}, true);
    EXPECT_EQ(count_of(err, "  [GL] anti-aliasing: SMAA on, MSAA 1x (from the environment;"), 1) << err;
    EXPECT_EQ(count_of(err, "  [GL] SMAA: built in "), 1) << err;
    EXPECT_EQ(count_of(err, "  [GL] SMAA: no programs"), 0) << err;
    EXPECT_EQ(count_of(err, "  [GL] SMAA: off from present "), 0) << err;
    EXPECT_GE(count_of(err, "_shown_aa_"), 10) << "every flip showed a smoothed picture\n" << err;
}

// ---- the flat scene by both roads, against the image the test computes ----

namespace {

// The flat scene's picture, as its scene text describes it: each frame's
// clear colour and its triangles in the order they are drawn (the lists,
// the strip and the fan taken apart).
struct flat_point {
    double x, y;
};
struct flat_triangle {
    flat_point p[3];
    uint32_t colour;
};
struct flat_frame {
    uint32_t clear;
    std::vector<flat_triangle> triangles;
};

std::vector<flat_frame> flat_picture() {
    const flat_point o[6] = {{40.0625, 30.1875},  {250.6875, 60.0625},  {70.0625, 200.3125},
                             {280.5625, 30.6875}, {300.1875, 210.8125}, {470.9375, 50.6875}};
    const flat_point q[4] = {{40.3125, 250.9375}, {300.9375, 240.1875}, {280.9375, 450.1875}, {60.8125, 430.4375}};
    const flat_point s[6] = {{340.6875, 260.9375}, {360.5625, 440.3125}, {420.1875, 250.6875},
                             {450.1875, 430.6875}, {500.9375, 270.8125}, {530.3125, 460.8125}};
    const flat_point f[6] = {{600.5625, 150.6875}, {560.4375, 40.1875},  {680.4375, 90.6875},
                             {700.1875, 200.5625}, {610.1875, 250.6875}, {330.3125, 140.6875}};
    flat_frame first{0xFF102040, {{{{100.1875, 60.8125}, {560.0625, 120.4375}, {250.3125, 420.0625}}, 0xFFC8C8C8}}};
    flat_frame second{0xFF283C50,
                      {{{o[0], o[1], o[2]}, 0xFFF0A020},
                       {{o[3], o[4], o[5]}, 0xFFF0A020},
                       {{q[0], q[1], q[2]}, 0xFFD02030},
                       {{q[0], q[2], q[3]}, 0xFF20C040}}};
    for (int j = 2; j < 6; j++) second.triangles.push_back({{s[j - 2], s[j - 1], s[j]}, 0xFF3050E0});
    for (int j = 2; j < 6; j++) second.triangles.push_back({{f[0], f[j - 1], f[j]}, 0xFFE0D040});
    return {first, second};
}

constexpr uint32_t k_flat_w = 640, k_flat_h = 480;
static_assert(k_title_flat_surface_bytes == k_flat_w * k_flat_h * 4);

// A frame by the pixel-centre rule: a pixel takes a triangle's colour when
// its centre lies inside the triangle or on an edge, in either winding,
// later triangles over earlier ones. on_edge counts the pixels whose centre
// lay on an edge of a triangle that covered it, where the OpenGL road's
// rule for edges would differ.
struct flat_image {
    std::vector<uint32_t> pixels;
    uint32_t on_edge = 0;
};
flat_image flat_reference(const flat_frame& frame) {
    flat_image image{std::vector<uint32_t>(size_t(k_flat_w) * k_flat_h, frame.clear)};
    for (const flat_triangle& t : frame.triangles) {
        const flat_point a = t.p[0], b = t.p[1], c = t.p[2];
        for (uint32_t py = 0; py < k_flat_h; py++)
            for (uint32_t px = 0; px < k_flat_w; px++) {
                const double x = px + 0.5, y = py + 0.5;
                const double e0 = (b.x - a.x) * (y - a.y) - (x - a.x) * (b.y - a.y);
                const double e1 = (c.x - b.x) * (y - b.y) - (x - b.x) * (c.y - b.y);
                const double e2 = (a.x - c.x) * (y - c.y) - (x - c.x) * (a.y - c.y);
                if (!((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0))) continue;
                if (e0 == 0 || e1 == 0 || e2 == 0) image.on_edge++;
                image.pixels[size_t(py) * k_flat_w + px] = t.colour;
            }
    }
    return image;
}

vlyn_test::rgb_image flat_rgb(const std::vector<uint32_t>& pixels) {
    vlyn_test::rgb_image out(k_flat_w, k_flat_h);
    for (uint32_t y = 0; y < k_flat_h; y++)
        for (uint32_t x = 0; x < k_flat_w; x++) out.fill(x, y, x + 1, y + 1, pixels[size_t(y) * k_flat_w + x]);
    return out;
}

// The flat scene's end: its result and its surface's address.
void print_flat() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    printf("result %u surface %08X\n", recomp_load32(k_title_flat_block + 0x70),
           recomp_load32(k_title_flat_block + 0x74));
    fflush(stdout);
}

}  // namespace

// The flat scene through the software rasteriser (RECOMP_GL absent), by
// hand in a process of its own: the ring, frames, batches and geometry scenes first,
// as the title runs them, so that the GPU stands where the flat scene takes
// it on from; then the flat scene. It frees its surface at its end, and
// nothing is allocated after it here: what the surface holds is what the
// rasteriser drew, all 32 bits of every pixel (alpha included) the second
// frame's reference.
TEST(TitleScenes, TheFlatSceneDrawsTheComputedImageThroughTheSoftwareRasteriser) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const fs::path dir = fs::temp_directory_path() / ("vlyn_flat_soft_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path surface_file = dir / "surface.raw";
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = [&] {
        setenv("RECOMP_PB_EXEC", "1", 1);
        unsetenv("RECOMP_GL");
        if (const int failed = build_title_space(dir / "title")) return failed;
        vlyn_patches_install();
        g_esp = 0xF7FFF0;
        xbox_guest_lock_acquire();
        recomp_call(sub_00012700, 0x00012700, 0x00011826);
        recomp_call(sub_00013200, 0x00013200, 0x00011826);
        recomp_call(sub_00013000, 0x00013000, 0x00011826);
        recomp_call(sub_00013E00, 0x00013E00, 0x00011826);
        recomp_call(sub_00013C00, 0x00013C00, 0x00011826);
        xbox_guest_lock_release();
        print_flat();
        const uint32_t surface = recomp_load32(k_title_flat_block + 0x74);
        std::vector<uint32_t> words(k_title_flat_surface_bytes / 4);
        for (size_t i = 0; surface != 0 && i < words.size(); i++) words[i] = recomp_load32(surface + 4 * uint32_t(i));
        FILE* f = fopen(surface_file.c_str(), "wb");
        if (!f) return 93;
        fwrite(words.data(), 4, words.size(), f);
        fclose(f);
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    EXPECT_EQ(r.status, 0) << r.err;
    unsigned result = 0, surface = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "result %u surface %x", &result, &surface), 2) << r.out << r.err;
    EXPECT_EQ(result, 1u) << r.err;
    EXPECT_GE(surface, 0x80000000u);

    std::vector<uint32_t> words(size_t(k_flat_w) * k_flat_h);
    FILE* f = fopen(surface_file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(words.data(), 4, words.size(), f), words.size());
    fclose(f);
    const flat_image expected = flat_reference(flat_picture()[1]);
    size_t wrong = 0;
    for (size_t i = 0; i < words.size(); i++) wrong += words[i] != expected.pixels[i];
    EXPECT_EQ(wrong, 0u) << "pixels whose 32 bits differ";
    const vlyn_test::golden_result g =
        vlyn_test::golden_check("flat_soft", flat_rgb(words), flat_rgb(expected.pixels), vlyn_test::k_golden_exact);
    EXPECT_TRUE(g.match) << g.message;
    fs::remove_all(dir);
}

// The flat scene on OpenGL (llvmpipe, offscreen) through the real draw
// pipeline, its shown surface dumped at every pass: the scene's two frames
// are the passes that show its surface, each exactly the frame's reference
// (the first frame is seen only here: the software road's surface keeps the
// last). Without the scene's viewport offset they would differ along every
// edge.
TEST(TitleScenes, TheFlatSceneShowsTheComputedImageOnOpenGL) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const fs::path dir = fs::temp_directory_path() / ("vlyn_flat_gl_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string prefix = (dir / "f").string();
    const vlyn_test::child_result r = run_title_on_gl(print_flat, prefix);
    EXPECT_EQ(r.status, 0) << r.err;
    unsigned result = 0, surface = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "result %u surface %x", &result, &surface), 2) << r.out << r.err;
    EXPECT_EQ(result, 1u) << r.err;
    EXPECT_NE(r.err.find(guest_line(k_title_flat_first_text)), std::string::npos) << r.err;

    // The passes that showed the scene's surface, by the dump's lines: the
    // first two (the textures scene's surface, allocated once the flat
    // scene's is freed, lies at the same place, and so does the picture
    // scene's, once the textures scene's is freed, with the frames the play
    // scene has it draw again).
    char shows[64];
    snprintf(shows, sizeof shows, " = surface %08X 640x480 (frame ", surface & 0x7FFFFFFFu);
    std::vector<unsigned> dumps;
    const std::string mark = "  [GL] shown at this flip: slot ";
    for (size_t at = r.err.find(mark); at != std::string::npos; at = r.err.find(mark, at + 1)) {
        const size_t from = r.err.find(shows, at), nl = r.err.find('\n', at);
        unsigned frame = 0, shown = 0;
        if (from < nl && sscanf(r.err.c_str() + from + strlen(shows), "%u, %u shown)", &frame, &shown) == 2)
            dumps.push_back(shown - 1);
    }
    const std::vector<flat_frame> picture = flat_picture();
    ASSERT_EQ(dumps.size(),
              picture.size() + k_title_textures_frames + k_title_picture_frames + k_title_play_short_frames)
        << r.err;
    for (size_t i = 0; i < picture.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        char file[64];
        snprintf(file, sizeof file, "f_shown_%03u.bmp", dumps[i]);
        vlyn_test::rgb_image frame;
        ASSERT_TRUE(vlyn_test::read_bmp(dir / file, &frame)) << file << r.err;
        // No pixel centre on an edge, where the roads' rules for edges differ.
        const flat_image expected = flat_reference(picture[i]);
        EXPECT_EQ(expected.on_edge, 0u);
        const vlyn_test::golden_result g = vlyn_test::golden_check(
            "flat_gl_" + std::to_string(i), frame, flat_rgb(expected.pixels), vlyn_test::k_golden_exact);
        EXPECT_TRUE(g.match) << g.message;
    }
    fs::remove_all(dir);
}

// ---- the geometry scene on OpenGL, with its golden frames ----

// The geometry scene's end: its result and frames, the vertex cache's
// statistics over the whole run, and the graphics report (its pacing line).
void print_geometry() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    const uint32_t G = k_title_geometry_block;
    printf("points left out %llu\n", (unsigned long long)g_drop[k_drop_points]);
    printf("result %u frames %u verdict %u hits %llu rewrites %llu inserts %llu streamed %llu\n",
           recomp_load32(G + 0x70), recomp_load32(G + 0x6C), recomp_load32(k_title_results + 4 * k_title_geometry_slot),
           (unsigned long long)g_vc_st[k_vc_hits], (unsigned long long)g_vc_st[k_vc_rewrites],
           (unsigned long long)g_vc_st[k_vc_inserts], (unsigned long long)g_vc_st[k_vc_stream_uses]);
    // The last frame as written back into the title's surface: the
    // background, the first red quad and the indexed batch's first quad
    // (rewritten to cyan), each 0xAARRGGBB with its alpha left out.
    const uint32_t surface = recomp_load32(G + 0x74);
    const auto pixel = [surface](uint32_t x, uint32_t y) {
        return recomp_load32(surface + 4 * (640 * y + x)) & 0xFFFFFF;
    };
    printf("surface %s: %06X %06X %06X\n", surface >= 0x80000000u ? "contiguous" : "elsewhere", pixel(0, 0),
           pixel(50, 130), pixel(350, 330));
    fflush(stdout);
    nv2a_gl_report();
    fflush(stderr);
}

// A flat colour as the surface keeps it after the scene's translucent black
// full-screen quad (alpha 128/255) darkened the clear: each channel c times
// 127/255, rounded.
constexpr uint32_t k_geometry_background = 0x7F7F00;

// The geometry scene's frame i as far as it is flat, axis-aligned quads,
// each [x0, x1) x [y0, y1) of pixels in the colour the scene's rules give:
// every opaque quad its own colour, the depth, stencil, scissor, culling and
// polygon-offset places as those tests leave them, the blended quad the
// source-alpha mix of 128/255. The indexed batch's six quads have their
// colours inverted from the fourth frame on, when the title rewrote them.
vlyn_test::rgb_image geometry_expected(uint32_t frame) {
    vlyn_test::rgb_image e(640, 480, k_geometry_background);
    const auto mix = [](uint32_t src, uint32_t dst) {
        uint32_t out = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
            const double a = 128.0 / 255.0, v = ((src >> shift) & 0xFF) * a + ((dst >> shift) & 0xFF) * (1 - a);
            out |= uint32_t(v + 0.5) << shift;
        }
        return out;
    };
    struct quad {
        uint32_t x0, y0, x1, y1, colour;
    };
    const quad quads[] = {
        {20, 100, 80, 160, 0xFF0000},    // quads from arrays, 101 times over
        {100, 100, 160, 160, 0x00FF00},  // the quad strip
        {180, 100, 240, 160, 0x0000FF},  // immediate quad
        {260, 100, 320, 160, 0xFFFFFF},  // inline batch
        {340, 100, 400, 160, 0x00FFFF},  // colours from the heap
        {420, 100, 480, 160, 0xFF00FF},  // packed normals
        {500, 100, 560, 160, 0xFFFF00},  // the attribute without an array
        {60, 220, 140, 280, 0x0000FF},   // the far quad, then the near one over it
        {20, 200, 100, 260, 0xFF0000},
        {220, 220, 300, 300, mix(0xFF0000, k_geometry_background)},  // blended, over the background ...
        {180, 200, 260, 280, 0x0000FF},                              // ... and over the blue quad
        {220, 220, 260, 280, mix(0xFF0000, 0x0000FF)},
        {360, 220, 420, 260, 0x00FF00},  // the stencil test's pass
        {480, 210, 520, 250, 0xFFFFFF},  // scissored
        {20, 320, 80, 380, 0xFF0000},    // the front face; the back one culled
        {180, 320, 260, 400, 0x0000FF},  // polygon offset: red comes forward
        {220, 340, 300, 380, 0xFF0000},
    };
    for (const quad& q : quads) e.fill(q.x0, q.y0, q.x1, q.y1, q.colour);
    const uint32_t palette[6] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};
    for (uint32_t i = 0; i < 6; i++)
        e.fill(340 + 30 * i, 320, 370 + 30 * i, 360, frame >= 3 ? palette[i] ^ 0xFFFFFF : palette[i]);
    return e;
}

// The band of the primitive classes (lines, line loop, line strip,
// triangles, strip, fan, polygon; points are never drawn), which the stored
// reference holds: its place in the frame.
constexpr uint32_t k_classes_x = 0, k_classes_y = 424, k_classes_w = 320, k_classes_h = 48;

// The geometry scene on OpenGL (llvmpipe, offscreen) through the real draw
// pipeline, its 640 x 480 surface dumped at each of its five flips: the
// flat quads exactly as computed, the band of primitive classes within the
// reference tolerance of its stored image; the indexed batch drawn on every
// frame goes streamed, cached, hit, refilled once after the title rewrote
// it, hit again; the points batch of each frame is left out; each frame's
// 100 draws and more let pacing engage; and the frames are written back
// into the title's own surface memory (the write-back stays on).
TEST(TitleScenes, TheGeometrySceneShowsItsGoldenFramesOnOpenGL) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const fs::path dir = fs::temp_directory_path() / ("vlyn_geometry_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string prefix = (dir / "g").string();
    const vlyn_test::child_result r = run_title_on_gl(print_geometry, prefix);
    EXPECT_EQ(r.status, 0) << r.err;
    // Streamed at its first miss, cached at its second, hit on the third
    // frame, refilled on the fourth (the title rewrote it), hit on the
    // fifth: no other batch of the run has more than 31 draw indices.
    EXPECT_EQ(r.out,
              "points left out 5\n"
              "result 1 frames 5 verdict 1 hits 2 rewrites 1 inserts 1 streamed 1\n"
              "surface contiguous: 7F7F00 FF0000 00FFFF\n")
        << r.err;
    EXPECT_NE(r.err.find(guest_line(k_title_geometry_first_text)), std::string::npos) << r.err;
    // Every part is called from the top: none inside another, none cut.
    EXPECT_EQ(r.err.find("(inside a call: ignored)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ran to its end without a return"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(guest_line(k_title_verdict_passed)), std::string::npos) << r.err;
    unsigned long long paced = 0;
    const size_t pace = r.err.find("  [PACE] ");
    ASSERT_NE(pace, std::string::npos) << r.err;
    ASSERT_EQ(sscanf(r.err.c_str() + pace, "  [PACE] %llu frames paced", &paced), 1) << r.err;
    // A frame that reaches its flip too late is not paced: on a machine
    // loaded with other checked runs only one of them may be.
    EXPECT_GE(paced, 1u) << "a geometry frame after the first is paced";

    vlyn_test::rgb_image reference;
    const fs::path reference_file = fs::path(VLYN_KERNEL_TEST_DIR) / "golden" / "geometry_classes.ppm";
    ASSERT_TRUE(vlyn_test::read_ppm(reference_file, &reference)) << reference_file;
    ASSERT_EQ(reference.width, k_classes_w);
    ASSERT_EQ(reference.height, k_classes_h);
    for (uint32_t i = 0; i < 5; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        char file[64];
        // The frames, the batches and then the geometry scene's shown surfaces.
        snprintf(file, sizeof file, "g_shown_%03u.bmp", 12 + i);
        vlyn_test::rgb_image frame;
        ASSERT_TRUE(vlyn_test::read_bmp(dir / file, &frame)) << file << r.err;
        ASSERT_EQ(frame.width, 640u);
        ASSERT_EQ(frame.height, 480u);
        const vlyn_test::golden_band_results g =
            vlyn_test::golden_check_band("geometry_" + std::to_string(i), "geometry_classes_" + std::to_string(i),
                                         frame, reference, geometry_expected(i), k_classes_x, k_classes_y);
        EXPECT_TRUE(g.band.match) << g.band.message;
        EXPECT_TRUE(g.rest.match) << g.rest.message;
    }
    fs::remove_all(dir);
}

// The geometry scene with SMAA wished: each flip dumps the plain surface
// and then the smoothed picture. The smoothed band of primitive classes
// (thin lines and slanted edges) within the reference tolerance of its
// stored image, made from a dump and looked at; everywhere else the
// smoothed frame is the plain one wherever no edge lies within 2 pixels,
// and the plain frames stay as they are without SMAA.
TEST(TitleScenes, TheGeometrySceneWithSmaaShowsItsSmoothedGoldenFrames) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const fs::path dir = fs::temp_directory_path() / ("vlyn_geometry_aa_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string prefix = (dir / "g").string();
    const vlyn_test::child_result r = run_title_on_gl(print_geometry, prefix, {{"RECOMP_GL_SMAA", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "  [GL] SMAA: built in "), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "  [GL] SMAA: off from present "), 0) << r.err;
    vlyn_test::rgb_image reference;
    const fs::path reference_file = fs::path(VLYN_KERNEL_TEST_DIR) / "golden" / "geometry_classes_smaa.ppm";
    ASSERT_TRUE(vlyn_test::read_ppm(reference_file, &reference)) << reference_file;
    ASSERT_EQ(reference.width, k_classes_w);
    ASSERT_EQ(reference.height, k_classes_h);
    for (uint32_t i = 0; i < 5; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        char file[64];
        vlyn_test::rgb_image plain, aa;
        snprintf(file, sizeof file, "g_shown_%03u.bmp", 2 * (12 + i));
        ASSERT_TRUE(vlyn_test::read_bmp(dir / file, &plain)) << file << r.err;
        snprintf(file, sizeof file, "g_shown_aa_%03u.bmp", 2 * (12 + i) + 1);
        ASSERT_TRUE(vlyn_test::read_bmp(dir / file, &aa)) << file << r.err;
        ASSERT_EQ(aa.width, 640u);
        ASSERT_EQ(aa.height, 480u);
        const vlyn_test::rgb_image band =
            vlyn_test::golden_crop(aa, k_classes_x, k_classes_y, k_classes_w, k_classes_h);
        const vlyn_test::golden_result b = vlyn_test::golden_check("geometry_classes_smaa_" + std::to_string(i), band,
                                                                   reference, vlyn_test::k_golden_reference);
        EXPECT_TRUE(b.match) << b.message;
        int flat = 0, flat_changed = 0, smoothed = 0;
        for (uint32_t y = 0; y < 480; y++)
            for (uint32_t x = 0; x < 640; x++) {
                bool edge = false;
                for (uint32_t ny = y < 2 ? 0 : y - 2; ny <= std::min(y + 2, 479u) && !edge; ny++)
                    for (uint32_t nx = x < 2 ? 0 : x - 2; nx <= std::min(x + 2, 639u) && !edge; nx++)
                        edge = !std::equal(plain.at(x, y), plain.at(x, y) + 3, plain.at(nx, ny));
                const bool same = std::equal(plain.at(x, y), plain.at(x, y) + 3, aa.at(x, y));
                if (edge) {
                    smoothed += !same;
                } else {
                    ++flat;
                    flat_changed += !same;
                }
            }
        EXPECT_GT(flat, 200000);
        EXPECT_EQ(flat_changed, 0);
        EXPECT_GT(smoothed, 200) << "the slanted edges and lines were smoothed";
    }
    fs::remove_all(dir);
}

// ---- the shader cache over runs of the whole title ----

// How a run's programs were had, from the line the OpenGL back end prints
// in its report, and at the run's end when no report came before.
struct programs_line {
    bool found = false;
    unsigned from_warm = 0, built_ahead = 0, from_binaries = 0, compiled = 0;
};
programs_line programs_of(const std::string& err) {
    programs_line p;
    const size_t at = err.rfind("  [SHADERS] programs asked for: ");
    if (at == std::string::npos) return p;
    double ms = 0;
    p.found = sscanf(err.c_str() + at,
                     "  [SHADERS] programs asked for: %u built ahead (%u of them on loading screens, %lf ms), %u from "
                     "saved binaries",
                     &p.from_warm, &p.built_ahead, &ms, &p.from_binaries) == 4;
    const size_t compiled = err.find(" compiled then;", at);
    const size_t comma = err.rfind(", ", compiled);
    p.found = p.found && compiled != std::string::npos && comma > at &&
              sscanf(err.c_str() + comma, ", %u compiled then;", &p.compiled) == 1;
    return p;
}

void stop_the_gpu() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    fflush(stdout);
}
// The same, and the back end's report once the GPU thread is still: a run
// slower than the first report (under the checkers) has its whole count in
// the last line.
void stop_and_report() {
    stop_the_gpu();
    nv2a_gfx_gl()->report();
    fflush(stderr);
}

// The title on OpenGL three times over one save folder. The first, from an
// empty folder, builds every program it draws with ahead from the seed and
// compiles none at a draw; a run that ends before the first report still
// says so, once, at its end. The second run compiles nothing at all: every
// program comes from a saved binary, and none is left to build on loading
// screens. With only this machine's states file (no programs, no binaries,
// the seed switched off) every state translates and every program is built
// ahead before the title's first draw.
TEST(TitleScenes, ASecondRunOnOpenGlCompilesNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const fs::path save = vlyn_test::make_temp_folder("vlyn_gl_save");
    ASSERT_FALSE(save.empty());
    struct remove_at_end {
        fs::path p;
        ~remove_at_end() {
            std::error_code ignored;
            fs::remove_all(p, ignored);
        }
    } guard{save};
    static const nv2a_backend_providers k_providers = {nv2a_gfx_gl, nullptr};
    nv2a_set_backend_providers(&k_providers);
    nv2a_shader_services shaders{};
    nv2a_render_fill_shader_services(&shaders);
    nv2a_set_shader_services(&shaders);
    // The built-in seed, as start-up hands it over.
    nv2a_set_shader_seed(vlyn_shader_seed, vlyn_shader_seed_len);
    const std::vector<std::pair<const char*, const char*>> env = {
        {"RECOMP_GL", "1"}, {"VLYN_SAVE_DIR", save.c_str()}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"LP_NUM_THREADS", "0"}};
    const vlyn_test::child_result first = run_in_process(stop_the_gpu, env);
    ASSERT_EQ(first.status, 0) << first.err;
    const programs_line one = programs_of(first.err);
    ASSERT_TRUE(one.found) << "said at the end: " << first.err;
    EXPECT_GT(one.from_warm, 0u) << first.err;
    EXPECT_EQ(one.from_binaries, 0u) << first.err;
    EXPECT_EQ(one.compiled, 0u) << "the seed names every program the title draws: " << first.err;

    const vlyn_test::child_result second = run_in_process(stop_and_report, env);
    ASSERT_EQ(second.status, 0) << second.err;
    const programs_line two = programs_of(second.err);
    ASSERT_TRUE(two.found) << second.err;
    EXPECT_EQ(two.from_binaries, one.from_warm) << second.err;
    EXPECT_EQ(two.compiled, 0u) << second.err;
    EXPECT_EQ(two.built_ahead, 0u) << "every program has its binary: " << second.err;
    EXPECT_NE(second.err.find("  [SHADERS] OpenGL: program binaries kept; 0 programs to build on loading screens\n"),
              std::string::npos)
        << second.err;

    // The seed carries its own states, so this machine's file holds only
    // what a run drew beyond it: with the seed off, a first run on an empty
    // folder compiles every program at a draw and records its states; a
    // second, with nothing but that states file, compiles none at a draw.
    std::vector<std::pair<const char*, const char*>> no_seed = env;
    no_seed.push_back({"RECOMP_SHADER_SEED", "0"});
    for (const auto& e : fs::directory_iterator(save)) fs::remove_all(e.path());
    const vlyn_test::child_result unseeded = run_in_process(stop_and_report, no_seed);
    ASSERT_EQ(unseeded.status, 0) << unseeded.err;
    const programs_line alone = programs_of(unseeded.err);
    ASSERT_TRUE(alone.found) << unseeded.err;
    EXPECT_EQ(alone.compiled, one.from_warm) << "no state known without the seed: " << unseeded.err;
    for (const auto& e : fs::directory_iterator(save / "shaders"))
        if (e.path().filename() != "states-v1.dat") fs::remove(e.path());
    const vlyn_test::child_result third = run_in_process(stop_and_report, no_seed);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_NE(third.err.find("  [SHADERS] states: "), std::string::npos) << third.err;
    EXPECT_EQ(third.err.find("(some could not be: another engine's)"), std::string::npos) << third.err;
    const programs_line three = programs_of(third.err);
    ASSERT_TRUE(three.found) << third.err;
    EXPECT_EQ(three.from_warm, two.from_binaries) << third.err;
    EXPECT_EQ(three.compiled, 0u) << "built ahead at start, before the first draw: " << third.err;
}
