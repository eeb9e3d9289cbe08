// The OpenGL back end's programs on llvmpipe: compiles counted through the
// GL table, the asked and warm lists, building ahead within its budgets,
// saved binaries across processes on one save folder (altered and garbage
// blobs among them), the binaries switch and a driver without binaries,
// the full program table, the length of `c`, the report's target counters,
// and failed builds with the build without the invariant position. Each
// test makes its own context in a process of its own (the shader cache
// opens once a process); Mesa's shader cache is in a fresh folder of the
// test's own.
#include "render/shader_cache.h"
#include "tests/render/gl_backend_cases.h"
#include "tests/render/shader_cache_records.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/gl_calls.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using gl_cases::backend;

const char k_tag[] = "opengl-0000TE57";

// Program i of a family of distinct pairs: the backend cases' vertex text
// (colour v3 + c[12]) told apart by a comment.
std::string vertex_text(int i) { return std::string(gl_cases::k_vertex) + "// program " + std::to_string(i) + "\n"; }
const char* fragment_text() { return gl_cases::k_fragment; }

// A save folder's "shaders" folder of the test's own, removed at the end.
class save_folder {
public:
    save_folder() : root_(vlyn_test::make_temp_folder("vlyn_gl_programs")) {}
    ~save_folder() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    save_folder(const save_folder&) = delete;
    save_folder& operator=(const save_folder&) = delete;
    bool ok() const { return !root_.empty(); }
    fs::path shaders() const { return root_ / "shaders"; }
    // The one binaries file in it (empty when there is none).
    fs::path binaries() const {
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(shaders(), ignored))
            if (e.path().filename().string().rfind("binaries-", 0) == 0) return e.path();
        return {};
    }

private:
    fs::path root_;
};

// Records the first n pairs in the shader cache, as an earlier run would
// have left them (no binaries), and then opens it for the back end.
void open_cache_holding(const nv2a_gfx& G, const save_folder& f, int n) {
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(nv2a_sc_open(f.shaders().c_str(), k_tag), 1);
    for (int i = 0; i < n; ++i) {
        const std::string v = vertex_text(i);
        nv2a_sc_add(nv2a_sc_key(v.c_str(), fragment_text()), v.c_str(), fragment_text());
    }
    ASSERT_EQ(nv2a_sc_count(), n);
    G.cache_open(f.shaders().c_str(), k_tag);
}

// Compiles seen through the GL table.
int compiles(const vlyn_test::gl_call_log& log) { return log.count("CompileShader"); }

// ---- asked and warm lists, building ahead ------------------------------------

TEST(GlPrograms, AskedOnceAndTakenFromTheWarmList) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    save_folder f;
    vlyn_test::stderr_capture said;
    ASSERT_NO_FATAL_FAILURE(open_cache_holding(G, f, 3));
    vlyn_test::gl_call_log log;
    const std::string a = vertex_text(0), c = vertex_text(2);

    const uint32_t first = G.prog_new(a.c_str(), fragment_text(), "program a");
    ASSERT_NE(first, 0u);
    EXPECT_EQ(compiles(log), 2);
    const uint32_t again = G.prog_new(a.c_str(), fragment_text(), "program a");
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, first) << "a second program of the same texts";
    glx_program_facts got = glx_programs_facts();
    EXPECT_EQ(got.asked, 1) << "texts asked twice are on the asked list once";
    EXPECT_EQ(got.compiled, 1u);
    EXPECT_EQ(got.from_binaries, 1u) << "the second came from the binary the first saved";
    EXPECT_EQ(compiles(log), 2);

    // Building ahead skips the asked program and builds the other two.
    EXPECT_EQ(G.cache_idle(1e6), 0);
    got = glx_programs_facts();
    EXPECT_EQ(got.warm, 2);
    EXPECT_EQ(got.built_ahead, 2u);
    EXPECT_EQ(compiles(log), 6);

    log.clear();
    const uint32_t warm = G.prog_new(c.c_str(), fragment_text(), "program c");
    ASSERT_NE(warm, 0u);
    EXPECT_EQ(compiles(log), 0) << "taken from the warm list";
    EXPECT_EQ(log.count("ProgramBinary"), 0);
    got = glx_programs_facts();
    EXPECT_EQ(got.warm, 1);
    EXPECT_EQ(got.from_warm, 1u);
    EXPECT_EQ(got.asked, 2);
    EXPECT_EQ(G.prog_uses(warm, k_nv2a_uniform_c), 1) << "its uniforms were looked up";
    EXPECT_EQ(G.cache_idle(6.0), 0) << "nothing left to build";
    const std::string out = said.finish();
    EXPECT_NE(out.find("  [SHADERS] OpenGL: program binaries kept; 3 programs to build on loading screens\n"),
              std::string::npos)
        << out;
}

