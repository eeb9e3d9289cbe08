// The offscreen OpenGL context on EGL's surfaceless platform: made on a
// worker thread as the GPU thread makes it, a core profile of 3.3 or later
// on llvmpipe, and the entry-point table that the OpenGL back end calls
// through, wrapped here to count calls.
#include "host/gl_context.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

TEST(GlFormat, AttributesOfTheDesktopRequest) {
    struct row {
        std::vector<int> attributes;
        int error, major, minor, color, alpha, depth;
    };
    const row rows[] = {
        // The request as the core makes it: 3.2 core, raised to 3.3.
        {{99, 0x3200, 8, 24, 11, 8, 12, 24, 73, 0}, 0, 3, 3, 24, 8, 24},
        {{99, 0x4100, 12, 16, 0}, 0, 4, 1, 24, 8, 16},
        {{73, 0}, 0, 3, 3, 24, 8, 24},
        {{99, 0x1000, 0}, 2, 0, 0, 0, 0, 0},  // legacy profile
        {{42, 1, 0}, 1, 0, 0, 0, 0, 0},       // unknown attribute
    };
    for (const row& r : rows) {
        host_gl_format f;
        f.major = 0;
        const int error = host_gl_choose_format(r.attributes.data(), &f);
        EXPECT_EQ(error, r.error) << r.attributes[0];
        if (error) continue;
        EXPECT_EQ(f.major, r.major);
        EXPECT_EQ(f.minor, r.minor);
        EXPECT_EQ(f.color_bits, r.color);
        EXPECT_EQ(f.alpha_bits, r.alpha);
        EXPECT_EQ(f.depth_bits, r.depth);
    }
    std::vector<int> endless(100, 73);
    EXPECT_EQ(host_gl_choose_format(endless.data(), nullptr), 1);
    EXPECT_EQ(host_gl_choose_format(nullptr, nullptr), 1);
}

int s_clears = 0;
void (*s_real_clear)(GLbitfield) = nullptr;
void counting_clear(GLbitfield mask) {
    ++s_clears;
    s_real_clear(mask);
}

TEST(GlContext, CoreContextOnAWorkerThread) {
    if (vlyn_test::ran_in_fresh_process()) return;
    // The machine's software renderer, whatever GPU it has.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    std::string version, renderer, language, failure;
    int major = 0, minor = 0, clears = 0;
    GLenum error = 1;
    uint8_t pixel[4] = {0, 0, 0, 0};
    std::thread worker([&] {
        host_gl_format format;
        const int attributes[] = {99, 0x3200, 8, 24, 11, 8, 12, 24, 73, 0};
        if (host_gl_choose_format(attributes, &format) != 0) return void(failure = "format");
        int egl_error = 0;
        host_gl_context* context = host_gl_context_create(format, &egl_error);
        if (!context) return void(failure = "context, EGL error " + std::to_string(egl_error));
        if (!host_gl_make_current(context)) return void(failure = "current");
        version = host_gl_version();
        renderer = host_gl_renderer();
        language = host_gl_shading_language();
        host_gl_version_numbers(&major, &minor);

        // A 1x1 target to clear into, all through the table.
        host_gl_api& gl = host_gl();
        s_real_clear = gl.Clear;
        gl.Clear = counting_clear;
        GLuint texture = 0, fbo = 0;
        gl.GenTextures(1, &texture);
        gl.BindTexture(GL_TEXTURE_2D, texture);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.GenFramebuffers(1, &fbo);
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) failure = "framebuffer";
        gl.Viewport(0, 0, 1, 1);
        gl.ClearColor(1.0f, 0.0f, 1.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.ReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        error = gl.GetError();
        clears = s_clears;
        gl.DeleteFramebuffers(1, &fbo);
        gl.DeleteTextures(1, &texture);
        gl.Clear = s_real_clear;
        host_gl_context_destroy(context);
    });
    worker.join();
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(major > 3 || (major == 3 && minor >= 3)) << version;
    EXPECT_NE(version.find("Core Profile"), std::string::npos) << version;
    EXPECT_NE(renderer.find("llvmpipe"), std::string::npos) << renderer;
    EXPECT_FALSE(language.empty());
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(error, GLenum(GL_NO_ERROR));
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);
    EXPECT_EQ(pixel[2], 255);
}

// A driver that gives less than the shaders need ends the start with a line
// that names the version.
TEST(GlContext, BelowTheShadersVersionIsRefused) {
    if (vlyn_test::ran_in_fresh_process()) return;
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("MESA_GL_VERSION_OVERRIDE", "3.1", 1);
    int made = -1;
    vlyn_test::stderr_capture capture;
    std::thread worker([&] {
        host_gl_format format;
        int egl_error = 0;
        host_gl_context* context = host_gl_context_create(format, &egl_error);
        made = context ? host_gl_make_current(context) : 0;
        host_gl_context_destroy(context);
    });
    worker.join();
    EXPECT_EQ(made, 0);
    const std::string said = capture.finish();
    EXPECT_TRUE(said.find("  [GL] no OpenGL 3.3 core context here (EGL error 0x") != std::string::npos ||
                said.find("  [GL] OpenGL 3.1 is below 3.3 core, which the shaders need\n") != std::string::npos)
        << said;
}

}  // namespace
