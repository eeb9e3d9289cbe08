// Facts of the supported build: the fifteen maps that the Maps menu and
// the on-screen map selector offer, in the menu's order. A target is the
// game's mission id of the map (the high and low halves the game-flow
// override writes into the game); the menu puts a separator before every
// row whose group differs from the row before it. The names and groups
// are this program's own.
#pragma once

#include <cstddef>
#include <cstdint>

struct vlyn_map {
    const char* name;
    const char* group;
    uint32_t target;
};

inline constexpr vlyn_map k_vlyn_maps[] = {
    {"Harbor Front", "Harbor Front", 0x00090061},  {"Dockside Yards", "The Docks", 0x0009006E},
    {"Container Stacks", "The Docks", 0x00090073}, {"Dry Dock", "The Docks", 0x00060078},
    {"Ferry Pier", "The Docks", 0x0008007D},       {"Old Town Square", "Old Town", 0x00090082},
    {"Market Lanes", "Old Town", 0x00090087},      {"Chapel Hill", "Old Town", 0x0009008C},
    {"Tram Depot", "Old Town", 0x00090091},        {"Canal Steps", "Old Town", 0x00090096},
    {"Rooftop Run", "Uptown", 0x0006009B},         {"Neon Strip", "Uptown", 0x000900A0},
    {"Skyline Plaza", "Uptown", 0x000900A5},       {"Freeway Loop", "Uptown", 0x000900AA},
    {"Lighthouse Point", "Uptown", 0x000900AF},
};
inline constexpr size_t k_vlyn_map_count = sizeof k_vlyn_maps / sizeof k_vlyn_maps[0];
static_assert(k_vlyn_map_count == 15);