// Slows every compile down, so the mean build time climbs.
struct slow_compiles {
    static inline void (*s_real)(GLuint) = nullptr;
    static void slow(GLuint shader) {
        s_real(shader);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    slow_compiles() {
        s_real = host_gl().CompileShader;
        host_gl().CompileShader = slow;
    }
    ~slow_compiles() { host_gl().CompileShader = s_real; }
};

TEST(GlBuildAhead, BudgetsAndWhatIsLeft) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    save_folder f;
    vlyn_test::stderr_capture quiet;
    ASSERT_NO_FATAL_FAILURE(open_cache_holding(G, f, 6));
    const std::string asked = vertex_text(0);
    ASSERT_NE(G.prog_new(asked.c_str(), fragment_text(), "asked"), 0u);

    // Budget 0: the asked entry skipped, exactly one built.
    EXPECT_EQ(G.cache_idle(0), 4);
    EXPECT_EQ(glx_programs_facts().built_ahead, 1u);
    {
        slow_compiles slow;
        EXPECT_EQ(G.cache_idle(0), 3);
    }
    glx_program_facts got = glx_programs_facts();
    ASSERT_GT(got.mean_ms, 50.0) << "two compiles of 150 ms lift the mean";
    // The mean primed high: one build, however fast, and a stop.
    EXPECT_EQ(G.cache_idle(30), 2);
    got = glx_programs_facts();
    EXPECT_EQ(got.built_ahead, 3u);
    EXPECT_GT(got.ahead_ms, 300.0);
    EXPECT_EQ(G.cache_idle(1e6), 0);
    got = glx_programs_facts();
    EXPECT_EQ(got.warm, 5);
    EXPECT_EQ(got.next, got.todo);
    EXPECT_EQ(G.cache_idle(1e6), 0) << "done stays done";
}

// ---- saved binaries across runs ---------------------------------------------

// What one run on the save folder did: its facts and GL calls as a line,
// and what it said.
struct run {
    int status = -1;
    std::string facts, err;
};

struct run_options {
    int programs = 3;
    bool mesa_cache = true;          // false: Mesa's cache off, so no binary formats
    const char* binaries = nullptr;  // RECOMP_SHADER_BINARIES, null unset
    bool files_cannot_grow = false;  // every write that would grow a file fails (a full disk)
};

// The facts line of a run: compiles and binary loads through the GL table,
// then the counters.
std::string facts_line(int compiles, int loads, const glx_program_facts& f) {
    char line[256];
    snprintf(line, sizeof line, "compiles %d loads %d | compiled %u binaries %u refused %u saved %u todo %d", compiles,
             loads, f.compiled, f.from_binaries, f.refused, f.saved, f.todo);
    return line;
}

