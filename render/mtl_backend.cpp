// The Metal table, the device and its utility shaders, the frames in flight
// with their arena, passes and submission, targets, textures, samplers,
// clears and read-backs, and the report.
//
// Everything here runs on the GPU thread but the completion handlers (on
// the queue's thread): they add the GPU's busy time, report failed command
// buffers and signal the frame semaphore.
#include "render/mtl_backend.h"

#include "render/mtl_internal.h"

#include "gpu/nv2a_uniforms.h"
#include "host/clock.h"
#include "host/log_budget.h"
#include "host/metal.h"
#include "host/switches.h"
#include "render/mtl_internal.h"
#include "render/vsh_emit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace mtlx {

// The utility library: the clear quad and the present blit.
constexpr const char* k_util_source =
    "#include <metal_stdlib>\n"
    "using namespace metal;\n"
    "struct ClearIn { float4 color; float depth; };\n"
    "struct ClearOut { float4 color [[color(0)]]; float depth [[depth(any)]]; };\n"
    "struct BlitOut { float4 position [[position]]; float2 uv; };\n"
    "vertex float4 nv_clear_v(uint v [[vertex_id]]) {\n"
    "    float x = float((v << 1) & 2), y = float(v & 2);\n"
    "    return float4(x * 2.0 - 1.0, y * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n"
    "fragment ClearOut nv_clear_f(constant ClearIn& in [[buffer(0)]]) {\n"
    "    ClearOut out;\n"
    "    out.color = in.color;\n"
    "    out.depth = in.depth;\n"
    "    return out;\n"
    "}\n"
    "vertex BlitOut nv_blit_v(uint v [[vertex_id]]) {\n"
    "    float x = float((v << 1) & 2), y = float(v & 2);\n"
    "    BlitOut out;\n"
    "    out.position = float4(x * 2.0 - 1.0, y * 2.0 - 1.0, 0.0, 1.0);\n"
    "    out.uv = float2(x, 1.0 - y);\n"
    "    return out;\n"
    "}\n"
    "fragment float4 nv_blit_f(BlitOut in [[stage_in]], texture2d<float> t [[texture(0)]],\n"
    "                          sampler s [[sampler(0)]]) {\n"
    "    return float4(t.sample(s, in.uv).rgb, 1.0);\n"
    "}\n";

// The semaphore's starting count, the length of g_arena and the modulus in frame_begin all come
// from this one number. They have to agree, because passing the semaphore is what shows that the
// next arena slot is no longer read by the GPU.
constexpr int k_frames = 3;
constexpr uint32_t k_chunks = 16;
// A request that rounds to more than this gets a chunk of its own size, so 8 MiB is the least a
// chunk is asked for, not a limit on one allocation. With 16 chunks a slot can hold at least 128
// MiB before it reports that it is full.
constexpr uint64_t k_chunk_bytes = 8u << 20;
constexpr uint32_t k_samplers = 64;
constexpr uint32_t k_errors_shown = 5;

// The frames in flight. Made once on the heap and never destroyed: the
// completion handlers that signal it may still run while the process ends.
struct frame_semaphore {
    std::mutex mu;
    std::condition_variable cv;
    int count = k_frames;
    std::atomic<uint64_t> signals{0};
    // Takes one of the free frames and blocks while there is none. The predicate is checked under
    // the lock, so a signal that came before the wait is not lost and a spurious wakeup does not
    // let a fourth frame in.
    void wait() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return count > 0; });
        count--;
    }
    // Called from a completion handler on the queue's thread, or by submit itself when a frame has
    // no command buffer left to complete. The tally in signals is raised outside the lock, so a
    // thread that has just passed wait() may not see it yet.
    void signal() {
        {
            std::lock_guard<std::mutex> lock(mu);
            count++;
        }
        signals.fetch_add(1, std::memory_order_relaxed);
        cv.notify_one();
    }
};

// One frame's share of upload memory: a list of shared buffers filled from front to back. Chunks
// stay with the slot when its frame is over; frame_begin only sets the position back to the start,
// so a slot soon stops making buffers once it has grown to what its frames need.
struct arena_slot {
    host_mtl_buffer* chunk[k_chunks];
    uint8_t* base[k_chunks];  // each chunk's CPU address and length, kept at hand
    uint64_t length[k_chunks];
    // How many chunks exist, which one is being filled, and the next free byte in it. Index equal
    // to chunks means that none with room is left, which is also the state of a slot that has
    // never been used.
    uint32_t chunks, index, used;
    // Bytes handed out in this frame after rounding, over all chunks. The tails left behind when a
    // request moves on to the next chunk are not counted.
    uint64_t frame;
};

// The entry owns one reference to each of its two objects, and mtl_tex_free lets both go. Handles
// are the index plus one, so 0 can stand for no texture.
struct tex_entry {
    host_mtl_texture* tex;
    host_mtl_sampler* smp;
    uint32_t width, height, live;
};

// Which attachments exist depends on how the target was made: depth alone at one sample, ms_color
// and ms_depth when multisampled, none of the three for an SMAA target. The colour texture belongs
// to the g_tex entry and is freed through its handle; the others belong to this entry.
struct rt_entry {
    uint32_t color;  // a handle of g_tex
    host_mtl_texture* depth;
    host_mtl_texture* ms_color;
    host_mtl_texture* ms_depth;
    uint32_t smaa;
    uint32_t width, height, live;
};

struct sampler_entry {
    uint32_t key;
    host_mtl_sampler* sampler;
};

// Device state.
host_mtl_device* g_dev;
host_mtl_queue* g_queue;
frame_semaphore* g_inflight;
host_mtl_command_buffer* g_cb;
host_mtl_render_encoder* g_enc;
bool g_frame_open;
int g_frame_slot;
arena_slot g_arena[k_frames];
uint64_t g_arena_peak;
host_mtl_library* g_util_lib;
host_mtl_function* g_util_fn[4];  // nv_clear_v, nv_clear_f, nv_blit_v, nv_blit_f
host_mtl_pipeline* g_clear_pso[2];
host_mtl_pipeline* g_blit_pso;
host_mtl_sampler* g_linear_clamp;
host_mtl_texture* g_black;
host_mtl_sampler* g_black_smp;
uint8_t* g_vu;
uint8_t* g_fu;
uint32_t g_vu_size, g_fu_size;
// The constants and the attribute table are filled and sent by the draws.
float g_consts[192][4];
bool g_consts_dirty;
host_mtl_buffer* g_consts_buf;
uint32_t g_consts_off;
float g_generic[16][4];
Nv2aMslAttrTable g_attr;
host_mtl_buffer* g_vbuf;
uint32_t g_voff;
// Filled on first use by clear_depth_stencil, which puts depth in the index's low bit and stencil
// in the next.
host_mtl_depth_stencil* g_clear_ds[4];  // by (depth, stencil)

