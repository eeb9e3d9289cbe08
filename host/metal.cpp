/*
 * Executes GPU command buffers in software on the CPU and reports misuse of the interface as text.
 * A device creates queues, resources, libraries and pipelines; encoders check their calls and
 * record steps into a command buffer; commit hands the buffer to its queue, whose worker thread
 * runs the steps in order, calls the handlers and then wakes the waiters. Only the clear and blit
 * utility draws change pixels, while other draws are checked and logged. The object list, logs and
 * injected failures sit in the device under its mutex, and released shells linger so that late use
 * can be reported.
 */
#include "host/metal.h"

#include "host/clock.h"
#include "host/switches.h"
#include "host/thread_start.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <chrono>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// GCC announces the thread checker with a macro and Clang through __has_feature, so both are asked
// and one name is used below.
#define VLYN_HOST_METAL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VLYN_HOST_METAL_TSAN 1
#endif
#endif
#if defined(VLYN_HOST_METAL_TSAN)
extern "C" void __tsan_read_range(void* at, unsigned long length);
extern "C" void __tsan_write_range(void* at, unsigned long length);
#endif

namespace {

// Shared by all devices. The release store and acquire load make what was set up before installing
// the hook visible to the thread that reports a misuse.
std::atomic<void (*)(const char*)> s_misuse_hook{nullptr};
// While set, this wins over the device chosen by the switch in host_mtl_system_device; null goes
// back to the switch.
std::atomic<host_mtl_device*> s_system_override{nullptr};

// Released shells kept so that a later use is reported, not a crash.
constexpr size_t k_dead_kept = 4096;

double gpu_seconds() { return double(host_monotonic_ns()) / 1e9; }

// The enumerator's value is the index, so the names must stay in the order of the enumerators.
const char* primitive_name(host_mtl_primitive p) {
    static const char* const k[] = {"point", "line", "line_strip", "triangle", "triangle_strip"};
    return k[size_t(p)];
}

// The pixels of the utility draws. Each covers every pixel of an
// attachment, drawable-sized in a window, every frame: the thread checker
// follows none of these accesses one by one (a handful a pixel cost the
// one worker half a second a pass under it). The caller tells it instead,
// once a draw, which texture it samples and which pixels it writes, so
// what another thread does to the same bytes without an order between
// them is still a race.
#if defined(VLYN_HOST_METAL_TSAN)
#define HOST_MTL_PIXELS __attribute__((no_sanitize("thread")))
#else
#define HOST_MTL_PIXELS
#endif

HOST_MTL_PIXELS inline int clamp_to(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Maps 0..1 to 0..255 and clamps what lies outside: 0.5 becomes 127.5 and is stored as 128.
HOST_MTL_PIXELS inline uint8_t unorm8(float v) {
    // Written as a negated test so that NaN also ends here; converting it to an integer further
    // down would be undefined.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    // Rounded half away from zero, as lround does: the sum is exact in
    // double, so the truncation rounds the float product itself.
    return uint8_t(int(double(v * 255.0f) + 0.5));
}

// A texel of a colour format as RGBA floats.
HOST_MTL_PIXELS inline void texel_color(host_mtl_format f, const uint8_t* p, float out[4]) {
    // Channels a format lacks read as 0 and alpha as 1. Formats without a case below, such as the
    // block-compressed ones, therefore come out opaque black.
    out[0] = out[1] = out[2] = 0, out[3] = 1;
    switch (f) {
    case host_mtl_format::rgba8:
        for (int i = 0; i < 4; i++) out[i] = p[i] / 255.0f;
        break;
    case host_mtl_format::bgra8:
        out[0] = p[2] / 255.0f, out[1] = p[1] / 255.0f, out[2] = p[0] / 255.0f, out[3] = p[3] / 255.0f;
        break;
    case host_mtl_format::rg8: out[0] = p[0] / 255.0f, out[1] = p[1] / 255.0f; break;
    case host_mtl_format::r8: out[0] = p[0] / 255.0f; break;
    default: break;
    }
}

// A colour as the format keeps it.
HOST_MTL_PIXELS inline void pack_color(host_mtl_format f, const float c[4], uint8_t out[4]) {
    // Four bytes are produced whatever the format. For r8 and rg8 the callers take only the first
    // one or two, which are red and green.
    const uint8_t r = unorm8(c[0]), g = unorm8(c[1]), b = unorm8(c[2]), a = unorm8(c[3]);
    if (f == host_mtl_format::bgra8)
        out[0] = b, out[1] = g, out[2] = r, out[3] = a;
    else
        out[0] = r, out[1] = g, out[2] = b, out[3] = a;
}

// The new value is a and the stored one is b, so `less` passes when the incoming depth or
// reference is smaller than what the attachment holds.
HOST_MTL_PIXELS inline bool compare(host_mtl_compare c, double a, double b) {
    switch (c) {
    case host_mtl_compare::never: return false;
    case host_mtl_compare::less: return a < b;
    case host_mtl_compare::equal: return a == b;
    case host_mtl_compare::less_equal: return a <= b;
    case host_mtl_compare::greater: return a > b;
    case host_mtl_compare::not_equal: return a != b;
    case host_mtl_compare::greater_equal: return a >= b;
    case host_mtl_compare::always: return true;
    }
    return true;
}

// Yields the new stencil value before the write mask is applied. At the ends the clamping and
// wrapping forms differ: 255 plus one stays 255 or becomes 0, and 0 minus one stays 0 or becomes
// 255.
HOST_MTL_PIXELS inline uint8_t stencil_apply(host_mtl_stencil_op op, uint8_t v, uint8_t ref) {
    switch (op) {
    case host_mtl_stencil_op::keep: return v;
    case host_mtl_stencil_op::zero: return 0;
    case host_mtl_stencil_op::replace: return ref;
    case host_mtl_stencil_op::incr_clamp: return v == 255 ? 255 : uint8_t(v + 1);
    case host_mtl_stencil_op::decr_clamp: return v == 0 ? 0 : uint8_t(v - 1);
    case host_mtl_stencil_op::invert: return uint8_t(~v);
    case host_mtl_stencil_op::incr_wrap: return uint8_t(v + 1);
    case host_mtl_stencil_op::decr_wrap: return uint8_t(v - 1);
    }
    return v;
}

bool is_color(host_mtl_format f) {
    return f == host_mtl_format::rgba8 || f == host_mtl_format::bgra8 || f == host_mtl_format::rg8 ||
           f == host_mtl_format::r8;
}

}  // namespace

// One step of a command buffer: a render pass with its executed draws, or a
// list of blits.
struct host_mtl_step {
    // A snapshot of the encoder's state at the moment of the draw, so later set calls do not alter
    // it. The pointers own nothing; the command buffer's held list keeps the objects alive until
    // the steps have run.
    struct draw_exec {
        bool blit;  // nv_blit pair, else nv_clear pair
        host_mtl_pipeline* pipeline;
        host_mtl_depth_stencil* depth_stencil;
        uint32_t stencil_ref;
        bool scissor_set;
        uint32_t scissor[4];
        double viewport[6];
        // The inline bytes of fragment buffer 0 for a clear, empty for a blit.
        std::vector<uint8_t> bytes;
        host_mtl_texture* texture;
        host_mtl_sampler* sampler;
    };
    // Which fields count depends on op: a texture copy uses source and destination, a copy to a
    // buffer uses the source, buffer, rectangle and row layout, and mipmaps use the source alone.
    struct blit_op {
        int op;  // 0 copy texture, 1 to buffer, 2 mipmaps
        host_mtl_texture* source;
        host_mtl_texture* destination;
        host_mtl_buffer* buffer;
        uint32_t x, y, width, height;
        size_t offset, bytes_per_row;
    };
    bool render = false;
    host_mtl_pass_desc pass;
    std::vector<draw_exec> draws;
    // The commands, bytes and indices are gathered only while the device records. They do not
    // drive execution; run_pass copies them into the pass log.
    std::vector<std::string> commands;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<std::vector<uint32_t>> indices;
    std::vector<blit_op> blits;
};

// Reads comma-separated words over the default capabilities. Words it does not know are ignored,
// and null gives the defaults.
host_mtl_caps host_mtl_parse_caps(const char* value) {
    host_mtl_caps caps;
    if (!value) return caps;
    std::string v = value;
    size_t start = 0;
    // A missing comma counts as one at the end of the text, so start ends up one past the size and
    // the loop stops. For "record" the comma is put at 6 and start becomes 7.
    while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        const std::string word = v.substr(start, comma - start);
        if (word == "nobc") caps.bc = false;
        if (word == "noinvariance") caps.invariance = false;
        if (word == "record") caps.record = true;
        if (word.rfind("samples=", 0) == 0) {
            const long n = strtol(word.c_str() + 8, nullptr, 10);
            // The set is rebuilt from one sample upwards as bits equal to the counts: "samples=4"
            // gives 1 | 2 | 4 = 7, and so does "samples=6".
            caps.sample_counts = 1;
            for (uint32_t c = 2; c <= 8; c *= 2)
                if (n >= long(c)) caps.sample_counts |= c;
        }
        start = comma + 1;
    }
    return caps;
}

// Objects.

host_mtl_object::host_mtl_object(host_mtl_device* device, host_mtl_kind kind)
    : device_(device), kind_(kind), id_(device->next_id()) {
    // Registers the object with the device, which deletes whatever is still registered when it is
    // destroyed.
    device->adopt(this);
}

host_mtl_object::~host_mtl_object() = default;

// Relaxed order is enough here because the caller already owns a reference. A previous count of
// zero or less means the object was released; it is reported, which relies on the shell still
// being kept by the device.
void host_mtl_retain(host_mtl_object* object) {
    if (!object) return;
    if (object->refs_.fetch_add(1, std::memory_order_relaxed) <= 0)
        object->device_->misuse("retain of a released object %u", object->id_);
}

void host_mtl_release(host_mtl_object* object) {
    if (!object) return;
    // Acquire and release order makes the writes of threads that gave up earlier references
    // visible to the thread that drops the contents.
    const int before = object->refs_.fetch_sub(1, std::memory_order_acq_rel);
    // An extra release is reported and goes no further, so the contents are dropped and the object
    // retired once only.
    if (before <= 0) {
        object->device_->misuse("release of a released object %u", object->id_);
        return;
    }
    if (before == 1) {
        // The contents go first, because retire may delete the object or hand its shell to the
        // list of dead ones. Nothing may touch the object after that call.
        object->drop();
        object->device_->retire(object);
    }
}

namespace {

// The bytes of released buffers of a megabyte or more, kept for the next
// buffer of the same length. A frame read back takes such a buffer every
// frame, and fresh memory (mapped and faulted in, and under the thread
// checker its shadow too) cost more than the frame's drawing. At most
// 64 MB are kept, the newest.
constexpr size_t k_spare_min = size_t(1) << 20, k_spare_max = size_t(64) << 20;

// The blocks stand oldest first and kept is the sum of their lengths, which stays within
// k_spare_max. The mutex guards both.
struct spare_bytes {
    std::mutex mu;
    std::vector<std::pair<size_t, std::unique_ptr<uint8_t[]>>> blocks;
    size_t kept = 0;
};

// Made once and never destroyed: buffers are released while the process
// ends.
spare_bytes& spares() {
    static spare_bytes* const s = new spare_bytes;
    return *s;
}

std::unique_ptr<uint8_t[]> take_bytes(size_t length) {
    // Shorter lengths are not put in the list, so they skip the lock and the search. Only an exact
    // length matches, so the length later handed to keep_bytes is the block's real size.
    if (length >= k_spare_min) {
        std::lock_guard<std::mutex> lock(spares().mu);
        auto& blocks = spares().blocks;
        for (auto it = blocks.begin(); it != blocks.end(); ++it)
            if (it->first == length) {
                std::unique_ptr<uint8_t[]> bytes = std::move(it->second);
                blocks.erase(it);
                spares().kept -= length;
                return bytes;
            }
    }
    // The memory comes back uncleared, whether new or reused; the buffer's constructor zeroes it.
    return std::unique_ptr<uint8_t[]>(new uint8_t[length]);
}

void keep_bytes(size_t length, std::unique_ptr<uint8_t[]> bytes) {
    // A block longer than the whole allowance is turned away here. Otherwise the loop below would
    // empty the list and go on to read its front.
    if (!bytes || length < k_spare_min || length > k_spare_max) return;
    std::lock_guard<std::mutex> lock(spares().mu);
    spare_bytes& s = spares();
    // Evicts from the oldest end until the new block fits. With 60 MB kept and 8 MB arriving,
    // blocks go until at most 56 MB remain.
    while (s.kept + length > k_spare_max) {
        s.kept -= s.blocks.front().first;
        s.blocks.erase(s.blocks.begin());
    }
    s.blocks.emplace_back(length, std::move(bytes));
    s.kept += length;
}

}  // namespace

