// The Kelvin shadow state and its handler: methods landing in their fields
// (one table, the combiner record byte by byte), the guest-controlled
// cursors and the buffer limits (one table), the batch lifecycle and the
// batch split (primitive x what moved x RECOMP_GL_MIDBATCH, each row in a
// fresh child since S is never reset), the flip stall's choice of surface,
// the gate and the first call. The later components' entry points are
// replaced by recorders that keep a snapshot of what a draw would read.
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "host/clock.h"
#include "gpu/nv2a_formats.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What a draw, clear or presentation was handed, with the fields it reads.
struct call {
    std::string name;
    // The argument given to do_clear or present; the recorders of the other entry points store 0
    // here.
    uint32_t arg;
    uint32_t primitive, index_count, inline_count;
    // These stay 0 when the index list is empty, so check index_count before reading them as
    // indices.
    uint32_t first_index, last_index;
    uint32_t array0_offset, array0_format, const0;
};
// Calls are kept in the order they were made, across methods, until start() or the test clears
// them. A count that looks too high often means a missing clear.
std::vector<call> s_calls;
// Keeps the last text alone and is not cleared by start().
std::string s_fliplog;

// Copies the values at the moment of the call. The handler empties the batch once a draw returns,
// so looking at S after the method would show zeros.
call snapshot(const char* name, uint32_t arg) {
    call c{name, arg, S.primitive,        S.index_count,      S.inline_count,
           0,    0,   S.arrays[0].offset, S.arrays[0].format, S.consts[0][0]};
    // With an empty list, index_count - 1 would wrap to 0xFFFFFFFF and read far outside the array.
    if (S.index_count) {
        c.first_index = S.indices[0];
        c.last_index = S.indices[S.index_count - 1];
    }
    return c;
}

// The initialiser is positional, so the recorders must stand in the order of the members of
// nv2a_gl_entry_points. None of the lambdas captures anything, which lets them turn into plain
// function pointers.
const nv2a_gl_entry_points k_recorders = {
    [] { s_calls.push_back(snapshot("ensure_ready", 0)); },
    [](uint32_t v) { s_calls.push_back(snapshot("do_clear", v)); },
    [] { s_calls.push_back(snapshot("draw", 0)); },
    [](int v) { s_calls.push_back(snapshot("present", uint32_t(v))); },
    [] { s_calls.push_back(snapshot("frame_pace", 0)); },
    [](const char* what) {
        s_calls.push_back(snapshot("fliplog", 0));
        s_fliplog = what;
    },
    [](uint32_t, uint32_t, uint32_t) { s_calls.push_back(snapshot("surface_bind", 0)); },
    [] { s_calls.push_back(snapshot("imm_draw", 0)); },
};

// The handler's gate opens on RECOMP_GL; every test here runs in a fresh
// process (S is never reset), with the recorders in place.
void start() {
    // An empty value is enough to open the gate. Switches that a test adds are set before this
    // function, ahead of the first method.
    setenv("RECOMP_GL", "", 1);
    nv2a_gl_set_entry_points(&k_recorders);
    s_calls.clear();
}

// Sends one method through the real handler, so each call has the same side effects as a word from
// the guest.
void m(uint32_t method, uint32_t value) { nv2a_gl_method(method, value); }

// Gives the bit pattern of a float, since the handler takes and stores plain 32-bit words.
uint32_t fw(float f) { return nv2a_float_word(f); }

// Joins the recorded names with commas, so one comparison checks which calls were made, how many
// and in what order.
std::string names() {
    std::string out;
    for (const call& c : s_calls) out += (out.empty() ? "" : ",") + c.name;
    return out;
}

// The small fields of S (everything before the index list).
std::vector<uint8_t> small_fields() {
    // Takes the raw bytes up to the index list. Leaving out the big buffers keeps a copy for each
    // table row cheap, but a field declared after the list escapes the comparison.
    const auto* p = reinterpret_cast<const uint8_t*>(&S);
    return {p, p + offsetof(nv2a_gl_state, indices)};
}

TEST(KelvinMethods, GateAndFirstCall) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The variable may be inherited from the shell that runs the tests, so it is removed rather
    // than assumed absent.
    unsetenv("RECOMP_GL");
    nv2a_gl_set_entry_points(&k_recorders);
    m(0x0300, 1);
    EXPECT_EQ(S.alpha_test, 0u) << "the gate is shut without RECOMP_GL";
    // The set-up done by the first accepted method must not have run either.
    EXPECT_EQ(S.attrs_ready, 0u);
}

TEST(KelvinMethods, FirstCallSetsTheCurrentAttributesAndTheFailureShutsTheGate) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    m(0x0300, 1);
    EXPECT_EQ(S.attrs_ready, 1u);
    for (uint32_t i = 0; i < k_gl_attrs; i++) {
        // Attributes 3 and 4 start as (1, 1, 1, 1) and the rest as (0, 0, 0, 1).
        const bool white = i == 3 || i == 4;
        for (int c = 0; c < 4; c++) {
            const float want = (white || c == 3) ? 1.0f : 0.0f;
            EXPECT_EQ(nv2a_word_float(S.attr[i][c]), want) << i << "." << c;
            EXPECT_EQ(S.attr_set[i][c], S.attr[i][c]);
        }
    }
    EXPECT_EQ(S.consts[0][3], 0u) << "the constants stay zero";
    // The next method would set alpha_test to 0, so a value still at 1 proves that it was turned
    // away before being stored.
    g_failed = true;
    m(0x0300, 0);
    EXPECT_EQ(S.alpha_test, 1u) << "a failed back end shuts the gate for good";
}

