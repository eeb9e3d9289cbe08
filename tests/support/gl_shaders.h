// Shader checks on this machine's OpenGL (Mesa's llvmpipe): an offscreen
// core context made current on the calling thread, the compile and link
// of a vertex text beside a fragment shader that reads every vertex output,
// and a draw of a vertex and fragment text pair into a 4 x 4 target.
// Tests that use it run in a process of their own (one context a process).
#pragma once

#include "host/gl_context.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vlyn_test {

class gl_test_context {
public:
    gl_test_context() {
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        open();
    }
    // With Mesa's shader cache on, in a fresh temporary folder of its own
    // (named from the prefix, removed at the end): llvmpipe offers program
    // binaries only while its disk cache is on, and a test never writes the
    // user's cache.
    explicit gl_test_context(const std::string& cache_prefix) {
        // Benchmarks use it too: no test framework's folder here.
        const char* tmp = getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + cache_prefix + "_XXXXXX";
        if (mkdtemp(name.data())) cache_ = name;
        if (cache_.empty()) {
            failure_ = "no folder for Mesa's shader cache";
            return;
        }
        setenv("MESA_SHADER_CACHE_DIR", cache_.c_str(), 1);
        unsetenv("MESA_SHADER_CACHE_DISABLE");
        open();
    }
    ~gl_test_context() {
        if (context_) host_gl_context_destroy(context_);
        if (!cache_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(cache_, ignored);
        }
    }
    gl_test_context(const gl_test_context&) = delete;
    gl_test_context& operator=(const gl_test_context&) = delete;

    // Empty when the context is ready.
    const std::string& failure() const { return failure_; }

private:
    void open() {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        // llvmpipe rasterises on the calling thread: its worker threads
        // synchronise in ways the thread checker cannot see into.
        setenv("LP_NUM_THREADS", "0", 1);
        host_gl_format format;
        int error = 0;
        context_ = host_gl_context_create(format, &error);
        if (!context_) {
            failure_ = "no context (EGL error " + std::to_string(error) + ")";
            return;
        }
        if (!host_gl_make_current(context_)) failure_ = "the context is not current";
    }

    host_gl_context* context_ = nullptr;
    std::string failure_;
    std::filesystem::path cache_;
};

// The fragment side of every test program: reads each vertex output.
inline constexpr char k_pass_fragment[] =
    "#version 330 core\n"
    "in vec4 oD0;\n"
    "in vec4 oD1;\n"
    "in vec4 oT0;\n"
    "in vec4 oT1;\n"
    "in vec4 oT2;\n"
    "in vec4 oT3;\n"
    "in float oFogC;\n"
    "out vec4 colour;\n"
    "void main() { colour = oD0 + oD1 + oT0 + oT1 + oT2 + oT3 + vec4(oFogC); }\n";

// The vertex side of a fragment test: hands the attributes to the varyings
// as the console's vertex programs number them (oD0 v3, oD1 v4, oT0-oT3
// v9-v12, the fog factor v5.x) and takes v0 as the clip position, with its
// z from 0 (near) to 1 (far) as window depth: gl_Position.z = 2 z - w.
inline constexpr char k_varyings_vertex[] =
    "#version 330 core\n"
    "layout(location = 0) in vec4 v0;\n"
    "layout(location = 3) in vec4 v3;\n"
    "layout(location = 4) in vec4 v4;\n"
    "layout(location = 5) in vec4 v5;\n"
    "layout(location = 9) in vec4 v9;\n"
    "layout(location = 10) in vec4 v10;\n"
    "layout(location = 11) in vec4 v11;\n"
    "layout(location = 12) in vec4 v12;\n"
    "out vec4 oD0;\n"
    "out vec4 oD1;\n"
    "out vec4 oT0;\n"
    "out vec4 oT1;\n"
    "out vec4 oT2;\n"
    "out vec4 oT3;\n"
    "out float oFogC;\n"
    "void main() {\n"
    "    gl_Position = vec4(v0.xy, 2.0 * v0.z - v0.w, v0.w);\n"
    "    oD0 = v3;\n"
    "    oD1 = v4;\n"
    "    oT0 = v9;\n"
    "    oT1 = v10;\n"
    "    oT2 = v11;\n"
    "    oT3 = v12;\n"
    "    oFogC = v5.x;\n"
    "}\n";

