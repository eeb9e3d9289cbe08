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

// The audio middleware: its last error message, the game's own CVFS handle
// and the middleware's last error text; the bytes of the CVFS and ADXT
// handles the diagnostics read; the executable's data, where no decoder
// output belongs.
inline constexpr uint32_t k_game_adx_last_error = 0x0026A280;
inline constexpr uint32_t k_game_cvfs_handle = 0x00273780, k_game_wxci_error = 0x00273640;
inline constexpr uint32_t k_cvfs_handle_bytes = 0x150, k_cvfs_handle_below = 0x03FFFEB0;
inline constexpr uint32_t k_adxt_bytes = 0x80, k_adxt_stm_bytes = 0x40, k_adxt_stall_stm_bytes = 0x100;
inline constexpr uint32_t k_game_data_first = 0x001EB760, k_game_data_last = 0x0027E073;
// The voice manager's two channels (ADXT handle, state word), the bytes
// of the manager and of a channel's handle that are read, and the game's
// count of waiting samples with the return address of its call.
struct voice_channel_place {
    uint32_t handle, state;
};
inline constexpr voice_channel_place k_voice_channels[2] = {{0x6C, 0xC4}, {0x70, 0xC0}};
inline constexpr uint32_t k_voice_manager_bytes = 0x200, k_voice_handle_bytes = 0x100;
inline constexpr uint32_t k_game_obuf_samples = 0x0013A9A0, k_game_obuf_samples_return = 0x00116C5C;

// The game loop: the frame loop's call of the task tree's root update,
// the task nodes' links (+0x28 first child, +0x30 next sibling) and bytes
// read, the object table's slots (+0x98 of its owner), the game's vblank
// count, the caller of the make-space test that has a waiting branch, the
// gamma ramp's bytes, and the save menu's pad words.
inline constexpr uint32_t k_task_root_return = 0x000124C3;
inline constexpr uint32_t k_task_child = 0x28, k_task_sibling = 0x30, k_task_node_bytes = 0x34;
inline constexpr uint32_t k_object_table_slots = 0x98;
inline constexpr uint32_t k_game_vblank_count = 0x00265174;
inline constexpr uint32_t k_makespace_wait_return = 0x001914C6, k_makespace_room = 0x8000;
inline constexpr uint32_t k_gamma_ramp_bytes = 0x300;
inline constexpr uint32_t k_game_menu_pressed = 0x00251EE8, k_game_menu_port = 0x00251F20,
                          k_game_port_flags = 0x00251E1C;
inline constexpr uint32_t k_save_menu_bytes = 0x6C0;

// The spray spots' description lists (256 heads by the id's low byte);
// the graffiti log's places: the stage-0 texture handle, the texture table
// and its count, the effect object, the drawer object and the word after
// it, and the draw count (the graphics device is the bone check's).
inline constexpr uint32_t k_game_spot_lists = 0x002314B8;
inline constexpr uint32_t k_game_stage0_handle = 0x00251D54, k_game_texture_table = 0x00264F68,
                          k_game_texture_count = 0x00264F70;
inline constexpr uint32_t k_game_fx_object = 0x00251D7C, k_game_drawer = 0x001F90C4, k_game_draw_count = 0x00251D40;
// The animation functions; the pose function's caller in the game's event
// code; the guest word that leads to the world matrix.
inline constexpr uint32_t k_pose_function = 0x0005F0F0, k_motion_sampler = 0x0005E7B0, k_motion_blender = 0x0005EC20;
inline constexpr uint32_t k_pose_event_return = 0x0004798D, k_game_world_matrix = 0x00264C04;
// The player object's boost timer and spray-can count.
inline constexpr uint32_t k_player_boost = 0xE60, k_player_cans = 0xFA0;
// The save menu's opening routine with its caller's return address, and
// the mission-file request's return address as the test switch gives it.
inline constexpr uint32_t k_game_save_menu = 0x000681C0, k_save_menu_return = 0x0007D25A,
                          k_mission_request = 0x00030490;
