// The test title's picture frame through the whole GPU thread, beside a
// replay of the same OpenGL calls by a program of our own, in the same
// run: what the front end (the walk, the Kelvin methods, the draw
// pipeline, presentation and its write-back) adds to the calls a frame
// cannot do without.
//
// The subjects: the picture scene placed in guest memory as the title
// places it, its surface and its sheet where the title puts them (claimed
// in the contiguous arena, as the title allocates them), the ring scene's
// semaphore handle on the scene's semaphore word. One frame a kick: the
// GPU thread walks the frame between the labels again and done (DMA_PUT to
// done and a kick, as the title publishes it) and the iteration ends when
// the frame's release reaches the semaphore word, so each frame also pays
// for the GPU thread's wake-up and the main thread's noticing the release.
// Eight frames a kick: a stream of the benchmark's own calls the scene's
// frame eight times, as a game that keeps the GPU fed publishes them; its
// frame rate is the front end's own. Pacing is off (RECOMP_FPS=0); the
// write-back is on, as in a game's run.
//
// The replay: every call the OpenGL back end makes goes through host_gl(),
// whose entries a recorder wraps from the back end's start. The calls of
// one frame of the subject (its fifth) are its segment; a context of the
// benchmark's own, on the main thread, runs every call up to the segment
// once (the same objects come out under the same names) and then the
// segment in each iteration, with the arguments and data the GPU thread
// gave, into its own buffers where the calls write. The recorder is
// unwrapped before anything is measured.
//
// Counters: frames per second, and for the subjects the GPU thread's CPU
// time per frame (the thread found by its name). The ratios printed at the
// end are each subject's frame rate over the replay's, and the read-back
// rows' against each other (below).
#include "bench/fair_runs.h"
#include "bench/thread_clock.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "gpu/kelvin_methods.h"
#include "gpu/nv2a_hooks.h"
#include "host/gl_context.h"
#include "kernel/contiguous.h"
#include "kernel/gpu_services.h"
#include "program/address_space.h"
#include "render/gl_backend.h"
#include "render/shader_services.h"
#include "tools/pbuild.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/prctl.h>
#include <string>
#include <time.h>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// ---- the recorder ----

enum : int {
#define VLYN_GL_INDEX(name) k_##name,
    HOST_GL_ENTRIES(VLYN_GL_INDEX)
#undef VLYN_GL_INDEX
        k_entries
};
const char* const k_entry_names[] = {
#define VLYN_GL_NAME(name) #name,
    HOST_GL_ENTRIES(VLYN_GL_NAME)
#undef VLYN_GL_NAME
};

constexpr int k_max_args = 10;
constexpr uint32_t k_none = UINT32_MAX;

// One call: its entry, its arguments as bits, the data it read through its
// pointers (at most two pieces, in the arena), and what it gave back (a
// name made: the returned one, or the names written).
struct gl_call {
    int entry;
    uint64_t arg[k_max_args];
    uint32_t in[2] = {k_none, k_none};
    uint32_t in_bytes[2] = {0, 0};
    uint32_t out = k_none, out_bytes = 0;
    uint64_t result = 0;
};

struct pixel_store {
    int alignment = 4, row_length = 0;
};

struct recording {
    std::vector<gl_call> calls;
    std::vector<uint8_t> arena;
    pixel_store unpack, pack;
};
recording s_rec;
// The entries as the context filled them: what the replay calls.
host_gl_api s_real;

uint32_t keep(const void* data, size_t bytes) {
    const uint32_t at = uint32_t(s_rec.arena.size());
    const uint8_t* p = static_cast<const uint8_t*>(data);
    s_rec.arena.insert(s_rec.arena.end(), p, p + bytes);
    // Arguments read as arrays of words or floats stay aligned.
    while (s_rec.arena.size() % 8) s_rec.arena.push_back(0);
    return at;
}