host_mtl_buffer::host_mtl_buffer(host_mtl_device* device, size_t length, host_mtl_storage storage)
    : host_mtl_object(device, host_mtl_kind::buffer),
      length_(length),
      storage_(storage),
      data_(take_bytes(length ? length : 1)) {
    // Zeroed, as the desktop's are, in one call: a value-initialised array
    // is a loop of byte stores, each one followed by the thread checker.
    memset(data_.get(), 0, length ? length : 1);
}

// Uses the constructor's adjusted length, so the spare list records the true size. The bytes leave
// with the last release and the shell stays behind with a null pointer.
void host_mtl_buffer::drop() { keep_bytes(length_ ? length_ : 1, std::move(data_)); }

// Private storage is reported and gives null. A released buffer is reported too, and its pointer
// is null because drop moved the bytes away.
void* host_mtl_buffer::contents() {
    if (storage_ != host_mtl_storage::shared) {
        device()->misuse("CPU access to the private buffer %u", id());
        return nullptr;
    }
    if (!alive()) device()->misuse("use of the released buffer %u", id());
    return data_.get();
}

// For the block-compressed formats this is the size of a 4x4 block, not of a texel, so callers
// have to count blocks for those.
uint32_t host_mtl_format_bytes(host_mtl_format f) {
    switch (f) {
    case host_mtl_format::rgba8:
    case host_mtl_format::bgra8: return 4;
    case host_mtl_format::rg8: return 2;
    case host_mtl_format::r8: return 1;
    case host_mtl_format::bc1: return 8;
    case host_mtl_format::bc2:
    case host_mtl_format::bc3: return 16;
    case host_mtl_format::depth32f_stencil8: return 8;  // the float, the stencil byte, three unused
    case host_mtl_format::invalid: return 0;
    }
    return 0;
}

bool host_mtl_format_is_bc(host_mtl_format f) {
    return f == host_mtl_format::bc1 || f == host_mtl_format::bc2 || f == host_mtl_format::bc3;
}

// Counts the levels down to 1x1 from the longer side. For 640x480, 640 halves nine times to reach
// 1, which makes ten levels.
uint32_t host_mtl_full_chain(uint32_t width, uint32_t height) {
    uint32_t side = std::max(width, height), n = 1;
    while (side > 1) side >>= 1, n++;
    return n;
}

host_mtl_texture::host_mtl_texture(host_mtl_device* device, const host_mtl_texture_desc& desc)
    : host_mtl_object(device, host_mtl_kind::texture), desc_(desc) {
    // Each level has its own byte array with one value per pixel, whatever the sample count.
    data_.resize(desc.levels);
    for (uint32_t l = 0; l < desc.levels; l++) {
        // Block-compressed levels are stored as rows of 4x4 blocks, rounded up: a level six texels
        // high takes two block rows.
        const uint32_t rows = host_mtl_format_is_bc(desc.format) ? (level_height(l) + 3) / 4 : level_height(l);
        data_[l].resize(row_bytes(l) * rows);
        if (desc.storage == host_mtl_storage::private_) memset(data_[l].data(), 0, data_[l].size());
    }
}

// Sides halve and round down but stop at 1, so a width of 5 gives 5, 2, 1.
uint32_t host_mtl_texture::level_width(uint32_t level) const { return std::max(1u, desc_.width >> level); }
uint32_t host_mtl_texture::level_height(uint32_t level) const { return std::max(1u, desc_.height >> level); }

// Rows are packed without padding. Ten texels take 40 bytes in rgba8, and in bc1 they take three
// blocks of 8, or 24 bytes.
size_t host_mtl_texture::row_bytes(uint32_t level) const {
    const uint32_t w = level_width(level);
    return host_mtl_format_is_bc(desc_.format) ? size_t((w + 3) / 4) * host_mtl_format_bytes(desc_.format)
                                               : size_t(w) * host_mtl_format_bytes(desc_.format);
}

// Copies CPU memory into part of one level. A call that fails a check is reported and leaves the
// texture as it was.
void host_mtl_texture::replace_region(uint32_t level, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                      const void* bytes, size_t bytes_per_row) {
    if (desc_.storage != host_mtl_storage::shared) {
        device()->misuse("CPU access to the private texture %u", id());
        return;
    }
    if (!alive()) {
        device()->misuse("use of the released texture %u", id());
        return;
    }
    // The sums are made in 64 bits, so a large x plus width cannot wrap around and pass the test.
    if (level >= desc_.levels || uint64_t(x) + width > level_width(level) ||
        uint64_t(y) + height > level_height(level) || !bytes) {
        device()->misuse("a region outside level %u of texture %u", level, id());
        return;
    }
    const bool bc = host_mtl_format_is_bc(desc_.format);
    // From here positions and sizes are in units, which are blocks or single texels. A bc1 region
    // six texels wide is two blocks, so row is 16 bytes.
    const uint32_t unit = bc ? 4 : 1;
    const size_t row = size_t((width + unit - 1) / unit) * host_mtl_format_bytes(desc_.format);
    const size_t at = size_t(x / unit) * host_mtl_format_bytes(desc_.format);
    const uint32_t rows = (height + unit - 1) / unit;
    // When the region spans the full width and the source rows are packed the same way, one copy
    // covers all the rows.
    if (x == 0 && row == row_bytes(level) && bytes_per_row == row) {
        memcpy(&data_[level][(y / unit) * row], bytes, row * rows);
        return;
    }
    // Otherwise rows are copied one by one: the source advances by the caller's stride and the
    // texture by its own row length.
    for (uint32_t r = 0; r < rows; r++)
        memcpy(&data_[level][(y / unit + r) * row_bytes(level) + at],
               static_cast<const uint8_t*>(bytes) + r * bytes_per_row, row);
}

// Reads level 0 only. The rectangle is in texels, which is why block-compressed textures are
// turned away.
void host_mtl_texture::get_bytes(void* out, size_t bytes_per_row, uint32_t x, uint32_t y, uint32_t width,
                                 uint32_t height) {
    if (desc_.storage != host_mtl_storage::shared) {
        device()->misuse("CPU access to the private texture %u", id());
        return;
    }
    if (host_mtl_format_is_bc(desc_.format) || uint64_t(x) + width > desc_.width || uint64_t(y) + height > desc_.height)
        return device()->misuse("a read outside texture %u", id());
    const size_t bpp = host_mtl_format_bytes(desc_.format);
    for (uint32_t r = 0; r < height; r++)
        memcpy(static_cast<uint8_t*>(out) + r * bytes_per_row, &data_[0][(y + r) * row_bytes(0) + x * bpp],
               width * bpp);
}

// A lookup that reports nothing: anything out of range, or a block-compressed texture, gives 0.
uint32_t host_mtl_texture::texel(uint32_t x, uint32_t y, uint32_t level) const {
    if (level >= data_.size() || x >= level_width(level) || y >= level_height(level) ||
        host_mtl_format_is_bc(desc_.format))
        return 0;
    const size_t bpp = host_mtl_format_bytes(desc_.format);
    uint32_t v = 0;
    // At most four bytes are taken, and unused bytes of v stay 0. A depth-stencil pixel therefore
    // yields only the bits of its depth float.
    memcpy(&v, &data_[level][y * row_bytes(level) + x * bpp], std::min<size_t>(bpp, 4));
    return v;
}

// NaN marks a texture of another format or a position outside it, so it cannot be mistaken for a
// stored depth such as 0.
float host_mtl_texture::depth_at(uint32_t x, uint32_t y) const {
    if (desc_.format != host_mtl_format::depth32f_stencil8 || data_.empty() || x >= desc_.width || y >= desc_.height)
        return NAN;
    float d;
    memcpy(&d, &data_[0][(size_t(y) * desc_.width + x) * 8], 4);
    return d;
}

uint8_t host_mtl_texture::stencil_at(uint32_t x, uint32_t y) const {
    if (desc_.format != host_mtl_format::depth32f_stencil8 || data_.empty() || x >= desc_.width || y >= desc_.height)
        return 0;
    // A pixel takes 8 bytes with the stencil at byte 4. In a texture 4 wide, pixel (2, 1) has it
    // at (1 * 4 + 2) * 8 + 4 = 52.
    return data_[0][(size_t(y) * desc_.width + x) * 8 + 4];
}

host_mtl_sampler::host_mtl_sampler(host_mtl_device* device, const host_mtl_sampler_desc& desc)
    : host_mtl_object(device, host_mtl_kind::sampler), desc_(desc) {}

host_mtl_depth_stencil::host_mtl_depth_stencil(host_mtl_device* device, const host_mtl_depth_stencil_desc& desc)
    : host_mtl_object(device, host_mtl_kind::depth_stencil), desc_(desc) {}

host_mtl_library::host_mtl_library(host_mtl_device* device, std::string source, std::vector<host_msl_entry> entries,
                                   const host_mtl_compile_options& options)
    : host_mtl_object(device, host_mtl_kind::library),
      source_(std::move(source)),
      entries_(std::move(entries)),
      options_(options) {}

// Assigning fresh objects gives the memory back, where clear() may keep the capacity for as long
// as the shell is held.
void host_mtl_library::drop() {
    source_ = std::string();
    entries_ = std::vector<host_msl_entry>();
}

// A refused name and a name the source lacks both give null without a report. Only a call on a
// released library counts as misuse.
host_mtl_function* host_mtl_library::new_function(const char* name) {
    if (!name || !*name || device()->function_refused(name)) return nullptr;
    if (!alive()) {
        device()->misuse("a function of the released library %u", id());
        return nullptr;
    }
    for (const host_msl_entry& e : entries_)
        if (e.name == name) return new host_mtl_function(device(), e);
    return nullptr;
}

host_mtl_pipeline::host_mtl_pipeline(host_mtl_device* device, const host_mtl_pipeline_desc& desc)
    : host_mtl_object(device, host_mtl_kind::pipeline), desc_(desc) {
    if (desc.vertex) vertex_ = desc.vertex->entry();
    if (desc.fragment) fragment_ = desc.fragment->entry();
    desc_.vertex = desc_.fragment = nullptr;  // what they bind is kept, not the functions
}

// Command buffers and encoders.

host_mtl_command_buffer::host_mtl_command_buffer(host_mtl_device* device, host_mtl_queue* queue)
    : host_mtl_object(device, host_mtl_kind::command_buffer), queue_(queue) {}

host_mtl_command_buffer::~host_mtl_command_buffer() = default;

// Runs at the end of run and again on the last release. Clearing the list makes the second call
// find nothing, so no reference is given up twice.
void host_mtl_command_buffer::drop() {
    for (host_mtl_object* o : held_) host_mtl_release(o);
    held_.clear();
}

// Each mention takes its own reference and its own entry. An object named several times is
// released as many times, and the caller may release its own reference right after encoding.
void host_mtl_command_buffer::hold(host_mtl_object* object) {
    if (!object) return;
    host_mtl_retain(object);
    held_.push_back(object);
}