// One method, one field: a table run in order in one process.
TEST(KelvinMethods, MethodToField) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    // Holds back the handler's own log lines while the table runs; their text is checked in
    // DiagnosticLines.
    vlyn_test::stderr_capture quiet;
    // Rows build on the state left by earlier ones, so their order matters. Stage 1 takes its size
    // from a rectangle only because a linear format was set two rows before, and the texture
    // matrix enables go 4, 5, 1 as bits are added and removed.
    struct row {
        uint32_t method, value;
        const uint32_t* field;  // null: the method is dropped, S's small fields stay as they were
        uint32_t expected;
        int unhandled;  // added to the count of unhandled methods
    };
    // Bits 8 to 15 hold the format, bits 16 to 19 the level count, and the next two groups of four
    // bits the base-2 logarithms of width and height: 8 gives 256 and 6 gives 64.
    const uint32_t dxt1 = (0x0Cu << 8) | (3u << 16) | (8u << 20) | (6u << 24);  // 256 x 64, 3 levels
    // A linear format takes no size from this word. The two 4s would mean 16 x 16, yet the row
    // expects a width of 0 until the image rectangle arrives.
    const uint32_t lin12 = (0x12u << 8) | (1u << 16) | (4u << 20) | (4u << 24);
    const uint32_t lin1b = (0x1Bu << 8) | (9u << 20) | (9u << 24);
    // The same logarithms, 5 and 2, give 32 x 4, and an image rectangle sent later must not change
    // that size.
    const uint32_t swz06 = (0x06u << 8) | (5u << 20) | (2u << 24);
    // Each light has a block of 0x80 bytes, so light 2 starts at 0x1100. The same step puts light
    // 7 at 0x1380.
    const uint32_t light2 = 0x1000 + 2 * 0x80;
    // One method often has several rows, one for each field it feeds, and sending it again is
    // harmless. Some values are reduced on the way in: 0x1E94 with 6 stores 2, and array format
    // 0x1042 splits into type 2, size 4 and stride 0x10.
    const row rows[] = {
        // Surface and clear.
        {0x0200, (640u << 16) | 12, &S.width, 640, 0},
        {0x0200, (640u << 16) | 12, &S.clip_x, 12, 0},
        {0x0204, (480u << 16) | 7, &S.height, 480, 0},
        {0x0204, (480u << 16) | 7, &S.clip_y, 7, 0},
        {0x020C, 0x0A000A00, &S.color_pitch, 0x0A00, 0},
        {0x0210, 0x00100000, &S.color_offset, 0x00100000, 0},
        {0x0210, 0x00200000, &S.surface_switches, 2, 0},
        {0x0214, 0x00300000, &S.zeta_offset, 0x00300000, 0},
        {0x0208, 0x121, &S.surface_format, 0x121, 0},
        {0x1D98, (639u << 16) | 1, &S.clear_x1, 639, 0},
        {0x1D9C, (479u << 16) | 2, &S.clear_y0, 2, 0},
        {0x1D90, 0xFF102030, &S.clear_color, 0xFF102030, 0},
        {0x1D8C, 0xFFFFFF00, &S.clear_zstencil, 0xFFFFFF00, 0},
        // Texture stages: every offset of stage 0, the derived sizes by format.
        {0x1B00, 0x01000000, &S.tex[0].offset, 0x01000000, 0},
        {0x1B04, dxt1, &S.tex[0].color_format, 0x0C, 0},
        {0x1B04, dxt1, &S.tex[0].mip_levels, 3, 0},
        {0x1B04, dxt1, &S.tex[0].width, 256, 0},
        {0x1B04, dxt1, &S.tex[0].height, 64, 0},
        {0x1B1C, (32u << 16) | 16, &S.tex[0].image_rect, (32u << 16) | 16, 0},
        {0x1B1C, (32u << 16) | 16, &S.tex[0].width, 256, 0},  // a DXT size stays
        {0x1B1C, (32u << 16) | 16, &S.tex[0].height, 64, 0},
        {0x1B08, 0x00030101, &S.tex[0].address, 0x00030101, 0},
        {0x1B0C, 0x40000000, &S.tex[0].enabled, 1, 0},
        {0x1B0C, 0x3FFFFFFF, &S.tex[0].enabled, 0, 0},
        {0x1B0C, 0x3FFFFFFF, &S.tex[0].control0, 0x3FFFFFFF, 0},
        {0x1B10, 0x05000000, &S.tex[0].pitch, 0x0500, 0},
        {0x1B10, 0x05000000, &S.tex[0].control1, 0x05000000, 0},
        {0x1B14, 0x02022000, &S.tex[0].filter, 0x02022000, 0},
        {0x1B28, fw(0.5f), &S.tex[0].bump_matrix[0], fw(0.5f), 0},
        {0x1B34, fw(-0.5f), &S.tex[0].bump_matrix[3], fw(-0.5f), 0},
        {0x1B38, fw(2.0f), &S.tex[0].bump_scale, fw(2.0f), 0},
        {0x1B3C, fw(0.25f), &S.tex[0].bump_offset, fw(0.25f), 0},
        {0x1B18, 0x1234, nullptr, 0, 0},  // palette
        {0x1B20, 0x1234, nullptr, 0, 0},  // border colour
        {0x1B24, 0x1234, nullptr, 0, 0},
        {0x1B01, 0x1234, nullptr, 0, 0},  // not a multiple of 4
        {0x1B7E, 0x1234, nullptr, 0, 0},
        {0x1B44, lin12, &S.tex[1].width, 0, 0},  // linear: the size waits for the rectangle
        {0x1B5C, (640u << 16) | 480, &S.tex[1].width, 640, 0},
        {0x1B5C, (640u << 16) | 480, &S.tex[1].height, 480, 0},
        {0x1B84, lin1b, &S.tex[2].color_format, 0x1B, 0},
        {0x1B9C, (100u << 16) | 50, &S.tex[2].height, 50, 0},
        {0x1BC4, swz06, &S.tex[3].width, 32, 0},
        {0x1BC4, swz06, &S.tex[3].height, 4, 0},
        {0x1BDC, (100u << 16) | 50, &S.tex[3].width, 32, 0},
        {0x1BC0, 0xABC, &S.tex[3].offset, 0xABC, 0},
        // The light block of light 2, and its dropped tail.
        {light2 + 0x00, fw(0.1f), &S.light_ambient[2][0], fw(0.1f), 0},
        {light2 + 0x08, fw(0.2f), &S.light_ambient[2][2], fw(0.2f), 0},
        {light2 + 0x0C, fw(0.3f), &S.light_diffuse[2][0], fw(0.3f), 0},
        {light2 + 0x18, fw(0.4f), &S.light_specular[2][0], fw(0.4f), 0},
        {light2 + 0x24, fw(100.f), &S.light_range[2], fw(100.f), 0},
        {light2 + 0x28, fw(0.5f), &S.light_half_vector[2][0], fw(0.5f), 0},
        {light2 + 0x34, fw(0.6f), &S.light_direction[2][0], fw(0.6f), 0},
        {light2 + 0x3C, fw(0.7f), &S.light_direction[2][2], fw(0.7f), 0},
        {light2 + 0x40, fw(0.8f), &S.light_spot_falloff[2][0], fw(0.8f), 0},
        {light2 + 0x4C, fw(0.9f), &S.light_spot_direction[2][0], fw(0.9f), 0},
        {light2 + 0x58, fw(1.1f), &S.light_spot_direction[2][3], fw(1.1f), 0},
        {light2 + 0x5C, fw(1.2f), &S.light_position[2][0], fw(1.2f), 0},
        {light2 + 0x68, fw(1.3f), &S.light_attenuation[2][0], fw(1.3f), 0},
        {light2 + 0x70, fw(1.4f), &S.light_attenuation[2][2], fw(1.4f), 0},
        {light2 + 0x74, 0x77, nullptr, 0, 0},
        {light2 + 0x7C, 0x77, nullptr, 0, 0},
        {0x1000 + 7 * 0x80 + 0x68, fw(9.f), &S.light_attenuation[7][0], fw(9.f), 0},
        // Matrices: 0 kept, 1-3 ignored without counting, projection unhandled.
        {0x0480, fw(1.f), &S.modelview[0], fw(1.f), 0},
        {0x04BC, fw(2.f), &S.modelview[15], fw(2.f), 0},
        {0x04C0, fw(3.f), nullptr, 0, 0},
        {0x057C, fw(3.f), nullptr, 0, 0},
        {0x0580, fw(4.f), &S.inv_modelview[0], fw(4.f), 0},
        {0x05C0, fw(5.f), nullptr, 0, 0},
        {0x067C, fw(5.f), nullptr, 0, 0},
        {0x0440, fw(6.f), nullptr, 0, 1},
        {0x0684, fw(7.f), &S.composite[1], fw(7.f), 0},
        {0x06B8, fw(8.f), &S.composite[14], fw(8.f), 0},
        {0x06C0 + 64 * 2 + 4 * 5, fw(9.f), &S.texmatrix[2][5], fw(9.f), 0},
        {0x0428, 1, &S.texmatrix_enable, 4, 0},
        {0x0420, 7, &S.texmatrix_enable, 5, 0},
        {0x0428, 0, &S.texmatrix_enable, 1, 0},
        // Raster state and the rest of the low range.
        {0x0340, 0x80, &S.alpha_ref, fw(float(128.0 / 255.0)), 0},
        {0x0340, 255, &S.alpha_ref, fw(1.0f), 0},
        {0x033C, 0x206, &S.alpha_func, 0x206, 0},
        {0x0300, 1, &S.alpha_test, 1, 0},
        {0x0304, 1, &S.blend_enable, 1, 0},
        {0x0344, 0x302, &S.blend_src, 0x302, 0},
        {0x0348, 0x303, &S.blend_dst, 0x303, 0},
        {0x030C, 1, &S.depth_test, 1, 0},
        {0x0354, 0x203, &S.depth_func, 0x203, 0},
        {0x035C, 1, &S.depth_write, 1, 0},
        {0x0358, 0x01010101, &S.color_mask, 0x01010101, 0},
        {0x0360, 0xFF, &S.stencil_write_mask, 0xFF, 0},
        {0x0368, 3, &S.stencil_ref, 3, 0},
        {0x036C, 0x0F, &S.stencil_func_mask, 0x0F, 0},
        {0x0370, 0x1E01, &S.stencil_op_fail, 0x1E01, 0},
        {0x0374, 0x1E02, &S.stencil_op_zfail, 0x1E02, 0},
        {0x0378, 0x1E03, &S.stencil_op_zpass, 0x1E03, 0},
        {0x0338, 1, &S.poly_offset_fill, 1, 0},
        {0x0384, fw(1.5f), &S.poly_offset_factor, fw(1.5f), 0},
        {0x0388, fw(2.5f), &S.poly_offset_units, fw(2.5f), 0},
        {0x0308, 1, &S.cull_enable, 1, 0},
        {0x039C, 0x405, &S.cull_face, 0x405, 0},
        {0x03A0, 0x901, &S.front_face, 0x901, 0},
        {0x0394, fw(0.f), &S.clip_min, fw(0.f), 0},
        {0x0398, fw(16777215.f), &S.clip_max, fw(16777215.f), 0},
        {0x0290, 0x00110001, &S.control0, 0x00110001, 0},
        {0x0294, 0x10001, &S.light_control, 0x10001, 0},
        {0x0298, 0x5, &S.color_material, 0x5, 0},
        {0x03BC, 0x9, &S.light_enable_mask, 0x9, 0},
        {0x0314, 1, &S.lighting_enable, 1, 0},
        {0x03A4, 1, &S.normalize, 1, 0},
        {0x03B8, 1, &S.specular_enable, 1, 0},
        {0x03AC, fw(0.5f), &S.material_emission[1], fw(0.5f), 0},
        {0x03B4, fw(0.75f), &S.material_alpha, fw(0.75f), 0},
        {0x0328, 2, &S.skin_mode, 2, 0},
        {0x029C, 0x800, &S.fog_mode, 0x800, 0},
        {0x02A0, 2, &S.fog_gen_mode, 2, 0},
        {0x02A4, 1, &S.fog_enable, 1, 0},
        {0x02A8, 0xFF808080, &S.fog_color, 0xFF808080, 0},
        {0x02B4, 1, &S.window_clip_type, 1, 0},
        {0x02C4, 0x02800000, &S.window_clip_x[1], 0x02800000, 0},
        {0x02FC, 0x01E00000, &S.window_clip_y[7], 0x01E00000, 0},
        {0x02FC, 0x01E00000, &S.window_clip_dirty, 1, 0},
        {0x0318, 1, &S.point_params_enable, 1, 0},
        {0x031C, 1, &S.point_smooth_enable, 1, 0},
        {0x043C, 8, &S.point_size, 8, 0},
        {0x0A4C, fw(3.f), &S.point_params[7], fw(3.f), 0},
        {0x03F4, 0x2400, &S.texgen[3][1], 0x2400, 0},
        {0x0840 + 4 * (16 * 1 + 4 * 2 + 3), fw(4.f), &S.texgen_plane[1][2][3], fw(4.f), 0},
        {0x09C8, fw(5.f), &S.fog_params[2], fw(5.f), 0},
        {0x09DC, fw(6.f), &S.fog_plane[3], fw(6.f), 0},
        {0x09F4, fw(7.f), &S.specular_params[5], fw(7.f), 0},
        {0x0A5C, fw(8.f), &S.eye_position[3], fw(8.f), 0},
        {0x0A14, fw(0.2f), &S.scene_ambient[1], fw(0.2f), 0},
        {0x1D78, 0x10, &S.zminmax_control, 0x10, 0},
        {0x1E6C, 0x1111, &S.clip_plane_mode, 0x1111, 0},
        {0x1E70, 0x00021, &S.shader_stage_program, 0x00021, 0},
        {0x1E78, 0x00100, &S.other_stage_input, 0x00100, 0},
        {0x1E94, 0x6, &S.xf_mode, 2, 0},
        {0x1EA0, 3, &S.xf_start_slot, 3, 0},
        {0x1E98, 1, nullptr, 0, 0},  // transform context writes: counted only
        // Arrays.
        {0x1724, 0x00012340, &S.arrays[1].offset, 0x00012340, 0},
        {0x1768, 0x00001042, &S.arrays[2].format, 0x00001042, 0},
        {0x1768, 0x00001042, &S.arrays[2].type, 2, 0},
        {0x1768, 0x00001042, &S.arrays[2].size, 4, 0},
        {0x1768, 0x00001042, &S.arrays[2].stride, 0x10, 0},
        // Methods with no field.
        {0x0218, 1, nullptr, 0, 1},
        {0x025C, 1, nullptr, 0, 1},
        {0x0310, 1, nullptr, 0, 1},
        {0x0390, 1, nullptr, 0, 1},
        {0x1D7C, 1, nullptr, 0, 1},
    };
    for (const row& r : rows) {
        // Copied again for each row, because the row before may have changed S legitimately.
        const std::vector<uint8_t> before = small_fields();
        // The count is a running total, so a row is judged by the difference it makes.
        const uint64_t unhandled = nv2a_gl_unhandled_total();
        m(r.method, r.value);
        if (r.field)
            EXPECT_EQ(*r.field, r.expected) << std::hex << "method " << r.method << " value " << r.value;
        else
            EXPECT_TRUE(small_fields() == before) << std::hex << "method " << r.method << " changed S";
        EXPECT_EQ(nv2a_gl_unhandled_total() - unhandled, uint64_t(r.unhandled)) << std::hex << r.method;
    }
    // The format row also marks the array as set, a second effect that its single field pointer
    // cannot express.
    EXPECT_EQ(S.arrays[2].format_set, 1);
    // The whole format word is kept next to the values derived from it.
    EXPECT_EQ(S.tex[0].format, dxt1);

    // Every combiner method lands at its byte of the combiner record.
    struct psh_row {
        uint32_t method;
        // The byte offset inside S.psh where the method's word must land.
        size_t byte;
    };
    std::vector<psh_row> psh_rows;
    // Six groups of eight consecutive registers, each filling 32 bytes. The register addresses are
    // not in the order of the record, so the pairs spell out the mapping: 0x0260 comes second, at
    // byte 32.
    const std::pair<uint32_t, size_t> groups[] = {{0x0AC0, 0},  {0x0260, 32},  {0x1E40, 64},
                                                  {0x0AA0, 96}, {0x0A60, 128}, {0x0A80, 160}};
    // For example, base 0x0AA0 with i = 3 gives method 0x0AAC at byte 108.
    for (const auto& [base, byte] : groups)
        for (uint32_t i = 0; i < 8; i++) psh_rows.push_back({base + 4 * i, byte + 4 * i});
    for (const psh_row r : {psh_row{0x1E60, 192}, {0x0288, 196}, {0x028C, 200}, {0x1E20, 204}, {0x1E24, 208}})
        psh_rows.push_back(r);
    // Six groups of eight and five single registers make 53, so a group lost from the table cannot
    // pass unseen.
    ASSERT_EQ(psh_rows.size(), 53u);
    for (const psh_row& r : psh_rows) {
        // The method number is part of the value, so each word is different and two swapped
        // destinations would both fail.
        const uint32_t value = 0xC0DE0000 | r.method;
        m(r.method, value);
        uint32_t got;
        // Copying the bytes reads the word by its offset without relying on a field's name or
        // type.
        memcpy(&got, reinterpret_cast<const uint8_t*>(&S.psh) + r.byte, 4);
        EXPECT_EQ(got, value) << std::hex << "method " << r.method;
    }
    // The 53 words end at byte 212, and the 40 bytes after them must not be touched by any method
    // sent here.
    const uint8_t* tail = reinterpret_cast<const uint8_t*>(&S.psh) + 212;
    EXPECT_TRUE(std::all_of(tail, tail + 40, [](uint8_t b) { return b == 0; }))
        << "the per-draw bytes stay for the draw";
}

