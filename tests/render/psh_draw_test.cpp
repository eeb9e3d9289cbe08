// The combiners' fragment shaders drawn on Mesa into a 4 x 4 target: the
// colour of each part of the combiners (input and output mappings, dot
// products, the mux, destinations, the final combiner, texture stages,
// bump mapping, the un-bias of biased sources), the alpha test from its
// uniforms, clip planes, the depth from w and the depth view; and a sweep
// of records whose texts must link beside a vertex program's text.
#include "gpu/nv2a_gfx.h"
#include "gpu/nv2a_uniforms.h"
#include "tests/render/psh_cases.h"
#include "tests/render/shader_sweeps.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace psh_cases;

struct colour_row {
    std::string what;
    nv2a_psh_state st;
    scene sc;
    float want[4];
    int x = 0, y = 0;
};

// (x + 1) / 2: a signed value as the rows below show it.
float half(float x) { return (x + 1) / 2; }

void add_input_mappings(std::vector<colour_row>& rows) {
    // Stage 0: sum = (A x 1 + 1 x 1) x 0.5 into R0, A = V0 in mapping m.
    const float mapped[8][3] = {
        {0, 0.3f, 0.8f},      {1, 0.7f, 0.2f},     {-1, -0.4f, 0.6f},   {1, 0.4f, -0.6f},
        {-0.5f, -0.2f, 0.3f}, {0.5f, 0.2f, -0.3f}, {-0.4f, 0.3f, 0.8f}, {0.4f, -0.3f, -0.8f},
    };
    for (unsigned m = 0; m < 8; m++) {
        colour_row r{"input mapping " + std::to_string(m), shows(k_r0), {}, {}};
        r.st.rgb_in[0] = word(in(k_v0, m), k_one, k_one, k_one);
        r.st.rgb_out[0] = out(0, 0, k_r0, mapping(6));
        r.sc.colour(k_attr_v0, -0.4f, 0.3f, 0.8f, 1);
        r.want[0] = half(mapped[m][0]), r.want[1] = half(mapped[m][1]), r.want[2] = half(mapped[m][2]), r.want[3] = 1;
        rows.push_back(r);
    }
    // The alpha part reads blue, or alpha with the replicate bit.
    for (const bool replicate : {false, true}) {
        colour_row r{
            replicate ? "alpha part, alpha replicated and negated" : "alpha part reads blue", shows(k_r0), {}, {}};
        r.st.alpha_in[0] = word(in(k_v0, k_negate, replicate), k_one, k_one, k_one);
        r.st.alpha_out[0] = out(0, 0, k_r0, mapping(6));
        r.sc.colour(k_attr_v0, 0.1f, 0.2f, 0.8f, 0.5f);
        r.want[0] = r.want[1] = r.want[2] = 0;
        r.want[3] = half(replicate ? -0.5f : -0.8f);
        rows.push_back(r);
    }
}

void add_output_mappings(std::vector<colour_row>& rows) {
    // Stage 0: R0 = map(V0 x 1); stage 1 shows it as (R0 + 1) / 2.
    const float mapped[8][3] = {
        {0.1f, 0.4f, 0.7f}, {-0.4f, -0.1f, 0.2f}, {0.2f, 0.8f, 1},      {-0.8f, -0.2f, 0.4f},
        {0.4f, 1, 1},       {0.1f, 0.4f, 0.7f},   {0.05f, 0.2f, 0.35f}, {0.1f, 0.4f, 0.7f},
    };
    for (unsigned m = 0; m < 8; m++) {
        colour_row r{"output mapping " + std::to_string(m), shows(k_r0), {}, {}};
        r.st.combiner_control = 2;
        r.st.rgb_in[0] = word(in(k_v0), k_one, k_nil, k_nil);
        r.st.rgb_out[0] = out(k_r0, 0, 0, mapping(m));
        r.st.rgb_in[1] = word(in(k_r0), k_one, k_one, k_one);
        r.st.rgb_out[1] = out(0, 0, k_r0, mapping(6));
        r.sc.colour(k_attr_v0, 0.1f, 0.4f, 0.7f, 1);
        r.want[0] = half(mapped[m][0]), r.want[1] = half(mapped[m][1]), r.want[2] = half(mapped[m][2]), r.want[3] = 1;
        rows.push_back(r);
    }
}

