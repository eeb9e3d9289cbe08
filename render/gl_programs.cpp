// The OpenGL back end's programs: the program table, saved driver binaries
// and building ahead.
//
// A program is asked for by its two texts. Before compiling, the back end
// looks in the programs it built ahead during quiet frames (the warm list),
// then in the driver binaries that earlier runs saved in the shader cache,
// and only then asks the compiler. Every program compiled is recorded in
// the shader cache, so that a later run can build it ahead or load its
// binary. Compiling takes milliseconds a program, so building ahead runs in
// small time budgets while the game shows loading screens.
#include "host/clock.h"
#include "host/exit_hooks.h"
#include "host/gl_context.h"
#include "host/switches.h"
#include "render/gl_internal.h"
#include "render/shader_cache.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// The asked, warm and to-do lists hold this many at most.
constexpr int k_list_max = 4096;
// The most of a driver's log that goes into a message.
constexpr GLsizei k_log_max = 4096;
// The largest binary the shader cache keeps; nothing larger is read from
// the driver or handed to it.
constexpr uint32_t k_binary_max = 8u << 20;
// The identity of the driver that the saved binaries belong to.
constexpr size_t k_identity_max = 767;

// An entry of the program table; handle = index + 1.
struct prog_slot {
    glx_prog_entry e;
    int32_t in_use;
};
prog_slot* g_prog = nullptr;  // allocated at the first program
uint32_t g_cur_prog = 0;      // 1-based, 0 none

// The keys of every program asked for in this run.
uint64_t g_asked[k_list_max];
int g_nasked = 0;
// Programs built ahead and not asked for yet.
struct warm_entry {
    uint64_t key;
    GLuint program;
};
warm_entry g_warm[k_list_max];
int g_nwarm = 0;
// Cache entries to build ahead, and the next one to look at.
int32_t g_todo[k_list_max];
int g_ntodo = 0, g_itodo = 0;

// On when the device and the cache can keep program binaries.
bool g_bin_ok = false;
bool s_cache_opened = false;

// Atomic: the run's end reads them from the thread that ends it, while the
// GPU thread may still be drawing.
struct prog_counters {
    std::atomic<uint32_t> from_warm{0}, from_binaries{0}, refused{0}, compiled{0}, saved{0}, built_ahead{0};
    std::atomic<double> ahead_ms{0};
};
prog_counters s_count;
// Whether the programs line was printed; a run that ends before the first
// report prints it once at its end.
std::atomic<bool> s_programs_said{false};
// The running mean of one build, which decides whether another fits the
// budget of a quiet frame.
double s_mean_ms = 3.0;

double now_ms() { return double(host_monotonic_ns()) / 1e6; }

prog_slot* slot_in_use(uint32_t program) {
    if (!g_prog || !nv2a_handle_ok(program, k_nv2a_max_programs)) return nullptr;
    prog_slot* s = &g_prog[program - 1];
    return s->in_use ? s : nullptr;
}

bool on_list(const uint64_t* keys, int n, uint64_t key) {
    for (int i = 0; i < n; ++i)
        if (keys[i] == key) return true;
    return false;
}

bool on_warm_list(uint64_t key) {
    for (int i = 0; i < g_nwarm; ++i)
        if (g_warm[i].key == key) return true;
    return false;
}

void note_asked(uint64_t key) {
    if (g_nasked < k_list_max && !on_list(g_asked, g_nasked, key)) g_asked[g_nasked++] = key;
}

// Takes the key's program off the warm list (the last entry moves into its
// place); 0 when it is not there.
GLuint take_warm(uint64_t key) {
    for (int i = 0; i < g_nwarm; ++i) {
        if (g_warm[i].key != key) continue;
        const GLuint program = g_warm[i].program;
        g_warm[i] = g_warm[--g_nwarm];
        return program;
    }
    return 0;
}

// The driver's log of a shader or a program, at most k_log_max bytes.
std::string info_log(GLuint object, bool program) {
    host_gl_api& gl = host_gl();
    std::string text(size_t(k_log_max) + 1, '\0');
    GLsizei n = 0;
    if (program)
        gl.GetProgramInfoLog(object, k_log_max + 1, &n, text.data());
    else
        gl.GetShaderInfoLog(object, k_log_max + 1, &n, text.data());
    text.resize(size_t(n < 0 ? 0 : n > k_log_max ? k_log_max : n));
    return text;
}