// The cursors the guest moves and the limits of the buffers, in one table.
TEST(KelvinMethods, CursorsAndLimits) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    vlyn_test::stderr_capture quiet;
    // Rows share one process and its state. Each one therefore sets the cursor, the batch or the
    // clock it needs before checking anything.
    struct row {
        const char* name;
        void (*run)();
    };
    static const row rows[] = {
        {"program slots 135 kept, 136 dropped, the cursor moving on",
         [] {
             // Generations are compared as differences, since the counter may already have moved.
             const int gen = g_vsh_gen;
             // A marker in slot 0: a cursor that wrapped round instead of dropping the excess
             // would overwrite it.
             S.xf_program[0][0] = 0x5A5A;
             m(0x1E9C, 134);
             for (uint32_t i = 0; i < 12; i++) m(0x0B00 + 4 * (i % 32), 0x100 + i);  // slots 134, 135, 136
             EXPECT_EQ(S.xf_program[134][0], 0x100u);
             EXPECT_EQ(S.xf_program[135][3], 0x107u);
             // Twelve words were sent but the four for slot 136 were dropped, and the generation
             // moves only for a word that is stored.
             EXPECT_EQ(g_vsh_gen - gen, 8);
             // The cursor still counts the dropped words: 134 plus three full slots is 137, back
             // at word 0.
             EXPECT_EQ(S.xf_load_slot, 137u);
             EXPECT_EQ(S.xf_load_word, 0u);
             EXPECT_EQ(S.xf_program[0][0], 0x5A5Au) << "nothing wrapped";
             // The slot number comes from the guest unchecked, so the limit has to hold when words
             // are stored, not merely when the cursor is advanced.
             m(0x1E9C, 0xFFFFFFFF);  // a wild cursor
             m(0x0B00, 0x77);
             EXPECT_EQ(g_vsh_gen - gen, 8);
             m(0x1E9C, 2);  // a later load works as before
             // 0x0B10 is the fifth method of the window, yet the word lands in word 0 of slot 2.
             // The cursor chooses the place, not the method's address.
             m(0x0B10, 0x99);
             EXPECT_EQ(S.xf_program[2][0], 0x99u);
             EXPECT_EQ(S.xf_load_word, 1u);
         }},
        {"constant slot 191 kept, 192 dropped",
         [] {
             // This program word serves as the tripwire for a store to constant slot 192, one past
             // the end.
             const uint32_t before = S.xf_program[0][0], clast = g_clast;
             // The clock is set by hand so that the stamp of a stored constant has a known value.
             g_cclock = 50;
             m(0x1EA4, 191);
             // Eight words cover slots 191 and 192. The first four are kept, ending with
             // 0x40000003 in word 3, and the other four are dropped while the cursor goes on to
             // 193.
             for (uint32_t i = 0; i < 8; i++) m(0x0B80 + 4 * i, 0x40000000 + i);
             EXPECT_EQ(S.consts[191][3], 0x40000003u);
             EXPECT_EQ(g_cstamp[191], 50u);
             EXPECT_EQ(S.xf_program[0][0], before) << "slot 192 wrote past the constants";
             EXPECT_EQ(S.const_load_slot, 193u);
             EXPECT_NE(g_clast, clast);
             m(0x1EA4, 0x7FFFFFFF);
             m(0x0B80, 1);
             EXPECT_EQ(S.xf_program[0][0], before);
         }},
        {"an unchanged constant leaves the stamps but sets both flags",
         [] {
             g_cclock = 60;
             m(0x1EA4, 5);
             m(0x0B80, fw(2.f));
             EXPECT_EQ(g_cstamp[5], 60u);
             g_cclock = 61;
             // Cleared by hand, because the first load has already set them and the point is
             // whether an equal value sets them again.
             S.consts_dirty = S.consts_moved = 0;
             m(0x1EA4, 5);
             // Sent through another method of the window, but the cursor was put back to slot 5,
             // so it meets the same word with the same value.
             m(0x0BA0, fw(2.f));
             EXPECT_EQ(g_cstamp[5], 60u);
             EXPECT_EQ(g_clast, 60u);
             EXPECT_EQ(S.consts_dirty, 1u);
             EXPECT_EQ(S.consts_moved, 1u);
             // An unchanged word still advances the cursor; otherwise the next value would land in
             // x instead of y.
             EXPECT_EQ(S.const_load_word, 1u);
             m(0x0B84, fw(3.f));  // a changed one stamps
             EXPECT_EQ(g_cstamp[5], 61u);
             EXPECT_EQ(g_clast, 61u);
         }},
        {"the viewport scale cursor: one method four times",
         [] {
             g_cclock = 70;
             // The same method repeated walks through x, y, z and w.
             for (float f : {320.f, -240.f, 16777215.f, 1.f}) m(0x0AF0, fw(f));
             EXPECT_EQ(nv2a_word_float(S.viewport_scale[0]), 320.f);
             EXPECT_EQ(nv2a_word_float(S.viewport_scale[1]), -240.f);
             EXPECT_EQ(nv2a_word_float(S.viewport_scale[2]), 16777215.f);
             EXPECT_EQ(nv2a_word_float(S.viewport_scale[3]), 1.f);
             // The scale is mirrored into constant 58 and stamped there, so code reading the
             // constants sees it without a constant load.
             EXPECT_EQ(0, memcmp(S.consts[58], S.viewport_scale, 16));
             EXPECT_EQ(g_cstamp[58], 70u);
             m(0x0AF0, fw(5.f));  // the fifth wraps to x
             EXPECT_EQ(nv2a_word_float(S.viewport_scale[0]), 5.f);
         }},
        {"the viewport offset cursor: another method, then the same again",
         [] {
             // A method different from the last one places the cursor at its own component, and
             // the same method again moves one further: 0x0A20 writes x, 0x0A24 writes y, and the
             // second 0x0A24 writes z.
             g_cclock = 80;
             S.consts_dirty = 0;
             m(0x0A20, fw(320.f));
             m(0x0A24, fw(240.f));
             m(0x0A24, fw(0.5f));
             EXPECT_EQ(nv2a_word_float(S.viewport_offset[0]), 320.f);
             EXPECT_EQ(nv2a_word_float(S.viewport_offset[1]), 240.f);
             EXPECT_EQ(nv2a_word_float(S.viewport_offset[2]), 0.5f);
             EXPECT_EQ(S.viewport_offset[3], 0u);
             // The value as set is kept beside the current one, and both agree here.
             EXPECT_EQ(0, memcmp(S.viewport_offset_set, S.viewport_offset, 16));
             EXPECT_EQ(0, memcmp(S.consts[59], S.viewport_offset, 16));
             EXPECT_EQ(g_cstamp[59], 80u);
             EXPECT_EQ(S.consts_dirty, 1u);
             g_cclock = 81;
             S.consts_dirty = 0;
             // Unlike a constant load, which raises its flags even for an equal value, the
             // viewport mirror leaves the flag alone when nothing changed.
             m(0x0A20, fw(320.f));  // unchanged: no stamp, not dirty
             EXPECT_EQ(g_cstamp[59], 80u);
             EXPECT_EQ(S.consts_dirty, 0u);
         }},
        {"0x1800 with 0xFFFFF indices appends nothing",
         [] {
             // Opening a batch empties the lists. The count is then moved by hand to the edge,
             // which saves a million calls.
             m(0x17FC, 5);
             S.index_count = 0xFFFFF;
             // This word carries two indices and one place is left. Keeping half of it would shift
             // later pairs, so neither is stored.
             m(0x1800, 0x00020001);
             EXPECT_EQ(S.index_count, 0xFFFFFu);
             // A single index still fits in that last place, and the one after it is dropped.
             m(0x1808, 9);
             EXPECT_EQ(S.index_count, 0x100000u);
             EXPECT_EQ(S.indices[0xFFFFF], 9u);
             m(0x1808, 10);
             EXPECT_EQ(S.index_count, 0x100000u);
         }},
        {"a run of 0x1808 words is cut at exactly 0x100000",
         [] {
             m(0x17FC, 5);
             S.index_count = 0x100000 - 10;
             // A marker in the inline buffer, which an overrun of the index list must leave alone.
             S.inline_words[0] = 0xFEED;
             uint32_t words[20];
             for (uint32_t i = 0; i < 20; i++) words[i] = 1000 + i;
             // Ten places are free for twenty words, so 1000 to 1009 are stored and the rest is
             // dropped.
             nv2a_gl_indices(0x1808, words, 20);
             EXPECT_EQ(S.index_count, 0x100000u);
             EXPECT_EQ(S.indices[0x100000 - 10], 1000u);
             EXPECT_EQ(S.indices[0xFFFFF], 1009u);
             EXPECT_EQ(S.inline_words[0], 0xFEEDu);
         }},
        {"a run of 0x1800 words keeps both halves or neither",
         [] {
             m(0x17FC, 5);
             // Five places take two pairs; the third pair finds one place and is dropped whole,
             // leaving the count at 0xFFFFF. The low half goes first, so 0x00040003 stores 3 and
             // then 4.
             S.index_count = 0x100000 - 5;
             const uint32_t words[4] = {0x00020001, 0x00040003, 0x00060005, 0x00080007};
             nv2a_gl_indices(0x1800, words, 4);
             EXPECT_EQ(S.index_count, 0xFFFFFu);
             EXPECT_EQ(S.indices[0xFFFFD], 3u);
             EXPECT_EQ(S.indices[0xFFFFE], 4u);
             nv2a_gl_indices(0x1800, words, 4);
             EXPECT_EQ(S.index_count, 0xFFFFFu);
         }},
        {"draw arrays with count field 0xFF appends 256, up to the limit",
         [] {
             m(0x17FC, 5);
             // The top byte holds the run length less one and the low bits the first index: 0xFF
             // with 100 gives 256 indices, 100 to 355.
             m(0x1810, (0xFFu << 24) | 100);
             EXPECT_EQ(S.index_count, 256u);
             EXPECT_EQ(S.indices[0], 100u);
             EXPECT_EQ(S.indices[255], 355u);
             m(0x1810, (1u << 24) | 7);
             EXPECT_EQ(S.index_count, 258u) << "runs add up without RECOMP_GL_DRAWARRAYS_LAST";
             // Three places are left for a run of 256, so indices 0, 1 and 2 are kept.
             S.index_count = 0x100000 - 3;
             m(0x1810, (0xFFu << 24) | 0);
             EXPECT_EQ(S.index_count, 0x100000u);
             EXPECT_EQ(S.indices[0xFFFFF], 2u);
         }},
        {"inline words stop at 0x400000",
         [] {
             m(0x17FC, 5);
             // One free place takes 0xAB; 0xCD is dropped and the count stays at the limit.
             S.inline_count = 0x400000 - 1;
             m(0x1818, 0xAB);
             m(0x1818, 0xCD);
             EXPECT_EQ(S.inline_count, 0x400000u);
             EXPECT_EQ(S.inline_words[0x3FFFFF], 0xABu);
             // Ends the batch, which empties the lists so that the huge count does not outlive
             // this row.
             m(0x17FC, 0);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.run();
    }
}

TEST(KelvinMethods, DrawArraysLastKeepsOnlyTheLastRun) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_DRAWARRAYS_LAST", "", 1);
    start();
    m(0x17FC, 5);
    // Four indices, 10 to 13. With the switch on, the next run replaces them by 50 and 51 instead
    // of bringing the total to six.
    m(0x1810, (3u << 24) | 10);
    m(0x1810, (1u << 24) | 50);
    EXPECT_EQ(S.index_count, 2u);
    EXPECT_EQ(S.indices[0], 50u);
    m(0x17FC, 0);
    ASSERT_EQ(names(), "ensure_ready,draw");
    // The draw itself must see the shorter list, not just the state before the batch ended.
    EXPECT_EQ(s_calls[1].index_count, 2u);
}