// Runs the back end in a child process (a context, a Mesa cache folder and
// a shader cache of its own) on the save folder: it opens the cache, asks
// for the programs, checks that each has its uniforms, and reports.
run run_on(const save_folder& f, const run_options& o) {
    vlyn_test::child_options c;
    c.deadline_ms = 120000;
    c.body = [&]() -> int {
        if (o.binaries) setenv("RECOMP_SHADER_BINARIES", o.binaries, 1);
        std::unique_ptr<vlyn_test::gl_test_context> context =
            o.mesa_cache ? std::make_unique<vlyn_test::gl_test_context>("vlyn_gl_programs_mesa")
                         : std::make_unique<vlyn_test::gl_test_context>();
        const nv2a_gfx& G = *nv2a_gfx_gl();
        if (!context->failure().empty() || !G.init()) {
            printf("no back end: %s", context->failure().c_str());
            return 1;
        }
        if (o.files_cannot_grow) {
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
            const rlimit none{0, 0};
            if (setrlimit(RLIMIT_FSIZE, &none) != 0) {
                printf("no file size limit");
                return 1;
            }
        }
        G.cache_open(f.shaders().c_str(), k_tag);
        int compiles = 0, loads = 0;
        {
            vlyn_test::gl_call_log log;
            for (int i = 0; i < o.programs; ++i) {
                const std::string v = vertex_text(i);
                const uint32_t p = G.prog_new(v.c_str(), fragment_text(), "run program");
                const glx_prog_entry* e = glx_prog_get(p);
                if (!p || !e || !G.prog_uses(p, k_nv2a_uniform_c) || e->c_length < 13) {
                    printf("program %d: handle %u without its constants", i, p);
                    return 1;
                }
            }
            compiles = log.count("CompileShader");
            loads = log.count("ProgramBinary");
        }
        G.report();
        printf("%s", facts_line(compiles, loads, glx_programs_facts()).c_str());
        return 0;
    };
    const vlyn_test::child_result r = vlyn_test::run_child(c);
    return {r.status, r.out, r.err};
}

// The records of the binaries file: where each VNB2 blob lies, by key.
struct blob_at {
    uint64_t key;
    int32_t format;
    size_t offset, length;
};
std::vector<blob_at> blobs_of(const std::string& file) {
    auto le = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(file[at + size_t(i)]);
        return v;
    };
    std::vector<blob_at> out;
    for (size_t at = 0; at + 12 <= file.size();) {
        const std::string magic = file.substr(at, 4);
        if (magic == "VNBX") {
            at += 12;
            continue;
        }
        if (magic != "VNB2" || at + 28 > file.size()) break;
        const size_t length = size_t(le(at + 16, 4));
        out.push_back({le(at + 4, 8), int32_t(le(at + 12, 4)), at + 28, length});
        at += 28 + length;
    }
    return out;
}

uint64_t key_of(int i) {
    const std::string v = vertex_text(i);
    return sc_test::key(v, fragment_text());
}

TEST(GlProgramBinaries, TheSecondProcessLoadsWhatTheFirstSaved) {
    if (vlyn_test::ran_in_fresh_process()) return;
    save_folder f;
    ASSERT_TRUE(f.ok());
    const run first = run_on(f, {});
    ASSERT_EQ(first.status, 0) << first.facts << first.err;
    EXPECT_EQ(first.facts, "compiles 6 loads 0 | compiled 3 binaries 0 refused 0 saved 3 todo 0");
    EXPECT_TRUE(vlyn_test::lines_in_order(
        first.err, {"  [SHADERS] OpenGL: program binaries kept; 0 programs to build on loading screens",
                    "  [SHADERS] programs asked for: 0 built ahead (0 of them on loading screens, 0 ms), 0 from saved "
                    "binaries, 3 compiled then; 3 binaries saved; on disk 3 programs (3 new), 3 binaries"}));
    EXPECT_EQ(sc_test::count_records(sc_test::bytes_of(f.binaries()), "VNB2"), 3);

    const run second = run_on(f, {});
    ASSERT_EQ(second.status, 0) << second.facts << second.err;
    EXPECT_EQ(second.facts, "compiles 0 loads 3 | compiled 0 binaries 3 refused 0 saved 0 todo 0");
    EXPECT_TRUE(vlyn_test::lines_in_order(
        second.err, {"  [SHADERS] compiled programs for this driver: 3 (*",
                     "  [SHADERS] programs asked for: 0 built ahead (0 of them on loading screens, 0 ms), 3 from saved "
                     "binaries, 0 compiled then; 0 binaries saved; on disk 3 programs (0 new), 3 binaries"}));
}