inline std::string shader_log(GLuint object, bool program) {
    GLint length = 0;
    program ? glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length) : glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    std::string text(size_t(length > 0 ? length : 1), '\0');
    program ? glGetProgramInfoLog(object, length, nullptr, text.data())
            : glGetShaderInfoLog(object, length, nullptr, text.data());
    return text;
}

// A shader compiled once and linked into many programs (a sweep of texts
// of one stage beside one text of the other); 0 and *error when it does
// not compile.
class compiled_shader {
public:
    compiled_shader(GLenum kind, const std::string& text, std::string* error) : shader_(glCreateShader(kind)) {
        const char* source = text.c_str();
        glShaderSource(shader_, 1, &source, nullptr);
        glCompileShader(shader_);
        GLint ok = 0;
        glGetShaderiv(shader_, GL_COMPILE_STATUS, &ok);
        if (ok) return;
        *error = shader_log(shader_, false);
        glDeleteShader(shader_);
        shader_ = 0;
    }
    ~compiled_shader() {
        if (shader_) glDeleteShader(shader_);
    }
    compiled_shader(const compiled_shader&) = delete;
    compiled_shader& operator=(const compiled_shader&) = delete;
    GLuint get() const { return shader_; }

private:
    GLuint shader_;
};

// Links two compiled shaders into a new program (with captured varyings
// kept for transform feedback, interleaved in that order); 0 and the
// driver's log in *error when they do not link. The caller deletes the
// program.
inline GLuint link_pair(const compiled_shader& a, const compiled_shader& b, std::string* error,
                        const std::vector<const char*>& captured = {}) {
    if (!a.get() || !b.get()) return 0;
    const GLuint program = glCreateProgram();
    glAttachShader(program, a.get());
    glAttachShader(program, b.get());
    if (!captured.empty())
        glTransformFeedbackVaryings(program, GLsizei(captured.size()), captured.data(), GL_INTERLEAVED_ATTRIBS);
    glLinkProgram(program);
    glDetachShader(program, a.get());
    glDetachShader(program, b.get());
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        *error = "link: " + shader_log(program, true);
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

// Compiles and links; 0 and the driver's log in *error when either fails.
// The caller deletes the program. With captured varyings, they are kept for
// transform feedback, interleaved in that order.
inline GLuint link_program(const std::string& vertex, std::string* error, const std::string& fragment = k_pass_fragment,
                           const std::vector<const char*>& captured = {}) {
    const compiled_shader vs(GL_VERTEX_SHADER, vertex, error);
    if (!vs.get()) {
        *error = "vertex: " + *error;
        return 0;
    }
    const compiled_shader fs(GL_FRAGMENT_SHADER, fragment, error);
    if (!fs.get()) {
        *error = "fragment: " + *error;
        return 0;
    }
    return link_pair(vs, fs, error, captured);
}

// Links a compiled shader with a text of the other stage; 0 and *error when
// the text does not compile or the pair does not link. The caller deletes
// the program.
inline GLuint link_with(const compiled_shader& partner, GLenum kind, const std::string& text, std::string* error) {
    const compiled_shader own(kind, text, error);
    return link_pair(partner, own, error);
}

// One vertex through a vertex text on the GPU, its outputs captured by
// transform feedback: gl_Position, oD0 and oT0 (12 floats), or an empty
// vector and *error. The inputs are the sixteen attributes' current values
// (no arrays), the constants the uniform c; set_uniforms sets the others on
// the bound program.
// Other outputs can be named instead (vec4s, and oFogC, one float).
inline std::vector<float> feedback(const std::string& vertex, const float inputs[16][4], const float constants[192][4],
                                   const std::function<void(GLuint program)>& set_uniforms, std::string* error,
                                   const std::vector<const char*>& captured = {"gl_Position", "oD0", "oT0"}) {
    const GLuint program = link_program(vertex, error, k_pass_fragment, captured);
    if (!program) return {};
    GLsizeiptr floats = 0;
    for (const char* name : captured) floats += std::string(name) == "oFogC" ? 1 : 4;
    GLuint vao = 0, buffer = 0, query = 0, fbo = 0, colour = 0;
    // A surfaceless context has no default framebuffer; a draw needs one
    // even with rasterisation off.
    glGenRenderbuffers(1, &colour);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 1, 1);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, floats * GLsizeiptr(sizeof(float)), nullptr, GL_STATIC_READ);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
    glUseProgram(program);
    for (GLuint i = 0; i < 16; i++) glVertexAttrib4fv(i, inputs[i]);
    const GLint c = glGetUniformLocation(program, "c");
    if (c >= 0) glUniform4fv(c, 192, &constants[0][0]);
    if (set_uniforms) set_uniforms(program);
    glEnable(GL_RASTERIZER_DISCARD);
    glGenQueries(1, &query);
    glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, query);
    glBeginTransformFeedback(GL_POINTS);
    glDrawArrays(GL_POINTS, 0, 1);
    glEndTransformFeedback();
    glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    glDisable(GL_RASTERIZER_DISCARD);
    GLuint written = 0;
    glGetQueryObjectuiv(query, GL_QUERY_RESULT, &written);
    std::vector<float> out(size_t(floats), 0.0f);
    glGetBufferSubData(GL_TRANSFORM_FEEDBACK_BUFFER, 0, floats * GLsizeiptr(sizeof(float)), out.data());
    if (written != 1) {
        *error = "no vertex was captured";
        out.clear();
    }
    if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
        *error = "GL error " + std::to_string(e);
        out.clear();
    }
    glUseProgram(0);
    glDeleteQueries(1, &query);
    glDeleteBuffers(1, &buffer);
    glDeleteVertexArrays(1, &vao);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &colour);
    glDeleteProgram(program);
    return out;
}

