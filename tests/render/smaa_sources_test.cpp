// SMAA's texts and lookup images, without a GPU: the builders' answers and
// headers; the MSL text held to the GLSL one function by function once the
// rewrites MSL needs are undone; the lookup images held to the algorithm's
// own properties (sizes, symmetries, fall-off, the search image's empty
// pairs) rather than computed again; and the generator giving the same
// bytes on every run. That the GLSL passes compile, link and smooth is held
// on Mesa by gl_smaa_test.
#include "render/smaa_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct freed {
    void operator()(char* p) const { free(p); }
};
using text = std::unique_ptr<char, freed>;

TEST(SmaaSources, BuildersGiveNoneOutsideTheirRangeAndTheMetricsInTheText) {
    struct row {
        const char* name;
        char* got;
        const char* holds;  // null: no text expected
    };
    const row rows[] = {
        {"pass 3, vertex", nv2a_smaa_glsl_source(3, 0), nullptr},
        {"pass 3, fragment", nv2a_smaa_glsl_source(3, 1), nullptr},
        {"pass -1, vertex", nv2a_smaa_glsl_source(-1, 0), nullptr},
        {"pass -1, fragment", nv2a_smaa_glsl_source(-1, 1), nullptr},
        {"msl 0 x 480", nv2a_smaa_msl_source(0, 480), nullptr},
        {"msl 640 x 0", nv2a_smaa_msl_source(640, 0), nullptr},
        {"msl 640 x 480", nv2a_smaa_msl_source(640, 480),
         "\n#define SMAA_RT_METRICS float4(0.0015625, 0.00208333333, 640.0, 480.0)\n"},
        {"pass 0, fragment", nv2a_smaa_glsl_source(0, 1), "smaaOut = vec4(SMAALumaEdgeDetectionPS("},
        {"pass 2, vertex", nv2a_smaa_glsl_source(2, 0), "SMAANeighborhoodBlendingVS(p, smaaO0);"},
    };
    for (const row& r : rows) {
        const text t(r.got);
        SCOPED_TRACE(r.name);
        if (!r.holds) {
            EXPECT_EQ(t.get(), nullptr);
            continue;
        }
        ASSERT_NE(t.get(), nullptr);
        EXPECT_NE(std::string(t.get()).find(r.holds), std::string::npos);
    }
    // The MSL library: prelude, metrics, the shared text, the entries.
    const text msl(nv2a_smaa_msl_source(640, 480));
    const std::string m = msl.get();
    EXPECT_EQ(m.find(nv2a_smaa_msl_prelude), 0u);
    EXPECT_LT(m.find("SMAA_RT_METRICS float4"), m.find(nv2a_smaa_msl));
    EXPECT_EQ(m.size() - m.rfind(nv2a_smaa_msl_entry), strlen(nv2a_smaa_msl_entry));
    EXPECT_EQ(join("a", nullptr, "c", "d"), nullptr);
    const text j(join("a", "", "cd", "e"));
    EXPECT_STREQ(j.get(), "acde");
}

// The vertex and fragment halves of each pass: the version line, headers
// that differ only in their INCLUDE lines, then the same shared text.
TEST(SmaaSources, TheTwoHalvesDifferOnlyInTheirIncludeLines) {
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        const text v(nv2a_smaa_glsl_source(pass, 0)), f(nv2a_smaa_glsl_source(pass, 1));
        ASSERT_TRUE(v && f);
        const std::string vs = v.get(), fs = f.get();
        const size_t vat = vs.find(nv2a_smaa_glsl), fat = fs.find(nv2a_smaa_glsl);
        ASSERT_NE(vat, std::string::npos);
        ASSERT_NE(fat, std::string::npos);
        EXPECT_EQ(vs.compare(0, 18, "#version 330 core\n"), 0);
        std::istringstream vh(vs.substr(0, vat)), fh(fs.substr(0, fat));
        std::string a, b;
        int differ = 0, lines = 0;
        while (std::getline(vh, a) && std::getline(fh, b)) {
            ++lines;
            if (a == b) continue;
            ++differ;
            EXPECT_TRUE((a == "#define SMAA_INCLUDE_VS 1" && b == "#define SMAA_INCLUDE_VS 0") ||
                        (a == "#define SMAA_INCLUDE_PS 0" && b == "#define SMAA_INCLUDE_PS 1"))
                << a << " | " << b;
        }
        EXPECT_EQ(lines, 7);
        EXPECT_EQ(differ, 2);
    }
}

// ---- the MSL text against the GLSL text ----

