// The tests' own writer of the shader cache's records, kept apart from the
// cache's: a fault shared by both could not show.
#pragma once

#include <cstdint>
#include <string>

namespace sc_test {

inline uint64_t fnv64(const std::string& bytes, uint64_t h = 0xcbf29ce484222325ull) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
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

inline std::string vns1(const std::string& text) { return "VNS1" + le(fnv64(text), 8) + le(text.size(), 4) + text; }
inline std::string vnp1(uint64_t k, uint64_t hv, uint64_t hf) { return "VNP1" + le(k, 8) + le(hv, 8) + le(hf, 8); }
inline std::string vnp1(const std::string& vertex, const std::string& fragment) {
    return vnp1(key(vertex, fragment), fnv64(vertex), fnv64(fragment));
}
// A whole program with both of its texts.
inline std::string program(const std::string& vertex, const std::string& fragment) {
    return vns1(vertex) + vns1(fragment) + vnp1(vertex, fragment);
}
inline std::string vnr1(uint64_t k, uint32_t recipe) { return "VNR1" + le(k, 8) + le(recipe, 4); }
inline std::string vnb2(uint64_t k, int32_t format, const std::string& blob) {
    return "VNB2" + le(k, 8) + le(uint32_t(format), 4) + le(blob.size(), 4) + le(fnv64(blob), 8) + blob;
}
inline std::string vnbx(uint64_t k) { return "VNBX" + le(k, 8); }

inline uint32_t vertex_id(int kind, const std::string& bytes) {
    return uint32_t(fnv64(bytes, 0xcbf29ce484222325ull ^ uint64_t(kind)));
}
inline std::string vvs1(int kind, const std::string& bytes) {
    return "VVS1" + le(vertex_id(kind, bytes), 4) + le(uint32_t(kind), 4) + le(bytes.size(), 4) + bytes;
}
inline std::string vvs1_id(uint32_t id, int kind, const std::string& bytes) {
    return "VVS1" + le(id, 4) + le(uint32_t(kind), 4) + le(bytes.size(), 4) + bytes;
}
inline std::string vps1(uint32_t state, uint32_t vertex, const std::string& bytes) {
    return "VPS1" + le(state, 4) + le(vertex, 4) + le(bytes.size(), 4) + bytes;
}
inline std::string vlb1(uint32_t state, uint32_t recipe) { return "VLB1" + le(state, 4) + le(recipe, 4); }

}  // namespace sc_test

#include "tests/support/capture.h"
#include "tests/support/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace sc_test {

inline std::string bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}
// How often a record's magic starts a record of the file, walking it with
// the tests' own idea of the records' lengths.
inline int count_records(const std::string& file, const std::string& magic) {
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--) v = v << 8 | uint8_t(file[at + size_t(i)]);
        return v;
    };
    int n = 0;
    for (size_t at = 0; at + 4 <= file.size();) {
        const std::string m = file.substr(at, 4);
        if (m == magic) n++;
        if (m == "VNS1")
            at += 16 + u32(at + 12);
        else if (m == "VNP1")
            at += 28;
        else if (m == "VNR1")
            at += 16;
        else if (m == "VNB2")
            at += 28 + u32(at + 16);
        else if (m == "VNBX")
            at += 12;
        else if (m == "VVS1" || m == "VPS1")
            at += 16 + u32(at + 12);
        else if (m == "VLB1")
            at += 12;
        else
            return -1;
    }
    return n;
}

}  // namespace sc_test