// Checks the pass first and records nothing when a check fails. Only then does it add a step and
// an encoder and mark the buffer as encoding.
host_mtl_render_encoder* host_mtl_command_buffer::render_encoder(const host_mtl_pass_desc& pass) {
    host_mtl_device* d = device();
    if (status() != host_mtl_status::not_committed) {
        d->misuse("an encoder on the committed command buffer %u", id());
        return nullptr;
    }
    if (encoding_) {
        d->misuse("a second encoder while one is open on command buffer %u", id());
        return nullptr;
    }
    if (d->refused(host_mtl_kind::render_encoder)) return nullptr;
    host_mtl_texture* c = pass.color.texture;
    // Depth and stencil use the same combined format, so either texture can stand for the pair in
    // the checks below.
    host_mtl_texture* z = pass.depth.texture ? pass.depth.texture : pass.stencil.texture;
    // The first attachment found sets the size that the others have to match.
    host_mtl_texture* first = c ? c : z;
    if (!first) {
        d->misuse("a render pass without attachments");
        return nullptr;
    }
    for (host_mtl_texture* t : {c, pass.color.resolve, pass.depth.texture, pass.stencil.texture}) {
        if (!t) continue;
        if (!t->alive()) {
            d->misuse("use of the released texture %u in a render pass", t->id());
            return nullptr;
        }
        if (!(t->desc().usage & k_host_mtl_render_target) || t->width() != first->width() ||
            t->height() != first->height()) {
            d->misuse("texture %u cannot be an attachment of this pass", t->id());
            return nullptr;
        }
    }
    // misuse returns no value, so the comma operator supplies the null that is returned.
    if (c && !is_color(c->format())) return d->misuse("colour attachment %u is not a colour format", c->id()), nullptr;
    if (z && z->format() != host_mtl_format::depth32f_stencil8)
        return d->misuse("depth attachment %u is not a depth format", z->id()), nullptr;
    if (c && z && c->samples() != z->samples()) return d->misuse("attachments of different sample counts"), nullptr;
    const bool resolving =
        pass.color.store == host_mtl_store::resolve || pass.color.store == host_mtl_store::store_and_resolve;
    // The resolve target must match the colour format and have a single sample, such as a 4-sample
    // colour resolved into a 1-sample texture.
    if (resolving && (!c || !pass.color.resolve || c->samples() < 2 || pass.color.resolve->samples() != 1 ||
                      pass.color.resolve->format() != c->format()))
        return d->misuse("a resolve without a multisample colour and a single-sample resolve texture"), nullptr;
    auto step = std::make_unique<host_mtl_step>();
    step->render = true;
    step->pass = pass;
    // Held until the buffer has run, because the step keeps only plain pointers.
    for (host_mtl_texture* t : {c, pass.color.resolve, pass.depth.texture, pass.stencil.texture}) hold(t);
    // The encoder keeps the step's address. Moving the unique_ptr into the list below does not
    // move the step itself, so the address stays good when the list grows.
    renders_.push_back(std::make_unique<host_mtl_render_encoder>(this, step.get()));
    steps_.push_back(std::move(step));
    encoding_ = true;
    return renders_.back().get();
}

host_mtl_blit_encoder* host_mtl_command_buffer::blit_encoder() {
    host_mtl_device* d = device();
    if (status() != host_mtl_status::not_committed) {
        d->misuse("an encoder on the committed command buffer %u", id());
        return nullptr;
    }
    if (encoding_) {
        d->misuse("a second encoder while one is open on command buffer %u", id());
        return nullptr;
    }
    if (d->refused(host_mtl_kind::blit_encoder)) return nullptr;
    // The step's render flag stays false, which makes run treat it as a list of blits.
    auto step = std::make_unique<host_mtl_step>();
    blits_.push_back(std::make_unique<host_mtl_blit_encoder>(this, step.get()));
    steps_.push_back(std::move(step));
    encoding_ = true;
    return blits_.back().get();
}

// Handlers run in the order added, on the queue's worker thread and before the waiters wake. A
// handler must not wait for its own buffer: the thread that would wake it is the one running the
// handler.
void host_mtl_command_buffer::add_completed_handler(std::function<void(host_mtl_command_buffer*)> handler) {
    if (status() != host_mtl_status::not_committed) {
        device()->misuse("a completion handler added to the committed command buffer %u", id());
        return;
    }
    handlers_.push_back(std::move(handler));
}

void host_mtl_command_buffer::commit() {
    if (status() != host_mtl_status::not_committed) {
        device()->misuse("command buffer %u committed twice", id());
        return;
    }
    if (encoding_) device()->misuse("command buffer %u committed with an encoder open", id());
    // Whether an injected failure hits this buffer is settled at commit, so the count follows the
    // order of commits.
    fail_ = device()->take_failure();
    host_mtl_retain(this);  // the queue's, until completion
    status_.store(host_mtl_status::committed, std::memory_order_release);
    // This comes last. The worker may run the buffer and release the queue's reference before
    // enqueue returns, so the reference and status have to be in place.
    queue_->enqueue(this);
}

void host_mtl_command_buffer::wait_until_completed() {
    if (status() == host_mtl_status::not_committed) {
        device()->misuse("a wait on the uncommitted command buffer %u", id());
        return;
    }
    std::unique_lock<std::mutex> lock(done_mu_);
    // Waits for done_ and not for the status, because the status already reads completed while the
    // handlers are still running.
    done_cv_.wait(lock, [&] { return done_; });
}

