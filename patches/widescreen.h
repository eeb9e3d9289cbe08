// The widescreen patches: while the graphics core lets the scene be wide
// (nv2a_wide_scene), the game's own projection is narrowed horizontally by
// the squeeze and its view-volume culling widened to match, so the 3D
// scene fills the wider frame undistorted and the objects at the new edges
// are drawn. The title sequence (mission 90) stays 4:3; the per-mission
// rule is applied by the game-flow override, and the camera re-set in the
// per-frame update makes a change of shape reach the game's camera in the
// next frame. VLYN_WIDE_NOPROJ leaves the projection and culling alone.
//
// All of it runs on the game's guest threads under the guest lock.
#pragma once

#include <cstdint>

struct wide_statics {
    float last_squeeze;      // the last squeeze written into the projection scale
    uint32_t camera_device;  // of the last projection set-up, 0 none
    int camera_wide;         // the wide state that set-up saw, -1 none yet
    float last_slope_logged;
    uint32_t last_device_logged;
    uint32_t transform_logs;
    int mission_wide;  // -1 until the first mission is seen
};
extern wide_statics g_wide_patch;

// The per-mission rule (the flow override, unless the flow is changing
// missions): the scene is wide for every mission but the title's, or for
// it too with VLYN_WIDE_TITLE.
void wide_mission_rule(uint32_t mission);
// The per-frame update's widescreen steps. VLYN_WIDE_AT, a test switch,
// runs while the game has a player, as the other timed switches do.
void wide_at_update();
// The camera re-set: when the scene's shape changed since the last
// projection set-up, culling and projection are set up again for the
// remembered camera device, with or without a player.
void wide_camera_reset();