// A small texture of known texels: 1 x 1 or 2 x 2 RGBA8, texel (x, y) at
// texels[y * width + x], row 0 at the bottom (t = 0).
struct test_texture {
    int width = 0, height = 0;  // 0: no texture on the unit
    uint8_t texels[4][4] = {};
};

// One full-screen triangle into a 4 x 4 RGBA8 target, cleared to `clear`
// first. Attribute 0 is the position (x w, y w, z w, w) with x and y
// covering the target, z = `z` and w = `w` (with k_varyings_vertex: the
// triangle at window depth z, its clip w the same); every other attribute holds its
// value from `attributes` for the whole triangle, except that the x and y
// of the attributes in `spread` (bit n) run from 0 at the target's
// lower-left corner to 1 at its upper-right one (a pixel's centre reads
// ((px + 0.5) / 4, (py + 0.5) / 4)). Texture i is on unit i, sampled
// nearest and clamped, its sampler uniform tex%d set to i.
struct target_draw {
    float attributes[16][4] = {};
    uint16_t spread = 0;
    float z = 0, w = 1;
    test_texture textures[4];
    uint8_t clear[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    bool depth = false;  // a float depth attachment, cleared to 1, every fragment passing
};

// The 16 pixels as RGBA bytes, pixel (x, y) at 4 * (y * 4 + x), row 0 at
// the bottom; with a depth attachment, its 16 values in the same order.
struct target_pixels {
    std::vector<uint8_t> rgba;
    std::vector<float> depth;
    const uint8_t* at(int x, int y) const { return &rgba[size_t(4 * (y * 4 + x))]; }
};

inline constexpr int k_target_size = 4;

// Draws with a linked program and reads back; empty pixels and *error when
// GL reports an error. set_uniforms sets the program's other uniforms (the
// program is bound).
inline target_pixels draw_target(GLuint program, const target_draw& d,
                                 const std::function<void(GLuint program)>& set_uniforms, std::string* error) {
    target_pixels out;
    const int n = k_target_size;
    GLuint fbo = 0, colour = 0, depth = 0, vao = 0, buffers[17] = {}, textures[4] = {};
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glGenRenderbuffers(1, &colour);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, n, n);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    if (d.depth) {
        glGenRenderbuffers(1, &depth);
        glBindRenderbuffer(GL_RENDERBUFFER, depth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT32F, n, n);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
        // Depth is written only with the test on: every fragment passes.
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_ALWAYS);
        glClearDepth(1.0);
    }
    glViewport(0, 0, n, n);
    glClearColor(d.clear[0] / 255.0f, d.clear[1] / 255.0f, d.clear[2] / 255.0f, d.clear[3] / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT | (d.depth ? GL_DEPTH_BUFFER_BIT : 0));
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(17, buffers);
    // The triangle (-1, -1), (3, -1), (-1, 3) covers the target; the spread
    // coordinates are 0 at its corner (-1, -1) and 1 at (1, 1).
    const float corner[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    auto array = [&](GLuint index, const float(&v)[3][4]) {
        glBindBuffer(GL_ARRAY_BUFFER, buffers[index]);
        glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STATIC_DRAW);
        glVertexAttribPointer(index, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(index);
    };
    float position[3][4];
    for (int v = 0; v < 3; v++) {
        position[v][0] = corner[v][0] * d.w, position[v][1] = corner[v][1] * d.w;
        position[v][2] = d.z * d.w, position[v][3] = d.w;
    }
    array(0, position);
    for (GLuint i = 1; i < 16; i++) {
        if (!((d.spread >> i) & 1)) {
            glVertexAttrib4fv(i, d.attributes[i]);
            continue;
        }
        float spread[3][4];
        for (int v = 0; v < 3; v++) {
            spread[v][0] = (corner[v][0] + 1) / 2, spread[v][1] = (corner[v][1] + 1) / 2;
            spread[v][2] = d.attributes[i][2], spread[v][3] = d.attributes[i][3];
        }
        array(i, spread);
    }
    glUseProgram(program);
    glGenTextures(4, textures);
    for (int i = 0; i < 4; i++) {
        const test_texture& t = d.textures[i];
        if (!t.width) continue;
        glActiveTexture(GLenum(GL_TEXTURE0 + i));
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, t.width, t.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, t.texels);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        const std::string name = "tex" + std::to_string(i);
        glUniform1i(glGetUniformLocation(program, name.c_str()), i);
    }
    glActiveTexture(GL_TEXTURE0);
    if (set_uniforms) set_uniforms(program);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    out.rgba.assign(size_t(4 * n * n), 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, n, n, GL_RGBA, GL_UNSIGNED_BYTE, out.rgba.data());
    if (d.depth) {
        out.depth.assign(size_t(n * n), 0.0f);
        glReadPixels(0, 0, n, n, GL_DEPTH_COMPONENT, GL_FLOAT, out.depth.data());
    }
    if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
        *error = "GL error " + std::to_string(e);
        out = {};
    }
    glUseProgram(0);
    glDisable(GL_DEPTH_TEST);
    for (GLuint i = 0; i < 16; i++) glDisableVertexAttribArray(i);
    glDeleteTextures(4, textures);
    glDeleteBuffers(17, buffers);
    glDeleteVertexArrays(1, &vao);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &colour);
    if (depth) glDeleteRenderbuffers(1, &depth);
    return out;
}

// The same with the program linked from the pair for this draw; also empty
// pixels and *error when the pair does not link.
inline target_pixels draw_target(const std::string& vertex, const std::string& fragment, const target_draw& d,
                                 const std::function<void(GLuint program)>& set_uniforms, std::string* error) {
    const GLuint program = link_program(vertex, error, fragment);
    if (!program) return {};
    target_pixels out = draw_target(program, d, set_uniforms, error);
    glDeleteProgram(program);
    return out;
}

}  // namespace vlyn_test
