// The draw pipeline's diagnostics against the recording back end: the
// filters and tints by switch (one process per row, since switches are read
// once), the game's sine-table check with the frame clock set by the test,
// the bounded depth and viewport reports, the count of character-model
// draws, captures of chosen draws read back from their files, and
// presentation's dark-frame detector and draw-log latch.
#include "core/store_watch.h"
#include "gpu/draw_diag.h"
#include "gpu/pb_walk.h"
#include "gpu/nv2a_uniforms.h"
#include "gpu/present.h"
#include "gpu/present_diag.h"
#include "gpu/program_cache.h"
#include "gpu/gpu_thread.h"
#include "gpu/draw_caches.h"
#include "gpu/display.h"
#include "gpu/draw_wide.h"
#include "gpu/immediate.h"
#include "gpu/texture_cache.h"
#include "gpu/vertex_cache.h"
#include "host/clock.h"
#include "tests/gpu/draw_rig.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/text_count.h"
#include "tools/pbuild.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace draw_rig;

// A child with none of the graphics switches of the environment but the
// ones given.
void only_switches(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> ours;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "RECOMP_", 7) == 0) ours.push_back(std::string(*e).substr(0, strcspn(*e, "=")));
    for (const std::string& name : ours) unsetenv(name.c_str());
    for (const auto& [name, value] : set) setenv(name.c_str(), value.c_str(), 1);
}

vlyn_test::child_result in_child(std::function<int()> body) {
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    o.body = std::move(body);
    return vlyn_test::run_child(o);
}

uint32_t uniform_id(const char* name) {
    for (uint32_t i = 0; i < k_nv2a_uniforms; i++)
        if (strcmp(nv2a_uniform_desc[i].name, name) == 0) return i;
    return ~0u;
}

// The rig's back end with drawTint kept whole (the recorder keeps only
// its first value) and every uniform reported as used.
float g_tint[4];
bool g_tint_sent;
int32_t g_fake_a0;
struct tint_rig : rig {
    nv2a_gfx table;
    tint_rig() {
        for (int i = 0; i < 4096; i++) rec.script("prog_uses", 1);
        table = rec.table();
        static const uint32_t s_tint_id = uniform_id("drawTint");
        table.uniform_f = [](uint32_t id, const float* v, uint32_t count) {
            if (id == s_tint_id && v && count) {
                memcpy(g_tint, v, sizeof g_tint);
                g_tint_sent = true;
            }
            vlyn_test::recording_gfx::record("uniform_f", {double(id)});
        };
        G = &table;
        // The fixed-function transform gets a program text too.
        nv2a_shader_services s = nv2a_shaders();
        s.vsh_emit_ff_glsl = [](const nv2a_ff_state*, char* b, int c) {
            return put(b, c, "#version 330 core\nfixed function\n");
        };
        // The address register takes g_fake_a0.
        s.vsh_interp_a0 = [](const nv2a_vsh_prog*, const float[16][4], const float[192][4], int32_t* a0, int max) {
            if (max > 0) a0[0] = g_fake_a0;
            return 1;
        };
        // The interpreter passes the position through.
        s.vsh_interp = [](const nv2a_vsh_prog*, const float in[16][4], const float[192][4], float out[4]) {
            memcpy(out, in[0], 16);
            return 1;
        };
        nv2a_set_shader_services(&s);
    }
};

// A program for the batches to come: with or without address-register
// indexing (its first word tells the program cache they differ).
bool g_a0;
int a0_decode(const uint32_t* words, int slots, nv2a_vsh_prog* out) {
    const int n = fake_decode(words, slots, out);
    out->slots[0].a0_rel = g_a0 ? 1 : 0;
    return n;
}
void use_program(bool a0) {
    g_a0 = a0;
    nv2a_shader_services s = nv2a_shaders();
    s.vsh_decode = a0_decode;
    nv2a_set_shader_services(&s);
    S.xf_program[0][0] = a0 ? 0xA0 : 0;
}

// What one batch setting and switch do to the batch in an odd and in an
// even shown frame, and the tint it draws with.
struct filter_row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    void (*batch)();  // after the rig's reset
    bool odd, even;   // drawn in frame 1, in frame 2
    float tint[4];    // when drawn in frame 2
};

constexpr float k_magenta[4] = {1, 0, 1, 1};

void ff_lit() {
    S.xf_mode = 0;
    S.lighting_enable = 1;
}
void program_lit() { S.lighting_enable = 1; }
void ff_batch() { S.xf_mode = 0; }
void volume() {
    S.stencil_test = 1;
    S.stencil_func = 0x207;
    S.stencil_op_zpass = 0x1E02;
}
void ff_volume() {
    volume();
    S.xf_mode = 0;
    S.stencil_op_zpass = 0x1E03;
}
void untextured() { S.psh.tex_bound[0] = 0; }
void textured() { S.psh.tex_bound[0] = 1; }
void tex1() { S.tex[1].enabled = 1; }
void a0_program() { use_program(true); }
void plain_program() { use_program(false); }
void gequal() { S.depth_func = 0x206; }
void nine_indices() {
    S.index_count = 9;
    for (uint32_t i = 0; i < 9; i++) S.indices[i] = i;
}
void nothing() {}
// The rig's positions have z 0.5: inside 0..1, outside 0..0.1; an empty
// range measures z against 0..16777215, where 0.5 sits on the edge.
void clip_inside() { S.clip_max = nv2a_float_word(1.0f); }
void clip_outside() { S.clip_max = nv2a_float_word(0.1f); }
void clip_outside_ff() {
    clip_outside();
    S.xf_mode = 0;
}
void clip_empty() { S.clip_min = S.clip_max = 0; }

TEST(DrawDiagnostics, FiltersAndTintsOneProcessPerRow) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const filter_row rows[] = {
        {"no switch", {}, nothing, true, true, {1, 0, 1, 1}},
        {"SKIP_LIT A, lit fixed function", {{"RECOMP_GL_SKIP_LIT", "A"}}, ff_lit, false, true, {1, 0, 1, 1}},
        {"SKIP_LIT a, lit fixed function", {{"RECOMP_GL_SKIP_LIT", "a"}}, ff_lit, false, true, {1, 0, 1, 1}},
        {"SKIP_LIT 1, lit fixed function", {{"RECOMP_GL_SKIP_LIT", "1"}}, ff_lit, false, false, {}},
        {"SKIP_LIT 0 is present", {{"RECOMP_GL_SKIP_LIT", "0"}}, ff_lit, false, false, {}},
        {"SKIP_LIT 1, lit program", {{"RECOMP_GL_SKIP_LIT", "1"}}, program_lit, true, true, {1, 0, 1, 1}},
        {"SKIP_LIT 1, unlit fixed function", {{"RECOMP_GL_SKIP_LIT", "1"}}, ff_batch, true, true, {1, 0, 1, 1}},
        {"NO_TEX1, stage 1 on", {{"RECOMP_GL_NO_TEX1", "0"}}, tex1, false, false, {}},
        {"ONLY_UNTEX beats ONLY_TEX, untextured",
         {{"RECOMP_GL_ONLY_UNTEX", "1"}, {"RECOMP_GL_ONLY_TEX", "1"}},
         untextured,
         true,
         true,
         {1, 0, 1, 1}},
        {"ONLY_UNTEX beats ONLY_TEX, textured",
         {{"RECOMP_GL_ONLY_UNTEX", "1"}, {"RECOMP_GL_ONLY_TEX", "1"}},
         textured,
         false,
         false,
         {}},
        {"ONLY_TEX, untextured", {{"RECOMP_GL_ONLY_TEX", ""}}, untextured, false, false, {}},
        {"ONLY_TEX, textured", {{"RECOMP_GL_ONLY_TEX", ""}}, textured, true, true, {1, 0, 1, 1}},
        {"ONLY_XF 2, a program", {{"RECOMP_GL_ONLY_XF", "2"}}, nothing, true, true, {1, 0, 1, 1}},
        {"ONLY_XF 2, fixed function", {{"RECOMP_GL_ONLY_XF", "2"}}, ff_batch, false, false, {}},
        {"ONLY_A0 0, address register", {{"RECOMP_GL_ONLY_A0", "0"}}, a0_program, false, false, {}},
        {"ONLY_A0 0, none", {{"RECOMP_GL_ONLY_A0", "0"}}, plain_program, true, true, {1, 0, 1, 1}},
        {"ONLY_A0 1, address register", {{"RECOMP_GL_ONLY_A0", "1"}}, a0_program, true, true, {1, 0, 1, 1}},
        {"ONLY_A0 1, none", {{"RECOMP_GL_ONLY_A0", "1"}}, plain_program, false, false, {}},
        {"SKIPVOL 1, program volume", {{"RECOMP_GL_SKIPVOL", "1"}}, volume, false, false, {}},
        {"SKIPVOL 1, fixed-function volume", {{"RECOMP_GL_SKIPVOL", "1"}}, ff_volume, true, true, {1, 0, 1, 1}},
        {"SKIPVOL 2, program volume", {{"RECOMP_GL_SKIPVOL", "2"}}, volume, true, true, {1, 0, 1, 1}},
        {"SKIPVOL 2, fixed-function volume", {{"RECOMP_GL_SKIPVOL", "2"}}, ff_volume, false, false, {}},
        {"TINT_XF 0 as 1, program", {{"RECOMP_GL_TINT_XF", "0"}}, nothing, true, true, {1.0f, 0.25f, 0.25f, 1}},
        {"TINT_XF 0 as 1, fixed function", {{"RECOMP_GL_TINT_XF", "0"}}, ff_batch, true, true, {0.25f, 1, 0.25f, 1}},
        {"TINT_XF 2, program", {{"RECOMP_GL_TINT_XF", "2"}}, nothing, true, true, {3.0f, 0.2f, 0.2f, 1}},
        {"TINT_XF 2, fixed function", {{"RECOMP_GL_TINT_XF", "2"}}, ff_batch, true, true, {1, 1, 1, 1}},
        {"TINT_XF 3, program of 3", {{"RECOMP_GL_TINT_XF", "3"}}, nothing, true, true, {1, 0, 1, 1}},
        {"TINT_XF 3, program of 9", {{"RECOMP_GL_TINT_XF", "3"}}, nine_indices, true, true, {3.0f, 0.2f, 0.2f, 1}},
        {"TINT_GEQUAL, 0x206", {{"RECOMP_GL_TINT_GEQUAL", "1"}}, gequal, true, true, {0.9f, 0.1f, 0.1f, 1}},
        {"TINT_GEQUAL, other", {{"RECOMP_GL_TINT_GEQUAL", "1"}}, nothing, true, true, {0.35f, 0.35f, 0.4f, 1}},
        {"TINT_GEQUAL before TINT_XF",
         {{"RECOMP_GL_TINT_GEQUAL", "1"}, {"RECOMP_GL_TINT_XF", "2"}},
         gequal,
         true,
         true,
         {0.9f, 0.1f, 0.1f, 1}},
        {"TINTCLIP, inside", {{"RECOMP_GL_TINTCLIP", "1"}}, clip_inside, true, true, {0.1f, 0.9f, 0.1f, 1}},
        {"TINTCLIP, outside", {{"RECOMP_GL_TINTCLIP", "1"}}, clip_outside, true, true, {0.95f, 0.1f, 0.1f, 1}},
        {"TINTCLIP, empty range", {{"RECOMP_GL_TINTCLIP", "1"}}, clip_empty, true, true, {0.1f, 0.9f, 0.1f, 1}},
        {"TINTCLIP, fixed function", {{"RECOMP_GL_TINTCLIP", "1"}}, clip_outside_ff, true, true, {1, 0, 1, 1}},
        {"TINTCLIP before TINT_GEQUAL",
         {{"RECOMP_GL_TINTCLIP", "1"}, {"RECOMP_GL_TINT_GEQUAL", "1"}},
         clip_outside,
         true,
         true,
         {0.95f, 0.1f, 0.1f, 1}},
        // Frame 2's batch is the second of its frame: frame_draws 1.
        {"DRAWID", {{"RECOMP_GL_DRAWID", "1"}}, nothing, true, true, {1.0f / 255, 0, 0, 1}},
    };
    for (const filter_row& w : rows) {
        const vlyn_test::child_result c = in_child([&w]() -> int {
            only_switches(w.env);
            tint_rig r;
            int drawn = 0;
            S.frame_draws = 0;
            for (uint32_t frame = 1; frame <= 2; frame++) {
                S.frames = frame;
                rig::reset();
                use_program(false);
                w.batch();
                g_tint_sent = false;
                const size_t before = r.draws().size();
                do_draw_body();
                if (r.draws().size() > before) drawn |= int(frame);
            }
            if (!(drawn & 2)) return drawn;
            bool same = g_tint_sent;
            for (int k = 0; k < 4; k++) same = same && std::fabs(g_tint[k] - w.tint[k]) < 1e-6f;
            if (!same)
                fprintf(stderr, "tint (%g %g %g %g) sent %d\n", double(g_tint[0]), double(g_tint[1]), double(g_tint[2]),
                        double(g_tint[3]), int(g_tint_sent));
            return drawn | (same ? 4 : 0);
        });
        const int want = (w.odd ? 1 : 0) | (w.even ? 2 : 0) | (w.even ? 4 : 0);
        EXPECT_EQ(c.status, want) << w.what << "\n" << c.err;
    }
}

