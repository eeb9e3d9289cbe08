// The autopilot, the timed test switches, the camera log, the scripted
// photo run and the camera dump.
#include "patches/test_switches.h"

#include "gpu/display.h"
#include "gpu/kelvin_methods.h"
#include "gpu/present.h"
#include "gpu/surfaces.h"
#include "host/switches.h"
#include "patches/camera.h"
#include "patches/clocks.h"
#include "patches/diag_facts.h"
#include "patches/map_selector.h"
#include "patches/mission_log.h"
#include "patches/override.h"
#include "patches/override_facts.h"
#include "patches/pad_script.h"
#include "patches/photo.h"
#include "patches/translated_bodies.h"
#include "window/overlay.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The burst, trace, HUD and skip calls below go through this table, so repointing an entry
// redirects them all. The entries follow the field order of vlyn_gl_calls.
vlyn_gl_calls g_vlyn_gl = {nv2a_gl_dump_burst, nv2a_gl_trace_frames, nv2a_set_hide_hud, nv2a_gl_test_skip,
                           nv2a_gl_test_skip_bit};
void (*g_vlyn_photo_help)(const char* text) = nv_window_photo_help;
// Shared by both halves of the autopilot: steer writes the stick values and waypoint states, and
// test_pad_deliver turns them into pad input.
autopilot_statics g_autopilot;