// Targets and pending clears.
uint32_t g_cur_rt;
// Bits 1 colour, 2 depth and 4 stencil of clears asked for but not yet carried out. They belong to
// the current target, so every path that switches, samples or copies that target has to turn them
// into a pass first.
uint32_t g_pending_clear;
float g_pending_color[4];
float g_pending_depth;
uint8_t g_pending_stencil;
// What the open encoder is known to have been given, so that the draws need not send it again. It
// has to be dropped whenever the encoder changes or something else sets state on it.
encoder_record E;

tex_entry g_tex[k_nv2a_metal_max_textures];
uint32_t g_tex_hint;
rt_entry g_rt[k_nv2a_max_targets];
uint32_t g_samples = 1;
int g_zrev;
uint32_t g_bound[4];
// The one texture that snapshots are copied into, kept between calls while the size asked for
// stays the same.
uint32_t g_snap_tex;
sampler_entry g_smp[k_samplers];
uint32_t g_nsmp;

statistics g_stats;
// Added to on the queue's thread and read on the GPU thread, hence atomic. It is a plain running
// total that orders no other data, so relaxed access is enough.
std::atomic<uint64_t> g_busy_us{0};
log_counter g_failed_buffers;
log_counter g_arena_full;
bool g_ready;

bool rt_live(uint32_t t) { return nv2a_handle_ok(t, k_nv2a_max_targets) && g_rt[t - 1].live; }
bool tex_live(uint32_t t) { return nv2a_handle_ok(t, k_nv2a_metal_max_textures) && g_tex[t - 1].live; }

// A new encoder starts with nothing bound. The slots are set to an unknown mark and not to 0,
// since 0 is what a stage without a texture holds and would read as a known state.
void forget_encoder_record() {
    E.known = false;
    for (uint32_t& t : E.tex) t = k_mtl_unknown;
}

// May be called with no encoder open. A command buffer takes one encoder at a time and cannot be
// committed with one open, so this comes before each blit, each pass on another target and each
// commit.
void end_encoder() {
    if (g_enc) {
        g_enc->end();
        g_enc = nullptr;
    }
    forget_encoder_record();
}

// The search for a free texture entry starts just after the last handle
// given out, so a freed handle is not handed out again at once.
uint32_t free_tex_handle() {
    for (uint32_t i = 0; i < k_nv2a_metal_max_textures; i++) {
        // The index starts at the hint, which is the last handle given out: after handle 5 the
        // first one tried is 5 % max + 1 = 6, and 5 itself comes last. A result of 0 means that
        // all entries are live.
        const uint32_t h = (g_tex_hint + i) % k_nv2a_metal_max_textures + 1;
        if (!g_tex[h - 1].live) return h;
    }
    return 0;
}

// The largest bytes a frame took: the frames closed so far and this one.
uint64_t arena_peak() { return std::max(g_arena_peak, g_arena[g_frame_slot].frame); }

double ms_since(uint64_t t0) { return double(host_monotonic_ns() - t0) / 1e6; }

// Makes sure there is a command buffer to record into. One frame may use several, because a
// read-back commits in the middle of it; only the first call of a frame waits, takes the next
// arena slot and resets it. The caller must still check g_cb, which stays null when the queue
// gives no buffer.
void frame_begin() {
    if (g_cb) return;
    if (!g_frame_open) {
        const uint64_t t0 = host_monotonic_ns();
        // Blocks while three frames are unfinished. Slots go round in the order 1, 2, 0, 1, so the
        // fourth frame passes only after the first has completed, and may then overwrite slot 1.
        // Resetting the slot before this wait would let the CPU write over data the GPU is still
        // reading.
        g_inflight->wait();
        g_stats.wait_ms += ms_since(t0);
        // Has to come before the slot moves on: arena_peak reads the total of the slot in use,
        // which is still that of the frame just closed.
        g_arena_peak = arena_peak();
        g_frame_slot = (g_frame_slot + 1) % k_frames;
        arena_slot& a = g_arena[g_frame_slot];
        a.index = 0, a.used = 0, a.frame = 0;
        g_frame_open = true;
        g_consts_dirty = false;
        // The vertex position pointed into the arena of an earlier frame, whose memory will be
        // given out again, so it must not carry over.
        g_vbuf = nullptr, g_voff = 0;
    }
    g_cb = g_queue->command_buffer();
    if (!g_cb) return;
    g_cb->add_completed_handler([](host_mtl_command_buffer* cb) {
        // Only a positive span is counted; a negative one could not be converted to the unsigned
        // total.
        if (cb->gpu_end() > cb->gpu_start())
            g_busy_us.fetch_add(uint64_t((cb->gpu_end() - cb->gpu_start()) * 1e6), std::memory_order_relaxed);
        // Told here, on the queue's thread, so that a frame's failure shows
        // though nobody waits for it.
        if (cb->status() == host_mtl_status::error && g_failed_buffers.take(k_errors_shown))
            fprintf(stderr, "  [MTL] command buffer failed: %s\n", cb->error().c_str());
    });
}

// Opens the render pass on the current target, or keeps the one that is open, and returns 0 when
// there can be none: no live target, an SMAA target, or no command buffer or encoder from the
// device. This is where pending clears turn into load actions, so other functions call it just to
// have them carried out.
int enc_begin() {
    if (g_enc) return 1;
    if (!rt_live(g_cur_rt) || g_rt[g_cur_rt - 1].smaa) return 0;
    const rt_entry& r = g_rt[g_cur_rt - 1];
    frame_begin();
    if (!g_cb) return 0;
    host_mtl_pass_desc pass;
    host_mtl_texture* color = g_tex[r.color - 1].tex;
    if (r.ms_color) {
        pass.color.texture = r.ms_color;
        // The samples are stored as well as resolved. A later pass on this target loads them again
        // to go on drawing, while snapshots, read-backs and sampling use the resolved texture,
        // which is thus current each time a pass ends.
        pass.color.resolve = color;
        pass.color.store = host_mtl_store::store_and_resolve;
    } else {
        pass.color.texture = color;
        pass.color.store = host_mtl_store::store;
    }
    pass.color.load = (g_pending_clear & 1) ? host_mtl_load::clear : host_mtl_load::load;
    memcpy(pass.color.clear, g_pending_color, sizeof pass.color.clear);
    // Depth and stencil share one texture of a combined format, so both attachments name it,
    // though each keeps its own load action: a depth clear alone leaves the stencil loaded.
    host_mtl_texture* ds = r.ms_color ? r.ms_depth : r.depth;
    pass.depth.texture = ds;
    pass.depth.load = (g_pending_clear & 2) ? host_mtl_load::clear : host_mtl_load::load;
    pass.depth.store = host_mtl_store::store;
    pass.depth.clear = g_pending_depth;
    pass.stencil.texture = ds;
    pass.stencil.load = (g_pending_clear & 4) ? host_mtl_load::clear : host_mtl_load::load;
    pass.stencil.store = host_mtl_store::store;
    pass.stencil.clear = g_pending_stencil;
    g_enc = g_cb->render_encoder(pass);
    // The clears are taken only by an encoder that exists: one the device
    // refused leaves them for the next pass.
    if (!g_enc) return 0;
    g_pending_clear = 0;
    g_enc->set_viewport(0, 0, r.width, r.height, 0, 1);
    forget_encoder_record();
    g_stats.passes++;
    return 1;
}

