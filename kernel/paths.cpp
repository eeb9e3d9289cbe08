#include "kernel/paths.h"

#include "host/switches.h"
#include "kernel/io_manager.h"
#include "kernel/kernel_log.h"
#include "kernel/status.h"
#include "platform/handles.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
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

enum root_kind : uint32_t { k_game_root = 0, k_save_root = 1 };

struct path_prefix_entry {
    const char* prefix;
    uint32_t root;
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

// What the letter-case fix-up found, so that a repeated lookup costs no
// file-system query: the path as translated, the path as it exists, the
// file it reached, and the namespace generation it was found in. The game
// changes its folders only through the file exports, which count every
// creation and deletion; an answer from an older generation is checked
// with one status query (a different file there means the walk runs
// again).
struct fixup_entry {
    std::string fixed;
    dev_t dev;
    ino_t ino;
    uint64_t generation;
};
std::atomic<uint64_t> s_generation{0};
std::mutex s_fixup_lock;
std::unordered_map<std::string, fixup_entry> s_fixups;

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

// The partition table of the whole disk, one sector.
void write_partition_table(const std::string& image) {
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
    const int fd = open(image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    if (pwrite(fd, sector, sizeof sector, k_part_table_offset) != ssize_t(sizeof sector))
        xbox_log(XBOX_LOG_WARN, "PATH", "partition table of %s: %s", image.c_str(), strerror(errno));
    close(fd);
}

void ensure_initialized() {
    if (!s_initialized.load(std::memory_order_acquire)) xbox_path_init(nullptr, nullptr);
}

// Whether a symbolic link, with everything it leads through, ends under
// the real place of the root.
bool link_stays_inside(const char* link, const std::string& root) {
    char real_root[PATH_MAX], real_link[PATH_MAX];
    if (!realpath(root.c_str(), real_root) || !realpath(link, real_link)) return false;
    const size_t n = strlen(real_root);
    if (n == 1) return true;  // the root is the host's root folder
    return strncmp(real_link, real_root, n) == 0 && (real_link[n] == '/' || real_link[n] == '\0');
}

// The component at [at, end) of path does not exist as written: the parent
// folder's first entry with the same name, letter case aside, takes its
// place. False when there is none or the parent cannot be listed.
bool fix_component(char* path, size_t at, size_t end) {
    const size_t n = end - at;
    char saved = '\0';
    const char* parent = "/";
    if (at > 1) {
        saved = path[at - 1];
        path[at - 1] = '\0';
        parent = path;
    }
    DIR* d = opendir(parent);  // opened close-on-exec
    if (at > 1) path[at - 1] = saved;
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (strlen(e->d_name) == n && strncasecmp(e->d_name, path + at, n) == 0) {
            memcpy(path + at, e->d_name, n);
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// The walk below the root: every component that does not exist as written
// gets the letter case of an entry that does; every symbolic link met must
// stay under the real root (else access denied). *reached is set when the
// whole path exists, with its status in *st.
uint32_t fix_case_walk(char* path, size_t root_len, const std::string& root, bool* reached, struct stat* st) {
    const size_t len = strlen(path);
    *reached = false;
    size_t at = root_len;
    while (true) {
        while (at < len && path[at] == '/') at++;
        if (at >= len) {
            *reached = lstat(path, st) == 0;
            return k_status_success;
        }
        size_t end = at;
        while (end < len && path[end] != '/') end++;
        const char cut = path[end];
        path[end] = '\0';
        bool exists = lstat(path, st) == 0;
        if (!exists && errno == ENOENT && fix_component(path, at, end)) exists = lstat(path, st) == 0;
        if (exists && S_ISLNK(st->st_mode) && !link_stays_inside(path, root)) {
            path[end] = cut;
            return k_status_access_denied;
        }
        path[end] = cut;
        if (!exists) return k_status_success;  // nothing below it exists either
        if (end >= len) {
            *reached = true;
            return k_status_success;
        }
        at = end;
    }
}

void remember(const std::string& key, const char* fixed, const struct stat& st, uint64_t generation) {
    std::lock_guard<std::mutex> hold(s_fixup_lock);
    if (s_fixups.size() >= k_fixup_cache_max) s_fixups.clear();
    s_fixups[key] = fixup_entry{fixed, st.st_dev, st.st_ino, generation};
}

uint32_t fix_case(char* path, size_t root_len, const std::string& root) {
    const std::string key(path);
    const uint64_t generation = s_generation.load(std::memory_order_acquire);
    fixup_entry known;
    bool have = false;
    {
        std::lock_guard<std::mutex> hold(s_fixup_lock);
        auto it = s_fixups.find(key);
        if (it != s_fixups.end()) {
            if (it->second.generation == generation) {
                memcpy(path, it->second.fixed.c_str(), it->second.fixed.size() + 1);
                return k_status_success;
            }
            known = it->second;
            have = true;
        }
    }
    struct stat st;
    if (have && lstat(known.fixed.c_str(), &st) == 0 && st.st_dev == known.dev && st.st_ino == known.ino) {
        memcpy(path, known.fixed.c_str(), known.fixed.size() + 1);
        remember(key, path, st, generation);
        return k_status_success;
    }
    bool reached = false;
    const uint32_t status = fix_case_walk(path, root_len, root, &reached, &st);
    if (status == k_status_success && reached) remember(key, path, st, generation);
    return status;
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

uint32_t translate_rule(const char* path, const path_prefix_entry& rule, size_t prefix_len, char* out,
                        size_t out_size) {
    const std::string& root = rule.root == k_save_root ? s_save_dir : s_game_dir;
    path_text text(out, out_size);
    text.add(root.c_str(), root.size());
    if (rule.subfolder) {
        text.add(rule.subfolder);
        struct stat st;
        if (!text.overflow && stat(out, &st) != 0) mkdir_p(out);  // the drive's folder, made again if removed
    }
    if (!add_normalised(text, path + prefix_len)) {
        xbox_log(XBOX_LOG_WARN, "PATH", "Refused Xbox path (\"..\" above its drive): %s", path);
        return k_status_object_path_syntax_bad;
    }
    if (const uint32_t status = finish(text)) return status;
    return root.empty() ? k_status_success : fix_case(out, root.size(), root);
}

uint32_t translate(const char* path, char* out, size_t out_size, bool want_dir, int depth) {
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
                        return translate(rewritten, out, out_size, want_dir, depth + 1);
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
            return fix_case(out, s_save_dir.size(), s_save_dir);
        }
    }

    for (const path_prefix_entry& rule : s_rules) {
        const size_t n = strlen(rule.prefix);
        if (starts_with_nocase(path, rule.prefix, n)) return translate_rule(path, rule, n, out, out_size);
    }
    xbox_log(XBOX_LOG_WARN, "PATH", "Unrecognized Xbox path: %s", path);
    return k_status_object_path_syntax_bad;
}

}  // namespace

void mkdir_p(const char* path) {
    const size_t n = path ? strlen(path) : 0;
    if (n == 0 || n >= k_host_path_max) return;
    std::string copy(path, n);
    for (size_t i = 1; i <= n; i++) {
        if (i < n && copy[i] != '/') continue;
        const std::string prefix = copy.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) == 0)
            xbox_path_namespace_changed();
        else if (errno != EEXIST)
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
    s_initialized.store(true, std::memory_order_release);

    mkdir_p(s_save_dir.c_str());
    for (const char* folder : {"TitleData", "UserData", "Cache", "SystemData"})
        mkdir_p((s_save_dir + "/" + folder).c_str());
    // The images are made where they are missing and otherwise kept, so
    // that what the game wrote into a partition survives a restart.
    for (const std::string& image : s_images) {
        const int fd = open(image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) close(fd);
    }
    write_partition_table(s_images[0]);
    // The kernel log lives in the save folder, which is known from here on.
    xbox_log_open_in(s_save_dir.c_str());
    xbox_log(XBOX_LOG_INFO, "PATH", "Path init: game=%s, save=%s", s_game_dir.c_str(), s_save_dir.c_str());
}

void xbox_path_namespace_changed() { s_generation.fetch_add(1, std::memory_order_acq_rel); }

const char* xbox_game_root() { return s_game_dir.c_str(); }
const char* xbox_save_root() { return s_save_dir.c_str(); }

uint32_t xbox_translate_path(const char* console_path, char* out, size_t out_size, bool want_dir) {
    if (!console_path || !out || out_size == 0) return k_status_invalid_parameter;
    ensure_initialized();
    out[0] = '\0';
    const uint32_t status = translate(console_path, out, out_size, want_dir, 0);
    if (status != k_status_success) out[0] = '\0';
    return status;
}

uint64_t xbox_partition_bytes(int n) { return n >= 0 && n < k_partitions ? k_part_sectors[n] << 9 : 0; }

uint64_t xbox_partition_length(HANDLE handle) {
    const char* path = w32_handle_path(handle);
    if (!path || !s_initialized.load(std::memory_order_acquire)) return 0;
    for (int i = 0; i < k_partitions; i++)
        if (s_images[i] == path) return xbox_partition_bytes(i);
    return 0;
}