TEST(DrawDiagnostics, ClippedDepthByTheRange) {
    struct row {
        float z, clip_min, clip_max;
        bool clipped;
    };
    const row rows[] = {
        {0.5f, 0, 1, false},    {1.0f, 0, 1, false},     {1.0006f, 0, 1, true},
        {-0.0006f, 0, 1, true}, {-0.0004f, 0, 1, false}, {50, 0, 100, false},
        {101, 0, 100, true},    {8388608, 0, 0, false},  {16777216 * 1.001f, 0, 0, true},
        {-20000, 5, 5, true},   {0.5f, 1, 0, false},
    };
    for (const row& w : rows)
        EXPECT_EQ(nv2a_diag_z_clipped(w.z, w.clip_min, w.clip_max), w.clipped)
            << w.z << " in " << w.clip_min << ".." << w.clip_max;
}

// A mover under RECOMP_GL_XRAY is drawn once, with the depth test always
// passing and no blending nor culling, and the state is given back; other
// batches draw as they are.
TEST(DrawDiagnostics, XrayDrawsMoversSeeThroughAndGivesTheStateBack) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = in_child([]() -> int {
        only_switches({{"RECOMP_GL_XRAY", "1"}});
        tint_rig r;
        int result = 0;
        for (const bool a0 : {true, false}) {
            rig::reset();
            use_program(a0);
            S.blend_enable = 1;
            S.cull_enable = 1;
            S.depth_test = 1;
            S.depth_func = 0x203;
            const size_t from = r.rec.calls().size();
            do_draw_body();
            std::vector<std::string> seen;
            std::vector<std::vector<double>> states;
            const std::vector<gfx_call> calls = r.rec.calls();
            for (size_t i = from; i < calls.size(); i++) {
                const std::string& slot = calls[i].slot;
                if (slot == "state") states.push_back(calls[i].args);
                if (slot == "state" || slot == "draw" || slot == "draw_indexed" || slot == "state_invalidate")
                    seen.push_back(slot);
            }
            const std::vector<std::string> want =
                a0 ? std::vector<std::string>{"state", "state", "draw", "state_invalidate"}
                   : std::vector<std::string>{"state", "draw"};
            if (seen != want) result |= a0 ? 1 : 2;
            if (a0 && states.size() == 2) {
                // depth function, blend and cull are words 2, 3 and 7.
                const std::vector<double>& game = states[0];
                const std::vector<double>& xray = states[1];
                if (game[2] != 0x203 || game[3] != 1 || game[7] != 1) result |= 4;
                if (xray[2] != 0x207 || xray[3] != 0 || xray[7] != 0 || xray[0] != game[0]) result |= 8;
            }
        }
        return result;
    });
    EXPECT_EQ(c.status, 0) << c.err;
}

// Batches of program slots or sizes chosen by the dump switches are dumped
// up to their number; the log names the batch.
TEST(DrawDiagnostics, SlotDumpsByTheirSwitches) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const auto batches = [] {
        rig r;
        for (const uint32_t n : {3u, 9u, 9u, 9u}) {
            rig::reset(5, n);
            do_draw_body();
        }
        printf("%d", g_cur_slot);
        return 0;
    };
    // The slot the rig's program lands in, from a run without the switches.
    const vlyn_test::child_result first = in_child([&batches] {
        only_switches({});
        return batches();
    });
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string slot = first.out;
    struct row {
        std::vector<std::pair<std::string, std::string>> env;
        int dumps;
    };
    const row rows[] = {
        {{{"RECOMP_GL_DUMP_BIG", "6"}}, 1},
        {{{"RECOMP_GL_DUMP_BIG", "6"}, {"RECOMP_GL_DUMP_N", "2"}}, 2},
        {{{"RECOMP_GL_DUMP_BIG", "6"}, {"RECOMP_GL_DUMP_N", "5"}, {"RECOMP_GL_DUMP_XF", "2"}}, 3},
        {{{"RECOMP_GL_DUMP_BIG", "6"}, {"RECOMP_GL_DUMP_N", "5"}, {"RECOMP_GL_DUMP_XF", "0"}}, 0},
        {{{"RECOMP_GL_DUMP_SLOT", slot}, {"RECOMP_GL_DUMP_N", "5"}}, 4},
        {{{"RECOMP_GL_DUMP_SLOT", slot + "1"}, {"RECOMP_GL_DUMP_N", "5"}}, 0},
        {{{"RECOMP_GL_DUMP_N", "5"}}, 0},
    };
    for (const row& w : rows) {
        const vlyn_test::child_result c = in_child([&w, &batches] {
            only_switches(w.env);
            return batches();
        });
        std::string name;
        for (const auto& [k, v] : w.env) name += k + "=" + v + " ";
        EXPECT_EQ(c.status, 0) << name << "\n" << c.err;
        EXPECT_EQ(c.out, slot) << name;
        EXPECT_EQ(count_of(c.err, "===== slot "), w.dumps) << name << "\n" << c.err;
        if (w.dumps == 0) continue;
        EXPECT_NE(c.err.find("===== slot " + slot + ", inputs 0009, prog_start 0, xf_mode 2, "), std::string::npos)
            << c.err;
        EXPECT_NE(c.err.find("  vertex 0 v0: 0 0 0.5 1\n"), std::string::npos) << c.err;
        EXPECT_NE(c.err.find("  c58: "), std::string::npos) << c.err;
    }
}

// The first 24 point batches are told one by one, the count every period
// of the frame clock; points are never drawn.
TEST(DrawDiagnostics, PointLogTellsTheFirst24AndCountsEveryPeriod) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = in_child([]() -> int {
        only_switches({{"RECOMP_GL_POINTLOG", "0"}});  // 0: every 10 seconds
        rig r;
        g_frame_clock = 100;
        for (int i = 0; i < 30; i++) {
            rig::reset(1, 5);
            if (i >= 20) S.xf_mode = 0;
            if (i == 29) g_frame_clock = 110.5;
            do_draw_body();
        }
        return r.draws().empty() ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(count_of(c.err, "[POINTS] draw "), 24) << c.err;
    EXPECT_EQ(count_of(c.err, "[POINTS] so far: "), 1) << c.err;
    EXPECT_NE(c.err.find("[POINTS] so far: 10 fixed-function draws (50), 20 programmable (100)\n"), std::string::npos)
        << c.err;
}

// Which batches each report picks and how many it tells, by the lines of
// its tag: six batches (their set-up first), one process a row.
struct report_row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    void (*batch)(int i);  // for batch i (0..5), after the rig's reset
    const char* tag;
    int lines;
};

void movers(int) { use_program(true); }
void spied(int i) {
    S.tex[0].offset = i < 5 ? 0xABC0 : 0xABC4;
    if (i == 0) S.xf_mode = 0;
}
void sixteen(int i) {
    if (i == 5) use_program(true);  // a second slot
    S.index_count = i == 0 ? 15 : 16;
    for (uint32_t k = 0; k < 16; k++) S.indices[k] = k;
}
void lit(int i) {
    S.xf_mode = 0;
    S.lighting_enable = i < 4 ? 1 : 0;
}
void fogs(int i) {
    S.fog_enable = 1;
    S.fog_color = i < 3 ? 0xFF808080u : 0xFF000000u;
}
void late_far(int i) {
    S.draws = 40000;
    put_float(k_positions + 16, i < 2 ? 5000.0f : 1.0f);
}
void late_ff(int i) {
    S.xf_mode = 0;
    S.draws = i < 3 ? 20000 : 20001;
    S.index_count = 17;
    for (uint32_t k = 0; k < 17; k++) S.indices[k] = k;
}
void frames_on(int i) {
    g_frame_clock = 10;
    S.frames = uint32_t(i / 2);  // two batches a frame: frames 0, 1, 2
}
void any(int) {}
void big_movers(int) {
    use_program(true);
    S.index_count = 150;
    for (uint32_t k = 0; k < 150; k++) S.indices[k] = k % 64;
}
void inherited(int i) {
    g_inputs = 0x0019;  // position, diffuse and v4 (no array)
    S.attr[4][0] = nv2a_float_word(i < 4 ? 0.5f : 0.0f);
    S.attr_set[4][0] = 0;
}
void ff_held_diffuse(int i) {
    S.xf_mode = 0;
    S.arrays[3].size = 0;
    S.attr[3][0] = S.attr[3][1] = S.attr[3][2] = S.attr[3][3] = nv2a_float_word(i < 2 ? 0.5f : 1.0f);
}
void skinned(int) {
    use_program(true);
    nine_indices();
}
void skinned_past(int i) {
    skinned(i);
    g_fake_a0 = i < 3 ? 0 : 189;  // c189..c192: past the file
}