TEST(GlProgramBinaries, AlteredAndGarbageBlobsAreCompiledAndSavedAgain) {
    if (vlyn_test::ran_in_fresh_process()) return;
    save_folder f;
    ASSERT_TRUE(f.ok());
    const run first = run_on(f, {});
    ASSERT_EQ(first.status, 0) << first.facts << first.err;
    const fs::path path = f.binaries();
    std::string file = sc_test::bytes_of(path);
    const std::vector<blob_at> blobs = blobs_of(file);
    ASSERT_EQ(blobs.size(), 3u);
    // Program 0's blob altered in place: its hash no longer matches.
    const blob_at* b0 = nullptr;
    const blob_at* b1 = nullptr;
    for (const blob_at& b : blobs) {
        if (b.key == key_of(0)) b0 = &b;
        if (b.key == key_of(1)) b1 = &b;
    }
    ASSERT_TRUE(b0 && b1);
    file[b0->offset + b0->length / 2] ^= 0x40;
    // Program 1 gets a later record of garbage with its right hash: the
    // cache hands it out, the driver refuses it.
    file += sc_test::vnb2(key_of(1), b1->format, std::string(b1->length, '\x5A'));
    sc_test::write_bytes(path, file);

    const run second = run_on(f, {});
    ASSERT_EQ(second.status, 0) << second.facts << second.err;
    EXPECT_EQ(second.facts, "compiles 4 loads 2 | compiled 2 binaries 1 refused 1 saved 2 todo 0");
    EXPECT_NE(second.err.find(", 1 from saved binaries (some refused: a driver update), 2 compiled then; 2 binaries "
                              "saved; on disk 3 programs (0 new), 3 binaries\n"),
              std::string::npos)
        << second.err;
    const std::string after = sc_test::bytes_of(path);
    EXPECT_EQ(sc_test::count_records(after, "VNBX"), 1) << "the refused one dropped";
    EXPECT_EQ(sc_test::count_records(after, "VNB2"), 6);

    const run third = run_on(f, {});
    ASSERT_EQ(third.status, 0) << third.facts << third.err;
    EXPECT_EQ(third.facts, "compiles 0 loads 3 | compiled 0 binaries 3 refused 0 saved 0 todo 0");
}

TEST(GlProgramBinaries, TheSwitchAndADriverWithoutBinaries) {
    if (vlyn_test::ran_in_fresh_process()) return;
    save_folder f;
    ASSERT_TRUE(f.ok());
    struct row {
        const char* name;
        run_options options;
        std::string line, facts;
    };
    const row rows[] = {
        {"first run: binaries saved",
         {2, true, nullptr},
         "  [SHADERS] OpenGL: program binaries kept; 0 programs to build on loading screens",
         "compiles 4 loads 0 | compiled 2 binaries 0 refused 0 saved 2 todo 0"},
        {"switched off: every program on disk is to be built, none loaded or saved",
         {2, true, "0"},
         "  [SHADERS] OpenGL: program binaries off (RECOMP_SHADER_BINARIES=0); 2 programs to build on loading screens",
         "compiles 4 loads 0 | compiled 2 binaries 0 refused 0 saved 0 todo 2"},
        {"Mesa's cache off: the driver offers no binary format",
         {2, false, nullptr},
         "  [SHADERS] OpenGL: program binaries not available from this driver; 2 programs to build on loading "
         "screens",
         "compiles 4 loads 0 | compiled 2 binaries 0 refused 0 saved 0 todo 2"},
        {"switched on by its number",
         {2, true, "1"},
         "  [SHADERS] OpenGL: program binaries kept; 0 programs to build on loading screens",
         "compiles 0 loads 2 | compiled 0 binaries 2 refused 0 saved 0 todo 0"},
    };
    for (const row& r : rows) {
        const run got = run_on(f, r.options);
        ASSERT_EQ(got.status, 0) << r.name << ": " << got.facts << got.err;
        EXPECT_EQ(got.facts, r.facts) << r.name;
        EXPECT_TRUE(vlyn_test::lines_in_order(got.err, {r.line})) << r.name;
    }
}

