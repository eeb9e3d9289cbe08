// The command-line modes of vlyn_recomp as the launcher sees them: the
// program runs as a child, and what counts is its standard output and its
// exit status.
#include "program/command_line.h"
#include "tests/program/run_recomp.h"
#include "tools/xbe_writer.h"
#include "tools/xiso_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string and raises no error. The callers compare
// against contents that are not empty, so a missing file still fails their checks.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Makes the expected bytes comparable with what slurp returns. The length comes from the
// iterators, so zero bytes inside the data are kept.
std::string as_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Every test works in a temporary folder of its own, removed with all it holds when the test ends.
// The helpers below write to fixed names in that folder, so two calls of one helper within a test
// share a path.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "vlyn_cli_XXXXXX";
        // mkdtemp writes the final name over the X's in tmpl's own buffer, which is why dir is
        // taken from tmpl afterwards. If it fails, the fatal assertion keeps the test body from
        // running.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // The path is the same on each call and the executable is written over the last one, so a test
    // must finish with one variant before it asks for the next. No Media folder is made, and
    // --check-game is still expected to answer "ok".
    fs::path game_folder(xbe_variant v) {
        fs::path g = dir / "game";
        fs::create_directories(g);
        write_file_bytes((g / "default.xbe").string(), xbe_variant_bytes(v));
        return g;
    }
    // A second image in the same test takes the place of the first under disc.iso. A test that
    // needs two images at once must give one of them another name, as the broken image of the
    // failure test has.
    fs::path image(const xiso_node& root) {
        fs::path p = dir / "disc.iso";
        xiso_write(p.string(), root);
        return p;
    }
    // The 5 given for big.bin selects its contents: the unpack test produces the same bytes again
    // with xiso_pattern(5, ...), so the two numbers must change together.
    fs::path game_image(xbe_variant v, uint64_t media_size = 3 << 20) {
        return image(xiso_folder("", {xiso_file_bytes("default.xbe", xbe_variant_bytes(v)),
                                      xiso_folder("Media", {xiso_file("big.bin", media_size, 5)})}));
    }
    fs::path dir;
};

// The form of a refusal made before anything is unpacked: the message, an empty line, the notice
// and a closing newline. A refusal by the check after unpacking comes without the notice.
std::string refusal(const std::string& message) { return message + "\n\n" + k_build_notice + "\n"; }

// Kept without a newline, so that it serves both inside refusal() and as a single line from
// lines_of().
const char k_other_game[] =
    "These are another game's files, not Harbor Nights's: their default.xbe is \"Tin Quarry\" "
    "(TQ-007, built 2001-01-01).";

TEST_F(CommandLine, VersionIgnoresFurtherArguments) {
    // The first list names its type because auto cannot deduce one from nested braces alone; the
    // second then takes the same type.
    for (auto args : {std::vector<std::string>{"--version"}, {"--version", "more", "args"}}) {
        run_result r = run_recomp(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "0.6.10\n");
    }
}

