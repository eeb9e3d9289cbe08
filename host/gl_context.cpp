/*
 * Creates an offscreen OpenGL core context through EGL, makes it current and fills the global
 * table of GL entry points. An attribute list becomes a format in host_gl_choose_format,
 * host_gl_context_create turns the format into a display, config and context, and
 * host_gl_make_current binds that context and fills g_host_gl. The text queries go through the
 * table and the version numbers come from two file-level integers, so both have something to
 * report only after a context has been made current.
 */
#include "host/gl_context.h"

#include <epoxy/egl.h>

#include <cstdio>
#include <cstdlib>

struct host_gl_context {
    EGLDisplay display;
    EGLContext context;
    int major, minor;  // asked for
};

host_gl_api g_host_gl{};

namespace {

// Written by the thread that makes a context current, read by the same
// thread (the GPU thread) afterwards.
int s_major = 0, s_minor = 0;

// Each table entry takes the libepoxy pointer of the same name, so GetError becomes
// epoxy_glGetError. Filling again overwrites entries that were replaced, so wrappers must go in
// after the context is made current.
void fill_api() {
#define HOST_GL_FILL(name) g_host_gl.name = epoxy_gl##name;
    HOST_GL_ENTRIES(HOST_GL_FILL)
#undef HOST_GL_FILL
}

const char* gl_text(GLenum which) {
    // The table starts zeroed, so a query before the first make-current finds a null entry and
    // must not call it.
    if (!g_host_gl.GetString) return "";
    const GLubyte* s = g_host_gl.GetString(which);
    return s ? reinterpret_cast<const char*>(s) : "";
}

// eglGetError also resets the error, so it is read once per failure. The fallback keeps the result
// non-zero when no EGL call has failed, as when the platform extension is absent.
int egl_error_or(int fallback) {
    const EGLint e = eglGetError();
    return e != EGL_SUCCESS ? int(e) : fallback;
}
}  // namespace

int host_gl_choose_format(const int* a, host_gl_format* out) {
    host_gl_format f;
    // Cases with a value step i past it, so the loop lands on attribute numbers. {8, 24, 99,
    // 0x4100, 0} gives 24 colour bits and version 4.1. A null list skips the loop and returns 1,
    // and out is written only once the end marker is reached.
    for (int i = 0; a; ++i) {
        switch (a[i]) {
        case k_host_gl_attr_end:
            if (out) *out = f;
            return 0;
        case k_host_gl_attr_accelerated: break;
        case k_host_gl_attr_profile:
            // Legacy (0x1000) has no shaders of ours; 3.2 core is raised to 3.3.
            if (a[i + 1] != 0x3200 && a[i + 1] != 0x4100) return 2;
            if (a[i + 1] == 0x4100) f.major = 4, f.minor = 1;
            ++i;
            break;
        case k_host_gl_attr_color_size: f.color_bits = a[++i]; break;
        case k_host_gl_attr_alpha_size: f.alpha_bits = a[++i]; break;
        case k_host_gl_attr_depth_size: f.depth_bits = a[++i]; break;
        default: return 1;
        }
        if (i > 64) return 1;  // no end in sight
    }
    return 1;
}

host_gl_context* host_gl_context_create(const host_gl_format& f, int* error) {
    int unused;
    if (!error) error = &unused;
    *error = 0;
    EGLDisplay display = EGL_NO_DISPLAY;
    // With no display yet, this asks for client extensions, which exist before any display is
    // opened.
    if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
        display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) {
        *error = egl_error_or(1);
        return nullptr;
    }
    EGLint major = 0, minor = 0;
    // The bound API decides what eglCreateContext makes; EGL starts out with OpenGL ES, so desktop
    // OpenGL has to be bound first.
    if (!eglInitialize(display, &major, &minor) || !eglBindAPI(EGL_OPENGL_API)) {
        *error = egl_error_or(1);
        return nullptr;
    }
    // The bits are shared by red, green and blue: 24 gives 8 each and 30 gives 10. Anything under
    // 24 asks for 8.
    const int per_channel = f.color_bits >= 24 ? f.color_bits / 3 : 8;
    // Without a window system the configs offer pixel buffers, not windows
    // (the default a config is chosen for).
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                        EGL_RED_SIZE,     per_channel,     EGL_GREEN_SIZE,      per_channel,
                                        EGL_BLUE_SIZE,    per_channel,     EGL_ALPHA_SIZE,      f.alpha_bits,
                                        EGL_DEPTH_SIZE,   f.depth_bits,    EGL_STENCIL_SIZE,    8,
                                        EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    if (!eglChooseConfig(display, config_attributes, &config, 1, &configs) || configs < 1) {
        *error = egl_error_or(1);
        return nullptr;
    }
    // A 3.2 request becomes 3.3, while 4.1 passes through unchanged.
    const int want_major = f.major > 3 || (f.major == 3 && f.minor >= 3) ? f.major : 3;
    const int want_minor = want_major == 3 && f.minor < 3 ? 3 : f.minor;
    const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                         want_major,
                                         EGL_CONTEXT_MINOR_VERSION,
                                         want_minor,
                                         EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                         EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                         EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context == EGL_NO_CONTEXT) {
        *error = egl_error_or(1);
        fprintf(stderr, "  [GL] no OpenGL %d.%d core context here (EGL error 0x%04X), which the shaders need\n",
                want_major, want_minor, unsigned(*error));
        return nullptr;
    }
    // The caller owns the result and ends it with host_gl_context_destroy. The raised version is
    // stored, since host_gl_make_current compares against it.
    return new host_gl_context{display, context, want_major, want_minor};
}

int host_gl_make_current(host_gl_context* c) {
    // With no surfaces bound there is no window framebuffer, so drawing has to go to framebuffer
    // objects.
    if (!c || !eglMakeCurrent(c->display, EGL_NO_SURFACE, EGL_NO_SURFACE, c->context)) return 0;
    fill_api();
    GLint major = 0, minor = 0;
    g_host_gl.GetIntegerv(GL_MAJOR_VERSION, &major);
    g_host_gl.GetIntegerv(GL_MINOR_VERSION, &minor);
    s_major = major;
    s_minor = minor;
    // The major number decides first, so 4.0 satisfies 3.3. When this returns 0 the context is
    // still current and the table filled.
    if (major < c->major || (major == c->major && minor < c->minor)) {
        fprintf(stderr, "  [GL] OpenGL %d.%d is below %d.%d core, which the shaders need\n", major, minor, c->major,
                c->minor);
        return 0;
    }
    return 1;
}

void host_gl_context_destroy(host_gl_context* c) {
    if (!c) return;
    // EGL puts off destroying a context while it is current, so it is unbound first. This looks at
    // the calling thread only.
    if (eglGetCurrentContext() == c->context)
        eglMakeCurrent(c->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(c->display, c->context);
    delete c;
}

const char* host_gl_version() { return gl_text(GL_VERSION); }
const char* host_gl_renderer() { return gl_text(GL_RENDERER); }
const char* host_gl_shading_language() { return gl_text(GL_SHADING_LANGUAGE_VERSION); }

void host_gl_version_numbers(int* major, int* minor) {
    if (major) *major = s_major;
    if (minor) *minor = s_minor;
}
