// Display and picture settings: small values written by the window, its
// menus, the patches and the back-end start-up, and read by the GPU thread,
// the main thread and guest threads without a lock. Each is an atomic read
// and written relaxed: a reader may see a change one frame late, never a torn
// one. The picture shape and its squeeze are published together as one word.
#pragma once

#include <atomic>
#include <cstdint>

// Single-precision constants of the picture shape.
inline constexpr float k_aspect_16_9 = 1.7777778f;     // 0x3FE38E39
inline constexpr float k_aspect_widest = 2.4f;         // 0x4019999A
inline constexpr float k_aspect_ultrawide_min = 2.2f;  // 0x400CCCCD
inline constexpr float k_aspect_ultrawide = 64.0f / 27.0f;

// The values themselves. Anti-aliasing: what the user wants (the window's
// menu), what the back end offers (written by its start-up) and what is in
// use (written by the start-up and by presentation when it applies a wish).
extern std::atomic<int> g_smaa_want, g_smaa_now;
// Set by a back end that gave SMAA up for good: from then on the wish stays
// 0 whatever the menu asks, so its check mark and the report never say on
// while every frame goes out unsmoothed. Never cleared.
extern std::atomic<int> g_smaa_gone;
extern std::atomic<int> g_msaa_want, g_msaa_now, g_msaa_max, g_msaa_live;
// The state id whose program is built while the built-in seed is replayed.
extern std::atomic<int> g_seed_building;
extern std::atomic<int> g_wide;  // -1 until decided
extern std::atomic<int> g_wide_scene;
// The picture shape and its squeeze, one pair: the aspect's bits low, the
// squeeze's high.
extern std::atomic<uint64_t> g_wide_shape;
extern std::atomic<int> g_hide_hud;
extern std::atomic<int> g_tskip_bit, g_tskip_k;
extern std::atomic<uint32_t> g_tskip_tex;

void nv2a_set_smaa(int on);  // ignored once SMAA is gone for good
// A back end gives SMAA up for good (any thread): the wish and the state in
// use go to 0 and stay there; "  [GL] SMAA: off from present %u\n" says so
// when either was on.
void nv2a_smaa_give_up();
int nv2a_smaa();  // the wanted state, not the applied one
void nv2a_set_msaa(int samples);
int nv2a_msaa();  // the count in use
int nv2a_msaa_max();
int nv2a_msaa_live();
int nv2a_seed_building_id();

// Widescreen: decided at the first call, then changed only by the setters.
int nv2a_widescreen();
void nv2a_set_widescreen(int on);
void nv2a_set_wide_scene(int allow);
int nv2a_wide_scene();  // widescreen on and the scene allows it
void nv2a_set_wide_aspect(float aspect);
float nv2a_wide_aspect();
float nv2a_wide_squeeze();
// The aspect and squeeze as one consistent pair.
void nv2a_wide_shape(float* aspect, float* squeeze);
float nv2a_ultrawide_aspect(float screen_aspect);
// mode 0 = 4:3, 1 = 16:9, 2 = ultrawide; set != 0 also turns widescreen on
// or off by the mode.
void nv2a_set_picture(int mode, int set, float screen_aspect);

void nv2a_set_hide_hud(int flag);

// Photo mode's draws pinned to the screen. The setters may be called on any
// thread; they post a request that the GPU thread applies at its next draw
// or presentation (nv2a_display_apply_requests), since only the GPU thread
// touches the pin record.
void nv2a_photo_pinned(int on);
void nv2a_photo_turned(int turned);
void nv2a_display_apply_requests();

// The pin record (GPU thread only).
inline constexpr int k_pin_slots = 1024;
extern uint64_t g_pin[k_pin_slots];
extern int g_pin_on;
extern int g_pin_turned;
extern int g_pin_n;
extern int g_pin_left;
extern int g_pin_rec_frame;

// Test switches leaving chosen draws out.
void nv2a_gl_test_skip_bit(int bit);
void nv2a_gl_test_skip(uint32_t texture_address, int k);