// Commits what has been recorded. Without end_frame the frame stays open and keeps its arena slot,
// and the next frame_begin makes another command buffer for it without waiting; with it, the
// frame's place in the semaphore is given back once the GPU has finished.
void submit(bool end_frame, bool wait) {
    end_encoder();
    if (g_cb) {
        if (end_frame) {
            // The handler goes on before the commit, as Metal demands, and only on the frame's
            // last buffer, so each frame signals once however many buffers it used.
            g_cb->add_completed_handler([](host_mtl_command_buffer*) { g_inflight->signal(); });
            g_frame_open = false;
        }
        g_cb->commit();
        if (wait) g_cb->wait_until_completed();
        host_mtl_release(g_cb);
        g_cb = nullptr;
    } else if (end_frame && g_frame_open) {
        g_frame_open = false;
        // Nothing is left to complete, for example when a read-back committed the frame's last
        // work, so the place is given back here. Without this the count would drop by one for each
        // such frame, and the third would leave frame_begin waiting for good.
        g_inflight->signal();
    }
}

// The caller has already checked that the chunk has room. The returned pointer is the CPU's view
// of the same bytes that buffer and offset name for the GPU; it stays good until this slot comes
// round again.
void* arena_take(arena_slot& a, uint64_t want, host_mtl_buffer** buffer, uint32_t* offset) {
    *buffer = a.chunk[a.index];
    *offset = a.used;
    a.used += uint32_t(want);
    a.frame += want;
    return a.base[a.index] + *offset;
}

// The chunk in use is full: the next ones, or a new one.
__attribute__((noinline)) void* arena_next_chunk(arena_slot& a, uint64_t want, host_mtl_buffer** buffer,
                                                 uint32_t* offset) {
    // Goes round at most twice. The inner loop looks for room in the chunks that exist, moving
    // index forward and never back within a frame; if it runs out, index equals chunks, a new
    // chunk is put just there, and the second round takes from its start.
    for (;;) {
        for (; a.index < a.chunks; a.index++, a.used = 0)
            if (a.length[a.index] >= a.used + want) return arena_take(a, want, buffer, offset);
        if (a.chunks == k_chunks) {
            if (g_arena_full.take(1)) fprintf(stderr, "  [MTL] frame arena full (%u chunks)\n", k_chunks);
            return nullptr;
        }
        // Taking the larger of the two sizes guarantees that the second round finds room even for
        // a request beyond the usual chunk.
        host_mtl_buffer* made = g_dev->new_buffer(size_t(std::max(k_chunk_bytes, want)), host_mtl_storage::shared);
        if (!made) return nullptr;
        a.chunk[a.chunks] = made;
        a.base[a.chunks] = static_cast<uint8_t*>(made->contents());
        a.length[a.chunks++] = made->length();
    }
}

// Returns memory that lives for the current frame, or null when the slot is full or the device
// gives no buffer. A frame must have been begun, since the slot is reset there.
void* arena_alloc(uint32_t length, host_mtl_buffer** buffer, uint32_t* offset) {
    // Rounded up to a multiple of 256, so that each offset is one too and can be bound as constant
    // data: 1 and 256 bytes both take 256, and 257 take 512. The sum is done in 64 bits so that a
    // length near the 32-bit limit does not wrap.
    const uint64_t want = (uint64_t(length) + 255) & ~uint64_t(255);
    arena_slot& a = g_arena[g_frame_slot];
    if (a.index < a.chunks && a.length[a.index] >= a.used + want) return arena_take(a, want, buffer, offset);
    return arena_next_chunk(a, want, buffer, offset);
}

// Packs the fields that make one sampler differ from another into separate bits. Linear filters,
// mip mode 2, wrap 1 both ways and anisotropy 4 give 1 + 2 + 8 + 16 + 64 + 1024 = 1115. A new
// field read in sampler_for must be added here, or two different samplers would share an entry.
uint32_t sampler_key(const nv2a_tex_params& p) {
    return uint32_t(p.min_linear & 1) | uint32_t(p.mag_linear & 1) << 1 | uint32_t(p.mip_mode & 3) << 2 |
           uint32_t(p.wrap_s & 3) << 4 | uint32_t(p.wrap_t & 3) << 6 | uint32_t(p.max_aniso) << 8;
}

// Values other than 1 and 2 clamp to the edge, including 0, which is what default parameters hold.
host_mtl_address address(uint8_t wrap) {
    return wrap == 1   ? host_mtl_address::repeat
           : wrap == 2 ? host_mtl_address::mirrored_repeat
                       : host_mtl_address::clamp_to_edge;
}

// A sampler with one reference for the caller; the cache keeps its own, so
// a texture that lets its sampler go never frees another texture's.
host_mtl_sampler* sampler_for(const nv2a_tex_params& p) {
    const uint32_t key = sampler_key(p);
    for (uint32_t i = 0; i < g_nsmp; i++)
        if (g_smp[i].key == key) {
            host_mtl_retain(g_smp[i].sampler);
            return g_smp[i].sampler;
        }
    host_mtl_sampler_desc d;
    d.min = p.min_linear ? host_mtl_filter::linear : host_mtl_filter::nearest;
    d.mag = p.mag_linear ? host_mtl_filter::linear : host_mtl_filter::nearest;
    d.mip = p.mip_mode == 1 ? host_mtl_mip::nearest : p.mip_mode == 2 ? host_mtl_mip::linear : host_mtl_mip::none;
    d.s = address(p.wrap_s);
    d.t = address(p.wrap_t);
    // Anisotropy applies only with mipmaps and is held to Metal's limit of 16, so 32 becomes 16
    // and 0 becomes 1.
    d.max_anisotropy = p.mip_mode != 0 && p.max_aniso > 1 ? std::min<uint32_t>(p.max_aniso, 16) : 1;
    host_mtl_sampler* s = g_dev->new_sampler(d);
    // When the cache is full the sampler is still made and returned, only not remembered, so the
    // caller holds its sole reference. In either case the caller releases exactly one.
    if (s && g_nsmp < k_samplers) {
        g_smp[g_nsmp++] = {key, s};
        host_mtl_retain(s);
    }
    return s;
}

// Makes the two clear pipelines for the current g_samples: index 0 writes no colour and serves
// depth and stencil clears, index 1 writes all channels. Each old pipeline is released only after
// its replacement exists, so a failure never leaves a released pointer in the table.
int clear_psos() {
    for (int i = 0; i < 2; i++) {
        host_mtl_pipeline_desc d;
        d.vertex = g_util_fn[0];
        d.fragment = g_util_fn[1];
        d.color = host_mtl_format::rgba8;
        d.write_mask = i ? k_host_mtl_write_all : 0;
        d.depth = d.stencil = host_mtl_format::depth32f_stencil8;
        d.samples = g_samples;
        std::string error;
        host_mtl_pipeline* p = g_dev->new_pipeline(d, &error);
        if (!p) {
            fprintf(stderr, "  [MTL] clear pipeline: %s\n", error.c_str());
            return 0;
        }
        host_mtl_release(g_clear_pso[i]);
        g_clear_pso[i] = p;
    }
    return 1;
}

