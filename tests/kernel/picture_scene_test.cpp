// The test title's picture scene on OpenGL (llvmpipe, offscreen) through the
// real draw pipeline, its shown surface dumped: on the 4:3 screen every
// piece where the scene draws it; with the wide picture on, the full-screen
// fill widened to the whole frame, the HUD pieces squeezed and moved to the
// screen's edges by their pixel extents, the centre piece squeezed in place,
// the small piece after the right-hand one following it, the clipped window
// moved with its clip; and photo mode's scripted run over the frames the
// play scene has the picture drawn in: the HUD hidden leaves every draw of
// the sheet out, and the camera's turn the draws pinned to the screen.
#include "core/guest_memory.h"
#include "gpu/gpu_thread.h"
#include "tests/kernel/title_run.h"
#include "tests/support/golden.h"
#include "tools/pbuild.h"
#include "tools/test_title.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The scene's end: its result, the values its frames released, the frames
// drawn again, where its surface and sheet lay.
void print_picture() {
    if (!nv2a_gpu_threads_stop(10000)) printf("the GPU threads did not stop\n");
    const uint32_t X = k_title_picture_block;
    printf("result %u frames %u verdict %u values %X %X again %u surface %08X sheet %08X\n", recomp_load32(X + 0x70),
           recomp_load32(X + 0x6C), recomp_load32(k_title_results + 4 * k_title_picture_slot), recomp_load32(X + 0x84),
           recomp_load32(X + 0x88), recomp_load32(X + 0x80), recomp_load32(X + 0x74), recomp_load32(X + 0x78));
    fflush(stdout);
}

struct picture_run {
    unsigned result = 0, frames = 0, verdict = 0, values[2] = {}, again = 0, surface = 0, sheet = 0;
};
bool parse(const std::string& out, picture_run* p) {
    return sscanf(out.c_str(), "result %u frames %u verdict %u values %X %X again %u surface %X sheet %X", &p->result,
                  &p->frames, &p->verdict, &p->values[0], &p->values[1], &p->again, &p->surface, &p->sheet) == 8;
}

// A piece of the scene: pixels [x0, x1) x [y0, y1) of the 4:3 screen.
struct rect {
    float x0, x1, y0, y1;
};
constexpr uint32_t k_background = 0x203040, k_fill = 0x406080, k_object = 0xE08020, k_window_a = 0xC03050,
                   k_window_b = 0x30C0A0;
constexpr rect k_fill_rect = {80, 560, 0, 480}, k_object_rect = {240, 400, 140, 260};
// The HUD window's two halves and its clip (x 100..299, y 300..399).
constexpr rect k_half_a = {92, 200, 292, 408}, k_half_b = {200, 308, 292, 408}, k_clip = {100, 300, 300, 400};
// The 2D pieces at the left, the centre and the right, and the small
// fixed-function piece after the right one, with the sheet's quarter each
// samples.
constexpr rect k_left = {20, 140, 20, 80}, k_centre = {260, 380, 20, 60}, k_right = {500, 620, 20, 80},
               k_small = {440, 480, 90, 120};
constexpr int k_left_quarter = 0, k_centre_quarter = 1, k_right_quarter = 2, k_small_quarter = 3;

uint32_t widened(uint16_t c) {
    const auto wide = [](uint32_t v, uint32_t max) { return v * 255 / max; };
    return wide(c >> 11, 31) << 16 | wide((c >> 5) & 63, 63) << 8 | wide(c & 31, 31);
}
uint32_t quarter(int q) { return widened(k_title_picture_quarters[q]); }

void paint(vlyn_test::rgb_image& e, const rect& r, uint32_t colour, float clip_x0 = 0, float clip_x1 = 640,
           float clip_y0 = 0, float clip_y1 = 480) {
    // A pixel is covered when its centre lies in the rectangle.
    const auto first = [](float edge) { return uint32_t(std::max(0.0f, std::ceil(edge - 0.5f))); };
    e.fill(std::max(first(r.x0), first(clip_x0)), std::max(first(r.y0), first(clip_y0)),
           std::min(first(r.x1), first(clip_x1)), std::min(first(r.y1), first(clip_y1)), colour);
}

// What the draws leave in a frame.
struct picture_case {
    bool wide = false;        // the wide picture on, at 16:9
    bool hud = true;          // the sheet's draws shown
    bool pinned_out = false;  // the draws pinned to the screen left out
};

