// Disc-image reader and extractor, on images written at test time: finding
// the volume, reading one root file, and the two-pass extraction with its
// refusal of damaged images before anything is written.
#include "gamefiles/xiso.h"
#include "tools/xiso_writer.h"

#include "tests/gamefiles/fifo_rescue.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MB = 0x100000;
constexpr uint32_t k_huge = 0xFFFFFFFF;
constexpr uint32_t k_wrap = 0x200000;  // sectors of 2,048 bytes in 4 GB
constexpr uint64_t k_partitions[] = {0, 0x18300000, 0x0FD90000, 0x02080000};

const std::string k_short = "The disc image is shorter than its own directory says (a download that did not finish?).";
const std::string k_dir_outside = "A directory lies outside the disc image (damaged or incomplete image?).";
const std::string k_top_outside = "The disc image's top folder lies outside it (damaged or incomplete image?).";
const std::string k_nested = "The disc image's folders are nested too deeply (damaged image?).";
const std::string k_malformed = "The disc image's directory is malformed.";
const std::string k_no_end = "The disc image's directory does not end (damaged image?).";
const std::string k_bad_name = "The disc image has a file name that is not allowed.";
const std::string k_duplicate = "The disc image has two entries of the same name in one folder (damaged image?).";
const std::string k_no_files = "The disc image has no files in it.";
const std::string k_entry_outside = "A directory entry lies outside its directory (damaged image?).";
const std::string k_name_outside = "A file name runs past its directory (damaged image?).";
const std::string k_not_image = "That file is not an Xbox disc image.";
const std::string k_no_space = "Not enough free space to unpack the game (it needs about as much again as the image).";

// Fields of an entry's 14-byte head and of the volume descriptor.
constexpr uint64_t k_right = 2, k_sector = 4, k_size = 8, k_name_len = 13, k_name = 14;
constexpr uint64_t k_vd_root_sector = 0x14, k_vd_root_size = 0x18;