// A binaries file that cannot be opened is not the switch, and a binary the
// cache could not write is not counted as saved: the next run would not
// find it.
TEST(GlProgramBinaries, TheLineAndTheCountSayWhatBecameOfTheFile) {
    if (vlyn_test::ran_in_fresh_process()) return;
    save_folder f;
    ASSERT_TRUE(f.ok());
    const run first = run_on(f, {});
    ASSERT_EQ(first.status, 0) << first.facts << first.err;
    const fs::path path = f.binaries();
    ASSERT_FALSE(path.empty());
    {
        // Held by "another run": the binaries file cannot be opened.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        const run held = run_on(f, {});
        close(fd);
        ASSERT_EQ(held.status, 0) << held.facts << held.err;
        EXPECT_EQ(held.facts, "compiles 6 loads 0 | compiled 3 binaries 0 refused 0 saved 0 todo 3");
        EXPECT_TRUE(vlyn_test::lines_in_order(
            held.err, {"  [SHADERS] " + path.string() + " is in use by another run -- no compiled programs kept",
                       "  [SHADERS] OpenGL: program binaries not kept (their file could not be opened); 3 programs "
                       "to build on loading screens"}))
            << held.err;
    }
    // A disk that takes no byte more: the binaries file opens, and every
    // write fails.
    std::error_code ignored;
    fs::remove(path, ignored);
    run_options no_room;
    no_room.files_cannot_grow = true;
    const run full = run_on(f, no_room);
    fs::remove(path, ignored);
    ASSERT_EQ(full.status, 0) << full.facts << full.err;
    EXPECT_EQ(full.facts, "compiles 6 loads 0 | compiled 3 binaries 0 refused 0 saved 0 todo 3");
    EXPECT_TRUE(vlyn_test::lines_in_order(
        full.err,
        {"  [SHADERS] OpenGL: program binaries kept; 3 programs to build on loading screens",
         "  [SHADERS] cannot write " + path.string() + ": " + strerror(EFBIG) + " -- its later records are not kept",
         "  [SHADERS] programs asked for: 0 built ahead (0 of them on loading screens, 0 ms), 0 from saved "
         "binaries, 3 compiled then; 0 binaries saved; on disk 3 programs (0 new), 0 binaries"}))
        << full.err;
}

// ---- the program table --------------------------------------------------------

// A GL whose compiles and links always succeed, names counted up and the
// programs deleted noted: for the full program table without compiling
// 4096 programs.
struct fake_compiler {
    static inline GLuint s_next = 0;
    static inline std::vector<GLuint> s_deleted;
    static GLuint create_shader(GLenum) { return ++s_next; }
    static GLuint create_program() { return ++s_next; }
    static void ok_status(GLuint, GLenum, GLint* v) { *v = 1; }
    static GLint no_location(GLuint, const GLchar*) { return -1; }
    static void delete_program(GLuint p) { s_deleted.push_back(p); }
    fake_compiler() {
        host_gl_api& gl = host_gl();
        gl.CreateShader = create_shader;
        gl.CreateProgram = create_program;
        gl.GetShaderiv = ok_status;
        gl.GetProgramiv = ok_status;
        gl.GetUniformLocation = no_location;
        gl.DeleteProgram = delete_program;
    }
    vlyn_test::gl_stubs stubs;  // everything else does nothing
};

