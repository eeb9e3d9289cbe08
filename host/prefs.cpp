#include "host/prefs.h"

#include "host/fd_write.h"
#include "host/paths.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every key lives in one group; the file stays readable by hand.
constexpr const char* k_group = "defaults";

// One file's values in memory: read at the first use in this process, then
// changed only by this process's writes, each saved whole. The mutex lets
// readers on any thread meet a writer on the main thread.
struct store {
    std::mutex lock;
    GKeyFile* file = nullptr;  // under lock; null until loaded
    // The file the values came from; another process's write (a new file
    // renamed into place) or a hand edit shows as a new stamp.
    struct stamp_t {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        bool operator==(const stamp_t& o) const {
            return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
                   mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
        }
    } stamp;
};

store::stamp_t stamp_of(const std::string& path) {
    store::stamp_t t;
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return t;
    t.exists = true;
    t.dev = st.st_dev;
    t.ino = st.st_ino;
    t.size = st.st_size;
    t.mtime = st.st_mtim;
    return t;
}

std::mutex s_stores_lock;
// Never freed: readers on other threads may still use a store at exit.
std::map<std::string, store*>* s_stores = nullptr;

store& store_for(const std::string& path) {
    std::lock_guard<std::mutex> hold(s_stores_lock);
    if (!s_stores) s_stores = new std::map<std::string, store*>();
    store*& s = (*s_stores)[path];
    if (!s) s = new store();
    return *s;
}

// Read with a descriptor of our own, close-on-exec: a child started while
// the file is open must not inherit it.
std::string read_file(const std::string& path) {
    std::string text;
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(fd);
    return text;
}

// The store's file, loaded at its first use (the caller holds its lock).
GKeyFile* loaded(const std::string& path, store& s) {
    const store::stamp_t now = stamp_of(path);
    if (s.file && now == s.stamp) return s.file;
    if (s.file) g_key_file_free(s.file);
    s.stamp = now;
    s.file = g_key_file_new();
    const std::string text = read_file(path);
    // A damaged file reads as empty; the next write replaces it.
    if (!text.empty() &&
        !g_key_file_load_from_data(s.file, text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
        g_key_file_free(s.file);
        s.file = g_key_file_new();
    }
    return s.file;
}

// The whole file under a temporary name in the same folder, then renamed
// over the old one: a writer that dies half-way leaves the old file whole.
bool save(const std::string& path, GKeyFile* kf) {
    if (path.empty()) return false;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) g_mkdir_with_parents(path.substr(0, slash).c_str(), 0700);
    gsize len = 0;
    gchar* data = g_key_file_to_data(kf, &len, nullptr);
    if (!data) return false;
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        ok = host_write_all(fd, data, len) && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
        if (!ok) unlink(tmp.c_str());
    }
    g_free(data);
    return ok;
}

template <typename F>
auto with_file(const std::string& path, F&& f) {
    store& s = store_for(path);
    std::lock_guard<std::mutex> hold(s.lock);
    return f(loaded(path, s));
}

// Saves the store's values and takes the new file's stamp, so that this
// process's own write does not read the file back.
bool save_store(const std::string& path, store& s) {
    const bool ok = save(path, s.file);
    if (ok) s.stamp = stamp_of(path);
    return ok;
}

bool change(const std::string& path, const std::function<void(GKeyFile*)>& edit) {
    store& s = store_for(path);
    std::lock_guard<std::mutex> hold(s.lock);
    edit(loaded(path, s));
    return save_store(path, s);
}

}  // namespace

host_prefs::host_prefs(std::string path) : path_(std::move(path)) {}

host_prefs host_prefs::standard() {
    const auto config = host_config_folder();
    return host_prefs(config ? *config + "/Vlyn Zentrel/preferences" : std::string());
}

bool host_prefs::has(const std::string& key) const {
    return with_file(path_, [&](GKeyFile* f) { return g_key_file_has_key(f, k_group, key.c_str(), nullptr) != FALSE; });
}

std::optional<std::string> host_prefs::get_string(const std::string& key) const {
    return with_file(path_, [&](GKeyFile* f) -> std::optional<std::string> {
        gchar* v = g_key_file_get_string(f, k_group, key.c_str(), nullptr);
        if (!v) return std::nullopt;
        std::string s(v);
        g_free(v);
        return s;
    });
}