GLuint compile(GLenum type, const char* text, const char* label) {
    host_gl_api& gl = host_gl();
    const GLuint shader = gl.CreateShader(type);
    GLint ok = 0;
    if (shader) {
        gl.ShaderSource(shader, 1, &text, nullptr);
        gl.CompileShader(shader);
        gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (ok) return shader;
    }
    const std::string log = shader ? info_log(shader, false) : std::string();
    fprintf(stderr, "  [GL] %s failed to compile:\n%.*s\n", label, int(log.size()), log.data());
    static const bool s_dump = switch_present("RECOMP_GL_DUMP_SHADER");
    if (s_dump) fprintf(stderr, "----- source -----\n%s\n------------------\n", text);
    if (shader) gl.DeleteShader(shader);
    return 0;
}

// Saves the linked program's binary under the key.
void save_binary(uint64_t key, GLuint program) {
    host_gl_api& gl = host_gl();
    GLint length = 0;
    gl.GetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &length);
    if (length < 1 || uint32_t(length) > k_binary_max) return;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size_t(length)]);
    if (!bytes) return;
    GLsizei written = 0;
    GLenum format = 0;
    gl.GetProgramBinary(program, length, &written, &format, bytes.get());
    if (written <= 0 || written > length) return;
    // Only what the cache wrote counts: past its size limit or after a write
    // error it refuses, and the next run would not find the binary.
    if (nv2a_sc_bin_put(key, bytes.get(), uint32_t(written), int32_t(format))) ++s_count.saved;
}

// The key's saved binary, loaded into a new program; 0 when none is saved
// or it no longer matches its bytes. One the driver refuses (another
// driver's, or damaged in a way its hash cannot see) is dropped from the
// cache, so that the compiled program's binary replaces it.
GLuint from_binary(uint64_t key) {
    uint32_t length = 0;
    int32_t format = 0;
    uint8_t* blob = nv2a_sc_bin_get(key, &length, &format);
    if (!blob) return 0;
    host_gl_api& gl = host_gl();
    GLuint program = 0;
    GLint ok = 0;
    // The cache caps what it reads; checked again before the driver sees it.
    const bool fits = length >= 1 && length <= k_binary_max;
    if (fits) {
        program = gl.CreateProgram();
        if (program) {
            gl.ProgramBinary(program, GLenum(format), blob, GLsizei(length));
            gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
        }
    }
    free(blob);
    if (ok) {
        ++s_count.from_binaries;
        return program;
    }
    // No program object: nothing was tried, the binary may still be good.
    if (fits && !program) return 0;
    if (program) gl.DeleteProgram(program);
    // A refused format leaves its error behind.
    glx_drain_errors();
    nv2a_sc_bin_drop(key);
    ++s_count.refused;
    return 0;
}

// Puts a linked program into the first free entry and finds its uniforms;
// the handle, or 0 (the program deleted) when no entry is free.
uint32_t place(GLuint program) {
    if (!g_prog) g_prog = new (std::nothrow) prog_slot[k_nv2a_max_programs]();
    prog_slot* s = nullptr;
    if (g_prog)
        for (uint32_t i = 0; i < k_nv2a_max_programs && !s; ++i)
            if (!g_prog[i].in_use) s = &g_prog[i];
    if (!s) {
        if (g_prog) fprintf(stderr, "  [GL] out of program slots\n");
        host_gl().DeleteProgram(program);
        return 0;
    }
    *s = prog_slot{};
    s->e.program = program;
    s->in_use = 1;
    glx_prog_locate(&s->e);
    return uint32_t(s - g_prog) + 1;
}

// Whether this device can hand out program binaries at all.
bool binaries_possible() {
    host_gl_api& gl = host_gl();
    GLint major = 0, minor = 0, formats = 0;
    gl.GetIntegerv(GL_MAJOR_VERSION, &major);
    gl.GetIntegerv(GL_MINOR_VERSION, &minor);
    const bool version = major > 4 || (major == 4 && minor >= 1);
    if (!version && !glx_has_extension("GL_ARB_get_program_binary")) return false;
    gl.GetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    return formats >= 1;
}

const char* gl_string(GLenum which) {
    const GLubyte* s = host_gl().GetString(which);
    return s ? reinterpret_cast<const char*>(s) : "";
}

}  // namespace

