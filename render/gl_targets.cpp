// The OpenGL back end's images: render targets with their optional
// multisample copies and the resolve of those copies, reading pictures
// back, sampled textures (RGBA8 and S3TC blocks) and the multisample count.
//
// Texture unit 7 is the back end's working unit: every texture made,
// copied or read here is bound there, so that units 0-3 (the game's
// stages) and 4-6 (SMAA) keep their bindings.
#include "host/gl_context.h"
#include "host/switches.h"
#include "render/gl_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps a fixed table of render targets and moves pictures between GL framebuffers, textures and
// the caller's memory. Draws go to a target's multisample framebuffer when it has one, and
// glx_target_drawn marks the target dirty; a later request for its texture, framebuffer or pixels
// first resolves that colour into the single-sample texture. Functions that borrow the framebuffer
// binding put the current target's back before they return, so the next draw lands where it
// should. glx_samples rebuilds the multisample copies for a new count and carries the pictures
// across. Sampled textures stay out of the table: the caller gets the plain GL name and hands it
// back to glx_tex_free.
constexpr GLenum k_work_unit = GL_TEXTURE7;

// A slot's index plus 1 is its handle, so slot 0 is target 1 and 0 can mean no target. A freed
// slot is handed out again by glx_target_make, so a handle must not be kept after glx_target_free.
glx_rt g_rt[k_nv2a_max_targets];
uint32_t g_cur_rt = 0;   // 1-based, 0 none
// New targets ask for this count, but one target may still lack a multisample copy, because it is
// single_only or its own attempt was refused. Test ms_fbo, not this, to know where a target's
// draws go.
uint32_t g_samples = 1;  // the count in force
uint32_t g_resolves = 0, g_copies = 0;
// The one copy texture of snapshots of single-sample targets.
uint32_t g_copy_tex = 0, g_copy_w = 0, g_copy_h = 0;

enum class s3tc { undecided, yes, no };
s3tc s_s3tc = s3tc::undecided;
// Whether a read can turn its rows top first (GL_MESA_pack_invert): 0 not
// asked yet, 1 yes, -1 no.
int s_pack_invert = 0;
constexpr GLenum k_pack_invert = 0x8758;  // GL_PACK_INVERT_MESA

// Turns a handle into its slot, or null when the handle is out of range or the slot is free. The
// range check must come before the index: handle 0 would otherwise give target - 1 = 4294967295.
glx_rt* live_entry(uint32_t target) {
    if (!nv2a_handle_ok(target, k_nv2a_max_targets)) return nullptr;
    glx_rt* e = &g_rt[target - 1];
    return e->live ? e : nullptr;
}

// The framebuffer draws of the current target go to.
GLuint current_draw_fbo() {
    const glx_rt* e = live_entry(g_cur_rt);
    if (!e) return 0;
    return e->ms_fbo ? e->ms_fbo : e->fbo;
}

// GL_FRAMEBUFFER sets the read and the draw binding together, so this undoes a change to either.
// With no current target it binds 0, the context's default framebuffer.
void rebind_current() { host_gl().BindFramebuffer(GL_FRAMEBUFFER, current_draw_fbo()); }

// The device's limits, read at first use.
GLint max_size() {
    static GLint s_max = 0;
    if (s_max == 0) {
        GLint t = 0, r = 0;
        host_gl().GetIntegerv(GL_MAX_TEXTURE_SIZE, &t);
        host_gl().GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &r);
        // A target has a colour texture and a depth renderbuffer of one size, so the smaller limit
        // holds: 16384 and 8192 give 8192. The floor of 1 also ends the asking, since 0 means not
        // read yet.
        s_max = std::max<GLint>(1, std::min(t, r));
    }
    return s_max;
}

bool size_ok(uint32_t width, uint32_t height) {
    return width != 0 && height != 0 && width <= uint32_t(max_size()) && height <= uint32_t(max_size());
}

float max_anisotropy() {
    static float s_max = 0;
    if (s_max == 0) {
        // Stays 0 without either extension, which makes the result 1: no anisotropy. The limit may
        // only be queried when an extension defines it, or GL records an error.
        GLfloat v = 0;
        if (glx_has_extension("GL_EXT_texture_filter_anisotropic") ||
            glx_has_extension("GL_ARB_texture_filter_anisotropic"))
            host_gl().GetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &v);
        s_max = v >= 1 ? v : 1;
    }
    return s_max;
}

