#include "gpu/display.h"

#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/present.h"
#include "host/switches.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t shape_word(float aspect, float squeeze) {
    return uint64_t(std::bit_cast<uint32_t>(aspect)) | uint64_t(std::bit_cast<uint32_t>(squeeze)) << 32;
}
float shape_aspect(uint64_t word) { return std::bit_cast<float>(uint32_t(word)); }
float shape_squeeze(uint64_t word) { return std::bit_cast<float>(uint32_t(word >> 32)); }

constexpr auto k_relaxed = std::memory_order_relaxed;

}  // namespace

std::atomic<int> g_smaa_want{0}, g_smaa_now{0};
std::atomic<int> g_smaa_gone{0};
std::atomic<int> g_msaa_want{1}, g_msaa_now{1}, g_msaa_max{0}, g_msaa_live{0};
std::atomic<int> g_seed_building{0};
std::atomic<int> g_wide{-1};
std::atomic<int> g_wide_scene{1};
std::atomic<uint64_t> g_wide_shape{shape_word(k_aspect_16_9, 0.75f)};
std::atomic<int> g_hide_hud{0};
std::atomic<int> g_tskip_bit{-1}, g_tskip_k{-1};
std::atomic<uint32_t> g_tskip_tex{0};

uint64_t g_pin[k_pin_slots];
int g_pin_on;
int g_pin_turned;
int g_pin_n;
int g_pin_left;
int g_pin_rec_frame = -1;

void nv2a_set_smaa(int on) { g_smaa_want.store(on != 0 && !g_smaa_gone.load(k_relaxed), k_relaxed); }
int nv2a_smaa() { return g_smaa_want.load(k_relaxed); }
void nv2a_smaa_give_up() {
    g_smaa_gone.store(1, k_relaxed);
    const bool wished = g_smaa_want.exchange(0, k_relaxed) != 0;
    const bool was_on = g_smaa_now.exchange(0, k_relaxed) != 0;
    if (wished || was_on) fprintf(stderr, "  [GL] SMAA: off from present %u\n", nv2a_gl_progress());
}
void nv2a_set_msaa(int samples) { g_msaa_want.store(samples >= 2 ? samples : 1, k_relaxed); }
int nv2a_msaa() { return g_msaa_now.load(k_relaxed); }
int nv2a_msaa_max() { return g_msaa_max.load(k_relaxed); }
int nv2a_msaa_live() { return g_msaa_live.load(k_relaxed); }
int nv2a_seed_building_id() { return g_seed_building.load(k_relaxed); }

// ---- the picture shape ----

namespace {

// The requested aspect clamped to 16:9..2.4; an unchanged shape is left
// alone and says nothing.
void shape_rule(float a) {
    a = a < k_aspect_16_9 ? k_aspect_16_9 : a;
    a = a > k_aspect_widest ? k_aspect_widest : a;
    const uint64_t old = g_wide_shape.load(k_relaxed);
    if (a == shape_aspect(old)) return;
    const float squeeze = a == k_aspect_16_9 ? 0.75f : 4.0f / (3.0f * a);
    g_wide_shape.store(shape_word(a, squeeze), k_relaxed);
    fprintf(stderr, "[WIN] widescreen shape %.3f:1 (the 4:3 frame squeezes it by %.3f)\n", double(a), double(squeeze));
}

// RECOMP_WIDE_ASPECT when it is a number above 0, else 0.
float fixed_aspect() { return float(switch_real_or_zero("RECOMP_WIDE_ASPECT", 0, 0.1, 10.0)); }

}  // namespace

int nv2a_widescreen() {
    int wide = g_wide.load(k_relaxed);
    if (wide >= 0) return wide;
    if (switch_given("RECOMP_WIDESCREEN"))
        wide = switch_number("RECOMP_WIDESCREEN", 0, k_switch_min, k_switch_max) != 0;
    else if (switch_present("RECOMP_WINDOW"))
        wide = nv2a_window_pref_widescreen() != 0;
    else
        wide = 0;
    int undecided = -1;
    // Only the first decision counts; a setter that ran meanwhile wins.
    if (!g_wide.compare_exchange_strong(undecided, wide, k_relaxed)) return undecided;
    if (const float a = fixed_aspect(); a > 0) shape_rule(a);
    return wide;
}

