// The draw-time diagnostics: the BMP writer read back by a small reader of
// the test's own, the target dumps with their gates and depth pictures, and
// the texgen log and skip modes.
#include "gpu/backend_choice.h"
#include "gpu/gfx_diag.h"
#include "gpu/kelvin_state.h"
#include "gpu/surfaces.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vlyn_test::recording_gfx;

// A folder for the dumps, removed at the end.
struct temp_dir {
    std::filesystem::path p = vlyn_test::make_temp_folder("vlyn-dumps");
    ~temp_dir() {
        // The error_code overload reports a failed removal in ec instead of throwing; a throw out
        // of a destructor would end the test process.
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
    }
    std::string path() const { return p.string(); }
};

// Puts the value together byte by byte, so the result does not depend on the host's byte order.
// There is no range check: at + 3 must lie inside b, which read_bmp ensures with its 54-byte
// minimum.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The reader: the header's fields, then each row's pixels as B, G, R.
struct bmp {
    // zeros starts at 1, so a file that could not be read fails the check for 0 instead of passing
    // by default.
    uint32_t size = 0, offset = 0, header = 0, width = 0, height = 0, planes = 0, bits = 0, zeros = 1;
    std::vector<std::vector<uint8_t>> rows;  // as stored, padding included
};
bmp read_bmp(const std::string& path) {
    const std::vector<uint8_t> b = file_bytes(path);
    bmp out;
    // A missing, short or wrongly marked file gives the default bmp: width 0, no rows, zeros still
    // 1.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return out;
    out.size = le32(b, 2);
    out.offset = le32(b, 10);
    out.header = le32(b, 14);
    out.width = le32(b, 18);
    out.height = le32(b, 22);
    out.planes = le16(b, 26);
    out.bits = le16(b, 28);
    out.zeros = le32(b, 6);
    // The six header words from byte 30 on are ORed together with the reserved word at 6, so one
    // comparison with 0 covers them all. The last one ends at byte 53, just inside the length
    // checked above.
    for (int i = 0; i < 6; i++) out.zeros |= le32(b, 30 + 4 * i);
    // Rows are padded to a multiple of four bytes: width 5 gives 15 bytes, stored as 16, while
    // width 4 gives 12 and needs no padding.
    const size_t row = (out.width * 3 + 3) / 4 * 4;
    // Stops at the first row the file does not hold in full, so a truncated file shows up as fewer
    // rows than height.
    for (uint32_t y = 0; y < out.height && 54 + (y + 1) * row <= b.size(); y++)
        out.rows.emplace_back(b.begin() + long(54 + y * row), b.begin() + long(54 + (y + 1) * row));
    // A size field that disagrees with the real file length is replaced by a value no test
    // expects, so comparing size checks both.
    if (b.size() != out.size) out.size = ~0u;
    return out;
}

TEST(WriteBmp, HeaderRowsAndPadding) {
    const temp_dir dir;
    struct shape {
        uint32_t width, height, row_bytes;
    };
    // Widths 5 and 1 each need one padding byte and width 4 needs none; the two rows of the last
    // shape show the row order.
    for (const shape s : {shape{5, 1, 16}, shape{1, 1, 4}, shape{4, 2, 12}}) {
        std::vector<uint8_t> pixels(size_t(s.width) * s.height * 4);
        // The largest shape has 32 bytes, so the values run from 1 to 218 without repeating. A
        // swapped channel or row therefore shows, and no pixel byte can pass for zero padding.
        for (size_t i = 0; i < pixels.size(); i++) pixels[i] = uint8_t(i * 7 + 1);
        const std::string path = dir.path() + "/x.bmp";
        ASSERT_TRUE(write_bmp(path.c_str(), pixels.data(), s.width, s.height));
        const bmp b = read_bmp(path);
        EXPECT_EQ(b.size, s.row_bytes * s.height + 54) << s.width;
        EXPECT_EQ(bmp_row_bytes(s.width), s.row_bytes);
        EXPECT_EQ(b.offset, 54u);
        EXPECT_EQ(b.header, 40u);
        EXPECT_EQ(b.width, s.width);
        EXPECT_EQ(b.height, s.height);
        EXPECT_EQ(b.planes, 1u);
        EXPECT_EQ(b.bits, 24u);
        EXPECT_EQ(b.zeros, 0u);
        ASSERT_EQ(b.rows.size(), s.height);
        for (uint32_t y = 0; y < s.height; y++) {
            for (uint32_t x = 0; x < s.width; x++)
                for (int c = 0; c < 3; c++)
                    EXPECT_EQ(b.rows[y][x * 3 + c], pixels[(size_t(y) * s.width + x) * 4 + c])
                        << "source row 0 first, the fourth byte left out";
            for (uint32_t p = s.width * 3; p < s.row_bytes; p++) EXPECT_EQ(b.rows[y][p], 0);
        }
    }
    // The folder "none" was not created, so the file cannot be opened and the writer has to answer
    // false.
    EXPECT_FALSE(write_bmp((dir.path() + "/none/x.bmp").c_str(), nullptr, 1, 1));
}

