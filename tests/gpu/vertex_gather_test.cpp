// The vertex stages of a draw: conversion of every attribute type with its
// single-precision multipliers at odd strides and unaligned addresses, the
// inline layout, the quad and quad-strip expansions seen on converted
// positions, the sticky attributes (real division, carried into the next
// batch, off by switch, skipped where the read would leave memory), the
// range check that keeps every array read inside guest RAM or the
// contiguous window, an unread attribute never touched, and the conversion
// buffer's cap.
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "gpu/backend_choice.h"
#include "gpu/kelvin_state.h"
#include "gpu/vertex_gather.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/child.h"
#include "tests/support/recording_gfx.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace {

using gpu_test::space;

// A clean batch: no arrays, no inline words, attributes (0, 0, 0, 1).
void fresh_batch() {
    memset(S.arrays, 0, sizeof S.arrays);
    for (auto& a : S.attr) {
        a[0] = a[1] = a[2] = 0;
        a[3] = nv2a_float_word(1.0f);
    }
    S.inline_count = 0;
    S.index_count = 0;
    G = nullptr;
}

void set_array(uint32_t i, uint32_t offset, uint32_t type, uint32_t size, uint32_t stride) {
    S.arrays[i].offset = offset;
    S.arrays[i].type = type;
    S.arrays[i].size = size;
    S.arrays[i].stride = stride;
}

// Guest bytes at a guest address.
void put_bytes(uint32_t at, const void* bytes, size_t n) { memcpy(xbox_GetMemoryOffset() + at, bytes, n); }
void put_float(uint32_t at, float f) { put_bytes(at, &f, 4); }

float attr(uint32_t i, int c) { return nv2a_word_float(S.attr[i][c]); }

// Places used in guest RAM (the test title leaves them free).
constexpr uint32_t k_positions = 0x03000000;
constexpr uint32_t k_colours = 0x03100000;

TEST(VertexConvert, EveryTypeWithItsMultipliersAtOddStridesAndAddresses) {
    struct row {
        uint8_t type, size;
        std::vector<uint8_t> bytes;
        float want[4];
    };
    const auto f32 = [](std::initializer_list<float> fs) {
        std::vector<uint8_t> b;
        for (float f : fs) {
            uint8_t w[4];
            memcpy(w, &f, 4);
            b.insert(b.end(), w, w + 4);
        }
        return b;
    };
    const auto word = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    const float r255 = 0.003921569f, r32767 = 3.051851e-5f, r1023 = 0.0009775171f, r511 = 0.0019569471f;
    const row rows[] = {
        // D3DCOLOR: memory order B, G, R, A; the size is not consulted.
        {0, 1, {0x10, 0x20, 0x30, 0x40}, {0x30 * r255, 0x20 * r255, 0x10 * r255, 0x40 * r255}},
        // Signed 16-bit normalised; size 2 keeps z 0 and w 1.
        {1, 2, {0xFF, 0x7F, 0x00, 0x80}, {32767 * r32767, -32768 * r32767, 0, 1}},
        {2, 3, f32({1.5f, -2.0f, 1e30f}), {1.5f, -2.0f, 1e30f, 1}},
        // Size 6 is clamped to 4: the fifth float is not read.
        {2, 6, f32({1, 2, 3, 4, 5, 6}), {1, 2, 3, 4}},
        {3, 4, {1, 2, 3, 4}, {0, 0, 0, 1}},
        {4, 3, {0, 128, 255, 9}, {0, 128 * r255, 255 * r255, 1}},
        {5, 4, {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F}, {1, -1, -32768, 32767}},
        // Packed 11/11/10: x and y over 1023, z over 511, w 1.
        {6, 3, word(0x000003FF), {1023 * r1023, 0, 0, 1}},
        {6, 3, word(0x00000400), {-1024 * r1023, 0, 0, 1}},
        {6, 3, word(0x000007FF), {-1 * r1023, 0, 0, 1}},
        {6, 3, word(0xFFC00000), {0, 0, -1 * r511, 1}},
        {6, 3, word(0x003FF800), {0, -1 * r1023, 0, 1}},
        {7, 4, {1, 2, 3, 4}, {0, 0, 0, 1}},
        // Size 0 leaves the default.
        {2, 0, f32({7}), {0, 0, 0, 1}},
    };
    for (const row& r : rows) {
        for (uint32_t misalign : {1u, 3u}) {
            // Vertex 2 at an odd stride and an unaligned start, as the
            // second record: the first keeps its slot, and nothing is
            // written past the second's four floats.
            const uint32_t stride = 29;
            std::vector<uint8_t> buffer(misalign + 3 * stride + 64, 0xEE);
            uint8_t* data = buffer.data() + misalign;
            memcpy(data + 2 * stride, r.bytes.data(), r.bytes.size());
            const float marker = 42.0f;
            const vtx_array arrays[2] = {{reinterpret_cast<const uint8_t*>(&marker), 0, 2, 1, 1},
                                         {data, stride, r.type, r.size, 0}};
            float out[12];
            for (float& f : out) f = -7.0f;
            vtx_convert(arrays, 2, 2, out);
            EXPECT_EQ(out[0], 42.0f);
            EXPECT_EQ(out[3], 1.0f);
            for (int c = 0; c < 4; c++)
                EXPECT_EQ(out[4 + c], r.want[c])
                    << "type " << int(r.type) << " size " << int(r.size) << " component " << c;
            for (int c = 8; c < 12; c++) EXPECT_EQ(out[c], -7.0f) << "type " << int(r.type) << " size " << int(r.size);
        }
    }
    // The reciprocals are those of single precision.
    EXPECT_EQ(1.0f / 255.0f, r255);
    EXPECT_EQ(1.0f / 32767.0f, r32767);
    EXPECT_EQ(1.0f / 1023.0f, r1023);
    EXPECT_EQ(1.0f / 511.0f, r511);
    EXPECT_STREQ(nv2a_vtx_type_name(6), "packed-11/11/10");
    EXPECT_STREQ(nv2a_vtx_type_name(0), "D3DCOLOR");
}

