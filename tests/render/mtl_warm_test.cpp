// The Metal back end's warm-up: a first run records its programs and
// pipelines in the shader cache; a later run builds them in the background
// on two workers, and the GPU thread then takes them without compiling.
#include "render/shader_cache.h"
#include "tests/render/mtl_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Tests that programs and pipeline states recorded by one process are built ahead by background
// workers in a later one. recorded_folder starts this same test binary again as a child, which
// runs first_run and leaves its records in a temporary folder. The test then opens that folder
// with cache_open and waits in warm_up_done before it reads the counts. Compile rules and a
// refused worker are set before cache_open, since the background work begins there. Parent and
// child build their texts from the same index, so both arrive at the same cache keys.
const nv2a_gfx& M() { return *nv2a_gfx_metal(); }

// The number makes each text distinct, and it lets the compile log and the compile rules single
// out one entry.
std::string vertex_text(int i) {
    return "vertex float4 nv2a_vsh_main(uint v [[vertex_id]]) {\n// nv2a body\n    return float4(" + std::to_string(i) +
           ");\n}\n";
}
std::string fragment_text(int i) {
    return "fragment float4 nv2a_psh_main() {\n// nv2a body\n    return float4(" + std::to_string(i) + ");\n}\n";
}
// Two recipes give each program two pipelines, so 6 programs make 12. The second value lies above
// the int32_t range, and without the cast the braces would reject it as narrowing.
constexpr int32_t k_recipes[2] = {0x78000000, int32_t(0xF8302303u)};

// The first run: programs made and their pipelines asked for with the
// cache open, as the draws of a scene would.
void first_run(const std::string& folder, int programs) {
    ASSERT_NE(vlyn_test::start_metal(), nullptr);
    M().cache_open(folder.c_str(), "metal");
    for (int i = 0; i < programs; i++) {
        const uint32_t p = M().prog_new(vertex_text(i).c_str(), fragment_text(i).c_str(), "scene program");
        ASSERT_NE(p, 0u);
        // The probe is given a recipe alone, so the program has to be selected first.
        M().prog_use(p);
        for (int32_t r : k_recipes) ASSERT_NE(mtl_probe_pso_for(r), nullptr);
    }
    // This holds only if the folder started empty, which is why each run gets a new one.
    EXPECT_EQ(nv2a_sc_count(), programs);
}

TEST(MtlWarmUp, AFirstRunRecordsItsProgramsAndPipelines) {
    // Checked first, so that the child of recorded_folder records into the folder it was given and
    // skips the fixed run of three programs below.
    if (const char* folder = getenv("VLYN_TEST_WARM_FOLDER")) {
        first_run(folder, atoi(getenv("VLYN_TEST_WARM_PROGRAMS")));
        return;
    }
    if (vlyn_test::ran_in_fresh_process()) return;
    first_run(vlyn_test::make_temp_folder("mtl_first").string(), 3);
    // Room for more than the two expected, so that an extra recipe would show in the count.
    int32_t recipes[4];
    EXPECT_EQ(nv2a_sc_recipes(nv2a_sc_key(vertex_text(2).c_str(), fragment_text(2).c_str()), recipes, 4), 2);
}

// A folder holding what a first run of `programs` programs left.
std::string recorded_folder(int programs) {
    const std::string folder = vlyn_test::make_temp_folder("mtl_warm").string();
    vlyn_test::program_options o;
    o.argv = {"/proc/self/exe", "--gtest_filter=MtlWarmUp.AFirstRunRecordsItsProgramsAndPipelines", "--gtest_color=no"};
    // Both variables are needed: the child hands the second straight to atoi, which cannot take
    // null.
    o.env = {{"VLYN_TEST_WARM_FOLDER", folder}, {"VLYN_TEST_WARM_PROGRAMS", std::to_string(programs)}};
    const vlyn_test::child_result c = vlyn_test::run_program(o);
    // A failed assertion in the child gives a non-zero status, and its output is shown here.
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    return folder;
}

