/*
 * Plans a disc image in memory, then writes it out in one go. xiso_write walks the node tree, has
 * plan_entries sort and link each directory, gives sectors to the directories and then to the file
 * data, and last writes the descriptor, the directory tables and the contents. The plan keeps
 * pointers into the caller's tree, so that tree must stay unchanged during the call. File bytes
 * come from the node or from xiso_pattern, which xiso_write_folder also uses, so an image and a
 * folder made from the same tree hold the same data. The patch functions alter a finished file in
 * place.
 */
#include "tools/xiso_writer.h"

#include "tools/xbe_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr uint64_t k_sector = 2048;
constexpr uint32_t k_first_dir_sector = 33;  // right after the volume descriptor
constexpr char k_magic[] = "MICROSOFT*XBOX*MEDIA";

// Rounds up to whole sectors: 0 bytes take none, 2048 take one and 2049 take two.
uint64_t sectors_of(uint64_t bytes) { return (bytes + k_sector - 1) / k_sector; }

// left and right are indices into planned_dir::entries, with -1 for no child. They become byte
// offsets divided by 4 when the table is written.
struct planned_entry {
    const xiso_node* node;
    uint32_t offset = 0;  // in its directory
    int left = -1, right = -1;
    uint32_t sector = 0;
    uint32_t size = 0;
};

struct planned_dir {
    const xiso_node* node = nullptr;
    std::string path;
    std::vector<planned_entry> entries;  // in layout order
    uint32_t size = 0;
    uint32_t sector = 0;
};

// A 14-byte head plus the name, rounded up to 4 because the links count in 4-byte units. An
// 11-letter name gives 25, so the entry takes 28 bytes.
uint32_t entry_length(const xiso_node& n) { return uint32_t((14 + n.name.size() + 3) & ~size_t(3)); }

// Lays out the children of a directory as a tree of the chosen shape, root
// first at offset 0.
void plan_entries(planned_dir& d, xiso_shape shape) {
    std::vector<const xiso_node*> sorted;
    for (const xiso_node& c : d.node->children) sorted.push_back(&c);
    // Folds ASCII a to z and leaves other bytes as they are, so the order doesn't depend on the
    // locale.
    auto upper = [](const std::string& s) {
        std::string u = s;
        for (char& ch : u)
            if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
        return u;
    };
    // Names that differ only in case compare equal and stay in the order the caller gave them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const xiso_node* a, const xiso_node* b) { return upper(a->name) < upper(b->name); });
    if (shape == xiso_shape::balanced) {
        std::function<int(int, int)> build = [&](int lo, int hi) -> int {
            if (lo > hi) return -1;
            // Takes the upper middle of an even range: with two entries the root is the second,
            // and the first becomes its left child.
            int mid = (lo + hi + 1) / 2;
            // The index is kept rather than a reference, because the recursive calls push to the
            // same vector and may move its elements.
            int at = int(d.entries.size());
            d.entries.push_back({sorted[size_t(mid)]});
            int l = build(lo, mid - 1);
            int r = build(mid + 1, hi);
            d.entries[size_t(at)].left = l;
            d.entries[size_t(at)].right = r;
            return at;
        };
        build(0, int(sorted.size()) - 1);
    } else {
        for (size_t i = 0; i < sorted.size(); i++) {
            d.entries.push_back({sorted[i]});
            if (i + 1 < sorted.size()) {
                if (shape == xiso_shape::left_chain)
                    d.entries[i].left = int(i + 1);
                else
                    d.entries[i].right = int(i + 1);
            }
        }
    }
    uint32_t at = 0;
    // Offsets follow the layout order, so the root entry lands at 0 and a parent comes before its
    // children.
    for (planned_entry& e : d.entries) {
        if (e.node->name.size() > 255) throw std::runtime_error("name too long: " + e.node->name);
        e.offset = at;
        at += entry_length(*e.node);
    }
    if (at / 4 >= 0xFFFF) throw std::runtime_error("directory too large for 16-bit links: " + d.path);
    d.size = uint32_t(sectors_of(at) * k_sector);
}