namespace {

// No finite time reaches it, so an action whose time is k_never is off. One-shot actions store it
// back when they fire.
constexpr double k_never = INFINITY;
// The route follower: a waypoint is reached within 12 units and given up
// 40 s after its start.
constexpr float k_reached = 12;
constexpr double k_give_up = 40;

// ---- the pad reader's switches ----

constexpr int k_traces_max = 32;
struct timed_trace {
    double time;
    int frames, shots, every;
};
timed_trace s_traces[k_traces_max];
int s_trace_count, s_next_trace;
bool s_pad_read;

// Reads "time:frames:shots,every" entries parted by semicolons, of which only time and frames are
// required. "10:3;20:5:2,4" gives 3 frames at 10 s without shots, then 5 frames at 20 s with 2
// shots, every 4.
void traces_parse(const char* text) {
    const char* p = text;
    while (s_trace_count < k_traces_max) {
        timed_trace t{0, 0, 0, 1};
        // An entry without both time and frames ends the list; those before it stay.
        if (sscanf(p, "%lf:%d:%d,%d", &t.time, &t.frames, &t.shots, &t.every) < 2) break;
        s_traces[s_trace_count++] = t;
        p = strchr(p, ';');
        if (!p) break;
        p++;
    }
}

// The arrival presses' windows after a waypoint's end.
constexpr double k_press_at[3] = {0.0, 1.5, 3.0};
// With the three starts above, the button is down from 0 to 0.3 s, 1.5 to 1.8 s and 3.0 to 3.3 s
// after the waypoint ends.
constexpr double k_press_length = 0.3;

// Adds the named button to the pad state and leaves the other input alone. An unknown name changes
// nothing and returns false; the match is exact, including case.
bool press_button(const char* name, xbox_pad_state* s) {
    static const char* const k_names[] = {"A", "B", "X", "Y", "LT", "RT"};
    // The triggers are analog bytes 6 and 7, so the two arrays must be kept in step by position.
    static const int k_bytes[] = {0, 1, 2, 3, 6, 7};
    for (int i = 0; i < 6; i++)
        if (strcmp(name, k_names[i]) == 0) {
            s->analog[k_bytes[i]] = 255;
            return true;
        }
    if (strcmp(name, "START") == 0) {
        s->buttons |= 0x10;
        return true;
    }
    return false;
}

// ---- the per-frame switches ----

struct frame_switches {
    bool read;
    bool watch;  // the can and boost watch
    double cans_at;
    int cans;
    bool boost_dump;
    int boost_shots, boost_every, boost_frames;
    double save_at;
    int save_mode;
    double mission_at;
    int mission;
    double proj_at;
    double teleport_at;
    float teleport[3];
    bool cam_log;
    double photo_after;  // NaN off
};
frame_switches s_sw;

// What the frame before looked like, so that can_watch and camera_log can tell a change from a
// steady value.
struct frame_watch {
    bool cans_recorded, boost_started;
    int last_cans;
    uint32_t last_boost;
    uint32_t pickups;
    bool cam_printed;
    uint32_t cam_words[10];
    double cam_line;
};
frame_watch s_watch;

// Gives k_never both when the switch is missing and when its text does not start with a number.
double time_of(const char* name) {
    double t;
    const char* text = switch_text(name);
    return text && sscanf(text, "%lf", &t) == 1 ? t : k_never;
}

void frame_switches_read() {
    frame_switches& s = s_sw;
    s.read = true;
    s.cans_at = k_never;
    if (const char* t = switch_text("VLYN_CANS"))
        if (sscanf(t, "%lf:%d", &s.cans_at, &s.cans) != 2) s.cans_at = k_never;
    if (const char* t = switch_text("VLYN_BOOST_DUMP"))
        s.boost_dump = sscanf(t, "%d,%d,%d", &s.boost_shots, &s.boost_every, &s.boost_frames) == 3;
    // NaN rather than a time marks the photo run as off, since 0 is a valid delay.
    s.photo_after = switch_text("VLYN_PHOTO_ON_CAN") ? atof(switch_text("VLYN_PHOTO_ON_CAN")) : NAN;
    s.watch = switch_present("VLYN_CANS") || switch_present("VLYN_BOOST_DUMP") || switch_present("VLYN_PHOTO_ON_CAN");
    s.save_at = k_never;
    if (const char* t = switch_text("VLYN_OPEN_SAVE")) {
        s.save_at = atof(t);
        // The mode after the colon is optional: "12:1" is mode 1 at 12 s, and "12" is mode 0.
        const char* colon = strchr(t, ':');
        s.save_mode = colon ? atoi(colon + 1) : 0;
    }
    s.mission_at = k_never;
    // %i takes the mission in decimal or, with 0x in front, in hexadecimal: "30:0x10" asks for
    // mission 16 at 30 s.
    if (const char* t = switch_text("VLYN_MISSION_AT"))
        if (sscanf(t, "%lf:%i", &s.mission_at, &s.mission) != 2) s.mission_at = k_never;
    s.proj_at = time_of("VLYN_FIND_PROJ");
    s.teleport_at = k_never;
    if (const char* t = switch_text("VLYN_TELEPORT"))
        if (sscanf(t, "%lf:%f,%f,%f", &s.teleport_at, &s.teleport[0], &s.teleport[1], &s.teleport[2]) != 4)
            s.teleport_at = k_never;
    s.cam_log = switch_present("VLYN_CAM_LOG");
}

// Sets the can count once when its time comes, then watches the count and the boost timer. The
// pickups it counts are what starts the photo run.
void can_watch(uint32_t player, double now) {
    frame_switches& s = s_sw;
    frame_watch& w = s_watch;
    if (now >= s.cans_at) {
        s.cans_at = k_never;
        fprintf(stderr, "[CANS] t=%.1f cans %d -> %d\n", now, int32_t(guest_word(player + k_player_cans)), s.cans);
        set_guest_word(player + k_player_cans, uint32_t(s.cans));
    }
    const int cans = int32_t(guest_word(player + k_player_cans));
    // The first frame only records the count, so cans already held are no pickup. The count was
    // read after the switch's own write, so a rise from that counts as well.
    if (w.cans_recorded && cans > w.last_cans) {
        w.pickups++;
        fprintf(stderr, "[CANS] t=%.2f picked up: %d -> %d\n", now, w.last_cans, cans);
    }
    w.cans_recorded = true;
    w.last_cans = cans;
    const uint32_t boost = guest_word(player + k_player_boost);
    // Only a step between zero and nonzero is a start or an end; the timer running down in between
    // prints nothing.
    if ((boost != 0) != (w.last_boost != 0)) {
        fprintf(stderr, "[BOOST] t=%.2f flip %u boost %s: timer %u cans %d\n", now, nv2a_gl_flips(),
                boost ? "starts" : "ends", boost, cans);
        // The dump and trace belong to the first boost of the run; boost_started keeps later ones
        // from repeating them.
        if (boost && !w.boost_started && s.boost_dump) {
            g_vlyn_gl.dump_burst(s.boost_shots, s.boost_every);
            g_vlyn_gl.trace_frames(s.boost_frames);
        }
        if (boost) w.boost_started = true;
    }
    w.last_boost = boost;
    fflush(stderr);
}

struct saved_registers {
    uint32_t eax, ecx, edx, ebx, esi, edi, ebp, esp;
    int fp_top;
};
// The order must match the fields of saved_registers, as the values are given by position.
saved_registers save_registers() { return {g_eax, g_ecx, g_edx, g_ebx, g_esi, g_edi, g_ebp, g_esp, g_fp_top}; }
void put_back(const saved_registers& r) {
    g_eax = r.eax;
    g_ecx = r.ecx;
    g_edx = r.edx;
    g_ebx = r.ebx;
    g_esi = r.esi;
    g_edi = r.edi;
    g_ebp = r.ebp;
    g_esp = r.esp;
    g_fp_top = r.fp_top;
}

void open_save(double now) {
    // Disarmed before the call, so the menu is asked for once.
    s_sw.save_at = k_never;
    fprintf(stderr, "[SAVEMENU] t=%.1f opening the save menu (mode %d)\n", now, s_sw.save_mode);
    fflush(stderr);
    // Names each register that guest_call is to keep, so the game code interrupted by this frame
    // finds its values unchanged. The stack pointer has no entry in the list.
    constexpr uint32_t keep =
        k_keep_eax | k_keep_ecx | k_keep_edx | k_keep_ebx | k_keep_esi | k_keep_edi | k_keep_ebp | k_keep_fp_top;
    guest_call(sub_000681C0, k_save_menu_return, keep, {uint32_t(s_sw.save_mode), 0});
}

// Calls the game's request function by hand: the manager in ECX, then the mission and a return
// address pushed in that order.
void ask_mission(uint32_t manager, double now) {
    s_sw.mission_at = k_never;
    const uint32_t mission = uint32_t(s_sw.mission);
    fprintf(stderr, "[MISSION] t=%.1f asking mgr %08X for mission %08X\n", now, manager, mission);
    fflush(stderr);
    const saved_registers saved = save_registers();
    g_ecx = manager;
    guest_push(mission);
    guest_push(k_mission_request);
    mission_hook(".bin");
    sub_00030490_gen();
    // The result has to be taken before put_back overwrites g_eax. Restoring g_esp there also
    // undoes the two pushes, however much the body popped.
    const uint32_t result = g_eax;
    put_back(saved);
    fprintf(stderr, "[MISSION] request returned %u\n", result);
    fflush(stderr);
}

// The scan ends where the pointer test ends: the matrix within guest RAM.
void find_projections(double now) {
    s_sw.proj_at = k_never;
    constexpr uint32_t k_matrix_bytes = 64, k_found_max = 64;
    uint32_t found = 0;
    const uint64_t end = guest_ram_end();
    // Goes through guest memory page by page, stopping after 64 matches so that the log stays
    // bounded.
    for (uint64_t page = k_min_guest_pointer; page + k_matrix_bytes <= end && found < k_found_max; page += 4096) {
        // One test passes over a whole unreadable page instead of failing at each of its words.
        if (!guest_span_ok(uint32_t(page), 4096)) continue;
        // Tries each 4-byte position, so a matrix may start late in one page and run into the
        // next; the pointer test covers its full 64 bytes.
        for (uint64_t a = page; a < page + 4096 && found < k_found_max; a += 4) {
            if (!guest_pointer_ok(uint32_t(a), k_matrix_bytes)) break;
            float m[16];
            memcpy(m, guest_host(uint32_t(a)), sizeof m);
            if (!projection_4_3(m)) continue;
            found++;
            fprintf(stderr,
                    "[PROJ] t=%.1f %08X: %.5f %.5f %.5f %.5f | %.5f %.5f %.5f %.5f | %.5f %.5f %.5f %.5f | %.5f %.5f "
                    "%.5f %.5f\n",
                    now, uint32_t(a), m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12],
                    m[13], m[14], m[15]);
        }
    }
    fprintf(stderr, "[PROJ] t=%.1f scan done, %u found\n", now, found);
    fflush(stderr);
}