template <typename T>
uint64_t bits_of(T v) {
    uint64_t b = 0;
    if constexpr (std::is_pointer_v<T>)
        b = uint64_t(reinterpret_cast<uintptr_t>(v));
    else
        std::memcpy(&b, &v, sizeof v);
    return b;
}
template <typename T>
T from_bits(uint64_t b) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(uintptr_t(b));
    } else {
        T v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
}

size_t component_bytes(GLenum type) {
    switch (type) {
    case GL_UNSIGNED_BYTE:
    case GL_BYTE: return 1;
    case GL_UNSIGNED_SHORT:
    case GL_SHORT:
    case GL_HALF_FLOAT: return 2;
    default: return 4;
    }
}
bool packed_type(GLenum type, size_t* bytes) {
    switch (type) {
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_5_6_5_REV:
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_4_4_4_4_REV:
    case GL_UNSIGNED_SHORT_5_5_5_1:
    case GL_UNSIGNED_SHORT_1_5_5_5_REV: *bytes = 2; return true;
    case GL_UNSIGNED_INT_8_8_8_8:
    case GL_UNSIGNED_INT_8_8_8_8_REV:
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_24_8: *bytes = 4; return true;
    default: return false;
    }
}
size_t components(GLenum format) {
    switch (format) {
    case GL_RG: return 2;
    case GL_RGB:
    case GL_BGR: return 3;
    case GL_RGBA:
    case GL_BGRA: return 4;
    default: return 1;
    }
}
// The bytes of an image of the size in client memory, by the store rules.
size_t image_bytes(GLsizei w, GLsizei h, GLenum format, GLenum type, const pixel_store& st) {
    if (w <= 0 || h <= 0) return 0;
    size_t pixel = 0;
    if (!packed_type(type, &pixel)) pixel = component_bytes(type) * components(format);
    const size_t row = pixel * size_t(st.row_length > 0 ? st.row_length : w);
    const size_t a = size_t(st.alignment > 0 ? st.alignment : 1);
    const size_t stride = (row + a - 1) / a * a;
    return stride * size_t(h - 1) + pixel * size_t(w);
}

// Where the calls write for the replay.
std::vector<uint8_t> s_scratch(size_t(64) << 20);

// Entry I of the table, its member M.
template <int I, auto M, typename F = std::remove_reference_t<decltype(std::declval<host_gl_api&>().*M)>>
struct entry;
template <int I, auto M, typename R, typename... A>
struct entry<I, M, R (*)(A...)> {
    static R recorded(A... args) {
        gl_call c{};
        c.entry = I;
        const std::tuple<A...> t(args...);
        [&]<size_t... K>(std::index_sequence<K...>) { ((c.arg[K] = bits_of(std::get<K>(t))), ...); }
        (std::index_sequence_for<A...>{});
        capture_in(c, t);
        if constexpr (std::is_void_v<R>) {
            host_gl_api_call(args...);
            capture_out(c, t);
            s_rec.calls.push_back(c);
        } else {
            const R r = host_gl_api_call(args...);
            c.result = bits_of(r);
            capture_out(c, t);
            s_rec.calls.push_back(c);
            return r;
        }
    }
    static R host_gl_api_call(A... args) { return (s_real.*M)(args...); }