TEST(DrawDiagnostics, LogReportsPickTheirBatches) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const report_row rows[] = {
        {"MOVERS 2", {{"RECOMP_GL_MOVERS", "2"}}, movers, "[MOVER] draw ", 2},
        {"MOVERS, no movers", {{"RECOMP_GL_MOVERS", "9"}}, any, "[MOVER] draw ", 0},
        {"SPY_TEX", {{"RECOMP_GL_SPY_TEX", "abc0"}}, spied, "[SPY] texture ", 4},
        {"POSRANGE", {{"RECOMP_GL_POSRANGE", "1"}}, sixteen, "[POS] slot ", 2},
        {"LITLOG 0", {{"RECOMP_GL_LITLOG", "0"}}, lit, "[LIT] draw ", 4},
        {"LITLOG later", {{"RECOMP_GL_LITLOG", "100"}}, lit, "[LIT] draw ", 0},
        {"FOGLOG", {{"RECOMP_GL_FOGLOG", "1"}}, fogs, "[FOG] draw ", 2},
        {"INTERP", {{"RECOMP_GL_INTERP", "1"}}, any, "[INTERP] draw ", 6},
        {"INTERP, fixed function", {{"RECOMP_GL_INTERP", "1"}}, lit, "[INTERP] draw ", 0},
        {"HUGE", {{"RECOMP_GL_HUGE", "1"}}, late_far, "[HUGE] draw ", 2},
        {"HUGE, early", {{"RECOMP_GL_HUGE", "1"}}, any, "[HUGE] draw ", 0},
        {"DUMP_Z", {{"RECOMP_GL_DUMP_Z", "1"}}, late_ff, "[Z] draw ", 3},
        {"DUMP_Z, its matrix once", {{"RECOMP_GL_DUMP_Z", "1"}}, late_ff, "[Z] composite row 0", 1},
        {"SKINDBG, matrices inside", {{"RECOMP_GL_SKINDBG", "1"}}, skinned, "[SKIN] draw ", 0},
        {"SKINDBG, past the file", {{"RECOMP_GL_SKINDBG", "1"}}, skinned_past, "[SKIN] draw ", 3},
        {"SKINDBG, not movers", {{"RECOMP_GL_SKINDBG", "1"}}, any, "[SKIN] draw ", 0},
        {"STICKYLOG, inherited once a slot and attribute",
         {{"RECOMP_GL_STICKYLOG", "1"}},
         inherited,
         "[STICKY] draw ",
         1},
        {"STICKYLOG, fixed-function diffuse held",
         {{"RECOMP_GL_STICKYLOG", "1"}},
         ff_held_diffuse,
         "[STICKY] draw ",
         2},
        {"VERBOSE, the first six", {{"RECOMP_GL_VERBOSE", "1"}}, any, " flip 0 frame draw ", 6},
        {"VERBOSE, array batches", {{"RECOMP_GL_VERBOSE", "1"}}, any, "  [GL] array batch: draw ", 6},
        {"CHARDIAG, movers of 150", {{"RECOMP_GL_CHARDIAG", "1"}}, big_movers, "[MOVERBOX] draw ", 6},
        {"CHARDIAG, their poses", {{"RECOMP_GL_CHARDIAG", "1"}}, big_movers, "[POSE] draw ", 18},
        {"CHARDIAG, small movers", {{"RECOMP_GL_CHARDIAG", "1"}}, movers, "[VERTIN] draw ", 0},
        {"CHARDIAG, other programs", {{"RECOMP_GL_CHARDIAG", "1"}}, any, "[VERTIN] draw ", 6},
        {"OBJMAT, once a slot", {{"RECOMP_GL_OBJMAT", "1"}}, sixteen, "[OBJMAT] slot ", 2},
        {"TIMELINE", {{"RECOMP_GL_TIMELINE", "1"}}, frames_on, "  [TIMELINE] ---- frame 2 ----\n", 1},
        {"TIMELINE, its end", {{"RECOMP_GL_TIMELINE", "1"}}, frames_on, "  [TIMELINE] frame ends at draw 4\n", 1},
        {"TIMELINE, its quads", {{"RECOMP_GL_TIMELINE", "1"}}, frames_on, ": quad slot ", 2},
    };
    for (const report_row& w : rows) {
        const vlyn_test::child_result c = in_child([&w]() -> int {
            only_switches(w.env);
            tint_rig r;
            for (int i = 0; i < 6; i++) {
                rig::reset();
                use_program(false);
                w.batch(i);
                do_draw_body();
            }
            return 0;
        });
        EXPECT_EQ(c.status, 0) << w.what << "\n" << c.err;
        EXPECT_EQ(count_of(c.err, w.tag), w.lines) << w.what << "\n" << c.err;
    }
}

// The occlusion test of RECOMP_GL_CHARDIAG draws the batch again under
// five depth functions with colour, depth and stencil writes off, then
// has the back end rebuild its state; not on a back end other than OpenGL.
std::vector<uint32_t> g_occlusion_funcs;
TEST(DrawDiagnostics, CharacterOcclusionTestGivesTheStateBack) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const bool gl : {true, false}) {
        const vlyn_test::child_result c = in_child([gl]() -> int {
            only_switches({{"RECOMP_GL_CHARDIAG", "1"}});
            tint_rig r;
            g_is_gl = gl;
            nv2a_gl_checks checks{};
            checks.occlusion_samples = [](uint32_t func, void (*draw)(void*), void* context) {
                g_occlusion_funcs.push_back(func);
                draw(context);
                return func & 0xF;
            };
            nv2a_set_gl_checks(&checks);
            rig::reset();
            S.stencil_write_mask = 0xFF;
            S.depth_write = 1;
            do_draw_body();
            std::string seen;
            std::vector<double> last_state;
            for (const gfx_call& call : r.rec.calls()) {
                if (call.slot == "state") last_state = call.args;
                if (call.slot == "state" || call.slot == "draw" || call.slot == "state_invalidate")
                    seen += call.slot + ",";
            }
            printf("%s", seen.c_str());
            // Depth write, colour mask and stencil write mask: words 1, 15, 22.
            if (gl && (last_state[1] != 0 || last_state[15] != double(0x80000000u) || last_state[22] != 0)) return 1;
            if (gl && g_occlusion_funcs != std::vector<uint32_t>{0x201, 0x203, 0x204, 0x206, 0x207}) return 2;
            return 0;
        });
        EXPECT_EQ(c.status, 0) << c.err;
        if (gl) {
            EXPECT_EQ(c.out, "state,draw,state,draw,draw,draw,draw,draw,state_invalidate,") << c.err;
            EXPECT_NE(c.err.find(": less 1, lequal 3, greater 4, gequal 6, always 7 "), std::string::npos) << c.err;
        } else {
            EXPECT_EQ(c.out, "state,draw,") << c.err;
            EXPECT_EQ(count_of(c.err, "[SAMPLES]"), 0) << c.err;
        }
        EXPECT_EQ(count_of(c.err, "[VERTIN] draw 0 "), 1) << c.err;
    }
}