// Follows the waypoints in order. A waypoint's state goes from 0 (waiting) to 1 (heading there) to
// 2 (ended), and only the first one not ended is steered for.
void steer(uint32_t camera, uint32_t player, double now) {
    autopilot_statics& a = g_autopilot;
    if (!a.read) auto_load();
    // Cleared first, so that each early return below leaves the pad's own stick in force for this
    // frame.
    a.steering = false;
    float p[3];
    guest_vec3(player + k_player_position, p);
    // A waypoint that ends here hands over to the next at once when its
    // time has come.
    int i = 0;
    float u = 0;
    for (;;) {
        while (i < a.count && a.waypoint[i].state == 2) i++;
        if (i == a.count) return;
        autopilot_waypoint& w = a.waypoint[i];
        if (now < w.time) return;
        // Only x and z count, so a waypoint can be reached at any height.
        const float dx = w.x - p[0], dz = w.z - p[2];
        u = std::sqrt(dx * dx + dz * dz);
        if (w.state == 0) {
            w.state = 1;
            w.start = now;
            fprintf(stderr, "[AUTO] t=%.1f waypoint %d: heading for (%.0f, %.0f) from (%.1f, %.1f), %.0f units\n", now,
                    i, w.x, w.z, p[0], p[2], u);
        }
        // Reaching is tested first. At 11.9 units the waypoint is reached even after 40 s; farther
        // away, one started at t = 100 is given up once t passes 140.
        const char* word = u < k_reached ? "reached" : now - w.start > k_give_up ? "GAVE UP" : nullptr;
        if (!word) break;
        // Both outcomes end the waypoint, so the arrival presses in test_pad_deliver follow a
        // give-up too.
        w.state = 2;
        w.end = now;
        fprintf(stderr, "[AUTO] t=%.1f waypoint %d %s at (%.1f %.1f %.1f)\n", now, i, word, p[0], p[1], p[2]);
        fflush(stderr);
    }
    const autopilot_waypoint& w = a.waypoint[i];
    float eye[3], target[3];
    guest_vec3(camera + k_cam_eye, eye);
    guest_vec3(camera + k_cam_target, target);
    int16_t x, y;
    if (!auto_stick(p, w.x, w.z, eye, target, &x, &y)) return;
    a.stick_x = x;
    a.stick_y = y;
    a.steering = true;
    if (now >= a.next_log) {
        a.next_log = now + 1.0;
        fprintf(stderr, "[AUTO] t=%.1f at (%.1f %.1f %.1f) -> (%.0f, %.0f) %.0f units, stick (%d, %d)\n", now, p[0],
                p[1], p[2], w.x, w.z, u, x, y);
    }
    fflush(stderr);
}

