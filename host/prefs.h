// The user defaults of the application: one key file, "preferences" in the
// folder "Vlyn Zentrel" of the user's configuration folder, shared by the
// launcher (the remembered game folder, "env") and the main program's
// window ("glScale", "widescreen", "ultrawide", "renderer", "smaa", "msaa",
// "rstickCamera", "rstickTracking", "vibration").
//
// The file is read at its first use in a process and kept in memory behind
// a mutex, so readers may run on any thread; stores of one path share it.
// A read looks at the file's identity (a stat, no read) and loads it again
// only when another process has replaced it or a user edited it.
//
// Reading never blocks and never takes more than k_max_bytes: only a
// regular file of at most that size is read (a FIFO, a device, a folder or
// a larger file in its place gives the defaults and one line on standard
// error). A file with lines that are not settings (a hand edit gone wrong,
// a cut write) is read line by line: the settings that parse count, the
// rest is left out, said in one line.
//
// Every change is written through at once, under an advisory lock on the
// folder's lock file shared by every process that writes: the file is read
// again, the change applied to what it holds now, and the result written
// whole under a temporary name and renamed into place, so a reader never
// sees half a file, two writers never lose each other's keys, and the next
// process reads what this one wrote. A reader waits at most for a write of
// its own process, never for another process's. A file that had damaged lines is kept
// as "preferences.damaged" beside it before the first write replaces it.
// A write that fails changes nothing, in the file or in memory, and says
// why in one line; last_failure gives the path and the reason.
//
// An absent key is told apart from an empty value (and from 0 or no); a
// value of the wrong type reads as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The changes of one write, applied to the values the file holds when the
// write takes its lock.
class host_prefs_edit {
public:
    explicit host_prefs_edit(void* file) : file_(file) {}
    void set_bool(const std::string& key, bool value);
    void set_int(const std::string& key, long long value);
    void set_string(const std::string& key, const std::string& value);
    // Kept as base64 text in the file.
    void set_data(const std::string& key, const std::vector<uint8_t>& value);
    void set_strings(const std::string& key, const std::vector<std::string>& value);
    void remove(const std::string& key);

private:
    void* file_;
};

class host_prefs {
public:
    // The largest file that is read.
    static constexpr size_t k_max_bytes = 1024 * 1024;

    // The store in the given file.
    explicit host_prefs(std::string path);
    // The application's store (nothing when no configuration folder is
    // known: reads give absent, writes fail).
    static host_prefs standard();

    const std::string& path() const { return path_; }

    bool has(const std::string& key) const;
    std::optional<bool> get_bool(const std::string& key) const;
    std::optional<long long> get_int(const std::string& key) const;
    std::optional<std::string> get_string(const std::string& key) const;
    std::optional<std::vector<uint8_t>> get_data(const std::string& key) const;
    // An entry that is not UTF-8 is left out (the others are kept) and, when
    // dropped is given, added to it as it is in the file.
    std::optional<std::vector<std::string>> get_strings(const std::string& key,
                                                        std::vector<std::string>* dropped = nullptr) const;

    // Each returns whether the file was written.
    bool set_bool(const std::string& key, bool value);
    bool set_int(const std::string& key, long long value);
    bool set_string(const std::string& key, const std::string& value);
    bool set_data(const std::string& key, const std::vector<uint8_t>& value);
    bool set_strings(const std::string& key, const std::vector<std::string>& value);
    // Removing an absent key succeeds without writing.
    bool remove(const std::string& key);
    // Several changes in one write; whether it was written. A change that
    // leaves every value as it was writes nothing and succeeds.
    bool edit(const std::function<void(host_prefs_edit&)>& changes);

    // Why this thread's last write failed: the path and the system's
    // reason ("" after a write that succeeded).
    static const std::string& last_failure();

private:
    std::string path_;
};