void add_products(std::vector<colour_row>& rows) {
    // (0.5, 0.25, 0.5) . (0.5, 1, 0.25) = 0.625.
    struct {
        const char* what;
        uint32_t in_word, out_word;
        float alpha;
    } const cases[] = {
        {"AB dot product, blue to alpha", word(in(k_v0), in(k_v1), k_nil, k_nil), out(k_r0, 0, 0, k_ab_dot | k_ab_blue),
         0.625f},
        {"CD dot product, blue to alpha", word(k_nil, k_nil, in(k_v0), in(k_v1)), out(0, k_r0, 0, k_cd_dot | k_cd_blue),
         0.625f},
        {"AB dot product, alpha kept", word(in(k_v0), in(k_v1), k_nil, k_nil), out(k_r0, 0, 0, k_ab_dot), 1},
    };
    for (const auto& c : cases) {
        colour_row r{c.what, shows(k_r0), {}, {0.625f, 0.625f, 0.625f, c.alpha}};
        r.st.rgb_in[0] = c.in_word;
        r.st.rgb_out[0] = c.out_word;
        r.sc.colour(k_attr_v0, 0.5f, 0.25f, 0.5f, 1);
        r.sc.colour(k_attr_v1, 0.5f, 1, 0.25f, 1);
        rows.push_back(r);
    }
    colour_row r{"products, component by component", shows(k_r0), {}, {0.25f, 0.25f, 0.125f, 1}};
    r.st.rgb_in[0] = word(in(k_v0), in(k_v1), k_nil, k_nil);
    r.st.rgb_out[0] = out(k_r0, 0, 0);
    r.sc.colour(k_attr_v0, 0.5f, 0.25f, 0.5f, 1);
    r.sc.colour(k_attr_v1, 0.5f, 1, 0.25f, 1);
    rows.push_back(r);
}

void add_mux(std::vector<colour_row>& rows) {
    // Stage 0 writes R0.a = +-V0.a; stage 1 muxes factor 0 (red, alpha
    // 0.25) against factor 1 (blue, alpha 0.75) into R0.rgb and R1.a.
    struct {
        const char* what;
        bool top_bit;
        float v0_alpha;
        bool negate, picks_cd;
    } const cases[] = {
        {"mux on the top bit, R0.a 0.6", true, 0.6f, false, true},
        {"mux on the top bit, R0.a 0.4", true, 0.4f, false, false},
        {"mux on the top bit, R0.a negative", true, 0.6f, true, false},
        {"mux on the low bit, R0.a 3.5/255", false, 3.5f / 255, false, true},
        {"mux on the low bit, R0.a 4.5/255", false, 4.5f / 255, false, false},
        {"mux on the low bit, R0.a -3.5/255 clamps to 0", false, 3.5f / 255, true, false},
    };
    for (const auto& c : cases) {
        colour_row r{c.what, shows(k_r0), {}, {}};
        r.st.combiner_control = 2 | (c.top_bit ? 1u << 8 : 0);
        r.st.alpha_in[0] = word(in(k_v0, c.negate ? k_negate : k_signed, true), k_one, k_nil, k_nil);
        r.st.alpha_out[0] = out(k_r0, 0, 0);
        r.st.rgb_in[1] = word(in(k_c0), k_one, in(k_c1), k_one);
        r.st.rgb_out[1] = out(0, 0, k_r0, k_mux);
        r.st.alpha_in[1] = word(in(k_c0, k_signed, true), k_one, in(k_c1, k_signed, true), k_one);
        r.st.alpha_out[1] = out(0, 0, k_r1, k_mux);
        r.st.final1 = final1(k_nil, k_nil, in(k_r1, k_signed, true));
        r.sc.colour(k_attr_v0, 0, 0, 0, c.v0_alpha);
        r.sc.factor(0, 1, 0, 0, 0.25f);
        r.sc.factor(8, 0, 0, 1, 0.75f);
        if (c.picks_cd)
            r.want[2] = 1, r.want[3] = 0.75f;
        else
            r.want[0] = 1, r.want[3] = 0.25f;
        rows.push_back(r);
    }
}

void add_destinations(std::vector<colour_row>& rows) {
    // Destinations 8-13 are written: V0 (alpha 0.5) through AB, CD and the
    // sum, shown by the final combiner.
    const uint32_t ab = word(in(k_v0), k_one, k_nil, k_nil), cd = word(k_nil, k_nil, in(k_v0), k_one);
    struct {
        unsigned reg;
        uint32_t in_word, out_word;
    } const written[] = {{k_t0, ab, out(k_t0, 0, 0)}, {k_t3, cd, out(0, k_t3, 0)}, {k_r1, ab, out(0, 0, k_r1)}};
    for (const auto& w : written) {
        colour_row r{"destination " + std::to_string(w.reg), shows(w.reg), {}, {0.2f, 0.4f, 0.6f, 0.5f}};
        r.st.rgb_in[0] = w.in_word;
        r.st.alpha_in[0] = w.in_word | 0x10101010u;  // the same inputs, alpha replicated
        r.st.rgb_out[0] = r.st.alpha_out[0] = w.out_word;
        r.sc.colour(k_attr_v0, 0.2f, 0.4f, 0.6f, 0.5f);
        rows.push_back(r);
    }
    // Every other destination, of both parts, is discarded: four stages
    // write V0 to 0-7, 14 and 15, and the final combiner gives
    // V1 + R0 + fog, which stays (0, 0, 0) with alpha R0.a = 1.
    colour_row none{"destinations 0-7, 14 and 15", shows(k_r0), {}, {0, 0, 0, 1}};
    const unsigned discarded[4][3] = {{0, 1, 2}, {3, 4, 5}, {6, 7, 14}, {15, 0, 1}};
    none.st.combiner_control = 4;
    for (int s = 0; s < 4; s++) {
        none.st.rgb_in[s] = word(in(k_v0), k_one, in(k_v0), k_one);
        none.st.alpha_in[s] = word(in(k_v0, k_signed, true), k_one, in(k_v0, k_signed, true), k_one);
        none.st.rgb_out[s] = none.st.alpha_out[s] = out(discarded[s][0], discarded[s][1], discarded[s][2]);
    }
    none.st.final0 = word(k_nil, k_nil, in(k_fog), in(k_sum));
    none.st.final1 = final1(k_nil, k_nil, in(k_sum, k_signed, true));
    none.sc.colour(k_attr_v0, 0.2f, 0.4f, 0.6f, 0.5f);
    rows.push_back(none);
}