namespace {

// Repeats one texel over level 0. A value shorter than the format's texel leaves the remaining
// bytes of each texel untouched.
void fill(host_mtl_texture* t, const uint8_t* texel, size_t bytes) {
    host_mtl_bytes& d = t->level_data(0);
    const size_t bpp = host_mtl_format_bytes(t->format());
    if (bytes < bpp) {
        for (size_t i = 0; i + bpp <= d.size(); i += bpp) memcpy(&d[i], texel, bytes);
        return;
    }
    // A run of whole texels copied at a time: a load action clears a
    // drawable-sized attachment every frame.
    uint8_t run[4096];
    // 4096 is a multiple of 1, 2, 4 and 8, so the run holds whole texels and each copy starts on a
    // texel boundary. The last copy is cut to what is left.
    for (size_t i = 0; i + bpp <= sizeof run; i += bpp) memcpy(run + i, texel, bpp);
    const size_t end = d.size() - d.size() % bpp;
    for (size_t i = 0; i < end; i += sizeof run) memcpy(&d[i], run, std::min(sizeof run, end - i));
}

void fill_color(host_mtl_texture* t, const float c[4]) {
    uint8_t px[4];
    pack_color(t->format(), c, px);
    if (t->format() == host_mtl_format::rg8 || t->format() == host_mtl_format::r8) {
        px[0] = unorm8(c[0]), px[1] = unorm8(c[1]);
    }
    fill(t, px, 4);
}

// Overwrites contents that a load or store action gave up, so code that still relies on them shows
// a wrong colour instead of plausible leftovers.
void fill_poison(host_mtl_texture* t) {
    const float c[4] = {k_host_mtl_poison[0] / 255.0f, k_host_mtl_poison[1] / 255.0f, k_host_mtl_poison[2] / 255.0f,
                        k_host_mtl_poison[3] / 255.0f};
    fill_color(t, c);
}

// Writes the first four bytes of each 8-byte pixel and leaves the stencil byte alone, since depth
// and stencil have load actions of their own. fill_stencil does the reverse.
void fill_depth(host_mtl_texture* t, float depth) {
    host_mtl_bytes& d = t->level_data(0);
    for (size_t i = 0; i + 8 <= d.size(); i += 8) memcpy(&d[i], &depth, 4);
}

void fill_stencil(host_mtl_texture* t, uint8_t s) {
    host_mtl_bytes& d = t->level_data(0);
    for (size_t i = 0; i + 8 <= d.size(); i += 8) d[i + 4] = s;
}

struct rect {
    int x0, y0, x1, y1;
};

// Pixels a full-screen triangle covers: the viewport inside the scissor and
// the attachment.
rect covered(const host_mtl_step::draw_exec& e, uint32_t width, uint32_t height) {
    // A pixel counts when its centre is inside the viewport. A left edge at 10.5 gives 10, whose
    // centre lies on the edge, and 10.6 gives 11. The right side is exclusive: x 0 and width 4
    // give ceil(3.5) = 4, so pixels 0 to 3.
    rect r{int(std::ceil(e.viewport[0] - 0.5)), int(std::ceil(e.viewport[1] - 0.5)),
           int(std::ceil(e.viewport[0] + e.viewport[2] - 0.5)), int(std::ceil(e.viewport[1] + e.viewport[3] - 0.5))};
    if (e.scissor_set) {
        r.x0 = std::max(r.x0, int(e.scissor[0])), r.y0 = std::max(r.y0, int(e.scissor[1]));
        r.x1 = std::min(r.x1, int(e.scissor[0] + e.scissor[2])),
        r.y1 = std::min(r.y1, int(e.scissor[1] + e.scissor[3]));
    }
    r.x0 = std::max(r.x0, 0), r.y0 = std::max(r.y0, 0);
    r.x1 = std::min(r.x1, int(width)), r.y1 = std::min(r.y1, int(height));
    // The result may be empty, with an end at or before its start. The pixel loops then do
    // nothing.
    return r;
}

// One utility draw over the pixels of a rectangle, as plain values.
struct pixel_job {
    int x0, y0, x1, y1;
    double viewport[4];
    // The colour attachment (null: none written), its texel size and row
    // length in texels, which bytes of a texel the mask writes.
    uint8_t* color;
    host_mtl_format color_format;
    size_t color_bpp, color_width;
    // Indexed by byte position in memory, not by channel, so it can be applied directly to a
    // packed texel.
    bool write[4];
    // A clear's colour and depth; the depth-stencil attachment (null: none
    // tested), its state and the stencil reference.
    float clear[4], depth;
    uint8_t* zs;
    size_t zs_width;
    host_mtl_depth_stencil_desc ds;
    uint8_t ref;
    // A blit's texture (null: a clear), its size and filter.
    const uint8_t* source;
    host_mtl_format source_format;
    size_t source_bpp;
    int source_w, source_h;
    bool nearest;
};

// Goes through the rectangle row by row. Each pixel gets its colour, then the stencil and depth
// tests, then the masked write.
HOST_MTL_PIXELS void draw_pixels(const pixel_job& j) {
    // When all four bytes are written, one 4-byte copy replaces the test of each byte.
    const bool whole = j.color_bpp == 4 && j.write[0] && j.write[1] && j.write[2] && j.write[3];
    uint8_t px[4] = {0, 0, 0, 0};
    float color[4] = {j.clear[0], j.clear[1], j.clear[2], j.clear[3]};
    // A clear has one colour, so it is packed once before the loops. A blit packs again for each
    // pixel.
    if (j.color && !j.source) pack_color(j.color_format, color, px);
    const int sw = j.source_w, sh = j.source_h;
    for (int y = j.y0; y < j.y1; y++) {
        // The blit's texture rows for this row of pixels, clamped to its edge.
        int r0 = 0, r1 = 0;
        float fy = 0;
        if (j.source) {
            // The pixel centre as a fraction of the viewport. With y 0 and height 4, pixel row 1
            // gives 1.5 / 4 = 0.375; in a texture of 2 rows, nearest takes floor(0.75) = 0.
            const double v = (y + 0.5 - j.viewport[1]) / j.viewport[3];
            if (j.nearest) {
                r0 = r1 = clamp_to(int(std::floor(v * sh)), 0, sh - 1);
            } else {
                // Texel centres lie at halves, hence the 0.5. For the same row, ty is 0.25, so
                // rows 0 and 1 mix with weight 0.25 on the lower. For pixel row 0, ty is -0.25,
                // top is -1, and both rows clamp to 0.
                const double ty = v * sh - 0.5;
                const int top = int(std::floor(ty));
                fy = float(ty - top);
                r0 = clamp_to(top, 0, sh - 1), r1 = clamp_to(top + 1, 0, sh - 1);
            }
        }
        // Rows of the source are tightly packed, so a row starts at its number times the width and
        // the texel size.
        const uint8_t* const row0 = j.source ? j.source + size_t(r0) * sw * j.source_bpp : nullptr;
        const uint8_t* const row1 = j.source ? j.source + size_t(r1) * sw * j.source_bpp : nullptr;
        uint8_t* const out = j.color ? j.color + size_t(y) * j.color_width * j.color_bpp : nullptr;
        for (int x = j.x0; x < j.x1; x++) {
            if (j.source) {
                const double u = (x + 0.5 - j.viewport[0]) / j.viewport[2];
                if (j.nearest) {
                    const int c0 = clamp_to(int(std::floor(u * sw)), 0, sw - 1);
                    texel_color(j.source_format, row0 + size_t(c0) * j.source_bpp, color);
                } else {
                    // The same mapping for columns. The weight is taken before clamping, which at
                    // an edge mixes a texel with itself.
                    const double tx = u * sw - 0.5;
                    const int left = int(std::floor(tx));
                    const float fx = float(tx - left);
                    const size_t c0 = size_t(clamp_to(left, 0, sw - 1)) * j.source_bpp,
                                 c1 = size_t(clamp_to(left + 1, 0, sw - 1)) * j.source_bpp;
                    float a[4], b[4], c[4], e[4];
                    texel_color(j.source_format, row0 + c0, a), texel_color(j.source_format, row0 + c1, b);
                    texel_color(j.source_format, row1 + c0, c), texel_color(j.source_format, row1 + c1, e);
                    for (int i = 0; i < 4; i++) {
                        // Mixes left and right in both rows, then the two results from top to
                        // bottom.
                        const float top = a[i] + (b[i] - a[i]) * fx, bottom = c[i] + (e[i] - c[i]) * fx;
                        color[i] = top + (bottom - top) * fy;
                    }
                }
                // The blit writes an opaque alpha whatever the source holds.
                color[3] = 1;
                if (j.color) pack_color(j.color_format, color, px);
            }
            bool pass = true;
            // The tests come after the colour has been computed, and the order has no effect on
            // the result. Without a depth-stencil attachment in the job, the pixel passes.
            if (j.zs) {
                uint8_t* zp = j.zs + (size_t(y) * j.zs_width + x) * 8;
                float stored;
                memcpy(&stored, zp, 4);
                bool stencil_pass = true;
                const host_mtl_stencil_desc& f = j.ds.front;
                // The read mask applies to the reference and the stored value alike. Only the
                // front-face state is consulted.
                if (j.ds.stencil) stencil_pass = compare(f.compare, j.ref & f.read_mask, zp[4] & f.read_mask);
                const bool depth_pass = compare(j.ds.depth_compare, j.depth, stored);
                if (j.ds.stencil) {
                    // A failed stencil test picks fail, even if depth would fail as well.
                    // Otherwise the depth test chooses between depth_fail and pass.
                    const host_mtl_stencil_op op = !stencil_pass ? f.fail : !depth_pass ? f.depth_fail : f.pass;
                    const uint8_t nv = stencil_apply(op, zp[4], j.ref);
                    // Only the bits in the write mask change: a stored 0x30 and a new 0x05 under
                    // mask 0x0F give 0x35.
                    zp[4] = uint8_t((zp[4] & ~f.write_mask) | (nv & f.write_mask));
                }
                pass = stencil_pass && depth_pass;
                // Depth is written only when both tests pass, whereas the stencil above may
                // already have changed for a pixel that failed.
                if (pass && j.ds.depth_write) memcpy(zp, &j.depth, 4);
            }
            if (!pass || !j.color) continue;
            uint8_t* const cp = out + size_t(x) * j.color_bpp;
            if (whole) {
                memcpy(cp, px, 4);
            } else {
                for (size_t i = 0; i < j.color_bpp; i++)
                    if (j.write[i]) cp[i] = px[i];
            }
        }
    }
}

// The thread checker's view of a draw's memory: the texture it samples,
// read whole, and the pixels of the colour attachment it covers, written.
// The depth and stencil are private storage that only the queue's worker
// touches (the debug layer faults a CPU access to it).
void declare_pixels(const pixel_job& j, host_mtl_texture* source) {
#if defined(VLYN_HOST_METAL_TSAN)
    if (source) __tsan_read_range(source->level_data(0).data(), source->level_data(0).size());
    // The guard matters because the length is unsigned: an inverted rectangle would turn into an
    // enormous range.
    if (j.color && j.x1 > j.x0)
        for (int y = j.y0; y < j.y1; y++)
            __tsan_write_range(j.color + (size_t(y) * j.color_width + j.x0) * j.color_bpp,
                               size_t(j.x1 - j.x0) * j.color_bpp);
#else
    (void)j, (void)source;
#endif
}

// Turns a recorded draw into plain values for draw_pixels, taking the attachments from the pass
// and the rest from the snapshot.
void run_draw(const host_mtl_step& step, const host_mtl_step::draw_exec& e) {
    host_mtl_texture* c = step.pass.color.texture;
    host_mtl_texture* z = step.pass.depth.texture ? step.pass.depth.texture : step.pass.stencil.texture;
    host_mtl_texture* first = c ? c : z;
    const rect r = covered(e, first->width(), first->height());
    const host_mtl_pipeline_desc& p = e.pipeline->desc();
    pixel_job j{};
    j.x0 = r.x0, j.y0 = r.y0, j.x1 = r.x1, j.y1 = r.y1;
    memcpy(j.viewport, e.viewport, sizeof j.viewport);
    // A pass without colour, or a pipeline with no colour format, leaves the colour pointer null.
    // The draw then touches depth and stencil at most.
    const bool colour = c && p.color != host_mtl_format::invalid;
    if (colour) {
        j.color = c->level_data(0).data();
        j.color_format = c->format();
        j.color_bpp = host_mtl_format_bytes(c->format()), j.color_width = c->width();
        // The channels of the mask in the format's memory order.
        const uint8_t m = p.write_mask;
        j.write[0] = m & k_host_mtl_write_red, j.write[1] = m & k_host_mtl_write_green;
        j.write[2] = m & k_host_mtl_write_blue, j.write[3] = m & k_host_mtl_write_alpha;
        // In bgra8 blue comes first in memory, so the red flag belongs to byte 2 and the blue flag
        // to byte 0.
        if (c->format() == host_mtl_format::bgra8) std::swap(j.write[0], j.write[2]);
    }
    j.clear[3] = 1;
    // A blit sets no depth-stencil pointer, so it is not tested against that attachment and does
    // not change it.
    if (e.blit) {
        j.source = e.texture->level_data(0).data();
        j.source_format = e.texture->format();
        j.source_bpp = host_mtl_format_bytes(e.texture->format());
        j.source_w = int(e.texture->width()), j.source_h = int(e.texture->height());
        const host_mtl_sampler_desc& s = e.sampler->desc();
        // Nearest sampling is used only when both filters ask for it. If either is linear, the
        // draw filters.
        j.nearest = s.mag == host_mtl_filter::nearest && s.min == host_mtl_filter::nearest;
    } else {
        // Four floats of colour, then the depth at byte 16. The encoder's draw has already made
        // sure that at least 20 bytes are there.
        memcpy(j.clear, e.bytes.data(), 16);
        memcpy(&j.depth, e.bytes.data() + 16, 4);
        j.depth = std::clamp(j.depth, 0.0f, 1.0f);
        if (z) {
            j.zs = z->level_data(0).data(), j.zs_width = z->width();
            // With no state object bound, a default-built description decides the tests.
            j.ds = e.depth_stencil ? e.depth_stencil->desc() : host_mtl_depth_stencil_desc{};
            j.ref = uint8_t(e.stencil_ref);
        }
    }
    // Told before the pixels are drawn, because the loops themselves are hidden from the thread
    // checker.
    declare_pixels(j, e.blit ? e.texture : nullptr);
    draw_pixels(j);
}

// Assigns the whole byte array, so both textures need the same shape. It also serves as the
// resolve: multisample textures store one value per pixel, which leaves nothing to average.
void copy_level0(host_mtl_texture* from, host_mtl_texture* to) { to->level_data(0) = from->level_data(0); }

// Builds each level from the one before it, so the levels must be made in ascending order. Bytes
// are averaged singly, which suits the 8-bit colour formats that generate_mipmaps lets through.
void mipmaps(host_mtl_texture* t) {
    const size_t bpp = host_mtl_format_bytes(t->format());
    for (uint32_t l = 1; l < t->levels(); l++) {
        const uint32_t pw = t->level_width(l - 1), ph = t->level_height(l - 1);
        const uint32_t w = t->level_width(l), h = t->level_height(l);
        const host_mtl_bytes& s = t->level_data(l - 1);
        host_mtl_bytes& d = t->level_data(l);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                for (size_t i = 0; i < bpp; i++) {
                    // The clamp covers a side that is already 1: with pw = 1 both columns are 0
                    // and the texel counts twice. With pw = 5 the new width is 2, and columns 0 to
                    // 3 are read.
                    const uint32_t xa = std::min(2 * x, pw - 1), xb = std::min(2 * x + 1, pw - 1);
                    const uint32_t ya = std::min(2 * y, ph - 1), yb = std::min(2 * y + 1, ph - 1);
                    const unsigned sum = s[(ya * pw + xa) * bpp + i] + s[(ya * pw + xb) * bpp + i] +
                                         s[(yb * pw + xa) * bpp + i] + s[(yb * pw + xb) * bpp + i];
                    // Adding 2 rounds to the nearest value: 1, 2, 3 and 4 sum to 10, and 12 / 4
                    // gives 3 where plain division would give 2.
                    d[(y * w + x) * bpp + i] = uint8_t((sum + 2) / 4);
                }
    }
}

// Applies the load actions, runs the draws, applies the store actions and then, while recording,
// writes the log entry.
void run_pass(host_mtl_device* dev, const host_mtl_step& step, uint64_t serial) {
    const host_mtl_pass_desc& p = step.pass;
    host_mtl_texture* c = p.color.texture;
    if (c) {
        // A load action other than these two leaves the attachment's contents as they are.
        if (p.color.load == host_mtl_load::clear) fill_color(c, p.color.clear);
        if (p.color.load == host_mtl_load::dont_care) fill_poison(c);
    }
    if (p.depth.texture) {
        if (p.depth.load == host_mtl_load::clear) fill_depth(p.depth.texture, float(p.depth.clear));
        if (p.depth.load == host_mtl_load::dont_care) fill_depth(p.depth.texture, k_host_mtl_poison_depth);
    }
    if (p.stencil.texture) {
        if (p.stencil.load == host_mtl_load::clear) fill_stencil(p.stencil.texture, uint8_t(p.stencil.clear));
        if (p.stencil.load == host_mtl_load::dont_care) fill_stencil(p.stencil.texture, 0xA5);
    }
    for (const host_mtl_step::draw_exec& e : step.draws) run_draw(step, e);
    if (c) {
        // The copy must precede the poisoning below. A plain resolve gives up the multisample
        // contents afterwards, while store_and_resolve keeps them.
        if (p.color.store == host_mtl_store::resolve || p.color.store == host_mtl_store::store_and_resolve)
            copy_level0(c, p.color.resolve);
        if (p.color.store == host_mtl_store::resolve || p.color.store == host_mtl_store::dont_care) fill_poison(c);
    }
    if (p.depth.texture && p.depth.store == host_mtl_store::dont_care)
        fill_depth(p.depth.texture, k_host_mtl_poison_depth);
    if (!dev->recording()) return;
    host_mtl_pass_log log;
    // At least one attachment exists, since render_encoder refuses a pass without any.
    host_mtl_texture* first = c ? c : p.depth.texture ? p.depth.texture : p.stencil.texture;
    log.buffer = serial;
    log.color = c ? c->id() : 0;
    log.resolve = p.color.resolve ? p.color.resolve->id() : 0;
    log.depth = p.depth.texture ? p.depth.texture->id() : 0;
    log.width = first->width(), log.height = first->height(), log.samples = first->samples();
    log.color_load = p.color.load, log.depth_load = p.depth.load, log.stencil_load = p.stencil.load;
    log.color_store = p.color.store;
    memcpy(log.clear_color, p.color.clear, sizeof log.clear_color);
    log.clear_depth = p.depth.clear, log.clear_stencil = p.stencil.clear;
    // The lists are copied, so the log stays valid after the command buffer and its steps are
    // gone.
    log.commands = step.commands;
    log.bytes = step.bytes;
    log.indices = step.indices;
    dev->log_pass(std::move(log));
}

// Runs the operations in the order they were encoded, so a later one sees the results of an
// earlier one.
void run_blits(host_mtl_device* dev, const host_mtl_step& step) {
    for (const host_mtl_step::blit_op& b : step.blits) {
        char line[160];
        if (b.op == 0) {
            copy_level0(b.source, b.destination);
            snprintf(line, sizeof line, "copy texture %u to texture %u", b.source->id(), b.destination->id());
        } else if (b.op == 1) {
            const size_t bpp = host_mtl_format_bytes(b.source->format());
            const host_mtl_bytes& s = b.source->level_data(0);
            uint8_t* d = b.buffer->bytes();
            // Copies the rectangle row by row. Bytes between the end of a row and the next stride
            // are left as they were.
            for (uint32_t r = 0; r < b.height; r++)
                memcpy(d + b.offset + r * b.bytes_per_row, &s[((b.y + r) * size_t(b.source->width()) + b.x) * bpp],
                       b.width * bpp);
            snprintf(line, sizeof line, "copy texture %u (%u, %u) %ux%u to buffer %u at %zu, rows of %zu",
                     b.source->id(), b.x, b.y, b.width, b.height, b.buffer->id(), b.offset, b.bytes_per_row);
        } else {
            mipmaps(b.source);
            snprintf(line, sizeof line, "mipmaps of texture %u (%u levels)", b.source->id(), b.source->levels());
        }
        if (dev->recording()) dev->log_blit(line);
    }
}

}  // namespace

