// This machine's stand-in for the desktop's GPU API: devices, one command
// queue each with a worker thread, command buffers, render and blit
// encoders, buffers, textures, samplers, depth-stencil states, libraries of
// shader text (compiled at once, or on a compile worker of the device's own)
// and pipelines. Textures and buffers live in CPU memory.
//
// What it executes (on the queue's worker, strictly in commit order): the
// load actions of a render pass (clear, load, don't care: a poison colour),
// its store actions (store, multisample resolve), blits (texture to
// texture, texture to buffer, mipmap chains by a box filter), and the draws
// of two utility function pairs by their names: nv_clear_v/nv_clear_f (a
// full-screen triangle giving a ClearIn's colour and depth, inside the
// scissor, under the pipeline's write mask and the depth-stencil state) and
// nv_blit_v/nv_blit_f (a full-screen blit of fragment texture 0, linear and
// clamped). Clip space has y up, texture rows are stored top row first and
// the viewport's origin is its top left corner. Every other draw is checked
// and not rasterised: shader text is read (host/metal/msl.h), never run.
// The samples of a pixel in a multisample texture are kept as one value,
// since every executed operation covers whole pixels.
//
// What it checks, as a device does (each refusal an error the caller sees):
// - A library's text has balanced braces and entry points it can read; a
//   library gives functions only for its entry points (vertex, fragment).
// - A pipeline's vertex function is a vertex function and its fragment
//   function a fragment function; the fragment function writes no colour
//   beyond attachment 0, no integer colour into the (normalised) colour
//   format, and no depth without a depth format.
// - A draw finds every buffer, texture and sampler its pipeline's functions
//   declare bound at the declared index: a reference to a structure with at
//   least the structure's bytes (inline or from the offset on), a texture of
//   the declared type with shader-read usage that is no attachment of the
//   pass itself. A draw that misses one is reported and dropped.
//
// Rules callers rely on:
// - Objects are reference-counted: made with one reference for the caller;
//   a command buffer holds every object it names until it completes, so a
//   caller's release never frees what the GPU still uses.
// - Every committed command buffer completes, failed ones included; its
//   completion handlers run on the worker, with GPU start and end times
//   (seconds of host/clock's monotonic clock).
// - A debug layer reports misuse (CPU access to private storage, a pipeline
//   whose sample count or formats differ from the pass, a scissor outside
//   the attachment, an encoder used after its end, an unaligned buffer
//   offset, reading beyond a buffer, use of a released object, a draw
//   without what its functions bind): the misuse hook is called (tests make
//   it fail the test), the line "  [MTL-DEBUG] %s\n" is printed and the
//   device counts it.
// - Recording (the passes and blits run, each call on an encoder, the
//   inline blocks, the compiled texts) is off unless asked for, by a test
//   or by the switch's word "record": a long run keeps nothing of its
//   frames.
//
// Devices: none unless asked. VLYN_HOST_METAL set offers one device; its
// value may take capabilities away, as comma-separated words: "nobc" (no BC
// formats), "noinvariance" (no preserved invariance), "samples=N" (texture
// sample counts up to N); "record" turns recording on. Tests make devices
// directly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/metal/msl.h"

enum class host_mtl_format : uint8_t { invalid, rgba8, bgra8, rg8, r8, bc1, bc2, bc3, depth32f_stencil8 };
enum class host_mtl_storage : uint8_t { shared, private_ };
enum class host_mtl_texture_type : uint8_t { tex2d, tex2d_multisample };
constexpr uint32_t k_host_mtl_shader_read = 1, k_host_mtl_shader_write = 2, k_host_mtl_render_target = 4;
enum class host_mtl_load : uint8_t { dont_care, load, clear };
enum class host_mtl_store : uint8_t { dont_care, store, resolve, store_and_resolve };
enum class host_mtl_filter : uint8_t { nearest, linear };
enum class host_mtl_mip : uint8_t { none, nearest, linear };
enum class host_mtl_address : uint8_t { clamp_to_edge, repeat, mirrored_repeat };
enum class host_mtl_compare : uint8_t { never, less, equal, less_equal, greater, not_equal, greater_equal, always };
enum class host_mtl_stencil_op : uint8_t { keep, zero, replace, incr_clamp, decr_clamp, invert, incr_wrap, decr_wrap };
enum class host_mtl_cull : uint8_t { none, front, back };
enum class host_mtl_winding : uint8_t { clockwise, counter_clockwise };
enum class host_mtl_depth_clip : uint8_t { clip, clamp };
enum class host_mtl_primitive : uint8_t { point, line, line_strip, triangle, triangle_strip };
enum class host_mtl_status : uint8_t { not_committed, committed, completed, error };
// Colour write mask bits.
constexpr uint8_t k_host_mtl_write_red = 8, k_host_mtl_write_green = 4, k_host_mtl_write_blue = 2,
                  k_host_mtl_write_alpha = 1, k_host_mtl_write_all = 15;

