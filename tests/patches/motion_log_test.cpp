// The animation functions' diagnostics: the snapshot file's layout on a
// small RAM with a page the host cannot read, the choice of the captured
// call, the pose census and where log, the camera counters, the fold
// reports and the trace budgets.
#include "gpu/kelvin_methods.h"
#include "patches/camera.h"
#include "patches/diag_facts.h"
#include "patches/motion_log.h"
#include "tests/patches/diag_rig.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace patch_test;
using diag_test::at_time;
using diag_test::count_of;
using diag_test::with_switches;

constexpr uint32_t k_small_ram = 0x01000000;  // 16 MB: the guest stack still fits
constexpr uint32_t k_from = 0x00012345;

std::string temp_folder() {
    std::string name = ::testing::TempDir() + "vlyn_snap_XXXXXX";
    return mkdtemp(name.data()) ? name : "";
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
    }
    return bytes;
}
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// The header against offsets worked out here; the RAM's words at their
// place; the page bitmap; a page the host cannot read is zeros, unmarked
// and counted.
TEST(SnapshotFile, LayoutBitmapAndAnUnreadablePage) {
    if (vlyn_test::ran_in_fresh_process()) return;
    reset();
    g_xbox_total_ram = k_small_ram;
    const std::string dir = temp_folder();
    const uint32_t marker = k_scratch + 0x1234, hidden = k_scratch + 0x80000;
    put(marker, 0xC0FFEE11);
    put(hidden, 0x55555555);
    g_eax = 1, g_ecx = 2, g_edx = 3, g_ebx = 4, g_ebp = 6, g_esi = 7, g_edi = 8, g_fs_base = 9, g_fp_top = 5;
    const uint32_t esp = g_esp;
    for (int i = 0; i < 8; i++) g_fp_stack[i] = 0.5 + i;
    g_xmm3 = guest_xmm{{0xA, 0xB, 0xC, 0xD}};
    ASSERT_EQ(mprotect(guest_host(hidden), 4096, PROT_NONE), 0);
    vlyn_test::stderr_capture out;
    vlyn_snap_write(dir.c_str(), "snap_in.bin", 0x0005F0F0, 1, 77, 3);
    const std::string said = out.finish();
    mprotect(guest_host(hidden), 4096, PROT_READ | PROT_WRITE);
    EXPECT_EQ(said, "[SNAP] snap_in.bin: 1 unreadable page(s) written as zeros\n");
    const std::vector<uint8_t> b = file_bytes(dir + "/snap_in.bin");
    ASSERT_EQ(b.size(), size_t(k_small_ram) + 512 + k_small_ram / 32768);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 8), "VLYNSNAP");
    const uint32_t head[] = {1, 0x0005F0F0, 1, k_small_ram, 1, 2, 3, 4, esp, 6, 7, 8, 9, 5, 77, 3};
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(u32_at(b, 8 + 4 * i), head[i]) << i;
    for (int i = 0; i < 8; i++) {
        double v;
        memcpy(&v, b.data() + 0x48 + 8 * i, 8);
        EXPECT_EQ(v, 0.5 + i);
    }
    EXPECT_EQ(u32_at(b, 0x88 + 16 * 3), 0xAu);
    EXPECT_EQ(u32_at(b, 0x88 + 16 * 3 + 12), 0xDu);
    for (size_t at = 0x108; at < 0x200; at++) EXPECT_EQ(b[at], 0) << at;
    EXPECT_EQ(u32_at(b, 0x200 + marker), 0xC0FFEE11u);
    EXPECT_EQ(u32_at(b, 0x200 + hidden), 0u);
    const size_t bitmap = 0x200 + k_small_ram;
    const uint32_t hidden_page = hidden / 4096;
    EXPECT_EQ(b[bitmap + hidden_page / 8], uint8_t(0xFF & ~(1u << (hidden_page & 7))));
    EXPECT_EQ(b[bitmap], 0xFF);
    EXPECT_EQ(b[b.size() - 1], 0xFF);
    // A folder that does not exist, and one whose path would not fit: the
    // line, and no file (the long one is not cut into another path).
    vlyn_test::stderr_capture none;
    vlyn_snap_write("/nonexistent-vlyn", "snap_out.bin", 0x0005F0F0, 1, 0, 0);
    const std::string long_folder = dir + "/" + std::string(1020 - dir.size(), 'd');
    vlyn_snap_write(long_folder.c_str(), "snap_out.bin", 0x0005F0F0, 1, 0, 0);
    EXPECT_EQ(none.finish(), "[SNAP] cannot write /nonexistent-vlyn/snap_out.bin\n[SNAP] cannot write " + long_folder +
                                 "/snap_out.bin\n");
    g_xbox_total_ram = 0;
    std::filesystem::remove_all(dir);
}

