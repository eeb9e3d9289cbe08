#include "gpu/backend_choice.h"

#include "gpu/display.h"
#include "gpu/draw_caches.h"
#include "gpu/kelvin_methods.h"
#include "gpu/kelvin_state.h"
#include "gpu/nv2a_hooks.h"
#include "gpu/surfaces.h"
#include "host/clock.h"
#include "host/gl_context.h"
#include "host/switches.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const nv2a_gfx* G;
bool g_ready;
bool g_is_gl;
bool g_windowed;
host_gl_context* g_cgl_ctx;
int g_zrev;
int g_gl_init_failures;

// Handed over by main before the GPU thread starts; read by the GPU thread.
std::atomic<const uint8_t*> g_seed_data;
std::atomic<size_t> g_seed_len;

void nv2a_set_shader_seed(const uint8_t* seed, size_t length) {
    g_seed_len.store(length, std::memory_order_relaxed);
    g_seed_data.store(seed, std::memory_order_release);
}

const uint8_t* nv2a_shader_seed(size_t* length) {
    const uint8_t* seed = g_seed_data.load(std::memory_order_acquire);
    if (length) *length = g_seed_len.load(std::memory_order_relaxed);
    return seed;
}

int gl_scale() {
    static int s_scale = 0;
    if (s_scale != 0) return s_scale;
    // Written by main for the graphics core (and relaunches), so read where
    // it is handed over rather than as a switch.
    s_scale = int(switch_integer_text("RECOMP_GL_SCALE", getenv("RECOMP_GL_SCALE"), 1, k_gl_scale_min, k_gl_scale_max,
                                      switch_outside::takes_nearer_end));
    if (s_scale >= 2) fprintf(stderr, "  [GL] internal resolution x%u\n", unsigned(s_scale));
    return s_scale;
}

void aa_start() {
    const bool smaa_env = switch_given("RECOMP_GL_SMAA");
    const bool msaa_env = switch_given("RECOMP_GL_MSAA");
    const int smaa_wish = smaa_env ? (switch_integer("RECOMP_GL_SMAA", 0, k_switch_min, k_switch_max) != 0)
                                   : (nv2a_window_pref_smaa() != 0);
    const int msaa_wish = msaa_env ? int(switch_integer("RECOMP_GL_MSAA", 0, 0, 64)) : nv2a_window_pref_msaa();
    constexpr auto r = std::memory_order_relaxed;
    g_msaa_max.store(G->samples_max ? int(G->samples_max()) : 1, r);
    g_msaa_live.store(0, r);
    if (G->samples) {
        g_msaa_live.store(g_is_gl ? 1 : 0, r);
        g_msaa_now.store(int(G->samples(uint32_t(std::max(msaa_wish, 1)))), r);
    } else if (msaa_wish > 1) {
        fprintf(stderr, "  [GL] MSAA: not on the %s backend\n", G->name);
    }
    g_msaa_want.store(g_msaa_now.load(r), r);
    if (G->target_smaa) {
        g_smaa_now.store(smaa_wish, r);
        g_smaa_want.store(smaa_wish, r);
    } else if (smaa_wish) {
        fprintf(stderr, "  [GL] SMAA: not on the %s backend\n", G->name);
    }
    fprintf(stderr, "  [GL] anti-aliasing: SMAA %s, MSAA %dx (from %s; up to %dx here%s)\n",
            g_smaa_now.load(r) ? "on" : "off", g_msaa_now.load(r),
            smaa_env || msaa_env ? "the environment" : "the settings", g_msaa_max.load(r),
            g_msaa_live.load(r) ? ", changed while running" : ", changed at the next start");
}

