// Shader checks on this machine's OpenGL (Mesa's llvmpipe): an offscreen
// core context made current on the calling thread, and the compile and link
// of a vertex text beside a fragment shader that reads every vertex output.
// Tests that use it run in a process of their own (one context a process).
#pragma once

#include "host/gl_context.h"

#include <cstdlib>
#include <string>

namespace vlyn_test {

class gl_test_context {
public:
    gl_test_context() {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        host_gl_format format;
        int error = 0;
        context_ = host_gl_context_create(format, &error);
        if (!context_) {
            failure_ = "no context (EGL error " + std::to_string(error) + ")";
            return;
        }
        if (!host_gl_make_current(context_)) failure_ = "the context is not current";
    }
    ~gl_test_context() {
        if (context_) host_gl_context_destroy(context_);
    }
    gl_test_context(const gl_test_context&) = delete;
    gl_test_context& operator=(const gl_test_context&) = delete;

    // Empty when the context is ready.
    const std::string& failure() const { return failure_; }

private:
    host_gl_context* context_ = nullptr;
    std::string failure_;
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
// The caller deletes the program.
inline GLuint link_program(const std::string& vertex, std::string* error,
                           const std::string& fragment = k_pass_fragment) {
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

}  // namespace vlyn_test