// A world dump asked for by the frame dumps covers the batches of three
// presents.
TEST(DrawDiagnostics, WorldDumpCoversThreePresents) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn-world");
    const std::string prefix = (dir / "w").string();
    const vlyn_test::child_result c = in_child([&prefix]() -> int {
        only_switches({{"RECOMP_GL_DUMP_WORLD", "1"}, {"RECOMP_GL_DUMP_FB", prefix}});
        tint_rig r;
        nv2a_diag_world_dump(7);
        for (uint32_t presents = 4; presents < 9; presents++) {
            S.presents = presents;
            for (const bool a0 : {false, true}) {
                rig::reset();
                use_program(a0);
                do_draw_body();
            }
        }
        return 0;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    std::ifstream in(prefix + "_world_007.txt");
    std::string line, text;
    int draws = 0, movers = 0;
    while (std::getline(in, line)) {
        text += line + "\n";
        if (line.rfind("draw ", 0) == 0) draws++;
        if (line.find(" mover c0 world ") != std::string::npos) movers++;
    }
    EXPECT_EQ(draws, 6) << text;
    EXPECT_EQ(movers, 3) << text;
    EXPECT_NE(text.find("# present 4, draw 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nc191 "), std::string::npos) << text;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The game's table of (sine, cosine) pairs as it should be, somewhere in
// guest RAM, and the pointer to it.
constexpr uint32_t k_table = 0x03200000;
void put_table(uint32_t at) {
    for (uint32_t i = 0; i < k_sintab_entries; i++) {
        const double a = double(i) * 2.0 * M_PI / 4096.0;
        put_float(at + 8 * i, float(std::sin(a)));
        put_float(at + 8 * i + 4, float(std::cos(a)));
    }
}
void put_pointer(uint32_t value) { memcpy(xbox_GetMemoryOffset() + k_sintab_pointer, &value, 4); }

std::string sintab_lines(double clock) {
    g_frame_clock = clock;
    vlyn_test::stderr_capture cap;
    nv2a_sintab_check();
    return cap.finish();
}

TEST(DrawDiagnostics, SineTableEveryFiveSecondsOfTheFrameClock) {
    if (vlyn_test::ran_in_fresh_process()) return;
    gpu_test::space();
    // The test title passes the executable check, and leaves the game's
    // pointer alone.
    nv2a_diag_set_supported_build(true);
    EXPECT_EQ(sintab_lines(10), "") << "the title as built";
    put_table(k_table);
    char head[64];
    snprintf(head, sizeof head, "  [SINTAB] table at %08X: ", k_table);
    // Not the supported build: nothing is read, whatever the memory holds.
    nv2a_diag_set_supported_build(false);
    put_pointer(k_table);
    EXPECT_EQ(sintab_lines(20), "");
    nv2a_diag_set_supported_build(true);
    struct step {
        const char* what;
        std::function<void()> change;
        double clock;
        std::string want;
    };
    const step steps[] = {
        {"pointer 0", [] { put_pointer(0); }, 26, ""},
        {"an exact table", [] { put_pointer(k_table); }, 30, std::string(head) + "0 of 4096 entries wrong\n"},
        {"within five seconds of the last", [] {}, 35, ""},
        {"three entries off by 0.01",
         [] {
             for (uint32_t i : {7u, 300u, 4001u}) {
                 const double a = double(i) * 2.0 * M_PI / 4096.0;
                 put_float(k_table + 8 * i, float(std::sin(a) + 0.01));
             }
         },
         41,
         std::string(head) + "3 of 4096 entries wrong (first at 7: sin " +
             [] {
                 char b[64];
                 const double a = 7.0 * 2.0 * M_PI / 4096.0;
                 snprintf(b, sizeof b, "%.4f cos %.4f, should be %.4f %.4f)\n", std::sin(a) + 0.01, std::cos(a),
                          std::sin(a), std::cos(a));
                 return std::string(b);
             }()},
        // The pointer is the game's: a table that would run past guest RAM
        // is not read at all.
        {"a table leaving RAM", [] { put_pointer(0x04000000u - 0x100); }, 50, ""},
        {"a table at the end of the address space", [] { put_pointer(0xFFFFFF00u); }, 60, ""},
    };
    for (const step& s : steps) {
        s.change();
        EXPECT_EQ(sintab_lines(s.clock), s.want) << s.what;
    }
}

TEST(DrawDiagnostics, SineTableSwitchArmsTheStoreWatchOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        uint32_t pointer;
        bool armed;
    };
    for (const row w : {row{k_table, true}, row{0x04000000u - 0x100, false}}) {
        const vlyn_test::child_result c = in_child([w]() -> int {
            only_switches({{"RECOMP_WATCH_SINTAB", "0"}});
            gpu_test::space();
            nv2a_diag_set_supported_build(true);
            put_table(k_table);
            put_pointer(w.pointer);
            g_frame_clock = 1;  // no comparison due yet
            nv2a_sintab_check();
            nv2a_sintab_check();
            g_frame_clock = 12;
            nv2a_sintab_check();
            const bool armed = g_recomp_watch_lo.load() == w.pointer && g_recomp_watch_span.load() == 0x8000;
            return armed ? 1 : g_recomp_watch_span.load() == 0 ? 0 : 2;
        });
        char armed[96];
        snprintf(armed, sizeof armed, "  [SINTAB] table at %08X; store watch armed on it\n", w.pointer);
        EXPECT_EQ(c.status, w.armed ? 1 : 0) << c.err;
        EXPECT_EQ(count_of(c.err, armed), w.armed ? 1 : 0) << c.err;
        EXPECT_EQ(count_of(c.err, "entries wrong"), w.armed ? 1 : 0) << c.err;
    }
}

// 40 batches, each with a depth range and viewport not seen before.
TEST(DrawDiagnostics, DepthAndViewportReportsStopAtTheirLimits) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    vlyn_test::stderr_capture cap;
    for (int i = 0; i < 40; i++) {
        rig::reset();
        S.clip_min = nv2a_float_word(i % 2 ? 0.0f : 5000.0f);
        S.clip_max = nv2a_float_word(float(1000 + i));
        S.viewport_scale[1] = nv2a_float_word(i == 1 ? 240.0f : -240.0f);
        S.viewport_offset[2] = nv2a_float_word(float(i));
        do_draw_body();
    }
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [DEPTH] #"), 24) << err;
    EXPECT_EQ(count_of(err, "  [GL] viewport #"), 16) << err;
    EXPECT_EQ(count_of(err, "  [DEPTH] #24: "), 1) << err;
    EXPECT_EQ(count_of(err, "  [GL] viewport #16: "), 1) << err;
    EXPECT_NE(
        err.find("  [DEPTH] #1: clip 5000.0..1000.0, viewport z scale 0.0 offset 0.0 -> falls back to the viewport"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("  [DEPTH] #2: clip 0.0..1001.0, viewport z scale 0.0 offset 1.0 -> uses CLIP_MIN/MAX"),
              std::string::npos)
        << err;
    EXPECT_EQ(count_of(err, "Y DOES NOT FLIP <-- mirrored output\n"), 1) << err;
    EXPECT_EQ(count_of(err, "y flips (normal)\n"), 15) << err;
}

TEST(DrawDiagnostics, CharacterDrawsAreCountedPerFrame) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    struct row {
        bool a0;
        uint32_t xf_mode;
        uint32_t counted;
    };
    g_frame_chars = 0;
    for (const row w : {row{true, 2, 1}, row{false, 2, 0}, row{true, 2, 1}}) {
        rig::reset();
        use_program(w.a0);
        S.xf_mode = w.xf_mode;
        const uint32_t before = g_frame_chars;
        do_draw_body();
        EXPECT_EQ(g_frame_chars - before, w.counted) << w.a0;
    }
    EXPECT_EQ(g_frame_chars, 2u);
}

// The always-on "[PASS]" line of a bump-mapped batch: a stage that samples
// a render target of the surface cache says "FBO" (its offset compared with
// the surface's as the game set both, also where the DMA rule moves the
// offset into the contiguous window), a memory texture "mem", and a bump
// stage names the stage it reads.
TEST(DrawDiagnostics, ThePassLineNamesRenderTargetsAndTheBumpSourceStage) {
    if (vlyn_test::ran_in_fresh_process()) return;
    rig r;
    const uint32_t target = g_xbox_image_lo;  // inside the image: the DMA rule moves it
    ASSERT_NE(target, 0u);
    ASSERT_NE(nv2a_dma_resolve(target), target);
    r.rec.script("target_new", 5);
    r.rec.script("target_new", 6);
    surface_bind(target, 64, 64);
    S.color_offset = 0x00300000;
    S.width = S.height = 64;
    S.surface_dirty = 1;
    const auto stage = [](int k, uint32_t offset, uint32_t size) {
        S.tex[k] = nv2a_gl_tex_stage{};
        S.tex[k].enabled = 1;
        S.tex[k].control0 = 1u << 30;
        S.tex[k].offset = offset;
        S.tex[k].width = S.tex[k].height = size;
    };
    stage(1, target, 64);
    stage(2, 0x00400000, 16);
    S.shader_stage_program = 1u << 5 | 7u << 10;  // stage 1 2D, stage 2 bump-environment
    S.other_stage_input = 1u << 16;               // stage 2 reads stage 1
    vlyn_test::stderr_capture cap;
    do_draw_body();
    const std::string err = cap.finish();
    char t1[96], t2[96];
    snprintf(t1, sizeof t1, " t1 %08X 64x64 c00 p0 f00000000 a00000000 FBO t2 ", target);
    snprintf(t2, sizeof t2, " t2 00400000 16x16 c00 p0 f00000000 a00000000 mem bump<-t1 m(");
    EXPECT_EQ(count_of(err, "[PASS] f"), 1) << err;
    EXPECT_NE(err.find(t1), std::string::npos) << t1 << "\n" << err;
    EXPECT_NE(err.find(t2), std::string::npos) << t2 << "\n" << err;
}

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(DrawDiagnostics, CaptureFromTheChosenDrawWritesFourFiles) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn-capture");
    const std::string prefix = (dir / "cap").string();
    const vlyn_test::child_result c = in_child([&prefix]() -> int {
        only_switches({{"RECOMP_GL_CAPTURE", prefix}, {"RECOMP_GL_STATE_AT", "2"}});
        rig r;
        for (int i = 0; i < 10; i++) {
            rig::reset();
            S.consts[7][1] = nv2a_float_word(float(i) + 0.5f);
            do_draw_body();
        }
        return 0;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    // Header, viewport, 136 program slots, 192 constants, 3 vertices of
    // two arrays.
    const size_t vertices_at = 32 + 32 + 136 * 16 + 192 * 16;
    for (int n = 0; n < 4; n++) {
        const std::string path = prefix + std::to_string(n) + ".bin";
        const std::vector<uint8_t> b = slurp(path);
        ASSERT_EQ(b.size(), vertices_at + 3 * 8 * 4) << path;
        EXPECT_EQ(le32(b, 0), 0x50414356u) << path;
        EXPECT_EQ(le32(b, 8), uint32_t(2 + n)) << "the draw number";
        EXPECT_EQ(le32(b, 12), 5u) << "the primitive";
        EXPECT_EQ(le32(b, 16), 3u) << "the draw indices";
        EXPECT_EQ(le32(b, 20), 8u) << "floats per vertex";
        EXPECT_EQ(nv2a_word_float(le32(b, 32 + 32 + 136 * 16 + 7 * 16 + 4)), float(2 + n) + 0.5f) << "constant 7";
        // Vertex 1's position as the rig put it in guest RAM: (1, 1, 0.5, 1).
        EXPECT_EQ(nv2a_word_float(le32(b, vertices_at + 8 * 4)), 1.0f) << path;
        EXPECT_EQ(nv2a_word_float(le32(b, vertices_at + 8 * 4 + 8)), 0.5f) << path;
        EXPECT_NE(c.err.find("  [GL] captured " + path + " (3 verts, prim 5)\n"), std::string::npos) << c.err;
    }
    EXPECT_FALSE(std::filesystem::exists(prefix + "4.bin"));
    EXPECT_EQ(count_of(c.err, "  [GL] captured "), 4) << c.err;
    // The state prints: six draws from draw 2 on.
    EXPECT_EQ(count_of(c.err, " flip 0 frame draw "), 6) << c.err;
    EXPECT_EQ(count_of(c.err, "  [GL] draw#2 flip"), 1) << c.err;
    EXPECT_EQ(count_of(c.err, "  [GL] draw#7 flip"), 1) << c.err;
    EXPECT_EQ(count_of(c.err, "  [GL] draw#8 flip"), 0) << c.err;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(DrawDiagnostics, CaptureIntoAMissingFolderIsToldOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn-capture");
    const std::string prefix = (dir / "none" / "cap").string();
    const vlyn_test::child_result c = in_child([&prefix]() -> int {
        only_switches({{"RECOMP_GL_CAPTURE", prefix}, {"RECOMP_GL_STATE_AT", "0"}});
        rig r;
        for (int i = 0; i < 6; i++) {
            rig::reset();
            do_draw_body();
        }
        return S.draws == 6 ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(count_of(c.err, "  [GL] could not write " + prefix + "0.bin\n"), 1) << c.err;
    EXPECT_EQ(count_of(c.err, "could not write"), 1) << c.err;
    EXPECT_EQ(count_of(c.err, "captured"), 0) << c.err;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The drop detector's means in order; the one that arms the hunt (1-based,
// 0 none).
TEST(PresentDiagnostics, DarkFrameArmsOnAFallBelowTheMean) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        std::vector<double> means;
        int arms;
    };
    const row rows[] = {
        {{30, 10}, 2},           // below 0.45 x 30 = 13.5
        {{30, 14}, 0},           // not far enough
        {{25, 1}, 0},            // from 25: not above it
        {{26, 11.6}, 2},         // 11.6 < 11.7
        {{40, 40, 5}, 3},        // against the previous mean, not the first
        {{50, 10, 100, 10}, 2},  // armed once for the run
        {{10}, 0},
    };
    for (const row& w : rows) {
        const vlyn_test::child_result c = in_child([&w]() -> int {
            S.frames = 7;
            S.presents = 9;
            int armed = 0;
            for (size_t i = 0; i < w.means.size(); i++)
                if (nv2a_dark_note(w.means[i]) && !armed) armed = int(i) + 1;
            if (armed && g_dark_pick_frame != 8) return 100;
            if (!armed && g_dark_pick_frame != 0) return 101;
            return armed;
        });
        EXPECT_EQ(c.status, w.arms) << w.means.size() << "\n" << c.err;
        EXPECT_EQ(count_of(c.err, "  [DARK] present 9 frame 7 mean "), int(w.means.size())) << c.err;
        EXPECT_EQ(count_of(c.err, "-- hunting the next frame\n"), w.arms ? 1 : 0) << c.err;
    }
}

// RECOMP_GL_DARKHUNT_TRIS by its two readers, and the detector's read of
// the strip once a frame reached the threshold.
TEST(PresentDiagnostics, DarkHuntTrianglesTellUnsetApart) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* value;  // null: unset
        long pick, drop;
    };
    for (const row w : {row{nullptr, -1, 5000}, row{"", -1, 5000}, row{"7000", 7000, 7000}, row{"0", 0, 0}}) {
        const vlyn_test::child_result c = in_child([w]() -> int {
            if (w.value)
                only_switches({{"RECOMP_GL_DARKHUNT_DROP", "1"}, {"RECOMP_GL_DARKHUNT_TRIS", w.value}});
            else
                only_switches({{"RECOMP_GL_DARKHUNT_DROP", "1"}});
            if (nv2a_darkhunt_tris() != w.pick || nv2a_dark_drop_tris() != w.drop) return 1;
            rig r;
            g_cur_rt = 3;
            g_fbo_w = 640;
            g_fbo_h = 480;
            g_fbo_pw = g_fbo_ph = 0;
            r.rec.script("target_read", 1);
            S.frame_triangles = uint32_t(w.drop ? w.drop - 1 : 0);
            if (w.drop) nv2a_dark_frame_check();
            if (!r.rec.calls_of("target_read").empty()) return 2;
            S.frame_triangles = uint32_t(w.drop);
            nv2a_dark_frame_check();
            const std::vector<vlyn_test::gfx_call> reads = r.rec.calls_of("target_read");
            if (reads.size() != 1) return 3;
            const std::vector<double> want = {3, 288, 216, 64, 48, 1};
            return reads[0].args == want ? 0 : 4;
        });
        EXPECT_EQ(c.status, 0) << (w.value ? w.value : "unset") << "\n" << c.err;
        EXPECT_NE(c.err.find("mean 0.0 (was 0.0) tris"), std::string::npos) << c.err;
    }
}

// The frame the pipeline examines batch by batch: given, picked by its
// triangles once RECOMP_GL_DARKHUNT_TRIS is set, or by the drop detector;
// none while RECOMP_GL_DARKHUNT_TRIS is unset, however many triangles.
TEST(DrawDiagnostics, DarkHuntFramePick) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        uint32_t frame_triangles, presents;
        bool drop_pick;
        bool examined;
    };
    const row rows[] = {
        {"nothing set", {}, 1000000, 0, false, false},
        {"triangles reached", {{"RECOMP_GL_DARKHUNT_TRIS", "100"}}, 100, 0, false, true},
        {"triangles short", {{"RECOMP_GL_DARKHUNT_TRIS", "100"}}, 99, 0, false, false},
        {"before the first present",
         {{"RECOMP_GL_DARKHUNT_TRIS", "100"}, {"RECOMP_GL_DARKHUNT_AFTER", "5"}},
         100,
         3,
         false,
         false},
        {"from the first present",
         {{"RECOMP_GL_DARKHUNT_TRIS", "100"}, {"RECOMP_GL_DARKHUNT_AFTER", "5"}},
         100,
         5,
         false,
         true},
        {"the frame given", {{"RECOMP_GL_DARKHUNT", "4"}}, 0, 0, false, true},
        {"another frame given", {{"RECOMP_GL_DARKHUNT", "5"}}, 0, 0, false, false},
        {"the drop detector's pick", {}, 0, 0, true, true},
    };
    for (const row& w : rows) {
        const vlyn_test::child_result c = in_child([&w]() -> int {
            only_switches(w.env);
            rig r;
            S.frames = 3;  // drawing the frame shown as 4
            S.frame_triangles = w.frame_triangles;
            S.presents = w.presents;
            if (w.drop_pick) g_dark_pick_frame = 4;
            for (int i = 0; i < 2; i++) {
                rig::reset();
                g_cur_rt = 7;
                g_fbo_w = 640;
                g_fbo_h = 480;
                g_fbo_pw = g_fbo_ph = 0;
                do_draw_body();
            }
            const std::vector<vlyn_test::gfx_call> reads = r.rec.calls_of("target_read");
            if (reads.empty()) return 0;
            const std::vector<double> strip = {7, 288, 216, 64, 48, 1};
            return reads.size() == 2 && reads[0].args == strip ? 1 : 2;
        });
        EXPECT_EQ(c.status, w.examined ? 1 : 0) << w.what << "\n" << c.err;
    }
}

