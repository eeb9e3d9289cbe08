// The call-circle check (scripts/check-calls against scripts/call-circles)
// run on a planted tree built by a small Ninja file: circles of calls and
// of variables between files are named with the symbols that close them,
// while weak definitions, file statics of the same name and the objects of
// tests are no part of the graph; a known circle passes only while it keeps
// to its files, and an entry that matches no circle fails.
#include "tests/support/child.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct planted_tree {
    fs::path root = vlyn_test::make_temp_folder("vlyn_calls");
    ~planted_tree() {
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
    void write(const std::string& file, const std::string& text) const {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    }
};

struct source {
    const char* file;
    const char* text;
};

// A circle of calls (a, b), one closed by a variable (e, f), a call to a
// weak definition that would close one (g, h), file statics of one name
// (p, q), and a test's object that would join a and b.
const source k_sources[] = {
    {"low/a.cpp", "int b_value(); int t_fn();\nint a_call() { return b_value() + t_fn(); }\n"},
    {"low/b.cpp", "int a_call();\nint b_value() { return 2; }\nint b_use() { return a_call(); }\n"},
    {"low/e.cpp", "int f_fn();\nint g_e_count;\nint e_fn() { return f_fn(); }\n"},
    {"low/f.cpp", "extern int g_e_count;\nint f_fn() { return g_e_count; }\n"},
    {"low/g.cpp", "int h_weak();\nint g_fn() { return h_weak(); }\n"},
    {"low/h.cpp", "int g_fn();\n__attribute__((weak)) int h_weak() { return 1; }\nint h_fn() { return g_fn(); }\n"},
    {"low/p.cpp", "namespace { int put32() { return 1; } }\nint q_fn();\nint p_fn() { return put32() + q_fn(); }\n"},
    {"low/q.cpp", "namespace { int put32() { return 2; } }\nint q_fn() { return put32(); }\n"},
    {"tests/t.cpp", "int a_call();\nint t_fn() { return a_call(); }\n"},
};

TEST(CallCheck, NamesEachCircleOfCallsBetweenFiles) {
    planted_tree tree;
    ASSERT_FALSE(tree.root.empty());
    fs::create_directories(tree.root / "scripts");
    fs::copy_file(fs::path(VLYN_SOURCE_DIR) / "scripts" / "check-calls", tree.root / "scripts" / "check-calls");
    std::string ninja = "rule cxx\n  command = c++ -O0 -c $in -o $out\n";
    for (const source& s : k_sources) {
        tree.write(s.file, s.text);
        const std::string object = fs::path(s.file).replace_extension(".o").string();
        ninja += "build " + object + ": cxx ../" + s.file + "\n";
    }
    tree.write("build/build.ninja", ninja);

    vlyn_test::program_options build;
    build.argv = {"/usr/bin/env", "ninja", "-j", "2", "-C", (tree.root / "build").string()};
    const vlyn_test::child_result built = vlyn_test::run_program(build);
    ASSERT_EQ(built.status, 0) << built.out << built.err;

    vlyn_test::program_options check;
    check.argv = {"/usr/bin/env", "python3", (tree.root / "scripts" / "check-calls").string(), "build"};

    // No list of known circles: both circles fail the check.
    const vlyn_test::child_result plain = vlyn_test::run_program(check);
    EXPECT_EQ(plain.status, 1) << plain.out << plain.err;
    EXPECT_EQ(plain.out,
              "check-calls: circle of 2 files:\n"
              "  low/a.cpp -> low/b.cpp: b_value()\n"
              "  low/b.cpp -> low/a.cpp: a_call()\n"
              "check-calls: circle of 2 files:\n"
              "  low/e.cpp -> low/f.cpp: f_fn()\n"
              "  low/f.cpp -> low/e.cpp: g_e_count\n");

    // Both known: the check passes.
    tree.write("scripts/call-circles", "# known\ncircle pair low/a.cpp low/b.cpp\ncircle counted low/\n");
    const vlyn_test::child_result known = vlyn_test::run_program(check);
    EXPECT_EQ(known.status, 0) << known.out << known.err;
    EXPECT_EQ(known.out,
              "check-calls: known circle 'pair', still to be ended, of 2 files: low/a.cpp low/b.cpp\n"
              "check-calls: known circle 'counted', still to be ended, of 2 files: low/e.cpp low/f.cpp\n"
              "check-calls: 8 files, no circle of calls but those still to be ended\n");

    // A known circle that would take in a file not its own fails, and so
    // does an entry that no circle matches any more.
    tree.write("scripts/call-circles", "circle half low/a.cpp\ncircle counted low/e.cpp low/f.cpp\n");
    const vlyn_test::child_result stale = vlyn_test::run_program(check);
    EXPECT_EQ(stale.status, 1) << stale.out << stale.err;
    EXPECT_EQ(stale.out,
              "check-calls: circle of 2 files:\n"
              "  low/a.cpp -> low/b.cpp: b_value()\n"
              "  low/b.cpp -> low/a.cpp: a_call()\n"
              "check-calls: known circle 'counted', still to be ended, of 2 files: low/e.cpp low/f.cpp\n"
              "check-calls: the circle 'half' of scripts/call-circles is gone: take it out of the list\n");
}

}  // namespace