TEST(GlPrograms, TheFullTableAndBadHandles) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const nv2a_gfx& G = *nv2a_gfx_gl();
    fake_compiler gl;
    vlyn_test::stderr_capture said;
    for (uint32_t i = 1; i <= k_nv2a_max_programs; ++i) ASSERT_EQ(G.prog_new("v", "f", "fake"), i);
    const GLuint last_made = fake_compiler::s_next;
    EXPECT_EQ(G.prog_new("v", "f", "fake"), 0u) << "the 4097th";
    EXPECT_EQ(said.finish(), "  [GL] out of program slots\n");
    EXPECT_EQ(fake_compiler::s_deleted, std::vector<GLuint>{last_made + 3}) << "its GL program deleted";
    EXPECT_EQ(glx_programs_facts().asked, 0) << "no cache: no keys";

    // Bad handles are ignored and answer 0.
    G.prog_use(0);
    G.prog_use(k_nv2a_max_programs + 1);
    EXPECT_EQ(glx_programs_facts().current, 0u);
    EXPECT_EQ(G.prog_uses(0, 0), 0);
    EXPECT_EQ(G.prog_uses(k_nv2a_max_programs + 1, 0), 0);
    EXPECT_EQ(G.prog_uses(1, k_nv2a_uniforms), 0);
    G.prog_free(0);
    G.prog_free(k_nv2a_max_programs + 1);
    EXPECT_EQ(fake_compiler::s_deleted.size(), 1u);

    // Freeing the program in use leaves none in use; its slot comes back.
    G.prog_use(77);
    EXPECT_EQ(glx_programs_facts().current, 77u);
    EXPECT_EQ(glx_prog_current(), glx_prog_get(77));
    G.prog_free(77);
    EXPECT_EQ(glx_programs_facts().current, 0u);
    EXPECT_EQ(glx_prog_current(), nullptr);
    EXPECT_EQ(glx_prog_get(77), nullptr);
    G.prog_free(77);
    EXPECT_EQ(fake_compiler::s_deleted.size(), 2u) << "a freed handle is not freed twice";
    G.prog_use(77);
    EXPECT_EQ(glx_programs_facts().current, 0u);
    EXPECT_EQ(G.prog_new("v", "f", "fake"), 77u);

    vlyn_test::stderr_capture report;
    G.report();
    EXPECT_EQ(report.finish(), "") << "no cache, no copies, no resolves: nothing to say";
}

TEST(GlPrograms, TheLengthOfTheConstantsFromTheDriver) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    const std::string head =
        "#version 330 core\n"
        "layout(location = 0) in vec4 v0;\n"
        "layout(location = 3) in vec4 v3;\n"
        "out vec4 oD0;\n";
    struct row {
        const char* name;
        std::string body;
        int32_t length;
    };
    // The driver sizes an array by the elements used.
    const row rows[] = {
        {"one element", "uniform vec4 c[1];\nvoid main() { gl_Position = v0; oD0 = v3 + c[0]; }\n", 1},
        {"up to c[12]", "uniform vec4 c[192];\nvoid main() { gl_Position = v0; oD0 = v3 + c[12]; }\n", 13},
        {"indexed at run time", "uniform vec4 c[192];\nvoid main() { gl_Position = v0; oD0 = c[int(v3.x)]; }\n", 192},
        {"no constants", "void main() { gl_Position = v0; oD0 = v3; }\n", 0},
    };
    for (const row& r : rows) {
        const std::string v = head + r.body;
        const uint32_t p = G.prog_new(v.c_str(), gl_cases::k_fragment, r.name);
        ASSERT_NE(p, 0u) << r.name;
        const glx_prog_entry* e = glx_prog_get(p);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->c_length, r.length) << r.name;
        EXPECT_EQ(G.prog_uses(p, k_nv2a_uniform_c), r.length > 0 ? 1 : 0) << r.name;
        G.prog_free(p);
    }
}

