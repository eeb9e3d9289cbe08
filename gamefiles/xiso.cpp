#include "gamefiles/xiso.h"

#include "gamefiles/byte_order.h"
#include "gamefiles/message_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
constexpr size_t k_copy_piece = 0x100000;       // 1 MB
constexpr uint64_t k_progress_step = 0x800000;  // 8 MB
constexpr size_t k_entry_head = 14;
constexpr size_t k_max_name = 255;
constexpr uint16_t k_end_of_branch = 0xFFFF;
constexpr uint8_t k_attr_folder = 0x10;
constexpr int k_temp_attempts = 100;

const char k_msg_no_volume[] = "That file is not an Xbox disc image.";
const char k_msg_no_memory[] = "Out of memory.";
const char k_msg_no_end[] = "The disc image's directory does not end (damaged image?).";
const char k_msg_entry_outside[] = "A directory entry lies outside its directory (damaged image?).";
const char k_msg_name_outside[] = "A file name runs past its directory (damaged image?).";
const char k_msg_malformed[] = "The disc image's directory is malformed.";
const char k_msg_short[] = "The disc image is shorter than its own directory says (a download that did not finish?).";
// Reasons that follow "Could not create <path>: " where the system's error
// text would name the wrong cause.
const char k_why_link[] = "a link stands there, and links are not followed";
const char k_why_not_a_file[] = "something that is not a file stands there";
const char k_why_the_image[] = "that is the disc image being unpacked";
const char k_why_not_regular[] = "Not a regular file";

struct xiso_walk {
    int fd = -1;
    uint64_t partition = 0;
    int64_t image_size = 0;
    dev_t image_device = 0;  // the image's file, which no target may be
    ino_t image_inode = 0;
    xiso_progress_fn progress = nullptr;
    void* user = nullptr;
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t next_threshold = 0;
    uint32_t entries = 0;
    int checking = 0;
    uint8_t* copy = nullptr;
    unsigned temp_serial = 0;
    char* err = nullptr;
    size_t err_size = 0;
    xiso_fault fault = xiso_fault::none;
};

// Keeps the first message and kind only: later failures on the way out
// must not replace the cause.
__attribute__((format(printf, 3, 4))) void fail(xiso_walk* w, xiso_fault kind, const char* format, ...) {
    if (w->fault == xiso_fault::none) w->fault = kind;
    if (!w->err || w->err_size == 0 || w->err[0] != '\0') return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(w->err, w->err_size, format, ap);
    va_end(ap);
}

void clear_error(char* err, size_t size) {
    if (err && size) err[0] = '\0';
}