host_mtl_texture* make_texture(host_mtl_texture_type type, host_mtl_format format, uint32_t w, uint32_t h,
                               uint32_t levels, uint32_t samples, host_mtl_storage storage, uint32_t usage) {
    host_mtl_texture_desc d;
    d.type = type, d.format = format, d.width = w, d.height = h, d.levels = levels, d.samples = samples;
    d.storage = storage, d.usage = usage;
    return g_dev->new_texture(d);
}

void release_target_textures(rt_entry& r) {
    host_mtl_release(r.depth);
    host_mtl_release(r.ms_color);
    host_mtl_release(r.ms_depth);
    r.depth = r.ms_color = r.ms_depth = nullptr;
}

// The entry takes over the caller's references to both objects. A shared sampler such as
// g_linear_clamp must therefore be retained before it is passed in, or the first texture freed
// would take it away from the others.
void fill_tex_entry(uint32_t handle, host_mtl_texture* t, host_mtl_sampler* s, uint32_t w, uint32_t h) {
    g_tex[handle - 1] = {t, s, w, h, 1};
    g_tex_hint = handle;
}

// Returns the target's handle, or 0 on failure. The texture handle is looked up early but claimed
// only by fill_tex_entry, after all attachments exist, so the failure paths have only textures to
// release and no table entry to undo.
uint32_t target_new(uint32_t width, uint32_t height, bool smaa) {
    uint32_t index = k_nv2a_max_targets;
    for (uint32_t i = 0; i < k_nv2a_max_targets; i++)
        if (!g_rt[i].live) {
            index = i;
            break;
        }
    if (index == k_nv2a_max_targets) {
        fprintf(stderr, "  [MTL] out of render targets\n");
        return 0;
    }
    const uint32_t handle = free_tex_handle();
    if (!handle) {
        fprintf(stderr, "  [MTL] out of texture handles\n");
        return 0;
    }
    // An SMAA target is made with one sample whatever g_samples says, and gets a colour texture
    // only.
    const bool ms = !smaa && g_samples >= 2;
    const auto tex2d = host_mtl_texture_type::tex2d, tex_ms = host_mtl_texture_type::tex2d_multisample;
    const auto priv = host_mtl_storage::private_;
    host_mtl_texture* color = make_texture(tex2d, host_mtl_format::rgba8, width, height, 1, 1, priv,
                                           k_host_mtl_shader_read | k_host_mtl_render_target);
    rt_entry& r = g_rt[index];
    // Whatever attachments a dead entry still holds are let go before the pointers are
    // overwritten.
    release_target_textures(r);
    bool missing = !color;
    if (ms) {
        r.ms_color =
            make_texture(tex_ms, host_mtl_format::rgba8, width, height, 1, g_samples, priv, k_host_mtl_render_target);
        r.ms_depth = make_texture(tex_ms, host_mtl_format::depth32f_stencil8, width, height, 1, g_samples, priv,
                                  k_host_mtl_render_target);
        missing = missing || !r.ms_color || !r.ms_depth;
    } else if (!smaa) {
        r.depth = make_texture(tex2d, host_mtl_format::depth32f_stencil8, width, height, 1, 1, priv,
                               k_host_mtl_render_target);
        missing = missing || !r.depth;
    }
    if (missing) {
        host_mtl_release(color);
        release_target_textures(r);
        fprintf(stderr, "  [MTL] could not make a %ux%u target%s\n", width, height, ms ? " (multisampled)" : "");
        return 0;
    }
    host_mtl_retain(g_linear_clamp);
    fill_tex_entry(handle, color, g_linear_clamp, width, height);
    r.color = handle, r.smaa = smaa ? 1 : 0, r.width = width, r.height = height, r.live = 1;
    // Made cleared: one empty pass on the new target in the open command
    // buffer; the current target's pending clears stay pending.
    end_encoder();
    frame_begin();
    if (g_cb) {
        host_mtl_pass_desc pass;
        pass.color.texture = ms ? r.ms_color : color;
        pass.color.resolve = ms ? color : nullptr;
        pass.color.store = ms ? host_mtl_store::store_and_resolve : host_mtl_store::store;
        pass.color.load = host_mtl_load::clear;
        pass.color.clear[0] = pass.color.clear[1] = pass.color.clear[2] = pass.color.clear[3] = 0;
        host_mtl_texture* ds = ms ? r.ms_depth : r.depth;
        // Depth starts at the far end of the range, which is 0 when depth runs reversed and 1
        // otherwise.
        pass.depth = {ds, host_mtl_load::clear, host_mtl_store::store, g_zrev ? 0.0 : 1.0};
        pass.stencil = {ds, host_mtl_load::clear, host_mtl_store::store, 0};
        if (!ds) pass.depth = {}, pass.stencil = {};
        // This encoder is kept out of g_enc and ended at once; the clears and the stores happen
        // without a draw.
        if (host_mtl_render_encoder* e = g_cb->render_encoder(pass)) e->end();
    }
    return index + 1;
}

// Copies a rectangle of four-byte texels to the caller's memory, rows packed at w * 4 bytes. It
// blocks until the GPU has done all work recorded so far, because the copy goes into the frame's
// own command buffer after the passes it has to see. Private textures cannot be read by the CPU,
// hence the buffer in between.
int read_texture(host_mtl_texture* t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, bool swap, bool flip, void* out) {
    const size_t row = size_t(w) * 4;
    host_mtl_buffer* buf = g_dev->new_buffer(row * h, host_mtl_storage::shared);
    if (!buf) return 0;
    end_encoder();
    frame_begin();
    host_mtl_blit_encoder* blit = g_cb ? g_cb->blit_encoder() : nullptr;
    if (!blit) {
        host_mtl_release(buf);
        return 0;
    }
    blit->copy_to_buffer(t, x, y, w, h, buf, 0, row);
    blit->end();
    // Commits and waits but does not end the frame: its arena data stays valid and later draws go
    // on in a new command buffer.
    submit(false, true);
    g_stats.read_backs++;
    const uint8_t* src = static_cast<const uint8_t*>(buf->contents());
    uint8_t* dst = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < h; i++) {
        const uint8_t* s = src + size_t(flip ? h - 1 - i : i) * row;
        uint8_t* d = dst + size_t(i) * row;
        memcpy(d, s, row);
        if (!swap) continue;
        // The first and third bytes exchanged in the row copied: a frame
        // read back is a million pixels, and the thread checker follows each
        // access of the caller's memory faster than of the buffer the
        // queue's thread wrote.
        for (uint32_t p = 0; p < w; p++) std::swap(d[4 * p], d[4 * p + 2]);
    }
    host_mtl_release(buf);
    return 1;
}