    // What the call read through its pointers.
    static void capture_in(gl_call& c, const std::tuple<A...>& t) {
        if constexpr (I == k_PixelStorei) {
            const GLenum p = std::get<0>(t);
            const GLint v = std::get<1>(t);
            if (p == GL_UNPACK_ALIGNMENT) s_rec.unpack.alignment = v;
            if (p == GL_UNPACK_ROW_LENGTH) s_rec.unpack.row_length = v;
            if (p == GL_PACK_ALIGNMENT) s_rec.pack.alignment = v;
            if (p == GL_PACK_ROW_LENGTH) s_rec.pack.row_length = v;
        } else if constexpr (I == k_DeleteFramebuffers || I == k_DeleteTextures || I == k_DeleteRenderbuffers ||
                             I == k_DeleteVertexArrays || I == k_DeleteBuffers) {
            in(c, 0, std::get<1>(t), size_t(std::max(0, std::get<0>(t))) * 4);
        } else if constexpr (I == k_TexImage2D) {
            if (std::get<8>(t))
                in(c, 0, std::get<8>(t),
                   image_bytes(std::get<3>(t), std::get<4>(t), std::get<6>(t), std::get<7>(t), s_rec.unpack));
        } else if constexpr (I == k_CompressedTexImage2D) {
            if (std::get<7>(t)) in(c, 0, std::get<7>(t), size_t(std::get<6>(t)));
        } else if constexpr (I == k_BufferData) {
            if (std::get<2>(t)) in(c, 0, std::get<2>(t), size_t(std::get<1>(t)));
        } else if constexpr (I == k_VertexAttrib4fv) {
            in(c, 0, std::get<1>(t), 16);
        } else if constexpr (I == k_GetUniformLocation) {
            in(c, 0, std::get<1>(t), strlen(std::get<1>(t)) + 1);
        } else if constexpr (I == k_GetUniformIndices) {
            // The names, each with its end, one after another.
            std::string names;
            for (GLsizei i = 0; i < std::get<1>(t); i++) names.append(std::get<2>(t)[i]).push_back(0);
            in(c, 0, names.data(), names.size());
        } else if constexpr (I == k_GetActiveUniformsiv) {
            in(c, 0, std::get<2>(t), size_t(std::get<1>(t)) * 4);
        } else if constexpr (I == k_Uniform1fv || I == k_Uniform2fv || I == k_Uniform3fv || I == k_Uniform4fv) {
            constexpr size_t n = I == k_Uniform1fv ? 1 : I == k_Uniform2fv ? 2 : I == k_Uniform3fv ? 3 : 4;
            in(c, 0, std::get<2>(t), size_t(std::get<1>(t)) * n * 4);
        } else if constexpr (I == k_UniformMatrix2fv) {
            in(c, 0, std::get<3>(t), size_t(std::get<1>(t)) * 16);
        } else if constexpr (I == k_ShaderSource) {
            // The strings joined: one source of the same text.
            std::string text;
            for (GLsizei i = 0; i < std::get<1>(t); i++) {
                const GLint* lengths = std::get<3>(t);
                const char* s = std::get<2>(t)[i];
                text.append(s, lengths && lengths[i] >= 0 ? size_t(lengths[i]) : strlen(s));
            }
            in(c, 0, text.data(), text.size());
        } else if constexpr (I == k_ProgramBinary) {
            in(c, 0, std::get<2>(t), size_t(std::get<3>(t)));
        }
    }
    // The names a call made, to be checked against the replay's.
    static void capture_out(gl_call& c, const std::tuple<A...>& t) {
        if constexpr (I == k_GenFramebuffers || I == k_GenTextures || I == k_GenRenderbuffers ||
                      I == k_GenVertexArrays || I == k_GenBuffers) {
            c.out_bytes = uint32_t(std::max(0, std::get<0>(t))) * 4;
            c.out = keep(std::get<1>(t), c.out_bytes);
        }
    }
    static void in(gl_call& c, int slot, const void* p, size_t bytes) {
        c.in[slot] = keep(p, bytes);
        c.in_bytes[slot] = uint32_t(bytes);
    }

