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
// Every change is written through at once by replacing the file whole (a
// temporary file in the same folder, then a rename), so a reader never sees
// half a file and the next process reads what this one wrote. An absent key
// is told apart from an empty value (and from 0 or no); a value of the wrong
// type, or a file that does not parse, reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class host_prefs {
public:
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
    // Kept as base64 text in the file.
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

private:
    std::string path_;
};