// The mask's depth and stencil bits become the index: mask 2 gives 1, mask 4 gives 2, mask 7 gives
// 3, and a colour clear alone gives 0, a state that writes neither. The stencil test always passes
// and replaces, so the reference value set by mtl_clear is what gets written.
host_mtl_depth_stencil* clear_depth_stencil(uint32_t mask) {
    const int i = int((mask >> 1) & 3);
    if (!g_clear_ds[i]) {
        host_mtl_depth_stencil_desc d;
        d.depth_compare = host_mtl_compare::always;
        d.depth_write = (mask & 2) != 0;
        if (mask & 4) {
            d.stencil = true;
            host_mtl_stencil_desc s;
            s.compare = host_mtl_compare::always;
            s.fail = s.depth_fail = s.pass = host_mtl_stencil_op::replace;
            s.read_mask = s.write_mask = 0xFF;
            d.front = d.back = s;
        }
        g_clear_ds[i] = g_dev->new_depth_stencil(d);
    }
    return g_clear_ds[i];
}

// The operations.

int mtl_init();
uint32_t mtl_target_new(uint32_t width, uint32_t height) { return target_new(width, height, false); }

void mtl_tex_free(uint32_t texture) {
    if (!tex_live(texture)) return;
    tex_entry& e = g_tex[texture - 1];
    host_mtl_release(e.tex);
    host_mtl_release(e.smp);
    e = {};
    // The handle may be given to another texture later, so no stage may keep it. The encoder's
    // slots are marked unknown for the same reason: a new texture under the old number would
    // otherwise look already bound.
    for (uint32_t& b : g_bound)
        if (b == texture) b = 0;
    for (uint32_t& t : E.tex)
        if (t == texture) t = k_mtl_unknown;
}

// Freeing the current target closes its pass first, while g_cur_rt still names it, and leaves no
// target bound. The colour texture goes through mtl_tex_free so that stages sampling it are
// unbound too.
void mtl_target_free(uint32_t target) {
    if (!rt_live(target)) return;
    if (target == g_cur_rt) {
        if (g_pending_clear) enc_begin();
        end_encoder();
        g_cur_rt = 0;
        g_pending_clear = 0;
    }
    rt_entry& r = g_rt[target - 1];
    mtl_tex_free(r.color);
    release_target_textures(r);
    r = {};
}

void mtl_target_bind(uint32_t target) {
    if (!rt_live(target) || target == g_cur_rt) return;
    // Clears still pending were meant for the old target, so they are carried out in a pass of
    // their own before the switch; otherwise they would be lost or land on the new one.
    if (g_pending_clear && rt_live(g_cur_rt)) enc_begin();
    end_encoder();
    g_cur_rt = target;
    g_pending_clear = 0;
}

uint32_t mtl_target_texture(uint32_t target) { return rt_live(target) ? g_rt[target - 1].color : 0; }

// Returns a texture holding the target's colour as it is now, for draws that sample what they also
// draw over. The same texture serves the next snapshot, so the contents last only until then.
// Pending clears run first, and ending the encoder makes the resolve happen before the copy.
uint32_t mtl_target_snapshot(uint32_t target) {
    if (!rt_live(target)) return 0;
    if (target == g_cur_rt && g_pending_clear) enc_begin();
    const rt_entry& r = g_rt[target - 1];
    if (!(tex_live(g_snap_tex) && g_tex[g_snap_tex - 1].width == r.width && g_tex[g_snap_tex - 1].height == r.height)) {
        mtl_tex_free(g_snap_tex);
        g_snap_tex = 0;
        const uint32_t handle = free_tex_handle();
        if (!handle) {
            fprintf(stderr, "  [MTL] out of texture handles\n");
            return 0;
        }
        host_mtl_texture* t = make_texture(host_mtl_texture_type::tex2d, host_mtl_format::rgba8, r.width, r.height, 1,
                                           1, host_mtl_storage::private_, k_host_mtl_shader_read);
        if (!t) return 0;
        host_mtl_retain(g_linear_clamp);
        fill_tex_entry(handle, t, g_linear_clamp, r.width, r.height);
        g_snap_tex = handle;
    }
    end_encoder();
    frame_begin();
    host_mtl_blit_encoder* blit = g_cb ? g_cb->blit_encoder() : nullptr;
    if (blit) {
        blit->copy_texture(g_tex[r.color - 1].tex, g_tex[g_snap_tex - 1].tex);
        blit->end();
    }
    g_stats.copies++;
    return g_snap_tex;
}

int mtl_target_read(uint32_t target, uint32_t x, uint32_t y, uint32_t width, uint32_t height, int bgra, void* out) {
    if (!rt_live(target) || !width || !height || !out) return 0;
    const rt_entry& r = g_rt[target - 1];
    // Checked before the subtractions below, which would wrap around for a position outside the
    // target.
    if (x >= r.width || y >= r.height) return 0;
    if (target == g_cur_rt && g_pending_clear) enc_begin();
    // The rectangle is cut to the target, and rows in the output are packed at the cut width: 100
    // pixels asked at x = 600 of a 640 wide target give rows of 40 pixels. For a height of 480, y
    // = 0 and 10 rows, texture rows 470 to 479 are read and row 479 comes out first.
    const uint32_t w = std::min(width, r.width - x), h = std::min(height, r.height - y);
    // The caller's y counts from the bottom.
    return read_texture(g_tex[r.color - 1].tex, x, r.height - y - h, w, h, bgra != 0, true, out);
}

int mtl_target_read_depth(uint32_t, uint32_t, uint32_t, float*) { return 0; }

uint32_t mtl_tex_new(uint32_t width, uint32_t height, const void* pixels, const nv2a_tex_params* params) {
    if (!width || !height) return 0;
    const uint32_t handle = free_tex_handle();
    if (!handle) {
        fprintf(stderr, "  [MTL] out of texture handles\n");
        return 0;
    }
    const nv2a_tex_params p = params ? *params : nv2a_tex_params{};
    const bool mip = p.mip_mode != 0;
    nv2a_tex_chain chain;
    if (!nv2a_tex_levels(width, height, k_nv2a_tex_kind_rgba8, &p, &chain)) return 0;
    const uint32_t given = pixels ? chain.count : 0;
    // Without mipmaps there is one level; with them, the levels the caller brought if there is
    // more than one, else room for a full chain that is generated below when there are pixels.
    const uint32_t levels = !mip ? 1 : given > 1 ? given : host_mtl_full_chain(width, height);
    host_mtl_texture* t = make_texture(host_mtl_texture_type::tex2d, host_mtl_format::rgba8, width, height, levels, 1,
                                       host_mtl_storage::shared, k_host_mtl_shader_read);
    if (!t) return 0;
    if (pixels) {
        const uint8_t* bytes = static_cast<const uint8_t*>(pixels);
        const uint32_t upload = given > 1 ? given : 1;
        for (uint32_t l = 0; l < upload; l++) {
            const nv2a_tex_level& lv = chain.level[l];
            t->replace_region(l, 0, 0, lv.width, lv.height, bytes + lv.offset, size_t(lv.width) * 4);
        }
        // The chain made from level 0 on the GPU, in a command buffer of its
        // own, committed at once.
        if (levels > 1 && given <= 1) {
            // The frame's own buffer is committed later, so on the queue the chain is ready before
            // any draw recorded there samples it, and the open pass need not be interrupted.
            if (host_mtl_command_buffer* cb = g_queue->command_buffer()) {
                if (host_mtl_blit_encoder* blit = cb->blit_encoder()) {
                    blit->generate_mipmaps(t);
                    blit->end();
                }
                cb->commit();
                host_mtl_release(cb);
            }
        }
    }
    fill_tex_entry(handle, t, sampler_for(p), width, height);
    g_stats.textures++;
    return handle;
}