// Copies the whole picture of the buffers in mask from one framebuffer to
// another, with the scissor test out of the way.
void blit(const glx_rt& e, GLuint read, GLuint draw, GLbitfield mask) {
    host_gl_api& gl = host_gl();
    // A blit is clipped by the scissor rectangle of the draws, so a small one left enabled would
    // copy only part of the picture. The test is put back as it was; the two framebuffer bindings
    // are not, and callers must rebind.
    const bool scissor = gl.IsEnabled(GL_SCISSOR_TEST);
    if (scissor) gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, read);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, draw);
    const GLint w = GLint(e.width), h = GLint(e.height);
    // Source and destination rectangles are the same, which GL demands when the source is
    // multisampled and the sizes are to match sample for pixel. GL_NEAREST is the one filter
    // allowed once depth or stencil is in the mask.
    gl.BlitFramebuffer(0, 0, w, h, 0, 0, w, h, mask, GL_NEAREST);
    if (scissor) gl.Enable(GL_SCISSOR_TEST);
}

// Brings the single-sample colour up to date, at most once per run of draws: the dirty flag is
// cleared here and set again by glx_target_drawn. Depth is not copied, so the flag says nothing
// about it.
void resolve(glx_rt& e) {
    if (!e.ms_fbo || !e.dirty) return;
    blit(e, e.ms_fbo, e.fbo, GL_COLOR_BUFFER_BIT);
    rebind_current();
    e.dirty = 0;
    ++g_resolves;
}

// Names that are 0 are skipped, so this also cleans up a half-made copy from ms_new. With ms_fbo
// at 0 the target's draws go to its single-sample framebuffer from the next bind on.
void delete_ms(glx_rt& e) {
    host_gl_api& gl = host_gl();
    if (e.ms_fbo) gl.DeleteFramebuffers(1, &e.ms_fbo);
    if (e.ms_colour) gl.DeleteRenderbuffers(1, &e.ms_colour);
    if (e.ms_depth) gl.DeleteRenderbuffers(1, &e.ms_depth);
    e.ms_fbo = e.ms_colour = e.ms_depth = 0;
}

// The multisample copy of an entry; 1 made, 0 refused (nothing left behind,
// the GL errors of the attempt drained).
int ms_new(glx_rt& e, uint32_t samples) {
    // The entry's width and height must be set already, since the storage is sized from them. The
    // new buffers hold no picture yet, and the framebuffer binding is left moved: the caller
    // copies a picture in if there is one, and rebinds.
    host_gl_api& gl = host_gl();
    gl.GenFramebuffers(1, &e.ms_fbo);
    gl.GenRenderbuffers(1, &e.ms_colour);
    gl.GenRenderbuffers(1, &e.ms_depth);
    bool complete = e.ms_fbo && e.ms_colour && e.ms_depth;
    if (complete) {
        const GLsizei n = GLsizei(samples), w = GLsizei(e.width), h = GLsizei(e.height);
        gl.BindRenderbuffer(GL_RENDERBUFFER, e.ms_colour);
        gl.RenderbufferStorageMultisample(GL_RENDERBUFFER, n, GL_RGBA8, w, h);
        gl.BindRenderbuffer(GL_RENDERBUFFER, e.ms_depth);
        // The depth format matches the single-sample renderbuffer's; GL refuses depth and stencil
        // blits between unlike formats, and glx_samples needs them both ways.
        gl.RenderbufferStorageMultisample(GL_RENDERBUFFER, n, GL_DEPTH24_STENCIL8, w, h);
        gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
        gl.BindFramebuffer(GL_FRAMEBUFFER, e.ms_fbo);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, e.ms_colour);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, e.ms_depth);
        complete = gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    if (complete) return 1;
    // Refusal of storage shows up as GL errors as well as an incomplete framebuffer. They are
    // drained so that a later error check does not blame another call.
    delete_ms(e);
    glx_drain_errors();
    return 0;
}