namespace {

constexpr int k_text_capacity = 0x18000;
constexpr uint32_t k_vsh_bytes_max = 0x880;    // 136 slots of 16 bytes
constexpr size_t k_seed_file_max = 0x3FFFFFF;  // bytes of an extra seed file
constexpr int k_recipes_max = 64;
// The time of one build-ahead step at start-up, as at a quiet frame.
constexpr double k_start_build_budget_ms = 6.0;

bool glsl() { return G->shader_language == k_nv2a_lang_glsl; }

int emit_ff(const nv2a_ff_state& ff, char* out) {
    const nv2a_shader_services& s = nv2a_shaders();
    const auto emit = glsl() ? s.vsh_emit_ff_glsl : s.vsh_emit_ff_msl;
    return emit ? emit(&ff, out, k_text_capacity) : 0;
}

int emit_psh(const nv2a_psh_state& psh, char* out) {
    const nv2a_shader_services& s = nv2a_shaders();
    const auto emit = glsl() ? s.psh_emit_glsl : s.psh_emit_msl;
    return emit ? emit(&psh, out, k_text_capacity) : 0;
}

// A transform program's vertex shader: the words decode into a program
// that writes the position, as program selection asks of a program it
// draws with (a final bit alone says nothing of what is drawn).
int emit_program(const uint8_t* bytes, uint32_t length, char* out) {
    const nv2a_shader_services& s = nv2a_shaders();
    const auto emit = glsl() ? s.vsh_emit_glsl : s.vsh_emit_msl;
    if (!s.vsh_decode || !emit) return 0;
    if (length == 0 || length > k_vsh_bytes_max || length % 16 != 0) return 0;
    uint32_t words[k_vsh_bytes_max / 4];
    memcpy(words, bytes, length);
    auto prog = std::make_unique<nv2a_vsh_prog>();
    if (s.vsh_decode(words, int(length / 16), prog.get()) <= 0) return 0;
    if (prog->count == 0 || !(prog->outputs & 1)) return 0;
    return emit(prog.get(), out, k_text_capacity);
}

// The tag ties every cache file to the back end and to what its emitters
// write now: the key of a reference program's two texts, folded.
std::string cache_tag() {
    std::vector<char> vertex(k_text_capacity), fragment(k_text_capacity);
    const nv2a_psh_state psh{};
    uint64_t key = 0;
    const nv2a_shader_services& s = nv2a_shaders();
    if (emit_ff(k_nv2a_ff_reference, vertex.data()) > 0 && emit_psh(psh, fragment.data()) > 0 && s.sc_key)
        key = s.sc_key(vertex.data(), fragment.data());
    char tag[96];
    snprintf(tag, sizeof tag, "%s-%08X", G->name, unsigned(uint32_t(key ^ (key >> 32))));
    return tag;
}

// The whole file when it is a regular file of 1 to k_seed_file_max bytes;
// empty otherwise. A FIFO or a device named there is not waited on.
std::vector<uint8_t> read_seed_file(const char* path) {
    std::vector<uint8_t> bytes;
    if (!path || !*path) return bytes;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && size_t(st.st_size) <= k_seed_file_max) {
        bytes.resize(size_t(st.st_size));
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = pread(fd, bytes.data() + at, bytes.size() - at, off_t(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                bytes.clear();
                break;
            }
            at += size_t(n);
        }
    }
    close(fd);
    return bytes;
}

// The marker lives in the cache's folder, reached from its descriptor: a
// link in its place, or in its temporary name's, is never followed out of
// the save folder, and a FIFO there is never waited on.
int open_cache_folder(const std::string& folder) {
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The marker's count of local states translated for this signature; -1
// when it is missing, damaged, not a regular file or for other seeds.
int marker_done(int dir, const std::string& name, const std::string& signature, int local) {
    const int fd = dir >= 0 ? openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) return -1;
    char line[96];
    ssize_t n = -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = pread(fd, line, sizeof line - 1, 0);
    close(fd);
    if (n <= 0) return -1;
    line[n] = '\0';
    char sig[64];
    int done = -1, count = 0;
    if (sscanf(line, "%63s %d", sig, &count) == 2 && signature == sig) done = count;
    return done > local ? -1 : done;
}

void marker_not_written(const std::string& path, const char* why) {
    fprintf(stderr, "  [SHADERS] cannot write %s: %s -- the states are translated again at the next start\n",
            path.c_str(), why);
}

// Written under a temporary name and renamed, so that a run stopped
// half-way never leaves a marker that claims work it did not do. Whatever
// stands under the temporary name (a file a stopped run left, a link, a
// FIFO) is removed first, and the name is then made anew, never opened.
void write_marker(int dir, int dir_error, const std::string& folder, const std::string& name,
                  const std::string& signature, int local) {
    const std::string temp = name + ".tmp";
    if (dir < 0) {
        marker_not_written(folder + "/" + name, strerror(dir_error));
        return;
    }
    unlinkat(dir, temp.c_str(), 0);
    const int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        marker_not_written(folder + "/" + temp, strerror(errno));
        return;
    }
    char line[96];
    const int n = snprintf(line, sizeof line, "%s %d\n", signature.c_str(), local);
    bool ok = n > 0 && size_t(n) < sizeof line && write(fd, line, size_t(n)) == n;
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        ok = false;
        error = errno;
        marker_not_written(folder + "/" + name, strerror(error));
        unlinkat(dir, temp.c_str(), 0);
        return;
    }
    if (!ok) {
        marker_not_written(folder + "/" + temp, error ? strerror(error) : "short write");
        unlinkat(dir, temp.c_str(), 0);
    }
}

int cache_programs() {
    int programs = 0;
    if (nv2a_shaders().sc_stats) nv2a_shaders().sc_stats(&programs, nullptr, nullptr);
    return programs;
}