// Removes a test's folder when the test ends, also when it fails.
struct folder_guard {
    std::filesystem::path path;
    ~folder_guard() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// A snapshot file appears under its name only once it is whole: a write
// that the file-size limit cuts short says it could not write and leaves
// nothing behind, and a run killed during the write (by the limit's
// signal) leaves no file under the final name.
TEST(SnapshotFile, AWriteCutShortOrKilledLeavesNoFileUnderItsName) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const folder_guard dir{vlyn_test::make_temp_folder("vlyn_snap_cut")};
    ASSERT_FALSE(dir.path.empty());
    const std::string folder = dir.path.string();
    for (const bool killed : {false, true}) {
        vlyn_test::child_options o;
        o.deadline_ms = 20000;
        o.body = [&]() -> int {
            reset();
            g_xbox_total_ram = k_small_ram;
            // The killed run leaves no core file.
            prctl(PR_SET_DUMPABLE, 0);
            // The limit at a page's end: the next page's write starts at
            // it, which the limit refuses with its signal.
            const rlim_t limit = k_snap_header_bytes + 256 * 4096;
            const rlimit no_core{0, 0}, size{limit, limit};
            setrlimit(RLIMIT_CORE, &no_core);
            // Whoever started the tests may have left the signal ignored.
            signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &size);
            return vlyn_snap_write(folder.c_str(), "snap_in.bin", 0x0005F0F0, 0, 1, 1) ? 1 : 0;
        };
        const vlyn_test::child_result r = vlyn_test::run_child(o);
        if (killed) {
            EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "[SNAP] cannot write " + folder + "/snap_in.bin\n");
            EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "the part written is removed";
        }
        EXPECT_FALSE(std::filesystem::exists(dir.path / "snap_in.bin")) << (killed ? "killed" : "cut short");
    }
}

void sampler_call(uint32_t dst = 0) { call_override(sub_0005E7B0, 0x0005E7B0, k_from, {0xA1, dst, 0xA3, 0, 0}); }
void pose_call(uint32_t object = 0, uint32_t from = k_from) {
    call_override(sub_0005F0F0, 0x0005F0F0, from, {object, 0x22, 0x33, 0x3F800000});
}

struct snap_case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> switches;
    std::function<void()> calls;
    std::vector<std::string> lines;  // the [SNAP] lines, in order
    bool files;
};