    // The call again, in the calling thread's context: false when a name
    // it made differs from the recording's.
    static bool replay(const recording& rec, const gl_call& c) {
        const auto input = [&](int slot) -> const void* {
            return c.in[slot] == k_none ? nullptr : rec.arena.data() + c.in[slot];
        };
        if constexpr (I == k_ShaderSource) {
            const char* text = static_cast<const char*>(input(0));
            const GLint length = GLint(c.in_bytes[0]);
            s_real.ShaderSource(from_bits<GLuint>(c.arg[0]), 1, &text, &length);
            return true;
        } else if constexpr (I == k_GetUniformIndices) {
            std::vector<const GLchar*> names;
            const char* p = static_cast<const char*>(input(0));
            for (GLsizei i = 0; i < from_bits<GLsizei>(c.arg[1]); i++, p += strlen(p) + 1) names.push_back(p);
            s_real.GetUniformIndices(from_bits<GLuint>(c.arg[0]), GLsizei(names.size()), names.data(),
                                     reinterpret_cast<GLuint*>(s_scratch.data()));
            return true;
        } else {
            auto args = [&]<size_t... K>(std::index_sequence<K...>) {
                return std::tuple<A...>(arg_of<K, A>(c, input)...);
            }
            (std::index_sequence_for<A...>{});
            if constexpr (std::is_void_v<R>) {
                std::apply([](A... a) { host_gl_api_call(a...); }, args);
            } else {
                const R r = std::apply([](A... a) { return host_gl_api_call(a...); }, args);
                if constexpr (I == k_CreateShader || I == k_CreateProgram)
                    if (bits_of(r) != c.result) return false;
            }
            if (c.out != k_none) return memcmp(s_scratch.data(), rec.arena.data() + c.out, c.out_bytes) == 0;
            return true;
        }
    }
    // Argument K: its value, the data it read, or room to write.
    template <size_t K, typename T, typename In>
    static T arg_of(const gl_call& c, const In& input) {
        if constexpr (!std::is_pointer_v<T>) {
            return from_bits<T>(c.arg[K]);
        } else if constexpr ((I == k_VertexAttribPointer && K == 5) || (I == k_DrawElements && K == 3)) {
            return from_bits<T>(c.arg[K]);  // an offset into the bound buffer
        } else if constexpr (std::is_const_v<std::remove_pointer_t<T>>) {
            return static_cast<T>(c.in[0] == k_none && c.arg[K] == 0 ? nullptr : input(0));
        } else {
            return reinterpret_cast<T>(s_scratch.data());
        }
    }
};

using replay_fn = bool (*)(const recording&, const gl_call&);
const replay_fn k_replay[] = {
#define VLYN_GL_REPLAY(name) &entry<k_##name, &host_gl_api::name>::replay,
    HOST_GL_ENTRIES(VLYN_GL_REPLAY)
#undef VLYN_GL_REPLAY
};

std::atomic<bool> s_wrapped{false};

void wrap_table() {
    s_real = host_gl();
#define VLYN_GL_WRAP(name) host_gl().name = &entry<k_##name, &host_gl_api::name>::recorded;
    HOST_GL_ENTRIES(VLYN_GL_WRAP)
#undef VLYN_GL_WRAP
    s_wrapped.store(true, std::memory_order_release);
}
void unwrap_table() { host_gl() = s_real; }

// The OpenGL back end whose start wraps the table first (the context is
// current on the GPU thread by then, its entries filled).
nv2a_gfx s_recording_gl;
int recording_init() {
    wrap_table();
    return nv2a_gfx_gl()->init();
}
const nv2a_gfx* recording_provider() {
    s_recording_gl = *nv2a_gfx_gl();
    s_recording_gl.init = recording_init;
    return &s_recording_gl;
}

// ---- the subject: the picture scene in guest memory ----

constexpr uint32_t k_dma_put = 0xFD800040, k_dma_get = 0xFD800044;
constexpr uint32_t k_ramht = 0xFD002210, k_channel = 0xFD003204, k_pramin = 0xFD700000;
// The ring scene's semaphore handle, its hash slot and DMA object, as the
// title sets them up.
constexpr uint32_t k_sem_handle = 0x12345678, k_sem_slot = 0xBA, k_sem_object = 0x100;
constexpr uint32_t k_surface = 0x80400000, k_surface_bytes = 640 * 480 * 4;
constexpr uint32_t k_sheet = 0x80000000 | k_title_picture_sheet;

struct scene {
    pb_stream stream;
    uint32_t again = 0, done = 0, semaphore = 0;
};
scene s_scene;

