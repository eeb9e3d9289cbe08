// Draw-distance widening: the hop count and the map list from their
// switches, the expansion by neighbour lists as the passes see it, one mask
// per presented frame, the game's own mask after every pass, the map ID,
// the tables and lists that leave a pass alone, and the periodic log.
#include "gpu/kelvin_methods.h"
#include "patches/areas.h"
#include "patches/clocks.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "tests/patches/sandbox.h"
#include "tests/support/capture.h"
#include "tools/test_title.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace patch_test;

constexpr uint32_t k_header = k_scratch + 0x1000, k_array = k_scratch + 0x1010, k_lists = k_scratch + 0x8000;
// A chain 0-1-2-3; area 4 stands in no list, and area 3's list also names
// 300, which is no area.
const std::vector<std::vector<uint32_t>> k_chain = {{1}, {0, 2}, {1, 3}, {2, 300}, {3}};

void place(const area_table_layout& t) {
    for (const guest_word_value& w : area_table_words(t)) put(w.address, w.value);
}
void place_chain(int map_id, uint32_t header = k_header, uint32_t seed = 0x41520000) {
    place({header, header + 0x10, header + 0x7000, k_chain, seed, map_id});
}
void set_mask(uint32_t word0) {
    for (uint32_t i = 0; i < 8; i++) put(k_game_area_mask + 4 * i, i == 0 ? word0 : 0);
}

// The masks the three passes drew with (word 0), in order.
std::vector<uint32_t> s_seen;
void record_masks() {
    g_body_hook = [](uint32_t) { s_seen.push_back(word(k_game_area_mask)); };
}
uint32_t pass(recomp_func f = sub_0006B6A0, uint32_t address = 0x0006B6A0) {
    s_seen.clear();
    call_override(f, address, 0x00012345);
    return s_seen.empty() ? 0xFFFFFFFF : s_seen.back();
}

TEST(AreaSwitches, TheHopCountFromRecompDrawAreas) {
    if (vlyn_test::ran_in_fresh_process()) return;  // read once
    struct row {
        const char* value;
        int hops;
    } const rows[] = {{nullptr, 2}, {"", 2},       {"hops0", 0}, {"hops40", 16},
                      {"hops", 2},  {"hops-3", 0}, {"far", 0},   {"hops7", 7}};
    for (const row& r : rows) {
        const vlyn_test::child_result c = with_switch("RECOMP_DRAW_AREAS", r.value, [] {
            printf("%d %d\n", areas_hops(), areas_hops());
            return 0;
        });
        EXPECT_EQ(c.out, std::to_string(r.hops) + " " + std::to_string(r.hops) + "\n") << (r.value ? r.value : "unset");
        EXPECT_EQ(c.err,
                  std::string("[AREAS] draw distance: ") +
                      (r.hops > 0 ? "more areas on the maps listed" : "the game's own areas (RECOMP_DRAW_AREAS)") +
                      "\n")
            << (r.value ? r.value : "unset");
    }
}

// Three maps in turn (each another table): which of them the map list
// widens, and the line each map change prints.
TEST(AreaSwitches, TheMapListNamesTheMapsToWiden) {
    if (vlyn_test::ran_in_fresh_process()) return;  // read once
    struct row {
        const char* value;
        const char* widened;  // of 07FC, 1234, 0ABC
    } const rows[] = {{nullptr, "100"},     {"all", "111"},    {"", "000"},
                      {"07FC,1234", "110"}, {"x07fcz", "100"}, {"1234", "010"}};
    for (const row& r : rows) {
        const vlyn_test::child_result c = with_switch("RECOMP_DRAW_AREAS_MAPS", r.value, [] {
            reset();
            record_masks();
            int n = 0;
            for (const int id : {0x07FC, 0x1234, 0x0ABC}) {
                place_chain(id, k_header + 0x100 * uint32_t(n++));
                set_mask(1);
                printf("%d", pass() != 1 ? 1 : 0);
            }
            printf("\n");
            return 0;
        });
        const std::string want = r.widened;  // unset: the default list names 07FC alone
        EXPECT_EQ(c.out, want + "\n") << (r.value ? r.value : "unset");
        const char* ids[] = {"07FC", "1234", "0ABC"};
        std::string lines = "[AREAS] draw distance: more areas on the maps listed\n";
        for (int i = 0; i < 3; i++)
            lines += std::string("[AREAS] map ID ") + ids[i] + ": 5 areas, 4 drawn by some view; draw distance " +
                     (want[i] == '1' ? "widened" : "the game's") + "\n";
        EXPECT_EQ(c.err, lines) << (r.value ? r.value : "unset");
    }
}