// Each choice of the captured call in a child of its own: both files at
// their length when taken, the lines in order, taken once.
TEST(SnapshotChoice, TheSwitchesAsATable) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::string dir = temp_folder();
    const std::string long_dir = dir + "/" + std::string(1030, 'd');
    const std::vector<snap_case> cases = {
        {"the third sampler call from flip 100",
         {{"VLYN_SNAP", "100:3"}, {"VLYN_SNAP_VA", "0x5E7B0"}},
         [] {
             g_nv2a_flips.store(99);
             sampler_call();
             pose_call();
             g_nv2a_flips.store(100);
             sampler_call();
             sampler_call();
             g_nv2a_flips.store(101);
             sampler_call(0x00444444);
             sampler_call();
         },
         {"[SNAP] capturing sub_0005E7B0 call #3 at flip 101: esp=00F7FFD8 from=00012345 args 000000A1 00444444 "
          "000000A3 00000000 00000000",
          "[SNAP] written: DIR/snap_in.bin, snap_out.bin"},
         true},
        {"a time arms at the first call after it",
         {{"VLYN_SNAP", "@2.5"}},
         [] {
             g_nv2a_flips.store(4);
             at_time(1);
             pose_call();
             at_time(3);
             g_nv2a_flips.store(5);
             pose_call();
         },
         {"[SNAP] armed at flip 5 (3.0 s after launch) for sub_0005F0F0 call #1",
          "[SNAP] capturing sub_0005F0F0 call #1 at flip 5: esp=00F7FFDC from=00012345 args 00000000 00000022 "
          "00000033 3F800000 00000000",
          "[SNAP] written: DIR/snap_in.bin, snap_out.bin"},
         true},
        {"the argument filter",
         {{"VLYN_SNAP", "1"}, {"VLYN_SNAP_ARG", "2=0x77"}},
         [] {
             g_nv2a_flips.store(1);
             call_override(sub_0005F0F0, 0x0005F0F0, k_from, {0, 0x76});
             call_override(sub_0005F0F0, 0x0005F0F0, k_from, {0, 0x77});
         },
         {"[SNAP] capturing sub_0005F0F0 call #1 at flip 1: esp=00F7FFE4 from=00012345 args 00000000 00000077 "
          "00000000 00000000 00000000",
          "[SNAP] written: DIR/snap_in.bin, snap_out.bin"},
         true},
        {"an index whose word lies past guest RAM",
         {{"VLYN_SNAP", "1"}, {"VLYN_SNAP_ARG", "0x400000=0"}},
         [] {
             g_nv2a_flips.store(1);
             pose_call();
         },
         {},
         false},
        {"0 is off", {{"VLYN_SNAP", "0"}}, [] { pose_call(); }, {}, false},
        {"a folder whose path would not fit",
         {{"VLYN_SNAP", "1"}},
         [] {
             g_nv2a_flips.store(2);
             pose_call();
             pose_call();
         },
         {"[SNAP] capturing sub_0005F0F0 call #1 at flip 2: esp=00F7FFDC from=00012345 args 00000000 00000022 "
          "00000033 3F800000 00000000",
          "[SNAP] cannot write LONG/snap_in.bin", "[SNAP] cannot write LONG/snap_out.bin"},
         false},
        {"a folder that does not exist",
         {{"VLYN_SNAP", "1"}},
         [] {
             g_nv2a_flips.store(2);
             pose_call();
         },
         {"[SNAP] capturing sub_0005F0F0 call #1 at flip 2: esp=00F7FFDC from=00012345 args 00000000 00000022 "
          "00000033 3F800000 00000000",
          "[SNAP] cannot write MISSING/snap_in.bin", "[SNAP] cannot write MISSING/snap_out.bin"},
         false},
    };
    for (const snap_case& c : cases) {
        const std::string folder = dir + "/" + std::to_string(&c - cases.data());
        mkdir(folder.c_str(), 0755);
        std::vector<std::pair<const char*, const char*>> vars;
        for (const auto& v : c.switches)
            if (v.second) vars.push_back(v);
        const bool long_case = std::string(c.name).find("not fit") != std::string::npos;
        const bool missing_case = std::string(c.name).find("not exist") != std::string::npos;
        const std::string missing = folder + "/missing";
        vars.push_back({"VLYN_SNAP_DIR", long_case      ? long_dir.c_str()
                                         : missing_case ? missing.c_str()
                                                        : folder.c_str()});
        const auto child = with_switches(vars, [&] {
            g_xbox_total_ram = k_small_ram;
            c.calls();
            printf("bodies %zu\n", g_bodies_run.size());
        });
        ASSERT_EQ(child.status, 0) << c.name << child.err;
        std::string expected;
        for (std::string line : c.lines) {
            for (size_t at; (at = line.find("DIR")) != std::string::npos;) line.replace(at, 3, folder);
            for (size_t at; (at = line.find("LONG")) != std::string::npos;) line.replace(at, 4, long_dir);
            for (size_t at; (at = line.find("MISSING")) != std::string::npos;) line.replace(at, 7, missing);
            expected += line + "\n";
        }
        std::string snap_lines;
        for (size_t at = 0, end; at < child.err.size(); at = end + 1) {
            end = child.err.find('\n', at);
            if (child.err.compare(at, 6, "[SNAP]") == 0) snap_lines += child.err.substr(at, end - at + 1);
        }
        EXPECT_EQ(snap_lines, expected) << c.name;
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) entries++;
        EXPECT_EQ(entries, c.files ? 2u : 0u) << c.name << ": nothing but the files";
        for (const char* name : {"/snap_in.bin", "/snap_out.bin"}) {
            struct stat st {};
            const bool there = stat((folder + name).c_str(), &st) == 0;
            EXPECT_EQ(there, c.files) << c.name << name;
            if (there) {
                EXPECT_EQ(uint64_t(st.st_size), vlyn_snap_file_bytes(k_small_ram)) << c.name;
            }
        }
        EXPECT_EQ(child.out.find("bodies 0"), std::string::npos) << c.name;  // the game went on
    }
    std::filesystem::remove_all(dir);
}