void camera_log(uint32_t camera, uint32_t player) {
    frame_watch& w = s_watch;
    uint32_t v[10] = {guest_word(camera + k_cam_mode),
                      guest_word(camera + 0x1E0),
                      guest_word(camera + 0x40),
                      guest_word(camera + 0x98),
                      guest_word(camera + 0x1DC),
                      0,
                      0,
                      0,
                      0,
                      0};
    // Without a player the last five words stay 0, so gaining or losing the player usually shows
    // as a change.
    if (player) {
        const uint32_t offsets[5] = {0xE58, 0xF18, 0xEC8, 0xE38, 0xE3C};
        for (int i = 0; i < 5; i++) v[5 + i] = guest_word(player + offsets[i]);
    }
    const double t = vlyn_launch_seconds();
    const bool changed = !w.cam_printed || memcmp(v, w.cam_words, sizeof v) != 0;
    // An unchanged camera still prints once a second, which keeps the eye and target positions
    // flowing; these are not part of the comparison.
    if (!changed && t < w.cam_line + 1.0) return;
    float eye[3], target[3];
    guest_vec3(camera + k_cam_eye, eye);
    guest_vec3(camera + k_cam_target, target);
    fprintf(stderr,
            "[CAM] t=%.2f flip %u cam %08X mode=%u +1E0=%u +40=%08X +98=%u +1DC=%u | char %08X E58=%u F18=%u EC8=%u "
            "E38=%u E3C=%u | eye (%.1f %.1f %.1f) tgt (%.1f %.1f %.1f)%s\n",
            t, nv2a_gl_flips(), camera, v[0], v[1], v[2], v[3], v[4], player, v[5], v[6], v[7], v[8], v[9], eye[0],
            eye[1], eye[2], target[0], target[1], target[2], changed ? "  <- changed" : "");
    fflush(stderr);
    memcpy(w.cam_words, v, sizeof v);
    w.cam_printed = true;
    w.cam_line = t;
}

