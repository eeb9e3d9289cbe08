// An offscreen OpenGL core context made current on the calling thread,
// standing in for the desktop's pixel formats and contexts: EGL's
// surfaceless platform (Mesa; llvmpipe without a GPU), entry points through
// libepoxy. One context per process is what the program makes.
//
// The OpenGL back end reaches GL only through the table host_gl(), which
// this module fills once a context is current; tests replace its entries to
// count and record calls by name.
#pragma once

#include <epoxy/gl.h>

#include <cstddef>

// Attribute numbers of a format request (the desktop's pixel-format
// attributes), each followed by its value, except `accelerated`; the list
// ends with 0.
enum : int {
    k_host_gl_attr_end = 0,
    k_host_gl_attr_color_size = 8,
    k_host_gl_attr_alpha_size = 11,
    k_host_gl_attr_depth_size = 12,
    k_host_gl_attr_accelerated = 73,  // accepted and ignored: EGL picks the device
    k_host_gl_attr_profile = 99,      // 0x3200 and 0x4100 ask for a core profile
};

struct host_gl_format {
    int color_bits = 24;
    int alpha_bits = 8;
    int depth_bits = 24;
    int major = 3, minor = 3;  // never below 3.3: the shaders are "#version 330 core"
};

// Reads an attribute list into a format. 0, or a non-zero error code: 1 an
// attribute this module does not know (or a list without its end), 2 a
// profile other than a core one.
int host_gl_choose_format(const int* attributes, host_gl_format* out);

struct host_gl_context;
// Makes a context of the format (an EGL display, a config, a core context).
// Null and a non-zero error (an EGL error code, or 1 when no display or
// config exists) when it cannot; a context of the version refused is logged
// ("  [GL] no OpenGL %d.%d core context here (EGL error 0x%04X), which the
// shaders need\n").
host_gl_context* host_gl_context_create(const host_gl_format& format, int* error);
// Makes it current on the calling thread and fills host_gl(). 1 when done;
// 0 when EGL refuses, or when the context's version is below the format's
// (logged: "  [GL] OpenGL %d.%d is below %d.%d core, which the shaders need\n").
int host_gl_make_current(host_gl_context* context);
void host_gl_context_destroy(host_gl_context* context);

// The context's strings, "" before a context is current.
const char* host_gl_version();
const char* host_gl_renderer();
const char* host_gl_shading_language();
// The version as numbers, 0.0 before a context is current.
void host_gl_version_numbers(int* major, int* minor);