// Removes every multisample copy, its picture first copied into the
// single-sample buffers so that nothing drawn is lost.
void drop_all_ms(bool keep_picture) {
    for (glx_rt& e : g_rt) {
        if (!e.ms_fbo) continue;
        // Depth and stencil go along with the colour, whatever dirty says, because the flag covers
        // colour alone. The copy must come before delete_ms, which destroys its source.
        if (keep_picture) blit(e, e.ms_fbo, e.fbo, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        delete_ms(e);
        e.dirty = 0;
    }
}

// Clamps a read of (x, y, width, height) to a target of tw x th: the size
// that lies inside (0 when none does). The rest of the caller's buffer is
// outside the target.
void inside(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t tw, uint32_t th, uint32_t* iw,
            uint32_t* ih) {
    *iw = x >= tw ? 0 : uint32_t(std::min<uint64_t>(width, tw - x));
    *ih = y >= th ? 0 : uint32_t(std::min<uint64_t>(height, th - y));
}

// Reads the part of the rectangle inside the target into out, whose rows
// are width pixels of pixel_bytes each, and zeroes what lies outside.
void read_clamped(const glx_rt& e, uint32_t x, uint32_t y, uint32_t width, uint32_t height, GLenum format, GLenum type,
                  size_t pixel_bytes, void* out) {
    host_gl_api& gl = host_gl();
    uint32_t iw = 0, ih = 0;
    // For a target 640 wide, x = 600 and width = 100 give iw = 40: 40 pixels of each row are read
    // and the other 60 are zeroed. The caller must already have bound the framebuffer to read
    // from.
    inside(x, y, width, height, e.width, e.height, &iw, &ih);
    uint8_t* bytes = static_cast<uint8_t*>(out);
    const size_t row = size_t(width) * pixel_bytes;
    if (iw < width)
        for (uint32_t r = 0; r < ih; ++r) memset(bytes + r * row + iw * pixel_bytes, 0, (width - iw) * pixel_bytes);
    if (ih < height) memset(bytes + ih * row, 0, (height - ih) * row);
    // Nothing overlaps the target, and the two steps above have zeroed the whole buffer by now:
    // with iw = 0 every row inside ih is cleared in full, and the rows from ih on are cleared by
    // the second step.
    if (iw == 0 || ih == 0) return;
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    // Makes GL step by the caller's full row while it writes only iw pixels, so the zeroed
    // right-hand part survives. It goes back to 0 below, since pack state is shared by later
    // reads.
    if (iw != width) gl.PixelStorei(GL_PACK_ROW_LENGTH, GLint(width));
    gl.ReadPixels(GLint(x), GLint(y), GLsizei(iw), GLsizei(ih), format, type, out);
    if (iw != width) gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
}

void decide_s3tc() {
    if (s_s3tc != s3tc::undecided) return;
    // Set before the checks, so that each early return leaves a decision and neither the extension
    // search nor the log line is repeated.
    s_s3tc = s3tc::no;
    if (!glx_has_extension("GL_EXT_texture_compression_s3tc")) return;
    // Only the value 1 keeps DXT blocks compressed. Otherwise the answer stays no even on a device
    // with the extension, and the renderer's name below only chooses which message is logged.
    if (switch_number("RECOMP_GL_DXT", 0, k_switch_min, k_switch_max) == 1) {
        s_s3tc = s3tc::yes;
        return;
    }
    const char* renderer = reinterpret_cast<const char*>(host_gl().GetString(GL_RENDERER));
    if (!renderer) renderer = "";
    // The name is cut at 255 characters and lowered, because the words it is matched against are
    // all lower case.
    std::string lower(renderer, strnlen(renderer, 255));
    for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    static const char* const k_software[] = {"llvmpipe", "softpipe", "swiftshader", "software", "basic render"};
    const bool software = std::any_of(std::begin(k_software), std::end(k_software),
                                      [&](const char* word) { return lower.find(word) != std::string::npos; });
    if (software)
        fprintf(stderr, "  [GL] %s takes DXT textures but draws them faster decoded (RECOMP_GL_DXT=1: as they are)\n",
                renderer);
    else
        fprintf(stderr, "  [GL] %s: DXT textures decoded (RECOMP_GL_DXT=1: as they are)\n", renderer);
}

GLenum wrap_mode(uint8_t code) {
    switch (code) {
    case 1: return GL_REPEAT;
    case 2: return GL_MIRRORED_REPEAT;
    default: return GL_CLAMP_TO_EDGE;
    }
}

GLenum compressed_format(uint32_t kind) {
    switch (kind) {
    case 1: return GL_COMPRESSED_RGBA_S3TC_DXT1_EXT;
    case 3: return GL_COMPRESSED_RGBA_S3TC_DXT3_EXT;
    default: return GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
    }
}

void upload_level(uint32_t kind, GLint level, const nv2a_tex_level& l, const uint8_t* data) {
    host_gl_api& gl = host_gl();
    // Levels lie in one block of data, each at its own offset. Null data passes null on, which for
    // RGBA8 makes storage with undefined contents.
    const void* at = data ? data + l.offset : nullptr;
    if (kind == k_nv2a_tex_kind_rgba8)
        gl.TexImage2D(GL_TEXTURE_2D, level, GL_RGBA8, GLsizei(l.width), GLsizei(l.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      at);
    else
        gl.CompressedTexImage2D(GL_TEXTURE_2D, level, compressed_format(kind), GLsizei(l.width), GLsizei(l.height), 0,
                                GLsizei(l.bytes), at);
}

}  // namespace

void glx_drain_errors() {
    host_gl_api& gl = host_gl();
    // The bound of 32 keeps this from spinning forever when GetError goes on reporting an error,
    // as a lost context can.
    for (int i = 0; i < 32 && gl.GetError() != GL_NO_ERROR; ++i) {}
}

bool glx_has_extension(const char* name) {
    host_gl_api& gl = host_gl();
    GLint n = 0;
    gl.GetIntegerv(GL_NUM_EXTENSIONS, &n);
    // Names are asked for one at a time and compared whole, so an extension whose name merely
    // begins with the wanted one does not match.
    for (GLint i = 0; i < n; ++i) {
        const GLubyte* e = gl.GetStringi(GL_EXTENSIONS, GLuint(i));
        if (e && strcmp(reinterpret_cast<const char*>(e), name) == 0) return true;
    }
    return false;
}

uint32_t glx_target_make(uint32_t width, uint32_t height, int single_only) {
    glx_rt* e = std::find_if(std::begin(g_rt), std::end(g_rt), [](const glx_rt& r) { return !r.live; });
    if (e == std::end(g_rt)) {
        fprintf(stderr, "  [GL] out of render targets\n");
        return 0;
    }
    if (!size_ok(width, height)) {
        // GL would refuse the storage and leave its errors behind.
        fprintf(stderr, "  [GL] framebuffer incomplete at %ux%u\n", width, height);
        return 0;
    }
    host_gl_api& gl = host_gl();
    // Everything is built in a local record and reaches the table only once complete, so a failure
    // leaves the slot free for the next call.
    glx_rt made{};
    gl.GenFramebuffers(1, &made.fbo);
    gl.GenTextures(1, &made.colour);
    gl.GenRenderbuffers(1, &made.depth);
    bool complete = made.fbo && made.colour && made.depth;
    if (complete) {
        gl.ActiveTexture(k_work_unit);
        gl.BindTexture(GL_TEXTURE_2D, made.colour);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      nullptr);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl.BindRenderbuffer(GL_RENDERBUFFER, made.depth);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, GLsizei(width), GLsizei(height));
        gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
        gl.BindFramebuffer(GL_FRAMEBUFFER, made.fbo);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, made.colour, 0);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, made.depth);
        complete = gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    if (!complete) {
        fprintf(stderr, "  [GL] framebuffer incomplete at %ux%u\n", width, height);
        if (made.fbo) gl.DeleteFramebuffers(1, &made.fbo);
        if (made.colour) gl.DeleteTextures(1, &made.colour);
        if (made.depth) gl.DeleteRenderbuffers(1, &made.depth);
        // Deleting the bound framebuffer makes GL fall back to 0, so the current target must be
        // bound again even on failure.
        rebind_current();
        return 0;
    }
    made.width = width;
    made.height = height;
    made.live = 1;
    made.single_only = single_only ? 1 : 0;
    *e = made;
    // Runs after the slot is filled, because ms_new reads the size from it. A refusal does not
    // fail the call: ms_fbo stays 0 and the target is drawn to single-sampled.
    if (!single_only && g_samples > 1 && !ms_new(*e, g_samples))
        fprintf(stderr, "  [GL] %d samples refused at %ux%u: that target is not multisampled\n", int(g_samples), width,
                height);
    rebind_current();
    return uint32_t(e - g_rt) + 1;
}

