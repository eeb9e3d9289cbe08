// The player, spray-spot and graffiti diagnostics: the word dump, the
// variable and slot logs on recording bodies, the spot table with its
// description walk and spray test, and the graffiti skip and log.
#include "patches/diag_facts.h"
#include "patches/player_log.h"
#include "tests/patches/pad_rig.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

using namespace pad_test;

size_t count_of(const std::string& all, const char* what) {
    size_t n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) n++;
    return n;
}

uint32_t bits(float f) { return __builtin_bit_cast(uint32_t, f); }

TEST(WordDump, EachWordByItsKind) {
    struct row {
        uint32_t offset, word;
        const char* text;
    } const rows[] = {
        {0x10, bits(1.0f), " 10=1.00"},
        {0x10, bits(-2.5f), " 10=-2.50"},
        {0x10, 0x12345678, " 10:12345678"},  // a float below 0.001
        {0x10, 0, ""},
        {0x04, bits(NAN), " 04:7FC00000"},
        {0x04, bits(INFINITY), " 04:7F800000"},
        {0x04, bits(-INFINITY), " 04:FF800000"},
        {0x04, bits(100000.0f), " 04:47C35000"},
        {0x04, bits(99999.0f), " 04=99999.00"},
        {0x04, bits(0.001f), " 04:3A83126F"},
        {0xB4, bits(0.0011f), " B4=0.00"},
    };
    for (const row& r : rows) {
        char text[32];
        vlyn_word_text(text, r.offset, r.word);
        EXPECT_STREQ(text, r.text) << std::hex << r.word;
    }
    reset();
    put(k_scratch, bits(1.0f));
    put(k_scratch + 4, 0);
    put(k_scratch + 8, 7);
    vlyn_test::stderr_capture out;
    vlyn_word_dump(stderr, k_scratch, 12);
    EXPECT_EQ(out.finish(), " 00=1.00 08:00000007");
}

constexpr uint32_t k_manager = k_scratch + 0x10000;

// Variables 0x6D to 0x70 print with the code words of the stack from +12
// on (at most 10); 0x6C and 0x71 never; the body runs every time.
TEST(PlayerLog, WatchedVariablesWithTheirCodeWords) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_PLAYER_LOG", "", 1);
    rig r;
    pad_now();
    // The caller's frame above the call: code words and others.
    const uint32_t top = k_stack_top - 8 - 700;
    for (uint32_t i = 0; i < 200; i++) put(top + 4 * i, 0);
    put(top + 12, 0x00020000);
    put(top + 16, 0x00011000);  // below the first
    put(top + 20, 0x0018CB40);  // past the last
    for (uint32_t i = 0; i < 11; i++) put(top + 100 + 4 * i, 0x00030000 + i);
    vlyn_test::stderr_capture out;
    for (uint32_t v : {0x6Cu, 0x6Du, 0x70u, 0x71u}) {
        // The return address and the two arguments end at the frame.
        g_esp = top + 12;
        call_override(sub_000127C0, 0x000127C0, 0x00012345, {v, 0xAB});
    }
    const std::string all = out.finish();
    const std::string words =
        " 00020000 00030000 00030001 00030002 00030003 00030004 00030005 00030006 00030007 00030008\n";
    EXPECT_EQ(lines_with(all, "[PLAYER]"), "[PLAYER] t=0.00 set var 06D = 000000AB from 00012345; stack:" + words +
                                               "[PLAYER] t=0.00 set var 070 = 000000AB from 00012345; stack:" + words);
    EXPECT_EQ(g_bodies_run.size(), 4u);
}