// ---- target dumps ----

std::vector<float> s_depth;
// Stands in for the back end's depth read. It fails unless s_depth holds exactly w * h values, so
// a test must fill s_depth for the bound size before it dumps.
int depth_read(uint32_t, uint32_t w, uint32_t h, float* out) {
    if (s_depth.size() != size_t(w) * h) return 0;
    std::copy(s_depth.begin(), s_depth.end(), out);
    return 1;
}
// Lights the odd pixels in their first byte only: 4 of the 8 pixels of a 4 x 2 target, the "4
// non-black" the log must report. The fourth byte is 0xFF everywhere and must not count as lit.
int colour_read(uint32_t, uint32_t, uint32_t, uint32_t w, uint32_t h, int, void* out) {
    uint8_t* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < size_t(w) * h; i++) {
        p[i * 4] = i % 2 ? 0x80 : 0;  // every second pixel lit
        p[i * 4 + 1] = p[i * 4 + 2] = 0;
        p[i * 4 + 3] = 0xFF;
    }
    return 1;
}

// Installs a recording back end and binds one surface. G points at the table inside this object,
// so the rig must outlive every dump and must not be copied; a later change to rig.table takes
// effect at once. Nothing puts G or g_ready back, which is why the tests that use it run in a
// process of their own.
struct dump_rig {
    recording_gfx rec;
    nv2a_gfx table = rec.table();
    explicit dump_rig(uint32_t w = 4, uint32_t h = 2) {
        table.target_read = colour_read;
        table.target_read_depth = depth_read;
        rec.script("target_new", 5);
        G = &table;
        g_ready = true;
        surface_bind(0x00100000, w, h);
    }
};

TEST(DumpFbo, TheGatesAndAFailedWrite) {
    // The body below runs in a separate process, so the switches and globals it sets do not reach
    // the other tests.
    if (vlyn_test::ran_in_fresh_process()) return;
    const temp_dir dir;
    const std::string prefix = dir.path() + "/f";
    int counter = 0;
    // This has to come before the rig is built, because the rig sets g_ready.
    EXPECT_EQ(dump_fbo(5, prefix.c_str(), &counter, 4), 0) << "the back end is not up";
    dump_rig rig;
    counter = 4;
    EXPECT_EQ(dump_fbo(5, prefix.c_str(), &counter, 4), 0) << "the counter at its limit";
    counter = 0;
    vlyn_test::stderr_capture cap;
    EXPECT_EQ(dump_fbo(5, prefix.c_str(), &counter, 4), 1);
    EXPECT_EQ(counter, 1);
    // The folder is missing, so the write fails. The counter is 1 by now, hence the 001 in the
    // expected message.
    const std::string bad = dir.path() + "/none/f";
    EXPECT_EQ(dump_fbo(5, bad.c_str(), &counter, 4), 0);
    EXPECT_EQ(counter, 1) << "a failed write is not counted";
    rig.table.target_read = [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int, void*) { return 0; };
    EXPECT_EQ(dump_fbo(5, prefix.c_str(), &counter, 4), 0) << "a failed read";
    EXPECT_EQ(counter, 1);
    // Both the current target's size and the surface slot are cleared, so neither can supply a
    // width and height.
    g_fbo_w = g_fbo_h = g_fbo_pw = g_fbo_ph = 0;
    g_surf[0].valid = 0;
    EXPECT_EQ(dump_fbo(5, prefix.c_str(), &counter, 4), 0) << "no size known";
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [GL] wrote " + prefix + "000.bmp (4 non-black)\n"), 1) << err;
    EXPECT_EQ(count_of(err, "  [GL] could not write " + bad + "001.bmp\n"), 1) << err;
    const bmp b = read_bmp(prefix + "000.bmp");
    EXPECT_EQ(b.width, 4u);
    EXPECT_EQ(b.height, 2u);
}