int finish(const xiso_walk& w, int result, xiso_fault* fault) {
    if (fault) *fault = result == k_xiso_failed ? w.fault : xiso_fault::none;
    return result;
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

// A directory of the image, read entry by entry where a walk needs it.
// Reading a directory whole at every visit would make an image whose
// directories list each other many times over cost its paths times 16 MB;
// this way a pass costs what its entries cost, and those are bounded.
struct dir_view {
    uint64_t at;  // image offset of its first byte
    uint32_t size;
};

dir_view directory(const xiso_walk* w, uint32_t sector, uint32_t size) {
    return {w->partition + uint64_t(sector) * k_xiso_sector, size};
}

struct dir_entry {
    uint16_t left = 0;
    uint16_t right = 0;
    uint32_t sector = 0;
    uint32_t size = 0;
    uint8_t attributes = 0;
    uint8_t name_length = 0;
    uint8_t bytes[k_entry_head + k_max_name];  // the head and the name as read

    std::string_view name() const { return {reinterpret_cast<const char*>(bytes + k_entry_head), name_length}; }
};

// Reads and checks the head and the name extent of the entry at the
// offset: 1 read, 0 an end-of-branch marker, -1 malformed or unreadable.
int read_entry(xiso_walk* w, dir_view dir, uint64_t offset, dir_entry* e) {
    if (offset + k_entry_head > dir.size) {
        fail(w, xiso_fault::damaged, "%s", k_msg_entry_outside);
        return -1;
    }
    const size_t n = size_t(std::min<uint64_t>(sizeof e->bytes, dir.size - offset));
    if (read_at(w->fd, e->bytes, n, dir.at + offset) != 0) {
        fail(w, xiso_fault::cannot_read, "Could not read the disc image: %s", strerror(errno));
        return -1;
    }
    const uint8_t* p = e->bytes;
    e->left = read_le16(p);
    if (e->left == k_end_of_branch) return 0;
    e->right = read_le16(p + 2);
    e->sector = read_le32(p + 4);
    e->size = read_le32(p + 8);
    e->attributes = p[12];
    e->name_length = p[13];
    if (offset + k_entry_head + e->name_length > dir.size) {
        fail(w, xiso_fault::damaged, "%s", k_msg_name_outside);
        return -1;
    }
    return 1;
}

bool count_entry(xiso_walk* w) {
    if (++w->entries > k_max_entries) {
        fail(w, xiso_fault::damaged, "%s", k_msg_no_end);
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

enum class tree_order {
    search,   // a node, then its left subtree, then its right
    extract,  // the left subtree, then the node, then the right
};

// Walks the entry tree of one directory from offset 0. visit(entry) returns
// 1 to stop (a find), 0 to go on, -1 on failure. Returns 1 when stopped, 0
// when every branch ended, -1 on failure. The tree's depth comes from the
// image, so the walk keeps its own stack instead of recursing on the host's;
// each frame keeps its entry, so that no entry is read twice.
// The extraction counts a move to the right as one more entry visited.
template <class Visit>
int walk_tree(xiso_walk* w, dir_view dir, tree_order order, Visit&& visit) {
    struct frame {
        uint64_t offset;
        uint32_t depth;
        bool left_done;  // its left subtree was walked without stopping
        dir_entry entry;
    };
    std::vector<frame> stack(1);
    stack[0].offset = 0;
    stack[0].depth = 0;
    stack[0].left_done = false;
    auto branch_ended = [&] {
        stack.pop_back();
        if (!stack.empty()) stack.back().left_done = true;
    };
    while (!stack.empty()) {
        frame& f = stack.back();
        if (!f.left_done) {
            if (!count_entry(w)) return -1;
            int r = read_entry(w, dir, f.offset, &f.entry);
            if (r < 0) return -1;
            if (r == 0) {
                branch_ended();
                continue;
            }
            if (order == tree_order::search) {
                int v = visit(f.entry);
                if (v != 0) return v;
            }
            if (f.entry.left) {
                if (f.depth >= k_max_left_depth) {
                    fail(w, xiso_fault::damaged, "%s", k_msg_malformed);
                    return -1;
                }
                const uint64_t child = uint64_t(f.entry.left) * 4;
                const uint32_t depth = f.depth + 1;
                stack.emplace_back();  // f is not used again this round
                stack.back().offset = child;
                stack.back().depth = depth;
                stack.back().left_done = false;
                continue;
            }
        }
        if (order == tree_order::extract) {
            // visit may walk another directory, but with a stack of its own.
            int v = visit(f.entry);
            if (v != 0) return v;
        }
        if (!f.entry.right) {
            branch_ended();
            continue;
        }
        if (order == tree_order::extract && !count_entry(w)) return -1;
        f.offset = uint64_t(f.entry.right) * 4;
        f.left_done = false;
    }
    return 0;
}

int find_entry(xiso_walk* w, dir_view dir, const char* name, uint32_t* out_sector, uint32_t* out_size,
               uint8_t* out_attributes) {
    const size_t name_len = strlen(name);
    int r = walk_tree(w, dir, tree_order::search, [&](const dir_entry& e) {
        if (!same_name(e.name(), name, name_len)) return 0;
        *out_sector = e.sector;
        *out_size = e.size;
        *out_attributes = e.attributes;
        return 1;
    });
    return r < 0 ? k_xiso_failed : r == 1 ? k_xiso_ok : k_xiso_missing;
}

bool name_allowed(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

int walk_dir(xiso_walk* w, uint32_t sector, uint32_t size, const std::string& path, int dir_fd, int nesting);

// One piece of file data from the image to the end of the output file,
// through the copy buffer. (An in-kernel copy with copy_file_range was
// measured slower than this on Linux's ext4: see bench/xiso_extract_bench.)
int copy_piece(xiso_walk* w, int out, uint64_t offset, size_t n, const std::string& path) {
    if (read_at(w->fd, w->copy, n, offset) != 0) {
        fail(w, xiso_fault::cannot_read, "Could not read the disc image: %s", strerror(errno));
        return -1;
    }
    if (write_all(out, w->copy, n) != 0) {
        const int saved = errno;
        if (saved == ENOSPC)
            fail(w, xiso_fault::no_space,
                 "Not enough free space to unpack the game (it needs about as much again as the "
                 "image).");
        else
            fail(w, xiso_fault::destination, "Could not write %s: %s", shown_name(path).c_str(), strerror(saved));
        return -1;
    }
    return 0;
}

// Copies a file's data in pieces of at most 1 MB, reporting progress.
int copy_data(xiso_walk* w, int out, const dir_entry& e, const std::string& path) {
    uint64_t offset = w->partition + uint64_t(e.sector) * k_xiso_sector;
    uint64_t left = e.size;
    while (left) {
        const size_t piece = left < k_copy_piece ? size_t(left) : k_copy_piece;
        if (copy_piece(w, out, offset, piece, path) != 0) return -1;
        offset += piece;
        left -= piece;
        w->done += piece;
        if (w->progress && w->done >= w->next_threshold) {
            w->next_threshold = w->done + k_progress_step;
            if (w->progress(w->user, w->done, w->total)) {
                fail(w, xiso_fault::cancelled, "Cancelled.");
                return -1;
            }
        }
    }
    return 0;
}

// What already stands at a file's name and may not be replaced, or null.
const char* refusal_of_target(const xiso_walk* w, int dir_fd, const char* name) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
    if (S_ISLNK(st.st_mode)) return k_why_link;
    if (S_ISDIR(st.st_mode)) return strerror(EISDIR);
    if (!S_ISREG(st.st_mode)) return k_why_not_a_file;
    if (st.st_dev == w->image_device && st.st_ino == w->image_inode) return k_why_the_image;
    return nullptr;
}

// A new file in dir_fd under a name of its own that nothing else uses; -1
// with errno set when none can be made.
int create_temporary(xiso_walk* w, int dir_fd, std::string* temp_name) {
    char name[64];
    for (int attempt = 0; attempt < k_temp_attempts; attempt++) {
        snprintf(name, sizeof name, ".vlyn-unpack-%ld-%u", long(getpid()), ++w->temp_serial);
        int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) {
            *temp_name = name;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// One file of the writing pass: written whole under a temporary name in its
// folder, then renamed over its own name, so that the name never holds a cut
// file and whatever file the name shared with another (a hard link) is left
// as it was.
int write_file(xiso_walk* w, int dir_fd, const dir_entry& e, const std::string& path) {
    const std::string name(e.name());
    if (const char* why = refusal_of_target(w, dir_fd, name.c_str())) {
        fail(w, xiso_fault::destination, "Could not create %s: %s", shown_name(path).c_str(), why);
        return -1;
    }
    std::string temp;
    const int out = create_temporary(w, dir_fd, &temp);
    if (out < 0) {
        fail(w, xiso_fault::destination, "Could not create %s: %s", shown_name(path).c_str(), strerror(errno));
        return -1;
    }
    int r = copy_data(w, out, e, path);
    if (close(out) != 0 && r == 0) {
        fail(w, xiso_fault::destination, "Could not write %s: %s", shown_name(path).c_str(), strerror(errno));
        r = -1;
    }
    if (r == 0 && renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
        fail(w, xiso_fault::destination, "Could not create %s: %s", shown_name(path).c_str(), strerror(errno));
        r = -1;
    }
    if (r != 0) unlinkat(dir_fd, temp.c_str(), 0);
    return r;
}

// One folder of the writing pass, opened without following a link that may
// already stand at its name; -1 when it cannot be made or opened.
int make_folder(xiso_walk* w, int dir_fd, const std::string& name, const std::string& path) {
    if (mkdirat(dir_fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        fail(w, xiso_fault::destination, "Could not create the folder %s: %s", shown_name(path).c_str(),
             strerror(errno));
        return -1;
    }
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int saved = errno;
    struct stat st;
    const bool link = fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    fail(w, xiso_fault::destination, "Could not create the folder %s: %s", shown_name(path).c_str(),
         link ? k_why_link : strerror(saved));
    return -1;
}

int visit_node(xiso_walk* w, const dir_entry& e, const std::string& path, int dir_fd, int nesting,
               std::unordered_set<std::string>* seen) {
    const std::string_view name = e.name();
    if (!name_allowed(name)) {
        fail(w, xiso_fault::damaged, "The disc image has a file name that is not allowed.");
        return -1;
    }
    // Two entries of one name would land on one host file: the second would
    // silently replace the first.
    if (w->checking && !seen->emplace(name).second) {
        fail(w, xiso_fault::damaged, "The disc image has two entries of the same name in one folder (damaged image?).");
        return -1;
    }
    std::string child;
    child.reserve(path.size() + 1 + name.size());
    child.append(path).append("/").append(name);
    if (e.attributes & k_attr_folder) {
        int child_fd = -1;
        if (!w->checking) {
            child_fd = make_folder(w, dir_fd, std::string(name), child);
            if (child_fd < 0) return -1;
        }
        int r = 0;
        if (e.size != 0) r = walk_dir(w, e.sector, e.size, child, child_fd, nesting + 1);
        if (child_fd >= 0) close(child_fd);
        return r;
    }
    if (!extent_fits(w, e.sector, e.size)) {
        fail(w, xiso_fault::damaged, "%s", k_msg_short);
        return -1;
    }
    if (w->checking) {
        w->total += e.size;
        return 0;
    }
    return write_file(w, dir_fd, e, child);
}

int walk_entries(xiso_walk* w, dir_view dir, const std::string& path, int dir_fd, int nesting) {
    try {
        std::unordered_set<std::string> seen;
        return walk_tree(w, dir, tree_order::extract, [&](const dir_entry& e) {
            return visit_node(w, e, path, dir_fd, nesting, &seen) != 0 ? -1 : 0;
        });
    } catch (const std::bad_alloc&) {
        fail(w, xiso_fault::no_memory, "%s", k_msg_no_memory);
        return -1;
    }
}

int walk_dir(xiso_walk* w, uint32_t sector, uint32_t size, const std::string& path, int dir_fd, int nesting) {
    if (nesting > k_max_nesting) {
        fail(w, xiso_fault::damaged, "The disc image's folders are nested too deeply (damaged image?).");
        return -1;
    }
    if (size == 0) return 0;
    if (size > k_max_directory || !extent_fits(w, sector, size)) {
        fail(w, xiso_fault::damaged, "A directory lies outside the disc image (damaged or incomplete image?).");
        return -1;
    }
    return walk_entries(w, directory(w, sector, size), path, dir_fd, nesting);
}

// mkdir -p of the destination: every prefix before a "/" after the first
// character, then the whole path. On failure, the first folder that could
// not be made and why: a later folder only fails because of it.
bool make_destination(const char* destination, std::string* failed, int* why) {
    const std::string path(destination);
    auto make = [&](const std::string& folder) {
        if (mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST || !failed->empty()) return;
        *failed = folder;
        *why = errno;
    };
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/') make(path.substr(0, i));
    make(path);
    return failed->empty();
}

// Bytes that an unprivileged writer may still use on the file system that
// will hold the destination: that of its nearest folder that exists. False
// when it cannot be told; creating the destination then says what is wrong.
bool free_space_for(const char* destination, uint64_t* out) {
    std::string path(destination);
    for (;;) {
        struct statvfs sv;
        if (statvfs(path.empty() ? "." : path.c_str(), &sv) == 0) {
            *out = uint64_t(sv.f_bavail) * uint64_t(sv.f_frsize);
            return true;
        }
        if (errno != ENOENT || path.empty() || path == "/") return false;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const size_t slash = path.find_last_of('/');
        path = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    }
}

// Megabytes with one decimal, rounded up for what is needed and down for
// what is free, so that the two never look alike when one is too small.
std::string megabytes(uint64_t bytes, bool round_up) {
    const uint64_t mb = 1u << 20;
    const uint64_t part = (bytes % mb) * 10;
    const uint64_t tenths = bytes / mb * 10 + part / mb + (round_up && part % mb ? 1 : 0);
    char text[48];
    snprintf(text, sizeof text, "%llu.%llu MB", static_cast<unsigned long long>(tenths / 10),
             static_cast<unsigned long long>(tenths % 10));
    return text;
}

// The size of what can be read of an image: a file's length, or a block
// device's capacity (its status says 0).
bool image_size_of(int fd, const struct stat& st, int64_t* out) {
    if (!S_ISBLK(st.st_mode)) {
        *out = st.st_size;
        return true;
    }
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
    *out = int64_t(bytes);
    return true;
}

// Finds the volume; *read_error gets the errno of a failed read, so that an
// image that cannot be read is not called an image of something else.
int locate_volume(int fd, int64_t image_size, uint64_t* out_partition, uint32_t* out_root_sector,
                  uint32_t* out_root_size, int* read_error) {
    uint8_t vd[k_xiso_sector];
    for (uint64_t partition : k_partition_offsets) {
        if (image_size < 0 || uint64_t(image_size) < partition + k_volume_offset + k_xiso_sector) continue;
        if (read_at(fd, vd, sizeof vd, partition + k_volume_offset) != 0) {
            if (read_error && !*read_error) *read_error = errno;
            continue;
        }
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

// Opens the image and finds its volume; what names the file in the messages
// differs between the single-file read and the extraction. Only a regular
// file or a block device that is open for reading is an image. On success
// the walk owns the open descriptor.
bool open_volume(xiso_walk* w, const char* path, const char* what, uint32_t* root_sector, uint32_t* root_size) {
    w->fd = xiso_open(path);
    if (w->fd < 0) {
        fail(w, xiso_fault::cannot_open, "Could not open the %s: %s", what, strerror(errno));
        return false;
    }
    struct stat st;
    bool found = false;
    const int flags = fcntl(w->fd, F_GETFL);
    if (fstat(w->fd, &st) != 0 || flags < 0) {
        fail(w, xiso_fault::cannot_read, "Could not read the %s: %s", what, strerror(errno));
    } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        fail(w, xiso_fault::cannot_read, "Could not read the %s: %s", what,
             S_ISDIR(st.st_mode) ? strerror(EISDIR) : k_why_not_regular);
    } else if ((flags & O_ACCMODE) == O_WRONLY) {
        fail(w, xiso_fault::cannot_read, "Could not read the %s: %s", what, strerror(EBADF));
    } else if (!image_size_of(w->fd, st, &w->image_size)) {
        fail(w, xiso_fault::cannot_read, "Could not read the %s: %s", what, strerror(errno));
    } else {
        w->image_device = st.st_dev;
        w->image_inode = st.st_ino;
        int read_error = 0;
        found = locate_volume(w->fd, w->image_size, &w->partition, root_sector, root_size, &read_error);
        if (!found && read_error)
            fail(w, xiso_fault::cannot_read, "Could not read the %s: %s", what, strerror(read_error));
        else if (!found)
            fail(w, xiso_fault::not_an_image, "%s", k_msg_no_volume);
    }
    if (found) return true;
    close(w->fd);
    w->fd = -1;
    return false;
}

struct image_closer {
    int fd;
    ~image_closer() { close(fd); }
};

}  // namespace

int xiso_open(const char* path) {
    // Without O_NONBLOCK the open of a FIFO would wait for a writer.
    if (strncmp(path, "fd:", 3) != 0) return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
    return locate_volume(fd, image_size, out_partition, out_root_sector, out_root_size, nullptr);
}

int xiso_probe(const char* path) {
    xiso_walk w;
    uint32_t sector, size;
    if (!open_volume(&w, path, "file", &sector, &size)) return 0;
    close(w.fd);
    return 1;
}

int xiso_read_file(const char* path, const char* name, void* buffer, size_t buffer_size, uint64_t* out_read,
                   uint64_t* out_size, char* err, size_t err_size, xiso_fault* fault) {
    clear_error(err, err_size);
    xiso_walk w;
    w.err = err;
    w.err_size = err_size;
    uint32_t root_sector, root_size;
    if (!open_volume(&w, path, "file", &root_sector, &root_size)) return finish(w, k_xiso_failed, fault);
    image_closer closer{w.fd};
    if (root_size == 0) return finish(w, k_xiso_missing, fault);
    if (root_size > k_max_directory || !extent_fits(&w, root_sector, root_size)) {
        fail(&w, xiso_fault::damaged, "The disc image's top folder lies outside it (damaged or incomplete image?).");
        return finish(w, k_xiso_failed, fault);
    }
    uint32_t sector = 0, size = 0;
    uint8_t attributes = 0;
    int r = find_entry(&w, directory(&w, root_sector, root_size), name, &sector, &size, &attributes);
    if (r != k_xiso_ok) return finish(w, r, fault);
    if (attributes & k_attr_folder) return finish(w, k_xiso_missing, fault);
    if (!extent_fits(&w, sector, size)) {
        fail(&w, xiso_fault::damaged, "%s", k_msg_short);
        return finish(w, k_xiso_failed, fault);
    }
    size_t n = size < buffer_size ? size_t(size) : buffer_size;
    if (n && read_at(w.fd, buffer, n, w.partition + uint64_t(sector) * k_xiso_sector) != 0) {
        fail(&w, xiso_fault::cannot_read, "Could not read the disc image: %s", strerror(errno));
        return finish(w, k_xiso_failed, fault);
    }
    if (out_read) *out_read = n;
    if (out_size) *out_size = size;
    return finish(w, k_xiso_ok, fault);
}

int xiso_extract(const char* path, const char* destination, xiso_progress_fn progress, void* user, char* err,
                 size_t err_size, xiso_fault* fault) {
    clear_error(err, err_size);
    xiso_walk w;
    w.err = err;
    w.err_size = err_size;
    w.progress = progress;
    w.user = user;
    uint32_t root_sector, root_size;
    if (!open_volume(&w, path, "disc image", &root_sector, &root_size)) return finish(w, k_xiso_failed, fault);
    image_closer closer{w.fd};
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[k_copy_piece]);
    if (!copy) {
        fail(&w, xiso_fault::no_memory, "%s", k_msg_no_memory);
        return finish(w, k_xiso_failed, fault);
    }
    w.copy = copy.get();

    const std::string dest(destination);
    w.checking = 1;
    if (walk_dir(&w, root_sector, root_size, dest, -1, 0) != 0) return finish(w, k_xiso_failed, fault);
    if (w.total == 0) {
        fail(&w, xiso_fault::no_files, "The disc image has no files in it.");
        return finish(w, k_xiso_failed, fault);
    }
    // Many entries may share one extent, so the image's own size says
    // nothing about what unpacking it takes: the checked total does.
    uint64_t free_bytes = 0;
    if (free_space_for(destination, &free_bytes) && w.total > free_bytes) {
        fail(&w, xiso_fault::no_space, "Not enough free space to unpack the game: it needs %s, and %s are free.",
             megabytes(w.total, true).c_str(), megabytes(free_bytes, false).c_str());
        return finish(w, k_xiso_failed, fault);
    }
    w.entries = 0;
    w.checking = 0;

    std::string failed;
    int why = 0;
    if (!make_destination(destination, &failed, &why)) {
        if (failed == dest)
            fail(&w, xiso_fault::destination, "Could not create %s: %s", shown_name(dest).c_str(), strerror(why));
        else
            fail(&w, xiso_fault::destination, "Could not create %s: the folder %s cannot be made: %s",
                 shown_name(dest).c_str(), shown_name(failed).c_str(), strerror(why));
        return finish(w, k_xiso_failed, fault);
    }
    const int dest_fd = open(destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dest_fd < 0) {
        fail(&w, xiso_fault::destination, "Could not create %s: %s", shown_name(dest).c_str(), strerror(errno));
        return finish(w, k_xiso_failed, fault);
    }
    int r = walk_dir(&w, root_sector, root_size, dest, dest_fd, 0);
    close(dest_fd);
    if (r == 0 && progress) progress(user, w.total, w.total);
    return finish(w, r == 0 ? k_xiso_ok : k_xiso_failed, fault);
}