// The frame the scene should show: the 4:3 screen as the scene draws it,
// or what the wide picture's rules make of it (the squeeze s of 16:9, the
// screen's half width cx): a 2D piece squeezed about the centre, x' = cx +
// (x - cx) s, then moved by (1 - s) cx towards the edge it lies by (min x
// at or past 0.1 of the half width right of the centre, max x at or past
// 0.1 left of it), not at all when it spans the centre; the fixed-function
// piece that follows the right one moved by as much; the fill, which
// covers the squeezed screen, stretched by 1 / s about the centre; the
// window, narrower than 600 pixels, moved as far as its clip's centre
// moves when the clip is squeezed about the screen's centre, and cut by the
// squeezed clip.
vlyn_test::rgb_image picture_expected(const picture_case& c) {
    constexpr float s = 0.75f, cx = 320.0f;
    vlyn_test::rgb_image e(640, 480, k_background);
    const auto squeezed = [&](rect r) {
        if (!c.wide) return r;
        const float n0 = (r.x0 - cx) / cx, n1 = (r.x1 - cx) / cx;
        const float side = n0 >= 0.1f ? 1.0f : n1 <= -0.1f ? -1.0f : 0.0f;
        r.x0 = cx + (r.x0 - cx) * s + side * (1 - s) * cx;
        r.x1 = cx + (r.x1 - cx) * s + side * (1 - s) * cx;
        return r;
    };
    if (!c.pinned_out) {
        rect fill = k_fill_rect;
        if (c.wide) fill.x0 = cx + (fill.x0 - cx) / s, fill.x1 = cx + (fill.x1 - cx) / s;
        paint(e, fill, k_fill);
    }
    paint(e, k_object_rect, k_object);
    if (!c.pinned_out) {
        rect a = k_half_a, b = k_half_b, clip = k_clip;
        if (c.wide) {
            const float shift = ((clip.x0 + clip.x1) * 0.5f - cx) * (1 - s);
            a.x0 -= shift, a.x1 -= shift, b.x0 -= shift, b.x1 -= shift;
            clip.x0 = s * (clip.x0 - cx) + cx, clip.x1 = s * (clip.x1 - cx) + cx;
        }
        paint(e, a, k_window_a, clip.x0, clip.x1, clip.y0, clip.y1);
        paint(e, b, k_window_b, clip.x0, clip.x1, clip.y0, clip.y1);
    }
    if (c.hud) {
        paint(e, squeezed(k_left), quarter(k_left_quarter));
        paint(e, squeezed(k_centre), quarter(k_centre_quarter));
        paint(e, squeezed(k_right), quarter(k_right_quarter));
        rect small = k_small;
        if (c.wide) small.x0 += (1 - s) * cx, small.x1 += (1 - s) * cx;
        paint(e, small, quarter(k_small_quarter));
    }
    return e;
}

std::string guest_text(size_t text) { return std::string("[GUEST] ") + k_title_texts[text].text; }

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The dumps that showed the surface, in order, by the dump's lines.
std::vector<unsigned> dumps_of(const std::string& err, uint32_t surface) {
    char shows[64];
    snprintf(shows, sizeof shows, " = surface %08X 640x480 (frame ", surface & 0x7FFFFFFFu);
    std::vector<unsigned> dumps;
    const std::string mark = "  [GL] shown at this flip: slot ";
    for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
        const size_t from = err.find(shows, at), nl = err.find('\n', at);
        unsigned frame = 0, shown = 0;
        if (from < nl && sscanf(err.c_str() + from + strlen(shows), "%u, %u shown)", &frame, &shown) == 2)
            dumps.push_back(shown - 1);
    }
    return dumps;
}

void expect_frame(const fs::path& dir, const std::string& prefix, unsigned dump, const picture_case& c,
                  const std::string& name) {
    char file[64];
    snprintf(file, sizeof file, "%s_shown_%03u.bmp", prefix.c_str(), dump);
    vlyn_test::rgb_image frame;
    ASSERT_TRUE(vlyn_test::read_bmp(dir / file, &frame)) << file;
    const vlyn_test::golden_result g =
        vlyn_test::golden_check(name, frame, picture_expected(c), vlyn_test::k_golden_exact);
    EXPECT_TRUE(g.match) << g.message;
}

// The sheet as the runs name it: by its offset.
constexpr char k_sheet_switch[] = "@03800000";