TEST(VertexInline, LayoutOffsetsStrideAndVertexCount) {
    struct attr_row {
        uint32_t index, type, size;
    };
    struct row {
        std::vector<attr_row> attrs;
        uint32_t words;
        int32_t count;                  // -1: no attribute has a size
        std::vector<uint32_t> offsets;  // of attrs, in order
        uint32_t stride;
    };
    const row rows[] = {
        {{{0, 2, 3}, {3, 0, 4}, {9, 2, 2}}, 48, 8, {0, 12, 16}, 24},
        {{{0, 2, 3}, {3, 0, 4}, {9, 2, 2}}, 5, 0, {0, 12, 16}, 24},  // fewer words than one vertex
        {{{0, 5, 3}, {3, 0, 1}}, 9, 3, {0, 8}, 12},                  // a short of size 3 takes 8 bytes
        {{{0, 6, 3}, {1, 4, 3}, {2, 1, 1}}, 12, 4, {0, 4, 8}, 12},   // packed 4, 3 bytes to 4, 2 bytes to 4
        {{}, 40, -1, {}, 0},
    };
    for (const row& r : rows) {
        fresh_batch();
        for (const attr_row& a : r.attrs) set_array(a.index, 0x1234, a.type, a.size, 99);
        S.inline_count = r.words;
        EXPECT_EQ(nv2a_inline_layout(), r.count) << r.words;
        if (r.count < 0) continue;
        EXPECT_EQ(S.index_count, uint32_t(r.count));
        for (size_t k = 0; k < r.attrs.size(); k++) {
            EXPECT_EQ(S.arrays[r.attrs[k].index].offset, r.offsets[k]);
            EXPECT_EQ(S.arrays[r.attrs[k].index].stride, r.stride);
        }
        for (int32_t k = 0; k < r.count; k++) EXPECT_EQ(S.indices[k], uint32_t(k));
    }
}

// An indexed batch of positions x = vertex number, drawn through the
// stage: the x of every converted vertex in draw order.
std::vector<float> converted_x(uint32_t kind, uint32_t vertices, uint32_t draw_count) {
    fresh_batch();
    for (uint32_t v = 0; v < 64; v++) put_float(resolve(k_positions) + 8 * v, float(v));
    set_array(0, k_positions, 2, 2, 8);
    for (uint32_t v = 0; v < vertices; v++) S.indices[v] = v;
    nv2a_gathered g;
    nv2a_gather(0x0001, false, &g);
    nv2a_vertex_batch b;
    EXPECT_EQ(nv2a_vertex_stage(g, false, false, vertices, kind, draw_count, &b), k_vertices_ready);
    std::vector<float> xs;
    for (uint32_t k = 0; k < draw_count && b.data; k++) xs.push_back(b.data[k * g.floats_per_vertex]);
    return xs;
}

