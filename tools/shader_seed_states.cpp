#include "tools/shader_seed_states.h"

#include "tools/sc_records.h"
#include "tools/vpasm.h"

#include "scene_texts.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

uint32_t fnv32(const std::string& bytes) {
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

void put32(std::string& block, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) block[at + size_t(i)] = char(v >> (8 * i));
}

// The combiner block: input and output words of the stages at 0, 32, 64
// and 96, the factors at 128 and 160, the control word at 192, the final
// combiner words at 196 and 200, the final factors at 204 and 208, the
// per-stage bytes from 212. Its hash runs with the factors cleared, the
// uniforms that are not part of a program.
std::string combiner(uint32_t rgb_in0, uint32_t rgb_out0, uint32_t stages, uint32_t final0, uint32_t final1,
                     uint8_t tex0_bound) {
    std::string b(252, '\0');
    put32(b, 0, rgb_in0);
    put32(b, 64, rgb_out0);
    put32(b, 192, stages);
    put32(b, 196, final0);
    put32(b, 200, final1);
    b[212] = char(tex0_bound);
    return b;
}

// The fixed-function state: the attribute mask (16 bits), texture-matrix
// bits, diffuse, specular, lighting, normal, colour material, light flags,
// fog mode, light kinds (16 bits), texgen [16], texgen normalise, a spare.
std::string fixed_function(uint16_t attributes, bool diffuse, bool lighting, uint16_t light_kinds) {
    std::string b(30, '\0');
    b[0] = char(attributes);
    b[1] = char(attributes >> 8);
    b[3] = diffuse ? 1 : 0;
    b[5] = lighting ? 1 : 0;
    b[6] = lighting ? 1 : 0;  // lighting reads the normal
    b[10] = char(light_kinds);
    b[11] = char(light_kinds >> 8);
    return b;
}

std::string words_of(const std::string& text) {
    std::vector<uint32_t> words;
    std::string error;
    if (!vpasm(text, &words, &error)) throw std::runtime_error("vpasm: " + error);
    std::string out;
    for (uint32_t w : words) out += sc_records::le(w, 4);
    return out;
}

// The transform programs a scene text loads: the rest of each "program"
// line after its subchannel and method, as the scene builder reads it.
std::vector<std::string> scene_programs(const char* scene, const char* name) {
    std::vector<std::string> out;
    std::istringstream lines(scene);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream tokens(line.substr(0, line.find('#')));
        std::string what, subchannel, method, text;
        if (!(tokens >> what) || what != "program") continue;
        tokens >> subchannel >> method;
        std::getline(tokens, text);
        const size_t start = text.find_first_not_of(" \t");
        if (start != std::string::npos) out.push_back(text.substr(start));
    }
    if (out.empty()) throw std::runtime_error(std::string(name) + " loads no transform program");
    return out;
}

}  // namespace

std::vector<seed_state> title_seed_states() {
    using sc_records::recipe;
    const uint32_t opaque = recipe(false, 0xF, 0, 0), colour_only = recipe(false, 0xE, 0, 0),
                   alpha_blend = recipe(true, 0xF, 0x302, 0x303), additive = recipe(true, 0xE, 1, 1);
    // The batches scene's combiner: texture 0 times diffuse into R0, one
    // stage; and the pass-through of the diffuse colour.
    const std::string textured = combiner(0x08040000, 0x00000C00, 1, 0x0000000C, 0x00001C80, 1);
    const std::string diffuse = combiner(0x04200000, 0x00000C00, 1, 0x0000000C, 0x00001C80, 0);
    const std::string programs[] = {
        "DP4 oPos.x, v0, c[0]; DP4 oPos.y, v0, c[1]; DP4 oPos.z, v0, c[2]; DP4 oPos.w, v0, c[3]\n"
        "MOV oD0, v3; MOV oT0.xy, v9 END",
        "DP4 oPos.x, v0, c[0]; DP4 oPos.y, v0, c[1]; DP4 oPos.z, v0, c[2]; DP4 oPos.w, v0, c[3]\n"
        "DP3 R0.x, v2, c[4] + RSQ R1.x, c[4].w\nLIT R2, R0\nMUL oD0, R2.y, c[6] END",
        "MOV oPos, v0; MOV oD0, v3 END",
    };
    std::vector<seed_state> out;
    auto add = [&](int kind, const std::string& text, const std::string& vertex, const std::string& comb,
                   std::vector<uint32_t> recipes) {
        seed_state s{kind, text, vertex, comb, 0, std::move(recipes)};
        // The graphics core's key: the combiner hash plus the vertex side's
        // hash times the FNV prime; fixed-function keys carry a constant.
        const uint32_t h = fnv32(comb), v = fnv32(vertex);
        s.state_id = kind == 1 ? h + v * 16777619u : h + v * 16777619u + 0xB1BD2C35u;
        out.push_back(std::move(s));
    };
    for (const std::string& p : programs) {
        const std::string words = words_of(p);
        add(1, p, words, textured, {opaque, alpha_blend});
        add(1, p, words, diffuse, {opaque});
    }
    // The batches scene's own state: the program it loads, taken from the
    // scene itself so that the two cannot drift apart, with its combiner,
    // drawn without blending.
    for (const std::string& p : scene_programs(k_batches_scene_text, "tools/scenes/batches.txt"))
        add(1, p, words_of(p), textured, {opaque});
    const std::string ff[] = {fixed_function(0x0001, false, false, 0), fixed_function(0x0209, true, false, 0),
                              fixed_function(0x020D, true, true, 0x0001)};
    add(2, "", ff[0], diffuse, {opaque});
    add(2, "", ff[1], textured, {opaque, alpha_blend, additive, colour_only});
    add(2, "", ff[1], diffuse, {alpha_blend});
    add(2, "", ff[2], textured, {opaque, additive});
    return out;
}