TEST(GlReport, TheTargetCountersFirst) {
    if (vlyn_test::ran_in_fresh_process()) return;
    backend b;
    ASSERT_EQ(b.failure(), "");
    const nv2a_gfx& G = b.G;
    const uint32_t t = G.target_new(8, 8);
    G.target_bind(t);
    EXPECT_NE(G.target_snapshot(t), 0u);
    ASSERT_EQ(G.samples(4), 4u);
    gl_cases::clear_to(G, gl_cases::k_white);
    EXPECT_NE(G.target_texture(t), 0u);
    vlyn_test::stderr_capture said;
    G.report();
    EXPECT_EQ(said.finish(),
              "  [GL] 1 copies of a surface sampled while drawn into\n"
              "  [GL] 1 multisampled pictures resolved (4 samples a pixel at the end)\n")
        << "no shader cache: no programs line";
}

// ---- failures and the invariant position --------------------------------------

constexpr char k_late_invariant[] =
    "#version 330 core\n"
    "layout(location = 0) in vec4 v0;\n"
    "layout(location = 3) in vec4 v3;\n"
    "out vec4 oD0;\n"
    "void main() { gl_Position = v0; oD0 = v3; }\n"
    "invariant gl_Position;\n";

struct failure_row {
    const char* label;
    bool dump;  // RECOMP_GL_DUMP_SHADER set
    std::string vertex, fragment;
    bool builds;
    int compiles;
    std::vector<std::string> lines;  // in order, among others
    std::vector<std::string> absent;
};

const std::vector<failure_row>& failure_rows() {
    static const std::vector<failure_row> rows = {
        {"InvariantOnly",
         false,
         k_late_invariant,
         gl_cases::k_fragment,
         true,
         3,
         {"  [GL] late failed to compile:", "  [GL] late: building it again without the invariant position"},
         {"----- source -----"}},
        {"InvariantAndAnotherFault",
         false,
         std::string(k_late_invariant) + "oops\n",
         gl_cases::k_fragment,
         false,
         2,
         {"  [GL] late failed to compile:", "  [GL] late: building it again without the invariant position",
          "  [GL] late failed to compile:"},
         {}},
        {"FragmentFault",
         false,
         gl_cases::k_vertex,
         "#version 330 core\nvoid main() { nothing(); }\n",
         false,
         2,
         {"  [GL] late failed to compile:"},
         {"building it again"}},
        {"LinkFault",
         false,
         gl_cases::k_vertex,
         "#version 330 core\nin vec3 oD0;\nout vec4 colour;\nvoid main() { colour = vec4(oD0, 1.0); }\n",
         false,
         2,
         {"  [GL] late: link failed:"},
         {"failed to compile"}},
        {"DumpedSource",
         true,
         "#version 330 core\nvoid main() { gl_Position = nothing; }\n",
         gl_cases::k_fragment,
         false,
         1,
         {"  [GL] late failed to compile:", "----- source -----", "#version 330 core",
          "void main() { gl_Position = nothing; }", "", "------------------"},
         {}},
    };
    return rows;
}

class GlProgramFailures : public ::testing::TestWithParam<int> {};

TEST_P(GlProgramFailures, Build) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const failure_row& r = failure_rows()[size_t(GetParam())];
    if (r.dump) setenv("RECOMP_GL_DUMP_SHADER", "1", 1);
    backend b;
    ASSERT_EQ(b.failure(), "");
    vlyn_test::gl_call_log log;
    vlyn_test::stderr_capture said;
    const uint32_t p = b.G.prog_new(r.vertex.c_str(), r.fragment.c_str(), "late");
    const std::string out = said.finish();
    EXPECT_EQ(p != 0, r.builds) << out;
    EXPECT_EQ(log.count("CompileShader"), r.compiles);
    EXPECT_EQ(log.count("CreateShader"), log.count("DeleteShader")) << "no shader left behind";
    EXPECT_EQ(log.count("CreateProgram") - (p != 0 ? 1 : 0), log.count("DeleteProgram")) << "no program left behind";
    EXPECT_TRUE(vlyn_test::lines_in_order(out, r.lines));
    for (const std::string& a : r.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << " in:\n" << out;
    EXPECT_EQ(glx_programs_facts().compiled, p != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Texts, GlProgramFailures, ::testing::Range(0, int(failure_rows().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(failure_rows()[size_t(info.param)].label);
                         });

}  // namespace
