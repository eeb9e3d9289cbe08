// The OpenGL slots a draw runs through: uniforms, texture units, the
// fixed-function state, vertices (immediate or from retained vertex
// buffers), draws and clears.
//
// Thousands of draws a frame send mostly unchanged state, so every state
// group is compared with what was last applied and skipped when equal;
// vertex layouts (per vertex array object) and constant attributes are
// filtered the same way. Layouts are compared by their stride and offsets
// themselves: two different layouts never pass for one.
#include "host/gl_context.h"
#include "host/switches.h"
#include "render/gl_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// ---- the state filter -------------------------------------------------

// What was last applied; a group whose valid flag is clear is applied by
// the next state call whatever it holds.
struct state_filter {
    bool depth_valid;
    uint32_t depth_test, depth_func;
    bool write_valid;
    uint32_t depth_write;
    bool clamp_valid;
    uint32_t clamp;
    bool mask_valid;  // clear: the colour-mask reset
    uint32_t mask;
    bool blend_valid;
    uint32_t blend, blend_src, blend_dst;
    bool stencil_valid;  // clear: the stencil reset
    nv2a_render_state stencil_last;
    bool poly_valid;
    uint32_t poly;
    float poly_factor, poly_units;
    // Every group applied from `last` and nothing forgotten since: the same
    // record again skips straight to cull and scissor.
    bool record_valid;
    nv2a_render_state last;
};
state_filter s_filter{};

// The current target's height (0: none live), which the target part
// keeps up to date.
uint32_t s_height = 0;

// Whether two objects of the same type are equal byte for byte: 16 bytes
// at a time and then words, which the compiler keeps to a few vector
// instructions (a memcmp call costs more than the filter it serves).
using words4 = uint32_t __attribute__((vector_size(16)));
template <typename T>
inline bool same_bytes(const T& a, const T& b) {
    static_assert(sizeof(T) % 4 == 0, "whole words");
    const char* pa = reinterpret_cast<const char*>(&a);
    const char* pb = reinterpret_cast<const char*>(&b);
    words4 diff = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + sizeof(words4) <= sizeof(T); i += sizeof(words4)) {
        words4 x, y;
        memcpy(&x, pa + i, sizeof x);
        memcpy(&y, pb + i, sizeof y);
        diff |= x ^ y;
    }
    uint32_t rest = 0;
    for (; i < sizeof(T); i += 4) {
        uint32_t x, y;
        memcpy(&x, pa + i, 4);
        memcpy(&y, pb + i, 4);
        rest |= x ^ y;
    }
    return (diff[0] | diff[1] | diff[2] | diff[3] | rest) == 0;
}

// The switches of the state slot, read once together.
struct state_switches {
    bool noblend, nocull, cullflip, cull_map;
    int depth_clamp;  // -1 unset, else 0/1
};
__attribute__((noinline)) state_switches read_switches() {
    state_switches w;
    w.noblend = switch_present("RECOMP_GL_NOBLEND");
    w.nocull = switch_present("RECOMP_GL_NOCULL");
    w.cullflip = switch_present("RECOMP_GL_CULLFLIP");
    w.cull_map = switch_present("RECOMP_GL_CULL_MAP");
    w.depth_clamp = switch_present("RECOMP_GL_DEPTHCLAMP")
                        ? (switch_number("RECOMP_GL_DEPTHCLAMP", 0, k_switch_min, k_switch_max) != 0)
                        : -1;
    return w;
}
const state_switches& switches() {
    static const state_switches s = read_switches();
    return s;
}

GLenum compare_func(uint32_t f, GLenum otherwise) { return f >= GL_NEVER && f <= GL_ALWAYS ? GLenum(f) : otherwise; }