int mtl_tex_read(uint32_t texture, uint32_t width, uint32_t height, void* out) {
    if (!tex_live(texture) || !out || !width || !height) return 0;
    host_mtl_texture* t = g_tex[texture - 1].tex;
    // Block-compressed textures are refused, since the copy assumes four bytes a texel, and a size
    // beyond the texture is refused, not cut.
    if (host_mtl_format_is_bc(t->format()) || width > t->width() || height > t->height()) return 0;
    return read_texture(t, 0, 0, width, height, true, false, out);
}

// Clears in one of two ways. A whole-target clear with no pass open is only noted down and becomes
// a load action, which costs no draw; one with a rectangle, or in the middle of a pass, is drawn
// as a scissored triangle.
void mtl_clear(uint32_t mask, const float colour[4], uint32_t stencil, const int32_t rect[4], float depth) {
    mask &= 7;
    if (!mask || !rt_live(g_cur_rt)) return;
    const rt_entry& r = g_rt[g_cur_rt - 1];
    const int64_t w = r.width, h = r.height;
    int64_t x0 = 0, y0 = 0, x1 = w, y1 = h;
    if (rect) {
        // A rectangle is given as left, top, right and bottom, the last two exclusive, and is cut
        // to the target: {-5, -5, 10, 10} clears 10 x 10 pixels from the corner. One that is empty
        // or wholly outside clears nothing. The 64-bit values keep signed input from being
        // compared as unsigned.
        x1 = std::min<int64_t>(rect[2], w), y1 = std::min<int64_t>(rect[3], h);
        if (rect[0] >= x1 || rect[1] >= y1) return;
        x0 = std::clamp<int64_t>(rect[0], 0, w), y0 = std::clamp<int64_t>(rect[1], 0, h);
        if (x1 <= x0 || y1 <= y0) return;
    }
    const float black[4] = {0, 0, 0, 1};
    const float* c = colour ? colour : black;
    if (!rect && !g_enc) {
        if (mask & 1) memcpy(g_pending_color, c, sizeof g_pending_color);
        if (mask & 2) g_pending_depth = depth;
        if (mask & 4) g_pending_stencil = uint8_t(stencil);
        // Clears add up: colour red and then colour blue with depth leaves one pending clear of
        // blue and depth, since a later value replaces the earlier one for the same bit.
        g_pending_clear |= mask;
        g_stats.load_clears++;
        return;
    }
    if (!enc_begin()) return;
    g_enc->set_pipeline(g_clear_pso[(mask & 1) ? 1 : 0]);
    g_enc->set_depth_stencil(clear_depth_stencil(mask));
    g_enc->set_stencil_reference(stencil & 0xFF);
    g_enc->set_cull(host_mtl_cull::none);
    g_enc->set_depth_clip(host_mtl_depth_clip::clamp);
    g_enc->set_depth_bias(0, 0, 0);
    g_enc->set_scissor(uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0));
    // Laid out as ClearIn in the shader: four floats of colour, then depth, padded to 32 bytes
    // because the struct is aligned to its float4.
    float bytes[8] = {c[0], c[1], c[2], c[3], depth, 0, 0, 0};
    g_enc->set_fragment_bytes(bytes, sizeof bytes, 0);
    g_enc->draw(host_mtl_primitive::triangle, 0, 3);
    // The pipeline, scissor and depth state now differ from what the draws last set, so they must
    // send theirs again. The texture slots were not touched and stay known.
    E.known = false;
    g_stats.drawn_clears++;
}

void mtl_report() {
    report_shaders();
    uint32_t live_tex = 0, live_rt = 0;
    // Adds up the table's live flags, so the colour textures of targets and the snapshot texture
    // are among those counted.
    for (const tex_entry& t : g_tex) live_tex += t.live;
    for (const rt_entry& r : g_rt) live_rt += r.live;
    const statistics& s = g_stats;
    fprintf(stderr, "  [MTL] %llu draws in %llu passes over %llu frames; %u programs, %u pipelines, %u textures made\n",
            (unsigned long long)s.draws, (unsigned long long)s.passes, (unsigned long long)s.frames, s.programs,
            s.pipelines, s.textures);
    fprintf(stderr, "  [MTL] alive: %u textures (of them %u render targets), %u programs\n", live_tex, live_rt,
            live_programs());
    fprintf(stderr, "  [MTL] building: %.0f ms compiling %u programs, %.0f ms making %u pipelines (slowest %.1f ms)\n",
            s.compile_ms, s.programs, s.pipeline_ms, s.pipelines, s.slowest_ms);
    if (g_samples > 1 || smaa_frames())
        fprintf(stderr, "  [MTL] anti-aliasing: %d samples a pixel; SMAA on %llu frames\n", int(g_samples),
                (unsigned long long)smaa_frames());
    fprintf(stderr,
            "  [MTL] clears: %llu as load actions, %llu drawn; %u surface copies, %u read-backs; arena peak %.1f MB a "
            "frame\n",
            (unsigned long long)s.load_clears, (unsigned long long)s.drawn_clears, s.copies, s.read_backs,
            double(arena_peak()) / double(1u << 20));
    mtl_present_report();
}

double mtl_pipeline_ms() { return g_stats.pipeline_ms; }

// Tries 8, 4 and 2 in turn. It needs the device, so mtl_init must have run.
uint32_t mtl_samples_max() {
    for (uint32_t n = 8; n >= 2; n /= 2)
        if (g_dev->supports_sample_count(n)) return n;
    return 1;
}

// Sets the sample count and returns the one in force, which may not be the one asked for. The
// change is refused once a live target other than an SMAA one, a draw pipeline or a running
// warm-up depends on the present count, so it has to come early.
uint32_t mtl_samples(uint32_t wanted) {
    // A count below 2 (0, or a negative one passed through) is one sample,
    // as the core's own rule has it.
    const int64_t w = int32_t(wanted);
    uint32_t n = 1;
    if (w >= 2) {
        // Rounds down to a power of two the device takes: a wish of 6 with a maximum of 8 grows n
        // from 1 to 2 to 4 and stops, as 8 is above 6.
        const int64_t top = std::min<int64_t>(w, mtl_samples_max());
        while (int64_t(n) * 2 <= top) n *= 2;
        while (n > 1 && !g_dev->supports_sample_count(n)) n /= 2;
    }
    if (n == g_samples) return n;
    // Pipelines and targets are made for one count.
    for (const rt_entry& r : g_rt)
        if (r.live && !r.smaa) return g_samples;
    if (g_stats.pipelines || warm_running() > 0) return g_samples;
    g_samples = n;
    if (!clear_psos()) {
        // The failed attempt may have replaced one of the two pipelines, so both are made again
        // for one sample.
        g_samples = 1;
        clear_psos();
    }
    return g_samples;
}