uint64_t partition_of(const xiso_layout& l) { return l.volume_offset - 0x10000; }
uint64_t root_dir(const xiso_layout& l) { return partition_of(l) + uint64_t(l.root_sector) * k_xiso_sector; }
// Image offset of an entry's data (its directory for a folder); "" is the root.
uint64_t data_of(const xiso_layout& l, const std::string& path) {
    return path.empty() ? root_dir(l) : l.at(path).data_offset;
}
// The link value (4-byte units) of a root entry.
uint16_t root_link(const xiso_layout& l, uint64_t entry_offset) { return uint16_t((entry_offset - root_dir(l)) / 4); }
uint32_t le32_at(const std::string& image, uint64_t at) {
    uint8_t b[4] = {};
    int fd = open(image.c_str(), O_RDONLY);
    if (fd >= 0 && pread(fd, b, 4, off_t(at)) != 4) b[0] = b[1] = b[2] = b[3] = 0;
    if (fd >= 0) close(fd);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
void grow(const std::string& image, uint64_t size) { ASSERT_EQ(truncate(image.c_str(), off_t(size)), 0); }

std::vector<uint8_t> bytes_of(const xiso_node& n) {
    if (!n.content.empty()) return n.content;
    std::vector<uint8_t> b(n.size);
    xiso_pattern(n.seed, 0, b.data(), b.size());
    return b;
}

std::vector<uint8_t> slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Bytes this process has read with read-like calls so far; -1 where the
// system does not count them.
long long bytes_read_so_far() {
    std::ifstream f("/proc/self/io");
    std::string key;
    long long value = 0;
    while (f >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// Names under a folder that an extraction left under a temporary name.
std::vector<std::string> temporaries_under(const fs::path& root) {
    std::vector<std::string> found;
    if (!fs::is_directory(fs::symlink_status(root))) return found;
    for (const auto& it : fs::recursive_directory_iterator(root))
        if (it.path().filename().string().rfind(".vlyn-unpack-", 0) == 0) found.push_back(it.path());
    return found;
}

// The extracted folder holds exactly the image's tree: every folder, every
// file byte for byte with its mode, and nothing else.
void expect_tree(const fs::path& host, const xiso_node& folder) {
    size_t found = 0;
    for ([[maybe_unused]] const auto& it : fs::directory_iterator(host)) found++;
    EXPECT_EQ(found, folder.children.size()) << host;
    for (const xiso_node& c : folder.children) {
        const fs::path p = host / c.name;
        struct stat st;
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        if (c.folder) {
            ASSERT_TRUE(S_ISDIR(st.st_mode)) << p;
            EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
            expect_tree(p, c);
        } else {
            ASSERT_TRUE(S_ISREG(st.st_mode)) << p;
            EXPECT_EQ(st.st_mode & 0777, 0644u) << p;
            EXPECT_TRUE(slurp(p) == bytes_of(c)) << p << " differs";
        }
    }
}

struct outcome {
    int rc;
    std::string err;
};

struct progress_log {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    uint64_t cancel_from = UINT64_MAX;  // answers 1 once done reaches this
};

int record(void* user, uint64_t done, uint64_t total) {
    auto* log = static_cast<progress_log*>(user);
    log->calls.emplace_back(done, total);
    return done >= log->cancel_from ? 1 : 0;
}

// The error buffer starts dirty so that a stale text would show.
outcome extract(const std::string& image, const fs::path& dest, progress_log* log = nullptr) {
    char err[512];
    memset(err, '#', sizeof err - 1);
    err[sizeof err - 1] = '\0';
    int rc = xiso_extract(image.c_str(), dest.c_str(), log ? record : nullptr, log, err, sizeof err);
    return {rc, err};
}

struct read_outcome {
    int rc;
    uint64_t got, size;
    std::vector<uint8_t> bytes;
    std::string err;
};

read_outcome read_root(const std::string& image, const char* name, size_t buffer_size = 64 * 1024) {
    std::vector<uint8_t> buffer(buffer_size);
    char err[512];
    memset(err, '#', sizeof err - 1);
    err[sizeof err - 1] = '\0';
    uint64_t got = 0xAAAA, size = 0xAAAA;
    int rc = xiso_read_file(image.c_str(), name, buffer.data(), buffer.size(), &got, &size, err, sizeof err);
    if (rc == 0) buffer.resize(size_t(got));
    return {rc, got, size, buffer, err};
}

std::string sys(int e) { return strerror(e); }

// A root holding a file, a folder and a last file that ends exactly at the
// image's end (x.dat fills its sector and its data is placed last).
xiso_node small_tree() {
    return xiso_folder(
        "", {xiso_file("default.xbe", 3000, 1),
             xiso_folder("Media", {xiso_file("intro.bik", 5000, 2), xiso_folder("Sub", {xiso_file("x.dat", 2048, 3)})}),
             xiso_file("zzz.bin", 100, 4)});
}

// Folders several levels deep, empty files and folders, a file of several
// copy pieces and a directory of many entries.
xiso_node game_tree() {
    std::vector<xiso_node> tracks;
    for (int i = 0; i < 40; i++)
        tracks.push_back(xiso_file("Track " + std::to_string(i) + ".wav", uint64_t(100 + 37 * i), uint32_t(100 + i)));
    return xiso_folder(
        "",
        {xiso_file("default.xbe", 5000, 1), xiso_file("empty.txt", 0), xiso_file_bytes("README.TXT", {'h', 'i', '\n'}),
         xiso_folder("Media", {xiso_file("intro.bik", 2 * MB + 4321, 2), xiso_folder("Audio", std::move(tracks)),
                               xiso_folder("Empty", {}),
                               xiso_folder("a", {xiso_folder("b", {xiso_folder("c", {xiso_file("deep.dat", 2048, 3),
                                                                                     xiso_file("nil", 0)})})})}),
         xiso_folder("Saves", {})});
}

// n entries in the root, only the first of them non-empty.
xiso_node many_files(int n) {
    std::vector<xiso_node> files;
    char name[16];
    for (int i = 0; i < n; i++) {
        snprintf(name, sizeof name, "f%04d", i);
        files.push_back(xiso_file(name, i == 0 ? 1 : 0));
    }
    return xiso_folder("", std::move(files));
}

// Folders d1/d2/.../dn with a file at the bottom.
xiso_node nested(int n) {
    xiso_node inner = xiso_folder("d" + std::to_string(n), {xiso_file("leaf.bin", 10, 5)});
    for (int i = n - 1; i >= 1; i--) inner = xiso_folder("d" + std::to_string(i), {inner});
    return xiso_folder("", {inner});
}

using patcher = std::function<void(const std::string& image, const xiso_layout& l)>;
using value_fn = std::function<uint32_t(const xiso_layout& l)>;

value_fn is(uint32_t v) {
    return [v](const xiso_layout&) { return v; };
}
// The sector of an entry's data, moved on by `add` sectors.
value_fn data_sector(std::string path, uint32_t add = 0) {
    return [=](const xiso_layout& l) { return uint32_t((data_of(l, path) - partition_of(l)) / k_xiso_sector) + add; };
}
// The size that takes an entry's data to the image's end, and `extra` bytes beyond.
value_fn to_end(std::string path, uint32_t extra) {
    return [=](const xiso_layout& l) { return uint32_t(l.image_size - data_of(l, path) + extra); };
}

// Sets a u32 of an entry's head, or of the volume descriptor for the path "",
// after growing the image (sparsely) to grow_to bytes when that is given.
patcher set(std::string path, uint64_t field, value_fn v, uint64_t grow_to = 0) {
    return [=](const std::string& img, const xiso_layout& l) {
        if (grow_to) grow(img, grow_to);
        patch_le32(img, (path.empty() ? l.volume_offset : l.at(path).entry_offset) + field, v(l));
    };
}
patcher both(patcher a, patcher b) {
    return [=](const std::string& img, const xiso_layout& l) { a(img, l), b(img, l); };
}

// Replaces an entry's name by one no longer than the old one.
patcher rename(std::string path, std::string name) {
    return [=](const std::string& img, const xiso_layout& l) {
        const uint64_t at = l.at(path).entry_offset;
        const uint8_t len = uint8_t(name.size());
        patch_bytes(img, at + k_name_len, &len, 1);
        if (!name.empty()) patch_bytes(img, at + k_name, name.data(), name.size());
    };
}

// Root entries a, b, c as a right chain; the breaker points c back at b.
xiso_node abc_tree() { return xiso_folder("", {xiso_file("a", 1), xiso_file("b", 1), xiso_file("c", 1)}); }
void right_cycle(const std::string& img, const xiso_layout& l) {
    patch_le16(img, l.at("c").entry_offset + k_right, root_link(l, l.at("b").entry_offset));
}

// One root entry; the breakers give it a right child near the directory's
// end: a head that the end cuts, or a whole head whose name the end cuts.
xiso_node one_file() { return xiso_folder("", {xiso_file("a.bin", 10)}); }
void head_past_end(const std::string& img, const xiso_layout& l) {
    patch_le16(img, l.at("a.bin").entry_offset + k_right, uint16_t((l.root_size - 12) / 4));
}
void name_past_end(const std::string& img, const xiso_layout& l) {
    const uint8_t head[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 10};
    patch_bytes(img, root_dir(l) + l.root_size - 16, head, sizeof head);
    patch_le16(img, l.at("a.bin").entry_offset + k_right, uint16_t((l.root_size - 16) / 4));
}

struct damage {
    const char* what;
    xiso_node tree;
    xiso_options options;
    patcher patch;
    std::string message;  // empty: within the limits, so it works
};

class Xiso : public ::testing::Test {
protected:
    void SetUp() override {
        umask(0);  // the modes the extractor asks for show unmasked
        std::string tmpl = ::testing::TempDir() + "vlyn_xiso_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        image = (dir / "disc.iso").string();
        dest = dir / "out";
    }
    void TearDown() override { fs::remove_all(dir); }

    xiso_layout write(const xiso_node& root, const xiso_options& o = {}) { return xiso_write(image, root, o); }

    fs::path dir;
    std::string image;
    fs::path dest;
};

// ---- Finding the volume ----

TEST_F(Xiso, FindsTheVolumeAtEveryPartitionOffset) {
    const xiso_node tree = small_tree();
    for (uint64_t partition : k_partitions) {
        SCOPED_TRACE(partition);
        const xiso_layout l = write(tree, {.partition = partition});
        EXPECT_EQ(xiso_probe(image.c_str()), 1);

        int fd = open(image.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        uint64_t got_partition = 1;
        uint32_t root_sector = 0, root_size = 0;
        EXPECT_EQ(find_volume(fd, int64_t(l.image_size), &got_partition, &root_sector, &root_size), 1);
        EXPECT_EQ(got_partition, partition);
        EXPECT_EQ(root_sector, l.root_sector);
        EXPECT_EQ(root_size, l.root_size);
        close(fd);

        // Sectors count from the partition, for the reader and the extractor.
        read_outcome r = read_root(image, "default.xbe");
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(r.bytes == bytes_of(tree.children[0]));
        const fs::path out = dir / ("out" + std::to_string(partition));
        outcome x = extract(image, out);
        ASSERT_EQ(x.rc, 0) << x.err;
        expect_tree(out, tree);
    }
}

TEST_F(Xiso, TriesAnOffsetOnlyWhenTheImageReachesPastItsDescriptor) {
    // Both the file's real length and the size handed to find_volume decide.
    const uint64_t end = 0x18300000 + 0x10000 + 2048;
    write(small_tree(), {.partition = 0x18300000});
    grow(image, end);
    EXPECT_EQ(xiso_probe(image.c_str()), 1);
    grow(image, end - 1);
    EXPECT_EQ(xiso_probe(image.c_str()), 0);

    const xiso_layout l = write(small_tree());
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t p;
    uint32_t s, z;
    EXPECT_EQ(find_volume(fd, 0x10000 + 2047, &p, &s, &z), 0);
    EXPECT_EQ(find_volume(fd, -1, &p, &s, &z), 0);
    EXPECT_EQ(find_volume(fd, 0x10000 + 2048, &p, &s, &z), 1);
    EXPECT_EQ(find_volume(fd, int64_t(l.image_size), &p, &s, &z), 1);
    close(fd);
}

TEST_F(Xiso, TakesTheFirstValidOffsetInOrder) {
    // Valid descriptors at 0x18300000 and at 0x0FD90000: the former is tried first.
    const xiso_layout l = write(small_tree(), {.partition = 0x18300000});
    std::vector<uint8_t> vd(2048);
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, vd.data(), vd.size(), off_t(l.volume_offset)), 2048);
    patch_bytes(image, 0x0FD90000 + 0x10000, vd.data(), vd.size());
    patch_bytes(image, 0x02080000 + 0x10000, vd.data(), vd.size());
    uint64_t p = 0;
    uint32_t s, z;
    EXPECT_EQ(find_volume(fd, int64_t(l.image_size), &p, &s, &z), 1);
    EXPECT_EQ(p, 0x18300000u);
    close(fd);
}

TEST_F(Xiso, NeedsBothCopiesOfTheMagic) {
    struct row {
        const char* what;
        uint64_t at;  // relative to the descriptor; 0 = leave intact
        int probe;
    } rows[] = {{"intact", 0, 1}, {"first copy broken", 0 + 3, 0}, {"second copy broken", 0x7EC + 19, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const xiso_layout l = write(small_tree());
        if (r.at) patch_bytes(image, l.volume_offset + r.at, "?", 1);
        EXPECT_EQ(xiso_probe(image.c_str()), r.probe);
        if (r.probe) continue;
        EXPECT_EQ(read_root(image, "default.xbe").err, k_not_image);
        outcome x = extract(image, dest);
        EXPECT_EQ(x.rc, -1);
        EXPECT_EQ(x.err, k_not_image);
        EXPECT_FALSE(fs::exists(dest));
    }
    // Only the copy at 0x7EC: the first 20 bytes are blank.
    const xiso_layout l = write(small_tree());
    patch_bytes(image, l.volume_offset, std::string(20, '\0').data(), 20);
    EXPECT_EQ(xiso_probe(image.c_str()), 0);

    std::ofstream(dir / "text.txt") << std::string(0x20000, 'x');
    EXPECT_EQ(xiso_probe((dir / "text.txt").c_str()), 0);
    EXPECT_EQ(xiso_probe((dir / "missing.iso").c_str()), 0);
    EXPECT_EQ(xiso_probe(dir.c_str()), 0);
}

TEST_F(Xiso, HeadReadsTheFirstBytes) {
    std::ofstream(dir / "f") << "0123456789";
    std::ofstream(dir / "empty");
    char buf[64] = {};
    EXPECT_EQ(xiso_head((dir / "f").c_str(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(xiso_head((dir / "f").c_str(), buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(xiso_head((dir / "empty").c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(xiso_head((dir / "missing").c_str(), buf, sizeof buf), -1);
}

// ---- Reading one root file ----

TEST_F(Xiso, ReadsARootFile) {
    const xiso_node tree =
        xiso_folder("", {xiso_file("default.xbe", 5000, 7), xiso_file("zero.bin", 0),
                         xiso_folder("Media", {xiso_file("inner.xbe", 10, 5)}), xiso_file("Title.IMG", 300, 8)});
    write(tree);
    struct row {
        const char* name;
        size_t buffer;
        int rc;
        uint64_t got, size;
    } rows[] = {
        {"default.xbe", 8192, 0, 5000, 5000},
        {"DEFAULT.XBE", 8192, 0, 5000, 5000},  // ASCII case does not matter
        {"Default.Xbe", 100, 0, 100, 5000},    // the buffer bounds the read, not the size
        {"default.xbe", 0, 0, 0, 5000},
        {"zero.bin", 8192, 0, 0, 0},
        {"default.xb", 8192, 1, 0, 0},  // the lengths must match
        {"default.xbee", 8192, 1, 0, 0},
        {"missing", 8192, 1, 0, 0},
        {"media", 8192, 1, 0, 0},      // a folder
        {"inner.xbe", 8192, 1, 0, 0},  // only the root folder is searched
        {"title.img", 8192, 0, 300, 300},
        {"TITLE.img", 8192, 0, 300, 300},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " / " + std::to_string(r.buffer));
        read_outcome o = read_root(image, r.name, r.buffer);
        EXPECT_EQ(o.rc, r.rc);
        EXPECT_EQ(o.err, "");
        if (r.rc != 0) continue;
        EXPECT_EQ(o.got, r.got);
        EXPECT_EQ(o.size, r.size);
        const std::vector<uint8_t> want = bytes_of(r.size == 300 ? tree.children[3] : tree.children[0]);
        EXPECT_TRUE(o.bytes == std::vector<uint8_t>(want.begin(), want.begin() + long(r.got)));
    }
}

TEST_F(Xiso, FindsEveryRootEntryWhateverTheTreeShape) {
    std::vector<xiso_node> files;
    for (int i = 0; i < 60; i++) files.push_back(xiso_file("file" + std::to_string(i), uint64_t(i + 1), uint32_t(i)));
    const xiso_node tree = xiso_folder("", files);
    for (xiso_shape shape : {xiso_shape::balanced, xiso_shape::left_chain, xiso_shape::right_chain}) {
        SCOPED_TRACE(int(shape));
        write(tree, {.shape = shape});
        for (const xiso_node& f : tree.children) {
            read_outcome o = read_root(image, f.name.c_str());
            ASSERT_EQ(o.rc, 0) << f.name << ": " << o.err;
            EXPECT_TRUE(o.bytes == bytes_of(f)) << f.name;
        }
        EXPECT_EQ(read_root(image, "file60").rc, 1);
    }
}

TEST_F(Xiso, ReadFileRefusesDamagedImages) {
    const xiso_node base = xiso_folder("", {xiso_file("default.xbe", 4096, 7), xiso_folder("Media", {})});
    const std::string xbe = "default.xbe";
    const std::vector<damage> rows = {
        {"root sector 0xFFFFFFFF", base, {}, set("", k_vd_root_sector, is(k_huge)), k_top_outside},
        {"root sector 4 GB further on", base, {}, set("", k_vd_root_sector, data_sector("", k_wrap)), k_top_outside},
        {"root of 16 MB + 1", base, {}, set("", k_vd_root_size, is(0x1000001), 64 * MB), k_top_outside},
        {"root of exactly 16 MB", base, {}, set("", k_vd_root_size, is(0x1000000), 64 * MB), ""},
        {"root one byte past the end", base, {}, set("", k_vd_root_size, to_end("", 1)), k_top_outside},
        {"file sector 0xFFFFFFFF", base, {}, set(xbe, k_sector, is(k_huge)), k_short},
        {"file sector 4 GB further on", base, {}, set(xbe, k_sector, data_sector(xbe, k_wrap)), k_short},
        {"file size 0xFFFFFFFF", base, {}, set(xbe, k_size, is(k_huge)), k_short},
        {"file one byte past the end", base, {}, set(xbe, k_size, to_end(xbe, 1)), k_short},
        {"file reaching exactly the end", base, {}, set(xbe, k_size, to_end(xbe, 0)), ""},
        {"right-pointer cycle", abc_tree(), {.shape = xiso_shape::right_chain}, right_cycle, k_no_end},
        {"left chain of 1,026", many_files(1026), {.shape = xiso_shape::left_chain}, nullptr, k_malformed},
        {"head past the directory", one_file(), {}, head_past_end, k_entry_outside},
        {"name past the directory", one_file(), {}, name_past_end, k_name_outside},
    };
    for (const damage& d : rows) {
        SCOPED_TRACE(d.what);
        const xiso_layout l = write(d.tree, d.options);
        if (d.patch) d.patch(image, l);
        // Where there is no default.xbe the search must walk the whole tree.
        read_outcome o = read_root(image, d.tree.children[0].name == xbe ? "default.xbe" : "missing");
        EXPECT_EQ(o.err, d.message);
        EXPECT_EQ(o.rc, d.message.empty() ? 0 : -1);
    }
}

TEST_F(Xiso, ReadFileLimits) {
    // The deepest entry of a left chain of 1,025 is still found.
    write(many_files(1025), {.shape = xiso_shape::left_chain});
    read_outcome o = read_root(image, "F1024");
    EXPECT_EQ(o.rc, 0) << o.err;

    // An empty root (size 0) holds nothing to find.
    write(xiso_folder("", {}), {.empty_dir_sector = false});
    o = read_root(image, "default.xbe");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err, "");
}

// ---- Extraction ----

TEST_F(Xiso, ExtractsByteForByteWhateverTheTreeShape) {
    const xiso_node tree = game_tree();
    int n = 0;
    for (xiso_shape shape : {xiso_shape::balanced, xiso_shape::left_chain, xiso_shape::right_chain}) {
        for (bool empty_dir_sector : {true, false}) {
            SCOPED_TRACE(std::to_string(int(shape)) + (empty_dir_sector ? " with" : " without") +
                         " sectors for empty folders");
            write(tree, {.shape = shape, .empty_dir_sector = empty_dir_sector});
            const fs::path out = dir / ("out" + std::to_string(n++));
            outcome x = extract(image, out);
            ASSERT_EQ(x.rc, 0) << x.err;
            EXPECT_EQ(x.err, "");
            expect_tree(out, tree);
        }
    }
}

TEST_F(Xiso, CreatesTheDestinationOrAcceptsAnExistingOne) {
    const xiso_node tree = small_tree();
    write(tree);
    for (const fs::path& out : {dir / "a" / "b" / "c" / "game", dir / "x" / "y" / ""}) {
        outcome x = extract(image, out);
        ASSERT_EQ(x.rc, 0) << out << ": " << x.err;
        expect_tree(out, tree);
    }

    // An earlier, longer copy of a file is truncated; an existing folder is reused.
    umask(022);
    fs::create_directories(dest / "Media");
    std::ofstream(dest / "default.xbe") << std::string(10000, 'z');
    umask(0);
    outcome x = extract(image, dest);
    ASSERT_EQ(x.rc, 0) << x.err;
    expect_tree(dest, tree);

    // The destination itself may be a link; it is the user's choice.
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    x = extract(image, dir / "link");
    ASSERT_EQ(x.rc, 0) << x.err;
    expect_tree(dir / "real", tree);

    // A destination that cannot be made names the first folder that failed.
    std::ofstream(dir / "plain");
    const fs::path plain = dir / "plain";
    const struct {
        fs::path destination;
        std::string message;
    } refused[] = {
        {plain / "game", "Could not create " + (plain / "game").string() + ": " + sys(ENOTDIR)},
        {plain / "sub" / "game", "Could not create " + (plain / "sub" / "game").string() + ": the folder " +
                                     (plain / "sub").string() + " cannot be made: " + sys(ENOTDIR)},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.destination);
        x = extract(image, r.destination);
        EXPECT_EQ(x.rc, -1);
        EXPECT_EQ(x.err, r.message);
    }
}

TEST_F(Xiso, ExtractsImagesAtTheLimits) {
    const xiso_node base = small_tree();
    const std::vector<damage> rows = {
        {"last file ending at the image's end", base, {}, nullptr, ""},
        {"folders nested 32 deep", nested(32), {}, nullptr, ""},
        {"left chain of 1,025", many_files(1025), {.shape = xiso_shape::left_chain}, nullptr, ""},
        {"right chain of 1,500", many_files(1500), {.shape = xiso_shape::right_chain}, nullptr, ""},
        {"root of exactly 16 MB", base, {}, set("", k_vd_root_size, is(0x1000000), 64 * MB), ""},
    };
    int n = 0;
    for (const damage& d : rows) {
        SCOPED_TRACE(d.what);
        const xiso_layout l = write(d.tree, d.options);
        if (d.patch) d.patch(image, l);
        const fs::path out = dir / ("out" + std::to_string(n++));
        outcome x = extract(image, out);
        ASSERT_EQ(x.rc, 0) << x.err;
        expect_tree(out, d.tree);
    }
}

TEST_F(Xiso, RefusesDamagedImagesBeforeWritingAnything) {
    const xiso_node base = small_tree();
    const std::string intro = "Media/intro.bik";
    // One directory reached under 500 names: a pass counts every entry it visits.
    std::vector<xiso_node> pool, names;
    for (int i = 0; i < 500; i++) {
        pool.push_back(xiso_file("p" + std::to_string(i), 0));
        names.push_back(xiso_folder("d" + std::to_string(i), {}));
    }
    names.push_back(xiso_folder("pool", pool));
    auto share_pool = [](const std::string& img, const xiso_layout& l) {
        const uint32_t size = le32_at(img, l.at("pool").entry_offset + k_size);
        for (int i = 0; i < 500; i++) {
            const std::string name = "d" + std::to_string(i);
            set(name, k_sector, data_sector("pool"))(img, l);
            set(name, k_size, is(size))(img, l);
        }
    };

    // Folders that each list the next one twice, 18 deep: 2^18 paths to the
    // bottom through 19 directories, each said to be 64 KB long.
    xiso_node chain = xiso_folder("a", {xiso_file("f", 1)});
    for (int i = 0; i < 17; i++) chain = xiso_folder("a", {chain, xiso_folder("b", {})});
    const xiso_node twice = xiso_folder("", {chain, xiso_folder("b", {})});
    auto list_twice = [](const std::string& img, const xiso_layout& l) {
        grow(img, l.image_size + 64 * 1024);
        for (const xiso_entry_location& e : l.entries) {
            const size_t slash = e.path.find_last_of('/');
            const std::string last = e.path.substr(slash == std::string::npos ? 0 : slash + 1);
            if (last == "f") continue;
            const std::string a = e.path.substr(0, e.path.size() - 1) + "a";
            set(e.path, k_sector, data_sector(a))(img, l);
            set(e.path, k_size, is(64 * 1024))(img, l);
        }
    };

    const std::vector<damage> rows = {
        {"file sector 0xFFFFFFFF", base, {}, set(intro, k_sector, is(k_huge)), k_short},
        {"file sector 4 GB further on", base, {}, set(intro, k_sector, data_sector(intro, k_wrap)), k_short},
        {"file size 0xFFFFFFFF", base, {}, set(intro, k_size, is(k_huge)), k_short},
        {"image cut one byte short",
         base,
         {},
         [](const std::string& img, const xiso_layout& l) { grow(img, l.image_size - 1); },
         k_short},
        {"folder sector 0xFFFFFFFF", base, {}, set("Media", k_sector, is(k_huge)), k_dir_outside},
        {"folder sector 4 GB further on",
         base,
         {},
         set("Media", k_sector, data_sector("Media", k_wrap)),
         k_dir_outside},
        {"folder size 0xFFFFFFFF", base, {}, set("Media", k_size, is(k_huge)), k_dir_outside},
        {"folder one byte past the end", base, {}, set("Media/Sub", k_size, to_end("Media/Sub", 1)), k_dir_outside},
        {"folder of 16 MB + 1", base, {}, set("Media", k_size, is(0x1000001), 64 * MB), k_dir_outside},
        {"root of 16 MB + 1", base, {}, set("", k_vd_root_size, is(0x1000001), 64 * MB), k_dir_outside},
        {"root sector 0xFFFFFFFF", base, {}, set("", k_vd_root_sector, is(k_huge)), k_dir_outside},
        {"folder pointing at its parent",
         base,
         {},
         both(set("Media", k_sector, data_sector("")),
              set("Media", k_size, [](const xiso_layout& l) { return l.root_size; })),
         k_nested},
        // Both directories are one sector long, so the size may stay.
        {"folder pointing at itself", base, {}, set("Media/Sub", k_sector, data_sector("Media")), k_nested},
        {"folders nested 33 deep", nested(33), {}, nullptr, k_nested},
        {"left chain of 1,026", many_files(1026), {.shape = xiso_shape::left_chain}, nullptr, k_malformed},
        // The cycle revisits a name, which the checking pass notices first.
        {"right-pointer cycle", abc_tree(), {.shape = xiso_shape::right_chain}, right_cycle, k_duplicate},
        {"one directory under 500 names", xiso_folder("", names), {}, share_pool, k_no_end},
        {"directories that list each other twice", twice, {}, list_twice, k_no_end},
        {"empty name", base, {}, rename("zzz.bin", ""), k_bad_name},
        {"name \".\"", base, {}, rename("zzz.bin", "."), k_bad_name},
        {"name \"..\"", base, {}, rename("zzz.bin", ".."), k_bad_name},
        {"folder named \"..\"", base, {}, rename("Media", ".."), k_bad_name},
        {"name with /", base, {}, rename("zzz.bin", "../x"), k_bad_name},
        {"name with \\", base, {}, rename("zzz.bin", "a\\b"), k_bad_name},
        {"name with a NUL byte", base, {}, rename("zzz.bin", std::string("a\0b", 3)), k_bad_name},
        {"two files of one name",
         xiso_folder("", {xiso_file("twin", 10, 1), xiso_file("twin", 20, 2)}),
         {},
         nullptr,
         k_duplicate},
        {"a file and a folder of one name",
         xiso_folder("", {xiso_file("Media", 10), xiso_folder("Media", {xiso_file("x", 1)})}),
         {},
         nullptr,
         k_duplicate},
        {"two names alike in a subfolder",
         xiso_folder("", {xiso_folder("Sub", {xiso_file("x", 1, 1), xiso_file("x", 1, 2)})}),
         {},
         nullptr,
         k_duplicate},
        {"only empty files",
         xiso_folder("", {xiso_file("a", 0), xiso_folder("F", {xiso_file("b", 0)})}),
         {},
         nullptr,
         k_no_files},
        {"empty root sector", xiso_folder("", {}), {}, nullptr, k_no_files},
        {"root of size 0", xiso_folder("", {}), {.empty_dir_sector = false}, nullptr, k_no_files},
        {"folder smaller than an entry head", base, {}, set("Media", k_size, is(10)), k_entry_outside},
        {"head past the directory", one_file(), {}, head_past_end, k_entry_outside},
        {"name past the directory", one_file(), {}, name_past_end, k_name_outside},
    };
    for (const damage& d : rows) {
        SCOPED_TRACE(d.what);
        const xiso_layout l = write(d.tree, d.options);
        if (d.patch) d.patch(image, l);
        progress_log log;
        const long long read_before = bytes_read_so_far();
        outcome x = extract(image, dest, &log);
        const long long read = bytes_read_so_far() - read_before;
        EXPECT_EQ(x.rc, -1);
        EXPECT_EQ(x.err, d.message);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest))) << "written before the image was checked";
        EXPECT_TRUE(log.calls.empty()) << "progress reported during the checking pass";
        // A pass reads what its entries need, at most 200,000 heads and
        // names, however often the image's directories list each other.
        if (read_before >= 0) {
            EXPECT_LT(read, 64ll << 20) << "bytes read";
        }
    }
}

// What already stands at a name in the destination: links and other
// non-files are refused without being followed, the image itself is never
// a target, and a name that shares its file with another (a hard link) is
// replaced, so the other name keeps its bytes. A failure leaves no file
// under a temporary name.
TEST_F(Xiso, WhatAlreadyStandsInTheDestination) {
    const std::string odd = "line\nbreak\x1b[2J\x7f";
    const xiso_node tree = xiso_folder("", {xiso_file("default.xbe", 3000, 1), xiso_file(odd, 10, 5),
                                            xiso_folder("Media", {xiso_file("intro.bik", 5000, 2)})});
    const fs::path outside = dir / "outside.txt", elsewhere = dir / "elsewhere";
    const std::string xbe = (dest / "default.xbe").string(), media = (dest / "Media").string();
    const std::string link = "a link stands there, and links are not followed";
    struct row {
        const char* what;
        std::function<void()> plant;
        std::string message;  // empty: the extraction succeeds
    } rows[] = {
        {"link to a file in place of a file", [&] { fs::create_symlink(outside, xbe); },
         "Could not create " + xbe + ": " + link},
        {"dangling link in place of a file", [&] { fs::create_symlink(dir / "new.txt", xbe); },
         "Could not create " + xbe + ": " + link},
        {"link to a folder in place of a folder", [&] { fs::create_directory_symlink(elsewhere, media); },
         "Could not create the folder " + media + ": " + link},
        {"dangling link in place of a folder", [&] { fs::create_directory_symlink(dir / "nowhere", media); },
         "Could not create the folder " + media + ": " + link},
        {"FIFO in place of a file", [&] { ASSERT_EQ(mkfifo(xbe.c_str(), 0644), 0); },
         "Could not create " + xbe + ": something that is not a file stands there"},
        {"folder in place of a file", [&] { fs::create_directory(xbe); },
         "Could not create " + xbe + ": " + sys(EISDIR)},
        {"file in place of a folder", [&] { std::ofstream(dest / "Media") << "x"; },
         "Could not create the folder " + media + ": " + sys(ENOTDIR)},
        {"the image itself under a file's name", [&] { fs::create_hard_link(image, xbe); },
         "Could not create " + xbe + ": that is the disc image being unpacked"},
        {"a name that shares its file with one outside", [&] { fs::create_hard_link(outside, xbe); }, ""},
        // Names from the image reach the one-line message escaped.
        {"link at a name with control bytes", [&] { fs::create_symlink(outside, dest / odd); },
         "Could not create " + dest.string() + "/line\\x0Abreak\\x1B[2J\\x7F: " + link},
    };
    write(tree);
    const uintmax_t image_size = fs::file_size(image);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(dest);
        fs::remove_all(elsewhere);
        fs::create_directories(dest);
        fs::create_directories(elsewhere);
        fs::remove(outside);
        std::ofstream(outside) << "keep";
        r.plant();
        outcome x = extract(image, dest);
        EXPECT_EQ(x.rc, r.message.empty() ? 0 : -1);
        EXPECT_EQ(x.err, r.message);
        if (r.message.empty()) expect_tree(dest, tree);
        EXPECT_EQ(slurp(outside), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_FALSE(fs::exists(dir / "new.txt"));
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        EXPECT_EQ(temporaries_under(dest), std::vector<std::string>());
        EXPECT_EQ(fs::file_size(image), image_size);
        EXPECT_EQ(xiso_probe(image.c_str()), 1);
    }
}

// What cannot be opened or read as an image is refused at once with the
// reason, never waited on: a FIFO, a folder, a descriptor open only for
// writing, a pipe.
TEST_F(Xiso, OpeningErrors) {
    write(small_tree());
    std::ofstream(dir / "text.txt") << std::string(0x20000, 'x');
    const std::string fifo = (dir / "pipe.iso").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int write_only = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    int pipe_ends[2];
    ASSERT_GE(write_only, 0);
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const struct {
        std::string path;
        std::string verb, reason;  // "Could not <verb> the file|disc image: <reason>"
        xiso_fault fault;
    } rows[] = {
        {(dir / "missing.iso").string(), "open", sys(ENOENT), xiso_fault::cannot_open},
        {(dir / "text.txt").string(), "", k_not_image, xiso_fault::not_an_image},
        {fifo, "read", "Not a regular file", xiso_fault::cannot_read},
        {dir.string(), "read", sys(EISDIR), xiso_fault::cannot_read},
        {"fd:" + std::to_string(write_only), "read", sys(EBADF), xiso_fault::cannot_read},
        {"fd:" + std::to_string(pipe_ends[0]), "read", "Not a regular file", xiso_fault::cannot_read},
    };
    fifo_rescue rescue(fifo);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        auto message = [&](const std::string& what) {
            return r.verb.empty() ? r.reason : "Could not " + r.verb + " the " + what + ": " + r.reason;
        };
        char err[512];
        xiso_fault fault = xiso_fault::none;
        EXPECT_EQ(xiso_extract(r.path.c_str(), dest.c_str(), nullptr, nullptr, err, sizeof err, &fault), k_xiso_failed);
        EXPECT_EQ(err, message("disc image"));
        EXPECT_EQ(fault, r.fault);
        EXPECT_FALSE(fs::exists(dest));
        read_outcome o = read_root(r.path, "default.xbe");
        EXPECT_EQ(o.rc, k_xiso_failed);
        EXPECT_EQ(o.err, message("file"));
        EXPECT_EQ(xiso_probe(r.path.c_str()), 0);
    }
    close(write_only);
    close(pipe_ends[0]);
    close(pipe_ends[1]);

    // The message is cut to the buffer, and no buffer at all is fine.
    const std::string missing = (dir / "missing.iso").string();
    char small[8] = "QQQQQQQ";
    EXPECT_EQ(xiso_extract(missing.c_str(), dest.c_str(), nullptr, nullptr, small, sizeof small), -1);
    EXPECT_STREQ(small, "Could n");
    EXPECT_EQ(xiso_extract(missing.c_str(), dest.c_str(), nullptr, nullptr, small, 0), -1);
    EXPECT_STREQ(small, "Could n");
    EXPECT_EQ(xiso_extract(missing.c_str(), dest.c_str(), nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(xiso_read_file(missing.c_str(), "x", small, sizeof small, nullptr, nullptr, nullptr, 0), -1);
}

// ---- Descriptor paths ----

TEST_F(Xiso, ReadsThroughADescriptorAndLeavesItOpen) {
    const xiso_node tree = small_tree();
    write(tree);
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 12345, SEEK_SET), 12345);
    const std::string path = "fd:" + std::to_string(fd);

    EXPECT_EQ(xiso_probe(path.c_str()), 1);
    read_outcome o = read_root(path, "default.xbe");
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_TRUE(o.bytes == bytes_of(tree.children[0]));
    uint8_t head[32], want[32];
    EXPECT_EQ(xiso_head(path.c_str(), head, sizeof head), 32);
    ASSERT_EQ(pread(fd, want, sizeof want, 0), 32);
    EXPECT_EQ(memcmp(head, want, sizeof head), 0);
    outcome x = extract(path, dest);
    ASSERT_EQ(x.rc, 0) << x.err;
    expect_tree(dest, tree);

    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the inherited descriptor was closed";
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 12345);
    close(fd);
}

TEST_F(Xiso, RefusesDescriptorPathsThatAreNotANumber) {
    write(small_tree());
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int closed = dup(fd);
    ASSERT_GE(closed, 0);
    close(closed);
    const std::string n = std::to_string(fd);
    // Each would name the open image if the number were read loosely.
    const std::string paths[] = {"fd:",
                                 "fd:abc",
                                 "fd:" + n + "x",
                                 "fd:+" + n,
                                 "fd: " + n,
                                 "fd:" + n + " ",
                                 "fd:-" + n,
                                 "fd:" + std::to_string(4294967296LL + fd),
                                 "fd:" + std::to_string(closed)};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        outcome x = extract(p, dest);
        EXPECT_EQ(x.rc, -1);
        EXPECT_EQ(x.err, "Could not open the disc image: " + sys(EBADF));
        read_outcome o = read_root(p, "default.xbe");
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, "Could not open the file: " + sys(EBADF));
        EXPECT_EQ(xiso_probe(p.c_str()), 0);
        char buf[4];
        EXPECT_EQ(xiso_head(p.c_str(), buf, sizeof buf), -1);
    }
    EXPECT_FALSE(fs::exists(dest));
    close(fd);
}

