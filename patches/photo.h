// Photo mode: the user stops the game and flies a free camera through the
// frozen scene. It is asked for by the menu's Photo Mode command or by
// holding the pad's back button 0.8 s, and starts at the next camera
// update; it ends with B or back, when the game takes the camera for an
// event, or when the map selector or a map switch takes over. While it is
// on the game receives no pad input, the pad drives the photo camera, Y
// hides the game's HUD, A the help text; with VLYN_PHOTO_FREEZE on (the
// default) the world stands still: seven steps of the frame loop are
// skipped and its object step runs only the camera, and the graphics core
// leaves out the draws pinned to the screen once the camera has turned.
//
// All of it runs on the game's main guest thread under the guest lock.
#pragma once

#include "input/pad.h"

#include <cstdint>

struct photo_statics {
    uint32_t photo_request;  // set by the pad reader, taken by the camera update
    uint32_t photo_active;
    uint32_t photo_freeze;  // the world is frozen (the frame loop's skips read it)
    uint32_t photo_camera;  // the camera photo mode was started for
    uint32_t help_shown, hud_hidden;
    // Held at the previous pad read; set at the start, so that a button held
    // then acts only after a release.
    uint8_t prev_a, prev_b, prev_y;
    uint32_t prev_back;
    double back_hold_start;  // launch clock; 0 while back is up
    // Camera input: the sticks after their dead zone, the triggers 0..1.
    float left_x, left_y, right_x, right_y, left_trigger, right_trigger;
    // The photo camera.
    float eye[3];
    float yaw, pitch, start_yaw, start_pitch;
};
extern photo_statics g_photo;

// The help text of the photo-help overlay.
extern const char k_photo_help_text[];

// The pad reader's part while neither the map selector nor photo mode has
// the pad: back held 0.8 s on the launch clock, or the menu's command,
// asks for photo mode.
void photo_entry_rules(const xbox_pad_state& state, double now);
// The pad reader's part while photo mode or the map selector has the pad:
// the menu's Photo Mode command of that time is taken and dropped.
void photo_menu_request_drop();
// The pad reader's part while photo mode is on: the state as camera input,
// A, Y, and B or back.
void photo_pad_input(const xbox_pad_state& state);
// Ends photo mode: the world runs again, the HUD comes back, the help
// goes; "[PHOTO] off (reason)".
void photo_end(const char* reason);
// The camera update's part, after the game's body, for a camera that
// passed its test: the end by an event, the start, and the flight. True
// while photo mode is on (the right-stick camera then does not run).
bool photo_camera_update(uint32_t camera, float dt);