// Called on the queue's worker thread without the queue's lock, so handlers may commit more work.
void host_mtl_command_buffer::run() {
    gpu_start_ = gpu_seconds();
    // A buffer chosen to fail runs none of its steps, yet it still gets times, a final status and
    // its handlers, so the caller's error path is exercised in full.
    if (fail_) {
        error_ = "the stand-in failed this command buffer as the test asked";
    } else {
        for (const auto& s : steps_) {
            if (s->render)
                run_pass(device(), *s, serial_);
            else
                run_blits(device(), *s);
        }
    }
    gpu_end_ = gpu_seconds();
    // Published before the handlers run, so that they can read the outcome.
    status_.store(fail_ ? host_mtl_status::error : host_mtl_status::completed, std::memory_order_release);
    for (auto& h : handlers_) h(this);
    // Destroys the handlers now, which frees what they captured without waiting for the last
    // release of the buffer.
    handlers_.clear();
    drop();  // what the steps named
}

// Separate from run so that the worker can count the buffer as completed in between.
void host_mtl_command_buffer::finish() {
    {
        std::lock_guard<std::mutex> lock(done_mu_);
        // Set under the mutex, so a waiter cannot check the flag, miss the change and then sleep
        // through the notification.
        done_ = true;
    }
    // The object is still alive after the unlock, because the worker gives up the queue's
    // reference only after this call.
    done_cv_.notify_all();
}

host_mtl_render_encoder::host_mtl_render_encoder(host_mtl_command_buffer* buffer, host_mtl_step* step)
    : buffer_(buffer), step_(step) {}

// Setters and draws ask this first. After the end it reports the call by name, and the caller
// returns without changing any state.
bool host_mtl_render_encoder::usable(const char* call) {
    if (!ended_) return true;
    buffer_->device()->misuse("%s on an encoder after its end", call);
    return false;
}

// Null is accepted, as it means unbinding. A live object gets held by the command buffer; a
// released one is reported and the call dropped.
bool host_mtl_render_encoder::named(host_mtl_object* object, const char* call) {
    if (!object) return true;
    if (!object->alive()) {
        buffer_->device()->misuse("%s names the released object %u", call, object->id());
        return false;
    }
    buffer_->hold(object);
    return true;
}

void host_mtl_render_encoder::note(const char* format, ...) {
    // Leaves before formatting, so encoding without a recording costs no text. Lines longer than
    // 191 characters are cut.
    if (!buffer_->device()->recording()) return;
    char line[192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    step_->commands.emplace_back(line);
}

// Differences between pipeline and pass are reported one by one, and the pipeline is bound all the
// same. A null pipeline is ignored without a report.
void host_mtl_render_encoder::set_pipeline(host_mtl_pipeline* p) {
    if (!usable("set_pipeline") || !p || !named(p, "set_pipeline")) return;
    const host_mtl_pass_desc& pass = step_->pass;
    host_mtl_texture* c = pass.color.texture;
    host_mtl_texture* z = pass.depth.texture ? pass.depth.texture : pass.stencil.texture;
    // z can be used without a test when there is no colour, since a pass has at least one
    // attachment.
    const uint32_t samples = c ? c->samples() : z->samples();
    const host_mtl_pipeline_desc& d = p->desc();
    host_mtl_device* dev = buffer_->device();
    if (d.samples != samples) dev->misuse("pipeline %u of %u samples in a pass of %u", p->id(), d.samples, samples);
    if ((c ? c->format() : host_mtl_format::invalid) != d.color)
        dev->misuse("pipeline %u's colour format differs from the pass", p->id());
    if ((pass.depth.texture ? host_mtl_format::depth32f_stencil8 : host_mtl_format::invalid) != d.depth)
        dev->misuse("pipeline %u's depth format differs from the pass", p->id());
    if ((pass.stencil.texture ? host_mtl_format::depth32f_stencil8 : host_mtl_format::invalid) != d.stencil)
        dev->misuse("pipeline %u's stencil format differs from the pass", p->id());
    pipeline_ = p;
    note("pipeline %u", p->id());
}

void host_mtl_render_encoder::set_depth_stencil(host_mtl_depth_stencil* s) {
    if (!usable("set_depth_stencil") || !named(s, "set_depth_stencil")) return;
    depth_stencil_ = s;
    note("depth_stencil %u", s ? s->id() : 0);
}

// Culling, winding, depth clip and depth bias reach only the log. A recorded draw carries none of
// them, so they do not affect the pixels.
void host_mtl_render_encoder::set_cull(host_mtl_cull mode) {
    if (!usable("set_cull")) return;
    static const char* const k[] = {"none", "front", "back"};
    note("cull %s", k[size_t(mode)]);
}

void host_mtl_render_encoder::set_winding(host_mtl_winding w) {
    if (!usable("set_winding")) return;
    note("winding %s", w == host_mtl_winding::clockwise ? "cw" : "ccw");
}

void host_mtl_render_encoder::set_depth_clip(host_mtl_depth_clip mode) {
    if (!usable("set_depth_clip")) return;
    note("depth_clip %s", mode == host_mtl_depth_clip::clamp ? "clamp" : "clip");
}

void host_mtl_render_encoder::set_depth_bias(float bias, float slope, float clamp) {
    if (!usable("set_depth_bias")) return;
    note("depth_bias %g %g %g", bias, slope, clamp);
}

void host_mtl_render_encoder::set_stencil_reference(uint32_t reference) {
    if (!usable("set_stencil_reference")) return;
    stencil_ref_ = reference;
    note("stencil_ref %u", reference);
}

// A rectangle beyond the attachment is reported and the previous scissor stays in force.
void host_mtl_render_encoder::set_scissor(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    if (!usable("set_scissor")) return;
    host_mtl_texture* t = step_->pass.color.texture ? step_->pass.color.texture : step_->pass.depth.texture;
    if (t && (uint64_t(x) + width > t->width() || uint64_t(y) + height > t->height())) {
        buffer_->device()->misuse("scissor (%u, %u) %ux%u outside the %ux%u attachment", x, y, width, height,
                                  t->width(), t->height());
        return;
    }
    scissor_set_ = true;
    scissor_[0] = x, scissor_[1] = y, scissor_[2] = width, scissor_[3] = height;
    note("scissor %u %u %u %u", x, y, width, height);
}

void host_mtl_render_encoder::set_viewport(double x, double y, double width, double height, double near, double far) {
    if (!usable("set_viewport")) return;
    const double v[6] = {x, y, width, height, near, far};
    // All six values travel with a draw, but pixel_job takes only the first four, so near and far
    // do not change the result.
    memcpy(viewport_, v, sizeof v);
    note("viewport %g %g %g %g %g %g", x, y, width, height, near, far);
}

// A misaligned or excessive offset is reported but still recorded in the slot; an index beyond the
// limit changes nothing.
void host_mtl_render_encoder::set_vertex_buffer(host_mtl_buffer* b, size_t offset, uint32_t index) {
    if (!usable("set_vertex_buffer") || !named(b, "set_vertex_buffer")) return;
    host_mtl_device* dev = buffer_->device();
    if (index >= k_host_msl_buffers) return dev->misuse("vertex buffer index %u beyond the limit", index);
    if (offset % 4 != 0) dev->misuse("vertex buffer offset %zu is not 4-byte aligned", offset);
    if (b && offset > b->length()) dev->misuse("vertex buffer offset %zu beyond its %zu bytes", offset, b->length());
    // The slot keeps only whether something is bound and how many bytes follow the offset: 256
    // bytes at offset 64 leave 192. check_stage compares that with the size the shader declares.
    vertex_buffers_[index] = {b != nullptr, b && offset <= b->length() ? b->length() - offset : 0};
    note("vertex_buffer %u %u @%zu", index, b ? b->id() : 0, offset);
}

void host_mtl_render_encoder::set_vertex_bytes(const void* bytes, size_t length, uint32_t index) {
    if (!usable("set_vertex_bytes")) return;
    // Inline data is limited to 4096 bytes, as in Metal.
    if (!bytes || length > 4096 || index >= k_host_msl_buffers) {
        buffer_->device()->misuse("vertex bytes of %zu at index %u", length, index);
        return;
    }
    // For the vertex stage the length is enough, because no executed draw reads these bytes. The
    // contents are copied only for the log.
    vertex_buffers_[index] = {true, length};
    record_bytes(bytes, length);
    note("vertex_bytes %u %zu", index, length);
}

void host_mtl_render_encoder::set_fragment_buffer(host_mtl_buffer* b, size_t offset, uint32_t index) {
    if (!usable("set_fragment_buffer") || !named(b, "set_fragment_buffer")) return;
    host_mtl_device* dev = buffer_->device();
    if (index >= k_host_msl_buffers) return dev->misuse("fragment buffer index %u beyond the limit", index);
    if (offset % 4 != 0) dev->misuse("fragment buffer offset %zu is not 4-byte aligned", offset);
    if (b && offset > b->length()) dev->misuse("fragment buffer offset %zu beyond its %zu bytes", offset, b->length());
    // The same bookkeeping as for vertex buffers: what remains after the offset, or 0 when the
    // offset lies beyond the end.
    fragment_buffers_[index] = {b != nullptr, b && offset <= b->length() ? b->length() - offset : 0};
    // The executed clear reads inline bytes only.
    if (index == 0) fragment_bytes_.clear();
    note("fragment_buffer %u %u @%zu", index, b ? b->id() : 0, offset);
}

void host_mtl_render_encoder::set_fragment_bytes(const void* bytes, size_t length, uint32_t index) {
    if (!usable("set_fragment_bytes")) return;
    if (!bytes || length > 4096 || index >= k_host_msl_buffers) {
        buffer_->device()->misuse("fragment bytes of %zu at index %u", length, index);
        return;
    }
    // Slot 0 is copied in full, as the clear takes its colour and depth from it. The caller's
    // memory may go once the call returns.
    if (index == 0)
        fragment_bytes_.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    fragment_buffers_[index] = {true, length};
    record_bytes(bytes, length);
    note("fragment_bytes %u %zu", index, length);
}

void host_mtl_render_encoder::set_fragment_texture(host_mtl_texture* t, uint32_t index) {
    if (!usable("set_fragment_texture") || !named(t, "set_fragment_texture")) return;
    if (index >= k_host_msl_textures)
        return buffer_->device()->misuse("fragment texture index %u beyond the limit", index);
    // Kept without looking at its format or usage; check_stage does that at draw time, when the
    // shader's declaration is known.
    fragment_textures_[index] = t;
    note("fragment_texture %u %u", index, t ? t->id() : 0);
}

void host_mtl_render_encoder::set_fragment_sampler(host_mtl_sampler* s, uint32_t index) {
    if (!usable("set_fragment_sampler") || !named(s, "set_fragment_sampler")) return;
    if (index >= k_host_msl_samplers)
        return buffer_->device()->misuse("fragment sampler index %u beyond the limit", index);
    fragment_samplers_[index] = s;
    note("fragment_sampler %u %u", index, s ? s->id() : 0);
}

// Checks the bindings, logs the draw and then queues pixels only for the two utility programs.
void host_mtl_render_encoder::draw(host_mtl_primitive primitive, uint32_t start, uint32_t count) {
    if (!usable("draw")) return;
    host_mtl_device* dev = buffer_->device();
    if (!pipeline_) {
        dev->misuse("a draw without a pipeline");
        return;
    }
    if (!check_bindings("draw")) return;
    // Noted before the filter below, so a draw that changes no pixels still shows up in the log.
    note("draw %s %u %u", primitive_name(primitive), start, count);
    // The utility programs are recognised by their function names. Renaming them in the shader
    // source without changing this would turn the clear and blit into draws that do nothing.
    const bool clear = pipeline_->vertex_name() == "nv_clear_v" && pipeline_->fragment_name() == "nv_clear_f";
    const bool blit = pipeline_->vertex_name() == "nv_blit_v" && pipeline_->fragment_name() == "nv_blit_f";
    // Any other program, primitive or a count under three ends here, checked but not executed.
    if ((!clear && !blit) || primitive != host_mtl_primitive::triangle || count < 3) return;
    // 16 bytes of colour and 4 of depth, which run_draw copies without looking at the length
    // again.
    if (clear && fragment_bytes_.size() < 20) {
        dev->misuse("the clear reads 20 bytes of fragment buffer 0, which holds %zu", fragment_bytes_.size());
        return;
    }
    host_mtl_texture* const texture0 = fragment_textures_[0];
    host_mtl_sampler* const sampler0 = fragment_samplers_[0];
    // draw_pixels dereferences this texture and run_draw this sampler, so both are required now,
    // while the encoder can still name the fault.
    if (blit && (!texture0 || !sampler0 || !is_color(texture0->format()) || texture0->samples() != 1)) {
        dev->misuse("the blit without a single-sample colour texture and sampler at index 0");
        return;
    }
    // The values are given by position, so this list must follow the order of the fields in
    // draw_exec.
    host_mtl_step::draw_exec e{blit,
                               pipeline_,
                               depth_stencil_,
                               stencil_ref_,
                               scissor_set_,
                               {scissor_[0], scissor_[1], scissor_[2], scissor_[3]},
                               {viewport_[0], viewport_[1], viewport_[2], viewport_[3], viewport_[4], viewport_[5]},
                               clear ? fragment_bytes_ : std::vector<uint8_t>{},
                               texture0,
                               sampler0};
    step_->draws.push_back(std::move(e));
}

// Checks and logs an indexed draw but does not queue pixels. The index data is read while
// encoding, so it must be in the buffer by this call.
void host_mtl_render_encoder::draw_indexed(host_mtl_primitive primitive, uint32_t count, bool index32,
                                           host_mtl_buffer* indices, size_t offset) {
    if (!usable("draw_indexed") || !named(indices, "draw_indexed")) return;
    host_mtl_device* dev = buffer_->device();
    if (!pipeline_) return dev->misuse("a draw without a pipeline");
    if (!indices) return dev->misuse("an indexed draw without indices");
    if (offset % 4 != 0) dev->misuse("index buffer offset %zu is not 4-byte aligned", offset);
    const uint64_t size = index32 ? 4 : 2;
    // The sum is 64 bits wide. Six 16-bit indices at offset 4 need 4 + 12 = 16 bytes.
    if (offset + uint64_t(count) * size > indices->length()) {
        dev->misuse("an indexed draw reading beyond the %zu bytes of buffer %u", indices->length(), indices->id());
        return;
    }
    if (!check_bindings("draw_indexed")) return;
    note("draw_indexed %s %u %s %u @%zu", primitive_name(primitive), count, index32 ? "u32" : "u16", indices->id(),
         offset);
    // Every index must name a vertex whose first float lies in what vertex
    // buffer 0 leaves readable.
    const uint8_t* at = indices->bytes() + offset;
    uint32_t top = 0;
    std::vector<uint32_t> seen;
    if (dev->recording()) seen.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t v = 0;
        if (index32)
            memcpy(&v, at + size_t(i) * 4, 4);
        else {
            uint16_t h;
            // Read through memcpy, so the bytes need no particular alignment for the index type.
            memcpy(&h, at + size_t(i) * 2, 2);
            v = h;
        }
        top = std::max(top, v);
        if (dev->recording()) seen.push_back(v);
    }
    const size_t readable = vertex_buffers_[0].readable;
    // The vertex stride is not known here, so one float a vertex is the least that can be asked: a
    // highest index of 9 needs 40 bytes. An empty draw has no highest index and is skipped.
    if (count && (uint64_t(top) + 1) * 4 > readable)
        dev->misuse("index %u beyond the %zu bytes vertex buffer 0 leaves readable", top, readable);
    // While recording, each draw that gets here adds one list, even an empty one.
    if (dev->recording()) step_->indices.push_back(std::move(seen));
}