// The entry points the OpenGL back end uses, by name.
struct host_gl_api {
    GLenum (*GetError)();
    const GLubyte* (*GetString)(GLenum);
    void (*GetIntegerv)(GLenum, GLint*);
    void (*Enable)(GLenum);
    void (*Disable)(GLenum);
    void (*Viewport)(GLint, GLint, GLsizei, GLsizei);
    void (*Scissor)(GLint, GLint, GLsizei, GLsizei);
    void (*ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat);
    void (*ClearDepth)(GLdouble);
    void (*ClearStencil)(GLint);
    void (*Clear)(GLbitfield);
    void (*ColorMask)(GLboolean, GLboolean, GLboolean, GLboolean);
    void (*DepthMask)(GLboolean);
    void (*GenFramebuffers)(GLsizei, GLuint*);
    void (*DeleteFramebuffers)(GLsizei, const GLuint*);
    void (*BindFramebuffer)(GLenum, GLuint);
    GLenum (*CheckFramebufferStatus)(GLenum);
    void (*FramebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint);
    void (*GenTextures)(GLsizei, GLuint*);
    void (*DeleteTextures)(GLsizei, const GLuint*);
    void (*BindTexture)(GLenum, GLuint);
    void (*TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
    void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
    void (*Finish)();
    // Queries, units and pixel transfer.
    const GLubyte* (*GetStringi)(GLenum, GLuint);
    void (*GetFloatv)(GLenum, GLfloat*);
    GLboolean (*IsEnabled)(GLenum);
    void (*ActiveTexture)(GLenum);
    void (*PixelStorei)(GLenum, GLint);
    // Textures.
    void (*TexParameteri)(GLenum, GLenum, GLint);
    void (*TexParameterf)(GLenum, GLenum, GLfloat);
    void (*CompressedTexImage2D)(GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei, const void*);
    void (*GenerateMipmap)(GLenum);
    void (*CopyTexSubImage2D)(GLenum, GLint, GLint, GLint, GLint, GLint, GLsizei, GLsizei);
    void (*GetTexImage)(GLenum, GLint, GLenum, GLenum, void*);
    void (*GetTexLevelParameteriv)(GLenum, GLint, GLenum, GLint*);
    // Renderbuffers and framebuffer copies.
    void (*GenRenderbuffers)(GLsizei, GLuint*);
    void (*DeleteRenderbuffers)(GLsizei, const GLuint*);
    void (*BindRenderbuffer)(GLenum, GLuint);
    void (*RenderbufferStorage)(GLenum, GLenum, GLsizei, GLsizei);
    void (*RenderbufferStorageMultisample)(GLenum, GLsizei, GLenum, GLsizei, GLsizei);
    void (*FramebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint);
    void (*BlitFramebuffer)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum);
    // Fixed-function state.
    void (*DepthFunc)(GLenum);
    void (*BlendFunc)(GLenum, GLenum);
    void (*StencilFunc)(GLenum, GLint, GLuint);
    void (*StencilOp)(GLenum, GLenum, GLenum);
    void (*StencilMask)(GLuint);
    void (*PolygonOffset)(GLfloat, GLfloat);
    void (*CullFace)(GLenum);
    void (*FrontFace)(GLenum);
    // Vertex input and draws.
    void (*GenVertexArrays)(GLsizei, GLuint*);
    void (*DeleteVertexArrays)(GLsizei, const GLuint*);
    void (*BindVertexArray)(GLuint);
    void (*GenBuffers)(GLsizei, GLuint*);
    void (*DeleteBuffers)(GLsizei, const GLuint*);
    void (*BindBuffer)(GLenum, GLuint);
    void (*BufferData)(GLenum, GLsizeiptr, const void*, GLenum);
    void (*EnableVertexAttribArray)(GLuint);
    void (*DisableVertexAttribArray)(GLuint);
    void (*VertexAttribPointer)(GLuint, GLint, GLenum, GLboolean, GLsizei, const void*);
    void (*VertexAttrib4fv)(GLuint, const GLfloat*);
    void (*DrawArrays)(GLenum, GLint, GLsizei);
    void (*DrawElements)(GLenum, GLsizei, GLenum, const void*);
    // Programs and uniforms.
    void (*UseProgram)(GLuint);
    GLint (*GetUniformLocation)(GLuint, const GLchar*);
    void (*GetUniformIndices)(GLuint, GLsizei, const GLchar* const*, GLuint*);
    void (*GetActiveUniformsiv)(GLuint, GLsizei, const GLuint*, GLenum, GLint*);
    void (*Uniform1fv)(GLint, GLsizei, const GLfloat*);
    void (*Uniform2fv)(GLint, GLsizei, const GLfloat*);
    void (*Uniform3fv)(GLint, GLsizei, const GLfloat*);
    void (*Uniform4fv)(GLint, GLsizei, const GLfloat*);
    void (*UniformMatrix2fv)(GLint, GLsizei, GLboolean, const GLfloat*);
    void (*Uniform1i)(GLint, GLint);
    // Shaders, programs and program binaries.
    GLuint (*CreateShader)(GLenum);
    void (*ShaderSource)(GLuint, GLsizei, const GLchar* const*, const GLint*);
    void (*CompileShader)(GLuint);
    void (*GetShaderiv)(GLuint, GLenum, GLint*);
    void (*GetShaderInfoLog)(GLuint, GLsizei, GLsizei*, GLchar*);
    void (*DeleteShader)(GLuint);
    GLuint (*CreateProgram)();
    void (*AttachShader)(GLuint, GLuint);
    void (*DetachShader)(GLuint, GLuint);
    void (*LinkProgram)(GLuint);
    void (*GetProgramiv)(GLuint, GLenum, GLint*);
    void (*GetProgramInfoLog)(GLuint, GLsizei, GLsizei*, GLchar*);
    void (*DeleteProgram)(GLuint);
    void (*ProgramParameteri)(GLuint, GLenum, GLint);
    void (*GetProgramBinary)(GLuint, GLsizei, GLsizei*, GLenum*, void*);
    void (*ProgramBinary)(GLuint, GLenum, const void*, GLsizei);
};