// One recorded state into the program cache; false when it cannot be
// built.
bool translate_state(int index, char* vertex, char* fragment, int* read) {
    const nv2a_shader_services& s = nv2a_shaders();
    uint32_t id = 0, vlen = 0, clen = 0;
    int kind = 0;
    const uint8_t *vbytes = nullptr, *cbytes = nullptr;
    if (!s.sc_state_get || !s.sc_state_get(index, &id, &kind, &vbytes, &vlen, &cbytes, &clen)) return false;
    ++*read;
    if (clen != sizeof(nv2a_psh_state) || !cbytes) return false;
    int vsh = 0;
    if (kind == 1) {
        vsh = emit_program(vbytes, vlen, vertex);
    } else if (kind == 2 && vlen == sizeof(nv2a_ff_state)) {
        nv2a_ff_state ff;
        memcpy(&ff, vbytes, sizeof ff);
        vsh = emit_ff(ff, vertex);
    }
    if (vsh <= 0) return false;
    nv2a_psh_state psh;
    memcpy(&psh, cbytes, sizeof psh);
    if (emit_psh(psh, fragment) <= 0 || !s.sc_key || !s.sc_add) return false;
    const uint64_t key = s.sc_key(vertex, fragment);
    s.sc_add(key, vertex, fragment);
    if (s.sc_state_recipes && s.sc_recipe_add) {
        int32_t recipes[k_recipes_max];
        const int n = s.sc_state_recipes(id, recipes, k_recipes_max);
        for (int i = 0; i < n && i < k_recipes_max; i++) s.sc_recipe_add(key, recipes[i]);
    }
    return true;
}

}  // namespace

int shader_cache_replay(int first, int end, int* read) {
    if (read) *read = 0;
    if (!G) return 0;
    std::vector<char> vertex(k_text_capacity), fragment(k_text_capacity);
    int n = 0, failed = 0;
    for (int i = first; i < end; i++)
        if (!translate_state(i, vertex.data(), fragment.data(), &n)) failed++;
    if (read) *read = n;
    return failed;
}

void shader_cache_start() {
    const char* save = switch_text("VLYN_SAVE_DIR");
    if (!G || !G->cache_open || !save || !*save) return;
    if (switch_given("RECOMP_SHADER_CACHE") &&
        switch_integer("RECOMP_SHADER_CACHE", 1, k_switch_min, k_switch_max) == 0)
        return;
    const nv2a_shader_services& s = nv2a_shaders();
    const std::string folder = std::string(save) + "/shaders";
    const std::string tag = cache_tag();

    const uint64_t t0 = host_monotonic_ns();
    if (s.sc_states_open) s.sc_states_open(folder.c_str());
    const int local = s.sc_states_local ? s.sc_states_local() : 0;
    const std::vector<uint8_t> extra = read_seed_file(switch_text("VLYN_SHADER_SEED"));
    size_t seed_len = 0;
    const uint8_t* seed = nv2a_shader_seed(&seed_len);
    if (switch_given("RECOMP_SHADER_SEED") && switch_integer("RECOMP_SHADER_SEED", 1, k_switch_min, k_switch_max) == 0)
        seed_len = 0;
    if (!seed) seed_len = 0;
    if (s.sc_states_add_blob) {
        if (seed_len) s.sc_states_add_blob(seed, seed_len);
        if (!extra.empty()) s.sc_states_add_blob(extra.data(), extra.size());
    }
    const uint32_t hash = nv2a_fnv1a(nv2a_fnv1a(k_fnv_basis, seed, seed_len), extra.data(), extra.size());
    const int count = s.sc_states_count ? s.sc_states_count() : 0;
    char signature[48];
    snprintf(signature, sizeof signature, "%08X:%lu", unsigned(hash), (unsigned long)(seed_len + extra.size()));

    const std::string marker = "states-" + tag + ".done";
    // The program cache is opened first: a programs file that lost records
    // takes the marker away.
    const bool opened = s.sc_open && s.sc_open(folder.c_str(), tag.c_str());
    const int dir = open_cache_folder(folder);
    const int dir_error = errno;
    int done = marker_done(dir, marker, signature, local);
    // A marker whose program cache was emptied since (deleted, or cut back
    // to nothing as damaged) would leave every program to be built at draw
    // time: translate everything again.
    if (done >= 0 && opened && cache_programs() == 0) done = -1;
    if (done == local) {
        fprintf(stderr, "  [SHADERS] states: %d (%d from this machine), translated for %s already\n", count, local,
                tag.c_str());
    } else if (opened) {
        const int before = cache_programs();
        int read = 0;
        const int failed = shader_cache_replay(done >= 0 ? done : 0, done >= 0 ? local : count, &read);
        const int added = cache_programs() - before;
        write_marker(dir, dir_error, folder, marker, signature, local);
        const double ms = double(host_monotonic_ns() - t0) / 1e6;
        fprintf(stderr,
                "  [SHADERS] states: %d (%d from this machine, the rest carried in the engine); %d translated for %s "
                "in %.0f ms: %d programs new to its cache%s\n",
                count, local, read, tag.c_str(), ms, added, failed ? " (some could not be: another engine's)" : "");
    }
    if (dir >= 0) close(dir);
    G->cache_open(folder.c_str(), tag.c_str());
    // A title may draw before it first presents, and quiet frames come only
    // at presents: what the cache knows is built now, so that no draw waits
    // for a compile. Each call builds at least one, so this ends.
    if (G->cache_idle)
        while (G->cache_idle(k_start_build_budget_ms) > 0) {}
}