void host_mtl_render_encoder::record_bytes(const void* bytes, size_t length) {
    if (!buffer_->device()->recording()) return;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    step_->bytes.emplace_back(b, b + length);
}

bool host_mtl_render_encoder::check_bindings(const char* call) {
    // Both stages are checked before the results are combined. Calling them inside the && would
    // hide the fragment stage's faults behind a vertex fault.
    const bool v = check_stage(call, pipeline_->vertex_entry(), false);
    const bool f = check_stage(call, pipeline_->fragment_entry(), true);
    return v && f;
}

// What a function declares against what the encoder holds at each index.
bool host_mtl_render_encoder::check_stage(const char* call, const host_msl_entry& entry, bool fragment) {
    host_mtl_device* dev = buffer_->device();
    const char* stage = fragment ? "fragment" : "vertex";
    const host_mtl_pass_desc& pass = step_->pass;
    // The loop carries on after a fault, so one draw reports whatever is wrong with the stage.
    bool fine = true;
    for (const host_msl_argument& a : entry.arguments) {
        const char* what = a.name.c_str();
        const char* fn = entry.name.c_str();
        if (a.binding == host_msl_binding::buffer) {
            const buffer_slot& b = (fragment ? fragment_buffers_ : vertex_buffers_)[a.index];
            if (!b.bound) {
                dev->misuse("%s with %s: %s buffer %u (%s) is not bound", call, fn, stage, a.index, what);
                fine = false;
            } else if (b.readable < a.size) {
                dev->misuse("%s with %s: %s buffer %u (%s, %s) holds %zu bytes of its %llu", call, fn, stage, a.index,
                            what, a.type.c_str(), b.readable, (unsigned long long)a.size);
                fine = false;
            }
            continue;
        }
        if (!fragment) {
            // This encoder binds no vertex textures or samplers.
            dev->misuse("%s with %s: vertex %s %u (%s) is not bound", call, fn,
                        a.binding == host_msl_binding::texture ? "texture" : "sampler", a.index, what);
            fine = false;
            continue;
        }
        if (a.binding == host_msl_binding::sampler) {
            if (!fragment_samplers_[a.index]) {
                dev->misuse("%s with %s: fragment sampler %u (%s) is not bound", call, fn, a.index, what);
                fine = false;
            }
            continue;
        }
        host_mtl_texture* t = fragment_textures_[a.index];
        if (!t) {
            dev->misuse("%s with %s: fragment texture %u (%s) is not bound", call, fn, a.index, what);
            fine = false;
            continue;
        }
        const bool ms = t->desc().type == host_mtl_texture_type::tex2d_multisample;
        const bool depth = t->format() == host_mtl_format::depth32f_stencil8;
        const bool wants_ms =
            a.texture == host_msl_texture::tex2d_multisample || a.texture == host_msl_texture::depth2d_multisample;
        const bool wants_depth =
            a.texture == host_msl_texture::depth2d || a.texture == host_msl_texture::depth2d_multisample;
        const char* fault = nullptr;
        // Only the first fault that applies is named. The last one covers sampling a texture that
        // the same pass has as an attachment.
        if (ms != wants_ms || depth != wants_depth)
            fault = "is not of the declared type";
        else if (!(t->desc().usage & k_host_mtl_shader_read))
            fault = "has no shader-read usage";
        else if (t == pass.color.texture || t == pass.color.resolve || t == pass.depth.texture ||
                 t == pass.stencil.texture)
            fault = "is an attachment of this pass";
        if (fault) {
            dev->misuse("%s with %s: fragment texture %u (%s, %s): texture %u %s", call, fn, a.index, what,
                        a.type.c_str(), t->id(), fault);
            fine = false;
        }
    }
    return fine;
}

// Clears the buffer's encoding flag, which allows the next encoder to open and the commit to pass
// without a report.
void host_mtl_render_encoder::end() {
    if (!usable("end")) return;
    ended_ = true;
    buffer_->encoding_ = false;
}

host_mtl_blit_encoder::host_mtl_blit_encoder(host_mtl_command_buffer* buffer, host_mtl_step* step)
    : buffer_(buffer), step_(step) {}

bool host_mtl_blit_encoder::usable(const char* call) {
    if (!ended_) return true;
    buffer_->device()->misuse("%s on a blit encoder after its end", call);
    return false;
}

// Unlike the render encoder's check this rejects null, since a blit has no meaning without its
// objects.
bool host_mtl_blit_encoder::named(host_mtl_object* object, const char* call) {
    if (!object) {
        buffer_->device()->misuse("%s without its object", call);
        return false;
    }
    if (!object->alive()) {
        buffer_->device()->misuse("%s names the released object %u", call, object->id());
        return false;
    }
    buffer_->hold(object);
    return true;
}

// Takes whole textures and copies level 0, so size, format and sample count have to agree.
void host_mtl_blit_encoder::copy_texture(host_mtl_texture* s, host_mtl_texture* d) {
    if (!usable("copy_texture") || !named(s, "copy_texture") || !named(d, "copy_texture")) return;
    if (s->width() != d->width() || s->height() != d->height() || s->format() != d->format() ||
        s->samples() != d->samples())
        return buffer_->device()->misuse("a copy between textures %u and %u of different shapes", s->id(), d->id());
    step_->blits.push_back({0, s, d, nullptr, 0, 0, s->width(), s->height(), 0, 0});
}

void host_mtl_blit_encoder::copy_to_buffer(host_mtl_texture* s, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                           host_mtl_buffer* d, size_t offset, size_t bytes_per_row) {
    if (!usable("copy_to_buffer") || !named(s, "copy_to_buffer") || !named(d, "copy_to_buffer")) return;
    host_mtl_device* dev = buffer_->device();
    const size_t bpp = host_mtl_format_bytes(s->format());
    // Zero sizes are refused as well, which keeps height - 1 below from wrapping around.
    if (!is_color(s->format()) || s->samples() != 1 || uint64_t(x) + width > s->width() ||
        uint64_t(y) + height > s->height() || width == 0 || height == 0)
        return dev->misuse("a copy of a region outside texture %u", s->id());
    if (offset % 4 != 0) return dev->misuse("buffer offset %zu is not 4-byte aligned", offset);
    // The last row needs only its own pixels, not a full stride. A 10x3 rgba8 region with rows of
    // 64 bytes needs 64 * 2 + 40 = 168.
    if (bytes_per_row < width * bpp ||
        offset + uint64_t(bytes_per_row) * (height - 1) + uint64_t(width) * bpp > d->length())
        return dev->misuse("a copy beyond the %zu bytes of buffer %u", d->length(), d->id());
    step_->blits.push_back({1, s, nullptr, d, x, y, width, height, offset, bytes_per_row});
}