// The mask a pass draws with, for each hop count, from the game's mask.
TEST(AreaExpansion, EachHopAddsTheNeighboursOfTheAreasSoFar) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* hops;
        uint32_t game, drawn;
    } const rows[] = {
        {"hops1", 0x1, 0x3},    {"hops2", 0x1, 0x7},
        {"hops2", 0x8, 0xE},    {"hops16", 0x1, 0xF},  // area 4 is in no list: never added
        {"hops16", 0x11, 0x1F},                        // the game's own areas always stay
        {"hops0", 0x1, 0x1},
    };
    for (const row& r : rows) {
        const vlyn_test::child_result c = with_switch("RECOMP_DRAW_AREAS", r.hops, [&r] {
            setenv("RECOMP_DRAW_AREAS_MAPS", "all", 1);
            reset();
            record_masks();
            place_chain(-1);
            set_mask(r.game);
            printf("%X %X\n", pass(), word(k_game_area_mask));
            return 0;
        });
        char want[32];
        snprintf(want, sizeof want, "%X %X\n", r.drawn, r.game);
        EXPECT_EQ(c.out, want) << r.hops << " from " << r.game << c.err;
    }
}

// Within one presented frame the three passes draw with one mask, even
// when the game changes its mask between them; the next frame's pass works
// it out again. After every pass the game's mask is what the game wrote,
// whatever the pass stored into it.
TEST(AreaExpansion, OneMaskPerFrameAndTheGamesMaskAfterEveryPass) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = with_switch("RECOMP_DRAW_AREAS_MAPS", "all", [] {
        reset();
        place_chain(-1);
        g_body_hook = [](uint32_t) {
            s_seen.push_back(word(k_game_area_mask));
            put(k_game_area_mask, 0xFFFFFFFF);
            put(k_game_area_mask + 28, 0x12345678);
        };
        set_mask(0x1);
        const uint32_t first = pass(sub_0006B6A0, 0x0006B6A0);
        const uint32_t after_first = word(k_game_area_mask) | word(k_game_area_mask + 28);
        set_mask(0x8);  // the game marks another area before the second pass
        const uint32_t second = pass(sub_0006B8F0, 0x0006B8F0);
        const uint32_t after_second = word(k_game_area_mask) | word(k_game_area_mask + 28);
        g_nv2a_flips.fetch_add(1);
        const uint32_t third = pass(sub_0006C360, 0x0006C360);
        printf("%X %X %X %X %X\n", first, after_first, second, after_second, third);
        return 0;
    });
    EXPECT_EQ(c.out, "7 1 7 8 E\n") << c.err;
}

// The map ID of a small table worked out here: FNV-1a over the count and
// each area's first 18 words, folded to 16 bits.
TEST(AreaMapId, IsFnv1aOfTheCountAndTheAreasFirstWords) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = with_switch("RECOMP_DRAW_AREAS", nullptr, [] {
        reset();
        place({k_header, k_array, k_lists, {{1}, {0}}, 0x00C0DE00, -1});
        set_mask(1);
        pass();
        return 0;
    });
    uint32_t v = (2u ^ 0x811C9DC5u) * 16777619u;
    for (uint32_t a = 0; a < 2; a++)
        for (uint32_t w = 0; w < 18; w++) v = (v ^ (0x00C0DE00u | a << 8 | w)) * 16777619u;
    char line[128];
    snprintf(line, sizeof line, "[AREAS] map ID %04X: 2 areas, 2 drawn by some view; draw distance the game's\n",
             (v >> 16) ^ (v & 0xFFFF));
    EXPECT_EQ(c.err, std::string("[AREAS] draw distance: more areas on the maps listed\n") + line);
}