// What a test may make the stand-in refuse.
enum class host_mtl_kind : uint8_t {
    queue,
    command_buffer,
    render_encoder,
    blit_encoder,
    buffer,
    texture,
    library,
    function,
    pipeline,
    sampler,
    depth_stencil,
    count
};

// The colour a don't-care load or store leaves (RGBA8), so a picture read
// from one shows.
constexpr uint8_t k_host_mtl_poison[4] = {255, 0, 255, 255};
constexpr float k_host_mtl_poison_depth = 0.3125f;

struct host_mtl_caps {
    bool bc = true;
    bool invariance = true;
    uint32_t sample_counts = 1 | 2 | 4 | 8;  // the texture sample counts offered, as a set of 1, 2, 4, 8
    bool record = false;                     // recording on from the start
};
// The capabilities of VLYN_HOST_METAL's value (null or empty: all).
host_mtl_caps host_mtl_parse_caps(const char* value);

class host_mtl_device;
class host_mtl_command_buffer;

class host_mtl_object {
public:
    host_mtl_object(host_mtl_device* device, host_mtl_kind kind);
    virtual ~host_mtl_object();
    host_mtl_object(const host_mtl_object&) = delete;
    host_mtl_object& operator=(const host_mtl_object&) = delete;
    host_mtl_device* device() const { return device_; }
    host_mtl_kind kind() const { return kind_; }
    // A serial per device, the object's name in recorded commands.
    uint32_t id() const { return id_; }
    int refs() const { return refs_.load(std::memory_order_acquire); }
    bool alive() const { return refs() > 0; }

protected:
    // Frees what the object holds once its last reference goes; the shell
    // stays with the device for a while, so a later use is reported.
    virtual void drop() {}

private:
    friend void host_mtl_retain(host_mtl_object*);
    friend void host_mtl_release(host_mtl_object*);
    friend class host_mtl_device;
    host_mtl_device* device_;
    host_mtl_kind kind_;
    uint32_t id_;
    std::atomic<int> refs_{1};
};
// Null is ignored by both.
void host_mtl_retain(host_mtl_object* object);
void host_mtl_release(host_mtl_object* object);

class host_mtl_buffer final : public host_mtl_object {
public:
    host_mtl_buffer(host_mtl_device* device, size_t length, host_mtl_storage storage);
    size_t length() const { return length_; }
    host_mtl_storage storage() const { return storage_; }
    // The CPU address of shared storage; null (and a misuse) for private.
    void* contents();
    // The bytes whatever the storage, for the stand-in and for tests.
    uint8_t* bytes() { return data_.get(); }

private:
    void drop() override;  // its bytes kept for a later buffer
    size_t length_;
    host_mtl_storage storage_;
    std::unique_ptr<uint8_t[]> data_;
};

struct host_mtl_texture_desc {
    host_mtl_texture_type type = host_mtl_texture_type::tex2d;
    host_mtl_format format = host_mtl_format::rgba8;
    uint32_t width = 1, height = 1;
    uint32_t levels = 1;
    uint32_t samples = 1;
    host_mtl_storage storage = host_mtl_storage::private_;
    uint32_t usage = k_host_mtl_shader_read;
};
// A texture level's bytes. Not zeroed when made: a shared texture's
// contents are undefined until written, as on the desktop; private ones
// (render targets, copies) start zeroed.
template <class T>
struct host_mtl_uninit_alloc : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = host_mtl_uninit_alloc<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using host_mtl_bytes = std::vector<uint8_t, host_mtl_uninit_alloc<uint8_t>>;

// Bytes of a texel (BC formats: of a 4 x 4 block); 0 for invalid.
uint32_t host_mtl_format_bytes(host_mtl_format format);
bool host_mtl_format_is_bc(host_mtl_format format);
// The full chain's level count of a size (1 + floor(log2(max side))).
uint32_t host_mtl_full_chain(uint32_t width, uint32_t height);

