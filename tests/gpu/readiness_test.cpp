// The back end's choice and start: RECOMP_BACKEND x the window's Metal layer
// x the Metal table (one table, each row in a child of its own since the
// start happens once a run), the depth convention, the internal resolution,
// and the Kelvin handler's gate around the start. The back ends are
// recording tables; the OpenGL row makes its context as the real one does.
#include "gpu/backend_choice.h"
#include "gpu/display.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/surfaces.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/fake_window.h"
#include "tests/support/recording_gfx.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using vlyn_test::recording_gfx;

// Drives the start of the back end with scripted tables and checks which table wins, what the
// shader emitters are told and which lines reach stderr. install fills an OpenGL and a Metal table
// and registers the providers that hand them out; start_in_child then calls ensure_ready in a
// child and prints the result as one line, which the parent parses into an outcome. The tables and
// the recorded depth values are file statics because the callbacks are lambdas without captures. A
// test's own changes to the tables must come after install and before ensure_ready or the method
// that triggers the start.
enum metal_kind { k_absent, k_init_fails, k_init_works };

// The Metal table: the recorder's slots in the Metal shape, with an init of
// its own so that the OpenGL table's scripted init stays apart.
int s_metal_init;
nv2a_gfx s_metal;
nv2a_gfx s_gl;
// Read by the Metal provider when it is called: k_absent makes it return null, which is a
// different path from a table whose init returns 0.
metal_kind s_metal_kind;
// -1 means the emitters' callback never ran, so an expected 0 cannot pass by accident.
int s_depth_zrev = -1, s_depth_clip = -1;

// Both tables are copies of the recorder's, so later edits such as nulling a slot change s_gl or
// s_metal and leave rec.table() as it was. Calling this again overwrites such edits.
void install(recording_gfx& rec, metal_kind metal) {
    s_gl = rec.table();
    s_gl.name = "opengl";
    s_gl.shader_language = k_nv2a_lang_glsl;
    s_metal = rec.table();
    s_metal.name = "metal";
    s_metal.shader_language = k_nv2a_lang_msl;
    s_metal_init = metal == k_init_works ? 1 : 0;
    s_metal.init = [] { return s_metal_init; };
    s_metal_kind = metal;
    // Static, so the pointer handed over stays valid after install returns. It is built once, yet
    // serves each later install because its lambdas read the statics at the time of the call.
    static const nv2a_backend_providers k_providers = {
        [] { return static_cast<const nv2a_gfx*>(&s_gl); },
        [] { return s_metal_kind == k_absent ? nullptr : static_cast<const nv2a_gfx*>(&s_metal); },
    };
    nv2a_set_backend_providers(&k_providers);
    nv2a_shader_services services{};
    services.vsh_set_depth = [](int zrev, int clip) {
        s_depth_zrev = zrev;
        s_depth_clip = clip;
    };
    nv2a_set_shader_services(&services);
    // Answers the OpenGL table's init with success; the Metal table has its own init and is not
    // touched by this.
    rec.script("init", 1);
    rec.script("target_new", 1);
}