// A skeleton of n bones at mats: bone 0 upright at (1, 2, 3), bone i's up
// vector as given.
void skeleton(uint32_t object, uint32_t mats, uint32_t n, const std::vector<std::array<float, 3>>& ups) {
    memset(guest_host(object), 0, 0x24);
    put(object + 0x1C, n);
    put(object + 0x20, mats);
    memset(guest_host(mats), 0, 64 * n);
    for (uint32_t i = 0; i < n; i++) {
        const std::array<float, 3> up = i < ups.size() ? ups[i] : std::array<float, 3>{0, 1, 0};
        for (uint32_t c = 0; c < 3; c++) put_f32(mats + 64 * i + 0x10 + 4 * c, up[c]);
        put_f32(mats + 64 * i + 0x30, 1.0f + float(i));
        put_f32(mats + 64 * i + 0x34, 2.0f);
        put_f32(mats + 64 * i + 0x38, 3.0f);
    }
}

constexpr uint32_t k_object = k_scratch + 0x10000, k_mats = k_scratch + 0x11000;

// "@T" arms the census for the flip after the first call past T; that
// flip and the next print each call, numbered within its flip; the lean
// angles to the nearest degree (a zero up vector counts as upright).
TEST(PoseCensus, ArmedByATimeForTwoFlips) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_POSE_CENSUS", "@1.5"}}, [] {
        skeleton(k_object, k_mats, 4, {{0, 1, 0}, {1, 1, 0}, {0, 0, 0}, {0, -1, 0.0001f}});
        g_nv2a_flips.store(9);
        at_time(1);
        pose_call(k_object);
        at_time(2);
        pose_call(k_object);  // arms for flip 10
        g_nv2a_flips.store(10);
        pose_call(k_object);
        pose_call(k_object);
        g_nv2a_flips.store(11);
        pose_call(k_object);
        g_nv2a_flips.store(12);
        pose_call(k_object);
    });
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string call =
        " obj=00410000 model=00000022 motion=00000033 frame=1.000 bones=4 mats=00411000 from=00012345\n"
        "[POSE]   lean from bone0 (deg): 45 0 180\n"
        "[POSE]   bone0 at (1.00 2.00 3.00) up (0.000 1.000 0.000) bone1 at (2.00 2.00 3.00)\n";
    EXPECT_EQ(c.err, "[POSE] census armed for flip 10\n[POSE] flip 10 #1" + call + "[POSE] flip 10 #2" + call +
                         "[POSE] flip 11 #1" + call);
}

// A number arms that flip; the where log chooses the flip after the one
// its period passed in and prints only upright 20-bone skeletons there.
TEST(PoseCensus, ArmedByAFlipAndTheWhereLog) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_POSE_CENSUS", "7"}, {"VLYN_WHERE", "1"}}, [] {
        skeleton(k_object, k_mats, 1, {});
        skeleton(k_object + 0x100, k_mats + 0x1000, 20, {});
        skeleton(k_object + 0x200, k_mats + 0x2000, 20, {{0, 0.9f, 0.1f}});
        for (uint32_t flip : {6u, 7u, 8u, 9u}) {
            g_nv2a_flips.store(flip);
            pose_call(k_object);
        }
        at_time(1.2);
        g_nv2a_flips.store(20);
        pose_call(k_object + 0x100);  // chooses flip 21
        g_nv2a_flips.store(21);
        pose_call(k_object + 0x100);
        pose_call(k_object + 0x200);  // not upright
        g_nv2a_flips.store(22);
        pose_call(k_object + 0x100);
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(count_of(c.err, "[POSE] flip 7 #1"), 1u);
    EXPECT_EQ(count_of(c.err, "[POSE] flip 8 #1"), 1u);
    EXPECT_EQ(count_of(c.err, "[POSE] flip"), 2u);
    EXPECT_EQ(count_of(c.err, "[POSE]   lean from bone0 (deg):\n"), 2u);  // one bone: no angles
    EXPECT_NE(c.err.find("[WHERE] t=1.2 flip 21 obj=00410100 at (1.0 2.0 3.0)\n"), std::string::npos);
    EXPECT_EQ(count_of(c.err, "[WHERE]"), 1u);
}