uint32_t glx_build_once(const char* vertex, const char* fragment, const char* label) {
    if (!vertex || !fragment) return 0;
    if (!label) label = "a program";
    host_gl_api& gl = host_gl();
    const GLuint vs = compile(GL_VERTEX_SHADER, vertex, label);
    if (!vs) return 0;
    const GLuint fs = compile(GL_FRAGMENT_SHADER, fragment, label);
    if (!fs) {
        gl.DeleteShader(vs);
        return 0;
    }
    const GLuint program = gl.CreateProgram();
    GLint ok = 0;
    if (program) {
        gl.AttachShader(program, vs);
        gl.AttachShader(program, fs);
        if (g_bin_ok) gl.ProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
        gl.LinkProgram(program);
        gl.DetachShader(program, vs);
        gl.DetachShader(program, fs);
        gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
    }
    gl.DeleteShader(vs);
    gl.DeleteShader(fs);
    if (ok) return program;
    const std::string log = program ? info_log(program, true) : std::string();
    fprintf(stderr, "  [GL] %s: link failed:\n%.*s\n", label, int(log.size()), log.data());
    if (program) gl.DeleteProgram(program);
    return 0;
}

uint32_t glx_build(const char* vertex, const char* fragment, const char* label) {
    if (!vertex || !fragment) return 0;
    if (!label) label = "a program";
    const GLuint program = glx_build_once(vertex, fragment, label);
    if (program) return program;
    // Some drivers refuse the invariant position that the vertex programs
    // carry: such a text is built again without it.
    static constexpr char k_invariant[] = "invariant gl_Position;\n";
    const char* at = strstr(vertex, k_invariant);
    if (!at) return 0;
    fprintf(stderr, "  [GL] %s: building it again without the invariant position\n", label);
    std::string without(vertex, size_t(at - vertex));
    without += at + (sizeof k_invariant - 1);
    return glx_build_once(without.c_str(), fragment, label);
}

uint32_t glx_prog_new(const char* vertex, const char* fragment, const char* label) {
    if (!vertex || !fragment) return 0;
    const uint64_t key = nv2a_sc_is_open() ? nv2a_sc_key(vertex, fragment) : 0;
    GLuint program = 0;
    if (key) {
        note_asked(key);
        program = take_warm(key);
        if (program)
            ++s_count.from_warm;
        else if (g_bin_ok)
            program = from_binary(key);
    }
    if (!program) {
        program = glx_build(vertex, fragment, label);
        if (!program) return 0;
        ++s_count.compiled;
        if (key) {
            nv2a_sc_add(key, vertex, fragment);
            if (g_bin_ok) save_binary(key, program);
        }
    }
    return place(program);
}

void glx_prog_free(uint32_t program) {
    prog_slot* s = slot_in_use(program);
    if (!s) return;
    if (glx_prog_current() == &s->e) glx_prog_set_current(nullptr);
    if (g_cur_prog == program) g_cur_prog = 0;
    host_gl().DeleteProgram(s->e.program);
    *s = prog_slot{};
}

int glx_prog_uses(uint32_t program, uint32_t uniform_id) {
    const prog_slot* s = slot_in_use(program);
    if (!s || uniform_id >= k_nv2a_uniforms) return 0;
    return s->e.loc[uniform_id] >= 0 ? 1 : 0;
}

void glx_prog_use(uint32_t program) {
    const prog_slot* s = slot_in_use(program);
    if (!s) return;
    glx_prog_set_current(&s->e);
    g_cur_prog = program;
}

const glx_prog_entry* glx_prog_get(uint32_t program) {
    const prog_slot* s = slot_in_use(program);
    return s ? &s->e : nullptr;
}

namespace {
// Part of the report: how the run's programs were had.
void say_programs() {
    int programs = 0, binaries = 0, added = 0;
    nv2a_sc_stats(&programs, &binaries, &added);
    const prog_counters& c = s_count;
    fprintf(stderr,
            "  [SHADERS] programs asked for: %u built ahead (%u of them on loading screens, %.0f ms), %u from saved "
            "binaries%s, %u compiled then; %u binaries saved; on disk %d programs (%d new), %d binaries\n",
            c.from_warm.load(), c.built_ahead.load(), c.ahead_ms.load(), c.from_binaries.load(),
            c.refused.load() ? " (some refused: a driver update)" : "", c.compiled.load(), c.saved.load(), programs,
            added, binaries);
    s_programs_said.store(true);
}

// At the run's end, from the thread that ends it: the line, unless a report
// already said it.
void say_programs_at_end() {
    if (nv2a_sc_is_open() && !s_programs_said.exchange(true)) say_programs();
    fflush(stderr);
}
}  // namespace

