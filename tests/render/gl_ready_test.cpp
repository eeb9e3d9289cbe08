// The back end brought up by the Kelvin handler on Mesa (llvmpipe), as a
// run does it: the OpenGL table on its own context, the depth convention,
// the anti-aliasing, the shader cache with the built-in seed, the first
// surface at scale 2; then clears through the handler, read back from the
// target and looked at (VLYN_TEST_PNG_DIR keeps the picture).
#include "gpu/backend_choice.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/present.h"
#include "gpu/surfaces.h"
#include "host/gl_context.h"
#include "render/gl_backend.h"
#include "render/shader_seed.h"
#include "render/shader_services.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/png.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_w = 32, k_h = 16;  // the surface; its target is twice that

void m(uint32_t method, uint32_t value) { nv2a_gl_method(method, value); }

TEST(GlReady, TheHandlerBringsOpenGlUpAndClearsItsSurface) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::filesystem::path save = vlyn_test::make_temp_folder("vlyn_gl_ready");
    setenv("VLYN_SAVE_DIR", save.c_str(), 1);
    setenv("RECOMP_GL", "", 1);
    setenv("RECOMP_GL_SCALE", "2", 1);
    const nv2a_backend_providers providers = {nv2a_gfx_gl, nullptr};
    nv2a_set_backend_providers(&providers);
    nv2a_shader_services services{};
    nv2a_render_fill_shader_services(&services);
    nv2a_set_shader_services(&services);
    nv2a_set_shader_seed(vlyn_shader_seed, vlyn_shader_seed_len);

    vlyn_test::stderr_capture cap;
    m(0x0208, 0x128);  // A8R8G8B8
    m(0x0210, 0x00040000);
    m(0x0200, k_w << 16);
    m(0x0204, k_h << 16);
    ASSERT_TRUE(g_ready) << cap.finish();
    // The whole surface blue-grey, then a rectangle red in R5G6B5, then a
    // green one with alpha whose last column and row are included.
    m(0x1D90, 0xFF204080);
    m(0x1D94, 0xF0);
    m(0x0208, 0x123);
    m(0x1D90, 0xF800);
    m(0x1D98, (11u << 16) | 4);
    m(0x1D9C, (5u << 16) | 2);
    m(0x1D94, 0xF0);
    m(0x0208, 0x128);
    m(0x1D90, 0x8000FF00);
    m(0x1D98, (31u << 16) | 28);
    m(0x1D9C, (15u << 16) | 12);
    m(0x1D94, 0xF0);
    const std::string err = cap.finish();

    EXPECT_EQ(count_of(err, " | llvmpipe"), 1) << err;
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [GL] backend: opengl", "  [GL] depth: *",
              "  [GL] anti-aliasing: SMAA off, MSAA 1x (from the settings; up to *", "  [SHADERS] states: *",
              "  [GL] internal resolution x2", "  [GL] surface 00040000: new 32x16 render target"}))
        << err;
    EXPECT_EQ(count_of(err, "(0 from this machine, the rest carried in the engine); "), 1) << err;
    EXPECT_EQ(err.find("could not be"), std::string::npos) << "every seed state builds on this engine\n" << err;
    EXPECT_EQ(S.clears, 3u);
    EXPECT_EQ(g_fbo_pw, 2 * k_w);
    EXPECT_EQ(g_fbo_ph, 2 * k_h);

    const uint32_t w = g_fbo_pw, h = g_fbo_ph;
    std::vector<uint8_t> bottom_up(size_t(w) * h * 4);
    ASSERT_EQ(G->target_read(g_cur_rt, 0, 0, w, h, 0, bottom_up.data()), 1);
    std::vector<uint8_t> pic(bottom_up.size());  // rows top first
    for (uint32_t y = 0; y < h; y++) std::copy_n(&bottom_up[size_t(h - 1 - y) * w * 4], w * 4, &pic[size_t(y) * w * 4]);
    const auto at = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = &pic[(size_t(y) * w + x) * 4];
        return std::vector<uint8_t>(p, p + 4);
    };
    const std::vector<uint8_t> grey = {0x20, 0x40, 0x80, 0xFF}, red = {0xFF, 0, 0, 0xFF}, green = {0, 0xFF, 0, 0x80};
    struct probe {
        uint32_t x, y;
        std::vector<uint8_t> want;
    };
    const probe probes[] = {
        {0, 0, grey},   {7, 3, grey},    {8, 4, red},     {23, 11, red},  {24, 11, grey},
        {23, 12, grey}, {56, 24, green}, {63, 31, green}, {55, 31, grey}, {63, 23, grey},
    };
    for (const probe& p : probes) EXPECT_EQ(at(p.x, p.y), p.want) << p.x << "," << p.y;
    if (const char* folder = getenv("VLYN_TEST_PNG_DIR")) {
        EXPECT_TRUE(vlyn_test::write_png(std::string(folder) + "/gl_ready_clears.png", int(w), int(h), pic.data(), 8));
    }
    std::filesystem::remove_all(save);
}

// The OpenGL back end's checks, as start-up installs them: an error made on
// purpose is found by the end-of-frame check and printed with the frame, the
// per-draw check reads it the same way, and the bound target's framebuffer
// is complete.
TEST(GlReady, AnOpenGlErrorIsFoundByTheFrameCheck) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("RECOMP_GL", "", 1);
    setenv("RECOMP_FPS", "0", 1);
    setenv("RECOMP_GL_READBACK", "0", 1);
    const nv2a_backend_providers providers = {nv2a_gfx_gl, nullptr};
    nv2a_set_backend_providers(&providers);
    nv2a_shader_services services{};
    nv2a_render_fill_shader_services(&services);
    nv2a_set_shader_services(&services);
    nv2a_set_gl_checks(nv2a_gfx_gl_checks());
    vlyn_test::stderr_capture cap;
    m(0x0208, 0x128);
    m(0x0210, 0x00040000);
    m(0x0200, k_w << 16);
    m(0x0204, k_h << 16);
    ASSERT_TRUE(g_ready) << cap.finish();
    const nv2a_gl_checks& checks = nv2a_gl_check_hooks();
    ASSERT_NE(checks.frame_error, nullptr);
    ASSERT_NE(checks.draw_error, nullptr);
    ASSERT_NE(checks.framebuffer_status, nullptr);
    m(0x1D90, 0xFF204080);
    m(0x1D94, 0xF0);  // binds the surface's target
    EXPECT_EQ(checks.framebuffer_status(), uint32_t(GL_FRAMEBUFFER_COMPLETE));
    host_gl().Enable(0xDEAD);  // no such capability: GL_INVALID_ENUM
    EXPECT_EQ(checks.draw_error(), uint32_t(GL_INVALID_ENUM));
    EXPECT_EQ(checks.draw_error(), 0u) << "read once";
    host_gl().Enable(0xDEAD);
    present(1);
    present(1);
    const std::string err = cap.finish();
    EXPECT_EQ(count_of(err,
                       "  [GL] glGetError 0x0500 during frame 0 (0 draws; RECOMP_GL_ERRORS_PER_DRAW=1 names the "
                       "draw)\n"),
              1)
        << err;
    EXPECT_EQ(count_of(err, "  [GL] glGetError "), 1) << err;
}

}  // namespace
