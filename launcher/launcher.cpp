#include "launcher/launcher.h"

#include "host/app.h"
#include "host/fd_write.h"
#include "host/paths.h"
#include "host/prefs.h"
#include "host/process.h"
#include "host/ui.h"
#include "host/utf8.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* k_marker = "default.xbe";
// Left by the launcher in every unpack folder it makes: only a folder
// holding it is ever removed.
constexpr const char* k_unpack_marker = ".vlyn-unpack-folder";
constexpr const char* k_product = "Vlyn Zentrel";
// The application's name on the session bus, which makes one instance.
constexpr const char* k_app_id = "org.vlyn.Zentrel";

constexpr const char* k_start_title = "The game wouldn't start.";
constexpr const char* k_unpack_title = "The disc image couldn't be unpacked.";
constexpr const char* k_no_support_folder =
    "There is no folder for the game's saves and logs: set HOME (or XDG_DATA_HOME) to your home folder and start "
    "again.";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string last_component(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The extension after the last ".", unless that "." opens the name.
std::string extension_of(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string without_extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// The names of a folder's entries in listing order, hidden ones skipped;
// nothing when the listing fails.
std::optional<std::vector<std::string>> listing(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

bool make_folders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string prefix = path.substr(0, at);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return is_folder(path);
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

// Removes a folder and what is in it, following no link.
void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT); }

bool writable(const std::string& folder) { return access(folder.c_str(), W_OK) == 0; }

// An end that was read, with that status.
bool ended_with(const host_exit& e, int status) { return e.known && !e.signaled && e.value == status; }

// The statuses of the main program's refusals (2, 3, 4).
bool ended_refusing(const host_exit& e) { return e.known && !e.signaled && e.value >= 2 && e.value <= 4; }

std::string fixed_sentence_for(const host_exit& e) {
    if (!e.known) return "How it ended could not be read.";
    if (e.signaled) {
        const char* name = strsignal(e.value);
        return "It was stopped by signal " + std::to_string(e.value) + (name ? std::string(" (") + name + ")" : "") +
               ".";
    }
    return "It ended with status " + std::to_string(e.value) + ".";
}

}  // namespace

// ---- Locations -------------------------------------------------------------

std::string launcher_absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[4096];
    const std::string cwd = getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
    return path.empty() ? cwd : joined(cwd, path);
}

