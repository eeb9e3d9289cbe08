#include "kernel/paths.h"

#include "host/switches.h"
#include "kernel/io_manager.h"
#include "kernel/kernel_log.h"
#include "kernel/rooted_files.h"
#include "kernel/status.h"
#include "platform/handles.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr int k_partitions = 6;
constexpr uint64_t k_part_sectors[k_partitions] = {10241024, 4609024, 1024000, 1536000, 1536000, 1536000};
constexpr uint32_t k_part_table_offset = 0x800;
// How long a rewritten path through a symbolic link may be; and how many
// links one translation follows (a link to a link to itself ends there).
constexpr size_t k_link_path_max = 510;
constexpr int k_link_depth_max = 8;
constexpr size_t k_fixup_cache_max = 4096;

struct path_prefix_entry {
    const char* prefix;
    xbox_root_kind root;
    const char* subfolder_backslash;  // carried for the record; the translation uses the slash form
    const char* subfolder;
};

// Searched in order; the first prefix the path begins with (letter case
// aside) decides.
const path_prefix_entry s_rules[] = {
    {"\\Device\\CdRom0\\", k_game_root, nullptr, nullptr},
    {"\\Device\\Harddisk0\\Partition1\\", k_game_root, nullptr, nullptr},
    {"\\Device\\Harddisk0\\Partition2\\", k_game_root, nullptr, nullptr},
    {"C:\\", k_game_root, nullptr, nullptr},
    {"\\??\\C:\\", k_game_root, nullptr, nullptr},
    {"\\Device\\Harddisk0\\Partition2", k_save_root, "\\SystemData", "/SystemData"},
    {"\\Device\\Harddisk0\\Partition3", k_save_root, "\\Cache", "/Cache"},
    {"\\Device\\Harddisk0\\Partition4", k_save_root, "\\Cache", "/Cache"},
    {"\\Device\\Harddisk0\\Partition5", k_save_root, "\\Cache", "/Cache"},
    {"D:\\", k_game_root, nullptr, nullptr},
    {"d:\\", k_game_root, nullptr, nullptr},
    {"Y:\\", k_game_root, nullptr, nullptr},
    {"y:\\", k_game_root, nullptr, nullptr},
    {"T:\\", k_save_root, "\\TitleData", "/TitleData"},
    {"U:\\", k_save_root, "\\UserData", "/UserData"},
    {"Z:\\", k_save_root, "\\Cache", "/Cache"},
    {"\\??\\D:\\", k_game_root, nullptr, nullptr},
    {"\\??\\Y:\\", k_game_root, nullptr, nullptr},
    {"\\??\\y:\\", k_game_root, nullptr, nullptr},
    {"\\??\\T:\\", k_save_root, "\\TitleData", "/TitleData"},
};

const char k_partition_prefix[] = "\\Device\\Harddisk0\\Partition";
constexpr size_t k_partition_prefix_len = sizeof k_partition_prefix - 1;

// Set once by xbox_path_init, before the game's first file call; read by
// every translating thread after s_initialized says so.
std::mutex s_init_lock;
std::atomic<bool> s_initialized{false};
std::string s_game_dir = "game";
std::string s_save_dir = "save";
std::string s_images[k_partitions];
// Descriptors of the two roots, opened by xbox_path_init; a root that was
// missing then is opened at its first use.
std::atomic<int> s_root_fds[2] = {-1, -1};

// What the letter-case fix-up found, so that a repeated lookup of a name
// written in another case does not list its folders again: the path as
// translated and the path as it was found. An answer is used only while
// that path still exists below its root, and only when the path as written
// does not; the open that follows checks the path anew, link by link.
std::mutex s_fixup_lock;
std::unordered_map<std::string, std::string> s_fixups;

// A bounded text: appends past its capacity mark it overflowed instead of
// cutting it.
struct path_text {
    char* buf;
    size_t cap;
    size_t len = 0;
    bool overflow = false;