// Every entry of host_gl_api by name, in its order: X(name) for each, so
// that code can visit the whole table (fill it, wrap each entry to count
// calls, stub it out).
// clang-format off
#define HOST_GL_ENTRIES(X)                                                                                          \
    X(GetError) X(GetString) X(GetIntegerv) X(Enable) X(Disable) X(Viewport) X(Scissor) X(ClearColor)               \
    X(ClearDepth) X(ClearStencil) X(Clear) X(ColorMask) X(DepthMask) X(GenFramebuffers) X(DeleteFramebuffers)       \
    X(BindFramebuffer) X(CheckFramebufferStatus) X(FramebufferTexture2D) X(GenTextures) X(DeleteTextures)           \
    X(BindTexture) X(TexImage2D) X(ReadPixels) X(Finish) X(GetStringi) X(GetFloatv) X(IsEnabled) X(ActiveTexture)   \
    X(PixelStorei) X(TexParameteri) X(TexParameterf) X(CompressedTexImage2D) X(GenerateMipmap)                      \
    X(CopyTexSubImage2D) X(GetTexImage) X(GetTexLevelParameteriv) X(GenRenderbuffers) X(DeleteRenderbuffers)        \
    X(BindRenderbuffer) X(RenderbufferStorage) X(RenderbufferStorageMultisample) X(FramebufferRenderbuffer)         \
    X(BlitFramebuffer) X(DepthFunc) X(BlendFunc) X(StencilFunc) X(StencilOp) X(StencilMask) X(PolygonOffset)        \
    X(CullFace) X(FrontFace) X(GenVertexArrays) X(DeleteVertexArrays) X(BindVertexArray) X(GenBuffers)              \
    X(DeleteBuffers) X(BindBuffer) X(BufferData) X(EnableVertexAttribArray) X(DisableVertexAttribArray)             \
    X(VertexAttribPointer) X(VertexAttrib4fv) X(DrawArrays) X(DrawElements) X(UseProgram) X(GetUniformLocation)     \
    X(GetUniformIndices) X(GetActiveUniformsiv) X(Uniform1fv) X(Uniform2fv) X(Uniform3fv) X(Uniform4fv)             \
    X(UniformMatrix2fv) X(Uniform1i) X(CreateShader) X(ShaderSource) X(CompileShader) X(GetShaderiv)               \
    X(GetShaderInfoLog) X(DeleteShader) X(CreateProgram) X(AttachShader) X(DetachShader) X(LinkProgram)             \
    X(GetProgramiv) X(GetProgramInfoLog) X(DeleteProgram) X(ProgramParameteri) X(GetProgramBinary)                  \
    X(ProgramBinary)
// clang-format on

#define HOST_GL_COUNT_ENTRY(name) +1
constexpr int k_host_gl_entries = 0 HOST_GL_ENTRIES(HOST_GL_COUNT_ENTRY);
#undef HOST_GL_COUNT_ENTRY
static_assert(sizeof(host_gl_api) == k_host_gl_entries * sizeof(void (*)()), "every entry is in HOST_GL_ENTRIES");
// The table every GL call goes through; its entries are null until a
// context is made current. Writable, so tests can wrap entries. Inline:
// the back end reads it for every call it makes.
extern host_gl_api g_host_gl;
inline host_gl_api& host_gl() { return g_host_gl; }