// The slots print on a change only; create and destroy name the manager.
TEST(PlayerLog, SlotsOnAChangeAndTheManagersLife) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_PLAYER_LOG", "", 1);
    rig r;
    pad_now();
    memset(guest_host(k_manager), 0, 0x8000);
    put(k_game_variable_block, k_manager);
    auto var = [](uint32_t v, uint32_t value) { put(k_manager + k_game_variables + 4 * v, value); };
    var(0x6D, 1);
    var(0x0D + 2, 5);
    var(0x0B, 9);
    put(k_manager + 0xC8 + 4 * 3, 0x00123456);
    vlyn_test::stderr_capture first;
    call_override(sub_000A8370, 0x000A8370, k_from);
    call_override(sub_000A8370, 0x000A8370, k_from);
    EXPECT_EQ(lines_with(first.finish(), "[PLAYER]"),
              "[PLAYER] t=0.00 slot 0: req(6D) 00000001 2D 00000000 char(0D) 00000000 AD 00000000 14D 00000000 | "
              "obj(0C) 00000000 | var0B 00000009\n"
              "[PLAYER] t=0.00 slot 1: req(6D) 00000000 2D 00000000 char(0D) 00000000 AD 00000000 14D 00000000 | "
              "obj(0C) 00000000 | var0B 00000009\n"
              "[PLAYER] t=0.00 slot 2: req(6D) 00000000 2D 00000000 char(0D) 00000005 AD 00000000 14D 00000000 | "
              "obj(0C) 00000000 | var0B 00000009\n"
              "[PLAYER] t=0.00 slot 3: req(6D) 00000000 2D 00000000 char(0D) 00000000 AD 00000000 14D 00000000 | "
              "obj(0C) 00123456 | var0B 00000009\n");
    var(0x14D + 1, 0x77);
    vlyn_test::stderr_capture change;
    call_override(sub_000A8370, 0x000A8370, k_from);
    EXPECT_EQ(lines_with(change.finish(), "[PLAYER]"),
              "[PLAYER] t=0.00 slot 1: req(6D) 00000000 2D 00000000 char(0D) 00000000 AD 00000000 14D 00000077 | "
              "obj(0C) 00000000 | var0B 00000009\n");
    // A manager without room for its block prints nothing.
    put(k_game_variable_block, 0x03FFC000);
    vlyn_test::stderr_capture none;
    call_override(sub_000A8370, 0x000A8370, k_from);
    EXPECT_EQ(lines_with(none.finish(), "[PLAYER]"), "");
    vlyn_test::stderr_capture life;
    g_ecx = k_manager;
    call_override(sub_000A6980, 0x000A6980, k_from, {1, 2, 3, 4});
    g_ecx = k_manager;
    call_override(sub_000A6110, 0x000A6110, k_from);
    EXPECT_EQ(lines_with(life.finish(), "[PLAYER]"),
              "[PLAYER] t=0.00 create manager 00410000 (args 00000001 00000002 00000003 00000004) from 00012345\n"
              "[PLAYER] t=0.00 destroy manager 00410000 from 00012345\n");
}

// The spots: a spot and its description in the lists at the head of its
// id's low byte, one box-shaped part of 20 units round the origin.
constexpr uint32_t k_spot = k_scratch + 0x20000, k_desc = k_scratch + 0x21000, k_parts = k_scratch + 0x22000;
constexpr uint32_t k_id = 0x00000142;