// Goes on after a short write and retries one broken by a signal. A result of 0 counts as an
// error, or the loop would never end.
void pwrite_all(int fd, const void* p, size_t n, uint64_t at) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t r = pwrite(fd, b, n, off_t(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw std::runtime_error(std::string("image write failed: ") + strerror(errno));
        b += r;
        n -= size_t(r);
        at += uint64_t(r);
    }
}

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Opens without O_CREAT or O_TRUNC: the file must exist, and the bytes outside the patched range
// stay.
void patch(const std::string& path, uint64_t offset, const void* bytes, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    try {
        pwrite_all(fd, bytes, n, offset);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

}  // namespace

xiso_node xiso_file(std::string name, uint64_t size, uint32_t seed) {
    xiso_node n;
    n.name = std::move(name);
    n.size = size;
    n.seed = seed;
    return n;
}

xiso_node xiso_file_bytes(std::string name, std::vector<uint8_t> content) {
    xiso_node n;
    n.name = std::move(name);
    n.size = content.size();
    n.content = std::move(content);
    return n;
}

xiso_node xiso_folder(std::string name, std::vector<xiso_node> children) {
    xiso_node n;
    n.name = std::move(name);
    n.folder = true;
    n.children = std::move(children);
    return n;
}

// Each byte depends on the seed and its absolute position alone, so a file may be produced or
// compared in pieces of any size. Six bytes from offset 5 take bytes 5 to 7 of word 0, then bytes
// 0 to 2 of word 1. The shift by 40 keeps the low 24 bits of the seed.
void xiso_pattern(uint32_t seed, uint64_t offset, uint8_t* out, size_t n) {
    uint64_t salt = uint64_t(seed) << 40;
    size_t i = 0;
    while (i < n) {
        uint64_t pos = offset + i;
        uint64_t word = mix((pos >> 3) ^ salt);
        unsigned shift = unsigned(pos & 7);
        for (; shift < 8 && i < n; shift++, i++) out[i] = uint8_t(word >> (8 * shift));
    }
}

// Paths must match exactly, case included. The root has no entry of its own; its place is in
// root_sector and root_size.
const xiso_entry_location& xiso_layout::at(const std::string& path) const {
    for (const xiso_entry_location& e : entries)
        if (e.path == path) return e;
    throw std::runtime_error("no entry " + path);
}

xiso_layout xiso_write(const std::string& path, const xiso_node& root, const xiso_options& options) {
    // Directories first, depth first from the root, then file data.
    std::vector<planned_dir> dirs;
    std::function<void(const xiso_node&, const std::string&)> collect = [&](const xiso_node& n, const std::string& p) {
        // Held as an index because the recursion grows dirs, which would leave a reference
        // dangling.
        size_t at = dirs.size();
        planned_dir d;
        d.node = &n;
        d.path = p;
        dirs.push_back(std::move(d));
        plan_entries(dirs[at], options.shape);
        // plan_entries gives an empty directory size 0; the option turns that into one sector,
        // which is later written as 0xFF bytes.
        if (dirs[at].entries.empty()) dirs[at].size = options.empty_dir_sector ? uint32_t(k_sector) : 0;
        for (const xiso_node& c : n.children)
            if (c.folder) collect(c, p.empty() ? c.name : p + "/" + c.name);
    };
    collect(root, "");

    uint64_t next = k_first_dir_sector;
    for (planned_dir& d : dirs) {
        // A directory without size gets sector 0 and uses no space.
        d.sector = d.size ? uint32_t(next) : 0;
        next += sectors_of(d.size);
    }
    // Found by node address, so folders of the same name in different places aren't mixed up.
    auto dir_of = [&](const xiso_node* n) -> planned_dir& {
        for (planned_dir& d : dirs)
            if (d.node == n) return d;
        throw std::logic_error("folder not planned");
    };
    struct file_place {
        const xiso_node* node;
        uint64_t sector;
    };
    std::vector<file_place> files;
    // Runs after the loop above has placed every directory, since a folder's entry copies the
    // sector and size of its table.
    for (planned_dir& d : dirs) {
        for (planned_entry& e : d.entries) {
            if (e.node->folder) {
                planned_dir& sub = dir_of(e.node);
                e.sector = sub.sector;
                e.size = sub.size;
            } else {
                // Given content overrides the size field.
                uint64_t size = e.node->content.empty() ? e.node->size : e.node->content.size();
                if (size > 0xFFFFFFFFull) throw std::runtime_error("file too large: " + e.node->name);
                e.size = uint32_t(size);
                // An empty file gets sector 0 and isn't queued for writing. Otherwise a 2049-byte
                // file at sector 40 moves next to 42.
                e.sector = size ? uint32_t(next) : 0;
                if (size) files.push_back({e.node, next});
                next += sectors_of(size);
            }
        }
    }

    xiso_layout layout;
    layout.volume_offset = options.partition + 0x10000;
    layout.root_sector = dirs[0].sector;
    layout.root_size = dirs[0].size;
    layout.image_size = options.partition + next * k_sector;

    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    try {
        // Setting the full length first makes whatever isn't written later read as zeros, such as
        // the tail of a file's last sector.
        if (ftruncate(fd, off_t(layout.image_size)) != 0) throw std::runtime_error("cannot size " + path);
        uint8_t vd[k_sector] = {};
        memcpy(vd, k_magic, 20);
        // The second copy ends the sector exactly: 0x7EC is 2028, and 2028 + 20 = 2048.
        memcpy(vd + 0x7EC, k_magic, 20);
        for (int i = 0; i < 4; i++) {
            vd[0x14 + i] = uint8_t(layout.root_sector >> (8 * i));
            vd[0x18 + i] = uint8_t(layout.root_size >> (8 * i));
        }
        pwrite_all(fd, vd, sizeof vd, layout.volume_offset);

        for (planned_dir& d : dirs) {
            if (!d.size) continue;
            // The 0xFF fill remains in the padding between entries and after the last one.
            std::vector<uint8_t> bytes(d.size, 0xFF);
            const uint64_t dir_at = options.partition + uint64_t(d.sector) * k_sector;
            for (planned_entry& e : d.entries) {
                uint8_t* p = bytes.data() + e.offset;
                // A link of 0 can mean no child because offset 0 is the root entry, which is
                // nobody's child. A child at byte 28 is stored as 7.
                uint16_t l = e.left < 0 ? 0 : uint16_t(d.entries[size_t(e.left)].offset / 4);
                uint16_t r = e.right < 0 ? 0 : uint16_t(d.entries[size_t(e.right)].offset / 4);
                p[0] = uint8_t(l), p[1] = uint8_t(l >> 8);
                p[2] = uint8_t(r), p[3] = uint8_t(r >> 8);
                for (int i = 0; i < 4; i++) {
                    p[4 + i] = uint8_t(e.sector >> (8 * i));
                    p[8 + i] = uint8_t(e.size >> (8 * i));
                }
                p[12] = e.node->folder ? 0x10 : 0x80;
                p[13] = uint8_t(e.node->name.size());
                memcpy(p + 14, e.node->name.data(), e.node->name.size());
                std::string child = d.path.empty() ? e.node->name : d.path + "/" + e.node->name;
                layout.entries.push_back({child, dir_at + e.offset, options.partition + uint64_t(e.sector) * k_sector});
            }
            pwrite_all(fd, bytes.data(), bytes.size(), dir_at);
        }

        // Pattern files go through this 1 MiB buffer, so memory use doesn't grow with their size.
        std::vector<uint8_t> chunk(1 << 20);
        for (const file_place& f : files) {
            const uint64_t at = options.partition + f.sector * k_sector;
            if (!f.node->content.empty()) {
                pwrite_all(fd, f.node->content.data(), f.node->content.size(), at);
                continue;
            }
            for (uint64_t done = 0; done < f.node->size;) {
                size_t n = size_t(std::min<uint64_t>(chunk.size(), f.node->size - done));
                xiso_pattern(f.node->seed, done, chunk.data(), n);
                pwrite_all(fd, chunk.data(), n, at + done);
                done += n;
            }
        }
    } catch (...) {
        close(fd);
        throw;
    }
    // A write error may show up as late as close, so its result counts here.
    if (close(fd) != 0) throw std::runtime_error("cannot write " + path);
    return layout;
}

void patch_le16(const std::string& path, uint64_t offset, uint16_t value) {
    uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    patch(path, offset, b, 2);
}

void patch_le32(const std::string& path, uint64_t offset, uint32_t value) {
    uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    patch(path, offset, b, 4);
}

void patch_bytes(const std::string& path, uint64_t offset, const void* bytes, size_t n) {
    patch(path, offset, bytes, n);
}

// The root's own name isn't used; its children go straight into the given folder. Unlike
// xiso_write, this builds each pattern file whole in memory.
void xiso_write_folder(const std::string& folder, const xiso_node& root) {
    const std::filesystem::path at(folder);
    for (const xiso_node& c : root.children) {
        if (c.folder) {
            std::filesystem::create_directories(at / c.name);
            xiso_write_folder((at / c.name).string(), c);
            continue;
        }
        std::vector<uint8_t> bytes = c.content;
        if (bytes.empty() && c.size) {
            bytes.resize(c.size);
            xiso_pattern(c.seed, 0, bytes.data(), bytes.size());
        }
        write_file_bytes((at / c.name).string(), bytes);
    }
}