// Null and "" are kept apart: null removes the variable, even an inherited one, while "" sets it
// to an empty string. Several rows depend on that difference.
void set_or_unset(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// What the parent learns of one child. chosen stays "?" unless the child's whole line was parsed,
// so a child that dies early fails the comparison instead of matching a row.
struct outcome {
    std::string chosen;  // the table's name, "none" when nothing came up
    int switched_to_gl;
    bool unavailable_line;
    int zrev, emit_zrev, emit_clip;  // g_zrev and what the emitters were told
    std::string err;
};

// One start in a child: the environment and the window as given, the
// surface size set, ensure_ready called.
outcome start_in_child(const char* backend, bool layer, metal_kind metal, void (*prepare)(recording_gfx&) = nullptr) {
    vlyn_test::child_options o;
    o.deadline_ms = 60000;
    // Runs in the child, so what it does to the environment, S and the statics does not carry over
    // to the next row.
    o.body = [&] {
        set_or_unset("RECOMP_BACKEND", backend);
        recording_gfx rec;
        install(rec, metal);
        // After install, which would overwrite the changes made here, and before ensure_ready,
        // which uses the tables.
        if (prepare) prepare(rec);
        vlyn_test::fake_window window;
        window.metal_layer = layer ? 1 : 0;
        S.width = 640;
        S.height = 480;
        ensure_ready();
        // The parent cannot see the child's globals, so this line is how they get back. Its order
        // must match the sscanf below.
        printf("%s %d %d %d %d\n", G ? G->name : "none", window.switched_to_gl.load(), g_zrev, s_depth_zrev,
               s_depth_clip);
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(o);
    // Both streams are joined for the failure messages; the checks on the lines logged need them
    // in full.
    outcome out{"?", -1, false, -1, -1, -1, r.out + r.err};
    char name[32] = {};
    // All five fields must parse before the name is accepted. The width of 31 leaves room for the
    // terminator in name.
    if (sscanf(r.out.c_str(), "%31s %d %d %d %d", name, &out.switched_to_gl, &out.zrev, &out.emit_zrev,
               &out.emit_clip) == 5)
        out.chosen = name;
    out.unavailable_line = r.err.find("  [GL] Metal backend unavailable, using OpenGL\n") != std::string::npos;
    return out;
}

// Five values of the switch, two of the layer and three of the Metal table give the 30 rows. For
// example, "metal" without a layer and with k_init_fails: Metal is tried, its init returns 0, the
// unavailable line is printed and OpenGL is chosen, but switched stays 0 because the window had no
// layer to give up.
TEST(Readiness, TheTableChosenByTheSwitchTheLayerAndTheMetalTable) {
    // True once the body has run in a process of its own; the caller then has nothing left to do.
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* backend;  // null: unset
        bool layer;
        metal_kind metal;
        const char* chosen;
        int switched;
        bool line;
    };
    const row rows[] = {
        // Nothing asked: Metal only where the window offers its layer.
        {nullptr, false, k_absent, "opengl", 0, false},
        {nullptr, false, k_init_fails, "opengl", 0, false},
        {nullptr, false, k_init_works, "opengl", 0, false},
        {nullptr, true, k_absent, "opengl", 1, true},
        {nullptr, true, k_init_fails, "opengl", 1, true},
        {nullptr, true, k_init_works, "metal", 0, false},
        // Empty is unset.
        {"", false, k_absent, "opengl", 0, false},
        {"", false, k_init_fails, "opengl", 0, false},
        {"", false, k_init_works, "opengl", 0, false},
        {"", true, k_absent, "opengl", 1, true},
        {"", true, k_init_fails, "opengl", 1, true},
        {"", true, k_init_works, "metal", 0, false},
        // Metal asked for: tried with or without a layer; the window is
        // switched only when it had offered one.
        {"metal", false, k_absent, "opengl", 0, true},
        {"metal", false, k_init_fails, "opengl", 0, true},
        {"metal", false, k_init_works, "metal", 0, false},
        {"metal", true, k_absent, "opengl", 1, true},
        {"metal", true, k_init_fails, "opengl", 1, true},
        {"metal", true, k_init_works, "metal", 0, false},
        // Anything else: OpenGL at once, whatever the window offers.
        {"opengl", false, k_absent, "opengl", 0, false},
        {"opengl", false, k_init_fails, "opengl", 0, false},
        {"opengl", false, k_init_works, "opengl", 0, false},
        {"opengl", true, k_absent, "opengl", 0, false},
        {"opengl", true, k_init_fails, "opengl", 0, false},
        {"opengl", true, k_init_works, "opengl", 0, false},
        {"x", false, k_absent, "opengl", 0, false},
        {"x", false, k_init_fails, "opengl", 0, false},
        {"x", false, k_init_works, "opengl", 0, false},
        {"x", true, k_absent, "opengl", 0, false},
        {"x", true, k_init_fails, "opengl", 0, false},
        {"x", true, k_init_works, "opengl", 0, false},
    };
    for (const row& r : rows) {
        const outcome o = start_in_child(r.backend, r.layer, r.metal);
        // The last part is the number of the metal_kind: 0 absent, 1 init fails, 2 init works.
        const std::string what = std::string(r.backend ? r.backend : "(unset)") + (r.layer ? " layer " : " no layer ") +
                                 std::to_string(int(r.metal));
        EXPECT_EQ(o.chosen, r.chosen) << what << "\n" << o.err;
        EXPECT_EQ(o.switched_to_gl, r.switched) << what;
        EXPECT_EQ(o.unavailable_line, r.line) << what << "\n" << o.err;
        // The newline is part of the text sought, so the name must match to its end, and a
        // fallback must announce just the table that finally won.
        EXPECT_EQ(count_of(o.err, std::string("  [GL] backend: ") + r.chosen + "\n"), 1) << what << "\n" << o.err;
        // The renderer line with its GLSL version belongs to the OpenGL start, so a Metal start
        // must not print it.
        const int renderer_lines = std::string(r.chosen) == "opengl" ? 1 : 0;
        EXPECT_EQ(count_of(o.err, " | GLSL "), renderer_lines) << "the renderer line: " << what << "\n" << o.err;
    }
}

// Reversal needs three things: the switch not reading as 0, a zrev slot in the table, and that
// slot granting it. The clip value then depends on the back end: with reversal granted, "opengl"
// gives zrev 1 and clip 1, while "metal" gives zrev 1 and clip 0.
TEST(Readiness, TheDepthConvention) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* zrev_switch;
        const char* backend;
        bool has_zrev;
        // The scripted answer of the zrev slot; without the slot it has no effect, as in the row
        // with has_zrev false and granted 1.
        int granted;
        const char* line;
        int zrev, clip;
    };
    const row rows[] = {
        {"0", "opengl", true, 1, "as the console keeps it (RECOMP_GL_ZREV=0)", 0, 0},
        {"00", "opengl", true, 1, "as the console keeps it (RECOMP_GL_ZREV=0)", 0, 0},  // read as a number
        {nullptr, "opengl", false, 1, "as the console keeps it (this device cannot reverse it)", 0, 0},
        {nullptr, "opengl", true, 1, "reversed, 32-bit float", 1, 1},  // GLSL: clip volume 0..w
        {"1", "opengl", true, 1, "reversed, 32-bit float", 1, 1},
        {nullptr, "metal", true, 1, "reversed, 32-bit float", 1, 0},
        {nullptr, "opengl", true, 0, "as the console keeps it (this device cannot reverse it)", 0, 0},
    };
    for (const row& r : rows) {
        // prepare is a plain function pointer, so its lambda cannot capture the row. A static can
        // be named without a capture, and it is set before the child starts.
        static const row* s_row;
        s_row = &r;
        set_or_unset("RECOMP_GL_ZREV", r.zrev_switch);
        // The layer is false and Metal's init works, so the switch alone decides the table:
        // "metal" comes up without a layer and "opengl" does not try Metal.
        const outcome o = start_in_child(r.backend, false, k_init_works, [](recording_gfx& rec) {
            // Nulled in both tables, since the row's back end may be either.
            if (!s_row->has_zrev) {
                s_gl.zrev = nullptr;
                s_metal.zrev = nullptr;
            }
            rec.script("zrev", s_row->granted);
        });
        const std::string what = std::string(r.backend) + " ZREV " + (r.zrev_switch ? r.zrev_switch : "(unset)");
        EXPECT_EQ(count_of(o.err, std::string("  [GL] depth: ") + r.line + "\n"), 1) << what << "\n" << o.err;
        EXPECT_EQ(o.chosen, r.backend) << o.err;
        EXPECT_EQ(o.zrev, r.zrev) << what;
        // g_zrev and the emitters have to agree, or the shaders would write depth in one
        // convention and the depth test compare it in the other.
        EXPECT_EQ(o.emit_zrev, r.zrev) << what << ": the emitters' reversed depth";
        EXPECT_EQ(o.emit_clip, r.clip) << what << ": the emitters' clip volume";
    }
    unsetenv("RECOMP_GL_ZREV");
}