void add_final_combiner(std::vector<colour_row>& rows) {
    // V1 + R0 shown through input mapping 4 (x - 0.5), so values above 1
    // stay visible: V1 = (0.25, 0.5, 0.75), R0 = (0.5, 0.75, 0.125).
    struct {
        const char* what;
        uint32_t bits;
        float rgb[3];
    } const cases[] = {
        {"final sum V1 + R0", 0, {0.25f, 0.75f, 0.375f}},
        {"final sum clamped (bit 7)", 0x80, {0.25f, 0.5f, 0.375f}},
        {"final sum with V1 inverted (bit 6)", 0x40, {0.75f, 0.75f, 0}},
        {"final sum with R0 inverted (bit 5)", 0x20, {0.25f, 0.25f, 1}},
    };
    for (const auto& c : cases) {
        colour_row r{c.what, shows(k_r0), {}, {c.rgb[0], c.rgb[1], c.rgb[2], 0.75f}};
        r.st.rgb_in[0] = word(in(k_c0), k_one, k_nil, k_nil);
        r.st.rgb_out[0] = out(k_r0, 0, 0);
        r.st.alpha_in[0] = word(in(k_c0, k_signed, true), k_one, k_nil, k_nil);
        r.st.alpha_out[0] = out(k_r0, 0, 0);
        r.st.final0 = word(k_nil, k_nil, k_nil, in(k_sum, 4));
        r.st.final1 = final1(k_nil, k_nil, in(k_sum, k_signed, true), c.bits);  // alpha: V1.a + R0.a
        r.sc.colour(k_attr_v1, 0.25f, 0.5f, 0.75f, 0.25f);
        r.sc.factor(0, 0.5f, 0.75f, 0.125f, 0.5f);
        rows.push_back(r);
    }
    // E x F, and A x B + (1 - A) x C + D with the final factors.
    colour_row ef{"final E x F", shows(k_ef), {}, {0.25f, 0.5f, 0.25f, 1}};
    ef.st.final1 = final1(in(k_v0), in(k_v1), k_one);
    ef.sc.colour(k_attr_v0, 0.5f, 1, 0.25f, 1);
    ef.sc.colour(k_attr_v1, 0.5f, 0.5f, 1, 1);
    rows.push_back(ef);
    colour_row lerp{"final A x B + (1 - A) x C + D, factors 16 and 17", shows(k_r0), {}, {0.35f, 0.85f, 0.6f, 0.5f}};
    lerp.st.final0 = word(in(k_c0), in(k_v0), in(k_v1), in(k_c1));
    lerp.st.final1 = final1(k_nil, k_nil, in(k_c1, k_signed, true));
    lerp.sc.colour(k_attr_v0, 1, 0, 0.5f, 1);
    lerp.sc.colour(k_attr_v1, 0, 1, 0.5f, 1);
    lerp.sc.factor(16, 0.25f, 0.25f, 0.25f, 1);
    lerp.sc.factor(17, 0.1f, 0.1f, 0.1f, 0.5f);
    lerp.sc.factor(0, 1, 1, 1, 1);  // a general stage's slots: not read here
    lerp.sc.factor(8, 1, 1, 1, 1);
    rows.push_back(lerp);
}

void add_factor_slots(std::vector<colour_row>& rows) {
    // Stage 1 reads factor 0 and factor 1: its own slots (1 and 9) with
    // control bits 12 and 16, else slots 0 and 8.
    for (const uint32_t bit : {12u, 16u}) {
        colour_row r{"stage 1's factors, control bit " + std::to_string(bit), shows(k_r0), {}, {}};
        r.st.combiner_control = 2 | 1u << bit;
        r.st.rgb_in[1] = word(in(k_c0), k_one, in(k_c1), k_one);
        r.st.rgb_out[1] = out(0, 0, k_r0);
        r.sc.factor(0, 0.5f, 0, 0, 1);
        r.sc.factor(1, 0.25f, 0, 0, 1);
        r.sc.factor(8, 0, 0, 0.5f, 1);
        r.sc.factor(9, 0, 0, 0.25f, 1);
        r.want[0] = bit == 12 ? 0.25f : 0.5f, r.want[2] = bit == 16 ? 0.25f : 0.5f, r.want[3] = 1;
        rows.push_back(r);
    }
}