TEST(KelvinMethods, BatchLifecycleClearAndSurface) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    // A width alone is not yet a surface; ensure_ready is first called when the height is known
    // too.
    m(0x0200, 640u << 16);
    m(0x0204, 0);  // no height yet: the back end waits
    EXPECT_EQ(names(), "");
    EXPECT_EQ(S.surface_dirty, 1u);
    // The surface is marked dirty even while the back end waits, so the change is not lost.
    m(0x0204, 480u << 16);
    EXPECT_EQ(names(), "ensure_ready");
    s_calls.clear();
    m(0x1D94, 0xF3);
    EXPECT_EQ(names(), "ensure_ready,do_clear");
    // The clear mask reaches the back end as the guest wrote it.
    EXPECT_EQ(s_calls[1].arg, 0xF3u);
    s_calls.clear();

    // Data gathered outside a batch waits for the next begin to clear it.
    m(0x1808, 77);
    EXPECT_EQ(S.index_count, 1u);
    // Set by hand to show that a begin also forgets changes noted before it, which would otherwise
    // count as changes inside the new batch.
    S.consts_moved = S.arrays_moved = 1;
    m(0x17FC, 7);
    EXPECT_EQ(S.primitive, 7u);
    EXPECT_EQ(S.index_count, 0u);
    EXPECT_EQ(S.consts_moved + S.arrays_moved, 0u);
    // One word gives indices 0 and 1, and the next method adds 2, which makes the three the draw
    // must see.
    m(0x1800, 0x00010000);
    m(0x1808, 2);
    m(0x1818, 0x3F800000);
    m(0x17FC, 0);
    ASSERT_EQ(names(), "ensure_ready,draw");
    EXPECT_EQ(s_calls[1].primitive, 7u);
    EXPECT_EQ(s_calls[1].index_count, 3u);
    EXPECT_EQ(s_calls[1].inline_count, 1u);
    EXPECT_EQ(s_calls[1].last_index, 2u);
    // The end of the batch resets the primitive and both counts; the figures checked just above
    // survive because the recorder copied them.
    EXPECT_EQ(S.primitive + S.index_count + S.inline_count, 0u);

    // Immediate vertices with no other data draw through the immediate path.
    s_calls.clear();
    m(0x17FC, 5);
    // Three immediate vertices are faked by setting their count, without sending any vertex data.
    g_imm_n = 3;
    m(0x17FC, 0);
    EXPECT_EQ(names(), "ensure_ready,imm_draw");
    // The vertices are used up by the draw, so the next batch starts with none.
    EXPECT_EQ(g_imm_n, 0u);
    s_calls.clear();
    m(0x17FC, 5);
    g_imm_n = 3;
    m(0x1808, 1);
    m(0x17FC, 0);
    EXPECT_EQ(names(), "ensure_ready,draw") << "index data wins over immediate vertices";
}