std::vector<std::string> tokens_of(const std::string& source) {
    std::vector<std::string> out;
    std::istringstream in(source);
    std::string line;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] == '#') continue;  // the preprocessor's lines
        while (i < line.size()) {
            const char c = line[i];
            if (c == ' ' || c == '\t') {
                ++i;
            } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
                size_t e = i;
                while (e < line.size() &&
                       (std::isalnum(static_cast<unsigned char>(line[e])) || line[e] == '_' || line[e] == '.'))
                    ++e;
                out.push_back(line.substr(i, e - i));
                i = e;
            } else {
                out.push_back(std::string(1, c));
                ++i;
            }
        }
    }
    return out;
}

// The rewrites MSL needs, undone into one form for both texts: array
// parameters and thread pointers become "[]" before the name, out and inout
// parameters and thread references "&" before the type, smaa_step step.
std::vector<std::string> undone(std::vector<std::string> t, bool msl) {
    std::vector<std::string> out;
    for (size_t i = 0; i < t.size(); ++i) {
        if (msl && t[i] == "thread" && i + 3 < t.size() && (t[i + 2] == "&" || t[i + 2] == "*")) {
            out.push_back(t[i + 2] == "&" ? "&" : "[]");
            out.push_back(t[i + 1]);
            out.push_back(t[i + 3]);
            i += 3;
        } else if (!msl && (t[i] == "out" || t[i] == "inout") && i + 2 < t.size()) {
            // An out array is passed as a pointer, not by reference.
            const bool array = i + 3 < t.size() && t[i + 3] == "[";
            if (!array) out.push_back("&");
        } else if (!msl && i + 5 < t.size() && t[i + 2] == "[" && t[i + 4] == "]" &&
                   (t[i + 5] == "," || t[i + 5] == ")") && std::isalpha(static_cast<unsigned char>(t[i][0]))) {
            // T name [ N ] as a parameter
            out.push_back("[]");
            out.push_back(t[i]);
            out.push_back(t[i + 1]);
            i += 4;
        } else {
            out.push_back(msl && t[i] == "smaa_step" ? "step" : t[i]);
        }
    }
    return out;
}

// The functions of a text, by name and overload number: header tokens up
// to "{", and the whole.
struct function {
    std::vector<std::string> header, whole;
};
std::map<std::string, function> functions_of(const std::vector<std::string>& t) {
    std::map<std::string, function> out;
    std::map<std::string, int> seen;
    for (size_t i = 0; i + 2 < t.size(); ++i) {
        if (t[i + 1].compare(0, 4, "SMAA") != 0 || t[i + 2] != "(") continue;
        if (t[i] != "void" && t[i] != "float" && t[i] != "float2" && t[i] != "float4") continue;
        size_t open = i;
        while (open < t.size() && t[open] != "{" && t[open] != ";") ++open;
        if (open == t.size() || t[open] == ";") continue;
        int depth = 0;
        size_t end = open;
        for (; end < t.size(); ++end) {
            if (t[end] == "{") ++depth;
            if (t[end] == "}" && --depth == 0) break;
        }
        function f;
        f.header.assign(t.begin() + long(i), t.begin() + long(open));
        f.whole.assign(t.begin() + long(i), t.begin() + long(end) + 1);
        out[t[i + 1] + "#" + std::to_string(seen[t[i + 1]]++)] = f;
        i = end;
    }
    return out;
}

std::string joined(const std::vector<std::string>& t) {
    std::string s;
    for (const std::string& x : t) s += x + " ";
    return s;
}

TEST(SmaaSources, TheMslTextIsTheGlslTextWithOnlyItsListedRewrites) {
    const auto glsl = functions_of(undone(tokens_of(nv2a_smaa_glsl), false));
    const auto msl = functions_of(undone(tokens_of(nv2a_smaa_msl), true));
    ASSERT_EQ(glsl.size(), msl.size());
    EXPECT_GE(glsl.size(), 20u);
    // The four-component conditional move written per component, the
    // weights with the corner patterns' temporaries, the search length read
    // with nearest filtering.
    const std::string by_signature[] = {"SMAAMovc#1", "SMAABlendingWeightCalculationPS#0", "SMAASearchLength#0"};
    for (const auto& [name, g] : glsl) {
        SCOPED_TRACE(name);
        const auto m = msl.find(name);
        ASSERT_NE(m, msl.end());
        bool signature_only = false;
        for (const std::string& s : by_signature) signature_only |= s == name;
        if (signature_only) {
            EXPECT_EQ(joined(g.header), joined(m->second.header));
            EXPECT_NE(joined(g.whole), joined(m->second.whole)) << "one of the rewrites MSL needs";
        } else {
            EXPECT_EQ(joined(g.whole), joined(m->second.whole));
        }
    }
    // The rewrites are there before undoing them.
    const std::string raw = nv2a_smaa_msl;
    EXPECT_NE(raw.find("thread float4* offset"), std::string::npos);
    EXPECT_NE(raw.find("thread float2& e)"), std::string::npos);
    EXPECT_NE(raw.find("smaa_step(0.9, d.zw)"), std::string::npos);
    EXPECT_NE(raw.find("SMAASampleLevelZeroPoint(searchTex"), std::string::npos);
}

