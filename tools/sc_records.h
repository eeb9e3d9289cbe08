// A small writer of the shader cache's record files for fixtures (the
// built-in seed, fuzz seeds). The fixture writers stand apart from the
// engine's layers, so they carry their own records and hash.
#pragma once

#include <cstdint>
#include <string>

namespace sc_records {

inline uint64_t fnv64(const std::string& bytes, uint64_t h = 0xcbf29ce484222325ull) {
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}
inline std::string le(uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; i++) out += char((v >> (8 * i)) & 0xFF);
    return out;
}
inline uint64_t key(const std::string& vertex, const std::string& fragment) {
    const uint64_t k = fnv64(le(fnv64(vertex), 8) + le(fnv64(fragment), 8));
    return k < 2 ? 1 : k;
}
// The vertex-state id: FNV-1a's low half with the kind in the basis.
inline uint32_t vertex_id(int kind, const std::string& bytes) {
    return uint32_t(fnv64(bytes, 0xcbf29ce484222325ull ^ uint64_t(kind)));
}

inline std::string vns1(const std::string& text) { return "VNS1" + le(fnv64(text), 8) + le(text.size(), 4) + text; }
inline std::string vnp1(const std::string& vertex, const std::string& fragment) {
    return "VNP1" + le(key(vertex, fragment), 8) + le(fnv64(vertex), 8) + le(fnv64(fragment), 8);
}
inline std::string vnr1(uint64_t k, uint32_t recipe) { return "VNR1" + le(k, 8) + le(recipe, 4); }
inline std::string vnb2(uint64_t k, int32_t format, const std::string& blob) {
    return "VNB2" + le(k, 8) + le(uint32_t(format), 4) + le(blob.size(), 4) + le(fnv64(blob), 8) + blob;
}
inline std::string vnbx(uint64_t k) { return "VNBX" + le(k, 8); }
inline std::string vvs1(int kind, const std::string& bytes) {
    return "VVS1" + le(vertex_id(kind, bytes), 4) + le(uint32_t(kind), 4) + le(bytes.size(), 4) + bytes;
}
inline std::string vps1(uint32_t state, uint32_t vertex, const std::string& bytes) {
    return "VPS1" + le(state, 4) + le(vertex, 4) + le(bytes.size(), 4) + bytes;
}
inline std::string vlb1(uint32_t state, uint32_t recipe) { return "VLB1" + le(state, 4) + le(recipe, 4); }

// A pipeline recipe: blending with its source and destination factors,
// and the red, green, blue, alpha writes (bits 30 to 27).
inline uint32_t recipe(bool blend, unsigned rgba_mask, uint32_t src, uint32_t dst) {
    uint32_t v = (rgba_mask & 0xF) << 27;
    if (blend) v |= 1u << 31 | (src & 0xFFF) << 12 | (dst & 0xFFF);
    return v;
}

}  // namespace sc_records