    path_text(char* b, size_t c) : buf(b), cap(c) { buf[0] = '\0'; }
    void add(const char* s, size_t n) {
        if (overflow || len + n + 1 > cap) {
            overflow = true;
            return;
        }
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void add(const char* s) { add(s, strlen(s)); }
};

bool starts_with_nocase(const char* s, const char* prefix, size_t n) { return strncasecmp(s, prefix, n) == 0; }

void set_root(std::string& root, const char* folder) {
    root = folder;
    if (root.size() >= 2 && root.back() == '/') root.pop_back();
}

std::string default_game_folder() {
    char cwd[k_host_path_max];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/game";
}

std::string default_save_folder() {
    const char* data = switch_text("XDG_DATA_HOME");
    if (data && *data) return std::string(data) + "/quillhaven";
    const char* home = switch_text("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/quillhaven";
}

void write_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// The partition table of the whole disk, one sector, into the open image.
void write_partition_table(int fd, const std::string& image) {
    struct row {
        const char* name;
        uint32_t first, count;
    };
    static const row rows[] = {{"XBOX_PART_X", 0x400, 0x177000},
                               {"XBOX_PART_Y", 0x177400, 0x177000},
                               {"XBOX_PART_Z", 0x2EE400, 0x177000},
                               {"XBOX_PART_C", 0x465400, 0xFA000},
                               {"XBOX_PART_E", 0x55F400, 0x465400}};
    uint8_t sector[512] = {};
    memcpy(sector, "****PARTINFO****", 16);
    for (int i = 0; i < 5; i++) {
        uint8_t* r = sector + 0x30 + 32 * i;
        memset(r, ' ', 16);
        memcpy(r, rows[i].name, strlen(rows[i].name));
        write_le32(r + 16, 0x80000000u);
        write_le32(r + 20, rows[i].first);
        write_le32(r + 24, rows[i].count);
    }
    const ssize_t put = pwrite(fd, sector, sizeof sector, k_part_table_offset);
    if (put != ssize_t(sizeof sector)) {
        // Said where it is read also when the kernel log cannot be written
        // either (a full disk).
        const char* why = put < 0 ? strerror(errno) : "a short write";
        fprintf(stderr, "  [PATH] cannot write the partition table into %s: %s\n", image.c_str(), why);
        xbox_log(XBOX_LOG_WARN, "PATH", "partition table of %s: %s", image.c_str(), why);
    }
}

void ensure_initialized() {
    if (!s_initialized.load(std::memory_order_acquire)) xbox_path_init(nullptr, nullptr);
}

std::string root_text(xbox_root_kind root) { return root == k_save_root ? s_save_dir : s_game_dir; }

void remember(const std::string& key, const char* fixed) {
    std::lock_guard<std::mutex> hold(s_fixup_lock);
    if (s_fixups.size() >= k_fixup_cache_max) s_fixups.clear();
    s_fixups[key] = fixed;
}

// The letter-case fix-up of a translated path whose part below its root
// begins at rel: nothing when the path exists as written (or cannot be
// looked at); else a remembered answer that still exists, else the walk.
void fix_case(char* path, size_t rel, xbox_root_kind root) {
    const int root_fd = xbox_root_fd(root);
    if (root_fd < 0) return;
    struct stat st;
    if (xbox_rooted_stat(root_fd, path + rel, &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return;
    const std::string key(path);
    std::string known;
    {
        std::lock_guard<std::mutex> hold(s_fixup_lock);
        auto it = s_fixups.find(key);
        if (it != s_fixups.end()) known = it->second;
    }
    if (known.size() == key.size() && xbox_rooted_stat(root_fd, known.c_str() + rel, &st) == 0) {
        memcpy(path, known.c_str(), known.size() + 1);
        return;
    }
    if (xbox_rooted_fix_case(root_fd, path + rel)) remember(key, path);
}

// Appends the tail's components to out, each after a slash: empty ones and
// "." dropped, ".." taking back the one before it. False for a ".." with
// nothing left to take back.
bool add_normalised(path_text& out, const char* tail) {
    const size_t base = out.len;
    const char* p = tail;
    while (*p) {
        while (*p == '\\' || *p == '/') p++;
        if (!*p) break;
        const char* end = p;
        while (*end && *end != '\\' && *end != '/') end++;
        const size_t n = size_t(end - p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (out.len == base) return false;
            while (out.len > base && out.buf[out.len - 1] != '/') out.len--;
            out.len--;  // the slash before it
            out.buf[out.len] = '\0';
        } else if (!(n == 1 && p[0] == '.')) {
            out.add("/", 1);
            out.add(p, n);
        }
        p = end;
    }
    return true;
}

uint32_t finish(const path_text& text) { return text.overflow ? k_status_name_too_long : k_status_success; }

// The part of a host path below its root begins after the root and its
// slash (the root itself: at the end).
size_t relative_start(const path_text& text, size_t root_len) { return text.len > root_len ? root_len + 1 : text.len; }

uint32_t translate_rule(const char* path, const path_prefix_entry& rule, size_t prefix_len, char* out, size_t out_size,
                        xbox_host_place* place) {
    const std::string root = root_text(rule.root);
    path_text text(out, out_size);
    text.add(root.c_str(), root.size());
    if (rule.subfolder) {
        text.add(rule.subfolder);
        // The drive's folder, made again if it was removed: one folder in
        // the save folder, never through a link.
        const int root_fd = xbox_root_fd(rule.root);
        struct stat st;
        if (!text.overflow && root_fd >= 0 && fstatat(root_fd, rule.subfolder + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT && mkdirat(root_fd, rule.subfolder + 1, 0755) != 0 && errno != EEXIST)
            xbox_log(XBOX_LOG_WARN, "PATH", "mkdir %s: %s", out, strerror(errno));
    }
    if (!add_normalised(text, path + prefix_len)) {
        xbox_log(XBOX_LOG_WARN, "PATH", "Refused Xbox path (\"..\" above its drive): %s", path);
        return k_status_object_path_syntax_bad;
    }
    if (const uint32_t status = finish(text)) return status;
    *place = {rule.root, relative_start(text, root.size())};
    if (!root.empty()) fix_case(out, place->relative_at, rule.root);
    return k_status_success;
}

uint32_t translate(const char* path, char* out, size_t out_size, bool want_dir, int depth, xbox_host_place* place) {
    // Drive letters through the symbolic links the game made.
    const char* s = path;
    if (strncmp(s, "\\??\\", 4) == 0 && s[4] && s[5] == ':') s += 4;
    if (s[0] && s[1] == ':' && depth < k_link_depth_max) {
        const char key[7] = {'\\', '?', '?', '\\', char(toupper(uint8_t(s[0]))), ':', '\0'};
        char target[k_symlink_target_max + 1];
        if (xbox_LookupSymbolicLink(key, target, sizeof target) && target[0]) {
            const char* rest = s + 2;
            while (*rest == '\\' || *rest == '/') rest++;
            const size_t tn = strlen(target), rn = strlen(rest);
            if (tn + rn <= k_link_path_max) {
                char rewritten[k_link_path_max + 2];
                path_text text(rewritten, sizeof rewritten);
                text.add(target, tn);
                if (target[tn - 1] != '\\' && target[tn - 1] != '/') text.add("\\", 1);
                text.add(rest, rn);
                for (const path_prefix_entry& rule : s_rules)
                    if (starts_with_nocase(rewritten, rule.prefix, strlen(rule.prefix)))
                        return translate(rewritten, out, out_size, want_dir, depth + 1, place);
            }
        }
    }

    // A whole partition, as its image in the save folder.
    if (!want_dir && starts_with_nocase(path, k_partition_prefix, k_partition_prefix_len) &&
        isdigit(uint8_t(path[k_partition_prefix_len]))) {
        const char d = path[k_partition_prefix_len];
        const char* after = path + k_partition_prefix_len + 1;
        const bool bare = after[0] == '\0';
        const bool one_separator = (after[0] == '\\' || after[0] == '/') && after[1] == '\0' && d != '1' && d != '2';
        if (bare || one_separator) {
            path_text text(out, out_size);
            text.add(s_save_dir.c_str(), s_save_dir.size());
            const char image[] = {'/', 'P', 'a', 'r', 't', 'i', 't', 'i', 'o', 'n', d, '.', 'i', 'm', 'g', '\0'};
            text.add(image);
            if (const uint32_t status = finish(text)) return status;
            fprintf(stderr, "  [PATH] %s -> partition image %s\n", path, out);
            *place = {k_save_root, relative_start(text, s_save_dir.size())};
            return k_status_success;
        }
    }

    for (const path_prefix_entry& rule : s_rules) {
        const size_t n = strlen(rule.prefix);
        if (starts_with_nocase(path, rule.prefix, n)) return translate_rule(path, rule, n, out, out_size, place);
    }
    // No drive of the console has this name: nothing is there.
    xbox_log(XBOX_LOG_WARN, "PATH", "Unrecognized Xbox path: %s", path);
    return k_status_name_not_found;
}

}  // namespace

void mkdir_p(const char* path) {
    const size_t n = path ? strlen(path) : 0;
    if (n == 0 || n >= k_host_path_max) return;
    std::string copy(path, n);
    for (size_t i = 1; i <= n; i++) {
        if (i < n && copy[i] != '/') continue;
        const std::string prefix = copy.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            xbox_log(XBOX_LOG_WARN, "PATH", "mkdir %s: %s", prefix.c_str(), strerror(errno));
    }
}

void xbox_path_init(const char* game_folder, const char* save_folder) {
    std::lock_guard<std::mutex> hold(s_init_lock);
    set_root(s_game_dir, game_folder ? game_folder : default_game_folder().c_str());
    set_root(s_save_dir, save_folder ? save_folder : default_save_folder().c_str());
    for (int i = 0; i < k_partitions; i++) s_images[i] = s_save_dir + "/Partition" + std::to_string(i) + ".img";
    {
        std::lock_guard<std::mutex> fixups(s_fixup_lock);
        s_fixups.clear();
    }
    mkdir_p(s_save_dir.c_str());
    for (int root : {k_game_root, k_save_root}) {
        const int old = s_root_fds[root].exchange(-1);
        if (old >= 0) close(old);
        s_root_fds[root].store(open(root_text(xbox_root_kind(root)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    s_initialized.store(true, std::memory_order_release);

    const int save_fd = s_root_fds[k_save_root].load();
    for (const char* folder : {"TitleData", "UserData", "Cache", "SystemData"})
        if (save_fd < 0 || (mkdirat(save_fd, folder, 0755) != 0 && errno != EEXIST))
            xbox_log(XBOX_LOG_WARN, "PATH", "mkdir %s/%s: %s", s_save_dir.c_str(), folder,
                     save_fd < 0 ? "the save folder cannot be opened" : strerror(errno));
    // Every start begins with six empty images. An image that shares its
    // file with another name (a backup made with hard links) gets a file of
    // its own; a link or a non-file there is left alone and not used.
    for (int i = 0; i < k_partitions; i++) {
        const std::string leaf = "Partition" + std::to_string(i) + ".img";
        const int fd = save_fd >= 0 ? xbox_open_unshared(save_fd, leaf.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644) : -1;
        if (fd < 0) continue;
        if (i == 0) write_partition_table(fd, s_images[0]);
        close(fd);
    }
    // The kernel log lives in the save folder, which is known from here on.
    xbox_log_open_in(s_save_dir.c_str());
    xbox_log(XBOX_LOG_INFO, "PATH", "Path init: game=%s, save=%s", s_game_dir.c_str(), s_save_dir.c_str());
}

const char* xbox_game_root() { return s_game_dir.c_str(); }
const char* xbox_save_root() { return s_save_dir.c_str(); }

uint32_t xbox_translate_path(const char* console_path, char* out, size_t out_size, bool want_dir,
                             xbox_host_place* place) {
    if (!console_path || !out || out_size == 0) return k_status_invalid_parameter;
    ensure_initialized();
    out[0] = '\0';
    xbox_host_place found;
    const uint32_t status = translate(console_path, out, out_size, want_dir, 0, &found);
    if (status != k_status_success) {
        out[0] = '\0';
        found = {};
    }
    if (place) *place = found;
    return status;
}

int xbox_root_fd(xbox_root_kind root) {
    if (root != k_game_root && root != k_save_root) return -1;
    int fd = s_root_fds[root].load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    std::lock_guard<std::mutex> hold(s_init_lock);
    fd = s_root_fds[root].load(std::memory_order_acquire);
    if (fd < 0 && s_initialized.load(std::memory_order_acquire)) {
        fd = open(root_text(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        s_root_fds[root].store(fd, std::memory_order_release);
    }
    return fd;
}

bool xbox_host_place_of(const char* host_path, xbox_host_place* place) {
    *place = {};
    if (!host_path || !s_initialized.load(std::memory_order_acquire)) return false;
    // The longer root decides where one folder holds the other.
    size_t best = 0;
    for (xbox_root_kind root : {k_game_root, k_save_root}) {
        const std::string& r = root == k_save_root ? s_save_dir : s_game_dir;
        const size_t n = r.size();
        if (n == 0 || n < best || strncmp(host_path, r.c_str(), n) != 0) continue;
        if (host_path[n] != '\0' && host_path[n] != '/') continue;
        best = n;
        *place = {root, host_path[n] == '/' ? n + 1 : n};
    }
    return place->root != k_no_root;
}

uint64_t xbox_partition_bytes(int n) { return n >= 0 && n < k_partitions ? k_part_sectors[n] << 9 : 0; }

uint64_t xbox_partition_length(HANDLE handle) {
    const char* path = w32_handle_path(handle);
    if (!path || !s_initialized.load(std::memory_order_acquire)) return 0;
    for (int i = 0; i < k_partitions; i++)
        if (s_images[i] == path) return xbox_partition_bytes(i);
    return 0;
}
