// What the Metal back end and its MSL texts agree on, for the tests that
// compile the texts (tests/support/msl_check.h): the uniform structures laid
// out as the back end writes its staging blocks (every row's offset, the
// attribute table's fields), as C++ checks compiled after a text; and the
// buffers, textures and samplers each entry point may declare, which are
// what the back end's draws, clears, blits and SMAA passes bind. A text
// that declares another binding (a wrong index, a wrong type) would draw
// nothing on a device.
#pragma once

#include "gpu/nv2a_uniforms.h"
#include "host/metal/msl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace msl_texts {

// static_asserts of the structures a text declares: Nv2aVU and Nv2aFU with
// each row at the offset the back end writes it to, Nv2aAttrTable as the
// back end fills it; empty when it declares none of them.
inline std::string layout_checks(const std::string& text) {
    std::string out;
    const auto assert_that = [&](const std::string& what, const std::string& expression) {
        out += "static_assert(" + expression + ", \"" + what + "\");\n";
    };
    for (int stage = 0; stage < 2; stage++) {
        const char* name = stage ? "Nv2aFU" : "Nv2aVU";
        if (text.find(std::string("struct ") + name + " {") == std::string::npos) continue;
        const std::string size = std::to_string(nv2a_uniform_msl_struct_size(stage));
        assert_that(std::string(name) + " is " + size + " bytes", std::string("sizeof(") + name + ") == " + size);
        for (uint32_t id = 1; id < k_nv2a_uniforms; id++) {
            uint32_t offset = 0;
            int32_t stride = 0;
            if (nv2a_uniform_desc[id].stage != stage || !nv2a_uniform_msl_offset(id, &offset, &stride)) continue;
            const std::string row = nv2a_uniform_desc[id].name;
            assert_that(row + " at " + std::to_string(offset),
                        std::string("__builtin_offsetof(") + name + ", " + row + ") == " + std::to_string(offset));
        }
    }
    if (text.find("struct Nv2aAttrTable {") != std::string::npos) {
        assert_that("the attribute table is 336 bytes", "sizeof(Nv2aAttrTable) == 336");
        const std::pair<const char*, int> fields[] = {{"stride", 0}, {"mask", 4}, {"off", 16}, {"value", 80}};
        for (const auto& [field, offset] : fields)
            assert_that(std::string(field) + " at " + std::to_string(offset),
                        std::string("__builtin_offsetof(Nv2aAttrTable, ") + field + ") == " + std::to_string(offset));
    }
    return out;
}

struct binding {
    const char* function;  // the entry point
    host_msl_binding kind;
    uint32_t index;
    const char* type;  // as the stand-in reads it
    uint64_t size;     // a reference's bytes
};

// What the back end binds for each entry point it makes pipelines of.
inline std::vector<binding> bound_by_the_back_end() {
    std::vector<binding> b = {
        // A draw: vertices, constants, the vertex uniforms and the
        // attribute table; the fragment uniforms and four texture stages.
        {"nv2a_vsh_main", host_msl_binding::buffer, 0, "float*", 0},
        {"nv2a_vsh_main", host_msl_binding::buffer, 1, "float4*", 0},
        {"nv2a_vsh_main", host_msl_binding::buffer, 2, "Nv2aVU&", nv2a_uniform_msl_struct_size(0)},
        {"nv2a_vsh_main", host_msl_binding::buffer, 3, "Nv2aAttrTable&", 336},
        {"nv2a_psh_main", host_msl_binding::buffer, 0, "Nv2aFU&", nv2a_uniform_msl_struct_size(1)},
        // A drawn clear: its colour and depth, 32 bytes inline.
        {"nv_clear_f", host_msl_binding::buffer, 0, "ClearIn&", 32},
        // The present blit.
        {"nv_blit_f", host_msl_binding::texture, 0, "texture2d<float>", 0},
        {"nv_blit_f", host_msl_binding::sampler, 0, "sampler", 0},
        // SMAA's passes: the frame, edges, area and search images.
        {"smaa_edge_f", host_msl_binding::texture, 0, "texture2d<float>", 0},
        {"smaa_weight_f", host_msl_binding::texture, 0, "texture2d<float>", 0},
        {"smaa_weight_f", host_msl_binding::texture, 1, "texture2d<float>", 0},
        {"smaa_weight_f", host_msl_binding::texture, 2, "texture2d<float>", 0},
        {"smaa_blend_f", host_msl_binding::texture, 0, "texture2d<float>", 0},
        {"smaa_blend_f", host_msl_binding::texture, 1, "texture2d<float>", 0},
    };
    for (uint32_t i = 0; i < 4; i++) {
        b.push_back({"nv2a_psh_main", host_msl_binding::texture, i, "texture2d<float>", 0});
        b.push_back({"nv2a_psh_main", host_msl_binding::sampler, i, "sampler", 0});
    }
    return b;
}

inline const char* kind_name(host_msl_binding k) {
    return k == host_msl_binding::buffer ? "buffer" : k == host_msl_binding::texture ? "texture" : "sampler";
}

// What is wrong with the entry points of a text as the stand-in reads them:
// one the back end makes no pipeline of, or a declared binding the back end
// does not bind (index, type or size); empty when nothing is.
inline std::string binding_fault(const std::string& text) {
    std::vector<host_msl_entry> entries;
    std::string error;
    if (!host_msl_read(text, &entries, &error)) return "the stand-in cannot read it: " + error;
    if (entries.empty()) return "no entry point";
    static const std::vector<binding> k_bound = bound_by_the_back_end();
    static const char* const k_functions[] = {"nv2a_vsh_main", "nv2a_psh_main", "nv_clear_v",   "nv_clear_f",
                                              "nv_blit_v",     "nv_blit_f",     "smaa_edge_v",  "smaa_edge_f",
                                              "smaa_weight_v", "smaa_weight_f", "smaa_blend_v", "smaa_blend_f"};
    std::string out;
    for (const host_msl_entry& e : entries) {
        bool known = false;
        for (const char* f : k_functions) known = known || e.name == f;
        if (!known) out += e.name + ": no pipeline of the back end's takes it\n";
        for (const host_msl_argument& a : e.arguments) {
            bool found = false;
            for (const binding& b : k_bound)
                found = found || (e.name == b.function && a.binding == b.kind && a.index == b.index &&
                                  a.type == b.type && a.size == b.size);
            if (!found)
                out += e.name + ": " + a.name + " (" + a.type + ", " + std::to_string(a.size) + " bytes) at [[" +
                       kind_name(a.binding) + "(" + std::to_string(a.index) + ")]] is not what the back end binds\n";
        }
    }
    return out;
}

}  // namespace msl_texts