// The same frame eight times a kick, as a game that keeps the GPU fed
// publishes its frames: a stream of the benchmark's own at k_fed calls the
// scene's frame and ends it as the scene does (the flip stall and the
// release of its value into the semaphore word), eight times, and jumps
// back to its start.
constexpr uint32_t k_fed = 0x80300000, k_fed_frames = 8, k_fed_value = 0x5EA00100;
uint32_t s_fed_end;

void kick_to(uint32_t put) {
    recomp_store32(k_dma_put, put & 0x7FFFFFFFu);
    xbox_nv2a_kick();
}
// A wait for a word the GPU thread writes. It sleeps through most of what
// the same wait took before (`typical`, smoothed) and then looks every 20
// us: the main thread neither spins on a core the GPU thread and the
// rasteriser's threads need, nor wakes a hundred times a frame.
bool wait_for(uint32_t address, uint32_t value, double* typical = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const auto give_up = start + std::chrono::seconds(60);
    const auto seen = [&] {
        return __atomic_load_n(reinterpret_cast<uint32_t*>(xbox_GetMemoryOffset() + address), __ATOMIC_ACQUIRE) ==
               value;
    };
    if (typical && *typical > 0 && !seen()) {
        const long ns = long(*typical * 0.7e9);
        const timespec most{ns / 1000000000, ns % 1000000000};
        nanosleep(&most, nullptr);
    }
    while (!seen()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        const timespec pause{0, 20000};
        nanosleep(&pause, nullptr);
    }
    if (typical) {
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        *typical = *typical > 0 ? 0.8 * *typical + 0.2 * took : took;
    }
    return true;
}
bool wait_get(uint32_t put) { return wait_for(k_dma_get, put & 0x7FFFFFFFu); }

// The frame between again and done once more: the GPU thread walks it
// when DMA_PUT moves to done; then DMA_PUT back to again, where the jump
// after done takes it (a wrap: no walk).
bool picture_frame() {
    recomp_store32(s_scene.semaphore, 0);
    kick_to(s_scene.done);
    static double typical = 0;
    if (!wait_for(s_scene.semaphore, k_title_picture_value + 2, &typical)) return false;
    kick_to(s_scene.again);
    return wait_get(s_scene.again);
}

bool place_scene() {
    scene& sc = s_scene;
    // The title's surface (colour, then depth) and its sheet are
    // contiguous memory: the GPU's offsets below the arena's top resolve
    // into the window.
    if (!xbox_ContiguousClaim(k_surface, 2 * k_surface_bytes) || !xbox_ContiguousClaim(k_sheet, 256 * 256))
        return false;
    sc.stream = test_picture_scene();
    const std::vector<uint8_t> image = sc.stream.image();
    for (size_t i = 0; i < image.size(); i++) recomp_store8(sc.stream.address + uint32_t(i), image[i]);
    sc.again = sc.stream.address_of("again");
    sc.done = sc.stream.address_of("done");
    sc.semaphore = sc.stream.address_of("semaphores");
    const uint32_t surface = sc.stream.address_of("surface");
    recomp_store32(surface + 20, k_surface & 0x7FFFFFFFu);
    recomp_store32(surface + 24, (k_surface + k_surface_bytes) & 0x7FFFFFFFu);
    for (uint32_t by = 0; by < 64; by++)
        for (uint32_t bx = 0; bx < 64; bx++) {
            uint8_t block[16];
            title_picture_sheet_block(bx, by, block);
            for (uint32_t i = 0; i < 16; i++) recomp_store8(k_sheet + 16 * (64 * by + bx) + i, block[i]);
        }
    recomp_store32(sc.stream.address_of("sheet_at") + 4, k_sheet & 0x7FFFFFFFu);
    const uint32_t sem = sc.semaphore & 0x7FFFFFFFu;
    recomp_store32(k_ramht, 1u << 4);
    recomp_store32(k_channel, 0);
    recomp_store32(k_pramin + 0x10000 + k_sem_slot * 8, k_sem_handle);
    recomp_store32(k_pramin + 0x10000 + k_sem_slot * 8 + 4, 0x80000000u | k_sem_object);
    recomp_store32(k_pramin + k_sem_object * 16, (sem & 0xFFF) << 20);
    recomp_store32(k_pramin + k_sem_object * 16 + 8, sem & 0xFFFFF000u);
    // The first put the GPU thread sees only marks where it stands; then
    // the scene's two frames, as the title publishes them.
    kick_to(sc.stream.address);
    if (!wait_get(sc.stream.address)) return false;
    const char* const steps[2] = {"step1", "again"};
    for (uint32_t f = 0; f < 2; f++) {
        recomp_store32(sc.semaphore, 0);
        kick_to(sc.stream.address_of(steps[f]));
        if (!wait_for(sc.semaphore, k_title_picture_value + f)) return false;
    }
    return wait_get(sc.again);
}