TEST(VertexExpansion, QuadsAndQuadStripsBecomeTrianglePairs) {
    space();
    using xs = std::vector<float>;
    EXPECT_EQ(converted_x(k_quad_list, 8, 12), (xs{0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4}));
    EXPECT_EQ(converted_x(k_quad_list, 7, 6), (xs{0, 1, 2, 2, 3, 0}));  // the partial quad is dropped
    EXPECT_EQ(converted_x(k_quad_strip, 6, 12), (xs{0, 1, 3, 3, 2, 0, 2, 3, 5, 5, 4, 2}));
    EXPECT_EQ(converted_x(k_quad_strip, 4, 6), (xs{0, 1, 3, 3, 2, 0}));
    EXPECT_EQ(converted_x(k_quad_none, 5, 5), (xs{0, 1, 2, 3, 4}));
    // Draw indices that would reach past the index list are refused.
    fresh_batch();
    nv2a_gathered g;
    nv2a_gather(0, false, &g);
    nv2a_vertex_batch b;
    EXPECT_EQ(nv2a_vertex_stage(g, false, false, 7, k_quad_list, 12, &b), k_vertices_outside);
}

TEST(VertexGather, OnlyTheProgramsInputsAndConstantsForTheRest) {
    space();
    fresh_batch();
    set_array(0, k_positions, 2, 3, 12);
    set_array(3, k_colours, 0, 4, 4);
    set_array(5, k_colours, 2, 6, 24);  // not read
    set_array(7, 0, 2, 2, 8);           // offset 0: absent
    set_array(8, k_colours, 2, 2, 0);   // stride 0: absent
    nv2a_gathered g;
    nv2a_gather(0x0189 | 0x0004, false, &g);  // 0, 2, 3, 7, 8
    ASSERT_EQ(g.count, 2u);
    EXPECT_EQ(g.arrays[0].attribute, 0);
    EXPECT_EQ(g.arrays[1].attribute, 3);
    EXPECT_EQ(g.arrays[0].data, xbox_GetMemoryOffset() + resolve(k_positions));
    EXPECT_EQ(g.floats_per_vertex, 8u);
    EXPECT_EQ(g.constant_mask, (1u << 2) | (1u << 7) | (1u << 8));
    const int32_t want[16] = {0, -1, -1, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    for (int i = 0; i < 16; i++) EXPECT_EQ(g.offsets[i], want[i]) << i;
    // Inline: pointers into the inline words; size 6 clamped to 4.
    S.arrays[5].offset = 16;
    nv2a_gather(1u << 5, true, &g);
    ASSERT_EQ(g.count, 1u);
    EXPECT_EQ(g.arrays[0].size, 4);
    EXPECT_EQ(g.arrays[0].data, reinterpret_cast<const uint8_t*>(S.inline_words) + 16);
    // No array read: one float4 per vertex all the same.
    nv2a_gather(0, false, &g);
    EXPECT_EQ(g.count, 0u);
    EXPECT_EQ(g.floats_per_vertex, 4u);
}

TEST(VertexGather, AnUnreadAttributeOnAnInaccessiblePageIsNeverTouched) {
    space();
    fresh_batch();
    const uint32_t page = 0x03200000;
    for (uint32_t v = 0; v < 4; v++) put_float(resolve(k_positions) + 8 * v, float(v));
    set_array(0, k_positions, 2, 2, 8);
    set_array(5, page, 2, 4, 16);
    for (uint32_t v = 0; v < 4; v++) S.indices[v] = v;
    uint8_t* host = xbox_GetMemoryOffset() + resolve(page);
    // The page is gone for the host and the kernel has marked it no-access.
    ASSERT_EQ(mprotect(host, k_guest_page, PROT_NONE), 0);
    const uint32_t guest_page = resolve(page) / k_guest_page;
    guest_pages_set(guest_page, guest_page + 1, 0x01);
    nv2a_gathered g;
    nv2a_gather(0x0001, false, &g);
    nv2a_vertex_batch b;
    EXPECT_EQ(nv2a_vertex_stage(g, false, false, 4, k_quad_none, 4, &b), k_vertices_ready);
    EXPECT_EQ(b.data[g.floats_per_vertex * 3], 3.0f);
    // Read by the program, the same array drops the batch unread.
    nv2a_gather(0x0021, false, &g);
    EXPECT_EQ(nv2a_vertex_stage(g, false, false, 4, k_quad_none, 4, &b), k_vertices_outside);
    guest_pages_set(guest_page, guest_page + 1, 0);
    ASSERT_EQ(mprotect(host, k_guest_page, PROT_READ | PROT_WRITE), 0);
}

TEST(VertexRange, ArraysMustLieInGuestRamOrTheContiguousWindow) {
    space();
    uint8_t* base = xbox_GetMemoryOffset();
    struct row {
        uint32_t address, stride, lo, hi;
        uint8_t type, size;
        bool ok;
    };
    const uint32_t ram_end = uint32_t(g_memory_size);
    const row rows[] = {
        {0x03000000, 12, 0, 100, 2, 3, true},
        {ram_end - 12, 12, 0, 0, 2, 3, true},   // the last element ends at the end of RAM
        {ram_end - 12, 12, 0, 1, 2, 3, false},  // one more leaves it
        {ram_end - 8, 12, 0, 0, 2, 3, false},   // the element itself does
        {0x83000000, 16, 5, 9, 2, 4, true},     // the contiguous window
        {0xF0000000, 16, 0, 1, 2, 4, false},    // the tiled view is no vertex memory
        {0xFD000000, 4, 0, 1, 0, 4, false},     // nor the GPU's aperture
        // A 32-bit index times a 24-bit stride: 2^56 bytes on, never wrapped
        // back (in 32 bits it would land in the tiled view at 0xF0100010).
        {0x00100000, 0xFFFFFF, 0xFFFFFFF0, 0xFFFFFFF0, 2, 4, false},
        {0x03000000, 12, 7, 3, 2, 3, false},  // an empty range is no range
    };
    for (const row& r : rows) {
        const vtx_array a = {base + r.address, r.stride, r.type, r.size, 0};
        EXPECT_EQ(nv2a_vtx_span_ok(a, r.lo, r.hi), r.ok) << std::hex << r.address << " " << r.lo << ".." << r.hi;
    }
    // The batch of such an index is dropped before anything is read.
    fresh_batch();
    set_array(0, 0x00100000, 2, 4, 0xFFFFFF);
    S.indices[0] = 0;
    S.indices[1] = 0xFFFFFFF0;
    S.indices[2] = 1;
    nv2a_gathered g;
    nv2a_gather(0x0001, false, &g);
    nv2a_vertex_batch b;
    EXPECT_EQ(nv2a_vertex_stage(g, false, false, 3, k_quad_none, 3, &b), k_vertices_outside);
    EXPECT_EQ(b.data, nullptr);
}

TEST(VertexConvertBuffer, ABatchAbove64MegabytesIsRefusedNotAllocated) {
    space();
    fresh_batch();
    // Sixteen arrays of 300000 draw indices: 64 floats a vertex, 76.8 MB.
    for (uint32_t i = 0; i < 16; i++) set_array(i, k_positions, 2, 4, 16);
    const uint32_t n = 300000;
    for (uint32_t v = 0; v < n; v++) S.indices[v] = v % 4;
    nv2a_gathered g;
    nv2a_gather(0xFFFF, false, &g);
    nv2a_vertex_batch b;
    EXPECT_EQ(nv2a_vertex_stage(g, false, false, n, k_quad_none, n, &b), k_vertices_no_memory);
    EXPECT_LE(size_t(g_vtx_buf_cap) * 4, k_vtx_buffer_max + 4096 * 4);
    // One below the cap converts.
    EXPECT_EQ(nv2a_vertex_stage(g, false, false, 262144, k_quad_none, 262144, &b), k_vertices_ready);
}

// The smallest byte whose value over 255 differs between the conversion's
// multiplier and a real division.
uint8_t byte_where_division_differs() {
    for (int v = 1; v < 256; v++)
        if (float(v / 255.0) != float(v) * (1.0f / 255.0f)) return uint8_t(v);
    return 0;
}

TEST(VertexSticky, TheLastVertexBecomesTheCurrentValueOfEveryArray) {
    space();
    const uint8_t odd = byte_where_division_differs();
    ASSERT_NE(odd, 0);
    fresh_batch();
    // Three vertices of colours; the batch's last index is 2.
    const uint8_t colours[3][4] = {{9, 9, 9, 9}, {1, 2, 3, 4}, {0, odd, 0xFF, 0xFF}};
    put_bytes(resolve(k_colours), colours, sizeof colours);
    for (uint32_t v = 0; v < 3; v++) put_float(resolve(k_positions) + 12 * v, float(v));
    set_array(3, k_colours, 0, 4, 4);
    set_array(0, k_positions, 2, 1, 12);
    S.indices[0] = 1;
    S.indices[1] = 0;
    S.indices[2] = 2;
    nv2a_sticky_attrs(false, 3);
    EXPECT_EQ(attr(3, 0), 1.0f);
    EXPECT_EQ(attr(3, 1), float(odd / 255.0));  // divided, not multiplied
    EXPECT_EQ(attr(3, 2), 0.0f);
    EXPECT_EQ(attr(3, 3), 1.0f);
    EXPECT_EQ(attr(0, 0), 2.0f);
    EXPECT_EQ(attr(0, 1), 0.0f);  // beyond the size: the default
    // The next batch reads the colour without an array: the back end gets
    // it as the constant of attribute 3.
    vlyn_test::recording_gfx rec;
    G = &rec.table();
    S.arrays[3].size = 0;
    nv2a_gathered g;
    nv2a_gather(0x0009, false, &g);
    EXPECT_EQ(g.constant_mask, 1u << 3);
    nv2a_vertex_batch b;
    ASSERT_EQ(nv2a_vertex_stage(g, false, false, 3, k_quad_none, 3, &b), k_vertices_ready);
    nv2a_vertex_upload(g, b, 3);
    const std::vector<vlyn_test::gfx_call> calls = rec.calls_of("vertices");
    ASSERT_EQ(calls.size(), 1u);
    // count, floats per vertex, 16 offsets, mask, then 16 x 4 constants.
    const size_t constants = 1 + 1 + 16 + 1;
    EXPECT_EQ(calls[0].args[0], 3.0);
    EXPECT_EQ(calls[0].args[constants - 1], double(1u << 3));
    EXPECT_EQ(calls[0].args[constants + 3 * 4 + 0], 1.0);
    EXPECT_EQ(calls[0].args[constants + 3 * 4 + 1], double(float(odd / 255.0)));
    G = nullptr;
}

TEST(VertexSticky, AnArrayWhoseReadLeavesMemoryKeepsItsValue) {
    space();
    fresh_batch();
    const float marker[4] = {5, 6, 7, 8};
    struct row {
        uint32_t offset, stride, last;
    };
    const row rows[] = {
        {0x03FFFFF0, 16, 1},  // ends past 64 MB
        // (last + 1) x stride is 2^32: in 32 bits the end would wrap back to
        // the start and the read would land 256 bytes below it.
        {0x00100000, 0x100, 0x00FFFFFF},
        {0x00100000, 0xFFFFFF, 0xFFFFFFF0},
        {0, 16, 0},  // offset 0: no array
    };
    for (const row& r : rows) {
        memcpy(S.attr[1], marker, sizeof marker);
        set_array(1, r.offset, 2, 4, r.stride);
        S.indices[0] = r.last;
        nv2a_sticky_attrs(false, 1);
        for (int c = 0; c < 4; c++) EXPECT_EQ(attr(1, c), marker[c]) << std::hex << r.offset << " " << r.last;
    }
    // Inline batches read the inline words.
    fresh_batch();
    set_array(3, 0, 0, 4, 0);
    S.inline_count = 2;
    ASSERT_EQ(nv2a_inline_layout(), 2);
    S.inline_words[1] = 0xFF0000FFu;  // B=FF G=0 R=0 A=FF
    nv2a_sticky_attrs(true, 2);
    EXPECT_EQ(attr(3, 2), 1.0f);
    EXPECT_EQ(attr(3, 0), 0.0f);
}

TEST(VertexSticky, OffUnderTheSwitch) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL_STICKY_ATTRS", "0", 1);
    EXPECT_FALSE(nv2a_sticky_attrs_on());
}

}  // namespace