GLenum blend_factor(uint32_t f) {
    if (f == GL_ZERO || (f >= GL_SRC_COLOR && f <= GL_SRC_ALPHA_SATURATE)) return GLenum(f);
    if (f >= GL_CONSTANT_COLOR && f <= GL_ONE_MINUS_CONSTANT_ALPHA) {
        // The blend colour is never set here: the console's constant
        // factors draw as ONE.
        static bool s_said = false;
        if (!s_said) {
            s_said = true;
            fprintf(stderr, "  [GL] blend factor 0x%04X (the constant colour) drawn as GL_ONE\n", unsigned(f));
        }
    }
    return GL_ONE;
}

GLenum stencil_op(uint32_t op) {
    switch (op) {
    case 0:
    case GL_KEEP:
    case GL_REPLACE:
    case GL_INCR:
    case GL_DECR:
    case GL_INVERT:
    case GL_INCR_WRAP:
    case GL_DECR_WRAP: return GLenum(op);
    default: return GL_KEEP;
    }
}

bool stencil_same(const nv2a_render_state& a, const nv2a_render_state& b) {
    return a.stencil == b.stencil && a.stencil_func == b.stencil_func &&
           (a.stencil_ref & 0xFF) == (b.stencil_ref & 0xFF) &&
           (a.stencil_func_mask & 0xFF) == (b.stencil_func_mask & 0xFF) &&
           (a.stencil_write_mask & 0xFF) == (b.stencil_write_mask & 0xFF) && a.stencil_fail == b.stencil_fail &&
           a.stencil_zfail == b.stencil_zfail && a.stencil_pass == b.stencil_pass;
}

