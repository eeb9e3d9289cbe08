#include "gamefiles/xiso.h"

#include "gamefiles/byte_order.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint64_t k_volume_offset = 0x10000;  // sector 32 of the partition
constexpr char k_volume_magic[] = "MICROSOFT*XBOX*MEDIA";
constexpr size_t k_volume_magic_len = 20;
constexpr uint64_t k_partition_offsets[] = {0, 0x18300000, 0x0FD90000, 0x02080000};

constexpr uint32_t k_max_directory = 0x1000000;  // 16 MB
constexpr uint32_t k_max_entries = 200000;       // per search or per pass
constexpr uint32_t k_max_left_depth = 1024;
constexpr int k_max_nesting = 32;
constexpr size_t k_copy_piece = 0x100000;            // 1 MB
constexpr uint64_t k_progress_step = 0x800000;       // 8 MB
constexpr size_t k_entry_head = 14;
constexpr uint16_t k_end_of_branch = 0xFFFF;
constexpr uint8_t k_attr_folder = 0x10;

const char k_msg_no_volume[] = "That file is not an Xbox disc image.";
const char k_msg_no_memory[] = "Out of memory.";
const char k_msg_no_end[] = "The disc image's directory does not end (damaged image?).";
const char k_msg_entry_outside[] = "A directory entry lies outside its directory (damaged image?).";
const char k_msg_name_outside[] = "A file name runs past its directory (damaged image?).";
const char k_msg_malformed[] = "The disc image's directory is malformed.";
const char k_msg_short[] =
    "The disc image is shorter than its own directory says (a download that did not finish?).";

struct xiso_walk {
    int fd = -1;
    uint64_t partition = 0;
    int64_t image_size = 0;
    xiso_progress_fn progress = nullptr;
    void* user = nullptr;
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t next_threshold = 0;
    uint32_t entries = 0;
    int checking = 0;
    uint8_t* copy = nullptr;
    char* err = nullptr;
    size_t err_size = 0;
};

// Keeps the first message only: later failures on the way out must not
// replace the cause.
__attribute__((format(printf, 2, 3))) void fail(xiso_walk* w, const char* format, ...) {
    if (!w->err || w->err_size == 0 || w->err[0] != '\0') return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(w->err, w->err_size, format, ap);
    va_end(ap);
}

void clear_error(char* err, size_t size) {
    if (err && size) err[0] = '\0';
}