// The value must be a number to its last character, in C notation: "0x4" is 4, "010" is octal and
// gives 8, and "3x" is refused. A number out of range goes to the nearer end of 1 to 8.
// "-4294967295" guards against a cut to 32 bits, which would turn it into 1 and lose the warning.
TEST(Readiness, TheInternalResolution) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* value;
        int scale;
        // Null means that nothing at all may be printed, since the child's whole stderr is
        // compared.
        const char* line;
    };
    const row rows[] = {
        {nullptr, 1, nullptr},
        {"0", 1, "  [SWITCH] RECOMP_GL_SCALE=0 is outside 1 to 8: 1 is taken instead\n"},
        {"1", 1, nullptr},
        {"abc", 1, "  [SWITCH] RECOMP_GL_SCALE=abc is not a number: 1 is taken instead\n"},
        {"", 1, nullptr},
        {"20", 8,
         "  [SWITCH] RECOMP_GL_SCALE=20 is outside 1 to 8: 8 is taken instead\n"
         "  [GL] internal resolution x8\n"},
        {"99999999999999999999", 8,
         "  [SWITCH] RECOMP_GL_SCALE=99999999999999999999 is outside 1 to 8: 8 is taken instead\n"
         "  [GL] internal resolution x8\n"},
        {"-4294967295", 1, "  [SWITCH] RECOMP_GL_SCALE=-4294967295 is outside 1 to 8: 1 is taken instead\n"},
        {"3x", 1, "  [SWITCH] RECOMP_GL_SCALE=3x is not a number: 1 is taken instead\n"},
        {"0x4", 4, "  [GL] internal resolution x4\n"},
        {"010", 8, "  [GL] internal resolution x8\n"},
        {"3", 3, "  [GL] internal resolution x3\n"},
    };
    for (const row& r : rows) {
        vlyn_test::child_options o;
        o.body = [&] {
            set_or_unset("RECOMP_GL_SCALE", r.value);
            const int first = gl_scale();
            // The second call must still give the first answer: for "20" the child prints "8 8",
            // not "8 5".
            setenv("RECOMP_GL_SCALE", "5", 1);  // cached for the run
            printf("%d %d\n", first, gl_scale());
            return 0;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        EXPECT_EQ(c.out, std::to_string(r.scale) + " " + std::to_string(r.scale) + "\n") << (r.value ? r.value : "");
        EXPECT_EQ(c.err, r.line ? r.line : "") << (r.value ? r.value : "(unset)");
    }
}

