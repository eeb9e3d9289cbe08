#include "host/prefs.h"

#include "host/fd_write.h"
#include "host/paths.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every key lives in one group; the file stays readable by hand.
constexpr const char* k_group = "defaults";

struct key_file_free {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
using key_file = std::unique_ptr<GKeyFile, key_file_free>;

key_file new_key_file() { return key_file(g_key_file_new()); }

// The file a store's values came from; another process's write (a new file
// renamed into place) or a hand edit shows as a new stamp.
struct stamp_t {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const stamp_t& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

stamp_t stamp_of(const std::string& path) {
    stamp_t t;
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return t;
    t.exists = true;
    t.dev = st.st_dev;
    t.ino = st.st_ino;
    t.size = st.st_size;
    t.mtime = st.st_mtim;
    return t;
}

// What a read of the file found.
struct file_read {
    enum kind_t {
        absent,      // nothing there: the defaults
        whole,       // every line a setting, a group or a comment
        damaged,     // some lines are not; the others were taken
        not_a_file,  // a FIFO, a device, a folder...: never read
        too_large,   // a regular file above the limit: never read
        unreadable,  // it could not be opened or read
    } kind = absent;
    key_file values = new_key_file();
    std::string bytes;   // whole, damaged: what the file held
    std::string reason;  // the line that says what was found
    int error = 0;       // unreadable: why
};

// The line of a damaged file: the keys of the lines that parse, in their
// groups (a key before any group line counts as one of the one group's);
// every other line left out and counted.
key_file salvage(const std::string& text, size_t* left_out, size_t* first_bad) {
    key_file out = new_key_file();
    std::string group = k_group;
    size_t number = 0;
    *left_out = 0;
    *first_bad = 0;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t lead = 0;
        while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) lead++;
        // A value may hold bytes that are not text: its readers refuse them
        // (a list entry by entry). A key, a group and a comment are text.
        const size_t equals = line.find('=');
        const bool key_line =
            lead < line.size() && line[lead] != '[' && line[lead] != '#' && equals != std::string::npos;
        bool ok = g_utf8_validate(line.data(), gssize(key_line ? equals : line.size()), nullptr);
        if (ok && (lead == line.size() || line[lead] == '#')) continue;
        if (ok && line[lead] == '[') {
            key_file trial = new_key_file();
            const std::string t = line.substr(lead) + "\n";
            ok = g_key_file_load_from_data(trial.get(), t.data(), t.size(), G_KEY_FILE_NONE, nullptr);
            gchar* name = ok ? g_key_file_get_start_group(trial.get()) : nullptr;
            if (name) group = name;
            ok = name != nullptr;
            g_free(name);
        } else if (ok) {
            key_file trial = new_key_file();
            const std::string t = "[" + group + "]\n" + line + "\n";
            ok = g_key_file_load_from_data(trial.get(), t.data(), t.size(), G_KEY_FILE_NONE, nullptr);
            gsize n = 0;
            gchar** keys = ok ? g_key_file_get_keys(trial.get(), group.c_str(), &n, nullptr) : nullptr;
            ok = keys && n == 1;
            for (gsize i = 0; ok && i < n; i++) {
                gchar* value = g_key_file_get_value(trial.get(), group.c_str(), keys[i], nullptr);
                if (value) g_key_file_set_value(out.get(), group.c_str(), keys[i], value);
                g_free(value);
            }
            g_strfreev(keys);
        }
        if (!ok) {
            if (*left_out == 0) *first_bad = number;
            (*left_out)++;
        }
    }
    return out;
}