class host_mtl_texture final : public host_mtl_object {
public:
    host_mtl_texture(host_mtl_device* device, const host_mtl_texture_desc& desc);
    const host_mtl_texture_desc& desc() const { return desc_; }
    uint32_t width() const { return desc_.width; }
    uint32_t height() const { return desc_.height; }
    host_mtl_format format() const { return desc_.format; }
    uint32_t samples() const { return desc_.samples; }
    uint32_t levels() const { return desc_.levels; }
    uint32_t level_width(uint32_t level) const;
    uint32_t level_height(uint32_t level) const;
    // Bytes of one row of a level (of blocks for BC formats).
    size_t row_bytes(uint32_t level) const;
    // Writes a region of a level from rows bytes_per_row apart (BC formats:
    // rows of blocks; the region in texels, multiples of 4 but for the
    // level's edge). Shared storage only (else a misuse).
    void replace_region(uint32_t level, uint32_t x, uint32_t y, uint32_t width, uint32_t height, const void* bytes,
                        size_t bytes_per_row);
    // Reads a region of level 0 back; shared storage only.
    void get_bytes(void* out, size_t bytes_per_row, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    // For the stand-in and tests, whatever the storage: a level's bytes, and
    // one texel's (colour formats) or the depth and stencil of a
    // depth-stencil texel.
    host_mtl_bytes& level_data(uint32_t level) { return data_[level]; }
    uint32_t texel(uint32_t x, uint32_t y, uint32_t level = 0) const;  // bytes 0..3 in memory order, little end first
    float depth_at(uint32_t x, uint32_t y) const;
    uint8_t stencil_at(uint32_t x, uint32_t y) const;

private:
    void drop() override { data_.clear(); }
    host_mtl_texture_desc desc_;
    std::vector<host_mtl_bytes> data_;
};

struct host_mtl_sampler_desc {
    host_mtl_filter min = host_mtl_filter::nearest, mag = host_mtl_filter::nearest;
    host_mtl_mip mip = host_mtl_mip::none;
    host_mtl_address s = host_mtl_address::clamp_to_edge, t = host_mtl_address::clamp_to_edge;
    uint32_t max_anisotropy = 1;
    bool operator==(const host_mtl_sampler_desc&) const = default;
};
class host_mtl_sampler final : public host_mtl_object {
public:
    host_mtl_sampler(host_mtl_device* device, const host_mtl_sampler_desc& desc);
    const host_mtl_sampler_desc& desc() const { return desc_; }

private:
    host_mtl_sampler_desc desc_;
};

struct host_mtl_stencil_desc {
    host_mtl_compare compare = host_mtl_compare::always;
    host_mtl_stencil_op fail = host_mtl_stencil_op::keep, depth_fail = host_mtl_stencil_op::keep,
                        pass = host_mtl_stencil_op::keep;
    uint8_t read_mask = 0xFF, write_mask = 0xFF;
    bool operator==(const host_mtl_stencil_desc&) const = default;
};
struct host_mtl_depth_stencil_desc {
    host_mtl_compare depth_compare = host_mtl_compare::always;
    bool depth_write = false;
    bool stencil = false;  // the stencil descriptors below are set
    host_mtl_stencil_desc front, back;
    bool operator==(const host_mtl_depth_stencil_desc&) const = default;
};
class host_mtl_depth_stencil final : public host_mtl_object {
public:
    host_mtl_depth_stencil(host_mtl_device* device, const host_mtl_depth_stencil_desc& desc);
    const host_mtl_depth_stencil_desc& desc() const { return desc_; }

private:
    host_mtl_depth_stencil_desc desc_;
};

struct host_mtl_compile_options {
    bool preserve_invariance = false;
    bool fast_math = true;
};
class host_mtl_function;
class host_mtl_library final : public host_mtl_object {
public:
    host_mtl_library(host_mtl_device* device, std::string source, std::vector<host_msl_entry> entries,
                     const host_mtl_compile_options& options);
    const std::string& source() const { return source_; }
    const host_mtl_compile_options& options() const { return options_; }
    const std::vector<host_msl_entry>& entries() const { return entries_; }
    // The entry point of that name, with one reference for the caller; null
    // when the text declares none (a helper function is none).
    host_mtl_function* new_function(const char* name);

private:
    void drop() override;  // the text goes with the last reference
    std::string source_;
    std::vector<host_msl_entry> entries_;
    host_mtl_compile_options options_;
};
class host_mtl_function final : public host_mtl_object {
public:
    host_mtl_function(host_mtl_device* device, host_msl_entry entry)
        : host_mtl_object(device, host_mtl_kind::function), entry_(std::move(entry)) {}
    const std::string& name() const { return entry_.name; }
    host_msl_kind function_kind() const { return entry_.kind; }
    // What the function binds and writes.
    const host_msl_entry& entry() const { return entry_; }

private:
    host_msl_entry entry_;
};

enum class host_mtl_blend_factor : uint8_t {
    zero,
    one,
    source_color,
    one_minus_source_color,
    source_alpha,
    one_minus_source_alpha,
    destination_color,
    one_minus_destination_color,
    destination_alpha,
    one_minus_destination_alpha,
    source_alpha_saturated,
    blend_color,
    one_minus_blend_color,
    blend_alpha,
    one_minus_blend_alpha
};
enum class host_mtl_blend_op : uint8_t { add, subtract, reverse_subtract, min, max };
struct host_mtl_pipeline_desc {
    host_mtl_function* vertex = nullptr;
    host_mtl_function* fragment = nullptr;
    host_mtl_format color = host_mtl_format::rgba8;
    uint8_t write_mask = k_host_mtl_write_all;
    bool blending = false;
    host_mtl_blend_factor src_rgb = host_mtl_blend_factor::one, dst_rgb = host_mtl_blend_factor::zero;
    host_mtl_blend_factor src_alpha = host_mtl_blend_factor::one, dst_alpha = host_mtl_blend_factor::zero;
    host_mtl_blend_op rgb_op = host_mtl_blend_op::add, alpha_op = host_mtl_blend_op::add;
    uint32_t samples = 1;
    host_mtl_format depth = host_mtl_format::invalid;
    host_mtl_format stencil = host_mtl_format::invalid;
};
class host_mtl_pipeline final : public host_mtl_object {
public:
    host_mtl_pipeline(host_mtl_device* device, const host_mtl_pipeline_desc& desc);
    const host_mtl_pipeline_desc& desc() const { return desc_; }
    const std::string& vertex_name() const { return vertex_.name; }
    const std::string& fragment_name() const { return fragment_.name; }
    // What its functions bind (no fragment function: an entry without
    // arguments).
    const host_msl_entry& vertex_entry() const { return vertex_; }
    const host_msl_entry& fragment_entry() const { return fragment_; }

private:
    host_mtl_pipeline_desc desc_;
    host_msl_entry vertex_, fragment_;
};

struct host_mtl_color_attachment {
    host_mtl_texture* texture = nullptr;
    host_mtl_texture* resolve = nullptr;
    host_mtl_load load = host_mtl_load::dont_care;
    host_mtl_store store = host_mtl_store::store;
    float clear[4] = {0, 0, 0, 1};
};
struct host_mtl_depth_attachment {
    host_mtl_texture* texture = nullptr;
    host_mtl_load load = host_mtl_load::dont_care;
    host_mtl_store store = host_mtl_store::dont_care;
    double clear = 1.0;
};
struct host_mtl_stencil_attachment {
    host_mtl_texture* texture = nullptr;
    host_mtl_load load = host_mtl_load::dont_care;
    host_mtl_store store = host_mtl_store::dont_care;
    uint32_t clear = 0;
};
struct host_mtl_pass_desc {
    host_mtl_color_attachment color;
    host_mtl_depth_attachment depth;
    host_mtl_stencil_attachment stencil;
};

// A render pass as it ran, for tests (kept while recording is on).
struct host_mtl_pass_log {
    uint64_t buffer = 0;  // the command buffer's commit number, from 1
    uint32_t color = 0;   // the attachments' ids, 0 none
    uint32_t resolve = 0;
    uint32_t depth = 0;
    uint32_t width = 0, height = 0, samples = 1;
    host_mtl_load color_load = host_mtl_load::dont_care, depth_load = host_mtl_load::dont_care,
                  stencil_load = host_mtl_load::dont_care;
    host_mtl_store color_store = host_mtl_store::dont_care;
    float clear_color[4] = {};
    double clear_depth = 0;
    uint32_t clear_stencil = 0;
    std::vector<std::string> commands;  // one line a call, e.g. "draw triangle 0 3"
    // The inline blocks of set_vertex_bytes and set_fragment_bytes, and
    // the indices each indexed draw read, in call order.
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<std::vector<uint32_t>> indices;
};

class host_mtl_render_encoder;
class host_mtl_blit_encoder;
struct host_mtl_step;

class host_mtl_command_buffer final : public host_mtl_object {
public:
    explicit host_mtl_command_buffer(host_mtl_device* device, class host_mtl_queue* queue);
    ~host_mtl_command_buffer() override;
    // The encoder lives as long as the command buffer; null when the pass
    // is not usable or the stand-in refuses it. One encoder at a time.
    host_mtl_render_encoder* render_encoder(const host_mtl_pass_desc& pass);
    host_mtl_blit_encoder* blit_encoder();
    // Runs on the worker after the buffer's work, in the order added.
    void add_completed_handler(std::function<void(host_mtl_command_buffer*)> handler);
    void commit();
    void wait_until_completed();
    host_mtl_status status() const { return status_.load(std::memory_order_acquire); }
    // The error's description when the status is error (read after completion).
    const std::string& error() const { return error_; }
    double gpu_start() const { return gpu_start_; }
    double gpu_end() const { return gpu_end_; }
    uint64_t serial() const { return serial_; }  // commit number, 0 before