TEST(SmaaSources, TheMslLibraryDeclaresItsEntriesAndNoGlsl) {
    const text msl(nv2a_smaa_msl_source(640, 480));
    const std::string m = msl.get();
    int depth = 0, lowest = 0;
    for (const char c : m) {
        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        lowest = std::min(lowest, depth);
    }
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(lowest, 0);
    for (const char* entry : {
             "vertex SmaaV smaa_edge_v(uint v [[vertex_id]])",
             "vertex SmaaV smaa_weight_v(uint v [[vertex_id]])",
             "vertex SmaaV smaa_blend_v(uint v [[vertex_id]])",
             "fragment float4 smaa_edge_f(SmaaV in [[stage_in]], texture2d<float> colorTex [[texture(0)]])",
             "fragment float4 smaa_weight_f(SmaaV in [[stage_in]], texture2d<float> edgesTex [[texture(0)]], "
             "texture2d<float> areaTex [[texture(1)]], texture2d<float> searchTex [[texture(2)]])",
             "fragment float4 smaa_blend_f(SmaaV in [[stage_in]], texture2d<float> colorTex [[texture(0)]], "
             "texture2d<float> blendTex [[texture(1)]])",
             "out.uv = float2(p.x, 1.0 - p.y);",
         })
        EXPECT_NE(m.find(entry), std::string::npos) << entry;
    std::istringstream in(m);
    std::string line;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        EXPECT_NE(line.compare(0, 8, "uniform "), 0);
        EXPECT_NE(line.compare(0, 3, "in "), 0);
        EXPECT_NE(line.compare(0, 4, "out "), 0);
        EXPECT_EQ(line.find("#version"), std::string::npos);
        EXPECT_EQ(line.find("sampler2D"), std::string::npos);
        for (size_t at = line.find("texture("); at != std::string::npos; at = line.find("texture(", at + 1))
            EXPECT_TRUE(at > 0 && (line[at - 1] == '[' || line[at - 1] == '_')) << "a GLSL texture( call";
    }
}

// ---- the lookup images by the algorithm's properties ----

// The area image's two values at texel (x, y) of subsample block 0.
struct rg {
    int r, g;
};
rg area_at(int x, int y) {
    const uint8_t* p = nv2a_smaa_area() + (size_t(y) * k_nv2a_smaa_area_width + size_t(x)) * 2;
    return {p[0], p[1]};
}
// Orthogonal cells: crossing edges e1 (left or top end) and e2 (the other)
// of 0 none, 1 far side, 3 near side, 4 both; texel (i, j) the square roots
// of the distances to the two ends.
rg ortho(int e1, int e2, int i, int j) { return area_at(16 * e1 + i, 16 * e2 + j); }
// Diagonal cells: the ends' patterns 0-3, distances (i, j).
rg diag(int e1, int e2, int i, int j) { return area_at(80 + 20 * e1 + i, 20 * e2 + j); }

TEST(SmaaSources, TheAreaImageHasTheSymmetriesOfItsPatterns) {
    EXPECT_EQ(k_nv2a_smaa_area_bytes, 179200u);
    EXPECT_EQ(k_nv2a_smaa_area_width * 2, 320u);
    EXPECT_EQ(k_nv2a_smaa_search_bytes, 1024u);
    EXPECT_EQ(k_nv2a_smaa_search_width, 64u);
    const int across[5] = {0, 3, 2, 1, 4};  // each crossing edge to the other side
    int nonzero = 0;
    for (int e1 : {0, 1, 3, 4})
        for (int e2 : {0, 1, 3, 4})
            for (int j = 0; j < 16; ++j)
                for (int i = 0; i < 16; ++i) {
                    const rg a = ortho(e1, e2, i, j);
                    nonzero += a.r + a.g > 0;
                    if (e1 == 0 && e2 == 0) {
                        ASSERT_EQ(a.r + a.g, 0) << "a straight edge is not blended: " << i << "," << j;
                    }
                    const rg ends = ortho(e2, e1, j, i);
                    ASSERT_EQ(a.r, ends.r) << e1 << e2 << " " << i << "," << j << " mirrored end for end";
                    ASSERT_EQ(a.g, ends.g) << e1 << e2 << " " << i << "," << j << " mirrored end for end";
                    const rg sides = ortho(across[e1], across[e2], i, j);
                    ASSERT_EQ(a.r, sides.g) << e1 << e2 << " " << i << "," << j << " mirrored across";
                    ASSERT_EQ(a.g, sides.r) << e1 << e2 << " " << i << "," << j << " mirrored across";
                }
    EXPECT_GT(nonzero, 1000);
    const int diag_across[4] = {0, 2, 1, 3};
    for (int e1 = 0; e1 < 4; ++e1)
        for (int e2 = 0; e2 < 4; ++e2)
            for (int j = 0; j < 20; ++j)
                for (int i = 0; i < 20; ++i) {
                    const rg a = diag(e1, e2, i, j), ends = diag(e2, e1, j, i);
                    const rg sides = diag(diag_across[e1], diag_across[e2], i, j);
                    ASSERT_TRUE(a.r == ends.r && a.g == ends.g) << e1 << e2 << " " << i << "," << j;
                    ASSERT_TRUE(a.r == sides.g && a.g == sides.r) << e1 << e2 << " " << i << "," << j;
                    ASSERT_GT(a.r + a.g, 0) << "a diagonal run is always blended";
                }
}