// The camera counters: non-zero ones only, in the census order, every 2 s.
TEST(PoseCensus, CameraCountersEveryTwoSeconds) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_CAM_LOG", ""}}, [] {
        g_cam_calls[0] = 3;
        g_cam_calls[5] = 7;
        g_cam_calls[17] = 1;
        pose_call();
        at_time(1.9);
        pose_call();
        at_time(2.0);
        g_cam_calls[17] = 0;
        pose_call();
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "[CAMCNT] t=0.0 A28B0:3 A59B0:7 A4C30:1\n[CAMCNT] t=2.0 A28B0:3 A59B0:7\n");
}

// A motion: header (type, nodes, frames) and a node table whose nodes
// 1 to 3 have data of three values each.
constexpr uint32_t k_motion = k_scratch + 0x20000;
void motion(uint32_t m, uint32_t type, int16_t v1, int16_t v3) {
    const uint32_t table = m + 0x100, data = m + 0x400;
    memset(guest_host(m), 0, 0x600);
    put(m, type | 8u << 8 | 30u << 16);
    put(m + 4, table);
    for (uint32_t k = 1; k <= 7; k++) {
        put(table + 16 * k, 0x10);
        put(table + 16 * k + 8, data + 8 * k);
        const int16_t first = k == 1 ? v1 : k == 3 ? v3 : int16_t(k);
        put(data + 8 * k, uint16_t(first) | uint32_t(uint16_t(k * 10)) << 16);
        put(data + 8 * k + 4, uint16_t(k * 100));
    }
}

// A destination that becomes folded is reported with the motions among
// the words; one already folded is not; the 61st report is not printed.
TEST(FoldTrace, ReportsADestinationThatBecameFolded) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches({{"VLYN_FOLD_TRACE", ""}}, [] {
        const uint32_t dst = k_motion, src = k_motion + 0x1000;
        motion(dst, 0x11, 0, 0);
        motion(src, 0x15, -5000, -9000);
        g_body_hook = [dst](uint32_t) { motion(dst, 0x11, -5000, -9000); };
        call_override(sub_0005E7B0, 0x0005E7B0, k_from, {0xA1, dst, 0xA3, src, 0});
        call_override(sub_0005E7B0, 0x0005E7B0, k_from, {0xA1, dst, 0xA3, src, 0});  // already folded
        for (int i = 0; i < 60; i++) {
            g_body_hook = [dst](uint32_t) { motion(dst, 0x11, -5000, -9000); };
            motion(dst, 0x11, 0, 0);
            call_override(sub_0005EC20, 0x0005EC20, k_from, {0x7, dst, 0, 0, 0, 0, 0, 0});
        }
    });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err.substr(0, c.err.find("[FOLD] blend")),
              "[FOLD] sample(sub_0005E7B0) made dst 00420000 folded (was normal) at flip 0 t=0.00 from=00012345: "
              "000000A1 00420000 000000A3 00421000 00000000\n"
              "[FOLD]   arg2 =00420000[type 11 nodes 8 frames 30] n1(-5000 10 100) n2(2 20 200) n3(-9000 30 300) n4(4 "
              "40 400) folded=1 n5(5 50 500) n6(6 60 600) n7(7 70 700)\n"
              "[FOLD]   arg4 =00421000[type 15 nodes 8 frames 30] n1(-5000 10 100) n2(2 20 200) n3(-9000 30 300) n4(4 "
              "40 400) folded=1 n5(5 50 500) n6(6 60 600) n7(7 70 700)\n");
    EXPECT_EQ(count_of(c.err, "[FOLD] blend(sub_0005EC20) made dst"), 59u);
}