// Reads the file without ever blocking (a FIFO is never opened for
// reading, and nothing is waited for) and without taking more than the
// limit: only a regular file is read.
file_read read_file(const std::string& path) {
    file_read r;
    if (path.empty()) return r;
    const auto unreadable = [&](int error) {
        r.kind = file_read::unreadable;
        r.error = error;
        r.reason = path + " could not be read (" + strerror(error) + "): the settings are the defaults";
        return std::move(r);
    };
    const auto not_a_file = [&] {
        r.kind = file_read::not_a_file;
        r.reason = path + " is not a file: the settings are the defaults";
        return std::move(r);
    };
    const auto too_large = [&] {
        r.kind = file_read::too_large;
        r.reason = path + " is larger than " + std::to_string(host_prefs::k_max_bytes / 1024) +
                   " KB, too large to be settings: the settings are the defaults";
        return std::move(r);
    };
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int e = errno;
        return e == ENOENT || e == ENOTDIR ? std::move(r) : unreadable(e);
    }
    if (!S_ISREG(st.st_mode)) return not_a_file();
    if (size_t(st.st_size) > host_prefs::k_max_bytes) return too_large();
    // Whatever stands there now is looked at again through the descriptor:
    // it may have been replaced since the stat.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return e == ENOENT ? std::move(r) : unreadable(e);
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return not_a_file();
    }
    std::string text;
    char buf[8192];
    int error = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        text.append(buf, size_t(n));
        // A file that grew past the limit since the stat is not read on.
        if (text.size() > host_prefs::k_max_bytes) break;
    }
    close(fd);
    if (text.size() > host_prefs::k_max_bytes) return too_large();
    if (error) return unreadable(error);
    r.bytes = std::move(text);
    r.kind = file_read::whole;
    // Text that is not UTF-8 (bytes of another kind of file) is never taken
    // whole: the lines that are settings are picked out of it.
    if (r.bytes.empty() ||
        (g_utf8_validate(r.bytes.data(), gssize(r.bytes.size()), nullptr) &&
         g_key_file_load_from_data(r.values.get(), r.bytes.data(), r.bytes.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr)))
        return r;
    size_t left_out = 0, first_bad = 0;
    r.values = salvage(r.bytes, &left_out, &first_bad);
    r.kind = file_read::damaged;
    const std::string kept = "; the next change keeps the file as " + path + ".damaged";
    if (left_out == 0)
        r.reason = path + " does not read whole: its settings were read line by line" + kept;
    else
        r.reason = path + ": " + std::to_string(left_out) + (left_out == 1 ? " line is" : " lines are") +
                   " not a setting and " + (left_out == 1 ? "was" : "were") + " left out (the first is line " +
                   std::to_string(first_bad) + ")" + kept;
    return r;
}

// One file's values in memory, behind its mutex, so that readers on any
// thread meet a writer on the main thread.
struct store {
    std::mutex lock;
    key_file file;  // under lock; null until loaded
    stamp_t stamp;
    std::set<std::string> said;  // the lines about this file already written
};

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

// One line on standard error, once per store and text.
void say_once(store& s, const std::string& text) {
    if (!s.said.insert(text).second) return;
    fprintf(stderr, "[PREFS] %s\n", text.c_str());
    fflush(stderr);
}

// The store's values, read again when the file changed (the caller holds
// its lock).
GKeyFile* loaded(const std::string& path, store& s) {
    const stamp_t now = stamp_of(path);
    if (s.file && now == s.stamp) return s.file.get();
    file_read r = read_file(path);
    if (!r.reason.empty()) say_once(s, r.reason);
    s.stamp = now;
    s.file = std::move(r.values);
    return s.file.get();
}

thread_local std::string t_last_failure;

// The failure of a write: one line, and the text last_failure gives.
bool failed(const std::string& what, const std::string& reason) {
    t_last_failure = what + ": " + reason;
    fprintf(stderr, "[PREFS] %s was not written: %s\n", what.c_str(), reason.c_str());
    fflush(stderr);
    return false;
}

bool failed(const std::string& what, int error) { return failed(what, strerror(error)); }

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Writes bytes under a temporary name in the folder and renames them to
// target: a writer that dies half-way leaves the old file whole. The
// failing step's errno when it fails, else 0.
int replace_with(const std::string& target, const char* data, size_t size) {
    std::string tmp = target + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    if (!host_write_all(fd, data, size) || fchmod(fd, 0600) != 0 || fsync(fd) != 0) error = errno ? errno : EIO;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(tmp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) unlink(tmp.c_str());
    return error;
}

// The advisory lock of every writer of the folder, held while it lives.
class folder_lock {
public:
    explicit folder_lock(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            break;
        }
    }
    ~folder_lock() {
        if (fd_ >= 0) close(fd_);  // the lock goes with the descriptor
    }
    folder_lock(const folder_lock&) = delete;
    folder_lock& operator=(const folder_lock&) = delete;
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

std::string text_of(GKeyFile* f) {
    gsize len = 0;
    gchar* data = g_key_file_to_data(f, &len, nullptr);
    std::string text = data ? std::string(data, len) : std::string();
    g_free(data);
    return text;
}