bool same_float(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// A rectangle of target pixels (top-left origin, right and bottom
// exclusive) as GL's scissor box in a target of height h: never a negative
// size (GL would refuse it and keep the box before), and what lies past
// the target's bottom edge cut off (it would come back at the top).
inline void scissor_to(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t h) {
    auto gl_int = [](int64_t v) { return GLint(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    const int64_t y = std::max<int64_t>(0, h - y1);
    const int64_t width = std::max<int64_t>(0, x1 - x0);
    const int64_t height = std::max<int64_t>(0, std::min(h, y1) - y0);
    host_gl().Scissor(gl_int(x0), gl_int(y), gl_int(width), gl_int(height));
}

// The census of RECOMP_GL_CULL_MAP.
struct cull_census {
    uint32_t off, on, front, back, both, face_other, cw, ccw, front_other, calls;
};
cull_census s_census{};

__attribute__((noinline)) void count_cull(const nv2a_render_state& s) {
    cull_census& c = s_census;
    (s.cull ? c.on : c.off)++;
    if (s.cull_face == GL_FRONT)
        c.front++;
    else if (s.cull_face == GL_BACK)
        c.back++;
    else if (s.cull_face == GL_FRONT_AND_BACK)
        c.both++;
    else
        c.face_other++;
    if (s.front_face == GL_CW)
        c.cw++;
    else if (s.front_face == GL_CCW)
        c.ccw++;
    else
        c.front_other++;
    if (++c.calls % 50000 == 0)
        fprintf(stderr, "  [GL] cull: off %u on %u | face F%u B%u FB%u other%u | front CW%u CCW%u other %u/%u\n", c.off,
                c.on, c.front, c.back, c.both, c.face_other, c.cw, c.ccw, c.front_other, c.calls);
}

// ---- vertex input -----------------------------------------------------

struct layout {
    uint32_t stride;
    int32_t offsets[k_nv2a_attributes];
};

layout make_layout(uint32_t stride, const int32_t offsets[k_nv2a_attributes]) {
    layout l;
    l.stride = stride;
    memcpy(l.offsets, offsets, sizeof l.offsets);
    return l;
}

bool same_layout(const layout& a, const layout& b) { return same_bytes(a, b); }

GLuint g_vao = 0, g_vbo = 0;  // the immediate vertex array object and buffer
layout s_imm_layout{};
bool s_imm_layout_valid = false;
// Shadows of the bound vertex array object and array buffer, so that a
// draw's vertices bind only what is not bound yet; k_unknown after
// state_invalidate (something else may have bound its own).
constexpr GLuint k_unknown = ~GLuint(0);
GLuint s_bound_vao = k_unknown;
GLuint s_bound_array = k_unknown;

// The constant-attribute filter: the layout and mask it was last given,
// the mask and values last sent.
layout s_const_layout{};
uint32_t s_const_mask_given = 0;
bool s_const_valid = false;
uint32_t s_const_last_mask = 0;
float s_const_last[k_nv2a_attributes][4];

// A retained vertex buffer of the table g_vb.
struct vbuf_entry {
    GLuint vao, vbo, ibo;
    layout layout_set;
    uint32_t vertex_bytes, index_bytes;
    uint8_t in_use, layout_valid, streaming;
};
vbuf_entry* g_vb = nullptr;
uint32_t* s_vb_free = nullptr;  // freed indexes, the last freed on top
uint32_t s_vb_nfree = 0;
uint32_t s_vb_next = 0;  // the next never-used index

// Where the next draw reads its vertices.
enum class source { none, immediate, vbuf };
source s_source = source::none;
uint32_t s_imm_count = 0;
uint32_t s_src_vbuf = 0;    // handle
uint32_t s_src_stride = 0;  // floats per vertex of the vbuf's layout

void bind_vao(GLuint vao) {
    if (vao == s_bound_vao) return;
    host_gl().BindVertexArray(vao);
    s_bound_vao = vao;
}

void bind_array(GLuint buffer) {
    if (buffer == s_bound_array) return;
    host_gl().BindBuffer(GL_ARRAY_BUFFER, buffer);
    s_bound_array = buffer;
}

// The bound vertex array object, asked of GL when the shadow is unknown.
GLuint bound_vao() {
    if (s_bound_vao == k_unknown) {
        GLint v = 0;
        host_gl().GetIntegerv(GL_VERTEX_ARRAY_BINDING, &v);
        s_bound_vao = GLuint(v);
    }
    return s_bound_vao;
}

void apply_layout(const layout& l) {
    host_gl_api& gl = host_gl();
    for (int i = 0; i < k_nv2a_attributes; ++i) {
        if (l.offsets[i] < 0) {
            gl.DisableVertexAttribArray(GLuint(i));
            continue;
        }
        gl.EnableVertexAttribArray(GLuint(i));
        gl.VertexAttribPointer(GLuint(i), 4, GL_FLOAT, GL_FALSE, GLsizei(l.stride * 4),
                               reinterpret_cast<const void*>(uintptr_t(l.offsets[i]) * 4));
    }
}

void send_constants(const layout& l, uint32_t mask, const float (*constants)[4]) {
    if (!constants) mask = 0;
    if (mask == 0) {
        // Nothing to send; whatever comes next with constants sends them
        // all, as after any change of layout or mask.
        s_const_valid = false;
        return;
    }
    if (!s_const_valid || mask != s_const_mask_given || !same_layout(l, s_const_layout)) {
        s_const_layout = l;
        s_const_mask_given = mask;
        s_const_valid = true;
        s_const_last_mask = ~mask;  // every constant goes out
    }
    host_gl_api& gl = host_gl();
    const bool all = mask != s_const_last_mask;
    for (int i = 0; i < k_nv2a_attributes; ++i) {
        if (!(mask & (1u << i))) continue;
        if (!all && memcmp(s_const_last[i], constants[i], sizeof s_const_last[i]) == 0) continue;
        gl.VertexAttrib4fv(GLuint(i), constants[i]);
        memcpy(s_const_last[i], constants[i], sizeof s_const_last[i]);
    }
    s_const_last_mask = mask;
}

vbuf_entry* vb_in_use(uint32_t handle) {
    if (!g_vb || handle == 0 || handle > s_vb_next) return nullptr;
    vbuf_entry* e = &g_vb[handle - 1];
    return e->in_use ? e : nullptr;
}

GLenum draw_mode(uint32_t primitive) { return primitive >= 1 && primitive <= 7 ? GLenum(primitive - 1) : GL_TRIANGLES; }

// ---- uniforms -----------------------------------------------------------

const glx_prog_entry* s_prog = nullptr;

// The location of a row of the program in use, -1 when none.
GLint location(uint32_t id) {
    if (!s_prog || id >= k_nv2a_uniforms) return -1;
    return s_prog->loc[id];
}

// The state groups 1-7 of a record, each only when it differs from what
// was last applied.
// Kept out of line: the call that finds its record applied stays short.
__attribute__((noinline)) void apply_groups(const nv2a_render_state& s, const state_switches& sw, host_gl_api& gl) {
    state_filter& f = s_filter;
    if (!f.depth_valid || s.depth_test != f.depth_test || s.depth_func != f.depth_func) {
        if (s.depth_test) {
            gl.Enable(GL_DEPTH_TEST);
            gl.DepthFunc(compare_func(s.depth_func, GL_LEQUAL));
        } else {
            gl.Disable(GL_DEPTH_TEST);
        }
        f.depth_valid = true;
        f.depth_test = s.depth_test;
        f.depth_func = s.depth_func;
    }

    const uint32_t write = s.depth_write ? 1 : 0;
    if (!f.write_valid || write != f.depth_write) {
        gl.DepthMask(write ? GL_TRUE : GL_FALSE);
        f.write_valid = true;
        f.depth_write = write;
    }

    // A bit in 4-7 of the range control asks for clamping; else the field.
    const uint32_t clamp = sw.depth_clamp >= 0                             ? uint32_t(sw.depth_clamp)
                           : ((s.depth_range_ctl & 0xF0) || s.depth_clamp) ? 1
                                                                           : 0;
    if (!f.clamp_valid || clamp != f.clamp) {
        clamp ? gl.Enable(GL_DEPTH_CLAMP) : gl.Disable(GL_DEPTH_CLAMP);
        f.clamp_valid = true;
        f.clamp = clamp;
    }

    const uint32_t mask = s.color_mask ? s.color_mask : 0x01010101u;
    if (!f.mask_valid || mask != f.mask) {
        gl.ColorMask((mask >> 16) & 1, (mask >> 8) & 1, mask & 1, (mask >> 24) & 1);
        f.mask_valid = true;
        f.mask = mask;
    }

    if (sw.noblend) {
        // Applied afresh on every call, from a disabled start.
        gl.Disable(GL_BLEND);
        f.blend_valid = false;
    }
    if (!f.blend_valid || s.blend != f.blend || s.blend_src != f.blend_src || s.blend_dst != f.blend_dst) {
        if (s.blend) {
            gl.Enable(GL_BLEND);
            gl.BlendFunc(blend_factor(s.blend_src), blend_factor(s.blend_dst));
        } else {
            gl.Disable(GL_BLEND);
        }
        f.blend_valid = true;
        f.blend = s.blend;
        f.blend_src = s.blend_src;
        f.blend_dst = s.blend_dst;
    }

    const bool stencil_skip =
        f.stencil_valid && ((!s.stencil && !f.stencil_last.stencil) || stencil_same(s, f.stencil_last));
    if (!stencil_skip) {
        if (s.stencil) {
            gl.Enable(GL_STENCIL_TEST);
            gl.StencilFunc(compare_func(s.stencil_func, GL_ALWAYS), GLint(s.stencil_ref & 0xFF),
                           s.stencil_func_mask & 0xFF);
            gl.StencilOp(stencil_op(s.stencil_fail), stencil_op(s.stencil_zfail), stencil_op(s.stencil_pass));
            gl.StencilMask(s.stencil_write_mask & 0xFF);
        } else {
            gl.Disable(GL_STENCIL_TEST);
        }
        f.stencil_valid = true;
        f.stencil_last = s;
    }

    const uint32_t poly = s.polygon_offset ? 1 : 0;
    const bool poly_same =
        f.poly_valid && poly == f.poly &&
        (!poly || (same_float(s.polygon_factor, f.poly_factor) && same_float(s.polygon_units, f.poly_units)));
    if (!poly_same) {
        if (poly) {
            gl.Enable(GL_POLYGON_OFFSET_FILL);
            gl.PolygonOffset(s.polygon_factor, s.polygon_units);
        } else {
            gl.Disable(GL_POLYGON_OFFSET_FILL);
        }
        f.poly_valid = true;
        f.poly = poly;
        f.poly_factor = s.polygon_factor;
        f.poly_units = s.polygon_units;
    }
    // Under RECOMP_GL_NOBLEND the blend state goes out on every call: no
    // record is ever taken as applied.
    f.record_valid = !sw.noblend;
    f.last = s;
}

}  // namespace

// ---- state --------------------------------------------------------------

void glx_state(const nv2a_render_state* rec) {
    if (!rec) return;
    const nv2a_render_state& s = *rec;
    const state_switches& sw = switches();
    host_gl_api& gl = host_gl();
    state_filter& f = s_filter;
    if (!f.record_valid || !same_bytes(s, f.last)) apply_groups(s, sw, gl);

    // Cull and scissor on every call.
    if (sw.cull_map) count_cull(s);
    if (s.cull && !sw.nocull) {
        gl.Enable(GL_CULL_FACE);
        const bool ccw = (s.front_face == GL_CCW) != sw.cullflip;
        gl.FrontFace(ccw ? GL_CCW : GL_CW);
        gl.CullFace(s.cull_face == GL_FRONT || s.cull_face == GL_FRONT_AND_BACK ? GLenum(s.cull_face) : GL_BACK);
    } else {
        gl.Disable(GL_CULL_FACE);
    }

    if (s.scissor && s_height) {
        gl.Enable(GL_SCISSOR_TEST);
        scissor_to(int32_t(s.scissor_x0), int32_t(s.scissor_y0), int32_t(s.scissor_x1), int32_t(s.scissor_y1),
                   s_height);
    } else {
        gl.Disable(GL_SCISSOR_TEST);
    }
}

void glx_state_invalidate() {
    state_filter& f = s_filter;
    f.depth_valid = f.write_valid = f.clamp_valid = f.blend_valid = f.poly_valid = false;
    f.mask_valid = false;
    f.stencil_valid = false;
    f.record_valid = false;
    s_bound_vao = s_bound_array = k_unknown;
}

void glx_note_current_height(uint32_t height) { s_height = height; }

void glx_clear(uint32_t flags, const float colour[4], uint32_t stencil, const int32_t rect[4], float depth) {
    if (!(flags & 7)) return;
    host_gl_api& gl = host_gl();
    s_filter.record_valid = false;  // a group below is forgotten
    GLbitfield bits = 0;
    if (flags & 1) {
        static const float k_black[4] = {0, 0, 0, 0};
        const float* c = colour ? colour : k_black;
        gl.ClearColor(c[0], c[1], c[2], c[3]);
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        s_filter.mask_valid = false;
        bits |= GL_COLOR_BUFFER_BIT;
    }
    if (flags & 2) {
        gl.ClearDepth(depth);
        gl.DepthMask(GL_TRUE);
        s_filter.write_valid = false;
        bits |= GL_DEPTH_BUFFER_BIT;
    }
    if (flags & 4) {
        gl.ClearStencil(GLint(stencil & 0xFF));
        gl.StencilMask(0xFF);
        s_filter.stencil_valid = false;
        bits |= GL_STENCIL_BUFFER_BIT;
    }
    if (rect && s_height) {
        gl.Enable(GL_SCISSOR_TEST);
        scissor_to(rect[0], rect[1], rect[2], rect[3], s_height);
    } else {
        gl.Disable(GL_SCISSOR_TEST);
    }
    gl.Clear(bits);
    gl.Disable(GL_SCISSOR_TEST);
    glx_target_drawn();
}

void glx_texture(uint32_t unit, uint32_t texture) {
    // Units 0-3 are the stages; the back end's own units stay its own.
    if (unit > 3) return;
    host_gl_api& gl = host_gl();
    gl.ActiveTexture(GL_TEXTURE0 + unit);
    gl.BindTexture(GL_TEXTURE_2D, texture);
}

// ---- uniforms -----------------------------------------------------------

void glx_prog_locate(glx_prog_entry* e) {
    if (!e) return;
    host_gl_api& gl = host_gl();
    for (uint32_t i = 0; i < k_nv2a_uniforms; ++i)
        e->loc[i] = gl.GetUniformLocation(e->program, nv2a_uniform_desc[i].name);
    e->c_length = 0;
    const GLint c = e->loc[k_nv2a_uniform_c];
    if (c < 0) return;
    const char* name = nv2a_uniform_desc[k_nv2a_uniform_c].name;
    char element[32];
    snprintf(element, sizeof element, "%s[0]", name);
    const GLchar* names[1] = {element};
    GLuint index = GL_INVALID_INDEX;
    gl.GetUniformIndices(e->program, 1, names, &index);
    if (index == GL_INVALID_INDEX) return;
    GLint n = 0;
    gl.GetActiveUniformsiv(e->program, 1, &index, GL_UNIFORM_SIZE, &n);
    if (n <= 0) return;
    if (n > 1) {
        // Partial updates address c[first] as c's location + first.
        snprintf(element, sizeof element, "%s[1]", name);
        if (gl.GetUniformLocation(e->program, element) != c + 1) return;
        snprintf(element, sizeof element, "%s[%d]", name, n - 1);
        if (gl.GetUniformLocation(e->program, element) != c + n - 1) return;
    }
    e->c_length = n;
}

void glx_prog_set_current(const glx_prog_entry* e) {
    s_prog = e;
    host_gl().UseProgram(e ? e->program : 0);
}

const glx_prog_entry* glx_prog_current() { return s_prog; }

void glx_uniform_f(uint32_t id, const float* values, uint32_t count) {
    const GLint loc = location(id);
    if (loc < 0 || !values) return;
    const GLsizei n = GLsizei(nv2a_uniform_clamp_count(id, count));
    if (n == 0) return;
    host_gl_api& gl = host_gl();
    switch (nv2a_uniform_desc[id].type) {
    case k_nv2a_u_float: gl.Uniform1fv(loc, n, values); break;
    case k_nv2a_u_vec2: gl.Uniform2fv(loc, n, values); break;
    case k_nv2a_u_vec3: gl.Uniform3fv(loc, n, values); break;
    case k_nv2a_u_vec4: gl.Uniform4fv(loc, n, values); break;
    case k_nv2a_u_mat2: gl.UniformMatrix2fv(loc, n, GL_FALSE, values); break;
    default: break;  // integers and samplers go through uniform_i
    }
}

void glx_uniform_i(uint32_t id, int32_t value) {
    const GLint loc = location(id);
    if (loc < 0) return;
    const uint8_t type = nv2a_uniform_desc[id].type;
    if (type == k_nv2a_u_int || type == k_nv2a_u_sampler) host_gl().Uniform1i(loc, value);
}

int glx_uniform_f_part(uint32_t id, int32_t first, const float* values, int32_t count) {
    static const bool s_on = switch_on_unless_zero("RECOMP_GL_CONST_PART");
    if (!s_on || !s_prog || first < 0 || count < 0 || id != k_nv2a_uniform_c) return 0;
    const GLint loc = s_prog->loc[k_nv2a_uniform_c];
    if (loc < 0) return 1;  // nothing to send
    const int32_t length = s_prog->c_length;
    if (length == 0) return 0;
    if (first >= length) return 1;
    const int32_t n = std::min(count, length - first);
    if (n > 0) {
        if (!values) return 0;
        host_gl().Uniform4fv(loc + first, n, values);
    }
    return 1;
}

// ---- vertices and draws -------------------------------------------------

int glx_vertex_init() {
    host_gl_api& gl = host_gl();
    if (!g_vao) gl.GenVertexArrays(1, &g_vao);
    if (!g_vbo) gl.GenBuffers(1, &g_vbo);
    if (!g_vao || !g_vbo) return 0;
    bind_vao(g_vao);
    s_imm_layout_valid = false;
    s_const_valid = false;
    return 1;
}

void glx_vertices(const float* data, uint32_t count, uint32_t floats_per_vertex,
                  const int32_t offsets[k_nv2a_attributes], uint32_t constant_mask,
                  const float constants[k_nv2a_attributes][4]) {
    s_source = source::none;
    uint64_t bytes = 0;
    if (!offsets || __builtin_mul_overflow(uint64_t(count), uint64_t(floats_per_vertex) * 4, &bytes) ||
        bytes > uint64_t(INT32_MAX) || (!data && bytes))
        return;
    const layout l = make_layout(floats_per_vertex, offsets);
    // The layout in place was checked when it was set.
    const bool new_layout = !s_imm_layout_valid || !same_layout(l, s_imm_layout);
    if (new_layout && !nv2a_vertex_layout_accept("vertices", floats_per_vertex, offsets)) return;
    host_gl_api& gl = host_gl();
    bind_vao(g_vao);
    bind_array(g_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(bytes), data, GL_STREAM_DRAW);
    if (new_layout) {
        apply_layout(l);
        s_imm_layout = l;
        s_imm_layout_valid = true;
    }
    send_constants(l, constant_mask, constants);
    s_source = source::immediate;
    s_imm_count = count;
}

void glx_draw(uint32_t primitive, uint32_t count) {
    // Never more vertices than were supplied: GL would read past them.
    if (s_source == source::immediate) {
        count = std::min(count, s_imm_count);
    } else if (s_source == source::vbuf) {
        const vbuf_entry* e = vb_in_use(s_src_vbuf);
        if (!e) return;
        // In 64 bits: the layout check accepts strides whose bytes a 32-bit
        // product would wrap to 0 (2^30 floats).
        if (s_src_stride)
            count = uint32_t(std::min<uint64_t>(count, uint64_t(e->vertex_bytes) / (uint64_t(s_src_stride) * 4)));
    } else {
        return;
    }
    if (count == 0) return;
    host_gl().DrawArrays(draw_mode(primitive), 0, GLsizei(count));
    glx_target_drawn();
}

uint32_t glx_vbuf_new(int streaming) {
    if (!g_vb) {
        g_vb = new (std::nothrow) vbuf_entry[k_nv2a_max_vbufs]();
        s_vb_free = new (std::nothrow) uint32_t[k_nv2a_max_vbufs];
        if (!g_vb || !s_vb_free) {
            delete[] g_vb;
            delete[] s_vb_free;
            g_vb = nullptr;
            s_vb_free = nullptr;
            return 0;
        }
    }
    uint32_t index;
    if (s_vb_nfree)
        index = s_vb_free[--s_vb_nfree];
    else if (s_vb_next < k_nv2a_max_vbufs)
        index = s_vb_next++;
    else
        return 0;
    host_gl_api& gl = host_gl();
    vbuf_entry& e = g_vb[index];
    e = vbuf_entry{};
    gl.GenVertexArrays(1, &e.vao);
    gl.GenBuffers(1, &e.vbo);
    if (!e.vao || !e.vbo) {
        if (e.vao) gl.DeleteVertexArrays(1, &e.vao);
        if (e.vbo) gl.DeleteBuffers(1, &e.vbo);
        e = vbuf_entry{};
        s_vb_free[s_vb_nfree++] = index;
        return 0;
    }
    e.in_use = 1;
    e.streaming = streaming ? 1 : 0;
    return index + 1;
}

void glx_vbuf_free(uint32_t vbuf) {
    vbuf_entry* e = vb_in_use(vbuf);
    if (!e) return;
    host_gl_api& gl = host_gl();
    // Deleting the bound array object binds none.
    if (s_bound_vao == e->vao) s_bound_vao = 0;
    if (s_bound_array == e->vbo) s_bound_array = 0;
    if (s_source == source::vbuf && s_src_vbuf == vbuf) s_source = source::none;
    gl.DeleteVertexArrays(1, &e->vao);
    gl.DeleteBuffers(1, &e->vbo);
    if (e->ibo) gl.DeleteBuffers(1, &e->ibo);
    *e = vbuf_entry{};
    s_vb_free[s_vb_nfree++] = vbuf - 1;
}

void glx_vbuf_fill(uint32_t vbuf, const void* vertex_bytes, uint32_t vertex_length, const void* index_bytes,
                   uint32_t index_length) {
    vbuf_entry* e = vb_in_use(vbuf);
    if (!e) return;
    host_gl_api& gl = host_gl();
    const GLenum usage = e->streaming ? GL_STREAM_DRAW : GL_STATIC_DRAW;
    if (vertex_bytes) {
        gl.BindBuffer(GL_COPY_WRITE_BUFFER, e->vbo);
        gl.BufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(vertex_length), vertex_bytes, usage);
        e->vertex_bytes = vertex_length;
    }
    if (index_bytes) {
        if (!e->ibo) {
            gl.GenBuffers(1, &e->ibo);
            if (!e->ibo) {
                gl.BindBuffer(GL_COPY_WRITE_BUFFER, 0);
                return;
            }
            // The element buffer belongs to the array object: bind it there
            // and put back the one bound before.
            const GLuint before = bound_vao();
            bind_vao(e->vao);
            gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, e->ibo);
            bind_vao(before);
        }
        gl.BindBuffer(GL_COPY_WRITE_BUFFER, e->ibo);
        gl.BufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(index_length), index_bytes, usage);
        e->index_bytes = index_length;
    }
    gl.BindBuffer(GL_COPY_WRITE_BUFFER, 0);
}