void host_mtl_blit_encoder::generate_mipmaps(host_mtl_texture* t) {
    if (!usable("generate_mipmaps") || !named(t, "generate_mipmaps")) return;
    if (!is_color(t->format()) || t->samples() != 1)
        return buffer_->device()->misuse("mipmaps of texture %u, which cannot have them made", t->id());
    // A texture with a single level is accepted, and the loop in mipmaps then has nothing to do.
    step_->blits.push_back({2, t, nullptr, nullptr, 0, 0, 0, 0, 0, 0});
}

void host_mtl_blit_encoder::end() {
    if (!usable("end")) return;
    ended_ = true;
    buffer_->encoding_ = false;
}

// The queue.

struct host_mtl_queue::state {
    // Guards the pending list, the flags and the counters.
    std::mutex mu;
    // work wakes the worker when there may be something to run, and idle wakes wait_idle after
    // each completed buffer.
    std::condition_variable work, idle;
    std::deque<host_mtl_command_buffer*> pending;
    bool paused = false, stop = false, running = false;
    // How many buffers the worker may still run while the queue is paused.
    int allowed = 0;
    // committed also numbers the buffers, starting at 1. The queue is idle when the two counts are
    // equal.
    uint64_t committed = 0, completed = 0;
    std::thread thread;
};

host_mtl_queue::host_mtl_queue(host_mtl_device* device) : host_mtl_object(device, host_mtl_kind::queue), s_(new state) {
    // s_ is made in the initialiser list, so it exists before the thread starts to use it.
    s_->thread = std::thread([this] {
        host_name_thread("mtl-queue");
        worker();
    });
}

host_mtl_queue::~host_mtl_queue() { drop(); }

// Stops the worker after it has run what is pending. It may be called repeatedly: after the first
// join the thread is no longer joinable. It must not be called from a completion handler, which
// runs on the thread being joined.
void host_mtl_queue::drop() {
    if (!s_ || !s_->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->stop = true;
        s_->paused = false;  // every committed buffer completes
    }
    s_->work.notify_all();
    s_->thread.join();
}

// An injected refusal gives null without a report, as a lack of resources would; only use of a
// released queue is misuse.
host_mtl_command_buffer* host_mtl_queue::command_buffer() {
    if (!alive()) {
        device()->misuse("a command buffer of the released queue %u", id());
        return nullptr;
    }
    if (device()->refused(host_mtl_kind::command_buffer)) return nullptr;
    return new host_mtl_command_buffer(device(), this);
}

void host_mtl_queue::enqueue(host_mtl_command_buffer* b) {
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        // Numbered under the same lock as the push, so the serials follow the order of execution.
        b->serial_ = ++s_->committed;
        s_->pending.push_back(b);
    }
    s_->work.notify_all();
}

// Holds the lock except while a buffer runs and while it is finished and released. One worker
// takes buffers from the front, so they run one at a time in commit order.
void host_mtl_queue::worker() {
    std::unique_lock<std::mutex> lock(s_->mu);
    for (;;) {
        // A stop wakes it at once. Otherwise it needs a pending buffer and either a running queue
        // or some allowance left.
        s_->work.wait(lock, [&] { return s_->stop || (!s_->pending.empty() && (!s_->paused || s_->allowed > 0)); });
        // A stop takes effect only when nothing is pending, so buffers committed earlier still
        // run.
        if (s_->pending.empty()) {
            if (s_->stop) return;
            continue;
        }
        host_mtl_command_buffer* b = s_->pending.front();
        s_->pending.pop_front();
        // The allowance is used up only while paused: after pause and allow(2), two buffers run
        // and the third stays pending.
        if (s_->paused) s_->allowed--;
        s_->running = true;
        // Unlocked so that other threads can commit or pause meanwhile, and so that handlers may
        // call into the queue.
        lock.unlock();
        b->run();
        lock.lock();
        s_->running = false;
        s_->completed++;
        s_->idle.notify_all();
        lock.unlock();
        // Counted before its waiters wake.
        b->finish();
        // Gives up the reference taken in commit. It follows finish, which still uses the buffer.
        host_mtl_release(b);
        lock.lock();
    }
}

// A buffer that is already running goes on to its end. Allowance left over from before is dropped.
void host_mtl_queue::pause() {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->paused = true;
    s_->allowed = 0;
}

void host_mtl_queue::resume() {
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->paused = false;
    }
    s_->work.notify_all();
}

// Adds to what is left, so calls accumulate. The number counts only while the queue is paused.
void host_mtl_queue::allow(int buffers) {
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->allowed += buffers;
    }
    s_->work.notify_all();
}

uint64_t host_mtl_queue::committed() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->committed;
}

uint64_t host_mtl_queue::completed() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->completed;
}

// Returns once the committed buffers have run, handlers included. On a paused queue with pending
// buffers it keeps waiting until another thread resumes the queue or allows them.
void host_mtl_queue::wait_idle() {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->idle.wait(lock, [&] { return s_->completed == s_->committed; });
}

// The device.

// The compile worker: a thread of the device's own, started at the first
// asynchronous compile, which drains what was asked before the device goes.
struct host_mtl_device::compile_worker {
    struct job {
        // A copy of the text, so the caller's string may go before the compile starts.
        std::string source;
        host_mtl_compile_options options;
        library_handler handler;
    };
    std::mutex mu;
    std::condition_variable work, idle;
    std::deque<job> jobs;
    // Counts the queued jobs and the one in progress, which has already left the list;
    // wait_compiles needs both.
    uint32_t pending = 0;
    bool held = false, stop = false;
    std::thread thread;
};

host_mtl_device::host_mtl_device(std::string name, const host_mtl_caps& caps)
    : name_(std::move(name)), caps_(caps), recording_(caps.record), worker_(new compile_worker) {
    // One sample is on offer whatever the capabilities say.
    caps_.sample_counts |= 1;
}

// Ends in stages: the compile worker drains its jobs, the queues finish their buffers, and then
// the remaining objects are deleted.
host_mtl_device::~host_mtl_device() {
    // The compiles asked for finish first, held or not: their handlers may
    // make pipelines of this device.
    {
        std::lock_guard<std::mutex> lock(worker_->mu);
        worker_->stop = true;
        worker_->held = false;
    }
    worker_->work.notify_all();
    if (worker_->thread.joinable()) worker_->thread.join();
    std::vector<host_mtl_object*> all;
    {
        // The queues are collected under the lock but dropped without it, because their workers
        // take the same mutex when they log, report or release.
        std::lock_guard<std::mutex> lock(mu_);
        for (host_mtl_object* o : objects_)
            if (o->kind() == host_mtl_kind::queue) all.push_back(o);
    }
    // Queues first: their workers finish what was committed (and let go of
    // the command buffers).
    for (host_mtl_object* o : all) static_cast<host_mtl_queue*>(o)->drop();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Gathers what is left, including released shells that were still kept.
        all.assign(objects_.begin(), objects_.end());
        objects_.clear();
    }
    // Deletes without looking at reference counts, so no object may be used after its device is
    // gone.
    for (host_mtl_object* o : all) delete o;
}

// The bits equal the counts, so a set of 7 offers 1, 2 and 4. The explicit list keeps out a count
// of 3, whose bits would also match.
bool host_mtl_device::supports_sample_count(uint32_t count) const {
    return count == 1 || ((count == 2 || count == 4 || count == 8) && (caps_.sample_counts & count));
}

host_mtl_queue* host_mtl_device::new_queue() {
    if (refused(host_mtl_kind::queue)) return nullptr;
    return new host_mtl_queue(this);
}

host_mtl_buffer* host_mtl_device::new_buffer(size_t length, host_mtl_storage storage) {
    // The injected refusal is asked last, so a request that is invalid anyway does not use one up.
    // The largest length is 4 GiB.
    if (length == 0 || length > (size_t(1) << 32) || refused(host_mtl_kind::buffer)) return nullptr;
    return new host_mtl_buffer(this, length, storage);
}

host_mtl_texture* host_mtl_device::new_texture(const host_mtl_texture_desc& d) {
    // Levels may not go beyond the full chain: a 4x4 texture has at most three.
    if (d.width == 0 || d.height == 0 || d.width > 16384 || d.height > 16384 || d.levels == 0 ||
        d.levels > host_mtl_full_chain(d.width, d.height) || d.format == host_mtl_format::invalid)
        return nullptr;
    const bool ms = d.type == host_mtl_texture_type::tex2d_multisample;
    // A multisample type and more than one sample go together, and such a texture has a single
    // level.
    if (ms != (d.samples > 1) || !supports_sample_count(d.samples) || (ms && d.levels != 1)) return nullptr;
    // Block-compressed textures depend on the device's capability and cannot be rendered to.
    if (host_mtl_format_is_bc(d.format) && (!caps_.bc || (d.usage & k_host_mtl_render_target))) return nullptr;
    // Depth-stencil textures have to be private, so CPU access to them is reported as misuse.
    if (d.format == host_mtl_format::depth32f_stencil8 && d.storage == host_mtl_storage::shared) return nullptr;
    if (refused(host_mtl_kind::texture)) return nullptr;
    return new host_mtl_texture(this, d);
}

host_mtl_sampler* host_mtl_device::new_sampler(const host_mtl_sampler_desc& d) {
    if (d.max_anisotropy < 1 || d.max_anisotropy > 16) return nullptr;
    return new host_mtl_sampler(this, d);
}

host_mtl_depth_stencil* host_mtl_device::new_depth_stencil(const host_mtl_depth_stencil_desc& d) {
    return new host_mtl_depth_stencil(this, d);
}

// Checks the source in steps and returns null with a text at the first that fails. Compiles from
// the asynchronous worker come through here too, so the rules and counters cover both.
host_mtl_library* host_mtl_device::new_library(const char* source, const host_mtl_compile_options& options,
                                               std::string* error) {
    auto fail = [&](const char* why) -> host_mtl_library* {
        if (error) *error = why;
        return nullptr;
    };
    if (!source || !*source) return fail("program_source: error: no source");
    // Counted before anything can be refused, so injected failures are part of the number; only
    // empty source is left out.
    compiles_.fetch_add(1, std::memory_order_relaxed);
    uint32_t delay_us = 0;
    bool injected = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        last_options_ = options;
        if (recording()) compile_log_.push_back({std::this_thread::get_id(), source});
        // All matching rules add up: delays of 100 and 200 microseconds make 300, and one failing
        // rule is enough. An empty match fits any source.
        for (const compile_rule& r : compile_rules_)
            if (r.match.empty() || strstr(source, r.match.c_str())) {
                delay_us += r.delay_us;
                injected = injected || r.fail;
            }
    }
    // Sleeps after the lock is released, so other threads can use the device during a slow
    // compile.
    if (delay_us) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    if (injected) return fail("program_source: error: failure injected by the test");
    if (refused(host_mtl_kind::library)) return fail("program_source: error: refused by the stand-in");
    long depth = 0;
    for (const char* p = source; *p; p++) {
        if (*p == '{') depth++;
        // Stops with the depth at -1 on a closing brace too many. Text such as "}{" is thus caught
        // although its counts are equal.
        if (*p == '}' && --depth < 0) break;
    }
    if (depth != 0) return fail("program_source: error: unbalanced braces");
    std::vector<host_msl_entry> entries;
    std::string why;
    if (!host_msl_read(source, &entries, &why)) return fail(why.c_str());
    return new host_mtl_library(this, source, std::move(entries), options);
}

