// The test switches of the game's wrappers that drive and watch the game
// without a user: the autopilot that walks the player along waypoints
// (VLYN_AUTOPILOT) and presses buttons on arrival, the talk tap, timed
// traces, timed changes of the can count, the save menu, a mission
// request, the projection scan and the teleport, the camera log, the
// scripted photo run and the camera dump. Every switch is read once and
// off when unset; each timed action happens once, at the first call of its
// override at or after its time (the log clock unless a line says the
// launch clock). Only the save-menu call, the mission request and the
// teleport change the game, by design. All of it runs on the game's main
// guest thread under the guest lock.
#pragma once

#include "input/pad.h"

#include <cstddef>
#include <cstdint>

// The graphics core's entry points the switches call, as a table so that
// tests can watch the calls; it starts with the core's own.
struct vlyn_gl_calls {
    void (*dump_burst)(int shots, int every);
    void (*trace_frames)(int frames);
    void (*hide_hud)(int flag);
    void (*test_skip)(uint32_t texture, int k);
    void (*test_skip_bit)(int bit);
};
extern vlyn_gl_calls g_vlyn_gl;
// The window's help overlay as the switches show and hide it (null hides
// it); it starts as the window's own, and tests watch it.
extern void (*g_vlyn_photo_help)(const char* text);

// An autopilot waypoint: its log-clock time, the route follower's start
// and end times, the point (x, z), the state (0 waiting, 1 heading, 2
// done) and an arrival button name of at most 7 characters.
struct autopilot_waypoint {
    double time, start, end;
    float x, z;
    uint32_t state;
    char button[8];
    uint32_t unused;
};
static_assert(sizeof(autopilot_waypoint) == 48 && offsetof(autopilot_waypoint, button) == 36);
inline constexpr int k_autopilot_max = 16;

struct autopilot_statics {
    autopilot_waypoint waypoint[k_autopilot_max];
    int count;
    bool read;  // auto_load has run
    bool steering;
    int16_t stick_x, stick_y;
    uint8_t presses[k_autopilot_max];  // arrival presses done, a bit each
    double next_log;
};
extern autopilot_statics g_autopilot;

// Reads a route into at most max waypoints; the count.
int auto_parse(const char* text, autopilot_waypoint* out, int max);
// VLYN_AUTOPILOT into g_autopilot ("[AUTO] %d waypoints" when set); the
// count.
int auto_load();

// The steering stick towards (wx, wz) from the player's position with the
// camera's eye and target; on false steering is off this frame.
bool auto_stick(const float player[3], float wx, float wz, const float eye[3], const float target[3], int16_t* x,
                int16_t* y);

// The pad reader's part at each port-0 read: the route read when still
// unread, the timed traces and the help-text test. True when port 0 is
// test input (a pad script or a route), whose state deliver builds.
bool test_pad_read(double now);
// Steps 2 to 4 of the test input: the steering stick, the talk tap and
// the arrival presses.
void test_pad_deliver(xbox_pad_state* state, double now);

// The per-frame update's parts for a camera that passed its test and its
// player (0 when the player failed its test): before widescreen, the can
// and boost watch, the save menu, the mission request and the projection
// scan; after the camera re-set, the teleport, the steering and the camera
// log.
void test_frame_early(uint32_t camera, uint32_t player);
void test_frame_late(uint32_t camera, uint32_t player);

// The camera update's part before photo mode: the scripted photo run and
// the camera dump.
void test_camera_update(uint32_t camera, float dt);
// The photo run's step number (0 until it starts; 99 and 121 end it).
int photo_run_step();

// The projection scan's test of one row-major 4x4 matrix.
bool projection_4_3(const float m[16]);