// One row of the split table, run in a fresh child: "parts" lists each draw
// as index count / array 0 offset / constant 0, then the split counters.
struct split_row {
    uint32_t primitive;
    // These words are matched literally in run_split; an unknown one would move nothing and the
    // batch would not split.
    const char* moved;  // "offset", "format", "const", "same offset", "inline offset"
    // 1 leaves the environment variable unset and so tests the default; another value is exported.
    long midbatch;
    const char* expected;
};

// Runs one batch of five items with a state change after the third. It must run in its own
// process, as it relies on split counters that start at zero.
std::string run_split(const split_row& r) {
    if (r.midbatch != 1) setenv("RECOMP_GL_MIDBATCH", std::to_string(r.midbatch).c_str(), 1);
    start();
    const std::string moved = r.moved;
    const bool use_inline = moved.rfind("inline", 0) == 0;
    // The starting state behind the expected text: array 0 at 0xA000 with format 0x1032, and word
    // 0 of constant 0 holding 0x11.
    m(0x1720, 0xA000);
    m(0x1760, 0x1032);
    m(0x1EA4, 0);
    m(0x0B80, 0x11);
    m(0x17FC, r.primitive);
    for (uint32_t i = 0; i < 3; i++) m(use_inline ? 0x1818 : 0x1808, i);
    if (moved == "offset" || moved == "inline offset") m(0x1720, 0xB000);
    // Writing the value that is already there is no move and must not split the batch.
    if (moved == "same offset") m(0x1720, 0xA000);
    if (moved == "format") m(0x1760, 0x1042);
    if (moved == "const") {
        m(0x1EA4, 0);
        m(0x0B80, 0x22);
    }
    for (uint32_t i = 3; i < 5; i++) m(use_inline ? 0x1818 : 0x1808, i);
    m(0x17FC, 0);
    std::string out;
    for (const call& c : s_calls) {
        // The readiness calls around each draw are skipped, which leaves one part for each draw.
        if (c.name != "draw") continue;
        char part[64];
        // One of the two counts is zero in each row, so their sum is the number of items whichever
        // way they were sent.
        snprintf(part, sizeof part, "%u/%X/%X ", c.index_count + c.inline_count, c.array0_offset, c.const0);
        out += part;
    }
    // The second counter covers splits caused by an array; a moved constant raises the first one
    // alone.
    out += "split " + std::to_string(S.batches_split) + " arrays " + std::to_string(S.batches_split_arrays);
    return out;
}