void place_fed_stream() {
    std::vector<uint32_t> w;
    const uint32_t frame = pb_offset(s_scene.stream.address_of("frame"));
    for (uint32_t f = 0; f < k_fed_frames; f++) {
        w.push_back(pb_call(frame));
        for (const auto& [method, value] : {std::pair<uint32_t, uint32_t>{0x0130, 0},
                                            {0x01A4, k_sem_handle},
                                            {0x1D6C, 0},
                                            {0x1D70, k_fed_value + f}}) {
            w.push_back(pb_header(0, method, 1));
            w.push_back(value);
        }
    }
    s_fed_end = k_fed + uint32_t(w.size()) * 4;
    w.push_back(pb_jump(pb_offset(k_fed)));
    for (size_t i = 0; i < w.size(); i++) recomp_store32(k_fed + uint32_t(i) * 4, w[i]);
}

// The eight frames from the stream's start to its jump, then DMA_PUT back
// at the start (a wrap).
bool fed_frames() {
    recomp_store32(s_scene.semaphore, 0);
    kick_to(s_fed_end);
    static double typical = 0;
    if (!wait_for(s_scene.semaphore, k_fed_value + k_fed_frames - 1, &typical)) return false;
    kick_to(k_fed);
    return wait_get(k_fed);
}