uint32_t glx_target_new(uint32_t width, uint32_t height) { return glx_target_make(width, height, 0); }

void glx_target_free(uint32_t target) {
    glx_rt* e = live_entry(target);
    if (!e) return;
    host_gl_api& gl = host_gl();
    gl.DeleteFramebuffers(1, &e->fbo);
    gl.DeleteTextures(1, &e->colour);
    gl.DeleteRenderbuffers(1, &e->depth);
    delete_ms(*e);
    *e = glx_rt{};
    // GL has dropped the deleted framebuffer from the binding by itself, leaving 0, which agrees
    // with no current target. The noted height goes to 0 with it.
    if (target == g_cur_rt) {
        g_cur_rt = 0;
        glx_note_current_height(0);
    }
}

void glx_target_bind(uint32_t target) {
    // A dead handle changes nothing: the previous target stays current. A live one also gets the
    // viewport reset to its full size, so a viewport of the caller's own must be set after this.
    const glx_rt* e = live_entry(target);
    if (!e) return;
    g_cur_rt = target;
    glx_note_current_height(e->height);
    host_gl_api& gl = host_gl();
    gl.BindFramebuffer(GL_FRAMEBUFFER, e->ms_fbo ? e->ms_fbo : e->fbo);
    gl.Viewport(0, 0, GLsizei(e->width), GLsizei(e->height));
}