std::optional<bool> host_prefs::get_bool(const std::string& key) const {
    return with_file(path_, [&](GKeyFile* f) -> std::optional<bool> {
        GError* err = nullptr;
        const gboolean v = g_key_file_get_boolean(f, k_group, key.c_str(), &err);
        if (err) {
            g_error_free(err);
            return std::nullopt;
        }
        return v != FALSE;
    });
}

std::optional<long long> host_prefs::get_int(const std::string& key) const {
    return with_file(path_, [&](GKeyFile* f) -> std::optional<long long> {
        GError* err = nullptr;
        const gint64 v = g_key_file_get_int64(f, k_group, key.c_str(), &err);
        if (err) {
            g_error_free(err);
            return std::nullopt;
        }
        return static_cast<long long>(v);
    });
}

std::optional<std::vector<uint8_t>> host_prefs::get_data(const std::string& key) const {
    const auto text = get_string(key);
    if (!text) return std::nullopt;
    gsize len = 0;
    guchar* bytes = g_base64_decode(text->c_str(), &len);
    std::vector<uint8_t> out(bytes, bytes + len);
    g_free(bytes);
    return out;
}

namespace {

// A list value split as the key file writes it (entries ended by ';', with
// "\s", "\n", "\t", "\r", "\\" and "\;" inside them), each entry on
// its own: an entry that is not UTF-8 goes to *dropped, the others stay.
// (The key file's own list reader gives nothing at all for such a value.)
std::vector<std::string> split_list(const char* raw, std::vector<std::string>* dropped) {
    std::vector<std::string> entries;
    std::string entry;
    auto close_entry = [&] {
        if (g_utf8_validate(entry.data(), gssize(entry.size()), nullptr))
            entries.push_back(entry);
        else if (dropped)
            dropped->push_back(entry);
        entry.clear();
    };
    for (const char* p = raw; *p; p++) {
        if (*p == ';') {
            close_entry();
        } else if (*p == '\\' && p[1]) {
            p++;
            switch (*p) {
            case 's': entry += ' '; break;
            case 'n': entry += '\n'; break;
            case 't': entry += '\t'; break;
            case 'r': entry += '\r'; break;
            case '\\': entry += '\\'; break;
            case ';': entry += ';'; break;
            default: entry += '\\', entry += *p; break;  // kept as written
            }
        } else {
            entry += *p;
        }
    }
    if (!entry.empty()) close_entry();
    return entries;
}

}  // namespace

std::optional<std::vector<std::string>> host_prefs::get_strings(const std::string& key,
                                                                std::vector<std::string>* dropped) const {
    return with_file(path_, [&](GKeyFile* f) -> std::optional<std::vector<std::string>> {
        if (!g_key_file_has_key(f, k_group, key.c_str(), nullptr)) return std::nullopt;
        gchar* raw = g_key_file_get_value(f, k_group, key.c_str(), nullptr);
        std::vector<std::string> out = raw ? split_list(raw, dropped) : std::vector<std::string>{};
        g_free(raw);
        return out;
    });
}

bool host_prefs::set_bool(const std::string& key, bool value) {
    return change(path_, [&](GKeyFile* f) { g_key_file_set_boolean(f, k_group, key.c_str(), value); });
}

bool host_prefs::set_int(const std::string& key, long long value) {
    return change(path_, [&](GKeyFile* f) { g_key_file_set_int64(f, k_group, key.c_str(), gint64(value)); });
}

bool host_prefs::set_string(const std::string& key, const std::string& value) {
    return change(path_, [&](GKeyFile* f) { g_key_file_set_string(f, k_group, key.c_str(), value.c_str()); });
}

bool host_prefs::set_data(const std::string& key, const std::vector<uint8_t>& value) {
    gchar* text = g_base64_encode(value.data(), value.size());
    const bool ok = set_string(key, text);
    g_free(text);
    return ok;
}

bool host_prefs::set_strings(const std::string& key, const std::vector<std::string>& value) {
    std::vector<const gchar*> list;
    for (const std::string& s : value) list.push_back(s.c_str());
    return change(path_,
                  [&](GKeyFile* f) { g_key_file_set_string_list(f, k_group, key.c_str(), list.data(), list.size()); });
}

bool host_prefs::remove(const std::string& key) {
    store& s = store_for(path_);
    std::lock_guard<std::mutex> hold(s.lock);
    GKeyFile* f = loaded(path_, s);
    if (!g_key_file_has_key(f, k_group, key.c_str(), nullptr)) return true;
    g_key_file_remove_key(f, k_group, key.c_str(), nullptr);
    return save_store(path_, s);
}