int mtl_zrev(int on) {
    // Targets already made keep their contents; the setting decides the depth that target_new
    // clears later ones to.
    g_zrev = on ? 1 : 0;
    return g_zrev;
}

void mtl_gpu_ms(double* busy, double* waited) {
    if (busy) *busy = double(g_busy_us.load(std::memory_order_relaxed)) / 1000.0;
    if (waited) *waited = g_stats.wait_ms;
}

// Uploads the blocks without decoding them, or returns 0 to leave the texture to another path.
// Both sides must be multiples of the 4-pixel block.
uint32_t mtl_tex_new_dxt(uint32_t width, uint32_t height, uint32_t kind, const void* blocks,
                         const nv2a_tex_params* params) {
    if (!width || !height || width % 4 || height % 4 || !blocks) return 0;
    const nv2a_tex_params p = params ? *params : nv2a_tex_params{};
    const bool mip = p.mip_mode != 0;
    // No levels are generated here, as Metal's mipmap generation does not take compressed formats,
    // so a mipmapped texture must bring its own.
    if (mip && p.levels < 2) return 0;
    // Decided and reported once, by the first texture that passes the checks above; a later change
    // of the switch has no effect.
    static int s_taken = -1;
    if (s_taken < 0) {
        const char* v = switch_text("RECOMP_MTL_DXT");
        const char* text;
        if (v && v[0] == '0') {
            s_taken = 0, text = "decoded (RECOMP_MTL_DXT=0)";
        } else if (g_dev->supports_bc()) {
            s_taken = 1, text = "sampled as they are (BC)";
        } else {
            s_taken = 0, text = "decoded (this GPU has no BC formats)";
        }
        fprintf(stderr, "  [MTL] DXT textures: %s\n", text);
    }
    if (!s_taken) return 0;
    const host_mtl_format format = kind == 1   ? host_mtl_format::bc1
                                   : kind == 3 ? host_mtl_format::bc2
                                   : kind == 5 ? host_mtl_format::bc3
                                               : host_mtl_format::invalid;
    if (format == host_mtl_format::invalid) return 0;
    const uint32_t handle = free_tex_handle();
    if (!handle) {
        fprintf(stderr, "  [MTL] out of texture handles\n");
        return 0;
    }
    nv2a_tex_chain chain;
    if (!nv2a_tex_levels(width, height, kind, &p, &chain)) return 0;
    const uint32_t levels = mip ? chain.count : 1;
    host_mtl_texture* t = make_texture(host_mtl_texture_type::tex2d, format, width, height, levels, 1,
                                       host_mtl_storage::shared, k_host_mtl_shader_read);
    if (!t) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(blocks);
    for (uint32_t l = 0; l < levels; l++) {
        const nv2a_tex_level& lv = chain.level[l];
        t->replace_region(l, 0, 0, lv.width, lv.height, bytes + lv.offset, t->row_bytes(l));
    }
    fill_tex_entry(handle, t, sampler_for(p), width, height);
    g_stats.textures++;
    return handle;
}

// The entries are matched to the struct by position, so a new operation must go in the same place
// in both. A null entry is an operation this table does not offer.
constexpr nv2a_gfx g_metal = {
    "metal",
    k_nv2a_lang_msl,
    0,  // targets are stored top row first
    mtl_init,
    mtl_target_new,
    mtl_target_free,
    mtl_target_bind,
    mtl_target_texture,
    mtl_target_snapshot,
    mtl_target_read,
    mtl_target_read_depth,
    mtl_tex_new,
    mtl_tex_free,
    mtl_tex_read,
    mtl_prog_new,
    mtl_prog_free,
    mtl_prog_uses,
    mtl_prog_use,
    mtl_uniform_f,
    mtl_uniform_i,
    mtl_texture,
    mtl_state,
    mtl_state_invalidate,
    mtl_vertices,
    mtl_draw,
    mtl_clear,
    mtl_present,
    mtl_report,
    nullptr,  // vbuf_new
    nullptr,  // vbuf_free
    nullptr,  // vbuf_fill
    nullptr,  // vbuf_bind
    nullptr,  // draw_indexed
    nullptr,  // uniform_f_part
    mtl_pipeline_ms,
    mtl_cache_open,
    nullptr,  // cache_idle
    mtl_target_smaa,
    mtl_samples_max,
    mtl_samples,
    mtl_zrev,
    mtl_gpu_ms,
    mtl_tex_new_dxt,
};

// Sets up the device and everything shared by all frames, returning 0 at the first piece that
// cannot be made. The order matters: the queue and functions need the device, the clear pipelines
// need the functions, and samplers need the device. g_ready is set last, so only a complete setup
// makes later calls return at once.
int mtl_init() {
    if (g_ready) return 1;
    g_dev = host_mtl_system_device();
    if (!g_dev) return 0;
    if (g_dev->supports_invariance())
        nv2a_vsh_msl_invariant.store(int(switch_integer("RECOMP_GL_INVARIANT", 1, INT32_MIN, INT32_MAX)),
                                     std::memory_order_relaxed);
    else
        nv2a_vsh_msl_invariant.store(0, std::memory_order_relaxed);
    g_queue = g_dev->new_queue();
    if (!g_queue) return 0;
    // Static, so that a second attempt after a failed one uses the same semaphore.
    static frame_semaphore* const s_inflight = new frame_semaphore;
    g_inflight = s_inflight;
    host_mtl_compile_options options;
    options.preserve_invariance = g_dev->supports_invariance();
    std::string error;
    g_util_lib = g_dev->new_library(k_util_source, options, &error);
    if (!g_util_lib) {
        fprintf(stderr, "  [MTL] utility shaders: %s\n", error.c_str());
        return 0;
    }
    static const char* const k_names[4] = {"nv_clear_v", "nv_clear_f", "nv_blit_v", "nv_blit_f"};
    for (int i = 0; i < 4; i++) {
        g_util_fn[i] = g_util_lib->new_function(k_names[i]);
        if (!g_util_fn[i]) {
            fprintf(stderr, "  [MTL] utility shaders: %s\n", ("no function " + std::string(k_names[i])).c_str());
            return 0;
        }
    }
    if (!clear_psos()) return 0;
    host_mtl_pipeline_desc blit;
    blit.vertex = g_util_fn[2];
    blit.fragment = g_util_fn[3];
    // The present blit writes to a bgra8 image with no depth, unlike the clear pipelines, which
    // must match the rgba8 targets with their depth and stencil.
    blit.color = host_mtl_format::bgra8;
    g_blit_pso = g_dev->new_pipeline(blit, &error);
    if (!g_blit_pso) {
        fprintf(stderr, "  [MTL] present pipeline: %s\n", error.c_str());
        return 0;
    }
    host_mtl_sampler_desc linear;
    linear.min = linear.mag = host_mtl_filter::linear;
    g_linear_clamp = g_dev->new_sampler(linear);
    g_black = make_texture(host_mtl_texture_type::tex2d, host_mtl_format::rgba8, 1, 1, 1, 1, host_mtl_storage::shared,
                           k_host_mtl_shader_read);
    if (!g_linear_clamp || !g_black) return 0;
    const uint8_t opaque_black[4] = {0, 0, 0, 255};
    g_black->replace_region(0, 0, 0, 1, 1, opaque_black, 4);
    g_black_smp = sampler_for(nv2a_tex_params{});
    if (!g_black_smp) return 0;
    g_vu_size = nv2a_uniform_msl_struct_size(0);
    g_fu_size = nv2a_uniform_msl_struct_size(1);
    g_vu = static_cast<uint8_t*>(calloc(g_vu_size, 1));
    g_fu = static_cast<uint8_t*>(calloc(g_fu_size, 1));
    if (!g_vu || !g_fu) return 0;
    // An attribute without data reads as (0, 0, 0, 1).
    for (auto& g : g_generic) g[0] = g[1] = g[2] = 0, g[3] = 1;
    forget_encoder_record();
    fprintf(stderr, "  [MTL] %s; uniforms %u + %u bytes a draw, constants 3 KB when they change; %d frames in flight\n",
            g_dev->name(), g_vu_size, g_fu_size, k_frames);
    g_ready = true;
    return 1;
}