const glx_rt* glx_target_entry(uint32_t target) { return live_entry(target); }

// Resolves first, so the framebuffer handed out holds what was last drawn. glx_target_entry gives
// the same fbo without resolving.
uint32_t glx_target_fbo(uint32_t target) {
    glx_rt* e = live_entry(target);
    if (!e) return 0;
    resolve(*e);
    return e->fbo;
}

void glx_rebind_current() { rebind_current(); }

void glx_target_drawn() {
    if (glx_rt* e = live_entry(g_cur_rt)) e->dirty = 1;
}

glx_target_facts glx_targets_facts() {
    return {g_cur_rt, g_samples, g_resolves, g_copies, g_copy_tex, g_copy_w, g_copy_h};
}

uint32_t glx_target_texture(uint32_t target) {
    glx_rt* e = live_entry(target);
    if (!e) return 0;
    resolve(*e);
    return e->colour;
}

// Gives a texture that can be sampled while the target is still being drawn to; sampling the
// attached texture itself would be a feedback loop with undefined results. The copy texture is
// shared and stays owned here: the next snapshot of a single-sample target overwrites it.
uint32_t glx_target_snapshot(uint32_t target) {
    glx_rt* e = live_entry(target);
    if (!e) return 0;
    // Drawing goes to the multisample buffer: the resolved texture is a
    // stable copy already.
    if (e->ms_fbo) {
        resolve(*e);
        return e->colour;
    }
    host_gl_api& gl = host_gl();
    if (!g_copy_tex) gl.GenTextures(1, &g_copy_tex);
    if (!g_copy_tex) return 0;
    gl.ActiveTexture(k_work_unit);
    gl.BindTexture(GL_TEXTURE_2D, g_copy_tex);
    // Storage is made again only when the size differs from the last snapshot's, so targets of one
    // size share it, while alternating between two sizes reallocates each time.
    if (e->width != g_copy_w || e->height != g_copy_h) {
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(e->width), GLsizei(e->height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      nullptr);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        g_copy_w = e->width;
        g_copy_h = e->height;
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, e->fbo);
    gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, GLsizei(e->width), GLsizei(e->height));
    rebind_current();
    ++g_copies;
    return g_copy_tex;
}