// Polls for at least 20 seconds before giving up. A count of 0 also reads as done if no worker
// ever ran, so the tests check what was built as well.
bool warm_up_done() {
    for (int i = 0; i < 20000; i++) {
        if (mtl_probe_warm_counts().running == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(MtlWarmUp, ASecondRunBuildsAheadWhatTheFirstRecorded) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::string folder = recorded_folder(6);
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    dev->add_compile_rule("", 2000, false);  // every compile takes 2 ms
    vlyn_test::stderr_capture cap;
    M().cache_open(folder.c_str(), "metal");
    ASSERT_TRUE(warm_up_done());
    const mtl_probe_warm w = mtl_probe_warm_counts();
    EXPECT_EQ(w.built, 6);
    EXPECT_EQ(w.built_psos, 12);
    EXPECT_EQ(w.functions, 6);
    EXPECT_EQ(w.pipelines, 12);

    // Worker 0 compiled the even entries, worker 1 the odd ones.
    std::thread::id by[6];
    // An entry whose vertex text was never compiled keeps the default id, which stands for no
    // thread.
    for (const host_mtl_device::compile_record& c : dev->compile_log())
        for (int i = 0; i < 6; i++)
            if (c.source == vertex_text(i)) by[i] = c.thread;
    for (int i = 0; i < 6; i++) {
        EXPECT_NE(by[i], std::thread::id()) << i;
        EXPECT_NE(by[i], std::this_thread::get_id()) << i;
        // Entries 2 and 4 are compared with 0, and 3 and 5 with 1. Entries 0 and 1 only meet
        // themselves here, so the check after the loop tells the two workers apart.
        EXPECT_EQ(by[i], by[i % 2]) << i;
    }
    EXPECT_NE(by[0], by[1]);
    const uint64_t before = dev->compiles();
    for (int i = 0; i < 6; i++) {
        const uint32_t p = M().prog_new(vertex_text(i).c_str(), fragment_text(i).c_str(), "scene program");
        ASSERT_NE(p, 0u);
        M().prog_use(p);
        for (int32_t r : k_recipes) EXPECT_NE(mtl_probe_pso_for(r), nullptr);
    }
    EXPECT_EQ(dev->compiles(), before) << "the GPU thread compiles nothing the warm-up built";
    // The totals have to be printed before the capture is finished, or the last search would not
    // find them.
    M().report();
    const std::string err = cap.finish();
    EXPECT_NE(err.find("  [SHADERS] Metal: building 6 programs from earlier runs in the background\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(count_of(err, "  [SHADERS] Metal: 6 programs and 12 pipeline states built ahead in "), 1) << err;
    EXPECT_NE(err.find("  [SHADERS] programs asked for: 6 built ahead, 0 kept from earlier; pipeline states: 12 "
                       "built ahead, 0 kept; background: 6 programs, 12 pipelines; on disk 6 programs (0 new)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(dev->misuses(), 0u);
}

TEST(MtlWarmUp, AWorkerAndTheGpuThreadCompilingOneKeyLeaveOneEntryAndTwoWorkingPrograms) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::string folder = recorded_folder(1);
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    // A slow compile keeps the worker busy while the GPU thread asks for the same program.
    dev->add_compile_rule("", 30000, false);
    const uint64_t before = dev->compiles();
    M().cache_open(folder.c_str(), "metal");
    // The worker is compiling the same texts now.
    const uint32_t p = M().prog_new(vertex_text(0).c_str(), fragment_text(0).c_str(), "scene program");
    ASSERT_NE(p, 0u);
    ASSERT_TRUE(warm_up_done());
    EXPECT_EQ(mtl_probe_warm_counts().functions, 1) << "the second put for a key is refused";
    // One side alone needs two compiles, vertex and fragment, so a third shows that the other side
    // compiled too.
    EXPECT_GE(dev->compiles(), before + 3) << "both compiled";
    M().prog_use(p);
    EXPECT_NE(mtl_probe_pso_for(k_recipes[0]), nullptr);
    // Asked for again once the key has its entry, and tried with the other recipe.
    const uint32_t q = M().prog_new(vertex_text(0).c_str(), fragment_text(0).c_str(), "scene program");
    ASSERT_NE(q, 0u);
    M().prog_use(q);
    EXPECT_NE(mtl_probe_pso_for(k_recipes[1]), nullptr);
    EXPECT_EQ(dev->misuses(), 0u);
}

// A worker that cannot start holds no count, so the warm-up still ends,
// says so once and leaves the sample count free to change.
TEST(MtlWarmUp, AProgramThatFailsIsSkippedAndAWorkerThatCannotStartLetsItEnd) {
    if (vlyn_test::ran_in_fresh_process()) return;
    const std::string folder = recorded_folder(4);
    host_mtl_device* dev = vlyn_test::start_metal();
    ASSERT_NE(dev, nullptr);
    dev->add_compile_rule("float4(2)", 0, true);  // entry 2's texts
    mtl_probe_refuse_worker(1);                   // the odd entries
    vlyn_test::stderr_capture cap;
    M().cache_open(folder.c_str(), "metal");
    ASSERT_TRUE(warm_up_done());
    const std::string err = cap.finish();
    const mtl_probe_warm w = mtl_probe_warm_counts();
    // Of entries 0 to 3, the refused worker leaves out 1 and 3 and the compile rule fails 2. Entry
    // 0 remains, with its two pipelines.
    EXPECT_EQ(w.built, 1) << "entry 0 only";
    EXPECT_EQ(w.built_psos, 2);
    EXPECT_EQ(w.running, 0);
    EXPECT_EQ(count_of(err, "  [SHADERS] Metal: 1 programs and 2 pipeline states built ahead in "), 1) << err;
    EXPECT_NE(err.find("  [MTL] a cached program (vertex) failed to compile:\n"), std::string::npos) << err;
    EXPECT_EQ(M().samples(4), 4u) << "no warm-up holds the count any more";
}

}  // namespace