TEST(KelvinMethods, BatchSplit) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // Primitives 1, 4, 7, 8 and 11 split: three items go out with the old state and two with the
    // new. The others here wait for the end, so all five items are drawn with the changed state.
    // With the switch at 0, primitive 7 behaves like those as well.
    const split_row rows[] = {
        // The part gathered before the change is drawn with the state it was
        // gathered under.
        {7, "offset", 1, "3/A000/11 2/B000/11 split 1 arrays 1"},
        {7, "inline offset", 1, "3/A000/11 2/B000/11 split 1 arrays 1"},
        {7, "format", 1, "3/A000/11 2/A000/11 split 1 arrays 1"},
        {7, "const", 1, "3/A000/11 2/A000/22 split 1 arrays 0"},
        {7, "same offset", 1, "5/A000/11 split 0 arrays 0"},
        {1, "offset", 1, "3/A000/11 2/B000/11 split 1 arrays 1"},
        {4, "const", 1, "3/A000/11 2/A000/22 split 1 arrays 0"},
        {8, "offset", 1, "3/A000/11 2/B000/11 split 1 arrays 1"},
        {11, "offset", 1, "3/A000/11 2/B000/11 split 1 arrays 1"},
        {5, "offset", 1, "5/B000/11 split 0 arrays 0"},
        {6, "const", 1, "5/A000/22 split 0 arrays 0"},
        {2, "offset", 1, "5/B000/11 split 0 arrays 0"},
        {3, "offset", 1, "5/B000/11 split 0 arrays 0"},
        {9, "offset", 1, "5/B000/11 split 0 arrays 0"},
        {10, "offset", 1, "5/B000/11 split 0 arrays 0"},
        {7, "offset", 0, "5/B000/11 split 0 arrays 0"},
        {7, "const", 0, "5/A000/22 split 0 arrays 0"},
    };
    for (const split_row& r : rows) {
        vlyn_test::child_options o;
        o.deadline_ms = 60000;
        o.body = [&r] {
            printf("%s", run_split(r).c_str());
            // The text is passed back through the child's standard output, so it is flushed before
            // the body returns.
            fflush(stdout);
            return 0;
        };
        const vlyn_test::child_result got = vlyn_test::run_child(o);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, r.expected) << "primitive " << r.primitive << " " << r.moved << " midbatch " << r.midbatch;
    }
}

// A whole run is handed over in one call. The split has to happen before the run is appended, and
// once, not for each of its words.
TEST(KelvinMethods, IndexRunsGoThroughTheSplitOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    m(0x17FC, 7);
    const uint32_t words[3] = {0, 1, 2};
    nv2a_gl_indices(0x1808, words, 3);
    m(0x1720, 0xC000);
    nv2a_gl_indices(0x1808, words, 3);
    EXPECT_EQ(S.batches_split, 1u);
    // The three indices left are the second run's, still waiting in the open batch.
    EXPECT_EQ(S.index_count, 3u);
    ASSERT_EQ(names(), "ensure_ready,draw");
    EXPECT_EQ(s_calls[1].index_count, 3u);
    // No offset had been set when the first run was gathered, so its draw must see 0 and not
    // 0xC000.
    EXPECT_EQ(s_calls[1].array0_offset, 0u);
}

// The flip stall's choice of surface over a hand-filled surface cache.
TEST(KelvinMethods, FlipStallChoosesTheSurface) {
    if (vlyn_test::ran_in_fresh_process()) return;
    start();
    struct slot {
        // The stamp is the draw count at which the surface was last drawn to; the rows compare it
        // with the previous flip's count of 10.
        uint32_t offset, width, height, format, stamp, valid;
    };
    struct row {
        const char* name;
        std::vector<slot> slots;
        // The expected index in g_surf, or -1. The named surface must be valid and match in size
        // and format, or nothing is chosen, even if another would do. Another surface of that size
        // and format wins if it is valid and its stamp is above 10; the highest stamp is taken,
        // and the first on a tie. With stamps 15, 12 (the named one) and 25 the answer is 2.
        int expected;
    };
    // The registers name 0x100000, 640 x 480, format 0x121; the previous
    // flip stall was at draw 10.
    const row rows[] = {
        {"the named surface only", {{0x100000, 640, 480, 0x121, 5, 1}}, 0},
        {"another of the same size and format drawn since",
         {{0x100000, 640, 480, 0x121, 30, 1}, {0x200000, 640, 480, 0x121, 20, 1}},
         1},
        {"the most recently drawn of two others",
         {{0x300000, 640, 480, 0x121, 15, 1}, {0x100000, 640, 480, 0x121, 12, 1}, {0x200000, 640, 480, 0x121, 25, 1}},
         2},
        {"equal stamps: the first",
         {{0x100000, 640, 480, 0x121, 12, 1}, {0x300000, 640, 480, 0x121, 25, 1}, {0x200000, 640, 480, 0x121, 25, 1}},
         1},
        {"another drawn before the last flip stall",
         {{0x200000, 640, 480, 0x121, 10, 1}, {0x100000, 640, 480, 0x121, 5, 1}},
         1},
        {"another of another format", {{0x200000, 640, 480, 0x122, 20, 1}, {0x100000, 640, 480, 0x121, 5, 1}}, 1},
        {"another of another size", {{0x200000, 320, 240, 0x121, 20, 1}, {0x100000, 640, 480, 0x121, 5, 1}}, 1},
        {"another not valid", {{0x200000, 640, 480, 0x121, 20, 0}, {0x100000, 640, 480, 0x121, 5, 1}}, 1},
        {"the named one not valid", {{0x100000, 640, 480, 0x121, 20, 0}, {0x200000, 640, 480, 0x121, 20, 1}}, -1},
        {"no match", {{0x100000, 320, 480, 0x121, 20, 1}, {0x200000, 640, 480, 0x121, 20, 1}}, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Surfaces left by a longer row would still count as candidates in a shorter one.
        memset(g_surf, 0, sizeof g_surf);
        for (size_t i = 0; i < r.slots.size(); i++) {
            const slot& s = r.slots[i];
            g_surf[i] = {s.offset, s.width, s.height, 1, s.valid, 0, s.stamp, s.format, 0};
        }
        S.color_offset = 0x100000;
        S.width = 640;
        S.height = 480;
        // The register carries higher bits than the 0x121 stored in the slots and still has to
        // match, so the bits of 0x50000 play no part in the comparison.
        S.surface_format = 0x50121;
        // Reset for each row because the flip stall itself moves it to S.draws, which is 40 after
        // the first row.
        g_last_flip_draws = 10;
        S.draws = 40;
        // A frame with no draws takes another path, checked in the next test, so this must not be
        // zero.
        S.frame_draws = 3;
        s_calls.clear();
        m(0x0130, 0);
        EXPECT_EQ(g_present_slot, r.expected);
        EXPECT_EQ(g_last_flip_draws, 40u);
        EXPECT_EQ(S.flip_seen, 1u);
        EXPECT_EQ(names(), "fliplog,present");
        EXPECT_EQ(s_fliplog, "flip_stall");
        // The check on the names does not stop the test, so the size is tested before the second
        // entry is read.
        if (s_calls.size() == 2) {
            EXPECT_EQ(s_calls[1].arg, 1u);
        }
    }
}

TEST(KelvinMethods, FlipStallWithoutDrawsOnlyPaces) {
    if (vlyn_test::ran_in_fresh_process()) return;
    for (const bool pace : {true, false}) {
        vlyn_test::child_options o;
        o.deadline_ms = 60000;
        o.body = [pace] {
            // Pacing is the default without the variable, and the value 0 turns it off.
            if (!pace) setenv("RECOMP_PACE_NODRAW", "0", 1);
            start();
            // S.draws is 15 ahead of the last flip, but S.frame_draws is still zero, so nothing is
            // presented. The flip count moves up to 17 all the same, and the chosen slot stays -1.
            S.draws = 17;
            g_last_flip_draws = 2;
            m(0x0130, 0);
            printf("%s %s %u %d", names().c_str(), s_fliplog.c_str(), g_last_flip_draws, g_present_slot);
            fflush(stdout);
            return 0;
        };
        const vlyn_test::child_result got = vlyn_test::run_child(o);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, pace ? "fliplog,frame_pace stall(nodraw) 17 -1" : "fliplog stall(nodraw) 17 -1");
    }
}