    // The objects a step names are held until completion.
    void hold(host_mtl_object* object);

private:
    friend class host_mtl_queue;
    friend class host_mtl_render_encoder;
    friend class host_mtl_blit_encoder;
    void drop() override;
    void run();     // on the worker
    void finish();  // wakes its waiters
    class host_mtl_queue* queue_;
    std::vector<std::unique_ptr<host_mtl_step>> steps_;
    std::vector<std::unique_ptr<host_mtl_render_encoder>> renders_;
    std::vector<std::unique_ptr<host_mtl_blit_encoder>> blits_;
    std::vector<host_mtl_object*> held_;
    std::vector<std::function<void(host_mtl_command_buffer*)>> handlers_;
    bool encoding_ = false;
    bool fail_ = false;
    std::atomic<host_mtl_status> status_{host_mtl_status::not_committed};
    std::string error_;
    double gpu_start_ = 0, gpu_end_ = 0;
    uint64_t serial_ = 0;
    std::mutex done_mu_;
    std::condition_variable done_cv_;
    bool done_ = false;
};

class host_mtl_render_encoder {
public:
    host_mtl_render_encoder(host_mtl_command_buffer* buffer, host_mtl_step* step);
    void set_pipeline(host_mtl_pipeline* pipeline);
    void set_depth_stencil(host_mtl_depth_stencil* state);
    void set_cull(host_mtl_cull mode);
    void set_winding(host_mtl_winding winding);
    void set_depth_clip(host_mtl_depth_clip mode);
    void set_depth_bias(float bias, float slope, float clamp);
    void set_stencil_reference(uint32_t reference);
    void set_scissor(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    void set_viewport(double x, double y, double width, double height, double near, double far);
    void set_vertex_buffer(host_mtl_buffer* buffer, size_t offset, uint32_t index);
    void set_vertex_bytes(const void* bytes, size_t length, uint32_t index);
    void set_fragment_buffer(host_mtl_buffer* buffer, size_t offset, uint32_t index);
    void set_fragment_bytes(const void* bytes, size_t length, uint32_t index);
    void set_fragment_texture(host_mtl_texture* texture, uint32_t index);
    void set_fragment_sampler(host_mtl_sampler* sampler, uint32_t index);
    void draw(host_mtl_primitive primitive, uint32_t start, uint32_t count);
    // 32-bit indices when index32, else 16-bit.
    void draw_indexed(host_mtl_primitive primitive, uint32_t count, bool index32, host_mtl_buffer* indices,
                      size_t offset);
    void end();
    bool ended() const { return ended_; }

private:
    bool usable(const char* call);
    bool named(host_mtl_object* object, const char* call);
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    host_mtl_command_buffer* buffer_;
    host_mtl_step* step_;
    bool ended_ = false;
    // What the executed draws need.
    host_mtl_pipeline* pipeline_ = nullptr;
    host_mtl_depth_stencil* depth_stencil_ = nullptr;
    uint32_t stencil_ref_ = 0;
    bool scissor_set_ = false;
    uint32_t scissor_[4] = {};
    double viewport_[6] = {};
    std::vector<uint8_t> fragment_bytes_;
    // What each index holds so far: a buffer (or inline bytes) with the
    // length it leaves readable, a texture, a sampler.
    struct buffer_slot {
        bool bound = false;
        size_t readable = 0;
    };
    buffer_slot vertex_buffers_[k_host_msl_buffers], fragment_buffers_[k_host_msl_buffers];
    host_mtl_texture* fragment_textures_[k_host_msl_textures] = {};
    host_mtl_sampler* fragment_samplers_[k_host_msl_samplers] = {};
    // False (each fault reported) when the pipeline's functions find
    // something they declare unbound or unfit.
    bool check_bindings(const char* call);
    bool check_stage(const char* call, const host_msl_entry& entry, bool fragment);
    void record_bytes(const void* bytes, size_t length);
};

class host_mtl_blit_encoder {
public:
    host_mtl_blit_encoder(host_mtl_command_buffer* buffer, host_mtl_step* step);
    // The whole of level 0 of one texture into another of the same size
    // and format.
    void copy_texture(host_mtl_texture* source, host_mtl_texture* destination);
    // A region of level 0 into a buffer, rows bytes_per_row apart.
    void copy_to_buffer(host_mtl_texture* source, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                        host_mtl_buffer* destination, size_t offset, size_t bytes_per_row);
    // Levels 1 and up from level 0 (box filter, colour formats).
    void generate_mipmaps(host_mtl_texture* texture);
    void end();
    bool ended() const { return ended_; }

private:
    bool usable(const char* call);
    bool named(host_mtl_object* object, const char* call);
    host_mtl_command_buffer* buffer_;
    host_mtl_step* step_;
    bool ended_ = false;
};

class host_mtl_queue final : public host_mtl_object {
public:
    explicit host_mtl_queue(host_mtl_device* device);
    ~host_mtl_queue() override;
    // With one reference for the caller; null when refused.
    host_mtl_command_buffer* command_buffer();
    // Test controls: a paused queue runs nothing until resumed, or only as
    // many buffers as allowed.
    void pause();
    void resume();
    void allow(int buffers);
    uint64_t committed() const;
    uint64_t completed() const;
    // Waits until every committed buffer has completed.
    void wait_idle();

private:
    friend class host_mtl_command_buffer;
    friend class host_mtl_device;
    void drop() override;
    void enqueue(host_mtl_command_buffer* buffer);
    void worker();
    struct state;
    std::unique_ptr<state> s_;
};

class host_mtl_device {
public:
    host_mtl_device(std::string name, const host_mtl_caps& caps);
    ~host_mtl_device();
    host_mtl_device(const host_mtl_device&) = delete;
    host_mtl_device& operator=(const host_mtl_device&) = delete;
    const char* name() const { return name_.c_str(); }
    const host_mtl_caps& caps() const { return caps_; }
    bool supports_bc() const { return caps_.bc; }
    bool supports_invariance() const { return caps_.invariance; }
    bool supports_sample_count(uint32_t count) const;