void add_texture_stages(std::vector<colour_row>& rows) {
    const std::vector<std::vector<uint8_t>> quad = {
        {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 128}};
    // R0.a starts as T0.a unless stage 0 is off.
    for (const uint8_t mode : {0, 1, 4}) {
        colour_row r{"R0.a with stage 0 in mode " + std::to_string(mode), shows(k_r0), {}, {}};
        r.st.stage_mode[0] = mode;
        r.st.tex_bound[0] = mode == 1;
        r.sc.texture(0, 1, 1, {{10, 20, 30, 64}});
        r.sc.colour(k_attr_t0, 0, 0, 0, 0.5f);
        r.want[3] = mode == 0 ? 1 : mode == 1 ? 64 / 255.0f : 0.5f;
        rows.push_back(r);
    }
    // Unbound: (0, 0, 0, 0) when sampling, (0, 0, 0, 1) in mode 0.
    for (const uint8_t mode : {0, 1}) {
        colour_row r{"an unbound stage 0 in mode " + std::to_string(mode), shows(k_t0), {}, {0, 0, 0, mode ? 0.f : 1}};
        r.st.stage_mode[0] = mode;
        rows.push_back(r);
    }
    colour_row pass{"mode 4 passes the coordinates", shows(k_t1), {}, {0.2f, 0.4f, 0.6f, 0.8f}};
    pass.st.stage_mode[1] = 4;
    pass.sc.colour(k_attr_t0 + 1, 0.2f, 0.4f, 0.6f, 0.8f);
    rows.push_back(pass);
    colour_row alpha_only{"a texture of alpha only", shows(k_t0), {}, {1, 1, 1, 128 / 255.0f}};
    alpha_only.st.stage_mode[0] = 1;
    alpha_only.st.tex_bound[0] = alpha_only.st.tex_alpha_only[0] = 1;
    alpha_only.sc.texture(0, 1, 1, {{51, 102, 153, 128}});
    rows.push_back(alpha_only);
    // A 2 x 2 texture over the target: one texel a quarter.
    struct {
        const char* what;
        int x, y;
        float scale, off;
        int texel;
    } const lookups[] = {
        {"sampled, lower left", 0, 0, 1, 0, 0},          {"sampled, upper right", 3, 3, 1, 0, 3},
        {"sampled, lower right", 3, 0, 1, 0, 1},         {"sampled with texOff 0.5", 0, 0, 1, 0.5f, 3},
        {"sampled with texScale 0.5", 3, 3, 0.5f, 0, 0},
    };
    for (const auto& l : lookups) {
        const std::vector<uint8_t>& t = quad[size_t(l.texel)];
        colour_row r{l.what, shows(k_t2), {}, {t[0] / 255.0f, t[1] / 255.0f, t[2] / 255.0f, t[3] / 255.0f}, l.x, l.y};
        r.st.stage_mode[2] = 2;
        r.st.tex_bound[2] = 1;
        r.sc.texture(2, 2, 2, quad);
        r.sc.draw.spread = 1u << (k_attr_t0 + 2);
        r.sc.tex_scale[0] = r.sc.tex_scale[1] = l.scale;
        r.sc.tex_off[0] = r.sc.tex_off[1] = l.off;
        rows.push_back(r);
    }
    colour_row fog{"the fog register: fogColor and the clamped fog factor", shows(k_fog), {}, {0.2f, 0.4f, 0.6f, 1}};
    fog.sc.fog_colour[0] = 0.2f, fog.sc.fog_colour[1] = 0.4f, fog.sc.fog_colour[2] = 0.6f;
    fog.sc.colour(k_attr_fog, 1.5f, 0, 0, 0);
    rows.push_back(fog);
    colour_row fog_quarter = fog;
    fog_quarter.what = "the fog register, factor 0.25";
    fog_quarter.sc.colour(k_attr_fog, 0.25f, 0, 0, 0);
    fog_quarter.want[3] = 0.25f;
    rows.push_back(fog_quarter);
}