// Exactly n bytes at the offset; the end of the file counts as an error.
int read_at(int fd, void* buffer, size_t n, uint64_t offset) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n) {
        ssize_t r = pread(fd, p, n, off_t(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {
            errno = EIO;
            return -1;
        }
        p += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return 0;
}

int write_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = write(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += r;
        n -= size_t(r);
    }
    return 0;
}

// An image extent in 64 bits: sector numbers and sizes come from the image.
bool extent_fits(const xiso_walk* w, uint32_t sector, uint64_t size) {
    uint64_t start = w->partition + uint64_t(sector) * k_xiso_sector;
    return start + size <= uint64_t(w->image_size);
}

struct dir_entry {
    uint16_t left;
    uint16_t right;
    uint32_t sector;
    uint32_t size;
    uint8_t attributes;
    std::string_view name;
};

// Checks the head and the name extent of the entry at the offset: 1 read,
// 0 an end-of-branch marker, -1 malformed.
int read_entry(xiso_walk* w, const uint8_t* dir, uint32_t dir_size, uint64_t offset,
               dir_entry* e) {
    if (offset + k_entry_head > dir_size) {
        fail(w, "%s", k_msg_entry_outside);
        return -1;
    }
    const uint8_t* p = dir + offset;
    e->left = read_le16(p);
    if (e->left == k_end_of_branch) return 0;
    e->right = read_le16(p + 2);
    e->sector = read_le32(p + 4);
    e->size = read_le32(p + 8);
    e->attributes = p[12];
    uint8_t len = p[13];
    if (offset + k_entry_head + len > dir_size) {
        fail(w, "%s", k_msg_name_outside);
        return -1;
    }
    e->name = std::string_view(reinterpret_cast<const char*>(p + k_entry_head), len);
    return 1;
}

bool count_entry(xiso_walk* w) {
    if (++w->entries > k_max_entries) {
        fail(w, "%s", k_msg_no_end);
        return false;
    }
    return true;
}

bool same_name(std::string_view a, const char* b, size_t blen) {
    if (a.size() != blen) return false;
    for (size_t i = 0; i < blen; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Reads a whole directory; nullptr with the message set on failure.
std::unique_ptr<uint8_t[]> read_directory(xiso_walk* w, uint32_t sector, uint32_t size) {
    std::unique_ptr<uint8_t[]> dir(new (std::nothrow) uint8_t[size]);
    if (!dir) {
        fail(w, "%s", k_msg_no_memory);
        return nullptr;
    }
    if (read_at(w->fd, dir.get(), size, w->partition + uint64_t(sector) * k_xiso_sector) != 0) {
        fail(w, "Could not read the disc image: %s", strerror(errno));
        return nullptr;
    }
    return dir;
}

enum class tree_order {
    search,   // a node, then its left subtree, then its right
    extract,  // the left subtree, then the node, then the right
};

// Walks the entry tree of one directory from offset 0. visit(entry) returns
// 1 to stop (a find), 0 to go on, -1 on failure. Returns 1 when stopped, 0
// when every branch ended, -1 on failure. The tree's depth comes from the
// image, so the walk keeps its own stack instead of recursing on the host's.
// The extraction counts a move to the right as one more entry visited.
template <class Visit>
int walk_tree(xiso_walk* w, const uint8_t* dir, uint32_t dir_size, tree_order order,
              Visit&& visit) {
    struct frame {
        uint64_t offset;
        uint32_t depth;
        bool left_done;  // its left subtree was walked without stopping
    };
    std::vector<frame> stack{{0, 0, false}};
    auto branch_ended = [&] {
        stack.pop_back();
        if (!stack.empty()) stack.back().left_done = true;
    };
    while (!stack.empty()) {
        frame& f = stack.back();
        dir_entry e{};
        if (!f.left_done) {
            if (!count_entry(w)) return -1;
            int r = read_entry(w, dir, dir_size, f.offset, &e);
            if (r < 0) return -1;
            if (r == 0) {
                branch_ended();
                continue;
            }
            if (order == tree_order::search) {
                int v = visit(e);
                if (v != 0) return v;
            }
            if (e.left) {
                if (f.depth >= k_max_left_depth) {
                    fail(w, "%s", k_msg_malformed);
                    return -1;
                }
                frame child{uint64_t(e.left) * 4, f.depth + 1, false};
                stack.push_back(child);  // f is not used again this round
                continue;
            }
        } else {
            read_entry(w, dir, dir_size, f.offset, &e);  // checked when first met
        }
        if (order == tree_order::extract) {
            // visit may walk another directory, but with a stack of its own.
            int v = visit(e);
            if (v != 0) return v;
        }
        if (!e.right) {
            branch_ended();
            continue;
        }
        if (order == tree_order::extract && !count_entry(w)) return -1;
        f.offset = uint64_t(e.right) * 4;
        f.left_done = false;
    }
    return 0;
}

int find_entry(xiso_walk* w, const uint8_t* dir, uint32_t dir_size, const char* name,
               uint32_t* out_sector, uint32_t* out_size, uint8_t* out_attributes) {
    const size_t name_len = strlen(name);
    int r = walk_tree(w, dir, dir_size, tree_order::search, [&](const dir_entry& e) {
        if (!same_name(e.name, name, name_len)) return 0;
        *out_sector = e.sector;
        *out_size = e.size;
        *out_attributes = e.attributes;
        return 1;
    });
    return r < 0 ? -1 : r == 1 ? 0 : 1;
}

bool name_allowed(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

int walk_dir(xiso_walk* w, uint32_t sector, uint32_t size, const std::string& path, int dir_fd,
             int nesting);

// One file of the writing pass, created inside dir_fd without following a
// link that may already sit at its name.
int write_file(xiso_walk* w, int dir_fd, const dir_entry& e, const std::string& path) {
    std::string name(e.name);
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        fail(w, "Could not create %s: %s", path.c_str(),
             strerror(S_ISLNK(st.st_mode) ? ELOOP : EEXIST));
        return -1;
    }
    int out = openat(dir_fd, name.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (out < 0) {
        fail(w, "Could not create %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    // The name may have been swapped for something else since the look above.
    if (fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(out);
        fail(w, "Could not create %s: %s", path.c_str(), strerror(EEXIST));
        return -1;
    }
    uint64_t offset = w->partition + uint64_t(e.sector) * k_xiso_sector;
    uint64_t left = e.size;
    while (left) {
        size_t piece = left < k_copy_piece ? size_t(left) : k_copy_piece;
        if (read_at(w->fd, w->copy, piece, offset) != 0) {
            int saved = errno;
            close(out);
            fail(w, "Could not read the disc image: %s", strerror(saved));
            return -1;
        }
        if (write_all(out, w->copy, piece) != 0) {
            int saved = errno;
            close(out);
            if (saved == ENOSPC)
                fail(w, "Not enough free space to unpack the game (it needs about as much again "
                        "as the image).");
            else
                fail(w, "Could not write %s: %s", path.c_str(), strerror(saved));
            return -1;
        }
        offset += piece;
        left -= piece;
        w->done += piece;
        if (w->progress && w->done >= w->next_threshold) {
            w->next_threshold = w->done + k_progress_step;
            if (w->progress(w->user, w->done, w->total)) {
                close(out);
                fail(w, "Cancelled.");
                return -1;
            }
        }
    }
    if (close(out) != 0) {
        fail(w, "Could not write %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

int visit_node(xiso_walk* w, const dir_entry& e, const std::string& path, int dir_fd,
               int nesting, std::unordered_set<std::string_view>* seen) {
    if (!name_allowed(e.name)) {
        fail(w, "The disc image has a file name that is not allowed.");
        return -1;
    }
    // Two entries of one name would land on one host file: the second would
    // silently replace the first.
    if (w->checking && !seen->insert(e.name).second) {
        fail(w, "The disc image has two entries of the same name in one folder (damaged image?).");
        return -1;
    }
    std::string child;
    try {
        child.reserve(path.size() + 1 + e.name.size());
        child.append(path).append("/").append(e.name);
    } catch (const std::bad_alloc&) {
        fail(w, "%s", k_msg_no_memory);
        return -1;
    }
    if (e.attributes & k_attr_folder) {
        int child_fd = -1;
        if (!w->checking) {
            std::string name(e.name);
            if (mkdirat(dir_fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
                fail(w, "Could not create the folder %s: %s", child.c_str(), strerror(errno));
                return -1;
            }
            child_fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child_fd < 0) {
                fail(w, "Could not create the folder %s: %s", child.c_str(), strerror(errno));
                return -1;
            }
        }
        int r = 0;
        if (e.size != 0) r = walk_dir(w, e.sector, e.size, child, child_fd, nesting + 1);
        if (child_fd >= 0) close(child_fd);
        return r;
    }
    if (!extent_fits(w, e.sector, e.size)) {
        fail(w, "%s", k_msg_short);
        return -1;
    }
    if (w->checking) {
        w->total += e.size;
        return 0;
    }
    return write_file(w, dir_fd, e, child);
}

int walk_entries(xiso_walk* w, const uint8_t* dir, uint32_t dir_size, const std::string& path,
                 int dir_fd, int nesting) {
    std::unordered_set<std::string_view> seen;
    return walk_tree(w, dir, dir_size, tree_order::extract, [&](const dir_entry& e) {
        return visit_node(w, e, path, dir_fd, nesting, &seen) != 0 ? -1 : 0;
    });
}

int walk_dir(xiso_walk* w, uint32_t sector, uint32_t size, const std::string& path, int dir_fd,
             int nesting) {
    if (nesting > k_max_nesting) {
        fail(w, "The disc image's folders are nested too deeply (damaged image?).");
        return -1;
    }
    if (size == 0) return 0;
    if (size > k_max_directory || !extent_fits(w, sector, size)) {
        fail(w, "A directory lies outside the disc image (damaged or incomplete image?).");
        return -1;
    }
    std::unique_ptr<uint8_t[]> dir = read_directory(w, sector, size);
    if (!dir) return -1;
    return walk_entries(w, dir.get(), size, path, dir_fd, nesting);
}

// mkdir -p of the destination: every prefix before a "/" after the first
// character, then the whole path.
int make_destination(const char* destination) {
    int prefix_error = 0;
    std::string path(destination);
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST && !prefix_error)
            prefix_error = errno;
    }
    if (mkdir(destination, 0755) != 0 && errno != EEXIST) return errno;
    return prefix_error;
}

struct image_closer {
    int fd;
    ~image_closer() { close(fd); }
};

// Opens the image and finds its volume; what names the file in the messages
// differs between the single-file read and the extraction. On success the
// walk owns the open descriptor.
bool open_volume(xiso_walk* w, const char* path, const char* what, uint32_t* root_sector,
                 uint32_t* root_size) {
    w->fd = xiso_open(path);
    if (w->fd < 0) {
        fail(w, "Could not open the %s: %s", what, strerror(errno));
        return false;
    }
    struct stat st;
    bool found = false;
    if (fstat(w->fd, &st) != 0) {
        fail(w, "Could not read the %s: %s", what, strerror(errno));
    } else {
        w->image_size = st.st_size;
        found = find_volume(w->fd, w->image_size, &w->partition, root_sector, root_size);
        if (!found) fail(w, "%s", k_msg_no_volume);
    }
    if (found) return true;
    close(w->fd);
    w->fd = -1;
    return false;
}

}  // namespace

int xiso_open(const char* path) {
    if (strncmp(path, "fd:", 3) != 0) return open(path, O_RDONLY | O_CLOEXEC);
    const char* digits = path + 3;
    long long n = 0;
    if (*digits == '\0') {
        errno = EBADF;
        return -1;
    }
    for (const char* p = digits; *p; p++) {
        if (*p < '0' || *p > '9' || n > INT_MAX) {
            errno = EBADF;
            return -1;
        }
        n = n * 10 + (*p - '0');
    }
    if (n > INT_MAX) {
        errno = EBADF;
        return -1;
    }
    return fcntl(int(n), F_DUPFD_CLOEXEC, 0);
}

ssize_t xiso_head(const char* path, void* buffer, size_t n) {
    int fd = xiso_open(path);
    if (fd < 0) return -1;
    auto* p = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    close(fd);
    return ssize_t(got);
}

int find_volume(int fd, int64_t image_size, uint64_t* out_partition, uint32_t* out_root_sector,
                uint32_t* out_root_size) {
    uint8_t vd[k_xiso_sector];
    for (uint64_t partition : k_partition_offsets) {
        if (image_size < 0 || uint64_t(image_size) < partition + k_volume_offset + k_xiso_sector)
            continue;
        if (read_at(fd, vd, sizeof vd, partition + k_volume_offset) != 0) continue;
        if (memcmp(vd, k_volume_magic, k_volume_magic_len) != 0 ||
            memcmp(vd + 0x7EC, k_volume_magic, k_volume_magic_len) != 0)
            continue;
        *out_partition = partition;
        *out_root_sector = read_le32(vd + 0x14);
        *out_root_size = read_le32(vd + 0x18);
        return 1;
    }
    return 0;
}

int xiso_probe(const char* path) {
    int fd = xiso_open(path);
    if (fd < 0) return 0;
    struct stat st;
    int found = 0;
    if (fstat(fd, &st) == 0) {
        uint64_t partition;
        uint32_t sector, size;
        found = find_volume(fd, st.st_size, &partition, &sector, &size);
    }
    close(fd);
    return found;
}

int xiso_read_file(const char* path, const char* name, void* buffer, size_t buffer_size,
                   uint64_t* out_read, uint64_t* out_size, char* err, size_t err_size) {
    clear_error(err, err_size);
    xiso_walk w;
    w.err = err;
    w.err_size = err_size;
    uint32_t root_sector, root_size;
    if (!open_volume(&w, path, "file", &root_sector, &root_size)) return -1;
    image_closer closer{w.fd};
    if (root_size == 0) return 1;
    if (root_size > k_max_directory || !extent_fits(&w, root_sector, root_size)) {
        fail(&w, "The disc image's top folder lies outside it (damaged or incomplete image?).");
        return -1;
    }
    std::unique_ptr<uint8_t[]> root = read_directory(&w, root_sector, root_size);
    if (!root) return -1;
    uint32_t sector = 0, size = 0;
    uint8_t attributes = 0;
    int r = find_entry(&w, root.get(), root_size, name, &sector, &size, &attributes);
    if (r != 0) return r;
    if (attributes & k_attr_folder) return 1;
    if (!extent_fits(&w, sector, size)) {
        fail(&w, "%s", k_msg_short);
        return -1;
    }
    size_t n = size < buffer_size ? size_t(size) : buffer_size;
    if (n && read_at(w.fd, buffer, n, w.partition + uint64_t(sector) * k_xiso_sector) != 0) {
        fail(&w, "Could not read the disc image: %s", strerror(errno));
        return -1;
    }
    if (out_read) *out_read = n;
    if (out_size) *out_size = size;
    return 0;
}

int xiso_extract(const char* path, const char* destination, xiso_progress_fn progress, void* user,
                 char* err, size_t err_size) {
    clear_error(err, err_size);
    xiso_walk w;
    w.err = err;
    w.err_size = err_size;
    w.progress = progress;
    w.user = user;
    uint32_t root_sector, root_size;
    if (!open_volume(&w, path, "disc image", &root_sector, &root_size)) return -1;
    image_closer closer{w.fd};
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[k_copy_piece]);
    if (!copy) {
        fail(&w, "%s", k_msg_no_memory);
        return -1;
    }
    w.copy = copy.get();

    const std::string dest(destination);
    w.checking = 1;
    if (walk_dir(&w, root_sector, root_size, dest, -1, 0) != 0) return -1;
    if (w.total == 0) {
        fail(&w, "The disc image has no files in it.");
        return -1;
    }
    w.entries = 0;
    w.checking = 0;

    int made = make_destination(destination);
    int dest_fd = made ? -1 : open(destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dest_fd < 0) {
        fail(&w, "Could not create %s: %s", destination, strerror(made ? made : errno));
        return -1;
    }
    int r = walk_dir(&w, root_sector, root_size, dest, dest_fd, 0);
    close(dest_fd);
    if (r == 0 && progress) progress(user, w.total, w.total);
    return r;
}
