// The Metal back end's side of a primitive batch: the textures of the four
// stages, the render state, the vertices with their attribute table, and
// the draw, which turns the console's GL-style state into a pipeline
// recipe, a cached depth-stencil state and encoder settings, sends only
// what the open encoder does not hold already, and draws the primitive
// kinds Metal lacks (line loops, triangle fans) as indexed ones.
//
// GPU thread only.
#include "host/metal.h"
#include "host/switches.h"
#include "render/mtl_backend.h"
#include "render/mtl_internal.h"

#include <algorithm>
#include <cstring>

namespace mtlx {

namespace {

// Must stay a power of two: probing wraps with k_dss_slots - 1 as a bit mask, which reaches all
// slots only then.
constexpr uint32_t k_dss_slots = 1024;
constexpr uint64_t k_golden = 0x9E3779B97F4A7C15ull;
// What the frame arena can hand out at most: 16 chunks of 8 MiB.
constexpr uint64_t k_arena_reach = 16ull * (8u << 20);
constexpr uint32_t k_fan_first = 1024;

constexpr uint32_t k_gl_front = 0x404, k_gl_front_and_back = 0x408, k_gl_ccw = 0x901;

// One entry of an open-addressed table. Once used is set it stays set, and the slot keeps the
// reference that new_depth_stencil returned. Lookups depend on this, because a probe stops at the
// first unused slot.
struct dss_slot {
    uint64_t key;
    host_mtl_depth_stencil* state;
    uint32_t used;
};

// The last state handed to mtl_state. It holds until the next one, so consecutive draws share it.
nv2a_render_state g_rs;
dss_slot g_dss[k_dss_slots];
// Index buffer shared by the fan draws. Its contents are written once, at creation, and growing
// replaces the buffer instead of rewriting it, so a command buffer in flight can go on reading it.
// g_fan_verts is the vertex count it covers.
host_mtl_buffer* g_fan;
uint32_t g_fan_verts;

// The diagnostic switches shared with the OpenGL back end, read at the
// first draw.
struct draw_switches {
    bool nocull, cullflip, noblend;
    int depth_clamp;  // -1 unset (follow the state), 0 clip, 1 clamp
};
bool switch_set(const char* name) { return switch_given(name) && switch_on_unless_zero(name); }
draw_switches read_switches() {
    draw_switches w;
    w.nocull = switch_set("RECOMP_GL_NOCULL");
    w.cullflip = switch_set("RECOMP_GL_CULLFLIP");
    w.noblend = switch_set("RECOMP_GL_NOBLEND");
    // A present switch is reduced to 0 or 1, which leaves -1 free to mean that the render state
    // decides.
    w.depth_clamp = switch_present("RECOMP_GL_DEPTHCLAMP")
                        ? (switch_number("RECOMP_GL_DEPTHCLAMP", 0, k_switch_min, k_switch_max) != 0)
                        : -1;
    return w;
}
const draw_switches& switches() {
    // Read once, on first use. Changing a switch after that has no effect on later draws.
    static const draw_switches s = read_switches();
    return s;
}

host_mtl_compare compare_of(uint32_t func, host_mtl_compare otherwise) {
    // The GL comparison numbers 0x200 to 0x207 become 0 to 7 by subtraction, so 0x203 gives 3,
    // less_equal. The cast relies on host_mtl_compare listing its values in GL order. Outside the
    // range the caller's fallback applies.
    return func >= 0x200 && func <= 0x207 ? host_mtl_compare(func - 0x200) : otherwise;
}

host_mtl_stencil_op stencil_op_of(uint32_t op) {
    switch (op) {
    case 0: return host_mtl_stencil_op::zero;
    case 0x1E01: return host_mtl_stencil_op::replace;
    case 0x1E02: return host_mtl_stencil_op::incr_clamp;
    case 0x1E03: return host_mtl_stencil_op::decr_clamp;
    case 0x150A: return host_mtl_stencil_op::invert;
    case 0x8507: return host_mtl_stencil_op::incr_wrap;
    case 0x8508: return host_mtl_stencil_op::decr_wrap;
    default: return host_mtl_stencil_op::keep;  // 0x1E00 among them
    }
}

// Packs what a pipeline depends on into 32 bits: blending in bit 31, the four write-mask bytes in
// bits 27 to 30, the source factor from bit 12 and the destination factor from bit 0. Blending
// with factors 0x302 and 0x303 and all channels on gives 0xF8302303; without blending it is
// 0x78000000.
int32_t recipe_of(const nv2a_render_state& s) {
    const bool blending = s.blend && !switches().noblend;
    // A mask of zero is taken as all four channels enabled.
    const uint32_t m = s.color_mask ? s.color_mask : 0x01010101u;
    uint32_t r = (blending ? 1u : 0u) << 31;
    r |= ((m >> 16) & 1) << 27 | ((m >> 8) & 1) << 28 | (m & 1) << 29 | ((m >> 24) & 1) << 30;
    // The factors go in only while blending, so states that differ just in unused factors share
    // one pipeline.
    if (blending) r |= (s.blend_src & 0xFFF) << 12 | (s.blend_dst & 0xFFF);
    return int32_t(r);
}

// Packs the depth and stencil settings into the cache key, using the same conversions as
// depth_stencil_desc for the stencil part. A setting added to the descriptor must be added here
// too, or two different states would share a slot. Depth test on, function 0x203 and writes on
// give k = 1 + 6 + 32 = 39, and so key 79.
uint64_t depth_stencil_key(const nv2a_render_state& s) {
    uint64_t k = s.depth_test ? 1 : 0;
    k |= uint64_t(s.depth_func & 0xF) << 1;
    // Depth writes count only with the test on, as in the descriptor, so a leftover write flag
    // does not make a second entry.
    if (s.depth_test && s.depth_write) k |= uint64_t(1) << 5;
    if (s.stencil) {
        // Functions out of range become 0x207 (always) before masking, matching the descriptor's
        // fallback. Masking alone would make 0 look like 0x200.
        const uint32_t func = s.stencil_func >= 0x200 && s.stencil_func <= 0x207 ? s.stencil_func : 0x207;
        k |= uint64_t(1) << 6;
        k |= uint64_t(func & 0xF) << 7;
        k |= uint64_t(s.stencil_func_mask & 0xFF) << 11;
        k |= uint64_t(s.stencil_write_mask & 0xFF) << 19;
        k |= uint64_t(stencil_op_of(s.stencil_fail)) << 27;
        k |= uint64_t(stencil_op_of(s.stencil_zfail)) << 30;
        k |= uint64_t(stencil_op_of(s.stencil_pass)) << 33;
    }
    return k << 1 | 1;
}

host_mtl_depth_stencil_desc depth_stencil_desc(const nv2a_render_state& s) {
    host_mtl_depth_stencil_desc d;
    d.depth_compare = s.depth_test ? compare_of(s.depth_func, host_mtl_compare::less_equal) : host_mtl_compare::always;
    d.depth_write = s.depth_test && s.depth_write;
    if (s.stencil) {
        d.stencil = true;
        host_mtl_stencil_desc f;
        f.compare = compare_of(s.stencil_func, host_mtl_compare::always);
        f.fail = stencil_op_of(s.stencil_fail);
        f.depth_fail = stencil_op_of(s.stencil_zfail);
        f.pass = stencil_op_of(s.stencil_pass);
        f.read_mask = uint8_t(s.stencil_func_mask & 0xFF);
        f.write_mask = uint8_t(s.stencil_write_mask & 0xFF);
        d.front = d.back = f;
    }
    return d;
}

// The cached state for the render state, or one that serves this draw only
// when the cache is full (*temporary: the caller releases it).
host_mtl_depth_stencil* depth_stencil_for(const nv2a_render_state& s, bool* temporary) {
    *temporary = false;
    const uint64_t key = depth_stencil_key(s);
    const uint32_t home = uint32_t((key * k_golden) & (k_dss_slots - 1));
    // Linear probing from the home slot. An unused slot ends the search, since insertion below
    // would have filled it before going further.
    for (uint32_t i = 0; i < k_dss_slots; i++) {
        const dss_slot& d = g_dss[(home + i) & (k_dss_slots - 1)];
        if (!d.used) break;
        if (d.key == key) return d.state;
    }
    host_mtl_depth_stencil* state = g_dev->new_depth_stencil(depth_stencil_desc(s));
    // Nothing is cached on failure, so the next draw with this state tries again.
    if (!state) return nullptr;
    for (uint32_t i = 0; i < k_dss_slots; i++) {
        dss_slot& d = g_dss[(home + i) & (k_dss_slots - 1)];
        if (!d.used) {
            d = {key, state, 1};
            return state;
        }
    }
    *temporary = true;
    return state;
}

// The shared fan index buffer covering at least n vertices.
bool fan_indices(uint32_t n) {
    if (g_fan && g_fan_verts >= n) return true;
    // Capacity doubles from 1024 until it covers n, so slowly growing fans cause few
    // reallocations. For n = 1500 it becomes 2048: 2046 triangles, or 24552 bytes of 32-bit
    // indices.
    uint64_t c = k_fan_first;
    while (c < n) c *= 2;
    host_mtl_buffer* b = g_dev->new_buffer(size_t(c - 2) * 3 * 4);
    // The old buffer and its count are still in place here, so smaller fans keep working after a
    // failed growth.
    if (!b) return false;
    auto* idx = static_cast<uint32_t*>(b->contents());
    // Triangle k is (0, k + 1, k + 2). The list for a short fan is therefore a prefix of the list
    // for a longer one, and one buffer serves all smaller counts.
    for (uint32_t k = 0; k + 2 < c; k++) idx[k * 3] = 0, idx[k * 3 + 1] = k + 1, idx[k * 3 + 2] = k + 2;
    // Only our reference goes: a command buffer in flight keeps the old one
    // until it completes.
    host_mtl_release(g_fan);
    g_fan = b;
    g_fan_verts = uint32_t(c);
    return true;
}

}  // namespace

void mtl_texture(uint32_t stage, uint32_t texture) {
    // Only the handle is recorded; mtl_draw looks up the texture. A handle that is no longer live
    // by then draws as black. Stages above 3 are ignored.
    if (stage < 4) g_bound[stage] = texture;
}

void mtl_state(const nv2a_render_state* state) {
    // Copied, so the caller may reuse its struct at once. Null leaves the previous state in force.
    if (state) g_rs = *state;
}

// Makes the next draw send all its settings again, whatever the encoder record says.
void mtl_state_invalidate() { E.known = false; }

void mtl_vertices(const float* data, uint32_t count, uint32_t floats_per_vertex,
                  const int32_t offsets[k_nv2a_attributes], uint32_t constant_mask,
                  const float constants[k_nv2a_attributes][4]) {
    frame_begin();
    // Cleared first, so that if any check below refuses the batch, mtl_draw finds no buffer and
    // draws nothing instead of reusing the previous vertices.
    g_vbuf = nullptr, g_voff = 0;
    // Formed in 64 bits: a product beyond what the arena can hold is
    // refused like a full arena, never wrapped to a small allocation.
    const uint64_t bytes = uint64_t(count) * floats_per_vertex * 4;
    if (bytes > k_arena_reach || (bytes && !data)) return;
    host_mtl_buffer* buffer = nullptr;
    uint32_t offset = 0;
    // An empty batch still takes 16 bytes, which gives it a valid buffer and lets attributes come
    // from constants alone.
    void* at = arena_alloc(bytes ? uint32_t(bytes) : 16, &buffer, &offset);
    if (!at) return;
    if (bytes) memcpy(at, data, bytes);
    g_vbuf = buffer, g_voff = offset;
    g_attr.stride = floats_per_vertex;
    g_attr.mask = 0;
    g_attr.zero[0] = g_attr.zero[1] = 0;
    for (uint32_t i = 0; i < 16; i++) {
        // A negative offset, or no offset table, means the attribute is not in the vertex data and
        // its mask bit stays clear.
        const int32_t off = offsets ? offsets[i] : -1;
        if (off >= 0) {
            g_attr.mask |= 1u << i;
            g_attr.off[i] = uint32_t(off);
        } else {
            g_attr.off[i] = 0;
            // g_generic outlives the batch: an attribute with neither an offset nor a new constant
            // keeps the last constant it was given.
            if (constants && (constant_mask >> i) & 1) memcpy(g_generic[i], constants[i], 16);
        }
    }
    memcpy(g_attr.value, g_generic, sizeof g_attr.value);
}

// Draws the batch left by mtl_vertices with the recorded state, program and textures. Each setting
// is compared with the encoder record E and sent only if it differs; call and record are updated
// together, so a return midway leaves E in step with the encoder. Failed allocations or lookups
// drop the draw silently.
void mtl_draw(uint32_t mode, uint32_t count) {
    uint32_t width = 0, height = 0;
    if (!count || !current_target_size(&width, &height) || !prog_live(g_cur_prog)) return;
    const draw_switches& sw = switches();
    const nv2a_render_state& s = g_rs;
    // Culling both faces leaves nothing of a polygon, so modes from 5 up are dropped here. Points
    // and lines have no faces and go on.
    if (mode >= 5 && s.cull && s.cull_face == k_gl_front_and_back && !sw.nocull) return;
    if (!enc_begin()) return;
    host_mtl_render_encoder* enc = g_enc;

    host_mtl_pipeline* pso = pso_for(recipe_of(s));
    if (!pso) return;
    if (!E.known || E.pipeline != pso) enc->set_pipeline(pso), E.pipeline = pso;

    bool temporary = false;
    host_mtl_depth_stencil* dss = depth_stencil_for(s, &temporary);
    if (!dss) return;
    if (!E.known || E.depth_stencil != dss) enc->set_depth_stencil(dss), E.depth_stencil = dss;
    // A state the full cache could not keep is held by the command buffer.
    if (temporary) {
        host_mtl_release(dss);
        // The record must not keep this pointer. A later state could be created at the same
        // address, and the comparison would then wrongly skip setting it.
        E.depth_stencil = nullptr;
    }
    // The reference value is set on the encoder and is not part of the cache key, so draws that
    // differ only in it share one depth-stencil state.
    const uint32_t ref = s.stencil_ref & 0xFF;
    if (!E.known || E.stencil_ref != ref) enc->set_stencil_reference(ref), E.stencil_ref = ref;

    // Front-and-back maps to none because only points and lines, or draws with the nocull switch,
    // reach this point with it.
    const host_mtl_cull cull = sw.nocull || !s.cull                 ? host_mtl_cull::none
                               : s.cull_face == k_gl_front          ? host_mtl_cull::front
                               : s.cull_face == k_gl_front_and_back ? host_mtl_cull::none
                                                                    : host_mtl_cull::back;
    if (!E.known || E.cull != int(cull)) enc->set_cull(cull), E.cull = int(cull);
    const host_mtl_winding winding =
        ((s.front_face == k_gl_ccw) != sw.cullflip) ? host_mtl_winding::counter_clockwise : host_mtl_winding::clockwise;
    if (!E.known || E.winding != int(winding)) enc->set_winding(winding), E.winding = int(winding);
    // The switch wins when present. Otherwise any of bits 4 to 7 of depth_range_ctl, or
    // depth_clamp, selects clamping: 0x10 clamps, 0x01 alone does not.
    const bool clamp = sw.depth_clamp >= 0 ? sw.depth_clamp != 0 : ((s.depth_range_ctl >> 4) & 0xF) || s.depth_clamp;
    const host_mtl_depth_clip clip = clamp ? host_mtl_depth_clip::clamp : host_mtl_depth_clip::clip;
    if (!E.known || E.clip != int(clip)) enc->set_depth_clip(clip), E.clip = int(clip);
    const float bias = s.polygon_offset ? s.polygon_units : 0.0f, slope = s.polygon_offset ? s.polygon_factor : 0.0f;
    if (!E.known || E.bias != bias || E.slope != slope)
        enc->set_depth_bias(bias, slope, 0.0f), E.bias = bias, E.slope = slope;

    uint32_t rect[4] = {0, 0, width, height};
    if (s.scissor) {
        // Metal requires the scissor rectangle to lie inside the render target, so the far corner
        // is cut to the target and the near corner to the far one, which also keeps the
        // subtraction from wrapping. On a 640x480 target, 600..700 by 400..500 becomes x 600, y
        // 400, width 40, height 80.
        const uint32_t x1 = std::min(s.scissor_x1, width), y1 = std::min(s.scissor_y1, height);
        const uint32_t x = std::min(s.scissor_x0, x1), y = std::min(s.scissor_y0, y1);
        rect[0] = x, rect[1] = y, rect[2] = x1 - x, rect[3] = y1 - y;
    }
    if (!rect[2] || !rect[3]) return;
    if (!E.known || E.scissor[0] != rect[0] || E.scissor[1] != rect[1] || E.scissor[2] != rect[2] ||
        E.scissor[3] != rect[3]) {
        enc->set_scissor(rect[0], rect[1], rect[2], rect[3]);
        memcpy(E.scissor, rect, sizeof rect);
    }

    if (!g_vbuf) return;
    if (!E.known || E.vbuf != g_vbuf || E.voff != g_voff)
        enc->set_vertex_buffer(g_vbuf, g_voff, 0), E.vbuf = g_vbuf, E.voff = g_voff;
    // Despite its name, g_consts_dirty being true means that the arena holds the current
    // constants. They are copied only when it is false or there is no buffer, and later draws then
    // share that copy.
    if (!g_consts_dirty || !g_consts_buf) {
        void* at = arena_alloc(sizeof g_consts, &g_consts_buf, &g_consts_off);
        if (!at) {
            // With no buffer recorded, the next draw attempts the copy again.
            g_consts_buf = nullptr;
            return;
        }
        memcpy(at, g_consts, sizeof g_consts);
        g_consts_dirty = true;
    }
    if (!E.known || E.cbuf != g_consts_buf || E.coff != g_consts_off)
        enc->set_vertex_buffer(g_consts_buf, g_consts_off, 1), E.cbuf = g_consts_buf, E.coff = g_consts_off;

    // These blocks go out with each draw without a comparison; E keeps no record of them.
    enc->set_vertex_bytes(g_vu, g_vu_size, 2);
    enc->set_vertex_bytes(&g_attr, sizeof g_attr, 3);
    enc->set_fragment_bytes(g_fu, g_fu_size, 0);

    for (uint32_t i = 0; i < 4; i++) {
        // The slot holds this handle already: freeing a texture makes the
        // record forget it, so the handle is still the live texture it was.
        if (E.known && E.tex[i] == g_bound[i]) continue;
        host_mtl_texture* tex = nullptr;
        host_mtl_sampler* smp = nullptr;
        // A handle that is not live becomes 0, which stands for the black texture and sampler. If
        // handle 7 is dead, E.tex holds 0, so the next draw passes the test above but stops at the
        // one below, without setting black again.
        const uint32_t h = texture_of(g_bound[i], &tex, &smp) ? g_bound[i] : 0;
        if (E.known && E.tex[i] == h) continue;
        enc->set_fragment_texture(h ? tex : g_black, i);
        enc->set_fragment_sampler(h ? smp : g_black_smp, i);
        E.tex[i] = h;
    }

    // Set only now, when all the settings have been sent. A draw that returned earlier on an
    // unknown encoder leaves it unknown, and the next one sends everything.
    E.known = true;
    switch (mode) {
    case 1: enc->draw(host_mtl_primitive::point, 0, count); break;
    case 2: enc->draw(host_mtl_primitive::line, 0, count); break;
    case 4: enc->draw(host_mtl_primitive::line_strip, 0, count); break;
    case 6: enc->draw(host_mtl_primitive::triangle_strip, 0, count); break;
    case 3: {
        // Keeps the index bytes within the arena's reach, so the narrowing to 32 bits below cannot
        // lose anything.
        if (uint64_t(count) + 1 > k_arena_reach / 4) return;
        host_mtl_buffer* buffer = nullptr;
        uint32_t offset = 0;
        auto* idx = static_cast<uint32_t*>(arena_alloc(uint32_t((uint64_t(count) + 1) * 4), &buffer, &offset));
        if (!idx) return;
        for (uint32_t i = 0; i < count; i++) idx[i] = i;
        // Repeating the first vertex closes the loop: four vertices give the strip 0, 1, 2, 3, 0.
        idx[count] = 0;
        enc->draw_indexed(host_mtl_primitive::line_strip, count + 1, true, buffer, offset);
        break;
    }
    case 7:
        // Fewer than three vertices make no triangle, and 3 * count - 6 would wrap below zero. The
        // upper limit bounds the size fan_indices can grow to.
        if (count < 3 || count > k_arena_reach / 4) return;
        if (!fan_indices(count)) return;
        // A fan of n vertices has n - 2 triangles: five vertices use 9 indices, for (0,1,2),
        // (0,2,3) and (0,3,4).
        enc->draw_indexed(host_mtl_primitive::triangle, 3 * count - 6, true, g_fan, 0);
        break;
    // Mode 5 and any value not listed above are drawn as separate triangles.
    default: enc->draw(host_mtl_primitive::triangle, 0, count); break;
    }
    // Reached only after a draw call was issued; the returns inside the loop and fan cases skip
    // it.
    g_stats.draws++;
}

}  // namespace mtlx