// ---- the photo run ----

struct photo_run {
    // The step of the run: 0 waits for a can, 1 to 5 take the first three pictures, 6 to 17 leave
    // out draws, 100 to 119 leave out bits, and 99 and 121 are ends.
    int k;
    bool picked, skip_read;
    double since_pickup;  // sum of dt since the first pickup
    // T is the time since photo mode was asked for; last_step is the T at which the latest step
    // was taken.
    double T, last_step;
    uint32_t texture;
};
photo_run s_run;

void picture() { g_vlyn_gl.dump_burst(1, 1); }

// Advances the photo run by at most one step a call, so each change has at least until the next
// call to take effect before its picture.
void photo_run_update(float dt) {
    photo_run& r = s_run;
    if (std::isnan(s_sw.photo_after)) return;
    if (r.k == 0) {
        if (!r.picked) {
            if (s_watch.pickups == 0) return;
            r.picked = true;
        } else {
            r.since_pickup += dt;
        }
        // The call that sees the pickup adds no time, so a delay of 0 starts photo mode in that
        // same call.
        if (r.since_pickup < s_sw.photo_after) return;
        g_photo.photo_request = 1;
        r.T = 0;
        r.last_step = 0;
        r.k = 1;
        fprintf(stderr, "[PHOTOTEST] a can picked up %.2f s ago: photo mode\n", r.since_pickup);
        fflush(stderr);
        return;
    }
    if (r.k == 99 || r.k == 121) return;
    r.T += dt;
    // Tells whether T has reached the step's time and, if so, records it. The recorded value is
    // the real T, so later spacing counts from when the step was taken.
    const auto step = [&](double at) {
        if (r.T < at) return false;
        r.last_step = r.T;
        return true;
    };
    const double next = r.last_step + 0.3;
    switch (r.k) {
    case 1:
        if (!step(0.2)) return;
        picture();
        r.k = 2;
        fprintf(stderr, "[PHOTOTEST] picture: HUD on\n");
        break;
    case 2:
        if (!step(0.4)) return;
        g_vlyn_gl.hide_hud(1);
        g_photo.hud_hidden = 1;
        // The help text is taken down along with the HUD, and its flag cleared, so that neither
        // shows in the next picture.
        if (g_photo.help_shown) g_vlyn_photo_help(nullptr);
        g_photo.help_shown = 0;
        r.k = 3;
        break;
    case 3:
        if (!step(0.8)) return;
        picture();
        r.k = 4;
        if (switch_present("VLYN_PHOTO_TRACE")) g_vlyn_gl.trace_frames(1);
        fprintf(stderr, "[PHOTOTEST] picture: HUD off\n");
        break;
    case 4:
        // Leaves a gap for the turn: photo_run_input holds the stick until T = 1.6, and the
        // picture at 2.0 is taken with the camera at rest.
        if (!step(1.0)) return;
        r.k = 5;
        break;
    case 5:
        if (!step(2.0)) return;
        picture();
        r.k = 6;
        fprintf(stderr, "[PHOTOTEST] picture: HUD off, turned\n");
        break;
    default:
        if (r.k == 6 && !r.skip_read) {
            r.skip_read = true;
            const char* tex = switch_text("VLYN_PHOTO_SKIP_TEX");
            r.texture = tex ? uint32_t(strtoul(tex, nullptr, 16)) : 0;
            // The bit run takes precedence over the texture run. With neither switch the run ends
            // here at 99; with a texture it stays at 6 and goes on below.
            if (switch_present("VLYN_PHOTO_SKIP_BITS"))
                r.k = 100;
            else if (!tex)
                r.k = 99;
            if (r.k == 99) break;
        }
        if (r.k >= 6 && r.k <= 17) {
            if (!step(next)) return;
            // Even steps set what is left out and odd steps take the picture: 6 and 7 are draw 0,
            // 8 and 9 draw 1, up to 16 and 17 for draw 5.
            if (r.k % 2 == 0) {
                g_vlyn_gl.test_skip(r.texture, (r.k - 6) / 2);
            } else {
                picture();
                fprintf(stderr, "[PHOTOTEST] picture: draw %d of %08X left out\n", (r.k - 6) / 2, r.texture);
            }
            r.k++;
        } else if (r.k >= 100 && r.k <= 119) {
            if (!step(next)) return;
            if (r.k % 2 == 0) {
                g_vlyn_gl.test_skip_bit((r.k - 100) / 2);
            } else {
                picture();
                fprintf(stderr, "[PHOTOTEST] picture: bit %d left out\n", (r.k - 100) / 2);
            }
            // After the picture of bit 9 the skip is cleared with -1, so the trace in step 120 is
            // taken with no bit left out.
            if (++r.k == 120) g_vlyn_gl.test_skip_bit(-1);
        } else if (r.k == 120) {
            if (!step(next)) return;
            g_vlyn_gl.trace_frames(3);
            r.k = 121;
        }
        break;
    }
    fflush(stderr);
}