// A table that fails its tests leaves the pass as the game made it (and
// says nothing); a list that fails its tests is left out of the table.
TEST(AreaTables, InvalidTablesAndListsLeaveThePassAlone) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = with_switch("RECOMP_DRAW_AREAS_MAPS", "all", [] {
        reset();
        record_masks();
        struct broken {
            const char* name;
            uint32_t address, value;
        } const tables[] = {
            {"no header", k_game_area_table, 0},
            {"a header below 64 KB", k_game_area_table, 0xFFF0},
            {"a header at RAM's end", k_game_area_table, 0x03FFFFF4},
            {"no areas", k_header + 8, 0},
            {"257 areas", k_header + 8, 257},
            {"an array below 64 KB", k_header + 4, 0x8000},
            {"an array past RAM's end", k_header + 4, 0x03FFFF00},
        };
        for (const broken& b : tables) {
            place_chain(-1);
            put(b.address, b.value);
            set_mask(1);
            printf("%s %X\n", b.name, pass());
        }
        // Lists: area 1's empty, area 2's too long, area 0's below 64 KB,
        // then at RAM's end; each is left out of what some view draws and
        // of the expansion (the first ends at area 1, the third and fourth
        // at area 0).
        struct bad_list {
            uint32_t area, offset, value;
        } const lists[] = {{1, 0x9C, 0}, {2, 0x9C, 257}, {0, 0x98, 0x8000}, {0, 0x98, 0x03FFFFFC}};
        uint32_t seed = 0x51000000;
        for (const bad_list& l : lists) {
            place_chain(-1, k_header, seed += 0x01000000);
            put(k_header + 0x10 + 340 * l.area + l.offset, l.value);
            set_mask(1);
            printf("list %X\n", pass());
        }
        return 0;
    });
    EXPECT_EQ(c.out,
              "no header 1\na header below 64 KB 1\na header at RAM's end 1\nno areas 1\n257 areas 1\n"
              "an array below 64 KB 1\nan array past RAM's end 1\nlist 3\nlist 7\nlist 1\nlist 1\n")
        << c.err;
    size_t at = 0;
    for (const char* drawn : {": 5 areas, 3 drawn", ": 5 areas, 4 drawn", ": 5 areas, 4 drawn", ": 5 areas, 4 drawn"}) {
        at = c.err.find(drawn, at);
        ASSERT_NE(at, std::string::npos) << drawn << "\n" << c.err;
        at++;
    }
}

timespec s_now;
timespec fake_now() { return s_now; }

// VLYN_AREAS_LOG: a line when the frame's mask is worked out, at most
// every 2 s of the log clock.
TEST(AreaLog, AtMostEveryTwoSeconds) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const vlyn_test::child_result c = with_switch("VLYN_AREAS_LOG", "0", [] {
        vlyn_set_clock_source(fake_now);
        reset();
        place_chain(0x07FC);
        set_mask(1);
        for (const double t : {0.0, 1.0, 1.9, 2.5, 3.0, 4.6}) {
            s_now = {long(100 + t), long((t - long(t)) * 1e9 + 0.5)};
            g_nv2a_flips.fetch_add(1);
            pass();
        }
        return 0;
    });
    EXPECT_EQ(c.err,
              "[AREAS] draw distance: more areas on the maps listed\n"
              "[AREAS] map ID 07FC: 5 areas, 4 drawn by some view; draw distance widened\n"
              "[AREAS] t=0.0 map 07FC: the game's 1 areas, drawn 3 (hops2)\n"
              "[AREAS] t=2.5 map 07FC: the game's 1 areas, drawn 3 (hops2)\n"
              "[AREAS] t=4.6 map 07FC: the game's 1 areas, drawn 3 (hops2)\n");
}

}  // namespace