    // Each with one reference for the caller; null when refused or invalid.
    host_mtl_queue* new_queue();
    host_mtl_buffer* new_buffer(size_t length, host_mtl_storage storage = host_mtl_storage::shared);
    host_mtl_texture* new_texture(const host_mtl_texture_desc& desc);
    host_mtl_sampler* new_sampler(const host_mtl_sampler_desc& desc);
    host_mtl_depth_stencil* new_depth_stencil(const host_mtl_depth_stencil_desc& desc);
    // Compiles MSL text: it succeeds when its braces balance and its entry
    // points read (error: the compiler's description, by the text's line).
    // Safe from any thread; each call is counted.
    host_mtl_library* new_library(const char* source, const host_mtl_compile_options& options, std::string* error);
    uint64_t compiles() const { return compiles_.load(std::memory_order_relaxed); }
    // The options of the last compile.
    host_mtl_compile_options last_compile_options() const;
    // Compiles MSL text on the device's own compile worker, one text at a
    // time in the order asked, and calls the handler there with the library
    // (null on failure) and the error's description. The library's
    // reference is the worker's and goes once the handler returns: a handler
    // that keeps the library retains it. Counted and ruled as new_library.
    using library_handler = std::function<void(host_mtl_library* library, const std::string& error)>;
    void new_library_async(const char* source, const host_mtl_compile_options& options, library_handler handler);
    // Test controls of the compile worker: held, it starts no compile until
    // released. The compiles asked for and not yet through their handler,
    // and a wait until there are none (after a release, when held).
    void hold_compiles();
    void release_compiles();
    uint32_t compiles_pending() const;
    void wait_compiles();
    // Test control: a compile whose text contains `match` (a piece of text
    // or a function's name) first sleeps `delay_us`, then fails when `fail`.
    // An empty match takes every text. Rules add up; clear_compile_rules
    // drops them all, with the two below.
    void add_compile_rule(const std::string& match, uint32_t delay_us, bool fail);
    void clear_compile_rules();
    // Test controls: a library answers no function of this name, as if its
    // text lacked it; a pipeline with a function of this name is refused.
    void refuse_function(const std::string& name);
    void refuse_pipeline(const std::string& name);
    // The compiles so far (while recording): which thread asked, and the text.
    struct compile_record {
        std::thread::id thread;
        std::string source;
    };
    std::vector<compile_record> compile_log() const;
    host_mtl_pipeline* new_pipeline(const host_mtl_pipeline_desc& desc, std::string* error);