// ---- Progress and cancellation ----

TEST_F(Xiso, ReportsProgressEvery8MBAndAtTheEnd) {
    const xiso_node tree = xiso_folder("", {xiso_file("big.bin", 20 * MB, 9)});
    write(tree);
    progress_log log;
    outcome x = extract(image, dest, &log);
    ASSERT_EQ(x.rc, 0) << x.err;
    const uint64_t total = 20 * MB;
    const std::vector<std::pair<uint64_t, uint64_t>> want = {
        {1 * MB, total}, {9 * MB, total}, {17 * MB, total}, {total, total}};
    EXPECT_EQ(log.calls, want);
    expect_tree(dest, tree);
}

// A cancelled file leaves nothing under its name or a temporary one; the
// files completed before it stay.
TEST_F(Xiso, CancelsWhenTheCallbackSaysSo) {
    write(xiso_folder("", {xiso_file("a.bin", 2 * MB, 8), xiso_file("big.bin", 20 * MB, 9)}));
    const struct {
        uint64_t cancel_from;
        int rc;
        const char* err;
        size_t calls;
        std::vector<std::string> kept;
    } rows[] = {
        {0, -1, "Cancelled.", 1, {}},
        {9 * MB, -1, "Cancelled.", 2, {"a.bin"}},
        {22 * MB, 0, "", 4, {"a.bin", "big.bin"}},  // the answer to the final report is not looked at
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cancel_from);
        fs::remove_all(dest);
        progress_log log;
        log.cancel_from = r.cancel_from;
        outcome x = extract(image, dest, &log);
        EXPECT_EQ(x.rc, r.rc);
        EXPECT_EQ(x.err, r.err);
        EXPECT_EQ(log.calls.size(), r.calls);
        std::vector<std::string> kept;
        for (const auto& it : fs::directory_iterator(dest)) kept.push_back(it.path().filename());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, r.kept);
        for (const std::string& name : kept) EXPECT_EQ(fs::file_size(dest / name), name == "a.bin" ? 2 * MB : 20 * MB);
    }
}