std::string title_seed_bytes(const std::vector<seed_state>& states) {
    using namespace sc_records;
    std::string out;
    std::set<uint32_t> vertices;
    for (const seed_state& s : states) {
        const uint32_t vid = vertex_id(s.kind, s.vertex_bytes);
        if (vertices.insert(vid).second) out += vvs1(s.kind, s.vertex_bytes);
        out += vps1(s.state_id, vid, s.combiner_bytes);
        for (uint32_t r : s.recipes) out += vlb1(s.state_id, r);
    }
    return out;
}

namespace {

uint32_t get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(uint8_t(b[at + size_t(i)])) << (8 * i);
    return v;
}

}  // namespace

std::string title_seed_from_states_file(const std::string& file) {
    using namespace sc_records;
    struct vertex_side {
        int kind;
        std::string bytes;
    };
    struct pixel_side {
        uint32_t state, vertex;
        std::string bytes;
    };
    std::map<uint32_t, vertex_side> vertices;
    std::vector<pixel_side> pixels;
    std::map<uint32_t, std::vector<uint32_t>> links;
    auto fault = [](const std::string& what, size_t at) {
        return std::runtime_error("states file: " + what + " at byte " + std::to_string(at));
    };
    for (size_t at = 0; at < file.size();) {
        if (file.size() - at < 16) throw fault("a cut record", at);
        const std::string magic = file.substr(at, 4);
        if (magic == "VLB1") {
            const uint32_t state = get32(file, at + 4), r = get32(file, at + 8);
            std::vector<uint32_t>& list = links[state];
            if (std::find(list.begin(), list.end(), r) == list.end() && list.size() < 4) list.push_back(r);
            at += 12;
            continue;
        }
        const uint32_t id = get32(file, at + 4), second = get32(file, at + 8), length = get32(file, at + 12);
        if (length > file.size() - at - 16) throw fault("a cut record", at);
        const std::string bytes = file.substr(at + 16, length);
        if (magic == "VVS1") {
            const int kind = int(second);
            const bool fits = kind == 1 ? length > 0 && length % 16 == 0 && length <= 2176 : kind == 2 && length == 30;
            if (!fits) throw fault("a vertex state out of the format's limits", at);
            if (vertex_id(kind, bytes) != id) throw fault("a vertex state under a wrong id", at);
            vertices.emplace(id, vertex_side{kind, bytes});
        } else if (magic == "VPS1") {
            if (id == 0 || length != 252) throw fault("a pixel state out of the format's limits", at);
            if (!vertices.count(second)) throw fault("a pixel state before its vertex state", at);
            bool known = false;
            for (const pixel_side& p : pixels) known = known || p.state == id;
            if (!known) pixels.push_back({id, second, bytes});
        } else {
            throw fault("an unknown record", at);
        }
        at += 16 + length;
    }
    if (pixels.empty()) throw std::runtime_error("states file: no state recorded");
    std::string out;
    std::set<uint32_t> written;
    for (const pixel_side& p : pixels) {
        const vertex_side& v = vertices.at(p.vertex);
        if (written.insert(p.vertex).second) out += vvs1(v.kind, v.bytes);
        out += vps1(p.state, p.vertex, p.bytes);
        std::vector<uint32_t> list = links[p.state];
        if (list.empty()) list.push_back(recipe(false, 0xF, 0, 0));
        for (uint32_t r : list) out += vlb1(p.state, r);
    }
    return out;
}