using namespace mtlx;

mtl_probe_fan mtl_probe_fan_buffer() { return {g_fan, g_fan_verts}; }
uint32_t mtl_probe_depth_stencils_cached() {
    uint32_t n = 0;
    // used is 0 or 1, so the sum is the number of filled slots. Temporary states are not counted.
    for (const dss_slot& d : g_dss) n += d.used;
    return n;
}
const float* mtl_probe_constants(bool* in_arena) {
    // The same two conditions under which mtl_draw reuses the arena copy.
    if (in_arena) *in_arena = g_consts_dirty && g_consts_buf;
    return &g_consts[0][0];
}
const uint8_t* mtl_probe_attr_table() { return reinterpret_cast<const uint8_t*>(&g_attr); }
int32_t mtl_probe_recipe(const nv2a_render_state* state) { return recipe_of(*state); }
host_mtl_depth_stencil_desc mtl_probe_depth_stencil_desc(const nv2a_render_state* state) {
    return depth_stencil_desc(*state);
}
uint64_t mtl_probe_depth_stencil_key(const nv2a_render_state* state) { return depth_stencil_key(*state); }
host_mtl_texture* mtl_probe_black() { return g_black; }
host_mtl_sampler* mtl_probe_black_sampler() { return g_black_smp; }
uint64_t mtl_probe_draws() { return g_stats.draws; }
