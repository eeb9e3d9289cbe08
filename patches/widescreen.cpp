// The widescreen patches: the projection set-up, the culling set-up, the
// graphics library's SetTransform, the per-mission rule and the camera
// re-set.
#include "patches/widescreen.h"

#include "gpu/display.h"
#include "host/switches.h"
#include "patches/clocks.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/overrides.h"
#include "patches/translated_bodies.h"

#include <cmath>
#include <cstdio>

// Starting values chosen so that the first use of each test acts: 0.75 is 4:3 divided by 16:9, NAN
// differs from every slope so the first one is logged, and -1 equals neither 0 nor 1, so the first
// mission always sets the scene.
wide_statics g_wide_patch = {0.75f, 0, -1, NAN, 0, 0, -1};

namespace {

constexpr uint32_t k_transform_projection = 1, k_current_matrix = 0xFFFFFFFF;
constexpr uint32_t k_transform_log_budget = 40;
constexpr uint32_t k_title_mission = 90;

bool no_projection() {
    static const bool on = switch_present("VLYN_WIDE_NOPROJ");
    return on;
}
bool wide_log() {
    static const bool on = switch_present("VLYN_WIDE_LOG");
    return on;
}
bool wide_title() {
    static const bool on = switch_present("VLYN_WIDE_TITLE");
    return on;
}

// Gates the projection, culling and SetTransform changes together, so that what is drawn and what
// is culled stay in step.
bool widened() { return !no_projection() && nv2a_wide_scene(); }

// The game's 4x4 matrix (row-major), as the tests of SetTransform accept
// it: from 0x10000, ending below the game's 64 MB and in guest RAM.
bool matrix_ok(uint32_t matrix) {
    // The sum is taken in 64 bits because an address near 4 GB would wrap in 32 bits and pass the
    // limit. The span must be writable since SetTransform patches the matrix in place.
    return matrix >= k_min_guest_pointer && uint64_t(matrix) + 0x40 <= k_game_ram_limit &&
           guest_data_span_writable(matrix, 0x40);
}

// A word the device-matrix road reads: at least 0x10000, the word's end
// below the limit and in guest RAM.
bool word_at(uint32_t address, uint32_t end_offset, uint32_t* out) {
    // end_offset marks the end of the word, not its start: 0x68 reads the word at address + 0x64,
    // and 4 reads the word at address itself.
    if (address < k_min_guest_pointer || uint64_t(address) + end_offset >= k_game_ram_limit) return false;
    if (!guest_data_span_ok(address, end_offset)) return false;
    *out = guest_word(address + end_offset - 4);
    return true;
}

}  // namespace

// The camera projection set-up (ECX the camera device).
void sub_00153EC0() {
    wide_statics& w = g_wide_patch;
    const uint32_t device = g_ecx;
    if (wide_log() && device != w.last_device_logged && device >= k_min_guest_pointer && device <= 0x03FFFFFF &&
        guest_data_span_ok(device, 4)) {
        w.last_device_logged = device;
        fprintf(stderr, "[WIDE] t=%.1f camera device %08X, vtable %08X\n", pad_now(), device, guest_word(device));
        fflush(stderr);
    }
    // Remembered for wide_camera_reset. The wide state is stored even when VLYN_WIDE_NOPROJ holds
    // the scale at 1, so that the re-set sees the change as handled and does not repeat each
    // frame.
    w.camera_device = device;
    w.camera_wide = nv2a_wide_scene();
    const float q = widened() ? nv2a_wide_squeeze() : 1.0f;
    const float b = guest_f32(k_game_projection_scale);
    // The scale is replaced only while it holds 1 or the last squeeze written here; any other
    // value is left alone. With a squeeze of 0.75, going wide turns 1 into 0.75, and going back
    // recognises 0.75 and restores 1.
    if ((b == w.last_squeeze || b == 1.0f) && b != q) {
        if (wide_log()) {
            fprintf(stderr, "[WIDE] t=%.1f camera projection m00 %.2f -> %.2f\n", pad_now(), b, q);
            fflush(stderr);
        }
        set_guest_f32(k_game_projection_scale, q);
    }
    // A q of 1 is not recorded, since the old squeeze is still needed to recognise a scale left
    // from the wide shape.
    if (q != 1.0f) w.last_squeeze = q;
    sub_00153EC0_gen();
}

// The view-volume culling set-up (ECX the camera device): the side planes
// opened by the squeeze after the game has set them.
void sub_00153A90() {
    // The translation must run first: the slope read below is the one it has just set, so the
    // widening starts from the game's own value on each call.
    sub_00153A90_gen();
    if (!widened()) return;
    wide_statics& w = g_wide_patch;
    const float s = nv2a_wide_squeeze();
    // Dividing the slope by the squeeze undoes the narrowing of the picture: a slope of 1 with a
    // squeeze of 0.75 becomes 1.3333.
    const float a = guest_f32(k_game_side_planes + 12) * (1.0f / s);
    // A sphere touches a side plane of slope a when its centre lies radius * sqrt(a * a + 1)
    // sideways beyond it, so the factor must follow the new slope. For a = 1.3333 it is 1.6667.
    const float r = std::sqrt(a * a + 1.0f);
    set_guest_f32(k_game_side_planes + 0, r);
    set_guest_f32(k_game_side_planes + 4, -a);
    set_guest_f32(k_game_side_planes + 8, r);
    set_guest_f32(k_game_side_planes + 12, a);
    if (wide_log() && a != w.last_slope_logged) {
        w.last_slope_logged = a;
        fprintf(stderr, "[WIDE] t=%.1f culling: side slope %.4f (camera tan %.4f), radius factor %.4f\n", pad_now(), a,
                a * s, r);
        fflush(stderr);
    }
}