bool change(const std::string& path, const std::function<void(host_prefs_edit&)>& changes) {
    t_last_failure.clear();
    if (path.empty()) {
        t_last_failure = "There is no configuration folder (set HOME or XDG_CONFIG_HOME)";
        return false;
    }
    const std::string folder = folder_of(path);
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return failed(folder, errno);
    // The lock file is made in the folder: a folder that takes no new file
    // is what that failure says. It is taken before the store's mutex, which
    // readers share: a reader (the rumble patch, under the guest lock) never
    // waits while another process writes, only while this one does.
    folder_lock lock(path + ".lock");
    if (lock.error()) return failed(folder, lock.error());
    store& s = store_for(path);
    std::lock_guard<std::mutex> hold(s.lock);

    // What the file holds now: another process may have written since this
    // one last read it.
    file_read now = read_file(path);
    if (!now.reason.empty()) say_once(s, now.reason);
    if (now.kind == file_read::not_a_file) return failed(path, "it is not a file");
    if (now.kind == file_read::unreadable) return failed(path, now.error);
    const stamp_t read_stamp = stamp_of(path);
    const std::string before = text_of(now.values.get());
    host_prefs_edit edit(now.values.get());
    changes(edit);
    const std::string after = text_of(now.values.get());
    if (after == before) {
        // Nothing to write; what the file holds is what this one knows.
        s.file = std::move(now.values);
        s.stamp = read_stamp;
        return true;
    }
    // A damaged or oversized file goes aside first, whole: nothing it held
    // is lost to the rewrite.
    const std::string aside = path + ".damaged";
    if (now.kind == file_read::damaged) {
        if (const int e = replace_with(aside, now.bytes.data(), now.bytes.size())) return failed(aside, e);
    } else if (now.kind == file_read::too_large) {
        if (rename(path.c_str(), aside.c_str()) != 0) return failed(aside, errno);
    }
    if (const int e = replace_with(path, after.data(), after.size())) {
        // Nothing changed: the next read takes the file as it is.
        s.file.reset();
        return failed(path, e);
    }
    s.file = std::move(now.values);
    s.stamp = stamp_of(path);
    return true;
}

template <typename F>
auto with_file(const std::string& path, F&& f) {
    store& s = store_for(path);
    std::lock_guard<std::mutex> hold(s.lock);
    return f(loaded(path, s));
}

GKeyFile* kf(void* p) { return static_cast<GKeyFile*>(p); }

}  // namespace

void host_prefs_edit::set_bool(const std::string& key, bool value) {
    g_key_file_set_boolean(kf(file_), k_group, key.c_str(), value);
}

void host_prefs_edit::set_int(const std::string& key, long long value) {
    g_key_file_set_int64(kf(file_), k_group, key.c_str(), gint64(value));
}

void host_prefs_edit::set_string(const std::string& key, const std::string& value) {
    g_key_file_set_string(kf(file_), k_group, key.c_str(), value.c_str());
}

void host_prefs_edit::set_data(const std::string& key, const std::vector<uint8_t>& value) {
    gchar* text = g_base64_encode(value.data(), value.size());
    set_string(key, text);
    g_free(text);
}

void host_prefs_edit::set_strings(const std::string& key, const std::vector<std::string>& value) {
    std::vector<const gchar*> list;
    for (const std::string& s : value) list.push_back(s.c_str());
    g_key_file_set_string_list(kf(file_), k_group, key.c_str(), list.data(), list.size());
}

void host_prefs_edit::remove(const std::string& key) {
    g_key_file_remove_key(kf(file_), k_group, key.c_str(), nullptr);
}

host_prefs::host_prefs(std::string path) : path_(std::move(path)) {}

host_prefs host_prefs::standard() {
    const auto config = host_config_folder();
    return host_prefs(config ? *config + "/Vlyn Zentrel/preferences" : std::string());
}

const std::string& host_prefs::last_failure() { return t_last_failure; }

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

bool host_prefs::edit(const std::function<void(host_prefs_edit&)>& changes) { return change(path_, changes); }

bool host_prefs::set_bool(const std::string& key, bool value) {
    return edit([&](host_prefs_edit& e) { e.set_bool(key, value); });
}

bool host_prefs::set_int(const std::string& key, long long value) {
    return edit([&](host_prefs_edit& e) { e.set_int(key, value); });
}

bool host_prefs::set_string(const std::string& key, const std::string& value) {
    return edit([&](host_prefs_edit& e) { e.set_string(key, value); });
}

bool host_prefs::set_data(const std::string& key, const std::vector<uint8_t>& value) {
    return edit([&](host_prefs_edit& e) { e.set_data(key, value); });
}

bool host_prefs::set_strings(const std::string& key, const std::vector<std::string>& value) {
    return edit([&](host_prefs_edit& e) { e.set_strings(key, value); });
}

bool host_prefs::remove(const std::string& key) {
    return edit([&](host_prefs_edit& e) { e.remove(key); });
}
