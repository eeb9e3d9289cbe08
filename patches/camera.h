// The right-stick camera and the overrides of the game's camera: the stick
// turns the camera's eye about its look-at point (the player), and when it
// is let go the view drifts back to the game's own. The turn is applied
// after the game has computed its camera (the camera update, guest
// 0xA28B0) and undone before it computes the next (rcam_restore, at the
// start of the camera update and of the per-frame camera and player
// update, guest 0xA5070), so the game's camera logic always goes on from
// its own values. Mode 1 (camera) turns the camera's heading with the
// view; mode 2 (tracking) moves only the eye. The per-frame update keeps
// the frame counter the turn's time step comes from and records the
// player for the diagnostics; eighteen counters count the camera
// routines' calls.
//
// Everything here runs on the game's main guest thread under the guest
// lock.
#pragma once

#include "input/pad.h"
#include "patches/override_facts.h"

#include <cstdint>

// The camera test: at least 0x10000, below 0x3FFFDC0, and the host able to
// write the object.
bool camera_ok(uint32_t camera);

// What the restore puts back: the game's values of the camera the turn (or
// photo mode) was applied to, and the values written over them.
struct rcam_restore_record {
    uint32_t camera;
    uint32_t pending;
    float game_eye[3], our_eye[3];
    int32_t game_heading, our_heading;
    uint32_t target;  // photo mode wrote the target too
    float game_target[3], our_target[3];
};

struct rcam_statics {
    // Camera input, from the pad reader: the stick after its dead zone,
    // the left trigger held, and the launch-clock time until which the
    // game's right stick reads as centred.
    float stick_x, stick_y;
    uint32_t trigger_held;
    double stick_block;
    // The turn.
    float yaw, pitch;  // radians
    float idle;        // seconds since the stick was let go
    rcam_restore_record restore;
    // The frame clock: the counter, and the counter and launch-clock time
    // at the previous camera update.
    uint32_t frames, frames_before;
    double time_before;
    uint32_t updated;  // a camera update has run
    // The player record, once per frame.
    uint32_t player;
    float player_position[3];
    // The camera mode the per-frame update saw last (for the talk tap).
    uint32_t camera_mode;
    double next_log;  // of the periodic log
};
extern rcam_statics g_rcam;

// The camera-call counters, in the order of k_counted_camera_calls.
extern uint64_t g_cam_calls[k_counted_camera_call_count];

// The mode (0 off, 1 camera, 2 tracking): RECOMP_RSTICK_CAMERA when set and
// not empty, else the preference, asked at every update.
int rstick_mode();

// The pad reader's part while neither the map selector nor photo mode
// has the pad: the right stick as camera input, and the game's right stick
// centred while the camera turns with it.
void rcam_pad_input(xbox_pad_state* state, double now);
// The same while another feature has the pad: no camera input.
void rcam_pad_clear();
// No turn and no stick block: the camera starts again from the game's own.
void rcam_turn_clear();
// Puts the game's values back (mem: the host address of guest memory).
void rcam_restore(uint8_t* mem, uint32_t camera);
// Photo mode's view, written over the game's: kept so that the restore
// puts the game's eye and target back.
void rcam_hold_view(uint32_t camera, const float game_eye[3], const float game_target[3], const float eye[3],
                    const float target[3]);