std::string launcher_standardized(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// ---- The remembered folder -------------------------------------------------

namespace GameFolder {

std::optional<std::vector<uint8_t>> bookmarks::make(const std::string& path) {
    return std::vector<uint8_t>(path.begin(), path.end());
}

std::optional<bookmark_resolution> bookmarks::resolve(const std::vector<uint8_t>& data) {
    if (data.empty()) return std::nullopt;
    return bookmark_resolution{std::string(data.begin(), data.end()), false};
}

void bookmarks::start_access(const std::string&) {}
void bookmarks::stop_access(const std::string&) {}

namespace {
bookmarks s_plain;
bookmarks* s_bookmarks = &s_plain;
}  // namespace

void use_bookmarks(bookmarks* b) { s_bookmarks = b ? b : &s_plain; }

std::optional<std::string> resolve(const std::string& folder) {
    if (exists(joined(folder, k_marker))) return folder;
    const auto names = listing(folder);
    if (!names) return std::nullopt;
    for (const std::string& name : *names) {
        const std::string entry = joined(folder, name);
        struct stat st;
        if (lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (exists(joined(entry, k_marker))) return entry;
    }
    return std::nullopt;
}

std::optional<std::string> remembered() {
    host_prefs prefs = host_prefs::standard();
    if (const auto data = prefs.get_data(bookmarkKey)) {
        if (const auto r = s_bookmarks->resolve(*data)) {
            s_bookmarks->start_access(r->path);
            if (const auto game = resolve(r->path)) {
                if (r->stale) {
                    prefs.set_string(pathKey, r->path);
                    if (const auto fresh = s_bookmarks->make(r->path)) prefs.set_data(bookmarkKey, *fresh);
                }
                return game;
            }
            s_bookmarks->stop_access(r->path);
        }
    }
    // A path edited by hand may be relative: it is taken against the folder
    // the launcher started in, once, and goes on absolute.
    if (const auto path = prefs.get_string(pathKey)) return resolve(launcher_absolute(*path));
    return std::nullopt;
}

// Both keys change in one write: no other writer sees one without the other.
void remember(const std::string& location) {
    const auto data = s_bookmarks->make(location);
    host_prefs::standard().edit([&](host_prefs_edit& e) {
        e.set_string(pathKey, location);
        if (data) e.set_data(bookmarkKey, *data);
    });
}

void forget() {
    host_prefs::standard().edit([](host_prefs_edit& e) {
        e.remove(bookmarkKey);
        e.remove(pathKey);
    });
}

}  // namespace GameFolder

// ---- The launcher's folders ------------------------------------------------

namespace Library {

std::optional<std::string> root() {
    const auto support = host_app_support_folder();
    if (!support) return std::nullopt;
    const std::string folder = joined(*support, k_product);
    make_folders(folder);
    return folder;
}

std::optional<std::string> logRoot() {
    // The application folder stands for the desktop's bundle; the logs go
    // beside it, in the folder that holds it.
    const std::string app = host_app_folder();
    if (!app.empty()) {
        const std::string holder = parent_of(app);
        if (writable(holder)) return holder;
    }
    return root();
}

std::vector<std::string> images(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> found;  // canonical name, location
    for (const std::string& name : listing(folder).value_or(std::vector<std::string>{})) {
        const std::string ext = lower(extension_of(name));
        if (ext == "iso" || ext == "xiso") found.emplace_back(host_utf8_canonical(name), joined(folder, name));
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::string extracted_name(const std::string& image) {
    std::string name = without_extension(last_component(image));
    if (name.size() >= 5 && lower(name.substr(name.size() - 5)) == ".xiso") name.resize(name.size() - 5);
    // The unpack folder is removed whole on failure: it must never be the
    // launcher's own folder, its saves, its logs or anything hidden there.
    if (name.empty()) return "disc";
    if (name[0] == '.' || name == "save" || name == "logs") return "disc " + name;
    return name;
}

std::optional<std::string> extractedFolder(const std::string& image) {
    const auto r = root();
    if (!r) return std::nullopt;
    return joined(*r, extracted_name(image));
}

std::string log_folder(const std::string& game) {
    const auto r = root();
    const std::string fallback = r.value_or(game);
    if (writable(game)) return game;
    if (const auto lr = logRoot(); lr && writable(*lr)) return *lr;
    return fallback;
}

std::string stamp(time_t when) {
    tm local{};
    localtime_r(&when, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

namespace {

int system_noreplace_rename(const char* from, const char* to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

noreplace_rename s_noreplace_rename = system_noreplace_rename;

// Moves from to to unless an entry is there. Where the file system refuses
// the rename's flag, a hard link refuses to replace just the same; where it
// has no hard links either, a rename follows a look that nothing is there.
bool move_without_replacing(const std::string& from, const std::string& to) {
    if (s_noreplace_rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    struct stat st;
    if (lstat(to.c_str(), &st) == 0 || errno != ENOENT) return false;
    return rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

void use_noreplace_rename(noreplace_rename rename) { s_noreplace_rename = rename ? rename : system_noreplace_rename; }

std::string rotate_logs(const std::string& folder, const std::string& when) {
    const std::string log = joined(folder, "last-run.log");
    const std::string logs = joined(folder, "logs");
    make_folders(logs);
    if (exists(log)) {
        // Never over an existing file: a log of the same second stays, and
        // this run appends to the old last-run.log instead.
        move_without_replacing(log, joined(logs, "run-" + when + ".log"));
    }
    if (DIR* d = opendir(logs.c_str())) {
        std::vector<std::string> runs;
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "run-", 4) == 0) runs.emplace_back(e->d_name);
        closedir(d);
        std::sort(runs.begin(), runs.end());
        for (size_t i = 0; i + 5 < runs.size(); i++) {
            const std::string path = joined(logs, runs[i]);
            struct stat st;
            // The "logs" folder may sit in the user's own game folder: a
            // folder of that name counts but is never removed.
            if (lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) unlink(path.c_str());
        }
    }
    return log;
}

}  // namespace Library

// ---- The main program ------------------------------------------------------

namespace Game {

const std::vector<std::pair<std::string, std::string>> fixedEnvironment = {
    {"RECOMP_USB", "1"},
    {"RECOMP_GL", "1"},
    {"RECOMP_PB_EXEC", "1"},
    {"RECOMP_VBLANK", "1"},
    {"RECOMP_AC97_READY_NOTRAP", "1"},
    {"RECOMP_TRACE_BUDGET", "0"},
    {"RECOMP_GL_READBACK", "0"},
    {"RECOMP_FPS", "60"},
    {"RECOMP_ABI_RESTORE", "1"},
    {"RECOMP_LOCK_IDLE", "1"},
    {"RECOMP_GL_CURTAIN", "skip"},
    {"RECOMP_MUTE", "0"},
    {"RECOMP_WINDOW", "1"},
};

std::string binary() { return joined(host_app_folder(), "vlyn_recomp"); }

check_outcome refusal(const std::vector<std::string>& args) {
    const std::string program = binary();
    host_process child;
    std::string error;
    if (!child.start(program, args, &error)) return {check_outcome::failed, program + "\n\n" + error};
    const std::string output = child.read_to_end();
    const host_exit e = child.wait();
    if (ended_with(e, 0)) return {};
    const std::string text = host_utf8_valid(output) ? host_utf8_trimmed(output) : std::string();
    if (ended_refusing(e))
        return {check_outcome::refused,
                text.empty() ? "These are not the files of the standalone US disc of Harbor Nights." : text};
    // A check that did not answer is no acceptance.
    return {check_outcome::failed, program + "\n\n" + (text.empty() ? fixed_sentence_for(e) : text)};
}

std::optional<std::pair<std::string, std::string>> env_entry(const std::string& entry) {
    size_t at = 0;
    while (at < entry.size() && entry[at] == '=') at++;
    const size_t eq = entry.find('=', at);
    if (eq == std::string::npos) return std::nullopt;
    std::string name = entry.substr(at, eq - at);
    std::string value = entry.substr(eq + 1);
    if (name.empty() || value.empty()) return std::nullopt;
    return std::make_pair(std::move(name), std::move(value));
}

std::map<std::string, std::string> environment(const std::string& game, std::vector<std::string>* notes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; e++) {
        const char* eq = strchr(*e, '=');
        if (eq) env[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : fixedEnvironment) env[k] = v;
    std::vector<std::string> dropped;
    for (const std::string& entry :
         host_prefs::standard().get_strings("env", &dropped).value_or(std::vector<std::string>{}))
        if (const auto pair = env_entry(entry)) env[pair->first] = pair->second;
    // Shown with the invalid bytes replaced, so that the log stays text.
    for (const std::string& entry : dropped)
        if (notes)
            notes->push_back("  [LAUNCHER] the \"env\" entry \"" + host_utf8_repaired(entry) +
                             "\" is not UTF-8: it is left out");
    env["VLYN_GAME_DIR"] = game;
    if (const auto r = Library::root()) {
        const std::string save = joined(*r, "save");
        make_folders(save);
        env["VLYN_SAVE_DIR"] = save;
    }
    return env;
}

}  // namespace Game

// ---- The unpacker's output -------------------------------------------------

bool parse_progress(const std::string& line, double* done, double* total) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t space = line.find(' ', at);
        if (space == std::string::npos) space = line.size();
        if (space > at) words.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    if (words.size() != 3 || words[0] != "progress") return false;
    auto number = [](const std::string& w, double* out) {
        char* end = nullptr;
        errno = 0;
        *out = strtod(w.c_str(), &end);
        return end && *end == '\0' && end != w.c_str();
    };
    double d = 0, t = 0;
    if (!number(words[1], &d) || !number(words[2], &t) || !(t > 0)) return false;
    *done = d;
    *total = t;
    return true;
}

void unpack_lines::take(const std::string& bytes) {
    const std::string line = host_utf8_repaired(bytes);
    double done = 0, total = 0;
    if (parse_progress(line, &done, &total)) {
        if (on_progress) on_progress(done, total);
    } else {
        lines.push_back(line);
    }
}

void unpack_lines::feed(const char* data, size_t size) {
    for (size_t i = 0; i < size;) {
        const char* nl = static_cast<const char*>(memchr(data + i, '\n', size - i));
        const size_t end = nl ? size_t(nl - data) : size;
        if (!cutting_) {
            const size_t room = k_max_line - pending_.size();
            const size_t n = std::min(room, end - i);
            pending_.append(data + i, n);
            if (pending_.size() >= k_max_line && (!nl || n < end - i)) cutting_ = true;
        }
        if (!nl) return;
        take(pending_);
        pending_.clear();
        cutting_ = false;
        i = end + 1;
    }
}

// ---- The launcher ----------------------------------------------------------

std::optional<std::string> launcher_argument(const std::vector<std::string>& arguments) {
    for (size_t i = 1; i < arguments.size(); i++) {
        const std::string& a = arguments[i];
        if (a.empty() || a[0] == '-') continue;
        if (exists(a)) return launcher_absolute(a);
    }
    return std::nullopt;
}

Launcher::Launcher(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

void Launcher::trace(const std::string& line) {
    const char* path = getenv("VLYN_LAUNCHER_TRACE");
    if (!path || !path[0]) return;
    std::string text;
    for (char c : line) {
        if (c == '\n')
            text += " / ";
        else
            text += c;
    }
    text += "\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    host_write_all(fd, text.data(), text.size());
    close(fd);
}

void Launcher::applicationDidFinishLaunching() {
    host_app_set_regular_policy();
    const std::string program = Game::binary();
    struct stat st;
    if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
        fail("This app is missing the game engine.",
             "Expected it at:\n" + program + "\n\nRebuild the app with build_app.sh.");
        return;
    }
    launched = true;
    const std::optional<std::string> argument = launcher_argument(arguments_);
    const std::optional<std::string> candidate = opened ? opened : argument;
    if (candidate) {
        opened.reset();
        used = launcher_standardized(*candidate);
        use(*candidate);
        return;
    }
    if (const auto folder = GameFolder::remembered()) {
        start(*folder, std::nullopt);
        return;
    }
    ask(std::nullopt);
}

void Launcher::application_openURLs(const std::vector<std::string>& items) {
    if (items.empty()) return;
    const std::string item = launcher_absolute(items.front());
    if (!launched) {
        opened = item;
        return;
    }
    if (used && launcher_standardized(item) == *used) return;
    use(item);
    // The request came while a dialog was on show: when the item's road
    // ended the application, that dialog goes too.
    if (host_app_terminated()) host_ui_abort_modal();
}

void Launcher::use(const std::string& location) {
    if (is_folder(location)) {
        if (const auto game = GameFolder::resolve(location)) {
            start(*game, location);
            return;
        }
        const std::vector<std::string> found = Library::images(location);
        if (found.empty()) {
            ask("That folder has no default.xbe in it, so it isn't the game's files: the game's folder has "
                "default.xbe and Media in it. Pick that folder, or an image of the disc (.iso).");
        } else if (found.size() == 1) {
            extract(found.front());
        } else {
            ask("That folder has " + std::to_string(found.size()) +
                " disc images in it. Pick the one of Harbor Nights.");
        }
        return;
    }
    if (lower(last_component(location)) == "default.xbe") {
        use(parent_of(location));
        return;
    }
    extract(location);
}

void Launcher::start(const std::string& given, const std::optional<std::string>& remembering) {
    // The main program runs in the game folder and is told it by path: a
    // relative one would no longer name it from there.
    const std::string game = launcher_absolute(given);
    const check_outcome check = Game::refusal({"--check-game", game});
    if (check.kind == check_outcome::refused) {
        if (!remembering) GameFolder::forget();
        refuse(check.text);
        return;
    }
    if (check.kind == check_outcome::failed) {
        fail(k_start_title, check.text);
        return;
    }
    if (remembering) GameFolder::remember(*remembering);
    if (!Library::root()) {
        fail(k_start_title, k_no_support_folder);
        return;
    }

    const std::string folder = Library::log_folder(game);
    const std::string log = Library::rotate_logs(folder, Library::stamp(time(nullptr)));
    logURL = log;

    std::vector<std::string> notes;
    for (const auto& [name, value] : Game::environment(game, &notes)) setenv(name.c_str(), value.c_str(), 1);
    if (chdir(game.c_str()) != 0) {
        // The main program is told its folder by path as well.
    }

    // One descriptor for both streams; if it can't be opened they stay
    // as they are, so no later open of the main program lands on 1 or 2.
    fflush(stdout);
    fflush(stderr);
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    // Said where the run's own lines go.
    for (const std::string& note : notes) fprintf(stderr, "%s\n", note.c_str());
    fflush(stderr);

    const std::string program = Game::binary();
    std::string arg0 = program, arg1 = game;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    execv(program.c_str(), argv);
    fail(k_start_title, program + "\n\n" + strerror(errno));
}

namespace {

// What one unpacking shares between its reader and the main thread; the
// reader only carries it into the tasks it posts, and only the main thread
// reads or writes its fields.
struct unpack_state {
    bool cancelled = false;
    bool dialog_open = true;
    std::optional<std::pair<host_exit, std::vector<std::string>>> outcome;
};

// What the launcher keeps of its unpackings, in a hidden folder of its own
// beside them (no unpack folder is hidden): for each unpack folder a lock
// file, held while one unpacking of that destination runs, and a completion
// mark, written once an unpacking has finished and its files passed the
// main program's final check.
class unpack_records {
public:
    explicit unpack_records(const std::string& folder) {
        const std::string records = joined(parent_of(folder), ".unpacks");
        make_folders(records);
        lock_path_ = joined(records, last_component(folder) + ".lock");
        mark_path_ = joined(records, last_component(folder) + ".done");
        folder_ = folder;
    }
    ~unpack_records() { release(); }
    unpack_records(const unpack_records&) = delete;
    unpack_records& operator=(const unpack_records&) = delete;

    // Takes the destination's lock without waiting; false when another
    // unpacking holds it (or it cannot be made, errno then says why).
    bool lock() {
        lock_fd_ = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (lock_fd_ < 0) return false;
        while (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            close(lock_fd_);
            lock_fd_ = -1;
            errno = e;
            return false;
        }
        return true;
    }

    // Whether the unpack folder standing there now is the one an unpacking
    // completed: the mark names its identity.
    bool completed() const {
        struct stat st;
        if (lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        const int fd = open(mark_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[64] = {};
        const ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        return n > 0 && identity(st) == std::string(buf, size_t(n));
    }

    // Written after the last file and the final check, made durable before
    // the hand-over.
    bool mark_completed() const {
        struct stat st;
        if (lstat(folder_.c_str(), &st) != 0) return false;
        const std::string text = identity(st);
        const std::string tmp = mark_path_ + ".new";
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        bool ok = host_write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        return ok && rename(tmp.c_str(), mark_path_.c_str()) == 0;
    }

    void forget_completion() const { unlink(mark_path_.c_str()); }

    // Before the unpacking hands on (to the game, an alert, the panel),
    // which may come back here for the same destination.
    void release() {
        if (lock_fd_ >= 0) close(lock_fd_);
        lock_fd_ = -1;
    }

private:
    static std::string identity(const struct stat& st) {
        return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
    }

    std::string folder_, lock_path_, mark_path_;
    int lock_fd_ = -1;
};

}  // namespace

void Launcher::extract(const std::string& image) {
    const auto folder = Library::extractedFolder(image);
    if (!folder) {
        fail(k_unpack_title, k_no_support_folder);
        return;
    }
    // One unpacking of one destination at a time: a second start on the
    // same image (a second double click) says so and unpacks nothing.
    unpack_records records(*folder);
    if (!records.lock()) {
        fail(k_unpack_title, errno == EWOULDBLOCK
                                 ? "This disc image is being unpacked already, by another start of Vlyn Zentrel. The "
                                   "game starts there once it is done."
                                 : *folder + "\n\n" + strerror(errno));
        return;
    }
    // A folder this launcher unpacks counts only once an unpacking of it
    // completed: one left half-written (a launcher killed part-way, a
    // logout) is unpacked again from the start. A folder it did not make is
    // the user's, taken as it is.
    const std::string marker = joined(*folder, k_unpack_marker);
    if (!exists(marker) || records.completed()) {
        if (const auto game = GameFolder::resolve(*folder)) {
            records.release();
            start(*game, *folder);
            return;
        }
    }
    records.forget_completion();
    const check_outcome check = Game::refusal({"--check-iso", image});
    if (check.kind == check_outcome::refused) {
        records.release();
        refuse(check.text);
        return;
    }
    if (check.kind == check_outcome::failed) {
        records.release();
        fail(k_unpack_title, check.text);
        return;
    }

    host_progress_form dialog;
    dialog.message = "Unpacking " + last_component(image) + "\u2026";
    dialog.informative = "This happens once. The files go to:\n" + *folder;

    // The rest of an earlier, unfinished unpacking goes (its temporary
    // files with it); anything else in the way is left alone.
    struct stat st;
    if (lstat(folder->c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) || !exists(marker)) {
            records.release();
            fail(k_unpack_title, *folder +
                                     " is in the way: it was not made by Vlyn Zentrel's unpacking, so it was left "
                                     "alone. Move it away and choose the image again.");
            return;
        }
        remove_tree(*folder);
    }
    const auto remove_folder = [&] {
        if (exists(marker)) remove_tree(*folder);
    };
    const int mfd = make_folders(*folder) ? open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (mfd < 0) {
        records.release();
        fail(k_unpack_title, *folder + "\n\n" + strerror(errno));
        return;
    }
    close(mfd);

    auto child = std::make_shared<host_process>();
    std::string error;
    if (!child->start(Game::binary(), {"--unpack-iso", image, *folder}, &error)) {
        remove_folder();
        records.release();
        fail(k_unpack_title, error);
        return;
    }

    auto state = std::make_shared<unpack_state>();
    std::thread reader([child, state] {
        unpack_lines split;
        split.on_progress = [state](double done, double total) {
            host_post_to_main([state, done, total] {
                if (!state->dialog_open) return;
                char label[96];
                snprintf(label, sizeof label, "%.1f of %.1f GB", done / 1e9, total / 1e9);
                host_ui_progress_update(done / total, label);
                trace(std::string("[progress] ") + label);
            });
        };
        char buf[65536];
        while (const size_t n = child->read_some(buf, sizeof buf)) split.feed(buf, n);
        split.finish();
        const host_exit e = child->wait();
        host_post_to_main([state, e, lines = std::move(split.lines)] {
            if (state->cancelled) return;
            state->outcome = std::make_pair(e, lines);
            host_ui_abort_modal();
        });
    });

    trace("[alert] " + dialog.message + " | " + dialog.informative);
    host_ui_run_progress(dialog);
    state->dialog_open = false;

    if (state->outcome) {
        reader.join();
        const host_exit e = state->outcome->first;
        std::string message;
        for (const std::string& line : state->outcome->second) {
            if (line == "ok") continue;
            if (!message.empty()) message += "\n";
            message += line;
        }
        message = host_utf8_trimmed(message);
        if (ended_with(e, 0)) {
            if (const auto game = GameFolder::resolve(*folder)) {
                if (!records.mark_completed()) {
                    const std::string why = strerror(errno);
                    remove_folder();
                    records.release();
                    fail(k_unpack_title, *folder + "\n\n" + why);
                    return;
                }
                records.release();
                start(*game, *folder);
                return;
            }
        }
        remove_folder();
        if (ended_refusing(e)) {
            records.release();
            refuse(message.empty() ? "That disc image isn't the game's." : message);
            return;
        }
        if (message.empty())
            message = !e.known     ? std::string("How the unpacker ended could not be read.")
                      : e.signaled ? "The unpacker was stopped by signal " + std::to_string(e.value) + "."
                                   : "The unpacker stopped (status " + std::to_string(e.value) + ").";
        records.release();
        fail(k_unpack_title, message);
        return;
    }

    // Cancelled: the child gets SIGTERM, then SIGKILL after five seconds.
    state->cancelled = true;
    child->terminate();
    if (!child->wait_for(5000)) child->kill();
    child->wait();
    reader.join();
    remove_folder();
    records.release();
    ask(std::nullopt);
}

void Launcher::ask(const std::optional<std::string>& reason) {
    if (reason) {
        host_alert_form a;
        a.message = "Where is Harbor Nights?";
        a.informative = *reason;
        a.buttons = {"Choose\u2026", "Quit"};
        trace("[alert] " + a.message + " | " + a.informative);
        if (host_ui_alert(a) != 0) {
            host_ui_terminate();
            return;
        }
    }
    host_panel_form p;
    p.title = "Choose the game";
    p.message = "Pick the folder of the game's extracted files, or an image of its disc (.iso).";
    p.prompt = "Use This";
    trace("[picker] " + p.message);
    const auto chosen = host_ui_open_panel(p);
    if (!chosen) {
        host_ui_terminate();
        return;
    }
    use(launcher_absolute(*chosen));
}

void Launcher::fail(const std::string& title, const std::string& text) {
    host_ui_activate();
    host_alert_form a;
    a.style = host_alert_style::warning;
    a.message = title;
    a.informative = text;
    a.buttons = {"Choose Game\u2026", "Quit"};
    trace("[alert] " + title + " | " + text);
    if (host_ui_alert(a) == 0) {
        GameFolder::forget();
        ask(std::nullopt);
        return;
    }
    host_ui_terminate();
}

void Launcher::refuse(const std::string& reason) {
    host_ui_activate();
    host_alert_form a;
    a.style = host_alert_style::warning;
    a.message = "These files won't work with Vlyn Zentrel";
    a.informative = reason;
    a.buttons = {"Choose Other Files\u2026", "Quit"};
    trace("[alert] " + a.message + " | " + reason);
    if (host_ui_alert(a) == 0) {
        ask(std::nullopt);
        return;
    }
    host_ui_terminate();
}

namespace {
Launcher* g_launcher = nullptr;
}

int launcher_main(int argc, char** argv) {
    // A parent that ignores SIGCHLD hands that on: the system would then
    // reap the checks unasked, and no status of theirs could be read.
    signal(SIGCHLD, SIG_DFL);
    std::vector<std::string> args(argv, argv + argc);
    // One launcher per user session: a second start (another item opened
    // while this one runs) hands its item to the first as an open request.
    const std::optional<std::string> item = launcher_argument(args);
    if (host_app_claim_instance(k_app_id, item ? std::vector<std::string>{*item} : std::vector<std::string>{}) ==
        host_app_instance::handed_over) {
        fprintf(stderr, "[LAUNCHER] Vlyn Zentrel is running already: %s\n",
                item ? "the item went to it." : "it stays as it is.");
        return 0;
    }
    g_launcher = new Launcher(std::move(args));  // kept for the life of the process
    host_app_set_open_handler([](const std::vector<std::string>& items) { g_launcher->application_openURLs(items); });
    return host_app_run([] { g_launcher->applicationDidFinishLaunching(); });
}
