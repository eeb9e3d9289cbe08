// Files and folders of the tests: a fresh folder of a test's own, the
// whole text of a file, and what a folder holds. Shared by every test
// binary; header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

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

// Every entry below a folder, links not followed: its type, size and
// modification time, a file's bytes and a link's target; by relative path.
// FIFOs and other non-files are only looked at, never opened.
inline std::map<std::string, std::string> entries_below(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0) continue;
        std::string v = std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            v += " " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(it->path()).string();
        out[fs::relative(it->path(), root).string()] = v;
    }
    return out;
}

}  // namespace vlyn_test
