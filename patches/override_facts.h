// Facts of the supported build: the game functions that hand-written
// overrides take over, by guest address. Each row names the game
// function, the shape of its override, how far ESP moves when the function
// returns (the return address and the stack arguments its own return
// removes: 4 + 4 x arguments; for a wrapper that is the translated body's
// return), when the override acts, the switch that changes it, and the
// issue that builds it. Rows marked built have their override in patches/
// and their row in the dispatch tables; the rest are built by later
// issues, which mark them as they land. Another build brings its own rows;
// the mechanisms do not change.
#pragma once

#include <cstddef>
#include <cstdint>

enum class override_shape : uint8_t {
    wrapper,                    // work before and after the translated body
    replacement,                // the whole function, no body called
    call_site_skip,             // one caller's call has no effect
    call_site_skip_guest_call,  // the same, running a guest call instead
};

struct override_row {
    uint32_t address;
    const char* function;  // the game function
    override_shape shape;
    uint16_t esp_move;  // bytes ESP moves on return
    bool body;          // the translated body stays, under the _gen name
    const char* active;
    const char* switch_name;  // null: none
    uint16_t issue;
    bool built;
};

// Where a wrapper's translated body removes arguments the game's code
// never names, the row takes none (4); the later issues correct their
// rows as they build them.
inline constexpr override_row k_override_rows[] = {
    // The default-on fixes.
    {0x00149407, "heap creation", override_shape::wrapper, 28, true, "log only", "VLYN_HEAP_TRACE", 61, true},
    {0x001497DC, "heap allocation", override_shape::wrapper, 16, true, "always (double-free tracker)",
     "VLYN_HEAP_TRACE", 61, true},
    {0x00149F5E, "heap free", override_shape::wrapper, 16, true, "always (double-free guard)", "VLYN_HEAP_TRACE", 61,
     true},
    {0x0014A12E, "heap re-allocation", override_shape::wrapper, 20, true, "log only", "VLYN_HEAP_TRACE", 61, true},
    {0x0017CEC0, "memory move", override_shape::replacement, 4, false, "always", "VLYN_MEMCPY_WATCH", 61, true},
    {0x0013B180, "wait for a flag", override_shape::wrapper, 4, true, "always", nullptr, 61, true},
    {0x001912A0, "push-buffer kick", override_shape::wrapper, 4, true, "always", nullptr, 61, true},
    {0x00194210, "graphics interrupt handler", override_shape::wrapper, 4, true, "always", nullptr, 61, true},
    {0x001A1769, "DSP program registration", override_shape::wrapper, 4, true, "always", nullptr, 61, true},
    {0x001A200D, "voice-done notification", override_shape::wrapper, 8, true, "always", nullptr, 61, true},
    {0x0014C410, "vector normalise", override_shape::replacement, 4, true, "always", "RECOMP_SSE_P3", 61, true},
    // The game's controller functions.
    {0x001BD5FF, "XGetDevices", override_shape::replacement, 8, false, "always", nullptr, 62, true},
    {0x001BD621, "XGetDeviceChanges", override_shape::replacement, 16, false, "always", nullptr, 62, true},
    {0x001C3BA1, "XInputOpen", override_shape::replacement, 20, false, "always", nullptr, 62, true},
    {0x001C3C16, "XInputClose", override_shape::replacement, 8, false, "always", nullptr, 62, true},
    {0x001C3C22, "XInputGetCapabilities", override_shape::replacement, 12, false, "always", nullptr, 62, true},
    {0x001C3E14, "XInputGetState", override_shape::replacement, 12, false, "always", nullptr, 62, true},
    {0x001C3E85, "XInputSetState", override_shape::replacement, 12, false, "always", nullptr, 62, true},
    {0x001C3EBD, "XInputPoll", override_shape::replacement, 8, false, "always", nullptr, 62, true},
    {0x001678F0, "rumble property of the game's input device", override_shape::wrapper, 16, true, "always", nullptr, 62,
     true},
    // The game flow.
    {0x00051FC0, "game-flow update", override_shape::wrapper, 4, true, "always", nullptr, 63, true},
    // Photo mode's world freeze: the steps of the frame loop.
    {0x0006F8C0, "step of the frame loop", override_shape::call_site_skip, 4, true, "while the world is frozen",
     "VLYN_PHOTO_FREEZE", 62, true},
    {0x0001DF30, "step of the frame loop", override_shape::call_site_skip, 4, true, "while the world is frozen",
     "VLYN_PHOTO_FREEZE", 62, true},
    {0x00065800, "step of the frame loop", override_shape::call_site_skip, 4, true, "while the world is frozen",
     "VLYN_PHOTO_FREEZE", 62, true},
    {0x00066AD0, "step of the frame loop", override_shape::call_site_skip, 4, true, "while the world is frozen",
     "VLYN_PHOTO_FREEZE", 62, true},
    {0x00024AE0, "step of the frame loop", override_shape::call_site_skip, 4, true, "while the world is frozen",
     "VLYN_PHOTO_FREEZE", 62, true},
    {0x00066110, "step of the frame loop", override_shape::call_site_skip, 4, true, "while the world is frozen",
     "VLYN_PHOTO_FREEZE", 62, true},
    {0x00015130, "step of the frame loop", override_shape::call_site_skip, 4, true, "while the world is frozen",
     "VLYN_PHOTO_FREEZE", 62, true},
    {0x00011D00, "camera step of the frame loop", override_shape::call_site_skip_guest_call, 4, true,
     "while the world is frozen", "VLYN_PHOTO_FREEZE", 62, true},
    // Photo mode and the right-stick camera.
    {0x000A28B0, "camera update", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A5070, "per-frame player and camera update", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A2960, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A3A70, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A3BD0, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A3D10, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A59B0, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A58B0, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A58C0, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A58E0, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A3E50, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A4100, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A5A00, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A5A70, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A5AC0, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A5AF0, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A4890, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A4D80, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    {0x000A4C30, "camera routine (call counter)", override_shape::wrapper, 4, true, "always", nullptr, 62, true},
    // Widescreen.
    {0x00153EC0, "camera projection set-up", override_shape::wrapper, 4, true, "while the wide scene is on",
     "VLYN_WIDE_NOPROJ", 63, true},
    {0x00153A90, "view-volume culling set-up", override_shape::wrapper, 4, true, "while the wide scene is on",
     "VLYN_WIDE_NOPROJ", 63, true},
    {0x00154420, "the graphics library's SetTransform", override_shape::wrapper, 16, true, "while the wide scene is on",
     nullptr, 63, true},
    // The mission-file requests.
    {0x00030490, "mission file request (.bin)", override_shape::wrapper, 8, true, "log only", "VLYN_MISSION", 63, true},
    {0x00030690, "mission file request (.dat)", override_shape::wrapper, 8, true, "log only", "VLYN_MISSION", 63, true},
    // The talk and event logs.
    {0x00038460, "talk event start", override_shape::wrapper, 8, true, "log only", "VLYN_TALK_LOG", 63, true},
    {0x000256A0, "event command", override_shape::wrapper, 12, true, "log only", "VLYN_TALK_LOG", 63, true},
    {0x000256C0, "event query", override_shape::wrapper, 12, true, "log only", "VLYN_TALK_LOG", 63, true},
    {0x0005B3F0, "script runner step", override_shape::wrapper, 4, true, "log only", "VLYN_TALK_LOG", 63, true},
    {0x00039BE0, "event flag set", override_shape::wrapper, 8, true, "log only", "VLYN_TALK_LOG", 63, true},
    {0x000585E0, "trigger-list step", override_shape::wrapper, 12, true, "log only", "VLYN_TALK_LOG", 63, true},
    {0x00080BD0, "character talk point", override_shape::wrapper, 4, true, "log only", "VLYN_EVT_LOG", 63, true},
    {0x0006D9A0, "talk window open", override_shape::wrapper, 32, true, "log only", "VLYN_TALK_LOG", 63, true},
    {0x00052780, "script talk operation", override_shape::wrapper, 4, true, "log only", "VLYN_TALK_LOG", 63, true},
    {0x00057DE0, "blocking trigger", override_shape::wrapper, 4, true, "log only", "VLYN_TALK_LOG", 63, true},
    {0x0004A6F0, "zone test", override_shape::wrapper, 12, true, "log only", "VLYN_TALK_LOG", 63, true},
    {0x0006C680, "in-zone test", override_shape::wrapper, 12, true, "log only", "VLYN_TALK_LOG", 63, true},
    // Draw-distance widening.
    {0x0006B6A0, "area visibility pass", override_shape::wrapper, 4, true, "on the listed maps", "RECOMP_DRAW_AREAS",
     61, true},
    {0x0006B8F0, "area visibility pass", override_shape::wrapper, 4, true, "on the listed maps", "RECOMP_DRAW_AREAS",
     61, true},
    {0x0006C360, "area visibility pass", override_shape::wrapper, 4, true, "on the listed maps", "RECOMP_DRAW_AREAS",
     61, true},
    // The menus' right-stick mute.
    {0x00069040, "menu routine", override_shape::wrapper, 4, true, "unless switched off", "RECOMP_MENU_STICK_BOTH", 61,
     true},
    {0x000689A0, "menu routine", override_shape::wrapper, 4, true, "unless switched off", "RECOMP_MENU_STICK_BOTH", 61,
     true},
    {0x00077000, "menu routine", override_shape::wrapper, 4, true, "unless switched off", "RECOMP_MENU_STICK_BOTH", 61,
     true},
    {0x00079740, "menu routine", override_shape::wrapper, 4, true, "unless switched off", "RECOMP_MENU_STICK_BOTH", 61,
     true},
    {0x0007A170, "menu routine", override_shape::wrapper, 4, true, "unless switched off", "RECOMP_MENU_STICK_BOTH", 61,
     true},
    {0x0011B680, "menu routine", override_shape::wrapper, 4, true, "unless switched off", "RECOMP_MENU_STICK_BOTH", 61,
     true},
    {0x000F9C40, "menu routine", override_shape::wrapper, 4, true, "unless switched off", "RECOMP_MENU_STICK_BOTH", 61,
     true},
    {0x000FA070, "menu routine", override_shape::wrapper, 4, true, "unless switched off", "RECOMP_MENU_STICK_BOTH", 61,
     true},
    {0x00074460, "menu routine", override_shape::wrapper, 4, true, "unless switched off", "RECOMP_MENU_STICK_BOTH", 61,
     true},
    {0x0007DAE0, "menu routine", override_shape::wrapper, 4, true, "unless switched off", "RECOMP_MENU_STICK_BOTH", 61,
     true},
    // The audio middleware's and the voice channels' diagnostics.
    {0x00143240, "ADX error report", override_shape::wrapper, 4, true, "always", nullptr, 64, true},
    {0x0006F730, "ADXT error raise", override_shape::wrapper, 4, true, "always", nullptr, 64, true},
    {0x001403B0, "CVFS read request", override_shape::wrapper, 4, true, "always", nullptr, 64, true},
    {0x001407E0, "CVFS request issue", override_shape::wrapper, 4, true, "always (3000 lines)", nullptr, 64, true},
    {0x001401B0, "CVFS request done", override_shape::wrapper, 4, true, "always (3000 lines)", nullptr, 64, true},
    {0x00140BA0, "CVFS serve", override_shape::wrapper, 4, true, "always (3000 lines)", nullptr, 64, true},
    {0x001402F0, "CVFS seek", override_shape::wrapper, 4, true, "always", nullptr, 64, true},
    {0x0013D300, "ADX stream server", override_shape::wrapper, 4, true, "always (2000 lines)", "VLYN_ADX_STALL", 64,
     true},
    {0x00143EB0, "ADX stereo decode", override_shape::wrapper, 4, true, "the first 12 decodes", nullptr, 64, true},
    {0x00143FD0, "ADX mono decode", override_shape::wrapper, 4, true, "the first 12 decodes", nullptr, 64, true},
    {0x00144F60, "ADX core decode", override_shape::wrapper, 4, true, "always (output check)", "VLYN_ADX_DUMP", 64,
     true},
    {0x00116E30, "voice-channel update", override_shape::wrapper, 4, true, "always (sound-update count)",
     "VLYN_VOICE_LOG", 64, true},
    {0x00117140, "voice play", override_shape::wrapper, 4, true, "log only", "VLYN_VOICE_LOG", 64, true},
    {0x00117280, "voice event play", override_shape::wrapper, 4, true, "log only", "VLYN_VOICE_LOG", 64, true},
    {0x00116810, "voice stop", override_shape::wrapper, 4, true, "log only", "VLYN_VOICE_LOG", 64, true},
    {0x0013AA80, "ADXT pause", override_shape::wrapper, 4, true, "log only", "VLYN_VOICE_LOG", 64, true},
    // The game loop's diagnostics and guards.
    {0x00011070, "task-tree root update", override_shape::call_site_skip, 4, true, "while the world is frozen",
     "VLYN_TREE_CHECK", 64, true},
    {0x000128C0, "object-table lookup", override_shape::wrapper, 4, true, "log only", "VLYN_TREE_CHECK", 64, true},
    {0x00012770, "a fatal path of the game", override_shape::wrapper, 4, true, "always", nullptr, 64, true},
    {0x0017CAB0, "stack probe", override_shape::wrapper, 4, true, "the first 10 large frames", nullptr, 64, true},
    {0x00013A80, "frame pass", override_shape::wrapper, 4, true, "log only", "VLYN_FRAME_LOG", 64, true},
    {0x001910E0, "push-buffer make-space test", override_shape::wrapper, 4, true, "when switched on",
     "VLYN_TEST_MAKESPACE_WAIT", 64, true},
    {0x0018E584, "gamma ramp set", override_shape::wrapper, 4, true, "log only", "VLYN_GAMMA_LOG", 64, true},
    {0x00046FD0, "save hard-disk record", override_shape::wrapper, 4, true, "the first 24 records", nullptr, 64, true},
    {0x00067E90, "save menu update", override_shape::wrapper, 4, true, "on a change (400 lines)", nullptr, 64, true},
    // The player, spray-spot and graffiti diagnostics.
    {0x000127C0, "player variable set", override_shape::wrapper, 4, true, "log only", "VLYN_PLAYER_LOG", 65, true},
    {0x000A8370, "player slot update", override_shape::wrapper, 4, true, "log only", "VLYN_PLAYER_LOG", 65, true},
    {0x000A6980, "player manager create", override_shape::wrapper, 4, true, "log only", "VLYN_PLAYER_LOG", 65, true},
    {0x000A6110, "player manager destroy", override_shape::wrapper, 4, true, "log only", "VLYN_PLAYER_LOG", 65, true},
    {0x0003FEC0, "spray-spot update", override_shape::wrapper, 4, true, "log only", "VLYN_SPOT_LOG", 65, true},
    {0x00042EE0, "graffiti mesh", override_shape::wrapper, 4, true, "log only; left out when switched on",
     "VLYN_GRF_SKIP", 65, true},
    // The animation functions' snapshots and traces.
    {0x0005F0F0, "pose function", override_shape::wrapper, 4, true, "log only", "VLYN_SNAP", 65, true},
    {0x0005E7B0, "motion sampler", override_shape::wrapper, 4, true, "log only", "VLYN_SNAP", 65, true},
    {0x0005EC20, "motion blender", override_shape::wrapper, 4, true, "log only", "VLYN_SNAP", 65, true},
};
inline constexpr size_t k_override_row_count = sizeof k_override_rows / sizeof k_override_rows[0];
static_assert(k_override_row_count == 64 + 25 + 14 + 9);

// The row of a guest address, or null.
constexpr const override_row* override_row_of(uint32_t address) {
    for (const override_row& r : k_override_rows)
        if (r.address == address) return &r;
    return nullptr;
}

// Guest places the fixes and the area and menu patches use.
inline constexpr uint32_t k_game_wait_flag = 0x0025EFC0;     // the flag the game waits for
inline constexpr uint32_t k_game_wait_counter = 0x0025EFA8;  // its wait loop's pass count
inline constexpr uint32_t k_game_area_table = 0x0020C6C4;    // the area table's header address
inline constexpr uint32_t k_game_area_mask = 0x0020C6C8;     // the visible-area mask, 8 words
inline constexpr uint32_t k_game_pad_records = 0x00251DC0;   // five 64-byte pad records
inline constexpr uint32_t k_game_code_first_ref = 0x00011001, k_game_code_last_ref = 0x001C3F5F;
// The heap's double-free report reads code references of the main code
// section only.
inline constexpr uint32_t k_game_heap_last_ref = 0x0018CB2F;

// The game's input library: the gamepad's device-type record (three port
// bitmaps: +0 current, +4 changes, +8 previous), the handles it is given
// (0x5858 in the upper half, the port in the low bits), and the rumble
// property of the game's input device (its key, its value record's size
// and the device's two motor words).
inline constexpr uint32_t k_game_gamepad_type = 0x001BC860;
inline constexpr uint32_t k_game_pad_handle = 0x58580000;
inline constexpr uint32_t k_game_rumble_property = 0x001E1874, k_game_rumble_value_bytes = 24;
inline constexpr uint32_t k_game_device_motors = 0x47C;

// The game's camera object: its class table (+0x00), eye (+0x44) and
// target (+0x5C) as three floats, player object (+0x24), camera mode
// (+0x208; 12 and 14 are the game's event cameras) and heading (+0x228, a
// 16-bit angle in a 32-bit word); the player object's position (+0xCA4).
inline constexpr uint32_t k_game_camera_class = 0x001CD518;
inline constexpr uint32_t k_cam_class = 0x00, k_cam_player = 0x24, k_cam_eye = 0x44, k_cam_target = 0x5C,
                          k_cam_mode = 0x208, k_cam_heading = 0x228;
inline constexpr uint32_t k_cam_mode_event = 12, k_cam_mode_event_2 = 14;
inline constexpr uint32_t k_player_position = 0xCA4;
// The pointer tests of the camera and its player object: at least
// 0x10000 and below these.
inline constexpr uint32_t k_camera_below = 0x03FFFDC0, k_player_below = 0x03FFF000;

// The frame loop: the seven steps that a frozen world skips, each by the
// return address of the loop's call; the object step, whose frozen call
// runs only the camera: the game's identity-matrix routine (returning to
// its first call site) and then the camera update (its second).
struct frame_loop_step {
    uint32_t function, return_address;
};
inline constexpr frame_loop_step k_frame_loop_steps[] = {
    {0x0006F8C0, 0x0001247C}, {0x0001DF30, 0x00012486}, {0x00065800, 0x00012490}, {0x00066AD0, 0x0001249A},
    {0x00024AE0, 0x000124A4}, {0x00066110, 0x000124AE}, {0x00015130, 0x000124B8},
};
inline constexpr uint32_t k_object_step = 0x00011D00, k_object_step_return = 0x0001254C;
inline constexpr uint32_t k_game_identity_matrix = 0x001BA8A0;
inline constexpr uint32_t k_object_step_identity_return = 0x00011D63, k_object_step_camera_return = 0x00011D6A;

// The camera routines whose calls are counted, the camera update first,
// in the order of the camera-call census.
inline constexpr uint32_t k_camera_update = 0x000A28B0;
inline constexpr uint32_t k_counted_camera_calls[] = {
    k_camera_update, 0x000A2960, 0x000A3A70, 0x000A3BD0, 0x000A3D10, 0x000A59B0, 0x000A58B0, 0x000A58C0, 0x000A58E0,
    0x000A3E50,      0x000A4100, 0x000A5A00, 0x000A5A70, 0x000A5AC0, 0x000A5AF0, 0x000A4890, 0x000A4D80, 0x000A4C30,
};
inline constexpr size_t k_counted_camera_call_count = sizeof k_counted_camera_calls / sizeof k_counted_camera_calls[0];
static_assert(k_counted_camera_call_count == 18);

// The game flow, widescreen and the mission scripts. The flow object
// (ECX of the game-flow update; accepted below 0x3FFEF00): +0x4C and +0x54
// the next mission's high and low halves, +0x58 the current mission, +0x5C
// the flow state. The flow object is also the mission object of the
// scripts: +0x2B0 the command index, +0x1040 the script header, whose
// setup, trigger and blocking lists (address, count) are at +0x174,
// +0x17C and +0x18C.
inline constexpr uint32_t k_flow_next_high = 0x4C, k_flow_next_low = 0x54, k_flow_mission = 0x58, k_flow_state = 0x5C;
inline constexpr uint32_t k_flow_object_below = 0x03FFEF00;
inline constexpr uint32_t k_script_pc = 0x2B0, k_script_header = 0x1040;
inline constexpr uint32_t k_setup_list = 0x174, k_trigger_list = 0x17C, k_blocking_list = 0x18C;
// The owner object of the game's global flag set.
inline constexpr uint32_t k_game_flag_owner = 0x001EFFB0;
// The game-variable block's address (variable n at block + 0x7868 + 4n).
inline constexpr uint32_t k_game_variable_block = 0x0022FCE0, k_game_variables = 0x7868;
// The projection's horizontal scale (1.0 as the game sets it up), the four
// side-plane words of the view volume (radius factor, -slope, radius
// factor, slope) and the class table of the camera device the re-set
// accepts.
inline constexpr uint32_t k_game_projection_scale = 0x0022E6B8, k_game_side_planes = 0x00264E80;
inline constexpr uint32_t k_game_camera_device_class = 0x001E0F00;
// The game's pointer tests end at its 64 MB of RAM.
inline constexpr uint64_t k_game_ram_limit = 0x04000000;