// The draw log covers the six presents from the latched one; the volume
// dump rides on it for fixed-function shadow volumes.
TEST(DrawDiagnostics, DrawLogWindowOfSixPresents) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = in_child([]() -> int {
        only_switches({{"RECOMP_GL_VOLDUMP", "1"}});
        tint_rig r;
        g_draw_log_flip = 2;
        for (const uint32_t presents : {1u, 2u, 7u, 8u}) {
            rig::reset();
            S.presents = presents;
            do_draw_body();
        }
        S.presents = 3;
        rig::reset();
        ff_volume();
        do_draw_body();
        return 0;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(count_of(c.err, "[DRAW] f"), 3) << c.err;
    EXPECT_EQ(count_of(c.err, "[DRAW] f1 "), 0) << c.err;
    EXPECT_EQ(count_of(c.err, "[DRAW] f7 "), 1) << c.err;
    EXPECT_EQ(count_of(c.err, "[DRAW] f8 "), 0) << c.err;
    EXPECT_EQ(count_of(c.err, "[DRAW]   lighting "), 1) << "the fixed-function batch\n" << c.err;
    EXPECT_EQ(count_of(c.err, "[VOLM] f3 "), 4) << c.err;
    EXPECT_EQ(count_of(c.err, "[VOLV] f3 "), 3) << c.err;
}

TEST(PresentDiagnostics, DrawLogLatchArmsOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct pass {
        uint32_t frame_draws;
        double seconds;
        uint32_t presents;
    };
    struct row {
        const char* draws;    // RECOMP_GL_DRAW_LOG, null unset
        const char* seconds;  // RECOMP_GL_DRAW_LOG_SEC, null unset
        std::vector<pass> passes;
        std::vector<long> flip;  // g_draw_log_flip after each pass
    };
    const row rows[] = {
        {nullptr, nullptr, {{1000, 100, 3}}, {-1}},
        {"5", nullptr, {{4, 0, 3}, {5, 0, 4}, {9, 0, 8}}, {-1, 5, 5}},
        {"5", "10", {{5, 9.5, 3}, {5, 10, 4}, {50, 20, 9}}, {-1, 5, 5}},
        {"0", nullptr, {{0, 0, 0}}, {1}},
    };
    for (const row& w : rows) {
        const vlyn_test::child_result c = in_child([&w]() -> int {
            std::vector<std::pair<std::string, std::string>> env;
            if (w.draws) env.push_back({"RECOMP_GL_DRAW_LOG", w.draws});
            if (w.seconds) env.push_back({"RECOMP_GL_DRAW_LOG_SEC", w.seconds});
            only_switches(env);
            for (size_t i = 0; i < w.passes.size(); i++) {
                S.frame_draws = w.passes[i].frame_draws;
                S.presents = w.passes[i].presents;
                nv2a_draw_log_latch(w.passes[i].seconds);
                if (g_draw_log_flip != w.flip[i]) {
                    fprintf(stderr, "pass %zu: %ld\n", i, g_draw_log_flip);
                    return 1;
                }
            }
            return 0;
        });
        EXPECT_EQ(c.status, 0) << (w.draws ? w.draws : "unset") << "\n" << c.err;
    }
}

// The batches scene replayed in-process through the real pipeline and
// presentation onto the recording back end: the calls it makes (the
// target reads that dumps and reports make left aside) and the bytes of its
// colour surface, as text. The vertex cache is forced on in every run: its
// own rule turns it off under diagnostic switches, which would change the
// road. The write-back is off: no dump may force it.
// The scenes replayed: the file, the label of the method whose last two
// words take the surfaces' offsets, and the presents it makes.
struct replayed_scene {
    const char* path;
    const char* surfaces_at;
    uint32_t presents;
};
const replayed_scene k_batches{VLYN_BATCHES_SCENE, "frame", 2};
const replayed_scene k_geometry{VLYN_GEOMETRY_SCENE, "start", 5};

// whole: the replay must reach all the scene's presents (a filter that
// leaves every batch out ends with fewer).
std::string scene_calls(const std::vector<std::pair<std::string, std::string>>& env,
                        const replayed_scene& which = k_batches, bool whole = true) {
    const vlyn_test::child_result c = in_child([&env, &which, whole]() -> int {
        std::vector<std::pair<std::string, std::string>> all = env;
        all.push_back({"RECOMP_GL_VCACHE", "1"});
        all.push_back({"RECOMP_GL_READBACK", "0"});
        all.push_back({"RECOMP_PB_EXEC", ""});
        all.push_back({"RECOMP_GL", ""});
        all.push_back({"RECOMP_FPS", "0"});
        only_switches(all);
        rig r;
        for (int i = 1; i <= 8; i++) r.rec.script("target_new", i);
        for (int i = 0; i < 256; i++) r.rec.script("target_read", 1);
        for (int i = 0; i < 4096; i++) r.rec.script("prog_uses", 1);
        nv2a_diag_set_supported_build(true);
        const pb_stream scene = pb_scene_read(which.path);
        const std::vector<uint8_t> image = scene.image();
        for (size_t i = 0; i + 3 < image.size(); i += 4)
            gpu_test::put(scene.address + uint32_t(i), uint32_t(image[i]) | uint32_t(image[i + 1]) << 8 |
                                                           uint32_t(image[i + 2]) << 16 | uint32_t(image[i + 3]) << 24);
        // The surfaces' offsets, which the title fills into the last two
        // words of the frame part's first method with those of the surfaces
        // it made.
        constexpr uint32_t colour = 0x00400000, zeta = 0x0052C000;
        gpu_test::put(scene.address_of(which.surfaces_at) + 20, colour);
        gpu_test::put(scene.address_of(which.surfaces_at) + 24, zeta);
        for (uint32_t i = 0; i < 4096; i += 4) gpu_test::put(colour + i, 0xABABABABu);
        nv2a_pb_scan(scene.address, scene.end());
        std::string out;
        for (const gfx_call& call : r.rec.calls()) {
            if (call.slot.rfind("target_read", 0) == 0) continue;
            out += call.slot + "(";
            for (double a : call.args) out += std::to_string(a) + ",";
            // One call a line: program texts have lines of their own.
            std::string text = call.text;
            for (char& ch : text)
                if (ch == '\n') ch = '|';
            out += text + ")\n";
        }
        for (uint32_t i = 0; i < 4096; i += 4)
            if (gpu_test::word(colour + i) != 0xABABABABu) out += "colour surface changed at " + std::to_string(i);
        printf("%s", out.c_str());
        return S.presents == which.presents || !whole ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    return c.out;
}

TEST(DrawDiagnostics, LogOnlySwitchesLeaveTheSceneAlone) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn-nochange");
    const std::string at = (dir / "x").string();
    const std::string plain = scene_calls({});
    ASSERT_NE(plain.find("draw"), std::string::npos) << plain;
    ASSERT_EQ(plain.find("colour surface changed"), std::string::npos) << plain;
    const std::string geometry = scene_calls({}, k_geometry);
    // Five frames of more than a hundred batches each.
    ASSERT_GT(count_of(geometry, "\ndraw"), 500) << geometry;
    ASSERT_EQ(geometry.find("colour surface changed"), std::string::npos) << geometry;
    // Each switch that only logs, counts or writes files; the ones meant
    // to change drawing (the filters, the tints, RECOMP_GL_CURTAIN=skip,
    // RECOMP_GL_XRAY, the depth and polygon-offset changers) have their
    // own tests.
    const std::vector<std::vector<std::pair<std::string, std::string>>> runs = {
        {{"RECOMP_GL_PRIMLOG", "0.0001"}},
        {{"RECOMP_GL_CAPTURE", at}, {"RECOMP_GL_STATE_AT", "0"}},
        {{"RECOMP_GL_CAPTURE", at}, {"RECOMP_GL_CAPTURE_3D", "0"}},
        {{"RECOMP_GL_STATE_AT_FLIP", "1"}},
        {{"RECOMP_GL_STATE_AT_VERTS", "3"}},
        {{"RECOMP_GL_STATE_AT_INPUTS", "9"}},
        {{"RECOMP_GL_STATE_AT_SINCE", "2"}, {"RECOMP_GL_STATE_AT_SEC", "0"}},
        {{"RECOMP_GL_DUMP_DRAW", at}},
        {{"RECOMP_GL_DUMP_FB", at}, {"RECOMP_GL_DUMP_EVERY", "1"}},
        {{"RECOMP_GL_DUMP_FB", at}, {"RECOMP_GL_DUMP_SHOWN", "1"}, {"RECOMP_GL_DUMP_PAIRS", "1"}},
        {{"RECOMP_WATCH_SINTAB", "1"}},
        {{"RECOMP_GL_DARKHUNT_DROP", "1"}, {"RECOMP_GL_DARKHUNT_TRIS", "0"}},
        {{"RECOMP_GL_DRAW_LOG", "0"}},
        {{"RECOMP_PACE", "1"}},
        {{"RECOMP_GL_ERRORS_PER_DRAW", "1"}},
        {{"RECOMP_GL_TEXGENLOG", "1"}},
        {{"RECOMP_GL_FLIPLOG", "100"}},
        {{"RECOMP_GL_CURTAIN", "log"}},
        {{"RECOMP_GL_DUMP_BIG", "1"}, {"RECOMP_GL_DUMP_N", "20"}},
        {{"RECOMP_GL_DEPTHCENSUS", "1"}},
        {{"RECOMP_GL_POINTLOG", "1"}},
        {{"RECOMP_GL_DARKHUNT", "1"}},
        {{"RECOMP_GL_VOLDUMP", "1"}, {"RECOMP_GL_DRAW_LOG", "0"}},
        {{"RECOMP_GL_FOGLOG", "1"}},
        {{"RECOMP_GL_ATTRFMT", "1"}},
        {{"RECOMP_GL_LITLOG", "0"}},
        {{"RECOMP_GL_INTERP", "1"}},
        {{"RECOMP_GL_MOVERS", "10"}},
        {{"RECOMP_GL_SPY_TEX", "1"}},
        {{"RECOMP_GL_TIMELINE", "1"}},
        {{"RECOMP_GL_DUMP_Z", "1"}},
        {{"RECOMP_GL_HUGE", "1"}},
        {{"RECOMP_GL_DISTCENSUS", "1"}},
        {{"RECOMP_GL_POSRANGE", "1"}},
        {{"RECOMP_GL_CHARDIAG", "1"}},
        {{"RECOMP_GL_SKINDBG", "1"}},
        {{"RECOMP_GL_STICKYLOG", "1"}},
        {{"RECOMP_GL_WORLDY", "1"}},
        {{"RECOMP_GL_DMACENSUS", "1"}},
        {{"RECOMP_GL_VERBOSE", "1"}},
        {{"RECOMP_GL_OBJMAT", "1"}},
        {{"RECOMP_GL_CHARLOG", dir.string()}},
        {{"RECOMP_GL_PROFILE", "1"}},
        {{"RECOMP_GL_DUMP_WORLD", "1"}, {"RECOMP_GL_DUMP_FB", at}, {"RECOMP_GL_DUMP_EVERY", "1"}},
    };
    for (const auto& env : runs) {
        std::string name;
        for (const auto& [k, v] : env) name += k + "=" + v + " ";
        EXPECT_EQ(scene_calls(env), plain) << name;
        EXPECT_EQ(scene_calls(env, k_geometry), geometry) << "geometry: " << name;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The back-end calls of a replay by slot; the slots whose calls differ
// between two replays, and how many draws each made.
std::map<std::string, std::vector<std::string>> calls_by_slot(const std::string& calls) {
    std::map<std::string, std::vector<std::string>> out;
    size_t at = 0;
    while (at < calls.size()) {
        const size_t end = calls.find('\n', at);
        const std::string line = calls.substr(at, end == std::string::npos ? std::string::npos : end - at);
        out[line.substr(0, line.find('('))].push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}
std::set<std::string> changed_slots(const std::string& a, const std::string& b) {
    const auto x = calls_by_slot(a), y = calls_by_slot(b);
    std::set<std::string> out;
    for (const auto& [slot, lines] : x)
        if (!y.count(slot) || y.at(slot) != lines) out.insert(slot);
    for (const auto& [slot, lines] : y)
        if (!x.count(slot)) out.insert(slot);
    return out;
}
size_t draws_of(const std::string& calls) {
    const auto by = calls_by_slot(calls);
    return (by.count("draw") ? by.at("draw").size() : 0) +
           (by.count("draw_indexed") ? by.at("draw_indexed").size() : 0);
}

// The switches meant to change drawing, each with what it may change in
// the geometry scene's calls and whether it leaves batches out, adds
// draws or keeps their number.
TEST(DrawDiagnostics, DrawingSwitchesChangeOnlyWhatTheyAreFor) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::string plain[2] = {scene_calls({}, k_batches), scene_calls({}, k_geometry)};
    enum draws_rule { k_same, k_fewer, k_at_most, k_more };
    struct row {
        std::vector<std::pair<std::string, std::string>> env;
        int scene;                         // 0 batches (textured), 1 geometry
        std::set<std::string> may_change;  // "*": any slot
        draws_rule draws;
    };
    const std::set<std::string> any = {"*"};
    const std::set<std::string> tinted = {"prog_new", "uniform_f"};
    const row rows[] = {
        // The filters leave whole batches out: every call of theirs goes.
        {{{"RECOMP_GL_NO_TEX1", "1"}}, 0, {}, k_same},
        // The stage-0 byte is the one the previous batch's program choice
        // left: none of the batches scene's passes the texture filter.
        {{{"RECOMP_GL_ONLY_UNTEX", "1"}}, 0, any, k_at_most},
        {{{"RECOMP_GL_ONLY_TEX", "1"}}, 0, any, k_fewer},
        {{{"RECOMP_GL_ONLY_TEX", "1"}}, 1, any, k_fewer},
        {{{"RECOMP_GL_ONLY_XF", "2"}}, 0, {}, k_same},
        {{{"RECOMP_GL_ONLY_XF", "0"}}, 0, any, k_fewer},
        {{{"RECOMP_GL_ONLY_XF", "0"}}, 1, any, k_fewer},
        {{{"RECOMP_GL_ONLY_A0", "1"}}, 1, any, k_fewer},
        {{{"RECOMP_GL_ONLY_A0", "0"}}, 1, {}, k_same},
        {{{"RECOMP_GL_SKIPVOL", "1"}}, 1, any, k_at_most},
        {{{"RECOMP_GL_SKIPVOL", "2"}}, 1, any, k_at_most},
        {{{"RECOMP_GL_SKIP_LIT", "1"}}, 0, any, k_at_most},
        {{{"RECOMP_GL_CURTAIN", "skip"}}, 1, {"draw", "draw_indexed"}, k_at_most},
        // The tints: the drawTint uniform, and programs built to read it.
        {{{"RECOMP_GL_TINT_XF", "0"}}, 1, tinted, k_same},
        {{{"RECOMP_GL_TINT_XF", "2"}}, 0, tinted, k_same},
        {{{"RECOMP_GL_TINT_GEQUAL", "1"}}, 1, tinted, k_same},
        {{{"RECOMP_GL_DRAWID", "1"}}, 1, tinted, k_same},
        {{{"RECOMP_GL_TINTCLIP", "1"}}, 1, tinted, k_same},
        // The state changers: the render state, or one uniform.
        {{{"RECOMP_GL_GEQUAL_AS_LEQUAL", "1"}}, 1, {"state"}, k_same},
        {{{"RECOMP_GL_NOPOLYOFFSET", "1"}}, 1, {"state"}, k_same},
        {{{"RECOMP_GL_FORCE_DEPTH", "1"}, {"RECOMP_GL_DEPTHCENSUS", "1"}}, 1, {"state"}, k_same},
        {{{"RECOMP_GL_NOSTENCIL", "1"}}, 1, {"state"}, k_same},
        {{{"RECOMP_GL_POSMODE", "1"}}, 1, {"uniform_i"}, k_same},
        {{{"RECOMP_GL_FF_LIGHT", "0.5"}}, 0, {"uniform_f"}, k_same},
        // The see-through draw of movers: its own state and draw, then the
        // state given back (the scenes draw no movers: nothing may change
        // but these).
        {{{"RECOMP_GL_XRAY", "1"}}, 1, {"state", "state_invalidate", "uniform_i", "draw", "draw_indexed"}, k_same},
        // The occlusion draws of the character reports, only with the
        // OpenGL checks' occlusion hook (absent here).
        {{{"RECOMP_GL_CHARDIAG", "1"}}, 1, {"state", "state_invalidate", "draw", "draw_indexed"}, k_more},
    };
    for (const row& w : rows) {
        std::string name;
        for (const auto& [k, v] : w.env) name += k + "=" + v + " ";
        const std::string got = scene_calls(w.env, w.scene ? k_geometry : k_batches, false);
        const std::set<std::string> changed = changed_slots(plain[w.scene], got);
        std::string changed_text;
        for (const std::string& c : changed) changed_text += c + " ";
        if (!w.may_change.count("*")) {
            for (const std::string& c : changed) {
                EXPECT_TRUE(w.may_change.count(c)) << name << "changed " << changed_text;
            }
        }
        const size_t before = draws_of(plain[w.scene]), after = draws_of(got);
        if (w.draws == k_same) {
            EXPECT_EQ(after, before) << name;
        } else if (w.draws == k_fewer) {
            EXPECT_LT(after, before) << name;
        } else if (w.draws == k_at_most) {
            EXPECT_LE(after, before) << name;
        } else {
            EXPECT_GE(after, before) << name;
        }
    }
}

// The pacing log at most once a second, and the profile report at least a
// second apart, each with its figures over the time since the last line.
TEST(PresentDiagnostics, PacingAndProfileLinesByTheirPeriods) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = in_child([]() -> int {
        only_switches({{"RECOMP_PACE", ""}});
        S.frames = 10;
        S.draws = 100;
        nv2a_pace_log(0.0);
        nv2a_pace_log(0.5);
        S.frames = 40;
        S.draws = 1000;
        nv2a_pace_log(1.2);
        g_prof_on = true;
        nv2a_profile_report(10.0, 0.0, 0.0);
        g_prof.draws += 500;
        g_prof.draw_s += 0.5;
        S.frames += 20;
        nv2a_profile_report(10.5, 0.0, 0.0);
        nv2a_profile_report(12.0, 0.2, 0.1);
        return 0;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(count_of(c.err, "[PACE] "), 2) << c.err;
    EXPECT_NE(c.err.find("[PACE] t=   1.2s frames=40      ( 25.0/s) draws=1000     (   750/s) vbl=0       (  0.0/s)\n"),
              std::string::npos)
        << c.err;
    EXPECT_EQ(count_of(c.err, "[GLPROF] "), 5) << c.err;
    EXPECT_EQ(count_of(c.err, "[GLPROF]   "), 4) << c.err;
    EXPECT_NE(c.err.find("[GLPROF] 250 draws/s | tex  0.0%  verts  0.0%  vbo  0.0%  uniforms  0.0%  glDraw 25.0%"),
              std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("| present 10.0%  pacing  5.0%\n"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("[GLPROF]   10.0 fps, "), std::string::npos) << c.err;
}

// With the profile on, the vertex cache's upload of a batch is the
// profile's vertex upload, not its conversion: the fake upload below takes
// a third of a second, the conversion of 48 vertices a small part of it.
void slow_fill(uint32_t, const void*, uint32_t, const void*, uint32_t) {
    const uint64_t end = host_monotonic_ns() + k_ns_per_s / 3;
    while (host_monotonic_ns() < end) {}
}

TEST(PresentDiagnostics, TheVertexCachesUploadCountsAsUploadNotConversion) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_VCACHE", "1", 1);
    rig r;
    static nv2a_gfx table = r.rec.table();
    table.vbuf_fill = slow_fill;
    G = &table;
    g_prof_on = true;
    g_prof = nv2a_gl_profile{};
    rig::reset(5, 48);  // batches of more than 31 indices go through the cache
    vlyn_test::stderr_capture quiet;
    ASSERT_EQ(vc_on(), 1);
    do_draw_body();
    quiet.finish();
    EXPECT_GT(g_vc_st[k_vc_bytes_uploaded], 0u) << "the batch went through the cache";
    EXPECT_GE(g_prof.vertex_s, 1.0 / 3) << "the upload is the vertex upload's";
    EXPECT_LT(g_prof.convert_s, g_prof.vertex_s) << "and not the conversion's";
    EXPECT_GE(g_prof.vertex_bytes, 48u * 4 * 4);
}

// The profile report's render-state share, the texture cache's live
// counts and content check, and the vertex cache's line once in ten
// seconds of reports.
TEST(PresentDiagnostics, ProfileCarriesStateTexturesAndTheVertexCacheLine) {
    if (vlyn_test::ran_in_fresh_process()) return;
    g_prof_on = true;
    g_vc_on = 1;
    g_vc_st[k_vc_hits] = 42;
    vlyn_test::stderr_capture cap;
    nv2a_profile_report(10.0, 0.0, 0.0);
    g_prof.state_s += 0.2;
    g_prof.draws += 100;
    g_tex_live = 7;
    g_tex_live_bytes = uint64_t(3) << 20;
    g_tex_stats.compared += uint64_t(4) << 20;
    g_tex_stats.rewritten += 6;
    for (double t : {12.0, 14.0, 21.9, 23.0}) {
        fprintf(stderr, "-- %.1f\n", t);
        nv2a_profile_report(t, 0.0, 0.0);
    }
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "[GLPROF] "), 4 * 5 + 2) << err;
    EXPECT_NE(err.find("glDraw  0.0%  state 10.0%  (rest  0.0%)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("; 7 textures held (3 MB); 2048 KB compared, 3 rewritten in place\n"), std::string::npos) << err;
    // At the first report, then not before ten seconds have passed.
    const auto lines_between = [&err](const char* a, const char* b) {
        const size_t from = err.find(a), to = b ? err.find(b) : std::string::npos;
        return count_of(err.substr(from, to == std::string::npos ? to : to - from),
                        "[GLPROF]   vertex cache (so far): 42 hits, ");
    };
    EXPECT_EQ(lines_between("-- 12.0", "-- 14.0"), 1) << err;
    EXPECT_EQ(lines_between("-- 14.0", "-- 23.0"), 0) << err;
    EXPECT_EQ(lines_between("-- 23.0", nullptr), 1) << err;
    g_vc_on = 0;
    vlyn_test::stderr_capture off;
    nv2a_profile_report(40.0, 0.0, 0.0);
    EXPECT_EQ(count_of(off.finish(), "vertex cache"), 0) << "the cache off";
    g_prof_on = false;
}

// The report at the end opens with the vertex cache's line while the cache
// is on.
TEST(PresentDiagnostics, EndReportOpensWithTheVertexCacheLine) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const int on : {1, 0}) {
        const vlyn_test::child_result c = in_child([on]() -> int {
            only_switches({{"RECOMP_GL", ""}});
            g_vc_on = on;
            g_vc_st[k_vc_hits] = 5;
            g_vc_st[k_vc_inserts] = 2;
            g_vc_n = 2;
            nv2a_present_report();
            return 0;
        });
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.err.rfind("  [GL] vertex cache: 5 hits, 0 refilled, 2 new, ", 0) == 0, on == 1) << c.err;
        EXPECT_EQ(count_of(c.err, "vertex cache"), on) << c.err;
        EXPECT_EQ(count_of(c.err, "  [GL] 0 draws, "), 1) << c.err;
    }
}

// The census of surfaces and pipelines every five seconds of the frame
// clock, and the primitive log by its own period.
TEST(DrawDiagnostics, PeriodicReportsFollowTheFrameClock) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = in_child([]() -> int {
        only_switches({{"RECOMP_GL_PRIMLOG", "2"}});
        tint_rig r;
        // Clock, batches drawn at that time (the second of them fixed
        // function, the third 150 draw indices long).
        const double clocks[] = {0.5, 3.0, 5.2, 6.0, 10.1, 10.3, 15.05, 15.2};
        for (double clock : clocks) {
            g_frame_clock = clock;
            for (int i = 0; i < 3; i++) {
                rig::reset();
                use_program(i == 0);
                if (i == 1) S.xf_mode = 0;
                if (i == 2) {
                    S.index_count = 150;
                    for (uint32_t k = 0; k < 150; k++) S.indices[k] = k % 64;
                }
                do_draw_body();
            }
            fprintf(stderr, "-- %.2f\n", clock);
        }
        return 0;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string& err = c.err;
    EXPECT_EQ(count_of(err, "  [PIPE] "), 2) << err;
    // Each census counts every batch up to its own: the first falls in the
    // third turn's first batch, the second in the sixth turn's.
    EXPECT_NE(err.find("  [PIPE] fixed-function 2 draws (0 of them 150+ verts) | programmable 5 draws (2 of them 150+ "
                       "verts)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  [SURFACE] 00000000: 3 mover draws, 4 world draws\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  [SURFACE] 00000000: 6 mover draws, 10 world draws\n"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "  [SURFACE] "), 2) << err;
    EXPECT_GT(err.rfind("  [PIPE] "), err.find("-- 10.10")) << "not again before 10.3\n" << err;
    // The primitive log: more than two seconds past the first batch, then
    // past its last line.
    EXPECT_EQ(count_of(err, "[PRIMS] not drawn: "), 4) << err;
    EXPECT_NE(err.find("[PRIMS] programs: p5 3 draws 156 verts;\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[PRIMS] fixed-function: p5 1 draws 3 verts;\n"), std::string::npos) << err;
}

// Mover positions: in the first quarter second of every five-second
// window, at most four batches.
TEST(DrawDiagnostics, MoverPositionsInTheFirstQuarterSecondOfEachWindow) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = in_child([]() -> int {
        only_switches({});
        tint_rig r;
        const std::pair<double, int> turns[] = {{1.0, 6}, {1.2, 1}, {1.3, 2}, {6.1, 2}, {6.4, 2}, {11.2, 3}};
        for (const auto& [clock, batches] : turns) {
            g_frame_clock = clock;
            fprintf(stderr, "-- %.1f\n", clock);
            for (int i = 0; i < batches; i++) {
                rig::reset();
                use_program(true);
                do_draw_body();
            }
        }
        return 0;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    const auto between = [&](const char* a, const char* b) {
        const size_t from = c.err.find(a), to = b ? c.err.find(b) : std::string::npos;
        return count_of(c.err.substr(from, to == std::string::npos ? std::string::npos : to - from), "[MOVERPOS] ");
    };
    EXPECT_EQ(between("-- 1.0", "-- 1.3"), 4) << c.err;
    EXPECT_EQ(between("-- 1.3", "-- 6.1"), 0) << "past a quarter second, and the four used\n" << c.err;
    EXPECT_EQ(between("-- 6.1", "-- 6.4"), 2) << c.err;
    EXPECT_EQ(between("-- 6.4", "-- 11.2"), 0) << c.err;
    EXPECT_EQ(between("-- 11.2", nullptr), 3) << c.err;
    EXPECT_NE(c.err.find("[MOVERPOS] draw 0 flip 0 slot "), std::string::npos) << c.err;
}

// A quad batch of a traced frame that the curtain skip leaves out is
// marked so in the timeline, and is not drawn.
TEST(DrawDiagnostics, TimelineMarksTheCurtainsLeftOut) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = in_child([]() -> int {
        only_switches({{"RECOMP_GL_TIMELINE", "1"}, {"RECOMP_GL_CURTAIN", "skip"}});
        tint_rig r;
        g_frame_clock = 6;
        // A black half-transparent full-screen quad: v0 at (0, 0), v3 at
        // (640, 480).
        const auto curtain = [] {
            rig::reset(6, 4);
            S.blend_enable = 1;
            put_float(k_positions + 48, 640.0f);
            put_float(k_positions + 52, 480.0f);
            for (uint32_t v = 0; v < 4; v++) memcpy(xbox_GetMemoryOffset() + k_colours + 4 * v, "\0\0\0\x80", 4);
        };
        size_t drawn = r.draws().size();
        rig::reset();
        do_draw_body();  // arms the trace of the next frame
        S.frames++;
        curtain();
        do_draw_body();
        if (r.draws().size() != drawn + 1) return 1;
        rig::reset(6, 4);
        S.blend_enable = 0;
        do_draw_body();  // a quad, drawn
        if (r.draws().size() != drawn + 2) return 2;
        return 0;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(count_of(c.err, "  [TIMELINE] ---- frame 2 ----\n"), 1) << c.err;
    EXPECT_EQ(count_of(c.err, " n 4 blend 1 depth 0/0 [curtain, skipped]\n"), 1) << c.err;
    EXPECT_EQ(count_of(c.err, " n 4 blend 0 depth 0/0\n"), 1) << c.err;
    EXPECT_EQ(count_of(c.err, "  [CURTAIN] full-screen quad 640x480"), 1) << c.err;
}

// The draw log's extents carry what widescreen did to the batch: flat 2D
// pieces on the HUD sheet are squeezed and anchored to their side, a
// fixed-function fill of the squeezed screen is widened; an immediate
// batch says so.
TEST(DrawDiagnostics, DrawLogCarriesTheWidescreenMarks) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = in_child([]() -> int {
        only_switches({});
        tint_rig r;
        g_draw_log_flip = 0;
        nv2a_set_widescreen(1);
        nv2a_set_wide_scene(1);
        S.width = g_fbo_w = 640;
        S.height = g_fbo_h = 480;
        const float scale[4] = {320, -240, 1, 1}, offset[4] = {320, 240, 0, 0};
        for (int i = 0; i < 4; i++) {
            S.viewport_scale[i] = nv2a_float_word(scale[i]);
            S.viewport_offset[i] = nv2a_float_word(offset[i]);
        }
        // The HUD sheet in the texture cache where the upload probe looks.
        constexpr uint32_t k_sheet = 0x00A12000;
        nv2a_tcache_entry& e = g_tcache[tex_probe_start(k_sheet, 0x0E, 256, 256) & 0xFFF];
        e = nv2a_tcache_entry{};
        e.used = 1;
        e.handle = 100;
        e.offset = int32_t(k_sheet);
        e.format = 0x0E;
        e.width = e.height = 256;
        e.hud_hash = k_hud_sheet_content;
        const float corners[4][4] = {{400, 100, 0, 1}, {500, 100, 0, 1}, {500, 150, 0, 1}, {400, 150, 0, 1}};
        memcpy(xbox_GetMemoryOffset() + k_positions, corners, sizeof corners);
        rig::reset(8, 4);
        g_inputs = k_flat_2d_inputs;
        S.tex[0].enabled = 1;
        S.tex[0].offset = k_sheet;
        S.tex[0].width = S.tex[0].height = 256;
        S.tex[0].color_format = 0x0E;
        do_draw_body();
        // The same piece left of the middle.
        const float left[4][4] = {{100, 100, 0, 1}, {200, 100, 0, 1}, {200, 150, 0, 1}, {100, 150, 0, 1}};
        memcpy(xbox_GetMemoryOffset() + k_positions, left, sizeof left);
        rig::reset(8, 4);
        g_inputs = k_flat_2d_inputs;
        do_draw_body();
        // A fixed-function quad whose composite puts it on the whole
        // squeezed 4:3 screen, 80..560 x 0..480.
        const float fill[4][4] = {{-1, 1, 0, 1}, {1, 1, 0, 1}, {1, -1, 0, 1}, {-1, -1, 0, 1}};
        memcpy(xbox_GetMemoryOffset() + k_positions, fill, sizeof fill);
        const float m[16] = {240, 0, 0, 320, 0, -240, 0, 240, 0, 0, 1, 0, 0, 0, 0, 1};
        for (int i = 0; i < 16; i++) S.composite[i] = nv2a_float_word(m[i]);
        rig::reset(8, 4);
        g_inputs = 0x0009;
        S.xf_mode = 0;
        S.tex[0] = nv2a_gl_tex_stage{};
        do_draw_body();
        rig::reset();
        S.xf_program[0][1] = 1;  // another program, not flat
        g_imm_drawing = true;
        do_draw_body();
        g_imm_drawing = false;
        return 0;
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(count_of(c.err, "[DRAW]   2D ndc x 0.250..0.562 y 0.375..0.583 | WIDE-SQUEEZED | HUD-RIGHT\n"), 1)
        << c.err;
    EXPECT_EQ(count_of(c.err, "[DRAW]   2D ndc x -0.688..-0.375 y 0.375..0.583 | WIDE-SQUEEZED | HUD-LEFT\n"), 1)
        << c.err;
    EXPECT_EQ(count_of(c.err, " | WIDE-FILL\n"), 1) << c.err;
    EXPECT_EQ(count_of(c.err, "WIDE-FILL"), 1) << c.err;
    EXPECT_EQ(count_of(c.err, "4 | IMMEDIATE\n"), 1) << "the last batch alone\n" << c.err;
    EXPECT_EQ(count_of(c.err, "[DRAW]   2D ndc x "), 4) << c.err;
}

// The character log: the first 40 big mover batches, each stage's texture
// as a colour and an alpha image read back here, and the listings once a
// program; a folder that cannot be written is told once.
TEST(DrawDiagnostics, CharacterLogWritesTheTexturesOfTheFirstForty) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path dir = vlyn_test::make_temp_folder("vlyn-charlog");
    constexpr uint32_t k_texels = 0x03300000;
    for (const std::string& folder : {dir.string(), (dir / "missing").string()}) {
        const vlyn_test::child_result c = in_child([&folder]() -> int {
            only_switches({{"RECOMP_GL_CHARLOG", folder}});
            tint_rig r;
            nv2a_shader_services sv = nv2a_shaders();
            sv.vsh_disasm = [](const nv2a_vsh_prog*, char* b, int n) { return put(b, n, "listing\n"); };
            nv2a_set_shader_services(&sv);
            for (uint32_t i = 0; i < 16; i++) gpu_test::put(k_texels + 4 * i, 0x80112233u);
            for (int i = 0; i < 44; i++) {
                rig::reset();
                use_program(i != 1);
                S.index_count = i == 2 ? 29 : 30;
                for (uint32_t k = 0; k < 30; k++) S.indices[k] = k;
                S.tex[0].enabled = 1;
                S.tex[0].offset = k_texels;
                S.tex[0].width = S.tex[0].height = 4;
                S.tex[0].pitch = 16;
                S.tex[0].color_format = 0x12;
                do_draw_body();
            }
            return 0;
        });
        EXPECT_EQ(c.status, 0) << c.err;
        // 42 batches qualify; the first 40 are logged, each with its
        // stage and three vertex outputs.
        EXPECT_EQ(count_of(c.err, " a0 from v"), 40) << c.err;
        EXPECT_EQ(count_of(c.err, "[CHAR] #39 draw 41 "), 1) << c.err;
        EXPECT_EQ(count_of(c.err, " t0 03300000 4x4 f12 p16 "), 40) << c.err;
        EXPECT_EQ(count_of(c.err, "   v2 -> (2 2 0.5 1)\n"), 40) << c.err;
        EXPECT_EQ(count_of(c.err, " program:\nlisting\n"), 1) << "one program slot\n" << c.err;
        EXPECT_EQ(count_of(c.err, " combiners:\n#version 330 core\ncombiners\n"), 1) << c.err;
        if (folder != dir.string()) {
            EXPECT_EQ(count_of(c.err, "could not write"), 1) << c.err;
            continue;
        }
        EXPECT_EQ(count_of(c.err, "could not write"), 0) << c.err;
        EXPECT_EQ(count_of(c.err, " written\n"), 40) << c.err;
        const std::vector<uint8_t> ppm = slurp((dir / "char39_t0_03300000_f12_4x4.ppm").string());
        const std::string ppm_head = "P6\n4 4\n255\n";
        ASSERT_EQ(ppm.size(), ppm_head.size() + 48);
        EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + long(ppm_head.size())), ppm_head);
        EXPECT_EQ(std::vector<uint8_t>(ppm.end() - 3, ppm.end()), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
        const std::vector<uint8_t> pgm = slurp((dir / "char00_t0_03300000_alpha.pgm").string());
        const std::string pgm_head = "P5\n4 4\n255\n";
        ASSERT_EQ(pgm.size(), pgm_head.size() + 16);
        EXPECT_EQ(std::vector<uint8_t>(pgm.begin() + long(pgm_head.size()), pgm.end()), std::vector<uint8_t>(16, 0x80));
        EXPECT_FALSE(std::filesystem::exists(dir / "char40_t0_03300000_alpha.pgm"));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