    // Test controls. The next `count` makings of a kind after `skip` more
    // are refused; the next `count` commits after `skip` more fail.
    void refuse(host_mtl_kind kind, int skip = 0, int count = 1);
    void fail_buffers(int skip, int count);
    void set_recording(bool on) { recording_.store(on, std::memory_order_relaxed); }
    bool recording() const { return recording_.load(std::memory_order_relaxed); }

    // The debug layer.
    void misuse(const char* format, ...) __attribute__((format(printf, 2, 3)));
    uint32_t misuses() const { return misuses_.load(std::memory_order_relaxed); }
    std::string last_misuse() const;

    // The passes and blits run so far (while recording), in commit order.
    std::vector<host_mtl_pass_log> passes() const;
    std::vector<std::string> blits() const;
    void forget_log();
    // The bytes the recording holds: the passes' calls, inline blocks and
    // indices, the blits' lines and the compiled texts.
    uint64_t recorded_bytes() const;
    // Live objects of a kind (for tests of lifetimes).
    uint32_t live(host_mtl_kind kind) const;

    // Internal to the stand-in.
    bool refused(host_mtl_kind kind);
    bool function_refused(const std::string& name) const;
    bool take_failure();
    uint32_t next_id() { return ids_.fetch_add(1, std::memory_order_relaxed) + 1; }
    void adopt(host_mtl_object* object);
    void retire(host_mtl_object* object);
    void log_pass(host_mtl_pass_log&& pass);
    void log_blit(std::string&& line);

private:
    std::string name_;
    host_mtl_caps caps_;
    std::atomic<uint32_t> ids_{0};
    std::atomic<bool> recording_{false};
    std::atomic<uint32_t> misuses_{0};
    mutable std::mutex mu_;
    std::string last_misuse_;
    int refuse_skip_[size_t(host_mtl_kind::count)] = {};
    int refuse_count_[size_t(host_mtl_kind::count)] = {};
    int fail_skip_ = 0, fail_count_ = 0;
    std::unordered_set<host_mtl_object*> objects_;
    std::vector<host_mtl_object*> dead_;  // released shells, oldest first
    size_t dead_first_ = 0;
    std::vector<host_mtl_pass_log> passes_;
    std::vector<std::string> blits_;
    struct compile_rule {
        std::string match;
        uint32_t delay_us;
        bool fail;
    };
    std::vector<compile_rule> compile_rules_;
    std::vector<std::string> refused_functions_, refused_pipelines_;
    struct compile_worker;
    std::unique_ptr<compile_worker> worker_;
    std::vector<compile_record> compile_log_;
    host_mtl_compile_options last_options_;
    std::atomic<uint64_t> compiles_{0};
};

// The system's default device: the one a test set, else VLYN_HOST_METAL's
// (made at the first call), else none.
host_mtl_device* host_mtl_system_device();
// Puts a device in as the default (null: back to the switch's). The caller
// keeps it alive.
void host_mtl_set_system_device(host_mtl_device* device);
// Called with each misuse's text (null: none), from whichever thread found it.
void host_mtl_set_misuse_hook(void (*hook)(const char* text));