// While photo mode is on in the run, the photo camera's input is the
// run's: still, but for a turn to the right between its second and third
// pictures.
void photo_run_input() {
    photo_run& r = s_run;
    if (r.k < 1 || r.k == 99 || r.k == 121 || !g_photo.photo_active) return;
    photo_statics& p = g_photo;
    p.left_x = p.left_y = p.right_y = p.left_trigger = p.right_trigger = 0;
    // Step 4 begins at about T = 0.8, so the turn lasts about 0.8 s.
    p.right_x = (r.k == 4 || r.k == 5) && r.T < 1.6 ? 0.8f : 0.0f;
}

// Prints the first 576 bytes of the camera once, eight floats to a row, at the first update past
// the switch's time. Without the switch that time never comes.
void camera_dump(uint32_t camera) {
    static const double at = switch_text("VLYN_RCAM_DUMPCAM") ? atof(switch_text("VLYN_RCAM_DUMPCAM")) : k_never;
    static bool done = false;
    if (done) return;
    const double t = vlyn_launch_seconds();
    if (t < at) return;
    done = true;
    fprintf(stderr, "[RCAM] camera %08X at t=%.2f, as floats:", camera, t);
    for (uint32_t i = 0; i < 144; i++) {
        if (i % 8 == 0) fprintf(stderr, "\n  +%03X", 4 * i);
        fprintf(stderr, " %10.3f", guest_f32(camera + 4 * i));
    }
    fprintf(stderr, "\n");
    fflush(stderr);
}

}  // namespace

// Reads "time:x,z:button" entries parted by spaces or semicolons, the button being optional.
// "5:100,-20:A;30:0,40" gives two waypoints, the second without a button. A malformed entry ends
// the list, and those before it are kept.
int auto_parse(const char* text, autopilot_waypoint* out, int max) {
    int count = 0;
    const char* p = text;
    while (count < max) {
        while (*p == ' ' || *p == ';') p++;
        if (*p == 0) break;
        autopilot_waypoint w;
        // Starts the waypoint in state 0 and leaves zeros after the button name, which is copied
        // without a terminator.
        memset(&w, 0, sizeof w);
        int used = 0;
        // %n is not counted in the result, so 3 means that all three numbers were read; used then
        // tells where the entry's text goes on.
        if (sscanf(p, "%lf:%f,%f%n", &w.time, &w.x, &w.z, &used) != 3) break;
        p += used;
        if (*p == ':') {
            p++;
            int n = 0;
            while (n < 7 && p[n] && p[n] != ' ' && p[n] != ';') n++;
            memcpy(w.button, p, size_t(n));
            p += n;
        }
        out[count++] = w;
    }
    return count;
}

