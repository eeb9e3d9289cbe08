// The tests' writer of the shader cache's records: the fixtures' own
// (tools/sc_records.h), kept apart from the cache's, so that a fault
// shared by both could not hide; and what the tests read files with.
#pragma once

#include "tools/sc_records.h"

#include <cstdint>
#include <string>

namespace sc_test {

using namespace sc_records;
using sc_records::vnp1;

inline std::string vnp1(uint64_t k, uint64_t hv, uint64_t hf) { return "VNP1" + le(k, 8) + le(hv, 8) + le(hf, 8); }
// A whole program with both of its texts.
inline std::string program(const std::string& vertex, const std::string& fragment) {
    return vns1(vertex) + vns1(fragment) + vnp1(vertex, fragment);
}
inline std::string vvs1_id(uint32_t id, int kind, const std::string& bytes) {
    return "VVS1" + le(id, 4) + le(uint32_t(kind), 4) + le(bytes.size(), 4) + bytes;
}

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