void add_bump(std::vector<colour_row>& rows) {
    const std::vector<std::vector<uint8_t>> quad = {
        {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 128}};
    auto texel = [&](int i) {
        const std::vector<uint8_t>& t = quad[size_t(i)];
        return std::vector<float>{t[0] / 255.0f, t[1] / 255.0f, t[2] / 255.0f, t[3] / 255.0f};
    };
    // Stage 0 holds du in blue: 64 as a signed byte, 192 biased by 128,
    // both 64/127, about half the target: one texel of stage n's 2 x 2
    // texture. Pixel (0, 0) reads texel 1 instead of 0.
    struct {
        const char* what;
        int stage, other;
        uint8_t source_flags, du;
        float mat[4];
        int texel;
    } const cases[] = {
        {"bump, signed du moves by one texel", 1, 0, 0x20, 64, {1, 0, 0, 1}, 1},
        {"bump, biased du moves by one texel", 1, 0, 0x10, 192, {1, 0, 0, 1}, 1},
        {"bump, the matrix turns du into dv", 1, 0, 0x20, 64, {0, 1, 1, 0}, 2},
        {"bump, an other-stage input equal to the stage reads stage 0", 2, 2, 0x20, 64, {1, 0, 0, 1}, 1},
        {"bump, an other-stage input below reads that stage", 2, 1, 0x20, 64, {1, 0, 0, 1}, 0},
    };
    for (const auto& c : cases) {
        const std::vector<float> want = texel(c.texel);
        colour_row r{c.what, shows(k_t0 + unsigned(c.stage)), {}, {want[0], want[1], want[2], want[3]}};
        r.st.stage_mode[0] = r.st.stage_mode[1] = 2;
        r.st.tex_bound[0] = r.st.tex_bound[1] = 1;
        // The flags mark the stages read as sources (stage 1 only when stage 2 bumps).
        r.st.bump_source[0] = c.source_flags;
        if (c.stage == 2) r.st.bump_source[1] = c.source_flags;
        const uint8_t still = c.source_flags == 0x20 ? 0 : 128;  // reads as no offset
        r.sc.texture(0, 1, 1, {{0, still, c.du, 255}});
        r.sc.texture(1, 1, 1, {{0, still, still, 255}});
        r.st.stage_mode[c.stage] = 6;
        r.st.tex_bound[c.stage] = 1;
        r.st.other_input[c.stage] = uint8_t(c.other);
        r.sc.texture(c.stage, 2, 2, quad);
        r.sc.draw.spread = uint16_t(1u << (k_attr_t0 + c.stage));
        memcpy(r.sc.bump_mat, c.mat, sizeof c.mat);
        rows.push_back(r);
    }
    // Mode 7 scales the lookup by clamp(bumpScale x T0.r + bumpOffset).
    colour_row lum{"bump with luminance", shows(k_t1), {}, {150 / 255.0f, 75 / 255.0f, 30 / 255.0f, 0.75f}};
    lum.st.stage_mode[0] = 2;
    lum.st.stage_mode[1] = 7;
    lum.st.tex_bound[0] = lum.st.tex_bound[1] = 1;
    lum.st.bump_source[0] = 0x20;
    lum.sc.texture(0, 1, 1, {{255, 0, 0, 255}});
    lum.sc.texture(1, 1, 1, {{200, 100, 40, 255}});
    lum.sc.bump_scale = 0.5f, lum.sc.bump_offset = 0.25f;
    rows.push_back(lum);
    // A source uploaded with g and b biased by 128 reads back as it was.
    colour_row unbias{"the 0x10 un-bias", shows(k_t0), {}, {0x11 / 255.0f, 0x30 / 255.0f, 0xF0 / 255.0f, 1}};
    unbias.st.stage_mode[0] = 2;
    unbias.st.tex_bound[0] = 1;
    unbias.st.bump_source[0] = 0x10;
    unbias.sc.texture(0, 1, 1, {{0x11, 0xB0, 0x70, 0xFF}});
    rows.push_back(unbias);
}

void expect_colours(const std::vector<colour_row>& rows) {
    for (const colour_row& r : rows) {
        std::string error;
        const vlyn_test::target_pixels px = draw(r.st, r.sc, &error);
        ASSERT_FALSE(px.rgba.empty()) << r.what << ": " << error;
        EXPECT_TRUE(near_colour(px.at(r.x, r.y), r.want)) << r.what;
    }
}

TEST(PshDraw, GeneralStageColours) {
    if (vlyn_test::ran_in_fresh_process()) return;
    draw_context gl;
    ASSERT_EQ(gl.failure(), "");
    std::vector<colour_row> rows;
    add_input_mappings(rows);
    add_output_mappings(rows);
    add_products(rows);
    add_mux(rows);
    add_destinations(rows);
    add_factor_slots(rows);
    expect_colours(rows);
}

TEST(PshDraw, FinalCombinerAndTextureStageColours) {
    if (vlyn_test::ran_in_fresh_process()) return;
    draw_context gl;
    ASSERT_EQ(gl.failure(), "");
    std::vector<colour_row> rows;
    add_final_combiner(rows);
    add_texture_stages(rows);
    add_bump(rows);
    expect_colours(rows);
}