int auto_load() {
    autopilot_statics& a = g_autopilot;
    // Set before the switch is looked up, so a missing switch is not looked for again each frame.
    a.read = true;
    a.count = 0;
    const char* text = switch_text("VLYN_AUTOPILOT");
    if (!text) return 0;
    a.count = auto_parse(text, a.waypoint, k_autopilot_max);
    fprintf(stderr, "[AUTO] %d waypoints\n", a.count);
    fflush(stderr);
    return a.count;
}

// Turns the way to a waypoint into stick values relative to the camera's view. On false, x and y
// are not written: the camera looks straight up or down, or the player stands on the waypoint.
bool auto_stick(const float player[3], float wx, float wz, const float eye[3], const float target[3], int16_t* x,
                int16_t* y) {
    float fx = target[0] - eye[0], fz = target[2] - eye[2];
    const float length = std::sqrt(fx * fx + fz * fz);
    if (length <= 0.001f) return false;
    fx /= length;
    fz /= length;
    const float dx = wx - player[0], dz = wz - player[2];
    const float u = std::sqrt(dx * dx + dz * dz);
    if (u <= 0) return false;
    // h is the part of the way along the view and g the part across it. Looking along +z, a
    // waypoint 100 units ahead gives stick (0, 32767) and one 100 units along +x gives (32767, 0).
    const float g = (dx * fz - fx * dz) / u, h = (dx * fx + fz * dz) / u;
    const float e = std::sqrt(g * g + h * h);
    if (e <= 1e-6f) return false;
    float k = 32767.0f / e;
    // Eases off near the goal: full stick from 40 units, half at 20, and a floor of 0.4 below 16.
    // The ramp meets that floor exactly, as 16 / 40 is 0.4.
    if (u < 16)
        k *= 0.4f;
    else if (u < 40)
        k *= u / 40;
    *x = int16_t(g * k);
    *y = int16_t(h * k);
    return true;
}

bool test_pad_read(double now) {
    if (!s_pad_read) {
        s_pad_read = true;
        if (!g_autopilot.read) auto_load();
        if (const char* text = switch_text("VLYN_TRACE_AT")) traces_parse(text);
    }
    // Starts at most one trace a call, in list order, so an entry with an earlier time than the
    // one before it still waits its turn.
    if (s_next_trace < s_trace_count && now >= s_traces[s_next_trace].time) {
        const timed_trace& t = s_traces[s_next_trace++];
        fprintf(stderr, "[TRACE] t=%.1f tracing %d frames, %d shots every %d\n", now, t.frames, t.shots, t.every);
        fflush(stderr);
        g_vlyn_gl.trace_frames(t.frames);
        if (t.shots >= 1) g_vlyn_gl.dump_burst(t.shots, t.every);
    }
    static const bool help_test = switch_present("VLYN_PHOTO_HELP_TEST");
    static bool help_shown = false;
    if (help_test && !help_shown && !g_map_panel.open) {
        help_shown = true;
        g_vlyn_photo_help(k_photo_help_text);
    }
    // True when a pad script or a waypoint exists, whether or not it is acting at this moment.
    return pad_script_count() > 0 || g_autopilot.count > 0;
}