// The sampler's and blender's budgets, and the destination filter.
TEST(MotionTrace, BudgetsAndTheDestinationFilter) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto c = with_switches(
        {{"VLYN_SAMPLE_LOG", ""}, {"VLYN_BLEND_LOG", "@1"}, {"VLYN_SAMPLE_DST", "0x420000:0x420000"}}, [] {
            motion(k_motion, 0x11, 1, 3);
            const uint32_t frame = __builtin_bit_cast(uint32_t, 2.25f);
            call_override(sub_0005E7B0, 0x0005E7B0, k_from, {0xA1, k_motion, 0xA3, 0x99, frame});
            for (int i = 0; i < 600; i++) call_override(sub_0005E7B0, 0x0005E7B0, k_from, {0, k_motion, 0, 0, 0});
            call_override(sub_0005E7B0, 0x0005E7B0, k_from, {0, k_motion + 4, 0, 0, 0});
            call_override(sub_0005EC20, 0x0005EC20, k_from, {0, k_motion, 0, 0, 0, 0, 0, 0});  // before 1 s
            at_time(1);
            for (int i = 0; i < 401; i++)
                call_override(sub_0005EC20, 0x0005EC20, k_from, {0x7, k_motion, 0x3, 0x5, frame, 0, 0, frame});
        });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err.substr(0, c.err.find('\n') + 1),
              "[SAMPLE] flip 0 t=0.0 from=00012345 a1=000000A1 a3=000000A3 frame=2.2500 (floor 2 ceil 3) src=00000099 "
              "dst=00420000[type 11 nodes 8 frames 30] n1(1 10 100) n2(2 20 200) n3(3 30 300) n4(4 40 400)\n");
    EXPECT_EQ(count_of(c.err, "[SAMPLE]"), 600u);
    EXPECT_EQ(count_of(c.err, "[BLEND]"), 400u);
    EXPECT_NE(c.err.find("[BLEND] flip 0 t=1.0 from=00012345 tree=00000007 a3=00000003 frameA=2.2500 frameB=0.0000 "
                         "w=2.2500 A=00000005 B=00000000 dst=00420000[type 11"),
              std::string::npos);
}

// The event path (the call from the game's event code with the event log
// on): the body first, then per object and caller at most once per period
// the matrix, the motion and the skeleton's lowest and highest bones; with
// the log off the call takes the normal path (here its camera counters).
TEST(PoseEvents, TheEventPathAndTheNormalOneWhenOff) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto body = [] {
        constexpr uint32_t holder = k_scratch + 0x30000, matrix = k_scratch + 0x30100, m = k_scratch + 0x30200;
        put(k_game_world_matrix, holder);
        put(holder, matrix);
        memset(guest_host(matrix), 0, 0x40);
        put_f32(matrix + 0x14, 1.0f);
        put_f32(matrix + 0x30, 5), put_f32(matrix + 0x34, 6), put_f32(matrix + 0x38, 7);
        put(m, 0x11), put(m + 8, 0x80);
        skeleton(k_object, k_mats, 20, {});
        put_f32(k_mats + 64 * 7 + 0x34, -1.0f);
        put_f32(k_mats + 64 * 3 + 0x34, 9.0f);
        g_cam_calls[0] = 1;
        for (double t : {0.0, 0.5, 1.0}) {
            at_time(t);
            put(k_stack_top + 8, 0x00047777);  // the caller's word at ESP + 28 on entry
            call_override(sub_0005F0F0, 0x0005F0F0, k_pose_event_return, {k_object, 0, m, 0});
        }
        put(k_stack_top + 8, 0x00048888);
        call_override(sub_0005F0F0, 0x0005F0F0, k_pose_event_return, {k_object, 0, 0, 0});
        printf("bodies %zu", g_bodies_run.size());
    };
    const auto on = with_switches({{"VLYN_EVT_LOG", "1"}, {"VLYN_CAM_LOG", ""}}, body);
    ASSERT_EQ(on.status, 0) << on.err;
    const std::string line =
        " obj 00410000 from 00047777 world | matrix at (5.00 6.00 7.00) up (0.000 1.000 0.000) | motion 00000011 "
        "root flags 00000080 | bone0 (1.00 2.00 3.00) bone1 (2.00 2.00 3.00) lowest 7 y -1.00 highest 3 y 9.00\n";
    EXPECT_EQ(on.err, "[EVT] t=0.00 flip 0" + line + "[EVT] t=1.00 flip 0" + line +
                          "[EVT] t=1.00 flip 0 obj 00410000 from 00048888 world | matrix at (5.00 6.00 7.00) up (0.000 "
                          "1.000 0.000) | bone0 (1.00 2.00 3.00) bone1 (2.00 2.00 3.00) lowest 7 y -1.00 highest 3 y "
                          "9.00\n");
    EXPECT_EQ(on.out, "bodies 4");
    const auto off = with_switches({{"VLYN_CAM_LOG", ""}}, body);
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.err, "[CAMCNT] t=0.0 A28B0:1\n");
    EXPECT_EQ(off.out, "bodies 4");
}

}  // namespace