void nv2a_set_widescreen(int on) { g_wide.store(on != 0, k_relaxed); }
void nv2a_set_wide_scene(int allow) { g_wide_scene.store(allow != 0, k_relaxed); }
int nv2a_wide_scene() { return nv2a_widescreen() == 1 && g_wide_scene.load(k_relaxed) != 0; }
void nv2a_set_wide_aspect(float aspect) { shape_rule(aspect); }
float nv2a_wide_aspect() { return shape_aspect(g_wide_shape.load(k_relaxed)); }
float nv2a_wide_squeeze() { return shape_squeeze(g_wide_shape.load(k_relaxed)); }
void nv2a_wide_shape(float* aspect, float* squeeze) {
    const uint64_t w = g_wide_shape.load(k_relaxed);
    *aspect = shape_aspect(w);
    *squeeze = shape_squeeze(w);
}

float nv2a_ultrawide_aspect(float screen_aspect) {
    if (screen_aspect < k_aspect_ultrawide_min) return k_aspect_ultrawide;
    return screen_aspect < k_aspect_widest ? screen_aspect : k_aspect_widest;
}

void nv2a_set_picture(int mode, int set, float screen_aspect) {
    const float fixed = fixed_aspect();
    if (set) g_wide.store(mode != 0, k_relaxed);
    if (fixed > 0) return;
    shape_rule(mode == 2 ? nv2a_ultrawide_aspect(screen_aspect) : k_aspect_16_9);
}

void nv2a_set_hide_hud(int flag) { g_hide_hud.store(flag, k_relaxed); }

// ---- photo mode ----

namespace {

// The latest request: a generation (low 32 bits) counted by every
// nv2a_photo_pinned, its on flag (bit 32), the turned flag (bit 33) and a
// count of the stops (from bit 34). Only the last request is applied; the
// count tells the GPU thread that a stop came in between, whose line
// would otherwise be lost when a start follows it before the next draw.
std::atomic<uint64_t> s_photo_request{0};
uint32_t s_photo_applied;        // GPU thread: the generation applied last
uint32_t s_photo_stops_applied;  // GPU thread: the stop count applied last
constexpr uint64_t k_req_on = 1ull << 32, k_req_turned = 1ull << 33;
constexpr int k_req_stops_shift = 34;
uint32_t stops_of(uint64_t req) { return uint32_t(req >> k_req_stops_shift); }

bool pinning_allowed() {
    static const bool allowed = switch_on_unless_zero("RECOMP_PHOTO_PINNED");
    return allowed;
}

}  // namespace

void nv2a_photo_pinned(int on) {
    if (on && !pinning_allowed()) return;
    uint64_t old = s_photo_request.load(k_relaxed), next;
    do {
        const uint64_t stops = stops_of(old) + (on ? 0u : 1u);
        next = uint64_t(uint32_t(old) + 1) | (on ? k_req_on : 0) | stops << k_req_stops_shift;
    } while (!s_photo_request.compare_exchange_weak(old, next, std::memory_order_release, k_relaxed));
}

void nv2a_photo_turned(int turned) {
    uint64_t old = s_photo_request.load(k_relaxed), next;
    do {
        next = (old & ~k_req_turned) | (turned ? k_req_turned : 0);
    } while (!s_photo_request.compare_exchange_weak(old, next, std::memory_order_release, k_relaxed));
}

void nv2a_display_apply_requests() {
    const uint64_t req = s_photo_request.load(std::memory_order_acquire);
    const uint32_t generation = uint32_t(req);
    if (generation != s_photo_applied) {
        s_photo_applied = generation;
        const int on = (req & k_req_on) != 0;
        // Any stop since the last applied request says what was left out,
        // even when a start came after it; later stops in the same gap
        // would find nothing left out.
        const uint32_t stops = stops_of(req);
        if (stops != s_photo_stops_applied && g_pin_left)
            fprintf(stderr, "[PHOTO] %d draws pinned to the screen left out\n", g_pin_left);
        s_photo_stops_applied = stops;
        memset(g_pin, 0, sizeof g_pin);
        g_pin_on = on;
        g_pin_n = g_pin_left = 0;
        g_pin_rec_frame = on ? int(S.presents) + 1 : -1;
    }
    g_pin_turned = (req & k_req_turned) != 0;
}

// ---- test switches ----

void nv2a_gl_test_skip_bit(int bit) {
    g_tskip_bit.store(bit, k_relaxed);
    fprintf(stderr, "  [GL] test: 3D draws with bit %d of their place in the frame left out\n", bit);
}

void nv2a_gl_test_skip(uint32_t texture_address, int k) {
    g_tskip_tex.store(texture_address, k_relaxed);
    g_tskip_k.store(k, k_relaxed);
    fprintf(stderr, "  [GL] test: draw %d of texture %08X left out\n", k, texture_address);
}