// The GPU thread's CPU time, found by its name among the process's threads.
clockid_t s_gpu_clock;
bool s_gpu_found;
bool find_gpu_thread() { return s_gpu_found = bench_threads::thread_clock("nv2a-gpu", &s_gpu_clock); }
double gpu_thread_seconds() {
    timespec t{};
    if (!s_gpu_found) return 0;
    if (clock_gettime(s_gpu_clock, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// ---- the replay ----

host_gl_context* s_replay_context;
size_t s_segment_begin, s_segment_end;
bool s_replay_ready;
std::string s_replay_failure;

bool replay_range(size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
        const gl_call& c = s_rec.calls[i];
        if (!k_replay[c.entry](s_rec, c)) {
            s_replay_failure = std::string("the replay's ") + k_entry_names[c.entry] + " made another name";
            return false;
        }
    }
    return true;
}

void BM_PictureFrameThroughTheGpuThread(benchmark::State& state) {
    const double cpu0 = gpu_thread_seconds();
    for (auto _ : state) {
        if (!picture_frame()) {
            state.SkipWithError("the GPU thread did not draw the frame");
            break;
        }
    }
    const double frames = double(state.iterations());
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["gpu_thread_ms"] = (gpu_thread_seconds() - cpu0) * 1000.0 / frames;
}

// The GPU thread's resting place moved from the word at `at` to `to`: a
// jump there for the one walk, then the word as it was.
bool move_rest(uint32_t at, uint32_t to) {
    const uint32_t word = recomp_load32(at);
    recomp_store32(at, pb_jump(pb_offset(to)));
    kick_to(to);
    const bool moved = wait_get(to);
    recomp_store32(at, word);
    return moved;
}

void BM_PictureFramesEightAKick(benchmark::State& state) {
    // The scene's frames rest at again; these at the stream's start.
    if (!move_rest(s_scene.again, k_fed)) {
        state.SkipWithError("the GPU thread did not take the jump to the stream");
        return;
    }
    const double cpu0 = gpu_thread_seconds();
    for (auto _ : state) {
        if (!fed_frames()) {
            state.SkipWithError("the GPU thread did not draw the frames");
            break;
        }
    }
    const double frames = double(state.iterations()) * k_fed_frames;
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["gpu_thread_ms"] = (gpu_thread_seconds() - cpu0) * 1000.0 / frames;
    if (!move_rest(k_fed, s_scene.again)) state.SkipWithError("the GPU thread did not go back to the scene");
}

void BM_PictureFrameReplayedCalls(benchmark::State& state) {
    if (!s_replay_ready) {
        state.SkipWithError(s_replay_failure.c_str());
        return;
    }
    for (auto _ : state) {
        if (!replay_range(s_segment_begin, s_segment_end)) {
            state.SkipWithError(s_replay_failure.c_str());
            break;
        }
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["calls"] = double(s_segment_end - s_segment_begin);
}

// ---- the read-back in three forms ----
//
// The segment again with its frame's read (the write-back's glReadPixels)
// in one of three forms, each leaving the frame top row first in a buffer
// of the surface's size: read into client memory bottom row first and its
// rows copied (read 0); started into one of two pixel buffers, and the
// other one's frame (the frame before) mapped and its rows copied, so that
// the read is not waited for in the frame that starts it (read 1); or read
// top row first (GL_MESA_pack_invert) straight into the buffer (read 2).
std::vector<uint8_t> s_surface_copy(k_surface_bytes);
size_t s_frame_read = SIZE_MAX;  // the segment's read of the whole frame
GLuint s_pack[2];
constexpr GLenum k_pack_invert = 0x8758;  // GL_PACK_INVERT_MESA
bool s_pack_invert;

void copy_rows(const uint8_t* frame, GLsizei w, GLsizei h) {
    const size_t row = size_t(w) * 4;
    for (GLsizei y = 0; y < h; y++)
        memcpy(s_surface_copy.data() + size_t(y) * row, frame + size_t(h - 1 - y) * row, row);
}

bool replay_with_read(int form, uint64_t frame) {
    for (size_t i = s_segment_begin; i < s_segment_end; i++) {
        const gl_call& c = s_rec.calls[i];
        if (i != s_frame_read) {
            if (!k_replay[c.entry](s_rec, c)) return false;
            continue;
        }
        const GLint x = from_bits<GLint>(c.arg[0]), y = from_bits<GLint>(c.arg[1]);
        const GLsizei w = from_bits<GLsizei>(c.arg[2]), h = from_bits<GLsizei>(c.arg[3]);
        const GLenum format = from_bits<GLenum>(c.arg[4]), type = from_bits<GLenum>(c.arg[5]);
        if (form == 2) {
            s_real.PixelStorei(k_pack_invert, 1);
            s_real.ReadPixels(x, y, w, h, format, type, s_surface_copy.data());
            s_real.PixelStorei(k_pack_invert, 0);
            continue;
        }
        if (form == 0) {
            s_real.ReadPixels(x, y, w, h, format, type, s_scratch.data());
            copy_rows(s_scratch.data(), w, h);
            continue;
        }
        const size_t bytes = size_t(w) * size_t(h) * 4;
        s_real.BindBuffer(GL_PIXEL_PACK_BUFFER, s_pack[frame & 1]);
        s_real.ReadPixels(x, y, w, h, format, type, nullptr);
        s_real.BindBuffer(GL_PIXEL_PACK_BUFFER, s_pack[(frame + 1) & 1]);
        if (frame > 0) {
            const void* p = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(bytes), GL_MAP_READ_BIT);
            if (!p) return false;
            copy_rows(static_cast<const uint8_t*>(p), w, h);
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        }
        s_real.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
    return true;
}

void BM_PictureFrameReadBack(benchmark::State& state) {
    const int form = int(state.range(0));
    if (!s_replay_ready || s_frame_read == SIZE_MAX) {
        state.SkipWithError(s_replay_ready ? "the segment reads no whole frame" : s_replay_failure.c_str());
        return;
    }
    if (form == 2 && !s_pack_invert) {
        state.SkipWithError("no GL_MESA_pack_invert");
        return;
    }
    uint64_t frame = 0;
    for (auto _ : state) {
        if (!replay_with_read(form, frame++)) {
            state.SkipWithError("the replay with the read failed");
            break;
        }
    }
    // The last frame's read waited for, outside the time.
    s_real.Finish();
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PictureFrameThroughTheGpuThread)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PictureFramesEightAKick)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PictureFrameReplayedCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PictureFrameReadBack)->ArgName("read")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The launcher's fixed environment for the walk and the GL path,
    // unpaced.
    setenv("RECOMP_PB_EXEC", "1", 1);
    setenv("RECOMP_GL", "1", 1);
    setenv("RECOMP_FPS", "0", 1);
    // The waits' sleeps as short as asked.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // The replay's context first: making it current fills the table the
    // GPU thread's context fills again with the same entries.
    host_gl_format format;
    int error = 0;
    s_replay_context = host_gl_context_create(format, &error);
    if (!s_replay_context || !host_gl_make_current(s_replay_context)) {
        fprintf(stderr, "frame_replay_bench: no OpenGL context (0x%04X)\n", unsigned(error));
        return 1;
    }
    const nv2a_backend_providers providers = {recording_provider, nullptr};
    nv2a_set_backend_providers(&providers);
    nv2a_shader_services shaders{};
    nv2a_render_fill_shader_services(&shaders);
    nv2a_set_shader_services(&shaders);
    const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    FILE* quiet = freopen("/dev/null", "w", stderr);
    if (!quiet || !xbox_MemoryLayoutInit(image.data(), image.size())) return 1;
    recomp_set_guest_base(xbox_GetMemoryOffset());
    if (!place_scene() || !s_wrapped.load(std::memory_order_acquire)) {
        printf("frame_replay_bench: the picture scene's frames were not drawn\n");
        return 1;
    }
    // Frames again until the caches are warm; the fifth is the segment.
    for (int f = 0; f < 4; f++)
        if (!picture_frame()) return 1;
    s_segment_begin = s_rec.calls.size();
    if (!picture_frame()) return 1;
    s_segment_end = s_rec.calls.size();
    unwrap_table();
    find_gpu_thread();
    // Everything before the segment once, in the replay's context.
    s_replay_ready = replay_range(0, s_segment_begin);
    for (size_t i = s_segment_begin; i < s_segment_end; i++) {
        const gl_call& c = s_rec.calls[i];
        if (c.entry == k_ReadPixels && from_bits<GLsizei>(c.arg[2]) == 640 && from_bits<GLsizei>(c.arg[3]) == 480)
            s_frame_read = i;
    }
    GLint extensions = 0;
    s_real.GetIntegerv(GL_NUM_EXTENSIONS, &extensions);
    for (GLint i = 0; i < extensions; i++) {
        const GLubyte* name = s_real.GetStringi(GL_EXTENSIONS, GLuint(i));
        if (name && strcmp(reinterpret_cast<const char*>(name), "GL_MESA_pack_invert") == 0) s_pack_invert = true;
    }
    s_real.GenBuffers(2, s_pack);
    for (GLuint b : s_pack) {
        s_real.BindBuffer(GL_PIXEL_PACK_BUFFER, b);
        s_real.BufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(k_surface_bytes), nullptr, GL_STREAM_READ);
    }
    s_real.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    place_fed_stream();
    return vlyn_bench::fair_runs_main(argc, argv, 15,
                                      {{"BM_PictureFrameThroughTheGpuThread", "BM_PictureFrameReplayedCalls", "fps"},
                                       {"BM_PictureFramesEightAKick", "BM_PictureFrameReplayedCalls", "fps"},
                                       {"BM_PictureFrameReadBack/read:0", "BM_PictureFrameReadBack/read:1", ""},
                                       {"BM_PictureFrameReadBack/read:0", "BM_PictureFrameReadBack/read:2", ""}});
}
