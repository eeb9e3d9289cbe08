#include "host/prefs.h"

#include "host/fd_write.h"
#include "host/paths.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every key lives in one group; the file stays readable by hand.
constexpr const char* k_group = "defaults";

struct key_file {
    GKeyFile* f = g_key_file_new();
    ~key_file() { g_key_file_free(f); }
};

// Read with a descriptor of our own, close-on-exec: a child started while
// the file is open must not inherit it.
void load(const std::string& path, key_file& kf) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(fd);
    // A damaged file reads as empty; the next write replaces it.
    g_key_file_load_from_data(kf.f, text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
}

bool save(const std::string& path, key_file& kf) {
    if (path.empty()) return false;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) g_mkdir_with_parents(path.substr(0, slash).c_str(), 0700);
    gsize len = 0;
    gchar* data = g_key_file_to_data(kf.f, &len, nullptr);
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

bool change(const std::string& path, const std::function<void(GKeyFile*)>& edit) {
    key_file kf;
    load(path, kf);
    edit(kf.f);
    return save(path, kf);
}

}  // namespace

host_prefs::host_prefs(std::string path) : path_(std::move(path)) {}

host_prefs host_prefs::standard() {
    const auto config = host_config_folder();
    return host_prefs(config ? *config + "/Vlyn Zentrel/preferences" : std::string());
}

bool host_prefs::has(const std::string& key) const {
    key_file kf;
    load(path_, kf);
    return g_key_file_has_key(kf.f, k_group, key.c_str(), nullptr);
}

std::optional<std::string> host_prefs::get_string(const std::string& key) const {
    key_file kf;
    load(path_, kf);
    gchar* v = g_key_file_get_string(kf.f, k_group, key.c_str(), nullptr);
    if (!v) return std::nullopt;
    std::string s(v);
    g_free(v);
    return s;
}

std::optional<bool> host_prefs::get_bool(const std::string& key) const {
    key_file kf;
    load(path_, kf);
    GError* err = nullptr;
    const gboolean v = g_key_file_get_boolean(kf.f, k_group, key.c_str(), &err);
    if (err) {
        g_error_free(err);
        return std::nullopt;
    }
    return v != FALSE;
}

std::optional<long long> host_prefs::get_int(const std::string& key) const {
    key_file kf;
    load(path_, kf);
    GError* err = nullptr;
    const gint64 v = g_key_file_get_int64(kf.f, k_group, key.c_str(), &err);
    if (err) {
        g_error_free(err);
        return std::nullopt;
    }
    return static_cast<long long>(v);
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

std::optional<std::vector<std::string>> host_prefs::get_strings(const std::string& key) const {
    key_file kf;
    load(path_, kf);
    if (!g_key_file_has_key(kf.f, k_group, key.c_str(), nullptr)) return std::nullopt;
    gsize n = 0;
    gchar** list = g_key_file_get_string_list(kf.f, k_group, key.c_str(), &n, nullptr);
    std::vector<std::string> out;
    for (gsize i = 0; list && i < n; i++) out.emplace_back(list[i]);
    g_strfreev(list);
    return out;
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
    key_file kf;
    load(path_, kf);
    if (!g_key_file_has_key(kf.f, k_group, key.c_str(), nullptr)) return true;
    g_key_file_remove_key(kf.f, k_group, key.c_str(), nullptr);
    return save(path_, kf);
}