// The handler brings the back end up at the first method after both sizes
// are known, once; a failed start closes it for good.
TEST(Readiness, TheHandlerStartsTheBackEndOnceBothSizesAreKnown) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL", "", 1);
    recording_gfx rec;
    // The Metal provider gives null, so the start goes to the OpenGL table.
    install(rec, k_absent);
    rec.script("samples_max", 4);
    rec.script("samples", 1);
    vlyn_test::stderr_capture cap;
    // The size is in the upper 16 bits and the origin in the lower, here a width of 640 at x 0.
    nv2a_gl_method(0x0200, 640u << 16);
    nv2a_gl_method(0x1D94, 0xF0);  // a clear asks too: no height yet
    nv2a_gl_method(0x17FC, 5);
    nv2a_gl_method(0x17FC, 0);  // and the end of a batch
    EXPECT_FALSE(g_ready);
    EXPECT_TRUE(rec.calls().empty());
    // Set before the height arrives, because the start creates the first target at once and its
    // line names this surface.
    S.color_offset = 0x00200000;
    // The height completes the size, so this method is the one that starts the back end.
    nv2a_gl_method(0x0204, 480u << 16);
    EXPECT_TRUE(g_ready);
    // The exact order is pinned: the tables are asked about depth and samples before the first
    // target is made and bound. zrev is asked but has no scripted answer, and the depth line
    // expected below is the one for a device that cannot reverse.
    EXPECT_EQ(rec.slots_called(),
              (std::vector<std::string>{"init", "zrev", "samples_max", "samples", "target_new", "target_bind"}));
    nv2a_gl_method(0x0204, 480u << 16);
    nv2a_gl_method(0x1D94, 0xF0);
    EXPECT_EQ(rec.calls_of("init").size(), 1u);
    // One, although two clears were sent: the one before the height was known is dropped, not kept
    // and replayed after the start.
    EXPECT_EQ(rec.calls_of("clear").size(), 1u);
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err, " | GLSL "), 1) << err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [GL] backend: opengl", "  [GL] depth: as the console keeps it (this device cannot reverse it)",
              "  [GL] anti-aliasing: SMAA off, MSAA 1x (from the settings; up to 4x "
              "here, changed while running)",
              "  [GL] surface 00200000: new 640x480 render target"}))
        << err;
}