// Counts matches that do not overlap. The needle must not be empty, as the search would then never
// move forward.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
    return n;
}

// The handler's own lines, each row in a fresh child with its switches:
// every expected line appears exactly the given number of times.
TEST(KelvinMethods, DiagnosticLines) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct line {
        const char* text;
        // An exact count, where 0 means the text must not appear at all.
        size_t times;
    };
    struct row {
        const char* name;
        const char* switch_name;  // null: none
        const char* switch_value;
        void (*run)();
        std::vector<line> lines;
    };
    const row rows[] = {
        {"ZMIN_MAX_CONTROL on change",
         nullptr,
         nullptr,
         [] {
             // The repeated value must stay silent: a line is due when the register changes, so
             // three writes give two lines.
             m(0x1D78, 0x10);
             m(0x1D78, 0x10);
             m(0x1D78, 0x01);
         },
         {{"  [GL] ZMIN_MAX_CONTROL = 00000010 at draw 0: past the near/far plane a fragment is CLAMPED to it "
           "(GL_DEPTH_CLAMP)\n",
           1},
          {"  [GL] ZMIN_MAX_CONTROL = 00000001 at draw 0: past the near/far plane a fragment is culled\n", 1}}},
        {"CONTROL0, lighting, depth clip range, transform context",
         nullptr,
         nullptr,
         [] {
             m(0x0290, 0x00011001);
             m(0x0314, 1);
             m(0x0394, fw(0.f));
             // The near end was sent just before; with this value the range reads 0.0 to 1.0, and
             // it may be reported once.
             m(0x0398, fw(1.f));
             m(0x1E98, 1);
             m(0x1E98, 0);
         },
         {{"  [GL] CONTROL0 = 00011001 at draw 0, flip 0: z_format=float  w-buffering(Z_PERSPECTIVE)=ON  "
           "stencil_write=on\n",
           1},
          {"  [GL] fixed-function lighting ENABLED by the title\n", 1},
          {"  [GL] depth clip range 0.0 .. 1.0 (the backend assumed 0 .. 16777215)\n", 1},
          {"  [GL] transform context writes ENABLED (enabled 1 times, disabled 0 so far)\n", 1},
          {"  [GL] transform context writes DISABLED (enabled 1 times, disabled 1 so far)\n", 1}}},
        {"stage program and clip-plane mode",
         nullptr,
         nullptr,
         [] {
             // Each stage takes five bits, lowest first, so 0x21 has 1 in the first two stages and
             // 0 in the others. It is sent three times but listed once.
             m(0x1E70, 0x00021);
             m(0x1E70, 0x00021);
             m(0x1E70, 0x0);
             m(0x1E70, 0x00021);  // seen before
             m(0x1E6C, 0x10);
         },
         {{"  [GL] shader stage program #1: 0x00021 = stages 1/1/0/0 (0 none 1 2D 4 passthru 5 clipplane 6 bumpenv) "
           "at draw 0\n",
           1},
          {"  [GL] shader clip plane mode 0x00000010 at draw 0\n", 1}}},
        {"the lighting lines with their budgets",
         nullptr,
         nullptr,
         [] {
             m(0x1000, fw(0.5f));
             // 0x103C is the last word of light 0's direction and triggers the line for the whole
             // light, which therefore already shows the ambient value sent before. Five writes
             // yield four lines, the budget.
             for (int i = 0; i < 5; i++) m(0x103C, fw(1.f));
             // These two methods write the third component of their colour, the word at which the
             // line is printed.
             m(0x0A18, fw(0.25f));
             m(0x03B0, fw(0.75f));
             // Eight different values, but the light control line stops after six.
             for (uint32_t v = 1; v <= 8; v++) m(0x0294, v);
             m(0x0298, 0x5);
             // The mask has two bits for each light: 9 is 1 + 2 * 4, so light 0 shows 1 and light
             // 1 shows 2.
             m(0x03BC, 0x9);
         },
         {{"  [LIGHT] light0 amb 0.50 0.00 0.00 dif 0.00 0.00 0.00 spc 0.00 0.00 0.00 dir 0.000 0.000 1.000 half "
           "0.000 0.000 0.000 at draw 0\n",
           4},
          {"  [LIGHT] scene ambient 0.000 0.000 0.250 at draw 0\n", 1},
          {"  [LIGHT] material emission 0.000 0.000 0.750 at draw 0\n", 1},
          {"  [LIGHT] light control ", 6},
          {"  [LIGHT] color material 00000005 at draw 0\n", 1},
          {"  [LIGHT] enable mask 00000009 (light0 1 light1 2 light2 0 light3 0) at draw 0\n", 1}}},
        {"a watched constant",
         "RECOMP_GL_WATCH_CONST",
         "3",
         [] {
             m(0x1EA4, 2);
             // The load starts at slot 2, so four words fill it and the fifth reaches word 0 of
             // the watched slot 3. Slot 2 itself must stay unreported.
             for (int i = 0; i < 5; i++) m(0x0B80, fw(1.f));
         },
         {{"  [GL] c[3].0 <- 3F800000 (1.0000)\n", 1}, {"  [GL] c[2]", 0}}},
        {"the viewport trace",
         "RECOMP_GL_VP_TRACE",
         "",
         [] {
             m(0x0AF0, fw(320.f));
             // A method other than the last one writes its own component, here y, hence sub=1 in
             // the expected line.
             m(0x0A24, fw(240.f));
             m(0x0A24, fw(0.f));  // z unchanged: no line
         },
         {{"[VP] scl m=0AF0 sub=0 320.00000 (draw 0)\n", 1},
          {"[VP] off m=0A24 sub=1 240.00000 (draw 0)\n", 1},
          {"sub=2", 0}}},
        {"the surface census",
         "RECOMP_GL_VERBOSE",
         "",
         [] {
             // The size goes first because the census prints it with each offset. The first offset
             // comes back at the end and must not be listed again.
             m(0x0200, 640u << 16);
             m(0x0204, 480u << 16);
             m(0x0210, 0x100000);
             m(0x0210, 0x200000);
             m(0x0210, 0x100000);
         },
         {{"  [GL] surface 0: offset 00100000  640x480\n", 1}, {"  [GL] surface 1: offset 00200000  640x480\n", 1}}},
        {"the unhandled methods",
         "RECOMP_GL_UNHANDLED",
         "",
         [] {
             // The expected counts add up to 400000 calls, so the report that shows them cannot
             // come before the last one. Its heading appears once, which rules out earlier
             // reports.
             for (int i = 0; i < 300000; i++) m(0x0218, 1);
             for (int i = 0; i < 100000; i++) m(0x1D7C, 1);
         },
         {{"  [UNHANDLED] methods this backend ignores, most frequent first:\n", 1},
          {"  [UNHANDLED]   0x0218  x300000\n  [UNHANDLED]   0x1D7C  x100000\n", 1}}},
        {"the inline log",
         "RECOMP_GL_INLINELOG",
         "",
         [] {
             // One more write than the 200 lines allowed, which shows that the log stops.
             for (int i = 0; i < 201; i++) m(0x1530, fw(1.f));
             m(0x1500, fw(1.f));  // positions are not logged
         },
         {{"[INLINE] m 1530 = 3F800000 (1) at draw 0 flip 0\n", 200}, {"[INLINE] m 1500", 0}}},
        {"the method trace while the draw log is armed",
         "RECOMP_GL_METHTRACE",
         "0",
         [] {
             // Sent before the draw log is armed, so it leaves no trace.
             m(0x0300, 1);
             g_draw_log_flip = 0;
             m(0x0300, 0x3F800000);
             // Index and constant data are not traced, and the method after them falls in draw 1
             // while the switch names draw 0. One line remains.
             m(0x1808, 1);
             m(0x0B80, 1);
             S.frame_draws = 1;
             m(0x0304, 1);
         },
         {{"[MT] f0 d0 0300 = 3F800000 (1)\n", 1}, {"[MT]", 1}}},
        {"the stencil lines while the draw log is armed",
         nullptr,
         nullptr,
         [] {
             m(0x032C, 1);
             // Arms the log for flip 0, the current one, so the first stencil method above stays
             // silent while the two below are reported.
             g_draw_log_flip = 0;
             m(0x0364, 0x207);
             // The value is the same as before, yet a line is still due: here repeated writes are
             // logged too.
             m(0x032C, 1);
         },
         {{"[STW] f0 after draw 0: stencil func 207 (test 1)\n", 1},
          {"[STW] f0 after draw 0: stencil test 1 (func 207 ref 0 ops 0/0/0)\n", 1}}},
        {"the constant owners without a collision",
         "RECOMP_GL_CONST_OWNER",
         "",
         [] {
             for (int i = 0; i < 200000; i++) {
                 // Alternates between slots 60 and 61, which lie in none of the ranges the mirror
                 // writes, so the answer has to be no.
                 m(0x1EA4, 60 + (i & 1));
                 m(0x0B80, uint32_t(i));
             }
         },
         {{"  [CONST] the title writes 2 slots, c[60]..c[61]; the fixed-function mirror writes c[0..3] (composite), "
           "c[8/16/24/32] (model-view), c[58,59] (viewport), c[68..83] (texture)\n",
           1},
          {"  [CONST] collision with the mirror: no\n", 1}}},
        {"the constant owners with a collision",
         "RECOMP_GL_CONST_OWNER",
         "",
         [] {
             for (int i = 0; i < 200000; i++) {
                 // Slot 70 lies in the mirror's texture range, 68 to 83, so this one load address
                 // is enough for a collision.
                 m(0x1EA4, 70);
                 m(0x0B80, uint32_t(i));
             }
         },
         {{"  [CONST] collision with the mirror: YES -- the mirror is destroying the title's own constants\n", 1}}},
        {"the constant-load map",
         "RECOMP_GL_CONST_MAP",
         "",
         [] {
             for (int i = 0; i < 20000; i++) {
                 m(0x1EA4, 96);
                 // Eight words after one cursor write fill two slots, which the map reports as 2
                 // at a time for the load at 96.
                 for (uint32_t w = 0; w < 8; w++) m(0x0B80 + 4 * w, w);
             }
         },
         {{"  [GL] constant loads seen:\n        load  96: 20000 times, 2 at a time\n", 1}}},
        {"the method values",
         "RECOMP_GL_METHVAL",
         "1",
         [] {
             // Runs by the clock for 1.5 seconds instead of a fixed number of calls, and the
             // report must appear once in that time. The value 0 is sent a single time, but the
             // number of 1s depends on the machine, so the expected text ends before that figure.
             const uint64_t end = host_monotonic_ns() + 1500000000ull;
             for (uint32_t v = 0; host_monotonic_ns() < end; v++) m(0x0318, v < 8 ? v : 1);
         },
         {{"[METHVAL] draw 0: 0318{0:1,1:", 1}}},
    };
    for (const row& r : rows) {
        vlyn_test::child_options o;
        o.deadline_ms = 120000;
        o.body = [&r] {
            // Set before start(), so the switch is in place when the handler sees its first
            // method.
            if (r.switch_name) setenv(r.switch_name, r.switch_value, 1);
            start();
            r.run();
            fflush(stderr);
            return 0;
        };
        const vlyn_test::child_result got = vlyn_test::run_child(o);
        EXPECT_EQ(got.status, 0) << r.name;
        // The child's whole error output is searched, but a failure message shows just its first
        // 4000 characters.
        for (const line& l : r.lines)
            EXPECT_EQ(count_of(got.err, l.text), l.times) << r.name << ": " << l.text << "\nin:\n"
                                                          << got.err.substr(0, 4000);
    }
}