// SetTransform(device, kind, matrix): a perspective projection's first
// column scaled by the squeeze for the library's copy, and put back after.
void sub_00154420() {
    const uint32_t device = arg(1), kind = arg(2);
    uint32_t matrix = arg(3);
    if (kind != k_transform_projection || !widened()) return sub_00154420_gen();
    // This marker stands for the matrix the device already holds: the word at device + 0x64 points
    // to a word that holds the matrix address. If either read is refused, the call goes through
    // unchanged.
    if (matrix == k_current_matrix) {
        uint32_t p = 0;
        if (!word_at(device, 0x68, &p) || !word_at(p, 4, &matrix)) return sub_00154420_gen();
    }
    if (!matrix_ok(matrix)) return sub_00154420_gen();
    const float m23 = guest_f32(matrix + 0x2C), m33 = guest_f32(matrix + 0x3C);
    // With m23 set and m33 zero, w comes from depth, which marks a perspective projection. Flat
    // projections, such as an orthographic one with m33 = 1, keep their shape.
    const bool perspective = m23 != 0.0f && m33 == 0.0f;
    const float s = nv2a_wide_squeeze();
    // The old values are kept and written back rather than divided out, so the game's matrix
    // returns bit for bit and passing it again cannot squeeze it twice.
    float old[4];
    // Steps of 0x10 bytes go down the rows, so these are elements 0, 4, 8 and 12, the first
    // column.
    for (uint32_t i = 0; i < 4; i++) old[i] = guest_f32(matrix + 0x10 * i);
    if (perspective)
        for (uint32_t i = 0; i < 4; i++) set_guest_f32(matrix + 0x10 * i, old[i] * s);
    wide_statics& w = g_wide_patch;
    if (wide_log() && w.transform_logs < k_transform_log_budget) {
        w.transform_logs++;
        fprintf(stderr,
                "[WIDE] t=%.1f SetTransform(PROJECTION) %08X: %s m00 %.3f m11 %.3f m22 %.3f m23 %.3f m32 %.3f m33 "
                "%.3f\n",
                pad_now(), matrix, perspective ? "perspective, widened" : "not perspective, left", old[0],
                guest_f32(matrix + 0x14), guest_f32(matrix + 0x28), m23, guest_f32(matrix + 0x38), m33);
        fflush(stderr);
    }
    sub_00154420_gen();
    if (perspective)
        for (uint32_t i = 0; i < 4; i++) set_guest_f32(matrix + 0x10 * i, old[i]);
}

void wide_mission_rule(uint32_t mission) {
    wide_statics& w = g_wide_patch;
    // The condition groups as (not the title, or the title switch) ? 1 : 0.
    const int wide = mission != k_title_mission || wide_title() ? 1 : 0;
    // Acts on a change only, so repeated calls for the same kind of mission cost nothing and leave
    // the scene state as it is.
    if (wide == w.mission_wide) return;
    w.mission_wide = wide;
    nv2a_set_wide_scene(wide);
    if (wide_log()) {
        fprintf(stderr, "[WIDE] t=%.1f mission %08X: %s\n", pad_now(), mission,
                wide ? "widened" : "kept 4:3 (pillarboxed)");
        fflush(stderr);
    }
}

void wide_at_update() {
    // VLYN_WIDE_AT: widescreen toggled once, at its time.
    static const double at = [] {
        double t;
        const char* text = switch_text("VLYN_WIDE_AT");
        // An unset or unreadable time becomes NAN, which the test below treats as no request.
        return text && sscanf(text, "%lf", &t) == 1 ? t : NAN;
    }();
    static bool toggled = false;
    if (!toggled && !std::isnan(at) && pad_now() >= at) {
        toggled = true;
        const int on = nv2a_widescreen() ? 0 : 1;
        nv2a_set_widescreen(on);
        fprintf(stderr, "[WIDE] t=%.1f VLYN_WIDE_AT: widescreen %s\n", pad_now(), on ? "on" : "off");
        fflush(stderr);
    }
}

void wide_camera_reset() {
    wide_statics& w = g_wide_patch;
    if (w.camera_device == 0 || w.camera_wide == -1) return;
    const int wide = nv2a_wide_scene();
    if (w.camera_wide == wide) return;
    const uint32_t device = w.camera_device;
    // The remembered address may no longer hold a camera, so its class word is checked before the
    // calls. On a mismatch it is forgotten until the next projection set-up supplies one.
    if (device < k_min_guest_pointer || device >= 0x03FFFFA0 || !guest_data_span_ok(device, 4) ||
        guest_word(device) != k_game_camera_device_class) {
        w.camera_device = 0;
        return;
    }
    constexpr uint32_t keep = k_keep_eax | k_keep_ecx | k_keep_edx;
    // These are the overrides, not the translations, so the new shape is applied to both. The
    // projection set-up also stores the new camera_wide, which ends the re-set after one pass.
    guest_thiscall(sub_00153A90, device, 0, keep);
    guest_thiscall(sub_00153EC0, device, 0, keep);
    fprintf(stderr, "[WIDE] t=%.1f camera re-set for %s\n", pad_now(), wide ? "16:9" : "4:3");
    fflush(stderr);
}