// alphaFunc 0-9 against a reference of 100/255 as the uniform receives it.
TEST(PshDraw, TheAlphaTestFromItsUniforms) {
    if (vlyn_test::ran_in_fresh_process()) return;
    draw_context gl;
    ASSERT_EQ(gl.failure(), "");
    nv2a_psh_state st = shows(k_v0);
    st.final1 = final1(k_nil, k_nil, in(k_c0, k_signed, true));  // alpha: final factor 0
    std::string error;
    const GLuint program = vlyn_test::link_program(vlyn_test::k_varyings_vertex, &error, text(st));
    ASSERT_NE(program, 0u) << error;
    const float ref = 100 / 255.0f;
    // Whether below, equal and above pass, by function.
    const bool passes[10][3] = {{1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    for (int func = 0; func < 10; func++) {
        for (int side = 0; side < 3; side++) {
            scene sc;
            sc.alpha_func = func;
            sc.alpha_ref = ref;
            sc.colour(k_attr_v0, 0.2f, 0.4f, 0.6f, 1);
            sc.factor(16, 0, 0, 0, float(99 + side) / 255.0f);
            const vlyn_test::target_pixels px = draw_linked(program, sc, &error);
            ASSERT_FALSE(px.rgba.empty()) << error;
            const float drawn[4] = {0.2f, 0.4f, 0.6f, float(99 + side) / 255.0f};
            const float cleared[4] = {0x5A / 255.0f, 0x5A / 255.0f, 0x5A / 255.0f, 0x5A / 255.0f};
            EXPECT_TRUE(near_colour(px.at(1, 2), passes[func][side] ? drawn : cleared))
                << "alphaFunc " << func << ", alpha " << 99 + side << "/255";
        }
    }
    glDeleteProgram(program);
}

// Stage 0 in clip-plane mode with oT0 = (+, -, +, -): a set bit discards
// at >= 0, a clear one at < 0; only bits y and w set keep the fragment.
TEST(PshDraw, ClipPlanes) {
    if (vlyn_test::ran_in_fresh_process()) return;
    draw_context gl;
    ASSERT_EQ(gl.failure(), "");
    for (uint8_t bits = 0; bits < 16; bits++) {
        nv2a_psh_state st = shows(k_v0);
        st.stage_mode[0] = 5;
        st.clip_compare[0] = bits;
        scene sc;
        sc.colour(k_attr_v0, 0.2f, 0.4f, 0.6f, 1);
        sc.colour(k_attr_t0, 0.5f, -0.5f, 0.25f, -0.25f);
        std::string error;
        const vlyn_test::target_pixels px = draw(st, sc, &error);
        ASSERT_FALSE(px.rgba.empty()) << error;
        const float drawn[4] = {0.2f, 0.4f, 0.6f, 1};
        const float cleared[4] = {0x5A / 255.0f, 0x5A / 255.0f, 0x5A / 255.0f, 0x5A / 255.0f};
        EXPECT_TRUE(near_colour(px.at(2, 1), bits == 0xA ? drawn : cleared)) << "compare bits " << int(bits);
    }
    // The stage itself reads 0.
    nv2a_psh_state st = shows(k_t0);
    st.stage_mode[0] = 5;
    st.clip_compare[0] = 0xA;
    scene sc;
    sc.colour(k_attr_t0, 0.5f, -0.5f, 0.25f, -0.25f);
    std::string error;
    const vlyn_test::target_pixels px = draw(st, sc, &error);
    ASSERT_FALSE(px.rgba.empty()) << error;
    EXPECT_TRUE(near_colour(px.at(0, 0), {0, 0, 0, 0}));
}

// Depth from w: 1/gl_FragCoord.w (the clip w) over 2^24; without it the
// rasterised depth.
TEST(PshDraw, DepthFromWAndTheDepthView) {
    if (vlyn_test::ran_in_fresh_process()) return;
    draw_context gl;
    ASSERT_EQ(gl.failure(), "");
    nv2a_psh_state st = shows(k_v0);
    scene sc;
    sc.colour(k_attr_v0, 0.2f, 0.4f, 0.6f, 1);
    sc.draw.depth = true;
    sc.draw.z = 0.5f;
    sc.draw.w = 4194304;  // 2^22: depth 0.25
    for (const uint8_t w_buffer : {0, 1}) {
        st.w_buffer = w_buffer;
        std::string error;
        const vlyn_test::target_pixels px = draw(st, sc, &error);
        ASSERT_EQ(px.depth.size(), 16u) << error;
        EXPECT_TRUE(near_colour(px.at(3, 3), {0.2f, 0.4f, 0.6f, 1}));
        for (float d : px.depth) EXPECT_NEAR(d, w_buffer ? 0.25f : 0.5f, 1e-6) << int(w_buffer);
    }
    // The depth view, switched on as program selection does: its define as
    // the second line. Depth 0.04 shows as 1 - 0.4.
    st.w_buffer = 0;
    std::string fragment = text(st);
    fragment.insert(fragment.find('\n') + 1, "#define NV2A_ZVIEW_ON 1\n");
    sc.draw.z = 0.04f;
    sc.draw.w = 1;
    std::string error;
    const vlyn_test::target_pixels px = draw_text(fragment, sc, &error);
    ASSERT_FALSE(px.rgba.empty()) << error;
    EXPECT_TRUE(near_colour(px.at(1, 1), {0.6f, 0.6f, 0.6f, 1}));
}

// Every uniform a text declares is a row of the table, of the row's type.
void expect_declared_uniforms_in_the_table(const std::string& text, size_t which) {
    static const char* const k_types[] = {"float", "vec2", "vec3", "vec4", "int", "mat2", "sampler2D"};
    for (size_t at = text.find("uniform "); at != std::string::npos; at = text.find("uniform ", at + 1)) {
        const size_t end = text.find(';', at);
        const std::string line = text.substr(at + 8, end - at - 8);
        const size_t space = line.find(' ');
        const std::string type = line.substr(0, space);
        std::string name = line.substr(space + 1);
        if (const size_t bracket = name.find('['); bracket != std::string::npos) name.resize(bracket);
        const nv2a_uniform_row* row = nullptr;
        for (const nv2a_uniform_row& r : nv2a_uniform_desc)
            if (name == r.name) row = &r;
        ASSERT_NE(row, nullptr) << "record " << which << ": " << name << " is no row of the table";
        EXPECT_EQ(type, k_types[row->type]) << name;
        EXPECT_EQ(row->stage, 1) << name;
    }
}

TEST(PshDraw, EveryRecordLinksOnMesa) {
    if (vlyn_test::ran_in_fresh_process()) return;
    draw_context gl;
    ASSERT_EQ(gl.failure(), "");
    std::string vertex_error;
    const vlyn_test::compiled_shader vertex(GL_VERTEX_SHADER, vertex_text(), &vertex_error);
    ASSERT_NE(vertex.get(), 0u) << vertex_error;
    const std::vector<nv2a_psh_state> records = shader_sweeps::psh_records();
    for (size_t i = 0; i < records.size(); i++) {
        const std::string fragment = text(records[i]);
        std::string error;
        const GLuint p = vlyn_test::link_with(vertex, GL_FRAGMENT_SHADER, fragment, &error);
        EXPECT_NE(p, 0u) << "record " << i << ": " << error << "\n" << fragment;
        glDeleteProgram(p);
        expect_declared_uniforms_in_the_table(fragment, i);
        EXPECT_GT(text(records[i], true).size(), 0u) << i;
    }
    // The solid program too, and the texts the older reading of the output
    // words gives (a diagnostic: compiled, never drawn).
    std::vector<char> solid(4096);
    const int n = nv2a_psh_emit_solid(k_nv2a_lang_glsl, solid.data(), int(solid.size()));
    ASSERT_GT(n, 0);
    std::string error;
    const GLuint p = vlyn_test::link_with(vertex, GL_FRAGMENT_SHADER, std::string(solid.data(), size_t(n)), &error);
    EXPECT_NE(p, 0u) << error;
    glDeleteProgram(p);
    expect_declared_uniforms_in_the_table(std::string(solid.data(), size_t(n)), 0);
}

// The diagnostic switches, each in a child of its own (they are read once,
// at the first emission): the text they give, linked, and what it draws.
TEST(PshDraw, TheDiagnosticSwitches) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // V0 = (0.2, 0.4, 0.6, 0.25), V1 = (0.8, 0.6, 0.4, 1), T0 a texel
    // (10, 20, 30, 64), T1 and T2 passed coordinates, oT0 spread.
    scene sc;
    sc.colour(k_attr_v0, 0.2f, 0.4f, 0.6f, 0.25f);
    sc.colour(k_attr_v1, 0.8f, 0.6f, 0.4f, 1);
    sc.colour(k_attr_t0 + 1, 0.1f, 0.3f, 0.5f, 1);
    sc.colour(k_attr_t0 + 2, 0.7f, 0.5f, 0.3f, 1);
    sc.texture(0, 1, 1, {{10, 20, 30, 64}});
    sc.draw.spread = 1u << k_attr_t0;
    nv2a_psh_state st = shows(k_v1);
    st.combiner_control = 3;
    st.stage_mode[0] = 1;
    st.tex_bound[0] = 1;
    st.stage_mode[1] = st.stage_mode[2] = 4;
    const float t0[3] = {10 / 255.0f, 20 / 255.0f, 30 / 255.0f};
    struct row {
        const char* name;
        const char* value;
        const char* line;       // a line the text has; null: the text has no override
        float want[4];          // at pixel (1, 2)
        unsigned shown = k_v1;  // the register the combiners give
        int alpha_func = 0;     // the alpha function drawn with
        bool after = false;     // set after a first emission: changes nothing
        bool drawn = true;      // drawn, or the text checked only
    } const rows[] = {
        {"RECOMP_GL_NOALPHATEST", "0", "    // alpha test suppressed\n", {0.8f, 0.6f, 0.4f, 1}, k_v1, 1},
        {"RECOMP_GL_OPAQUE", "", "    result.a = 1.0;\n", {0.2f, 0.4f, 0.6f, 1}, k_v0},
        {"RECOMP_GL_TEX0ONLY", "1", "    result.rgb = r_t0.rgb;\n", {t0[0], t0[1], t0[2], 1}},
        {"RECOMP_GL_PROBE", "9", "    result.rgb = r_v0.rgb;\n", {0.2f, 0.4f, 0.6f, 1}},
        {"RECOMP_GL_PROBE", "2", "    result.rgb = r_v1.rgb;\n", {}, k_v0, 0, false, false},
        {"RECOMP_GL_PROBE", "3", "    result.rgb = r_t1.rgb;\n", {}, k_v1, 0, false, false},
        {"RECOMP_GL_PROBE", "4", "    result.rgb = r_t2.rgb;\n", {}, k_v1, 0, false, false},
        {"RECOMP_GL_PROBE", "5", "    result.rgb = vec3(fract(oT0.xy), 0.0);\n", {0.375f, 0.625f, 0, 1}},
        {"RECOMP_GL_PROBE", "6", "    result.rgb = vec3(r_v0.a, r_t0.a, 0.0);\n", {}, k_v1, 0, false, false},
        {"RECOMP_GL_PROBE",
         "7",
         "    result.rgb = vec3(float(3) / 8.0, float(1) / 4.0, 0.5);\n",
         {0.375f, 0.25f, 0.5f, 1}},
        {"RECOMP_GL_PROBE", "8", nullptr, {}, k_v1, 0, false, false},
        {"RECOMP_GL_OPAQUE", "1", nullptr, {}, k_v0, 0, true, false},
    };
    for (const row& r : rows) {
        nv2a_psh_state drawn = st;
        drawn.final0 = shows(r.shown).final0;
        drawn.final1 = shows(r.shown).final1;
        vlyn_test::child_options o;
        o.deadline_ms = 20000;
        o.body = [&]() -> int {
            if (r.after) text(drawn);
            setenv(r.name, r.value, 1);
            const std::string t = text(drawn);
            // Without an override the result has its two lines only.
            const bool ok = r.line ? t.find(r.line) != std::string::npos
                                   : t.find("    result.rgb = clamp(fd") != std::string::npos &&
                                         t.find("    result.rgb = ", t.find("    result.rgb = clamp(fd") + 1) ==
                                             std::string::npos &&
                                         t.find("    result.a = 1.0;") == std::string::npos;
            if (!ok) {
                fprintf(stderr, "the text is not as expected (%s):\n%s", r.line ? r.line : "no override", t.c_str());
                return 1;
            }
            if (!r.drawn) return 0;
            draw_context gl;
            if (!gl.failure().empty()) {
                fprintf(stderr, "%s\n", gl.failure().c_str());
                return 1;
            }
            scene with = sc;
            with.alpha_func = r.alpha_func;
            std::string error;
            const vlyn_test::target_pixels px = draw_text(t, with, &error);
            if (px.rgba.empty()) {
                fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            const ::testing::AssertionResult near = near_colour(px.at(1, 2), r.want);
            if (!near) fprintf(stderr, "%s\n", near.message());
            return near ? 0 : 1;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        EXPECT_EQ(c.status, 0) << r.name << "=" << r.value << ": " << c.err;
    }
}

// The older reading of the output words is a diagnostic: its texts are
// compiled, never drawn.
TEST(PshDraw, TheOlderReadingOfTheOutputWordsLinks) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_OLD_OCW", "1", 1);
    draw_context gl;
    ASSERT_EQ(gl.failure(), "");
    nv2a_psh_state st = shows(k_r0);
    st.combiner_control = 2;
    st.rgb_in[0] = word(in(k_v0), in(k_v1), in(k_c0), in(k_c1));
    st.rgb_out[0] = out(k_r0, k_r1, 0, 1u << 16 | 1u << 15 | 2u << 12);  // both dot products, mapping 2
    st.rgb_out[1] = out(0, 0, k_r0, 1u << 17);                           // the mux
    st.final0 = word(k_nil, k_nil, in(k_c0), in(k_c1));
    const std::string t = text(st);
    EXPECT_NE(t.find("        vec3 ab_raw = vec3(dot("), std::string::npos) << t;
    EXPECT_NE(t.find("        vec3 cd_raw = vec3(dot("), std::string::npos) << t;
    EXPECT_NE(t.find("        vec3 ab = (ab_raw * 2.0);\n"), std::string::npos) << t;
    EXPECT_NE(t.find("        vec3 sum = (m ? cd_raw : ab_raw);\n"), std::string::npos) << t;
    EXPECT_NE(t.find("    r_sum = clamp(r_v1 + r_r0, vec4(0.0), vec4(1.0));\n"), std::string::npos) << t;
    EXPECT_NE(t.find("pshC[9]"), std::string::npos) << "every stage's own factors";
    EXPECT_EQ(t.find("pshC[16]"), std::string::npos) << "the final factors from the last stage's slots";
    std::string vertex_error;
    const vlyn_test::compiled_shader vertex(GL_VERTEX_SHADER, vertex_text(), &vertex_error);
    ASSERT_NE(vertex.get(), 0u) << vertex_error;
    // Every third record of the sweep.
    const std::vector<nv2a_psh_state> records = shader_sweeps::psh_records();
    for (size_t i = 0; i < records.size(); i += 3) {
        std::string error;
        const GLuint p = vlyn_test::link_with(vertex, GL_FRAGMENT_SHADER, text(records[i]), &error);
        EXPECT_NE(p, 0u) << "record " << i << ": " << error;
        glDeleteProgram(p);
    }
}

}  // namespace