void glx_cache_open(const char* folder, const char* tag) {
    if (s_cache_opened) return;
    // Read now, before anything is built.
    const bool switch_set = switch_present("RECOMP_SHADER_BINARIES");
    const bool switched_on = switch_number("RECOMP_SHADER_BINARIES", 1, k_switch_min, k_switch_max) != 0;
    if (!nv2a_sc_open(folder, tag)) return;
    s_cache_opened = true;
    // A run shorter than the first report would not say how the cache did.
    host_exit_write_always(say_programs_at_end);
    const bool possible = binaries_possible();
    g_bin_ok = possible && (!switch_set || switched_on);
    bool file_refused = false;
    if (g_bin_ok) {
        char identity[k_identity_max + 1];
        snprintf(identity, sizeof identity, "%s|%s|%s", gl_string(GL_VENDOR), gl_string(GL_RENDERER),
                 gl_string(GL_VERSION));
        file_refused = !nv2a_sc_bin_open(identity);
        if (file_refused) g_bin_ok = false;
    }
    const int n = nv2a_sc_count();
    for (int i = 0; i < n && g_ntodo < k_list_max; ++i) {
        uint64_t key = 0;
        if (!nv2a_sc_entry(i, &key, nullptr, nullptr)) continue;
        if (!g_bin_ok || !nv2a_sc_bin_has(key)) g_todo[g_ntodo++] = i;
    }
    // The cause named is the one that held: a file that could not be opened
    // is not the switch (the cache said why just before).
    const char* binaries = g_bin_ok       ? "kept"
                           : file_refused ? "not kept (their file could not be opened)"
                           : possible     ? "off (RECOMP_SHADER_BINARIES=0)"
                                          : "not available from this driver";
    fprintf(stderr, "  [SHADERS] OpenGL: program binaries %s; %d programs to build on loading screens\n", binaries,
            g_ntodo);
}

int glx_cache_idle(double budget_ms) {
    if (g_itodo >= g_ntodo || g_nwarm >= k_list_max) return 0;
    const double start = now_ms();
    int builds = 0;
    while (g_itodo < g_ntodo && g_nwarm < k_list_max) {
        // The first build is always made; another only when it should fit.
        if (builds > 0 && !(s_mean_ms + (now_ms() - start) < budget_ms)) break;
        const int n = g_todo[g_itodo++];
        uint64_t key = 0;
        const char* vertex = nullptr;
        const char* fragment = nullptr;
        if (!nv2a_sc_entry(n, &key, &vertex, &fragment) || !vertex || !fragment) continue;
        if (on_warm_list(key) || on_list(g_asked, g_nasked, key)) continue;
        const double begun = now_ms();
        const GLuint program = glx_build(vertex, fragment, "a cached program");
        s_mean_ms += 0.2 * ((now_ms() - begun) - s_mean_ms);
        ++builds;
        if (!program) continue;
        if (g_bin_ok) save_binary(key, program);
        g_warm[g_nwarm++] = {key, program};
        ++s_count.built_ahead;
    }
    s_count.ahead_ms += now_ms() - start;
    return g_nwarm >= k_list_max ? 0 : g_ntodo - g_itodo;
}

void glx_report() {
    const glx_target_facts t = glx_targets_facts();
    if (t.copies) fprintf(stderr, "  [GL] %d copies of a surface sampled while drawn into\n", int(t.copies));
    if (t.resolves)
        fprintf(stderr, "  [GL] %d multisampled pictures resolved (%d samples a pixel at the end)\n", int(t.resolves),
                int(t.samples));
    if (nv2a_sc_is_open()) say_programs();
}

glx_program_facts glx_programs_facts() {
    const prog_counters& c = s_count;
    return {g_cur_prog,      g_nasked,  g_nwarm,    g_ntodo, g_itodo,       g_bin_ok,   c.from_warm,
            c.from_binaries, c.refused, c.compiled, c.saved, c.built_ahead, c.ahead_ms, s_mean_ms};
}