// ---- A full disk ----

bool write_text(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// A mount namespace of the calling process's own, so that a mount made in
// it is invisible to the host. Without the right to make one directly, an
// unprivileged user namespace may still grant it.
bool private_mounts(std::string* why) {
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            *why = "unshare: " + sys(errno);
            return false;
        }
        write_text("/proc/self/setgroups", "deny");
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            *why = "user namespace maps: " + sys(errno);
            return false;
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = "making mounts private: " + sys(errno);
        return false;
    }
    return true;
}

// Extractions onto a file system of the child's own: a tmpfs of 256 KB, or
// one mounted read-only. What is left on it afterwards is only what was
// complete: no cut file, no file under a temporary name.
TEST_F(Xiso, FullOrReadOnlyFileSystem) {
    // Files of one byte take a page each on tmpfs: 50 of them leave too
    // little room for a default.xbe that the total says fits.
    std::vector<xiso_node> crumbs;
    std::vector<std::string> crumbs_left = {"game"};
    for (int i = 0; i < 50; i++) {
        char name[8];
        snprintf(name, sizeof name, "a%02d", i);
        crumbs.push_back(xiso_file(name, 1, uint32_t(i)));
        crumbs_left.push_back(std::string("game/") + name);
    }
    std::vector<xiso_node> crumbs_and_xbe = crumbs;
    crumbs_and_xbe.push_back(xiso_file("default.xbe", 150 * 1024, 4));
    const fs::path small = dir / "small";
    const struct {
        const char* what;
        xiso_node tree;
        unsigned long flags;
        std::string destination;  // under the small file system
        std::string message;
        std::vector<std::string> left;
    } rows[] = {
        // Entries may share one extent, so the image's size says nothing:
        // the checked total is held against the free space first.
        {"more than the file system holds",
         xiso_folder("", {xiso_file("big.bin", 1 * MB, 3)}),
         0,
         "game",
         "Not enough free space to unpack the game: it needs 1.0 MB, and 0.2 MB are free.",
         {}},
        {"full in the middle of a file", xiso_folder("", crumbs_and_xbe), 0, "game", k_no_space, crumbs_left},
        {"read-only",
         xiso_folder("", {xiso_file("x", 10)}),
         MS_RDONLY,
         "sub/game",
         "Could not create " + (small / "sub" / "game").string() + ": the folder " + (small / "sub").string() +
             " cannot be made: " + sys(EROFS),
         {}},
    };
    fs::create_directory(small);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write(r.tree);
        vlyn_test::child_options o;
        // Exit status: 0 the extraction failed, 1 it did not, 2 no tmpfs could
        // be made. Standard output: the message, then what is left, a line each.
        o.body = [&] {
            std::string why;
            if (!private_mounts(&why)) return fputs(why.c_str(), stdout), 2;
            if (mount("vlyn-test", small.c_str(), "tmpfs", r.flags, "size=256k") != 0)
                return fputs(("mount tmpfs: " + sys(errno)).c_str(), stdout), 2;
            char err[512];
            const int rc =
                xiso_extract(image.c_str(), (small / r.destination).c_str(), nullptr, nullptr, err, sizeof err);
            std::vector<std::string> left;
            for (const auto& it : fs::recursive_directory_iterator(small))
                left.push_back(fs::relative(it.path(), small));
            std::sort(left.begin(), left.end());
            printf("%s\n", err);
            for (const std::string& l : left) printf("%s\n", l.c_str());
            return rc == k_xiso_failed ? 0 : 1;
        };
        const vlyn_test::child_result c = vlyn_test::run_child(o);
        ASSERT_LT(c.status, 128) << "child ended by signal " << c.status - 128;
        if (c.status == 2) GTEST_SKIP() << "cannot mount a small private tmpfs here (" << c.out << ")";
        EXPECT_EQ(c.status, 0) << "the extraction succeeded";
        std::string expected = r.message + "\n";
        for (const std::string& l : r.left) expected += l + "\n";
        EXPECT_EQ(c.out, expected);
        EXPECT_TRUE(fs::is_empty(small)) << "the tmpfs leaked out of the child's namespace";
    }
}

}  // namespace