int glx_target_read(uint32_t target, uint32_t x, uint32_t y, uint32_t width, uint32_t height, int bgra, void* out) {
    glx_rt* e = live_entry(target);
    if (!e || !out) return 0;
    // Rows top first only by the pack store's turn, and only of a
    // rectangle wholly inside the target (none of it to zero).
    const bool top_first = (bgra & k_nv2a_read_top_first) != 0;
    if (top_first) {
        if (s_pack_invert == 0) s_pack_invert = glx_has_extension("GL_MESA_pack_invert") ? 1 : -1;
        uint32_t iw = 0, ih = 0;
        inside(x, y, width, height, e->width, e->height, &iw, &ih);
        // Refused before anything is read, with out untouched, so the caller can ask again without
        // the flag and turn the rows itself. At 640x480, a read of 480 rows from y = 0 passes and
        // one from y = 1 does not.
        if (s_pack_invert < 0 || iw != width || ih != height) return 0;
    }
    const bool as_bgra = (bgra & k_nv2a_read_bgra) != 0;
    resolve(*e);
    host_gl_api& gl = host_gl();
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, e->fbo);
    if (top_first) gl.PixelStorei(k_pack_invert, 1);
    // The packed type with GL_BGRA gives 32-bit words with alpha in the top byte and blue in the
    // lowest; GL_RGBA gives the bytes in the order red, green, blue, alpha.
    read_clamped(*e, x, y, width, height, as_bgra ? GL_BGRA : GL_RGBA,
                 as_bgra ? GL_UNSIGNED_INT_8_8_8_8_REV : GL_UNSIGNED_BYTE, 4, out);
    // Left on, the turn would flip later reads that expect the bottom row first.
    if (top_first) gl.PixelStorei(k_pack_invert, 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, current_draw_fbo());
    return 1;
}

int glx_target_read_depth(uint32_t target, uint32_t width, uint32_t height, float* out) {
    glx_rt* e = live_entry(target);
    if (!e || !out) return 0;
    // Done on each call, since no flag tracks drawn depth. dirty is left alone because the colour
    // has not been resolved here.
    if (e->ms_fbo) blit(*e, e->ms_fbo, e->fbo, GL_DEPTH_BUFFER_BIT);
    host_gl_api& gl = host_gl();
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, e->fbo);
    read_clamped(*e, 0, 0, width, height, GL_DEPTH_COMPONENT, GL_FLOAT, sizeof(float), out);
    rebind_current();
    return 1;
}

uint32_t glx_tex_make(uint32_t width, uint32_t height, uint32_t kind, const void* data, const nv2a_tex_params* params) {
    nv2a_tex_chain chain;
    if (!nv2a_tex_levels(width, height, kind, params, &chain) || !size_ok(width, height)) return 0;
    const nv2a_tex_params none{};
    const nv2a_tex_params& p = params ? *params : none;
    host_gl_api& gl = host_gl();
    GLuint t = 0;
    gl.GenTextures(1, &t);
    if (!t) return 0;
    gl.ActiveTexture(k_work_unit);
    gl.BindTexture(GL_TEXTURE_2D, t);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Level 0 is uploaded in each case; the unpack alignment of 1 set above lets rows of any width
    // follow each other without padding.
    upload_level(kind, 0, chain.level[0], bytes);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, p.mag_linear ? GL_LINEAR : GL_NEAREST);
    if (p.mip_mode != 0) {
        if (bytes && chain.count > 1) {
            for (uint32_t i = 1; i < chain.count; ++i) upload_level(kind, GLint(i), chain.level[i], bytes);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
            // GL would otherwise expect the chain to go on down to 1x1, and a shorter one would
            // make the texture incomplete under a mipmap filter. A count of 4 gives a last level
            // of 3.
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, GLint(chain.count - 1));
        } else if (kind == k_nv2a_tex_kind_rgba8) {
            gl.GenerateMipmap(GL_TEXTURE_2D);
        } else {
            // Compressed levels are never generated: level 0 is the chain.
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        }
        const bool linear_levels = p.mip_mode != 1;
        const GLint min = linear_levels ? (p.min_linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR)
                                        : (p.min_linear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min);
        if (p.max_aniso > 1) {
            // A wish of 16 on a device that allows 8 becomes 8. Without the extension the limit is
            // 1, so the parameter, unknown to GL there, is not set.
            const float a = std::min(float(p.max_aniso), max_anisotropy());
            if (a > 1) gl.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, a);
        }
    } else {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, p.min_linear ? GL_LINEAR : GL_NEAREST);
    }
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GLint(wrap_mode(p.wrap_s)));
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GLint(wrap_mode(p.wrap_t)));
    return t;
}

uint32_t glx_tex_new(uint32_t width, uint32_t height, const void* pixels, const nv2a_tex_params* params) {
    return glx_tex_make(width, height, k_nv2a_tex_kind_rgba8, pixels, params);
}

