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
};
// The table every GL call goes through; its entries are null until a
// context is made current. Writable, so tests can wrap entries.
host_gl_api& host_gl();