// A wrong folder is told once per prefix, not at every shot; the shots
// are not counted.
TEST(DumpFbo, AFailedWriteIsToldOncePerPrefix) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const temp_dir dir;
    dump_rig rig;
    const std::string first = dir.path() + "/none/a", second = dir.path() + "/none/b";
    int counter = 0;
    vlyn_test::stderr_capture cap;
    // The two prefixes alternate, so remembering only the last failed prefix would print six lines
    // instead of two.
    for (int shot = 0; shot < 3; shot++) {
        EXPECT_EQ(dump_fbo(5, first.c_str(), &counter, 12), 0);
        EXPECT_EQ(dump_fbo(5, second.c_str(), &counter, 12), 0);
    }
    // The failed shots left the counter at 0, so the first good file still gets number 000.
    const std::string good = dir.path() + "/g";
    EXPECT_EQ(dump_fbo(5, good.c_str(), &counter, 12), 1);
    const std::string err = cap.finish();
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(count_of(err, "  [GL] could not write " + first + "000.bmp\n"), 1) << err;
    EXPECT_EQ(count_of(err, "  [GL] could not write " + second + "000.bmp\n"), 1) << err;
    EXPECT_EQ(count_of(err, "could not write"), 2) << err;
    EXPECT_EQ(count_of(err, "  [GL] wrote " + good + "000.bmp"), 1) << err;
}

struct depth_case {
    const char* name;
    std::vector<float> depth;  // 4 x 2
    int zrev;
    std::vector<uint8_t> grey;  // expected, in file row order
    // Whether the "depth as w" line must appear; it must not when every pixel is at the far plane.
    bool percentiles;
};

TEST(DumpFbo, DepthPictures) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // In the ramp the expected grey falls from 255 at depth 0.1 to 0 at 0.5, and the far pixel is
    // 0 as well. The reversed case mirrors each depth around 0.5 (0.1 becomes 0.9, 1 becomes 0)
    // and must give the same picture. With nothing but far pixels the picture is all 255.
    const std::vector<depth_case> cases = {
        {"all far", {1, 1, 1, 1, 1, 1, 1, 1}, 0, {255, 255, 255, 255, 255, 255, 255, 255}, false},
        {"a ramp", {0.1f, 0.2f, 0.3f, 0.5f, 0.5f, 0.5f, 0.5f, 1}, 0, {255, 192, 128, 0, 0, 0, 0, 0}, true},
        {"reversed", {0.9f, 0.8f, 0.7f, 0.5f, 0.5f, 0.5f, 0.5f, 0}, 1, {255, 192, 128, 0, 0, 0, 0, 0}, true},
    };
    for (const depth_case& c : cases) {
        vlyn_test::child_options o;
        o.deadline_ms = 20000;
        // Each case gets its own child, so its switch, s_depth and g_zrev start afresh. The
        // returned number becomes the child's status: 10 is a failed dump, 11 a wrong row count,
        // 12 a wrong pixel. Capturing c by reference is sound because the child is run within the
        // same iteration.
        o.body = [&c] {
            setenv("RECOMP_GL_DUMP_DEPTH", "1", 1);
            const temp_dir dir;
            dump_rig rig;
            s_depth = c.depth;
            g_zrev = c.zrev;
            int counter = 0;
            const std::string prefix = dir.path() + "/d";
            if (dump_fbo(5, prefix.c_str(), &counter, 4) != 1) return 10;
            const bmp b = read_bmp(prefix + "000_z.bmp");
            if (b.rows.size() != 2) return 11;
            // Pixel i lies in row i / 4 and column i % 4; only the first of its three bytes is
            // compared.
            for (int i = 0; i < 8; i++)
                if (b.rows[i / 4][(i % 4) * 3] != c.grey[i]) {
                    fprintf(stdout, "pixel %d: %u\n", i, b.rows[i / 4][(i % 4) * 3]);
                    return 12;
                }
            return 0;
        };
        const vlyn_test::child_result r = vlyn_test::run_child(o);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.err.find("  [GL] depth as w (x 2^24): ") != std::string::npos, c.percentiles) << c.name << r.err;
        EXPECT_NE(r.err.find(c.percentiles ? "_z.bmp -- 1 px at the far plane" : "_z.bmp -- 8 px at the far plane"),
                  std::string::npos)
            << c.name << r.err;
    }
}

TEST(DumpFbo, NoDepthReadOnThisBackEnd) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_DUMP_DEPTH", "1", 1);
    const temp_dir dir;
    dump_rig rig;
    // A null entry stands for a back end without depth reads. The colour read stays, so the dump
    // must still succeed and return 1.
    rig.table.target_read_depth = nullptr;
    rig.table.name = "metal";
    int counter = 0;
    vlyn_test::stderr_capture cap;
    EXPECT_EQ(dump_fbo(5, (dir.path() + "/m").c_str(), &counter, 4), 1);
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "  [GL] depth readback: not on the metal backend\n"), 1) << err;
}

