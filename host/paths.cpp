/*
 * Looks up per-user folders in the environment first and the account database second, and the
 * program's own folder through its /proc link. Both XDG lookups share one home-folder fallback,
 * and nothing is cached or created.
 */
#include "host/paths.h"

#include <cstdlib>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// An XDG variable counts only when it holds an absolute path; the
// desktop's rule is that a relative one is to be ignored.
std::optional<std::string> absolute_variable(const char* name) {
    const char* v = getenv(name);
    if (v && v[0] == '/') return std::string(v);
    return std::nullopt;
}

std::optional<std::string> home_folder() {
    const char* home = getenv("HOME");
    // An empty HOME counts as unset; otherwise the result would be "/.config" at the root.
    if (home && home[0]) return std::string(home);
    std::vector<char> buf(16384);
    passwd entry;
    passwd* found = nullptr;
    // A missing account entry also returns 0, with found left null, so both are checked. pw_dir
    // points into buf and is copied out before buf goes.
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && found->pw_dir[0])
        return std::string(found->pw_dir);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> host_app_support_folder() {
    if (auto v = absolute_variable("XDG_DATA_HOME")) return v;
    if (auto home = home_folder()) return *home + "/.local/share";
    return std::nullopt;
}

std::optional<std::string> host_config_folder() {
    if (auto v = absolute_variable("XDG_CONFIG_HOME")) return v;
    if (auto home = home_folder()) return *home + "/.config";
    return std::nullopt;
}

std::string host_app_folder() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, so the length comes from n.
    std::string path(buf, size_t(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // "/opt/app/prog" gives "/opt/app"; "/prog" gives "/".
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}