uint32_t glx_tex_new_dxt(uint32_t width, uint32_t height, uint32_t kind, const void* blocks,
                         const nv2a_tex_params* params) {
    decide_s3tc();
    // 0 means the blocks are not taken in compressed form. decide_s3tc must have run before this
    // test, as undecided counts as a refusal too.
    if (!blocks || s_s3tc != s3tc::yes || (kind != 1 && kind != 3 && kind != 5)) return 0;
    // Compressed levels are never generated: mipmaps need their levels given.
    if (params && params->mip_mode != 0 && params->levels <= 1) return 0;
    return glx_tex_make(width, height, kind, blocks, params);
}

void glx_tex_free(uint32_t texture) {
    if (texture) host_gl().DeleteTextures(1, &texture);
}

int glx_tex_read(uint32_t texture, uint32_t width, uint32_t height, void* out) {
    if (!texture || !out) return 0;
    host_gl_api& gl = host_gl();
    gl.ActiveTexture(k_work_unit);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    GLint tw = 0, th = 0;
    gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    // GetTexImage takes no size and writes the whole level, so reading straight into out is
    // allowed only when the sizes agree.
    if (uint32_t(tw) == width && uint32_t(th) == height) {
        gl.GetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, out);
        return 1;
    }
    // GL writes the level's own size: read it aside and hand over the part
    // that fits the caller's width x height, the rest as 0.
    memset(out, 0, size_t(width) * height * 4);
    if (tw <= 0 || th <= 0) return 1;
    std::vector<uint8_t> level(size_t(tw) * size_t(th) * 4);
    gl.GetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, level.data());
    // For a 256x256 level read as 128x128, row is 512 bytes: the first 128 rows are copied,
    // stepping 1024 bytes in the level and 512 in out.
    const size_t row = std::min<size_t>(width, size_t(tw)) * 4;
    for (uint32_t r = 0; r < height && r < uint32_t(th); ++r)
        memcpy(static_cast<uint8_t*>(out) + size_t(r) * width * 4, level.data() + size_t(r) * size_t(tw) * 4, row);
    return 1;
}

uint32_t glx_samples_max() {
    GLint n = 0;
    host_gl().GetIntegerv(GL_MAX_SAMPLES, &n);
    return n < 2 ? 1 : uint32_t(n);
}

uint32_t glx_samples(uint32_t wanted) {
    const uint32_t m = std::min(wanted, glx_samples_max());
    uint32_t s = m < 2 ? 1 : m;
    // Nothing is rebuilt when the count is unchanged. A wish of 0 or 1 counts as 1, and one above
    // the device's limit as that limit.
    if (s == g_samples) return s;
    // Saves every multisampled picture in the single-sample buffers, which are the source for the
    // copies made below. That is why the retry further down can discard its attempts without
    // keeping their pictures.
    drop_all_ms(true);
    if (m >= 2) {
        for (;;) {
            const glx_rt* failed = nullptr;
            for (glx_rt& e : g_rt) {
                if (!e.live || e.single_only) continue;
                if (!ms_new(e, s)) {
                    failed = &e;
                    break;
                }
            }
            if (!failed) break;
            fprintf(stderr, "  [GL] %d samples refused at %ux%u\n", int(s), failed->width, failed->height);
            drop_all_ms(false);
            // All targets must accept one count, so a single refusal halves it for all: 8 is
            // followed by 4, then 2, and a refusal at 2 or 3 ends with 1, no multisampling.
            const bool again = s >= 4;
            s /= 2;
            if (!again) {
                s = 1;
                break;
            }
        }
    }
    for (glx_rt& e : g_rt) {
        if (!e.ms_fbo) continue;
        // Fills the new copies from the saved pictures, so that drawing goes on over what was
        // there. Both sides then hold the same colour, and dirty is cleared to spare a resolve.
        blit(e, e.fbo, e.ms_fbo, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        e.dirty = 0;
    }
    rebind_current();
    g_samples = s;
    return s;
}

// Answers 0 for on and off alike; only a request to turn it on is logged.
int glx_zrev(int on) {
    if (on) {
        glx_drain_errors();
        fprintf(stderr, "  [GL] glClipControl: %s\n", "no -- depth kept as the console keeps it");
    }
    return 0;
}

void glx_present(uint32_t, uint32_t, uint32_t) {}