TEST(Readiness, AFailedStartClosesTheHandler) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL", "", 1);
    recording_gfx rec;
    install(rec, k_absent);
    // Replaces the copied slot after install, so this init fails and is not recorded by rec.
    s_gl.init = [] { return 0; };
    vlyn_test::stderr_capture cap;
    nv2a_gl_method(0x0200, 640u << 16);
    nv2a_gl_method(0x0204, 480u << 16);
    EXPECT_TRUE(g_failed);
    EXPECT_FALSE(g_ready);
    nv2a_gl_method(0x1D90, 0x12345678);
    // The clear colour is still 0, so a failed start also stops the shadow state from being
    // updated, not just the drawing.
    EXPECT_EQ(S.clear_color, 0u) << "the handler ignores every later method";
    nv2a_gl_report();
    const std::string err = cap.finish();
    // Once, although another method followed: the failure is remembered and init is not tried
    // again.
    EXPECT_EQ(count_of(err, "  [GL] OpenGL backend init failed; no pictures from now on\n"), 1) << err;
    EXPECT_EQ(count_of(err, "  [GL] the OpenGL backend did not start (1 failed init); nothing was drawn\n"), 1) << err;
    EXPECT_TRUE(rec.calls_of("target_new").empty());
}

// A variable that is null or empty leaves the choice to the window's settings, and the line then
// says it can change while running; a set one wins and holds until the next start. A setting of 0
// for MSAA is shown as 1x.
TEST(Readiness, AntiAliasingWishesAndWhatTheBackEndGrants) {
    if (vlyn_test::ran_in_fresh_process()) return;
    struct row {
        const char* backend;
        const char* smaa;
        const char* msaa;
        int pref_smaa, pref_msaa;
        // Removes the OpenGL table's samples slot. MSAA then stays at 1x, even though samples_max
        // still answers 8.
        bool drop_samples;
        const char* line;
    };
    const row rows[] = {
        {"opengl", nullptr, nullptr, 0, 4, false,
         "  [GL] anti-aliasing: SMAA off, MSAA 4x (from the settings; up to 8x here, changed while running)\n"},
        {"opengl", "", "", 0, 2, false,
         "  [GL] anti-aliasing: SMAA off, MSAA 2x (from the settings; up to 8x here, changed while running)\n"},
        {"metal", "1", "4", 0, 0, false,
         "  [GL] anti-aliasing: SMAA on, MSAA 4x (from the environment; up to 8x here, changed at the next start)\n"},
        {"opengl", "1", nullptr, 0, 0, true,
         "  [GL] anti-aliasing: SMAA off, MSAA 1x (from the environment; up to 8x here, changed at the next start)\n"},
    };
    for (const row& r : rows) {
        static const row* s_row;
        s_row = &r;
        set_or_unset("RECOMP_GL_SMAA", r.smaa);
        set_or_unset("RECOMP_GL_MSAA", r.msaa);
        vlyn_test::child_options o;
        o.body = [&] {
            setenv("RECOMP_BACKEND", s_row->backend, 1);
            recording_gfx rec;
            install(rec, k_init_works);
            // Just the OpenGL table loses it, so the same wish of "1" gives SMAA on under "metal"
            // and off under "opengl".
            s_gl.target_smaa = nullptr;  // a table without SMAA
            if (s_row->drop_samples) s_gl.samples = nullptr;
            rec.script("samples_max", 8);
            // Granted as wished: the wish is what the table is asked.
            rec.script("samples", s_row->msaa && *s_row->msaa ? atoi(s_row->msaa) : std::max(s_row->pref_msaa, 1));
            vlyn_test::fake_window window;
            // The settings must be in the window before ensure_ready, which reads them during the
            // start.
            window.pref_smaa = s_row->pref_smaa;
            window.pref_msaa = s_row->pref_msaa;
            S.width = 64;
            S.height = 64;
            ensure_ready();
            printf("%d %d\n", g_msaa_now.load(), g_msaa_live.load());
            return 0;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        EXPECT_EQ(count_of(c.err, r.line), 1) << r.backend << "\n" << c.err;
        // drop_samples also marks the one row that asks the OpenGL table for SMAA, so it decides
        // here whether the refusal is due.
        EXPECT_EQ(count_of(c.err, "  [GL] SMAA: not on the opengl backend\n"), r.drop_samples ? 1 : 0) << c.err;
    }
    unsetenv("RECOMP_GL_SMAA");
    unsetenv("RECOMP_GL_MSAA");
}

}  // namespace