// An L: one crossing edge at the left end. Its line leaves the edge at that
// end and meets it halfway, so along the edge the near pixel's area falls
// off with the distance from the crossing edge, and none is on the far side.
TEST(SmaaSources, AnLShapesAreaFallsOffWithTheDistanceFromItsCrossingEdge) {
    for (int j = 1; j < 16; ++j) {
        SCOPED_TRACE(j);
        EXPECT_GT(ortho(3, 0, 0, j).r, j < 4 ? 0 : 100) << "nearly half a pixel's height at the crossing edge";
        int last = 256;
        for (int i = 0; i < 16; ++i) {
            const rg a = ortho(3, 0, i, j);
            EXPECT_LE(a.r, last) << i;
            EXPECT_EQ(a.g, 0) << i;
            last = a.r;
        }
        EXPECT_EQ(ortho(3, 0, 15, j).r, 0) << "past the middle the line lies on the edge";
    }
}

// The search image: a bilinear fetch of four edges (3/4 the nearer pixel
// across, 7/8 the edge's own row) as 32nds: 21 the nearer pixel's edge,
// 7 the farther one's, 3 and 1 those of the other row.
TEST(SmaaSources, TheSearchImageAnswersEachFetchedPair) {
    const uint8_t* s = nv2a_smaa_search();
    auto at = [&](int fetched_along, int fetched_across, bool right) {
        const int iy = 32 - fetched_along, ix = right ? 33 + fetched_across : fetched_across;
        return s[size_t(iy) * 64 + size_t(ix)];
    };
    // Without the nearer pixel's edge nothing is left of the run: every
    // row below 21/32, where the image ends in zeros for the clamp.
    for (int iy = 12; iy < 16; ++iy)
        for (int ix = 0; ix < 64; ++ix) EXPECT_EQ(s[iy * 64 + ix], 0) << ix << "," << iy;
    for (bool right : {false, true}) {
        SCOPED_TRACE(right ? "right" : "left");
        EXPECT_EQ(at(21 + 7, 0, right), 254) << "both pixels on the edge, nothing crossing";
        EXPECT_EQ(at(21, 0, right), 127) << "only the nearer one";
        EXPECT_EQ(at(21 + 7 + 3 + 1, 0, right), 254) << "the other row's edges do not matter";
        EXPECT_EQ(at(21 + 7, 7, right), right ? 127 : 254) << "a crossing at the farther pixel's own side";
        EXPECT_EQ(at(21 + 7, 21, right), right ? 0 : 127) << "a crossing at the nearer pixel's own side";
    }
}

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(SmaaSources, TheGeneratorGivesTheSameBytesEveryRun) {
    const std::string dir = testing::TempDir();
    std::string out[2];
    for (int run = 0; run < 2; ++run) {
        const std::string path = dir + "/smaa_data_" + std::to_string(run) + ".cpp";
        const std::string command =
            std::string("'") + VLYN_MAKE_SMAA_TABLES + "' '" + VLYN_SMAA_TEXT + "' '" + path + "'";
        ASSERT_EQ(system(command.c_str()), 0) << command;
        out[run] = file_bytes(path);
        std::remove(path.c_str());
    }
    EXPECT_GT(out[0].size(), 400000u);
    EXPECT_EQ(out[0], out[1]);
    // The build tree's own copy is the same again.
    EXPECT_EQ(out[0], file_bytes(VLYN_SMAA_DATA));
}

}  // namespace
