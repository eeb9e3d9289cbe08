// Program binding and the constant clock against the recording back end:
// a bind resets the values cached for the bound program; each program
// receives exactly the constants changed since its own last draw, in runs
// that absorb gaps of up to three unchanged constants; a refused partial
// upload and the clock's wrap fall back to whole uploads; the Metal shape
// sends the whole file when constants are dirty.
#include "gpu/backend_choice.h"
#include "gpu/draw_bind.h"
#include "gpu/draw_caches.h"
#include "gpu/kelvin_state.h"
#include "gpu/program_cache.h"
#include "tests/support/child.h"
#include "tests/support/recording_gfx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vlyn_test::gfx_call;
using vlyn_test::recording_gfx;

// The constant method as the handler does it: a changed value stamps it.
void change(int i) {
    S.consts[i][0]++;
    g_cstamp[i] = g_cclock;
    g_clast = g_cclock;
    S.consts_dirty = 1;
}

// The partial upload answers 1 but at the call numbered g_part_refuse_at.
int g_part_calls, g_part_refuse_at = -1;
int part(uint32_t id, int32_t first, const float*, int32_t count) {
    recording_gfx::record("uniform_f_part", {double(id), double(first), double(count)});
    return g_part_calls++ == g_part_refuse_at ? 0 : 1;
}
nv2a_gfx g_table;

// Two programs in slots 0 and 1, both using every uniform.
void two_programs(recording_gfx& rec) {
    g_table = rec.table();
    if (g_table.uniform_f_part) g_table.uniform_f_part = part;
    G = &g_table;
    g_ready = true;
    for (int s = 0; s < 2; s++) {
        g_pcache[s].used = 1;
        g_pcache[s].handle = uint32_t(s + 1);
    }
}

// The constant uploads of one draw of slot, as "all" or "first+count".
std::vector<std::string> draw_of(recording_gfx& rec, int slot) {
    const size_t before = rec.calls().size();
    for (int i = 0; i < 4; i++) rec.script("prog_uses", 1);
    nv2a_bind_program(slot);
    nv2a_send_constants(slot);
    std::vector<std::string> out;
    const std::vector<gfx_call> calls = rec.calls();
    for (size_t i = before; i < calls.size(); i++) {
        const gfx_call& c = calls[i];
        if (c.slot == "uniform_f" && c.args[0] == 0) out.push_back("all");
        if (c.slot == "uniform_f_part")
            out.push_back(std::to_string(int(c.args[1])) + "+" + std::to_string(int(c.args[2])));
    }
    return out;
}

using uploads = std::vector<std::string>;

TEST(DrawBind, EachProgramReceivesTheConstantsChangedSinceItsOwnLastDraw) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    rec.shape_gl();
    two_programs(rec);
    struct step {
        std::vector<int> changes;
        int slot;
        uploads want;
    };
    std::vector<int> every;
    for (int i = 0; i < 192; i++) every.push_back(i);
    const step steps[] = {
        {{}, 0, {"all"}},                 // new to the constants
        {{}, 0, {}},                      // drawn again, nothing changed
        {{10, 12}, 0, {"10+3"}},          // one run over the gap
        {{10, 20}, 0, {"10+1", "20+1"}},  // too far apart
        {{10, 14}, 0, {"10+5"}},          // a gap of three is absorbed
        {{10, 15}, 0, {"10+1", "15+1"}},  // a gap of four is not
        {{191}, 0, {"191+1"}},            // the look-ahead stops at the end
        {{62, 65}, 0, {"62+4"}},          // across the first 64 constants
        {{127, 128}, 0, {"127+2"}},       // and the next 64
        {{0, 3, 7, 11, 190}, 0, {"0+12", "190+1"}},
        {every, 0, {"0+192"}},  // all of them: one run
        {{}, 1, {"all"}},       // the other program: new
        {{30}, 0, {"30+1"}},
        {{40}, 1, {"30+1", "40+1"}},  // it missed 30 too
        {{}, 0, {"40+1"}},
        {{}, 1, {}},
    };
    int n = 0;
    for (const step& s : steps) {
        for (int i : s.changes) change(i);
        EXPECT_EQ(draw_of(rec, s.slot), s.want) << "step " << n;
        EXPECT_EQ(S.consts_dirty, 0u) << "step " << n;
        n++;
    }
    EXPECT_EQ(rec.calls_of("prog_use").size(), 6u) << "a bind only on a slot change";
}

TEST(DrawBind, ARefusedPartialUploadSendsEverythingInTheSameBatch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    rec.shape_gl();
    two_programs(rec);
    EXPECT_EQ(draw_of(rec, 0), uploads{"all"});
    change(10);
    change(20);
    g_part_refuse_at = 0;
    EXPECT_EQ(draw_of(rec, 0), (uploads{"10+1", "all"}));
    EXPECT_EQ(draw_of(rec, 0), uploads{});
}

TEST(DrawBind, TheClockWrapGivesEveryProgramOneWholeUpload) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    rec.shape_gl();
    two_programs(rec);
    g_cclock = 0xFFFFFFEF;
    EXPECT_EQ(draw_of(rec, 0), uploads{"all"});
    EXPECT_EQ(draw_of(rec, 1), uploads{"all"});
    change(5);  // stamped at the last clock before the wrap
    EXPECT_EQ(draw_of(rec, 0), uploads{"5+1"}) << "its change, then the clock wraps";
    EXPECT_EQ(g_cclock, 1u);
    EXPECT_EQ(g_pcache[0].clock, 1u) << "it holds every value: it need not start over";
    EXPECT_EQ(draw_of(rec, 1), uploads{"all"}) << "its clock went with the wrap";
    change(7);
    EXPECT_EQ(draw_of(rec, 0), uploads{"7+1"});
    EXPECT_EQ(draw_of(rec, 1), uploads{"7+1"});
}

TEST(DrawBind, WithoutPartialUploadsDirtyConstantsGoOutWhole) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    rec.shape_metal();
    two_programs(rec);
    S.consts_dirty = 1;
    EXPECT_EQ(draw_of(rec, 0), uploads{"all"});
    EXPECT_EQ(draw_of(rec, 0), uploads{});
    change(3);
    EXPECT_EQ(draw_of(rec, 0), uploads{"all"});
    EXPECT_EQ(draw_of(rec, 1), uploads{"all"}) << "a bind makes the constants dirty";
    EXPECT_TRUE(rec.calls_of("prog_uses").empty()) << "the program's use of them is not asked";
}

TEST(DrawBind, ABindResetsTheValuesCachedForTheBoundProgram) {
    if (vlyn_test::ran_in_fresh_process()) return;
    recording_gfx rec;
    two_programs(rec);
    g_last.alpha_func = 5;
    g_last.vp_scale[0] = 2;
    g_last.psh_valid = 1;
    nv2a_bind_program(1);
    EXPECT_EQ(g_cur_slot, 1);
    EXPECT_EQ(g_last.alpha_func, -1);
    EXPECT_EQ(g_last.vp_scale[0], 1e30f);
    EXPECT_EQ(g_last.psh_valid, 0);
    EXPECT_EQ(rec.calls_of("prog_use")[0].args, (std::vector<double>{2}));
    g_last.psh_valid = 1;
    nv2a_bind_program(1);
    EXPECT_EQ(g_last.psh_valid, 1) << "the bound slot again: nothing reset";
}

}  // namespace
