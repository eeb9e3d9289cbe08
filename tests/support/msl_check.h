// MSL texts checked by a C++ compiler against the project's header of the
// language (tests/support/msl): Debian's clang++ from the PATH, once for all
// the texts given. Each text stands in a namespace of its own, with the
// macros it defines undone after it, so no text sees another's names; a
// text may bring C++ of the test's own (checks of its structures, say) to
// be compiled after it in its namespace. The errors come back per text.
// Header-only; a test that uses it runs clang as a child process.
#pragma once

#include "tests/support/child.h"
#include "tests/support/files.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace vlyn_test {

struct msl_text {
    std::string name;    // what the errors call it (no ':' or '"')
    std::string source;  // the text as the device would get it
    std::string after;   // C++ compiled after it in its namespace, or empty
};

struct msl_compiled {
    // Why no check could be made (no compiler, no folder, an error outside
    // every text); empty when the compiler ran over all the texts.
    std::string failure;
    std::vector<std::string> errors;  // per text: its errors with their notes, empty when it compiled
};

// clang++ (or clang++-14) from the PATH; empty when there is none.
inline std::string msl_compiler() {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        for (const char* name : {"clang++", "clang++-14"}) {
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

// The names of the macros a text defines.
inline std::vector<std::string> msl_defined_macros(const std::string& text) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t i = text.find_first_not_of(" \t", at);
        if (i < end && text[i] == '#') {
            i = text.find_first_not_of(" \t", i + 1);
            if (i < end && text.compare(i, 6, "define") == 0) {
                i = text.find_first_not_of(" \t", i + 6);
                size_t j = i;
                while (j < end && (isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) j++;
                if (j > i) names.push_back(text.substr(i, j - i));
            }
        }
        at = end + 1;
    }
    return names;
}

inline msl_compiled msl_compile(const std::vector<msl_text>& texts) {
    msl_compiled out;
    out.errors.resize(texts.size());
    const std::string clang = msl_compiler();
    if (clang.empty()) {
        out.failure =
            "no clang++ on the PATH: the MSL texts are checked with Debian's clang (scripts/setup-deps installs it)";
        return out;
    }
    const std::filesystem::path dir = make_temp_folder("vlyn_msl");
    if (dir.empty()) {
        out.failure = "no temporary folder for the texts";
        return out;
    }
    struct remove_after {
        std::filesystem::path p;
        ~remove_after() {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
    } guard{dir};
    // One translation unit: the header first, then each text in its
    // namespace, its line numbers its own.
    std::string unit = "#include <metal_stdlib>\n";
    for (size_t i = 0; i < texts.size(); i++) {
        unit += "namespace msl_text_" + std::to_string(i) + " {\n#line 1 \"" + texts[i].name + "\"\n";
        unit += texts[i].source;
        unit += "\n";
        for (const std::string& m : msl_defined_macros(texts[i].source)) unit += "#undef " + m + "\n";
        if (!texts[i].after.empty()) unit += "#line 1 \"" + texts[i].name + " (checks)\"\n" + texts[i].after + "\n";
        unit += "}\n";
    }
    const std::filesystem::path file = dir / "texts.cpp";
    {
        std::ofstream f(file, std::ios::binary);
        f << unit;
        if (!f) {
            out.failure = "the texts could not be written to " + file.string();
            return out;
        }
    }
    program_options o;
    o.argv = {clang,
              "-x",
              "c++",
              "-std=c++17",
              "-fsyntax-only",
              "-nostdinc",
              "-w",
              "-ferror-limit=0",
              "-fno-color-diagnostics",
              "-I",
              VLYN_MSL_HEADERS,
              file.string()};
    o.deadline_ms = 300000;
    const child_result r = run_program(o);
    if (r.timed_out) {
        out.failure = "clang did not finish within 300 s";
        return out;
    }
    // The diagnostics, each an error with the notes after it, given to the
    // text the error names (or the first note names, for an error inside
    // the header).
    const auto text_of = [&](const std::string& file_name) -> int {
        for (size_t i = 0; i < texts.size(); i++)
            if (file_name == texts[i].name || file_name == texts[i].name + " (checks)") return int(i);
        return -1;
    };
    std::string outside;
    std::string group;
    int owner = -1;
    bool in_error = false;
    const auto flush = [&] {
        if (in_error) {
            if (owner >= 0)
                out.errors[size_t(owner)] += group;
            else
                outside += group;
        }
        group.clear();
        owner = -1;
        in_error = false;
    };
    size_t at = 0;
    const std::string& e = r.err;
    while (at < e.size()) {
        size_t end = e.find('\n', at);
        if (end == std::string::npos) end = e.size();
        const std::string line = e.substr(at, end - at);
        at = end + 1;
        std::string kind, file_name;
        for (const char* k : {": error: ", ": fatal error: ", ": note: ", ": warning: "}) {
            const size_t p = line.find(k);
            if (p == std::string::npos) continue;
            // FILE:LINE:COL before the kind.
            const size_t c2 = line.rfind(':', p - 1), c1 = c2 == std::string::npos ? c2 : line.rfind(':', c2 - 1);
            if (c1 == std::string::npos) continue;
            kind = k, file_name = line.substr(0, c1);
            break;
        }
        if (kind == ": error: " || kind == ": fatal error: ") {
            flush();
            in_error = true;
            owner = text_of(file_name);
        } else if (kind == ": note: " && in_error && owner < 0) {
            owner = text_of(file_name);
        } else if (!kind.empty() && kind != ": note: ") {
            flush();
        }
        if (in_error) group += line + "\n";
    }
    flush();
    if (!outside.empty()) out.failure = "errors outside every text:\n" + outside;
    bool any = false;
    for (const std::string& s : out.errors) any = any || !s.empty();
    if (r.status != 0 && !any && out.failure.empty())
        out.failure = "clang ended with status " + std::to_string(r.status) + ":\n" + r.err;
    if (r.status == 0 && any) out.failure = "clang reported errors but ended with status 0";
    return out;
}

}  // namespace vlyn_test