TEST_F(CommandLine, CheckGameAnswers) {
    fs::path ok = game_folder(xbe_variant::supported);
    run_result r = run_recomp({"--check-game", ok.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");

    fs::path other = game_folder(xbe_variant::other_game);
    r = run_recomp({"--check-game", other.string(), "ignored"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, refusal(k_other_game));

    // The folder exists but holds nothing, so the answer is about the missing default.xbe and not
    // about a path that is not there.
    fs::path empty = dir / "empty";
    fs::create_directories(empty);
    r = run_recomp({"--check-game", empty.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "There is no default.xbe in " + empty.string() +
                         ", so it is not the game's folder: the game's has default.xbe and Media "
                         "in it.\n");
}

TEST_F(CommandLine, CheckIsoAnswers) {
    fs::path good = game_image(xbe_variant::supported);
    run_result r = run_recomp({"--check-iso", good.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");

    fs::path zip = dir / "game.zip";
    // These ten bytes are the whole file, so the answer has to come from how the file begins,
    // without a complete archive to read.
    write_file_bytes(zip.string(), {0x50, 0x4B, 0x03, 0x04, 0x14, 0, 0, 0, 8, 0});
    r = run_recomp({"--check-iso", zip.string()});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out,
              "That file is a zip archive, not a disc image: unpack it first, then pick the .iso "
              "that comes out of it (or the folder of the game's files).\n");

    fs::path no_xbe = image(xiso_folder("", {xiso_file("readme.txt", 10)}));
    r = run_recomp({"--check-iso", no_xbe.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "That Xbox disc image has no default.xbe in it, so it is not a game's disc.\n");
}

TEST_F(CommandLine, CheckIsoThroughInheritedDescriptor) {
    fs::path good = game_image(xbe_variant::supported);
    // O_CLOEXEC would close the descriptor at exec, so "fd:N" means something in the child only
    // because run_recomp is also given fd. It is closed here only after the child's result is in.
    int fd = open(good.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    run_result r = run_recomp({"--check-iso", "fd:" + std::to_string(fd)}, fd);
    close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");
}

// The launcher takes every line that is not a progress line as the message.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    // Marks an unfinished last line: "ok\n" gives "ok", but "ok" alone gives "ok<no newline>". A
    // comparison of the last line with "ok" therefore proves the newline too.
    if (start < out.size()) lines.push_back(out.substr(start) + "<no newline>");
    return lines;
}

TEST_F(CommandLine, UnpackReportsProgressAndChecksTheResult) {
    fs::path good = game_image(xbe_variant::supported, 20 << 20);
    fs::path dest = dir / "out" / "Game";
    run_result r = run_recomp({"--unpack-iso", good.string(), dest.string()});
    EXPECT_EQ(r.status, 0);
    // Progress counts the bytes of both files together, not those of big.bin alone.
    const uint64_t total = xbe_variant_bytes(xbe_variant::supported).size() + (20u << 20);
    // One line after the first 1 MB piece, then one whenever 8 MB more are
    // written, and a last one at the total; then the check of the folder.
    std::vector<std::string> lines = lines_of(r.out);
    // With a total of over 22 MB, lines are due at about 1, 9 and 17 MB, then at the total, and
    // "ok" makes five. The loop below relies on there being several lines.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "ok");
    uint64_t last = 0;
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        unsigned long long done = 0, all = 0;
        char tail = 0;
        // The trailing %c is there to fail: a result of 2 means both numbers were read and nothing
        // follows them, while any further character would make it 3.
        ASSERT_EQ(sscanf(lines[i].c_str(), "progress %llu %llu%c", &done, &all, &tail), 2) << lines[i];
        EXPECT_EQ(all, total);
        if (i == 0)
            EXPECT_EQ(done, 1u << 20);
        else if (i + 2 < lines.size())
            EXPECT_GE(done, last + (8u << 20));
        else
            EXPECT_EQ(done, total);
        last = done;
    }
    EXPECT_EQ(slurp(dest / "default.xbe"), as_text(xbe_variant_bytes(xbe_variant::supported)));
    std::vector<uint8_t> big(20 << 20);
    xiso_pattern(5, 0, big.data(), big.size());
    EXPECT_EQ(slurp(dest / "Media" / "big.bin"), as_text(big));
}

TEST_F(CommandLine, UnpackRefusesAnotherBuildBeforeWriting) {
    fs::path other = game_image(xbe_variant::other_game);
    fs::path dest = dir / "out";
    run_result r = run_recomp({"--unpack-iso", other.string(), dest.string()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, refusal(k_other_game));
    // Not even the destination folder may be created, so the executable has to be judged inside
    // the image first.
    EXPECT_FALSE(fs::exists(dest));
}

// A failure is the last line, and status 1; no cut file stays behind.
TEST_F(CommandLine, UnpackFailureIsOneLineAndStatusOne) {
    const std::vector<uint8_t> xbe = xbe_variant_bytes(xbe_variant::supported);
    // default.xbe reads fine, but a later file runs past the image's end.
    fs::path broken = dir / "broken.iso";
    xiso_layout layout = xiso_write(
        broken.string(), xiso_folder("", {xiso_file_bytes("default.xbe", xbe), xiso_file("tail.bin", 4096)}));
    // Only the directory entry of tail.bin is changed. The executable stays whole, so the image
    // passes as the right game and the failure comes during unpacking, with status 1 instead of a
    // refusal's 2 or 3.
    patch_le32(broken.string(), layout.at("tail.bin").entry_offset + 8, 0x7FFFFFFF);
    fs::path dest = dir / "out";
    struct row {
        const char* what;
        fs::path image;
        // A step for the child alone, or null for none. The file-size limit must not apply to the
        // test process, which goes on writing files itself.
        std::function<bool()> in_child;
        std::string last_line;
    };
    const row rows[] = {
        {"a damaged image", broken, nullptr,
         "The disc image is shorter than its own directory says (a download that did not finish?)."},
        // The limit ends the write of default.xbe (over 2 MB) with its error,
        // not the process with SIGXFSZ.
        {"a file-size limit", game_image(xbe_variant::supported),
         [] {
             // 1 MB is less than default.xbe, so its write stops partway and leaves a cut file for
             // the program to remove.
             const rlimit limit = {1 << 20, 1 << 20};
             return setrlimit(RLIMIT_FSIZE, &limit) == 0;
         },
         "Could not write " + (dest / "default.xbe").string() + ": " + strerror(EFBIG)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Both rows unpack to the same place; without this, files left by the first could decide
        // the checks of the second.
        fs::remove_all(dest);
        run_options o;
        o.args = {"--unpack-iso", r.image.string(), dest.string()};
        o.in_child = r.in_child;
        run_result res = run_recomp(o);
        EXPECT_EQ(res.status, 1);
        std::vector<std::string> lines = lines_of(res.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), r.last_line);
        // rfind with position 0 tests for a prefix. Anything else printed before the last line
        // would reach the launcher as a further message. A lone failure line passes, as progress
        // is not required.
        for (size_t i = 0; i + 1 < lines.size(); i++) EXPECT_EQ(lines[i].rfind("progress ", 0), 0u) << lines[i];
        EXPECT_FALSE(fs::exists(dest / "default.xbe"));
    }
}

TEST_F(CommandLine, UnpackedFolderRefusalHasNoNotice) {
    // The image check finds "DEFAULT.XBE" (names compare without case), but
    // the unpacked folder's check opens "default.xbe", another build.
    fs::path img = image(xiso_folder("", {xiso_file_bytes("default.xbe", xbe_variant_bytes(xbe_variant::other_game)),
                                          xiso_file_bytes("DEFAULT.XBE", xbe_variant_bytes(xbe_variant::supported))}));
    run_result check = run_recomp({"--check-iso", img.string()});
    // The rest of the test means something only if the image check passes: otherwise --unpack-iso
    // would refuse before writing, also with status 3, and the folder's check would never be
    // reached.
    ASSERT_EQ(check.out, "ok\n") << "the image's search must meet the supported executable first";
    run_result r = run_recomp({"--unpack-iso", img.string(), (dir / "out").string()});
    EXPECT_EQ(r.status, 3);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), k_other_game);
    EXPECT_EQ(r.out.find(k_build_notice), std::string::npos);
}

// With too few arguments a mode option is a game folder of that name.
TEST_F(CommandLine, TooFewArgumentsMeanTheRunMode) {
    // --unpack-iso needs both an image and a destination, so with one path it still counts as too
    // few. The names must not be game folders in the child's working folder.
    for (auto args : {std::vector<std::string>{},
                      {"--check-game"},
                      {"--check-iso"},
                      {"--unpack-iso", "image.iso"},
                      {"somefolder"}}) {
        run_result r = run_recomp(args);
        // The run mode starts and finds no default.xbe in that folder.
        EXPECT_EQ(r.status, 1) << (args.empty() ? "(none)" : args[0]);
        // The whole output is compared, so the reason for the failure must not appear on standard
        // output, where the launcher would take it for a message.
        EXPECT_EQ(r.out, "=== Vlyn Zentrel 0.6.10 -- Harbor Nights, statically recompiled ===\nLoading XBE...\n");
    }
}

}  // namespace
