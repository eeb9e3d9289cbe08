// Files and folders of the tests: a fresh folder of a test's own and the
// whole text of a file. Shared by every test binary; header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>

#include <gtest/gtest.h>

namespace vlyn_test {

// A new empty folder in the tests' temporary folder, its name beginning
// with the prefix; empty when none could be made.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
    std::string name = ::testing::TempDir() + prefix + "_XXXXXX";
    if (!mkdtemp(name.data())) return {};
    return name;
}

// The file's whole text ("" when it cannot be read).
inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace vlyn_test