namespace {

// The OpenGL context on the GPU thread, as the desktop's pixel format asks
// for it: 3.2 core, 24-bit colour, 8-bit alpha, 24-bit depth, accelerated.
bool make_gl_context() {
    static const int k_attributes[] = {
        k_host_gl_attr_profile,     0x3200,
        k_host_gl_attr_color_size,  24,
        k_host_gl_attr_alpha_size,  8,
        k_host_gl_attr_depth_size,  24,
        k_host_gl_attr_accelerated, k_host_gl_attr_end,
    };
    host_gl_format format;
    if (const int e = host_gl_choose_format(k_attributes, &format); e != 0) {
        fprintf(stderr, "  [GL] host_gl_choose_format failed (%d)\n", e);
        return false;
    }
    int error = 0;
    g_cgl_ctx = host_gl_context_create(format, &error);
    if (!g_cgl_ctx || error != 0) {
        fprintf(stderr, "  [GL] host_gl_context_create failed (0x%04X)\n", unsigned(error));
        return false;
    }
    if (!host_gl_make_current(g_cgl_ctx)) {
        fprintf(stderr, "  [GL] host_gl_make_current failed\n");
        return false;
    }
    fprintf(stderr, "  [GL] %s | %s | GLSL %s\n", host_gl_version(), host_gl_renderer(), host_gl_shading_language());
    return true;
}

// The depth convention: reversed 32-bit float depth where the back end
// grants it, told to the emitters before any program is built.
void depth_start() {
    const char* text = "as the console keeps it (this device cannot reverse it)";
    int clip_z01 = 0;
    g_zrev = 0;
    if (switch_present("RECOMP_GL_ZREV") && switch_integer("RECOMP_GL_ZREV", 1, k_switch_min, k_switch_max) == 0) {
        text = "as the console keeps it (RECOMP_GL_ZREV=0)";
    } else if (G->zrev) {
        g_zrev = G->zrev(1) != 0 ? 1 : 0;
        if (g_zrev) {
            text = "reversed, 32-bit float";
            clip_z01 = glsl() ? 1 : 0;
        }
    }
    if (nv2a_shaders().vsh_set_depth) nv2a_shaders().vsh_set_depth(g_zrev, clip_z01);
    fprintf(stderr, "  [GL] depth: %s\n", text);
}

// Metal when asked for, or when nothing is asked and the window offers its
// layer; otherwise, and when Metal cannot start, OpenGL.
bool choose_backend() {
    const char* asked = switch_text("RECOMP_BACKEND");
    const bool asked_any = asked && *asked;
    const bool asked_metal = asked_any && strcmp(asked, "metal") == 0;
    if (switch_present("RECOMP_WINDOW") && nv2a_window_is_open()) g_windowed = true;
    void* layer = asked_any && !asked_metal ? nullptr : nv2a_window_metal_layer();
    if (asked_metal || (!asked_any && layer)) {
        const nv2a_gfx* metal = nv2a_provided_metal();
        if (metal && metal->init && metal->init()) {
            G = metal;
            g_is_gl = false;
            fprintf(stderr, "  [GL] backend: %s\n", G->name);
            return true;
        }
        fprintf(stderr, "  [GL] Metal backend unavailable%s\n", ", using OpenGL");
        if (layer) nv2a_window_use_gl();
    }
    const nv2a_gfx* gl = nv2a_provided_gl();
    if (!gl) {
        fprintf(stderr, "  [GL] no OpenGL backend in this build; no pictures from now on\n");
        return false;
    }
    if (!make_gl_context()) return false;
    G = gl;
    g_is_gl = true;
    if (!G->init || !G->init()) {
        g_gl_init_failures++;
        fprintf(stderr, "  [GL] OpenGL backend init failed; no pictures from now on\n");
        G = nullptr;
        return false;
    }
    fprintf(stderr, "  [GL] backend: %s\n", G->name);
    return true;
}

}  // namespace

void ensure_ready() {
    if (g_ready || g_failed || S.width == 0 || S.height == 0) return;
    if (!choose_backend()) {
        g_failed = true;
        return;
    }
    depth_start();
    aa_start();
    shader_cache_start();
    g_ready = true;
    surface_bind(S.color_offset, S.width, S.height);
}