void test_pad_deliver(xbox_pad_state* s, double now) {
    autopilot_statics& a = g_autopilot;
    if (a.steering) {
        s->lx = a.stick_x;
        s->ly = a.stick_y;
    }
    // A value of 1 or less sets no end; a larger one is the time at which the presses stop. Minus
    // infinity stands for a missing switch.
    static const double talk_until = switch_text("VLYN_TALK_AUTO_A") ? atof(switch_text("VLYN_TALK_AUTO_A")) : -k_never;
    // Presses A for the first 0.2 s of every 2 s while the event camera is on: at t = 8.1 the
    // remainder is 0.1 and A is down, at t = 7.1 it is 1.1 and A is left alone.
    if (talk_until != -k_never && (talk_until <= 1 || now < talk_until) && g_rcam.camera_mode == k_cam_mode_event &&
        now - 2 * std::trunc(now / 2) < 0.2)
        s->analog[0] = 255;
    for (int i = 0; i < a.count && i < k_autopilot_max; i++) {
        const autopilot_waypoint& w = a.waypoint[i];
        if (w.state != 2 || w.button[0] == 0) continue;
        const double d = now - w.end;
        for (int n = 0; n < 3; n++) {
            if (d < k_press_at[n] || d >= k_press_at[n] + k_press_length) continue;
            if (!press_button(w.button, s)) continue;
            // The button is set in each frame of the window; the bit for this press only keeps the
            // log to one line.
            if (a.presses[i] & (1u << n)) continue;
            a.presses[i] |= uint8_t(1u << n);
            fprintf(stderr, "[AUTO] t=%.1f arrival press %s (%d of 3) for waypoint %d\n", now, w.button, n + 1, i);
            fflush(stderr);
        }
    }
}

// Accepts a matrix whose y scale is 4/3 of its x scale, such as 1.5 and 2.0, with zeros at the ten
// listed places. The negated comparisons also turn away NaN, which a scan of raw memory can meet.
bool projection_4_3(const float m[16]) {
    if (!(m[0] > 0.2f && m[0] < 8.0f && m[5] > 0)) return false;
    if (!(std::fabs(m[5] / m[0] - 1.3333334f) < 0.002f)) return false;
    for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 12, 13})
        if (m[i] != 0) return false;
    return true;
}

// The player words the switches read and write lie below +0x1000.
uint32_t player_or_zero(uint32_t player) { return player && guest_data_span_ok(player, 0x1000) ? player : 0; }

// Runs the switches that need a player; without one they wait, still armed, for a later frame.
void test_frame_early(uint32_t camera, uint32_t player) {
    (void)camera;
    if (!s_sw.read) frame_switches_read();
    player = player_or_zero(player);
    if (!player) return;
    const double now = pad_now();
    if (s_sw.watch) can_watch(player, now);
    if (now >= s_sw.save_at) open_save(now);
    // If no mission manager is known yet, the request stays armed and goes out in the first frame
    // that has one.
    if (now >= s_sw.mission_at && mission_last_manager() != 0) ask_mission(mission_last_manager(), now);
    if (now >= s_sw.proj_at) find_projections(now);
}

void test_frame_late(uint32_t camera, uint32_t player) {
    if (!s_sw.read) frame_switches_read();
    player = player_or_zero(player);
    if (player) {
        const double now = pad_now();
        if (now >= s_sw.teleport_at) {
            s_sw.teleport_at = k_never;
            float from[3];
            guest_vec3(player + k_player_position, from);
            fprintf(stderr, "[TELEPORT] t=%.1f (%.1f %.1f %.1f) -> (%.1f %.1f %.1f)\n", now, from[0], from[1], from[2],
                    s_sw.teleport[0], s_sw.teleport[1], s_sw.teleport[2]);
            fflush(stderr);
            // Moved before steer runs, so the autopilot measures its distance from the new place.
            // The copy in g_rcam is refreshed as well, for those who read the position there.
            set_guest_vec3(player + k_player_position, s_sw.teleport);
            guest_vec3(player + k_player_position, g_rcam.player_position);
        }
        steer(camera, player, now);
    } else {
        // Without a player the last stick values must not keep being sent to the pad.
        g_autopilot.steering = false;
    }
    if (s_sw.cam_log) camera_log(camera, player);
}

void test_camera_update(uint32_t camera, float dt) {
    if (!s_sw.read) frame_switches_read();
    // The step is advanced before the input is set, so the turn starts and stops in the same
    // update as its step.
    photo_run_update(dt);
    photo_run_input();
    camera_dump(camera);
}

int photo_run_step() { return s_run.k; }