void place_box_part(uint32_t part, float half) {
    memset(guest_host(part), 0, 184);
    const float n[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (uint32_t j = 0; j < 6; j++)
        for (uint32_t c = 0; c < 3; c++) {
            put_f32(part + 12 * j + 4 * c, n[j][c] * half);  // a point on the plane
            put_f32(part + 72 + 12 * j + 4 * c, n[j][c]);    // its normal, outward
        }
    put_f32(part + 0x90, 1.5f);
    put_f32(part + 0xA0, 1);
    put_f32(part + 0xA4, 2);
    put_f32(part + 0xA8, 3);
}

void place_spot(uint32_t spot, uint32_t id, uint32_t desc) {
    memset(guest_host(spot), 0, 0x100);
    put(spot + 0x58, id);
    put(spot + 0x60, 1);
    memset(guest_host(desc), 0, 0x110);
    put(desc + 0x9C, id);
    put(desc + 0x94, k_parts);
    put(desc + 0x98, 1);
    put(desc + 0xA4, 0x44);
    put(k_game_spot_lists + 4 * (id & 0xFF), desc);
}

void player_at(float x, float y, float z) {
    memset(guest_host(k_player), 0, 0x1000);
    g_rcam.player = k_player;
    const float p[3] = {x, y, z};
    for (int i = 0; i < 3; i++) {
        g_rcam.player_position[i] = p[i];
        put_f32(k_player + k_player_position + 4 * i, p[i]);
    }
}

void spot_update(uint32_t spot) {
    g_ecx = spot;
    call_override(sub_0003FEC0, 0x0003FEC0, k_from);
}

// A new spot whose body changes its state prints the new line, its record
// and the change in the same call; the description prints on a change of
// its tuple; the 129th spot only runs the body.
TEST(SpotLog, NewSpotsChangesAndTheFullTable) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_SPOT_LOG", "", 1);
    rig r;
    pad_now();
    place_box_part(k_parts, 10);
    place_spot(k_spot, k_id, k_desc);
    put(k_spot + 0x54, k_spot + 0x80);  // its record, inside the spot
    put_f32(k_spot + 0x10, 1.0f);
    player_at(100, 0, 0);
    g_body_hook = [](uint32_t) { put(k_spot + 0x60, 2); };
    vlyn_test::stderr_capture out;
    spot_update(k_spot);
    g_body_hook = nullptr;
    spot_update(k_spot);  // nothing changed
    const std::string all = out.finish();
    EXPECT_EQ(lines_with(all, "[SPOT]"),
              "[SPOT] t=0.0 new 00420000 id 00000142 state 1 player (100.0 0.0 0.0) | 10=1.00 54:00420080 58:00000142 "
              "60:00000001\n"
              "[SPOT]   record 00420080:\n"
              "[SPOT] t=0.0 00420000 id 00000142 state 1 -> 2, +4C 00000000 -> 00000000, +50 00000000 -> 00000000, "
              "player (100.0 0.0 0.0)\n"
              "[SPOT] t=0.0 desc 00421000 id 00000142 parts 1: A0 0 A4 00000044 A8 00000000 B8 00000000 BC 00000000 "
              "E4 0 FC 00000000 | spot +8C 00000000 +90 00000000 | timers 1.50@(1 2 3)\n");
    EXPECT_EQ(g_bodies_run.size(), 2u);
    // 127 more spots fill the table; the next runs only its body.
    for (uint32_t i = 1; i < 128; i++) {
        const uint32_t s = k_scratch + 0x40000 + 0x100 * i;
        memset(guest_host(s), 0, 0x100);
        spot_update(s);
    }
    const uint32_t last = k_scratch + 0x40000 + 0x100 * 200;
    memset(guest_host(last), 0, 0x100);
    g_body_hook = [last](uint32_t) { put(last + 0x60, 5); };
    vlyn_test::stderr_capture full;
    g_bodies_run.clear();
    spot_update(last);
    EXPECT_EQ(lines_with(full.finish(), "[SPOT]"), "");
    EXPECT_EQ(g_bodies_run.size(), 1u);
}

// The description walk: found after a next link, not found past a link
// below 0x10000, one without room, or 256 steps without the id.
TEST(SpotLog, TheDescriptionWalksEnds) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_SPOT_LOG", "", 1);
    rig r;
    pad_now();
    player_at(500, 0, 0);
    place_box_part(k_parts, 10);
    struct row {
        const char* name;
        uint32_t second_next;  // the link after the first description
        bool found;
    } const rows[] = {{"the second holds the id", 0, true},
                      {"a link below 0x10000", 0xFFF0, false},
                      {"a link without room", 0x03FFFF80, false}};
    uint32_t n = 0;
    for (const row& c : rows) {
        const uint32_t id = 0x500 + n, spot = k_scratch + 0x30000 + 0x100 * n;
        const uint32_t first = k_scratch + 0x50000 + 0x400 * n, second = first + 0x200;
        place_spot(spot, id, second);
        memset(guest_host(first), 0, 0x110);
        put(first + 0x9C, id + 0x100);  // another id of the same head
        put(first + 0x104, c.found ? second : c.second_next);
        put(k_game_spot_lists + 4 * (id & 0xFF), first);
        vlyn_test::stderr_capture out;
        spot_update(spot);
        EXPECT_EQ(count_of(out.finish(), " desc "), c.found ? 1u : 0u) << c.name;
        n++;
    }
    // A ring of two descriptions without the id: 256 steps, then the end.
    const uint32_t id = 0x600, spot = k_scratch + 0x38000, a = k_scratch + 0x60000, b = a + 0x200;
    place_spot(spot, id, a);
    put(a + 0x9C, 1);
    put(a + 0x104, b);
    memset(guest_host(b), 0, 0x110);
    put(b + 0x9C, 2);
    put(b + 0x104, a);
    put(k_game_spot_lists, a);
    vlyn_test::stderr_capture ring;
    spot_update(spot);
    EXPECT_EQ(count_of(ring.finish(), " desc "), 0u);
}