void glx_vbuf_bind(uint32_t vbuf, uint32_t floats_per_vertex, const int32_t offsets[k_nv2a_attributes],
                   uint32_t constant_mask, const float constants[k_nv2a_attributes][4]) {
    vbuf_entry* e = vb_in_use(vbuf);
    if (!e) return;
    s_source = source::none;
    if (!offsets) return;
    const layout l = make_layout(floats_per_vertex, offsets);
    const bool new_layout = !e->layout_valid || !same_layout(l, e->layout_set);
    if (new_layout && !nv2a_vertex_layout_accept("vbuf_bind", floats_per_vertex, offsets)) return;
    bind_vao(e->vao);
    if (new_layout) {
        bind_array(e->vbo);
        apply_layout(l);
        e->layout_set = l;
        e->layout_valid = 1;
    }
    send_constants(l, constant_mask, constants);
    s_source = source::vbuf;
    s_src_vbuf = vbuf;
    s_src_stride = floats_per_vertex;
}

void glx_draw_indexed(uint32_t primitive, uint32_t count, int indices32) {
    if (s_source != source::vbuf) return;
    const vbuf_entry* e = vb_in_use(s_src_vbuf);
    if (!e || !e->ibo) return;
    // Never more indices than the index data holds.
    count = std::min(count, e->index_bytes / (indices32 ? 4u : 2u));
    if (count == 0) return;
    host_gl().DrawElements(draw_mode(primitive), GLsizei(count), indices32 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
                           nullptr);
    glx_target_drawn();
}
