// The layer check of the tree (scripts/check-layers against scripts/layers)
// run on a planted tree: every unit is a folder, and a wrong-way include by
// folder is named, while the includes the table allows pass.
#include "tests/support/child.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void plant(const fs::path& root, const std::string& file, const std::string& include) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << "#include \"" << include << "\"\n";
}

TEST(LayerCheck, NamesEachWrongWayIncludeByFolder) {
    const fs::path root = vlyn_test::make_temp_folder("vlyn_layers");
    ASSERT_FALSE(root.empty());
    fs::create_directories(root / "scripts");
    for (const char* script : {"check-layers", "layers"})
        fs::copy_file(fs::path(VLYN_SOURCE_DIR) / "scripts" / script, root / "scripts" / script);
    // Allowed: downward includes, a folder's own headers, the one header
    // translated code may see.
    plant(root, "program/fine.cpp", "kernel/paths.h");
    plant(root, "kernel/fine.cpp", "core/guest_cpu.h");
    plant(root, "kernel/own.cpp", "kernel/paths.h");
    plant(root, "generated/fine.cpp", "core/translated.h");
    plant(root, "tests/kernel/anything.cpp", "program/startup.h");
    plant(root, "render/fine.cpp", "gpu/nv2a_gfx.h");
    // Wrong way.
    plant(root, "kernel/up.cpp", "program/startup.h");
    plant(root, "core/up.cpp", "kernel/paths.h");
    plant(root, "generated/wide.cpp", "core/guest_cpu.h");
    // The graphics core owns the back-end interface; the back ends sit above.
    plant(root, "gpu/up.cpp", "render/vsh_decode.h");

    vlyn_test::program_options o;
    o.argv = {"/bin/bash", (root / "scripts" / "check-layers").string(), root.string()};
    const vlyn_test::child_result r = vlyn_test::run_program(o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              "core/up.cpp:1: contract may not include kernel/paths.h (kernel)\n"
              "generated/wide.cpp:1: generated may not include core/guest_cpu.h (contract)\n"
              "gpu/up.cpp:1: gpu may not include render/vsh_decode.h (render)\n"
              "kernel/up.cpp:1: kernel may not include program/startup.h (program)\n");

    // The same tree without the four: the check passes.
    for (const char* file : {"kernel/up.cpp", "core/up.cpp", "generated/wide.cpp", "gpu/up.cpp"})
        fs::remove(root / file);
    const vlyn_test::child_result clean = vlyn_test::run_program(o);
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_EQ(clean.out, "");
    fs::remove_all(root);
}

}  // namespace