// The spray test of a box of half-size 10: inside sets the part's bit;
// 0.5 outside is the nearest miss and, with the player's +2C0 the spot's
// id, still prints; the same signature prints again only after 2 s.
TEST(SpotLog, TheSprayMaskAndItsRepeat) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_SPOT_LOG", "", 1);
    rig r;
    pad_now();
    place_box_part(k_parts, 10);
    place_spot(k_spot, k_id, k_desc);
    player_at(2, 3, -4);
    vlyn_test::stderr_capture inside;
    spot_update(k_spot);
    spot_update(k_spot);  // the same signature within 2 s
    EXPECT_EQ(lines_with(inside.finish(), "[SPRAY]"),
              "[SPRAY] t=0.00 spot 00000142: player at (2.0 3.0 -4.0) +2C0 00000000 +438 0 +44C 0 +C9C 0 +CA0 0 +450 "
              "00000000 +468 00000000 | inside mask 1 (nearest miss -6.0) A4 00000044 B4 00000000 C4 0\n");
    at(2.5);
    vlyn_test::stderr_capture repeat;
    spot_update(k_spot);
    EXPECT_EQ(count_of(repeat.finish(), "[SPRAY]"), 1u);
    player_at(10.5f, 0, 0);
    vlyn_test::stderr_capture outside;
    spot_update(k_spot);  // no bit and not the held id: nothing
    put(k_player + 0x2C0, k_id);
    spot_update(k_spot);
    EXPECT_EQ(lines_with(outside.finish(), "[SPRAY]"),
              "[SPRAY] t=2.50 spot 00000142: player at (10.5 0.0 0.0) +2C0 00000142 +438 0 +44C 0 +C9C 0 +CA0 0 +450 "
              "00000000 +468 00000000 | inside mask 0 (nearest miss 0.5) A4 00000044 B4 00000000 C4 0\n");
}

void mesh_update(uint32_t mesh) {
    g_ecx = mesh;
    call_override(sub_00042EE0, 0x00042EE0, k_from);
}

// With the skip the game's function is left out: only the return address
// goes, and no line is printed even with the log on.
TEST(GraffitiLog, TheSkipOnlyPops) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_GRF_SKIP", "", 1);
    setenv("VLYN_GRF_LOG", "", 1);
    rig r;
    pad_now();
    memset(guest_host(k_scratch + 0x70000), 0, 0xC0);
    vlyn_test::stderr_capture out;
    mesh_update(k_scratch + 0x70000);
    EXPECT_EQ(count_of(out.finish(), "[GRF]"), 0u);
    EXPECT_TRUE(g_bodies_run.empty());
}

// The log: a mesh at most once a second, 32 meshes, the 33rd never.
TEST(GraffitiLog, OnceASecondAndThirtyTwoMeshes) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("VLYN_GRF_LOG", "", 1);
    rig r;
    pad_now();
    const uint32_t base = k_scratch + 0x70000;
    memset(guest_host(base), 0, 0x100 * 40);
    put(base, 0x11);
    put(base + 8, base + 0x80);  // a texture list inside the mesh
    put(base + 0x80, 3);
    put_f32(base + 0x10, 0.5f);
    put(k_game_stage0_handle, 1);
    put(k_game_texture_table, 0);
    put(k_game_texture_count, 0);
    vlyn_test::stderr_capture first;
    mesh_update(base);
    at(0.5);
    mesh_update(base);
    const std::string one = first.finish();
    EXPECT_EQ(count_of(one, "[GRF] t="), 1u);
    EXPECT_NE(one.find("[GRF] t=0.00 mesh 00470000: +0 00000011 +4 00000000 +8 00470080 (texlist n=3 id 00000000 "
                       "00000000) | stage0 handle 1 (table 00000000 n 0) dev"),
              std::string::npos)
        << one;
    EXPECT_NE(one.find("\n[GRF]   parts (fadeA fadeB | offA offB): 0:0.50 0.00|0.00 0.00 1:"), std::string::npos);
    at(1.0);
    vlyn_test::stderr_capture again;
    mesh_update(base);
    for (uint32_t i = 1; i < 33; i++) mesh_update(base + 0x100 * i);
    const std::string all = again.finish();
    EXPECT_EQ(count_of(all, "[GRF] t="), 32u);
    EXPECT_EQ(count_of(all, "mesh 00472000"), 0u);  // the 33rd
    EXPECT_EQ(g_bodies_run.size(), 35u);
}

}  // namespace
