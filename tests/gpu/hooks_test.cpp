// The hooks the program fills at start-up: an absent one answers "none",
// and the start-up line names what is installed.
#include "gpu/nv2a_hooks.h"
#include "tests/support/child.h"
#include "tests/support/fake_window.h"
#include "tests/support/recording_gfx.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the string from the returned length rather than from a terminator. A result of zero or
// less gives an empty string, and the unwritten buffer is then not read.
std::string described() {
    char line[512];
    const int n = nv2a_hooks_describe(line, sizeof line);
    return std::string(line, size_t(n > 0 ? n : 0));
}

int decode_stand_in(const uint32_t*, int, nv2a_vsh_prog*) { return 1; }
uint32_t no_error() { return 0; }

// The providers are plain functions without a context argument, so the table has to reach
// provide_gl through this pointer. It is dereferenced unchecked and must be set before anything
// asks that provider.
vlyn_test::recording_gfx* s_gl = nullptr;
const nv2a_gfx* provide_gl() { return &s_gl->table(); }
const nv2a_gfx* provide_nothing() { return nullptr; }

TEST(GpuHooks, AbsentHooksAnswerNone) {
    // Hooks are state of the whole process, and the first checks need one in which nothing has
    // been installed yet.
    if (vlyn_test::ran_in_fresh_process()) return;
    EXPECT_EQ(described(), "  [GL] back ends: none; shaders: none; GL checks: none\n");
    EXPECT_EQ(nv2a_provided_gl(), nullptr);
    EXPECT_EQ(nv2a_provided_metal(), nullptr);
    EXPECT_EQ(nv2a_shaders().vsh_decode, nullptr);
    EXPECT_EQ(nv2a_gl_check_hooks().framebuffer_status, nullptr);

    vlyn_test::recording_gfx gl;
    gl.shape_gl();
    s_gl = &gl;
    // A provider that gives no table counts as absent.
    const nv2a_backend_providers providers{provide_gl, provide_nothing};
    nv2a_set_backend_providers(&providers);
    nv2a_shader_services services{};
    services.vsh_decode = decode_stand_in;
    nv2a_set_shader_services(&services);
    nv2a_gl_checks checks{};
    checks.framebuffer_status = no_error;
    checks.draw_error = no_error;
    nv2a_set_gl_checks(&checks);
    services.vsh_decode = nullptr;  // installed as a copy
    EXPECT_EQ(nv2a_provided_gl(), &gl.table());
    EXPECT_EQ(nv2a_provided_metal(), nullptr);
    EXPECT_EQ(nv2a_shaders().vsh_decode, decode_stand_in);
    // Both provider functions are installed, yet only opengl is named, because the line goes by
    // what a provider returns. Filling vsh_decode alone is enough for "decoder".
    EXPECT_EQ(described(), "  [GL] back ends: opengl; shaders: decoder; GL checks: errors, framebuffer status\n");

    // Sixteen bytes cannot hold the line. The call must then return 0 and leave an empty string,
    // not a cut one; the initial text shows that the terminator was really written.
    char tiny[16] = "untouched";
    EXPECT_EQ(nv2a_hooks_describe(tiny, sizeof tiny), 0);
    EXPECT_EQ(tiny[0], 0);

    // Null takes each hook out again. This happens while gl and s_gl are still valid, so no
    // installed provider is left pointing at a dead local.
    nv2a_set_backend_providers(nullptr);
    nv2a_set_shader_services(nullptr);
    nv2a_set_gl_checks(nullptr);
    EXPECT_EQ(described(), "  [GL] back ends: none; shaders: none; GL checks: none\n");
    s_gl = nullptr;
}

// Without a window every call answers "no window"; with one, each reaches
// it, and its frames are copies of what was submitted.
TEST(GpuHooks, TheWindowCallsReachTheWindowOnlyWhenThereIsOne) {
    const uint8_t pixels[2 * 1 * 4] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(nv2a_window_is_open(), 0);
    EXPECT_EQ(nv2a_window_pref_widescreen(), 0);
    EXPECT_EQ(nv2a_window_pref_msaa(), 0);
    EXPECT_EQ(nv2a_window_should_close(), 0);
    EXPECT_EQ(nv2a_window_metal_layer(), nullptr);
    nv2a_window_submit_frame(pixels, 2, 1);  // lands nowhere, harmlessly
    nv2a_window_present();
    nv2a_window_use_gl();
    {
        // The fake is the window for as long as this block lasts; its destruction at the closing
        // brace is what the last check relies on.
        vlyn_test::fake_window window;
        window.pref_widescreen = 1;
        window.pref_msaa = 4;
        EXPECT_EQ(nv2a_window_is_open(), 1);
        EXPECT_EQ(nv2a_window_pref_widescreen(), 1);
        EXPECT_EQ(nv2a_window_pref_msaa(), 4);
        nv2a_window_submit_frame(pixels, 2, 1);
        nv2a_window_submit_frame(pixels, 0, 1);  // ignored: no width
        nv2a_window_present();
        nv2a_window_use_gl();
        window.close_asked = 1;
        EXPECT_EQ(nv2a_window_should_close(), 1);
        const auto frames = window.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].pixels, std::vector<uint8_t>(pixels, pixels + 8));
        // Present and the switch to GL were each called twice in this test, once before the window
        // existed. A count of one shows that the earlier calls were not held back and delivered
        // later.
        EXPECT_EQ(window.presents.load(), 1);
        EXPECT_EQ(window.switched_to_gl.load(), 1);
    }
    EXPECT_EQ(nv2a_window_is_open(), 0) << "a closed fake puts no window back";
}

}  // namespace
