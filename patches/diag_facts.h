// Facts of the supported build that the diagnostic hooks and overrides
// read: the game's code ranges, fixed places in its data and the layouts of
// the records they print. Another build brings its own; the hooks do not
// change.
#pragma once

#include <cstdint>

// The audio middleware's code: the census counts calls into it from
// outside.
inline constexpr uint32_t k_cri_code_first = 0x00138000, k_cri_code_end = 0x00145000;

// The robot watch: enemy creation and the two robot updates, the state
// words, the rail blocks and their rail counts.
inline constexpr uint32_t k_game_enemy_create = 0x000C0B30;
inline constexpr uint32_t k_game_robot12_update = 0x000EA6A0, k_game_robot27_update = 0x000ECDB0;
inline constexpr uint32_t k_robot12_state = 0x08, k_robot27_state = 0x128;
inline constexpr uint32_t k_robot12_rails = 0x30, k_robot27_rails = 0xBC;
inline constexpr int k_robot12_rail_count = 5, k_robot27_rail_count = 2;
// The bytes of a robot object the watch reads.
inline constexpr uint32_t k_robot_bytes = 0x15C;
// The rail records: 256 lists by the handle's low byte, each record's next
// at +0x94 and its handle at +0x38; its points pointer (+4, six floats a
// point), point count (+0x28) and bounds (+0x10 to +0x24).
inline constexpr uint32_t k_game_rail_heads = 0x00230578;
inline constexpr uint32_t k_rail_next = 0x94, k_rail_handle = 0x38, k_rail_points = 0x04, k_rail_count = 0x28,
                          k_rail_bounds = 0x10, k_rail_bytes = 0x98;
inline constexpr uint32_t k_rail_point_bytes = 24;

// The sound manager's table: its count and up to 63 entries.
inline constexpr uint32_t k_sndmgr_count = 0x3F18, k_sndmgr_entries = 0x3F1C, k_sndmgr_table_bytes = 0x100;

// The top of the main guest stack.
inline constexpr uint32_t k_main_stack_top = 0x00F80000;

// The bone check: the game's bone-tree routine, the graphics library's
// globals it is shown with, and the tree's links.
inline constexpr uint32_t k_game_bone_routine = 0x00048190;
inline constexpr uint32_t k_game_d3d_globals = 0x00251D64, k_game_d3d_device = 0x00251D6C;
inline constexpr uint32_t k_bone_child = 0x60, k_bone_sibling = 0x64, k_bone_node_bytes = 0x80;

// The shadow call stack's routine whose 64-byte steps are reported.
inline constexpr uint32_t k_game_sh64_routine = 0x00080BD0;