bool current_target_size(uint32_t* width, uint32_t* height) {
    if (!rt_live(g_cur_rt)) return false;
    *width = g_rt[g_cur_rt - 1].width;
    *height = g_rt[g_cur_rt - 1].height;
    return true;
}

bool target_facts(uint32_t target, host_mtl_texture** colour, uint32_t* width, uint32_t* height, bool* smaa_output) {
    if (!rt_live(target)) return false;
    const rt_entry& r = g_rt[target - 1];
    *colour = g_tex[r.color - 1].tex;
    *width = r.width, *height = r.height;
    *smaa_output = r.smaa != 0;
    return true;
}

// Makes the target's colour texture complete for whoever reads it next: a pending clear becomes a
// pass, and ending the pass stores and resolves it.
void close_passes_of(uint32_t target) {
    if (target == g_cur_rt && g_pending_clear) enc_begin();
    end_encoder();
}

bool texture_of(uint32_t handle, host_mtl_texture** texture, host_mtl_sampler** sampler) {
    if (!tex_live(handle)) return false;
    *texture = g_tex[handle - 1].tex;
    *sampler = g_tex[handle - 1].smp;
    return true;
}

}  // namespace mtlx

using namespace mtlx;

const nv2a_gfx* nv2a_gfx_metal() { return &g_metal; }

// The presentation's share (render/mtl_present.cpp).
host_mtl_device* mtl_device() { return g_dev; }
host_mtl_queue* mtl_queue() { return g_queue; }
host_mtl_pipeline* mtl_present_pipeline() { return g_blit_pso; }
host_mtl_sampler* mtl_linear_clamp() { return g_linear_clamp; }
void mtl_close_passes() {
    if (g_pending_clear && rt_live(g_cur_rt)) enc_begin();
    end_encoder();
}
host_mtl_texture* mtl_target_colour(uint32_t target) {
    return rt_live(target) ? g_tex[g_rt[target - 1].color - 1].tex : nullptr;
}
// Null when the queue gives no buffer. An open render encoder is left open, so a caller that wants
// an encoder of its own has to close the passes first.
host_mtl_command_buffer* mtl_frame_buffer() {
    frame_begin();
    return g_cb;
}
// Does not wait for the GPU; the next frame_begin does, if too many frames are unfinished.
void mtl_end_frame() {
    submit(true, false);
    g_stats.frames++;
}

mtl_probe_arena mtl_probe_arena_of(int slot) {
    mtl_probe_arena out{};
    const arena_slot& a = g_arena[slot % k_frames];
    out.chunks = a.chunks, out.index = a.index, out.used = a.used, out.frame = a.frame;
    for (uint32_t i = 0; i < a.chunks; i++) out.length[i] = a.chunk[i]->length();
    return out;
}
int mtl_probe_frame_slot() { return g_frame_slot; }
bool mtl_probe_frame_open() { return g_frame_open; }
uint64_t mtl_probe_arena_peak() { return arena_peak(); }
void mtl_probe_frame_begin() { frame_begin(); }
int mtl_probe_enc_begin() { return enc_begin(); }
void* mtl_probe_arena_alloc(uint32_t length, host_mtl_buffer** buffer, uint32_t* offset) {
    return arena_alloc(length, buffer, offset);
}
uint64_t mtl_probe_frame_signals() { return g_inflight ? g_inflight->signals.load(std::memory_order_relaxed) : 0; }
host_mtl_queue* mtl_probe_queue() { return g_queue; }
host_mtl_device* mtl_probe_device() { return g_dev; }
host_mtl_texture* mtl_probe_texture(uint32_t handle) { return tex_live(handle) ? g_tex[handle - 1].tex : nullptr; }
host_mtl_sampler* mtl_probe_sampler(uint32_t handle) { return tex_live(handle) ? g_tex[handle - 1].smp : nullptr; }
host_mtl_texture* mtl_probe_target_texture(uint32_t target, int which) {
    if (!rt_live(target)) return nullptr;
    const rt_entry& r = g_rt[target - 1];
    switch (which) {
    case 0: return g_tex[r.color - 1].tex;
    case 1: return r.depth;
    case 2: return r.ms_color;
    default: return r.ms_depth;
    }
}
// The result carries a reference that the caller has to release, as with sampler_for.
host_mtl_sampler* mtl_probe_sampler_for(const nv2a_tex_params* params) { return sampler_for(*params); }
uint32_t mtl_probe_samplers_cached() { return g_nsmp; }
host_mtl_pipeline* mtl_probe_clear_pso(int index) { return g_clear_pso[index & 1]; }
uint32_t mtl_probe_pending_clear() { return g_pending_clear; }
uint32_t mtl_probe_current_target() { return g_cur_rt; }
// Sets the stage and the encoder's record alike without telling any encoder, so the record then
// claims a binding that was not sent.
void mtl_probe_bind_stage(uint32_t stage, uint32_t texture) {
    if (stage >= 4) return;
    g_bound[stage] = texture;
    E.tex[stage] = texture;
}
uint32_t mtl_probe_stage(uint32_t stage) { return stage < 4 ? g_bound[stage] : 0; }
uint32_t mtl_probe_encoder_slot(uint32_t slot) { return slot < 4 ? E.tex[slot] : 0; }
const uint8_t* mtl_probe_staging(int stage, uint32_t* size) {
    if (size) *size = stage ? g_fu_size : g_vu_size;
    return stage ? g_fu : g_vu;
}