// The switches that change what is stored.
TEST(KelvinMethods, StoringSwitches) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* switch_name;
        void (*run)();
        // Read in the child after run, since the parent's own S never sees these methods.
        uint32_t (*got)();
        uint32_t expected;
    };
    // The first switch stores the composite matrix transposed: word 1, in row 0 and column 1, goes
    // to row 1 and column 0, which is word 4, and word 1 itself stays 0.
    const row rows[] = {
        {"RECOMP_GL_FF_T", [] { m(0x0684, 7); }, [] { return S.composite[4]; }, 7},
        {"RECOMP_GL_FF_T", [] { m(0x0684, 7); }, [] { return S.composite[1]; }, 0},
        {"RECOMP_GL_VP_FORCE",
         [] {
             m(0x0AF0, fw(320.f));
             m(0x0A20, fw(50.f));  // dropped: below 100 with a scale above 100
         },
         [] { return S.viewport_offset[0]; }, 0},
        {"RECOMP_GL_VP_FORCE",
         [] {
             m(0x0AF0, fw(320.f));
             m(0x0A28, fw(50.f));  // z is kept
         },
         [] { return S.viewport_offset[2]; }, fw(50.f)},
        {"RECOMP_GL_PROFILE",
         [] {
             // Even an empty batch reaches the recorders, and the switch must add up the time
             // spent without changing the two calls made.
             m(0x17FC, 5);
             m(0x17FC, 0);
         },
         [] { return uint32_t(nv2a_gl_profile_draw_seconds() > 0 && s_calls.size() == 2); }, 1},
    };
    for (const row& r : rows) {
        vlyn_test::child_options o;
        o.deadline_ms = 60000;
        o.body = [&r] {
            setenv(r.switch_name, "", 1);
            start();
            r.run();
            // Eight hexadecimal digits let plain integers and float bit patterns be compared in
            // the same way.
            printf("%08X", r.got());
            fflush(stdout);
            return 0;
        };
        const vlyn_test::child_result got = vlyn_test::run_child(o);
        char want[16];
        snprintf(want, sizeof want, "%08X", r.expected);
        EXPECT_EQ(got.out, want) << r.switch_name;
    }
}

}  // namespace
