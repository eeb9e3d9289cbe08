// vlyn_launcher: the application's entry. It finds the game's files (a
// folder or a disc image, from an open request, the command line, the
// remembered folder or the open panel), has the main program check them,
// unpacks an image once, remembers the accepted folder, prepares the logs
// and the environment and then replaces itself with the main program.
// It speaks to the user only through host/ui's alerts, panel and progress
// dialog; the only ways out are the hand-over and the terminate request.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Locations are absolute paths from the moment they enter: a relative one
// is taken against the current folder there. Standardized: ".", ".." and
// repeated "/" resolved by the text alone, no trailing "/".
std::string launcher_absolute(const std::string& path);
std::string launcher_standardized(const std::string& path);

namespace GameFolder {

inline constexpr const char* bookmarkKey = "gameFolderBookmark";
inline constexpr const char* pathKey = "gameFolderPath";

// The desktop's bookmarks of a location. On this desktop a bookmark is the
// path's bytes, never stale, and access needs no start or stop; tests put
// in bookmarks that report stale or failing ones.
struct bookmark_resolution {
    std::string path;
    bool stale = false;
};
class bookmarks {
public:
    virtual ~bookmarks() = default;
    virtual std::optional<std::vector<uint8_t>> make(const std::string& path);
    virtual std::optional<bookmark_resolution> resolve(const std::vector<uint8_t>& data);
    virtual void start_access(const std::string& path);
    virtual void stop_access(const std::string& path);
};
// Null puts the plain-path bookmarks back.
void use_bookmarks(bookmarks* b);

// The game folder at or just below folder: "default.xbe" in it, else the
// first immediate subfolder (listing order, hidden entries skipped) that
// holds it. Nothing deeper.
std::optional<std::string> resolve(const std::string& folder);
std::optional<std::string> remembered();
void remember(const std::string& location);
void forget();

}  // namespace GameFolder

namespace Library {

// The application-support folder + "Vlyn Zentrel", created on every access;
// nothing when there is no application-support folder at all.
std::optional<std::string> root();
// The folder that holds the application's folder when it is writable,
// else root.
std::optional<std::string> logRoot();
// The disc images directly in folder ("iso", "xiso" in any case, hidden
// entries skipped), sorted by name in canonical form.
std::vector<std::string> images(const std::string& folder);
// The unpack folder's name for an image: its name without the extension
// and a trailing ".xiso"; names that would land on root itself, its save
// folder, its logs or a hidden entry get "disc " before them.
std::string extracted_name(const std::string& image);
std::optional<std::string> extractedFolder(const std::string& image);

// The first writable of the game folder, logRoot and root; else root.
std::string log_folder(const std::string& game);
// Moves "last-run.log" into "logs" as "run-" + stamp + ".log" (never over
// an existing file), keeps the five newest "run-" entries (removing files
// and links only), and returns the path of the new "last-run.log".
std::string rotate_logs(const std::string& folder, const std::string& stamp);
// Local time as "%Y%m%d-%H%M%S".
std::string stamp(time_t when);

// The rename that never replaces an entry, as the rotation asks the system
// for it (renameat2 with RENAME_NOREPLACE). Tests put in one that answers as
// a file system without that flag does (EINVAL); null puts the system's back.
using noreplace_rename = int (*)(const char* from, const char* to);
void use_noreplace_rename(noreplace_rename rename);

}  // namespace Library

// How a check of the main program ended.
struct check_outcome {
    enum kind_t { accepted, refused, failed } kind = accepted;
    std::string text;  // refused: the reason; failed: what went wrong
};

namespace Game {

std::string binary();
// Runs the main program with args ("--check-game" or "--check-iso" and a
// path) and reads its answer. Only status 0 accepts.
check_outcome refusal(const std::vector<std::string>& args);

extern const std::vector<std::pair<std::string, std::string>> fixedEnvironment;
// The launcher's environment, the fixed pairs, the preference "env",
// VLYN_GAME_DIR and VLYN_SAVE_DIR (created). An entry of "env" that is not
// UTF-8 is left out, the others kept; *notes gets a line for each.
std::map<std::string, std::string> environment(const std::string& game, std::vector<std::string>* notes = nullptr);
// One entry of "env": name and value, or nothing when it is ignored.
std::optional<std::pair<std::string, std::string>> env_entry(const std::string& entry);

}  // namespace Game

// The reader of the unpacker's output: lines split at newline bytes,
// invalid UTF-8 replaced, progress lines reported, every other line kept,
// a line longer than k_max_line cut there.
class unpack_lines {
public:
    static constexpr size_t k_max_line = 64 * 1024;
    std::function<void(double done, double total)> on_progress;
    std::vector<std::string> lines;

    void feed(const char* data, size_t size);
    // Bytes after the last newline are dropped.
    void finish() { pending_.clear(); }

private:
    void take(const std::string& bytes);
    std::string pending_;
    bool cutting_ = false;
};

// Whether a line is a progress line: exactly "progress", done and total,
// both numbers, total above 0.
bool parse_progress(const std::string& line, double* done, double* total);

class Launcher {
public:
    explicit Launcher(std::vector<std::string> arguments);

    void applicationDidFinishLaunching();
    void application_openURLs(const std::vector<std::string>& items);

    std::optional<std::string> logURL;
    std::optional<std::string> opened;
    std::optional<std::string> used;
    bool launched = false;

private:
    void use(const std::string& location);
    void start(const std::string& game, const std::optional<std::string>& remembering);
    void extract(const std::string& image);
    void ask(const std::optional<std::string>& reason);
    void fail(const std::string& title, const std::string& text);
    void refuse(const std::string& reason);
    static void trace(const std::string& line);

    std::vector<std::string> arguments_;
};

// The item of the command line: the first argument after the program's
// own that does not begin with "-" and names an existing path, absolute.
std::optional<std::string> launcher_argument(const std::vector<std::string>& arguments);

// The process entry: hands the item over to the launcher already running
// in the session, if there is one, and returns 0; otherwise makes the one
// Launcher, runs the loop and returns 0.
int launcher_main(int argc, char** argv);