fs::path fresh_folder(const char* name) {
    const fs::path dir = fs::temp_directory_path() / (std::string(name) + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

// The title finds what it fills and publishes by the labels' places in its
// scene file, and its loader keeps the first eight.
TEST(TitleScenes, ThePictureScenesLabelsAreInTheOrderTheTitleReadsThem) {
    std::vector<std::string> names;
    for (const pb_label& l : test_picture_scene().labels) names.push_back(l.name);
    EXPECT_EQ(names, (std::vector<std::string>{"step1", "again", "done", "frame", "surface", "sheet_at"}));
}

// The scene's two frames, then the frame the play scene's eight frames have
// drawn again, first on the 4:3 screen and then with the wide picture on:
// each exactly its picture; the wide one says what it did.
TEST(TitleScenes, ThePictureSceneShowsItsGoldenFramesOnOpenGL) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "4:3");
        const fs::path dir = fresh_folder("vlyn_picture_");
        const std::string prefix = (dir / "p").string();
        std::vector<std::pair<const char*, const char*>> env;
        if (wide) env = {{"RECOMP_WIDESCREEN", "1"}, {"RECOMP_WIDE_HUD_SHEET", k_sheet_switch}};
        const vlyn_test::child_result r = run_title_on_gl(print_picture, prefix, env);
        EXPECT_EQ(r.status, 0) << r.err;
        picture_run p;
        ASSERT_TRUE(parse(r.out, &p)) << r.out << r.err;
        EXPECT_EQ(p.result, 1u) << r.err;
        EXPECT_EQ(p.frames, k_title_picture_frames);
        EXPECT_EQ(p.verdict, 1u);
        EXPECT_EQ(p.values[0], k_title_picture_value);
        EXPECT_EQ(p.values[1], k_title_picture_value + 1);
        EXPECT_EQ(p.again, k_title_play_short_frames);
        EXPECT_EQ(p.sheet, 0x80000000u | k_title_picture_sheet);
        EXPECT_NE(r.err.find(guest_text(k_title_picture_first_text)), std::string::npos) << r.err;

        // The scene's surface also shows the flat and textures scenes' frames
        // (their surfaces, freed, lay at the same place): the picture's are
        // the last, its own two and those drawn again.
        std::vector<unsigned> dumps = dumps_of(r.err, p.surface);
        ASSERT_GE(dumps.size(), k_title_picture_frames + k_title_play_short_frames) << r.err;
        dumps.erase(dumps.begin(), dumps.end() - (k_title_picture_frames + k_title_play_short_frames));
        const picture_case c{wide, true, false};
        const std::string name = wide ? "picture_wide_" : "picture_";
        expect_frame(dir, "p", dumps[0], c, name + "0");
        expect_frame(dir, "p", dumps[1], c, name + "1");
        expect_frame(dir, "p", dumps.back(), c, name + "again");

        const uint32_t passes = 22 + k_title_picture_frames;
        if (!wide) {
            EXPECT_EQ(r.err.find("[WIDE"), std::string::npos) << r.err;
        } else {
            // Each frame: the fill, the two pieces at the edges and the
            // piece that follows the right one; the centre piece (draw 4)
            // is not moved. The first look at the sheet comes before it is
            // uploaded (no content yet).
            char line[200];
            for (uint32_t flip = 22; flip < passes; flip++) {
                SCOPED_TRACE("flip " + std::to_string(flip));
                snprintf(line, sizeof line,
                         "[WIDEFILL] flip %u draw 0: 6 vertices on 80.0..560.0 x 0.0..480.0 (the squeezed 4:3 screen) "
                         "-- widened to fill it\n",
                         flip);
                EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
                snprintf(line, sizeof line,
                         "[WIDEHUD] flip %u draw 3: flat, 6 vertices, x -0.94..-0.56 y -0.92..-0.67 -> the left edge "
                         "(-0.250)\n",
                         flip);
                EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
                snprintf(line, sizeof line,
                         "[WIDEHUD] flip %u draw 5: flat, 6 vertices, x 0.56..0.94 y -0.92..-0.67 -> the right edge "
                         "(+0.250)\n",
                         flip);
                EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
                snprintf(line, sizeof line,
                         "[WIDEHUD] flip %u draw 6: 3D, 6 vertices, x 0.00..0.00 y 0.00..0.00 -> the right edge "
                         "(+0.250)\n",
                         flip);
                EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
                snprintf(line, sizeof line, "[WIDEHUD] flip %u draw 4:", flip);
                EXPECT_EQ(r.err.find(line), std::string::npos) << r.err;
            }
            EXPECT_NE(r.err.find("[WIDEHUD] 256x256 DXT3 at 03800000, content 00000000: the HUD's sheet\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(count_of(r.err, ": the HUD's sheet\n"), 2) << r.err;
            // The anchored lines stop at their count: 24.
            EXPECT_EQ(count_of(r.err, "[WIDEHUD] flip "), 24) << r.err;
        }
        fs::remove_all(dir);
    }
}

namespace {

// Photo mode's scripted run after the play scene's can (the autopilot walks
// its player over it), over the picture the play scene has the GPU draw in
// each of its 300 frames, with the wide picture on: the picture with the
// HUD is the whole frame; once the HUD is hidden no draw of the sheet shows;
// the camera's turn starts as the second picture is asked for, so from then
// on the draws recorded in the first frame of photo mode that stay on the
// screen (the fill and the window, fixed-function draws not of the sheet)
// are left out too, while the 3D object's draw, not fixed-function, stays.
// With pinning turned off only the HUD goes. A run of its own each, for
// under the thread checker one takes minutes.
void photo_run_over_the_picture(bool pinning) {
    const fs::path dir = fresh_folder("vlyn_photo_");
    const std::string prefix = (dir / "p").string();
    std::vector<std::pair<const char*, const char*>> env = {{"RECOMP_CMDLINE", k_title_play_photo},
                                                            {"VLYN_AUTOPILOT", "0:40,30"},
                                                            {"VLYN_PHOTO_ON_CAN", "0.25"},
                                                            {"RECOMP_WIDESCREEN", "1"},
                                                            {"RECOMP_WIDE_HUD_SHEET", k_sheet_switch},
                                                            // Only the first pass and the bursts.
                                                            {"RECOMP_GL_DUMP_EVERY", "100000"}};
    if (!pinning) env.push_back({"RECOMP_PHOTO_PINNED", "0"});
    const vlyn_test::child_result r = run_title_on_gl(print_picture, prefix, env);
    EXPECT_EQ(r.status, 0) << r.err;
    picture_run p;
    ASSERT_TRUE(parse(r.out, &p)) << r.out << r.err;
    EXPECT_EQ(p.result, 1u) << r.err;
    EXPECT_EQ(p.again, 300u) << r.err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        r.err,
        {"[PHOTOTEST] a can picked up 0.2*", "[PHOTO] on, at *",
         "  [GL] dump burst: 1 shots every 1 frames from frame *", "[PHOTOTEST] picture: HUD on",
         "  [GL] shown at this flip: slot *", "[PHOTOTEST] picture: HUD off", "  [GL] shown at this flip: slot *",
         "[PHOTOTEST] picture: HUD off, turned", "  [GL] shown at this flip: slot *",
         std::string("[GUEST] ") + k_title_texts[k_title_verdict_passed].text}))
        << r.err;
    // The three pictures (the first pass's dump shows another surface).
    const std::vector<unsigned> dumps = dumps_of(r.err, p.surface);
    ASSERT_EQ(dumps.size(), 3u) << r.err;
    const std::string name = pinning ? "photo_" : "photo_unpinned_";
    expect_frame(dir, "p", dumps[0], {true, true, false}, name + "hud_on");
    expect_frame(dir, "p", dumps[1], {true, false, pinning}, name + "hud_off");
    expect_frame(dir, "p", dumps[2], {true, false, pinning}, name + "turned");
    // Both pinned draws are told at first, with their inline words.
    if (pinning) {
        EXPECT_NE(r.err.find(", 20 vertices, texture 00000000\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", 40 vertices, texture 00000000\n"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err.find("[PHOTO] pinned to the screen"), std::string::npos) << r.err;
    }
    fs::remove_all(dir);
}

}  // namespace

TEST(TitleScenes, ThePhotoRunOverThePictureHidesTheHudAndLeavesOutThePinnedDraws) {
    if (vlyn_test::ran_in_fresh_process()) return;
    photo_run_over_the_picture(true);
}

TEST(TitleScenes, ThePhotoRunWithoutPinningHidesOnlyTheHud) {
    if (vlyn_test::ran_in_fresh_process()) return;
    photo_run_over_the_picture(false);
}
