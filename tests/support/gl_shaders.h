// Shader checks on this machine's OpenGL (Mesa's llvmpipe): an offscreen
// core context made current on the calling thread, and the compile and link
// of a vertex text beside a fragment shader that reads every vertex output.
// Tests that use it run in a process of their own (one context a process).
#pragma once

#include "host/gl_context.h"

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

inline std::string shader_log(GLuint object, bool program) {
    GLint length = 0;
    program ? glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length) : glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    std::string text(size_t(length > 0 ? length : 1), '\0');
    program ? glGetProgramInfoLog(object, length, nullptr, text.data())
            : glGetShaderInfoLog(object, length, nullptr, text.data());
    return text;
}

// Compiles and links; 0 and the driver's log in *error when either fails.
// The caller deletes the program. With captured varyings, they are kept for
// transform feedback, interleaved in that order.
inline GLuint link_program(const std::string& vertex, std::string* error, const std::string& fragment = k_pass_fragment,
                           const std::vector<const char*>& captured = {}) {
    auto compile = [&](GLenum kind, const std::string& text) -> GLuint {
        const GLuint shader = glCreateShader(kind);
        const char* source = text.c_str();
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint ok = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            *error = (kind == GL_VERTEX_SHADER ? "vertex: " : "fragment: ") + shader_log(shader, false);
            glDeleteShader(shader);
            return 0;
        }
        return shader;
    };
    const GLuint vs = compile(GL_VERTEX_SHADER, vertex);
    if (!vs) return 0;
    const GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
    if (!fs) {
        glDeleteShader(vs);
        return 0;
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    if (!captured.empty())
        glTransformFeedbackVaryings(program, GLsizei(captured.size()), captured.data(), GL_INTERLEAVED_ATTRIBS);
    glLinkProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        *error = "link: " + shader_log(program, true);
        glDeleteProgram(program);
        return 0;
    }
    return program;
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

}  // namespace vlyn_test