// Every 4000th draw dumps the bound target, twelve files at most; without
// the switch nothing is written.
TEST(DumpDraw, EveryFourThousandthDrawTwelveFilesAtMost) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const temp_dir dir;
    const std::string prefix = dir.path() + "/draw_";
    setenv("RECOMP_GL_DUMP_DRAW", prefix.c_str(), 1);
    dump_rig rig;
    vlyn_test::stderr_capture cap;
    struct draw_case {
        uint32_t counter;
        int written;
    };
    // Draws are numbered from 0, so the 4000th is 3999 and the 8000th is 7999; the neighbours on
    // both sides must write nothing.
    const draw_case first[] = {{0, 0}, {3998, 0}, {3999, 1}, {4000, 0}, {7999, 1}, {8000, 0}};
    for (const draw_case& c : first) EXPECT_EQ(dump_draw(c.counter), c.written) << c.counter;
    // Two files exist from the list above. The loop offers eighteen more due draws, of which only
    // ten may be written.
    int written = 2;
    for (uint32_t n = 3; n <= 20; n++) written += dump_draw(4000 * n - 1);
    const std::string err = cap.finish();
    EXPECT_EQ(written, 12);
    EXPECT_EQ(count_of(err, "  [GL] wrote " + prefix), 12) << err;
    // Numbering starts at 000, so the twelfth file is 011.
    EXPECT_TRUE(std::filesystem::exists(prefix + "011.bmp"));
    EXPECT_FALSE(std::filesystem::exists(prefix + "012.bmp"));
}

TEST(DumpDraw, OffWithoutItsSwitch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    unsetenv("RECOMP_GL_DUMP_DRAW");
    dump_rig rig;
    // Counters 3999, 7999 and 11999 would each be due if the switch were set.
    for (uint32_t n = 1; n <= 3; n++) EXPECT_EQ(dump_draw(4000 * n - 1), 0);
}

// ---- texgen ----

TEST(Texgen, SkipOnOddFramesOnlyAndNeverWithoutTexgen) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_SKIP_TEXGEN", "A", 1);
    EXPECT_EQ(texgen_note(3), 0) << "all sixteen words zero";
    S.frames = 1;
    EXPECT_EQ(texgen_note(3), 0) << "all sixteen words zero, odd frame";
    // One nonzero word, here in the second stage, is enough to make the draw count as using
    // texgen.
    S.texgen[1][2] = 0x2400;
    EXPECT_EQ(texgen_note(3), 1);
    S.frames = 2;
    EXPECT_EQ(texgen_note(3), 0);
}

TEST(Texgen, SkipEveryDrawWithAnyOtherValue) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_SKIP_TEXGEN", "1", 1);
    S.texgen[0][0] = 0x2401;
    // Frames 0 and 1 cover both parities: unlike "A", this value must skip on even frames too.
    for (uint32_t f = 0; f < 2; f++) {
        S.frames = f;
        EXPECT_EQ(texgen_note(3), 1);
    }
}

TEST(Texgen, TheLogStopsAtFortyLines) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_TEXGENLOG", "1000", 1);
    vlyn_test::stderr_capture cap;
    // Every draw has a different texgen word, so each one is a new state and only the limit can
    // hold the count at 40.
    for (uint32_t i = 1; i <= 100; i++) {
        S.texgen[0][0] = i;
        EXPECT_EQ(texgen_note(6), 0) << "the log alone never skips";
    }
    // Goes back to the first state after the limit is reached; this must not add a line either.
    S.texgen[0][0] = 1;
    texgen_note(6);
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "[TEXGEN] draw "), 40) << err;
    // The first logged draw has word 1 in stage 0 and the count 6 passed to texgen_note; the other
    // state fields are still zero in the fresh process.
    EXPECT_NE(err.find("[TEXGEN] draw 0 flip 0 n 6: stage0 0001 0000 0000 0000 stage1 0000 0000 0000 0000; texmat 0; "
                       "lit 0 normal array 0 normalize 0; tex0 off 0x0 fmt 00000000 tex1 off 0x0 fmt 00000000; "
                       "texmat0 [0 0 0 0 | 0 0 0 0 | 0 0 0 0 | 0 0 0 0]\n"),
              std::string::npos)
        << err;
}

}  // namespace