namespace {

// What a device's pipeline creation refuses of the functions: a function of
// another kind in a slot, a fragment function writing what the attachments
// cannot take. Empty when they fit.
std::string pipeline_fault(const host_mtl_pipeline_desc& d) {
    // Relies on a vertex function being present, which new_pipeline checks first. A missing
    // fragment function is allowed and ends the checks early.
    if (d.vertex->function_kind() != host_msl_kind::vertex)
        return d.vertex->name() + " is a " + host_msl_kind_name(d.vertex->function_kind()) +
               " function, not a vertex function";
    if (!d.fragment) return "";
    if (d.fragment->function_kind() != host_msl_kind::fragment)
        return d.fragment->name() + " is a " + host_msl_kind_name(d.fragment->function_kind()) +
               " function, not a fragment function";
    const host_msl_entry& f = d.fragment->entry();
    // colors has one bit for each attachment. Clearing bit 0 leaves those beyond attachment 0, so
    // a function writing attachment 1 has 2 here and is refused.
    if (f.colors & ~1u) return d.fragment->name() + " writes a colour beyond attachment 0, which has no format";
    if ((f.colors & 1u) && d.color == host_mtl_format::invalid)
        return d.fragment->name() + " writes colour 0, but the pipeline gives attachment 0 no format";
    if ((f.integer_colors & 1u) && d.color != host_mtl_format::invalid)
        return d.fragment->name() + " writes an integer colour 0 into a normalised format";
    if (f.depth && d.depth == host_mtl_format::invalid)
        return d.fragment->name() + " writes depth, but the pipeline has no depth format";
    return "";
}

}  // namespace

// Validates first and asks for injected refusals afterwards, so a faulty description does not use
// one up.
host_mtl_pipeline* host_mtl_device::new_pipeline(const host_mtl_pipeline_desc& d, std::string* error) {
    auto fail = [&](const char* why) -> host_mtl_pipeline* {
        if (error) *error = why;
        return nullptr;
    };
    if (!d.vertex || !d.vertex->alive()) return fail("no vertex function");
    if (d.fragment && !d.fragment->alive()) return fail("the fragment function was released");
    if (!supports_sample_count(d.samples)) return fail("a sample count this device does not offer");
    const std::string fault = pipeline_fault(d);
    if (!fault.empty()) return fail(fault.c_str());
    if (refused(host_mtl_kind::pipeline)) return fail("refused by the stand-in");
    {
        // Locked only now, because refused takes the same mutex and std::mutex cannot be taken
        // twice by one thread.
        std::lock_guard<std::mutex> lock(mu_);
        for (const std::string& n : refused_pipelines_)
            if (d.vertex->name() == n || (d.fragment && d.fragment->name() == n))
                return fail(("refused by the stand-in for " + n).c_str());
    }
    return new host_mtl_pipeline(this, d);
}

host_mtl_compile_options host_mtl_device::last_compile_options() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_options_;
}

// Returns a copy, as the compile worker may append to the log at any moment.
std::vector<host_mtl_device::compile_record> host_mtl_device::compile_log() const {
    std::lock_guard<std::mutex> lock(mu_);
    return compile_log_;
}

void host_mtl_device::add_compile_rule(const std::string& match, uint32_t delay_us, bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    compile_rules_.push_back({match, delay_us, fail});
}

// Also forgets the refused function and pipeline names. The counts set through refuse and
// fail_buffers stay.
void host_mtl_device::clear_compile_rules() {
    std::lock_guard<std::mutex> lock(mu_);
    compile_rules_.clear();
    refused_functions_.clear();
    refused_pipelines_.clear();
}

void host_mtl_device::refuse_function(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_functions_.push_back(name);
}

void host_mtl_device::refuse_pipeline(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_pipelines_.push_back(name);
}

bool host_mtl_device::function_refused(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(refused_functions_.begin(), refused_functions_.end(), name) != refused_functions_.end();
}

// Queues the compile and returns at once. The handler runs later on the compile thread, with the
// library or with null and an error text.
void host_mtl_device::new_library_async(const char* source, const host_mtl_compile_options& options,
                                        library_handler handler) {
    compile_worker& w = *worker_;
    {
        std::lock_guard<std::mutex> lock(w.mu);
        // Null source is queued as empty text, so its failure arrives through the handler like any
        // other.
        w.jobs.push_back({source ? source : "", options, std::move(handler)});
        w.pending++;
        // Tested under the lock, so two first callers cannot both start a thread. The new thread
        // blocks on the mutex until this block ends.
        if (!w.thread.joinable())
            w.thread = std::thread([this, &w] {
                host_name_thread("mtl-compile");
                std::unique_lock<std::mutex> lock(w.mu);
                for (;;) {
                    // Held jobs stay queued, and a stop ends the thread only when the list is
                    // empty. The destructor clears held as well, or the remaining jobs would never
                    // run.
                    w.work.wait(lock, [&] { return (w.stop && w.jobs.empty()) || (!w.held && !w.jobs.empty()); });
                    if (w.jobs.empty()) return;
                    compile_worker::job j = std::move(w.jobs.front());
                    w.jobs.pop_front();
                    // Unlocked while compiling, so callers can queue more and a handler may ask
                    // for another compile.
                    lock.unlock();
                    std::string error;
                    host_mtl_library* lib = new_library(j.source.c_str(), j.options, &error);
                    if (j.handler) j.handler(lib, error);
                    // The worker gives up its own reference after the handler, so a handler that
                    // keeps the library must retain it. Null after a failed compile is ignored.
                    host_mtl_release(lib);
                    j = {};  // what the handler captured goes before the wait ends
                    lock.lock();
                    // Lowered only after the handler has returned, so wait_compiles also waits for
                    // its effects.
                    w.pending--;
                    w.idle.notify_all();
                }
            });
    }
    w.work.notify_all();
}

// Stops jobs from being started; a compile already in progress goes on.
void host_mtl_device::hold_compiles() {
    std::lock_guard<std::mutex> lock(worker_->mu);
    worker_->held = true;
}

void host_mtl_device::release_compiles() {
    {
        std::lock_guard<std::mutex> lock(worker_->mu);
        worker_->held = false;
    }
    worker_->work.notify_all();
}

uint32_t host_mtl_device::compiles_pending() const {
    std::lock_guard<std::mutex> lock(worker_->mu);
    return worker_->pending;
}

// While compiles are held and jobs are queued this keeps waiting until another thread lets them
// go.
void host_mtl_device::wait_compiles() {
    std::unique_lock<std::mutex> lock(worker_->mu);
    worker_->idle.wait(lock, [&] { return worker_->pending == 0; });
}

// Lets the next skip creations of a kind through and then refuses count of them. With skip 2 and
// count 1 the third fails and the fourth works again. A new call replaces the earlier setting.
void host_mtl_device::refuse(host_mtl_kind kind, int skip, int count) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_skip_[size_t(kind)] = skip;
    refuse_count_[size_t(kind)] = count;
}

// Asking has an effect: each call uses up one skip or one refusal, so it belongs once in each
// creation, after the other checks.
bool host_mtl_device::refused(host_mtl_kind kind) {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t k = size_t(kind);
    if (refuse_count_[k] <= 0) return false;
    if (refuse_skip_[k] > 0) {
        refuse_skip_[k]--;
        return false;
    }
    refuse_count_[k]--;
    return true;
}

void host_mtl_device::fail_buffers(int skip, int count) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_skip_ = skip;
    fail_count_ = count;
}

// The same skip-then-count scheme as refused, but used up once for each commit.
bool host_mtl_device::take_failure() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_count_ <= 0) return false;
    if (fail_skip_ > 0) {
        fail_skip_--;
        return false;
    }
    fail_count_--;
    return true;
}

// Counts the fault, keeps its text, prints it and calls the hook. Callers must not hold mu_, which
// is taken here.
void host_mtl_device::misuse(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    misuses_.fetch_add(1, std::memory_order_relaxed);
    {
        // Released before the hook is called, so the hook may query the device, for instance with
        // last_misuse.
        std::lock_guard<std::mutex> lock(mu_);
        last_misuse_ = text;
    }
    fprintf(stderr, "  [MTL-DEBUG] %s\n", text);
    if (auto hook = s_misuse_hook.load(std::memory_order_acquire)) hook(text);
}

std::string host_mtl_device::last_misuse() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_misuse_;
}

std::vector<host_mtl_pass_log> host_mtl_device::passes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return passes_;
}

std::vector<std::string> host_mtl_device::blits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return blits_;
}

// Clears passes and blits only; the compile log stays.
void host_mtl_device::forget_log() {
    std::lock_guard<std::mutex> lock(mu_);
    passes_.clear();
    blits_.clear();
}

// An estimate of what the logs hold: the payload sizes plus the fixed part of each pass, with four
// bytes for each index. Spare capacity of the containers is not counted.
uint64_t host_mtl_device::recorded_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t n = 0;
    for (const host_mtl_pass_log& p : passes_) {
        n += sizeof p;
        for (const std::string& c : p.commands) n += c.size();
        for (const std::vector<uint8_t>& b : p.bytes) n += b.size();
        for (const std::vector<uint32_t>& i : p.indices) n += i.size() * 4;
    }
    for (const std::string& b : blits_) n += b.size();
    for (const compile_record& c : compile_log_) n += c.source.size();
    return n;
}

uint32_t host_mtl_device::live(host_mtl_kind kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t n = 0;
    // Released shells are still in the set, hence the alive test. The comparison adds 1 or 0.
    for (host_mtl_object* o : objects_) n += o->kind() == kind && o->alive();
    return n;
}

// Called from the base constructor, when the derived part does not exist yet, so only the pointer
// is stored.
void host_mtl_device::adopt(host_mtl_object* object) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_.insert(object);
}

// Decides what becomes of a released object. Command buffers and queues are deleted at once; other
// kinds stay as shells, up to k_dead_kept of them, and the oldest goes when one more arrives.
void host_mtl_device::retire(host_mtl_object* object) {
    host_mtl_object* gone = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (object->kind() == host_mtl_kind::command_buffer || object->kind() == host_mtl_kind::queue) {
            // Nothing names these once they are gone.
            objects_.erase(object);
            gone = object;
        } else {
            // The live part of dead_ starts at dead_first_, with the oldest shell in front.
            dead_.push_back(object);
            if (dead_.size() - dead_first_ > k_dead_kept) {
                gone = dead_[dead_first_++];
                objects_.erase(gone);
                // The used-up front is erased in bulk once it is longer than k_dead_kept. Erasing
                // at each call would move thousands of pointers every time.
                if (dead_first_ > k_dead_kept) {
                    dead_.erase(dead_.begin(), dead_.begin() + long(dead_first_));
                    dead_first_ = 0;
                }
            }
        }
    }
    // Deleted outside the lock, because a destructor may run code that comes back for mu_. When no
    // shell is due, gone is null and delete does nothing.
    delete gone;
}

void host_mtl_device::log_pass(host_mtl_pass_log&& pass) {
    std::lock_guard<std::mutex> lock(mu_);
    passes_.push_back(std::move(pass));
}

void host_mtl_device::log_blit(std::string&& line) {
    std::lock_guard<std::mutex> lock(mu_);
    blits_.push_back(std::move(line));
}

// Looks at the override first, then at the switch. Without either it returns null, which tells the
// caller there is no device.
host_mtl_device* host_mtl_system_device() {
    if (host_mtl_device* d = s_system_override.load(std::memory_order_acquire)) return d;
    if (!switch_present("VLYN_HOST_METAL")) return nullptr;
    // Made once and kept for the run: the back end never lets it go.
    static host_mtl_device* const s_device =
        new host_mtl_device("vlyn stand-in GPU", host_mtl_parse_caps(switch_text("VLYN_HOST_METAL")));
    return s_device;
}

// Stores the pointer without taking ownership, so the device must outlive its time as the
// override.
void host_mtl_set_system_device(host_mtl_device* device) { s_system_override.store(device, std::memory_order_release); }

// The hook runs on whichever thread reports the misuse, so it must cope with calls from several
// threads.
void host_mtl_set_misuse_hook(void (*hook)(const char*)) { s_misuse_hook.store(hook, std::memory_order_release); }
