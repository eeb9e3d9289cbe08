// The launcher's parts on their own: locations, the folder and image rules,
// unpack folder names, the reader of the unpacker's output, the log
// rotation, the environment's "env" entries and the remembered folder on a
// bookmark interface that tests control.
#include "launcher/launcher.h"
#include "tests/launcher/app_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>

namespace {

using launcher_test::exists;
using launcher_test::make_dirs;
using launcher_test::read_file;
using launcher_test::write_file;

// A temporary folder, and XDG_CONFIG_HOME/XDG_DATA_HOME pointed into it
// for the test's length.
struct scratch {
    std::string top;
    std::string old_config, old_data;
    // These tell a variable that was unset from one set to an empty string. old_config and
    // old_data hold "" in both cases, so without the flags the destructor could not put the
    // environment back as it was.
    bool had_config, had_data;
    scratch() {
        // mkdtemp writes the chosen name over the six X's in place, so the template must be a
        // writable string and not a literal.
        std::string tmpl = ::testing::TempDir() + "vlyn-pieces-XXXXXX";
        top = mkdtemp(tmpl.data());
        const char* c = getenv("XDG_CONFIG_HOME");
        const char* d = getenv("XDG_DATA_HOME");
        had_config = c;
        had_data = d;
        // The old values are copied into strings before the setenv calls below, which may
        // invalidate the pointers getenv returned.
        old_config = c ? c : "";
        old_data = d ? d : "";
        setenv("XDG_CONFIG_HOME", (top + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (top + "/data").c_str(), 1);
    }
    ~scratch() {
        if (had_config)
            setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        if (had_data)
            setenv("XDG_DATA_HOME", old_data.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        // FTW_DEPTH visits a folder after its contents, so each folder is empty when its turn
        // comes. FTW_PHYS reports a link as itself, so a link made by a test is not walked through
        // to its target.
        nftw(top.c_str(), launcher_test::remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    // Builds a fresh object on every call, so a test reads what the launcher has stored by then.
    // The path must stay the one the launcher derives from XDG_CONFIG_HOME, or the
    // remembered-folder tests would look at a different file.
    host_prefs prefs() const { return host_prefs(top + "/config/Vlyn Zentrel/preferences"); }
};

TEST(LauncherLocations, StandardizedByTheTextAlone) {
    // None of these paths needs to exist. In the first case ".." takes back "b", "." adds nothing
    // and the closing slash goes, which leaves /a/c/d. A ".." at the root stays at the root.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/b/../c/./d/", "/a/c/d"}, {"//a//b", "/a/b"}, {"/..", "/"}, {"/a/b/c/../..", "/a"}, {"/", "/"}};
    for (const auto& [in, want] : cases) EXPECT_EQ(launcher_standardized(in), want) << in;
    EXPECT_EQ(launcher_absolute("/x"), "/x");
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // A relative path is joined to the working directory, while the absolute one above comes back
    // unchanged.
    EXPECT_EQ(launcher_absolute("rel/x"), std::string(cwd) + "/rel/x");
}

TEST(LauncherFolders, ResolveLooksOneLevelDownAndSkipsHiddenEntries) {
    scratch s;
    const std::string t = s.top;
    make_dirs(t + "/direct");
    // An empty default.xbe is enough, because resolve goes by the file's presence and not by its
    // contents.
    write_file(t + "/direct/default.xbe", "");
    make_dirs(t + "/above/.hidden");
    write_file(t + "/above/.hidden/default.xbe", "");
    make_dirs(t + "/above/sub");
    write_file(t + "/above/sub/default.xbe", "");
    // The file lies two levels below "deep", one more than resolve looks.
    make_dirs(t + "/deep/a/b");
    write_file(t + "/deep/a/b/default.xbe", "");
    make_dirs(t + "/linked");
    // The link's target resolves when it is asked for directly, so the refusal of "linked" below
    // can come only from the entry being a link.
    symlink((t + "/direct").c_str(), (t + "/linked/link").c_str());
    // value_or("") turns a missing result into an ordinary failed comparison that prints the
    // expected path.
    EXPECT_EQ(GameFolder::resolve(t + "/direct").value_or(""), t + "/direct");
    EXPECT_EQ(GameFolder::resolve(t + "/above").value_or(""), t + "/above/sub");
    EXPECT_FALSE(GameFolder::resolve(t + "/deep"));
    EXPECT_FALSE(GameFolder::resolve(t + "/linked"));  // a link is no folder entry
    EXPECT_FALSE(GameFolder::resolve(t + "/missing"));
}

TEST(LauncherFolders, ImagesByExtensionSortedInCanonicalScalarOrder) {
    scratch s;
    const std::string t = s.top + "/imgs";
    make_dirs(t);
    // "é" composed and decomposed sort alike; capitals before small letters.
    for (const char* name : {"b.ISO", "A.xiso", ".hidden.iso", "notes.txt", "e\xCC\x81.iso",
                             "\xC3\xA9"
                             "a.iso",
                             "Z.iso.zip"})
        write_file(t + "/" + name, "");
    make_dirs(t + "/dir.iso");  // a folder counts as well
    std::vector<std::string> names;
    // images returns full paths, so the folder and its slash are cut off before comparing. The
    // hidden image, the text file and Z.iso.zip, whose last extension is zip, must not be among
    // the names. The decomposed name must come back with its own bytes, since normalizing serves
    // the order alone.
    for (const std::string& p : Library::images(t)) names.push_back(p.substr(t.size() + 1));
    // "é.iso" (NFC "\xC3\xA9.iso") sorts before "éa.iso" because "." < "a".
    EXPECT_EQ(names, (std::vector<std::string>{"A.xiso", "b.ISO", "dir.iso", "e\xCC\x81.iso",
                                               "\xC3\xA9"
                                               "a.iso"}));
    // A folder that can't be read gives an empty list and not an error.
    EXPECT_TRUE(Library::images(s.top + "/missing").empty());
}

TEST(LauncherFolders, UnpackFolderNames) {
    // The endings come off whatever their case, and .xiso.iso comes off as a pair. "save" and
    // "logs" are reserved in exactly that spelling and get "disc " in front, so "Save" passes
    // unchanged. Names that are empty or begin with a dot after this also fall back to "disc", so
    // that no result is empty or hidden.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/x/Game.iso", "Game"},  {"/x/Game.XISO", "Game"},      {"/x/Game.xiso.iso", "Game"},
        {"/x/Game", "Game"},      {"/x/My.Disc.iso", "My.Disc"}, {"/x/save.iso", "disc save"},
        {"/x/..iso", "disc ."},   {"/x/.xiso.iso", "disc"},      {"/x/logs.iso", "disc logs"},
        {"/x/.iso", "disc .iso"}, {"/x/Save.iso", "Save"},
    };
    for (const auto& [image, want] : cases) EXPECT_EQ(Library::extracted_name(image), want) << image;
}

struct reader_case {
    const char* name;
    std::string bytes;
    // The (done, total) pairs expected through on_progress, in order. A line reported here must
    // not appear in lines as well.
    std::vector<std::pair<double, double>> updates;
    std::vector<std::string> lines;
};

TEST(LauncherReader, LinesAndProgressFromAStreamInPieces) {
    // \xC3 opens a two-byte sequence that "x" can't continue. One replacement character stands for
    // the lone byte, and the "x" after it survives.
    const std::string bad = "caf\xC3";  // cut inside a sequence, then "x": invalid
    const std::vector<reader_case> cases = {
        {"a valid progress line", "progress 10 20\n", {{10, 20}}, {}},
        {"total 0 is no progress", "progress 1 0\n", {}, {"progress 1 0"}},
        {"a second word that is no number", "progress x 5\n", {}, {"progress x 5"}},
        {"four words", "progress 1 2 3\n", {}, {"progress 1 2 3"}},
        {"extra spaces still make three words", "progress  1  2\n", {{1, 2}}, {}},
        {"empty lines are kept", "\n\nok\n", {}, {"", "", "ok"}},
        {"a last line with no newline is lost", "one\ntwo", {}, {"one"}},
        {"invalid UTF-8 replaced", bad + "x\n\xC3\xA9\n", {}, {"caf\xEF\xBF\xBDx", "\xC3\xA9"}},
    };
    for (const reader_case& c : cases) {
        // Every split of the stream into two pieces, and byte by byte.
        for (size_t cut = 0; cut <= c.bytes.size(); cut++) {
            for (int bytewise = 0; bytewise < 2; bytewise++) {
                SCOPED_TRACE(std::string(c.name) + " cut " + std::to_string(cut) + (bytewise ? " bytewise" : ""));
                // A new reader for each split, since it carries an unfinished line from one feed
                // to the next.
                unpack_lines r;
                std::vector<std::pair<double, double>> updates;
                // Set before the first feed, so that no update can be missed.
                r.on_progress = [&](double d, double t) { updates.emplace_back(d, t); };
                if (bytewise) {
                    for (char ch : c.bytes) r.feed(&ch, 1);
                } else {
                    r.feed(c.bytes.data(), cut);
                    r.feed(c.bytes.data() + cut, c.bytes.size() - cut);
                }
                // finish must not turn an unended line into a line: "one\ntwo" leaves just "one".
                r.finish();
                EXPECT_EQ(updates, c.updates);
                EXPECT_EQ(r.lines, c.lines);
                if (bytewise) break;
            }
        }
    }
}

TEST(LauncherReader, ALongLineIsCutAtItsBound) {
    unpack_lines r;
    // The line is 1000 bytes over the bound. The excess has to be dropped up to the newline; if it
    // spilled into a line of its own, the count below would be 3.
    const std::string long_line(unpack_lines::k_max_line + 1000, 'x');
    const std::string stream = long_line + "\nnext\n";
    // Fed in pieces of 4096 bytes, with min shortening the last one, so the bound must hold across
    // feeds and not just within one.
    for (size_t at = 0; at < stream.size(); at += 4096)
        r.feed(stream.data() + at, std::min<size_t>(4096, stream.size() - at));
    // An ASSERT, because the lines below index the vector and must not run when it is shorter.
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], std::string(unpack_lines::k_max_line, 'x'));
    EXPECT_EQ(r.lines[1], "next");
}

// Folders before -> after one rotation. "logs" holds what the case names.
TEST(LauncherLogs, RotationKeepsTheFiveNewestAndNeverRemovesAFolder) {
    struct rotation_case {
        const char* name;
        std::vector<std::string> files, folders;  // in "logs" before
        std::vector<std::string> after;           // "logs" afterwards, sorted
    };
    // Entries whose names begin with "run-" count, and the rotation leaves five of them, the new
    // log included. In the second case six are there, so run-0-notes and run-1.log go and four
    // stay beside run-9.log. In the third, run-0 is the oldest of five but is a folder: it stays,
    // nothing else goes in its place, and six remain. other.txt is neither counted nor touched.
    const std::vector<rotation_case> cases = {
        {"seven logs become five plus the new one",
         {"run-1.log", "run-2.log", "run-3.log", "run-4.log", "run-5.log", "run-6.log", "run-7.log"},
         {},
         {"run-5.log", "run-6.log", "run-7.log", "run-8.log", "run-9.log"}},
        {"a run-notes file counts and goes",
         {"run-1.log", "run-2.log", "run-3.log", "run-4.log", "run-5.log", "run-0-notes"},
         {},
         {"run-2.log", "run-3.log", "run-4.log", "run-5.log", "run-9.log"}},
        {"a run-0 folder counts and stays",
         {"run-1.log", "run-2.log", "run-3.log", "run-4.log", "other.txt"},
         {"run-0"},
         {"other.txt", "run-0", "run-1.log", "run-2.log", "run-3.log", "run-4.log", "run-9.log"}},
    };
    for (const rotation_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        const std::string logs = s.top + "/logs";
        make_dirs(logs);
        // Each file holds its own name, so none is empty.
        for (const std::string& n : c.files) write_file(logs + "/" + n, n);
        for (const std::string& n : c.folders) make_dirs(logs + "/" + n);
        write_file(s.top + "/last-run.log", "previous");
        // The case of seven logs brings an eighth ("run-8.log") first.
        if (c.files.size() == 7) write_file(logs + "/run-8.log", "eighth");
        // The stamp "9" makes the new name run-9.log, which sorts after the others. The result is
        // the path for the coming run's log, although the file that was there has just been moved
        // away.
        EXPECT_EQ(Library::rotate_logs(s.top, "9"), s.top + "/last-run.log");
        std::vector<std::string> after;
        if (DIR* d = opendir(logs.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') after.emplace_back(e->d_name);
            closedir(d);
        }
        // readdir promises no order, so the names are sorted to match the expected lists.
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(read_file(logs + "/run-9.log"), "previous");
        EXPECT_FALSE(exists(s.top + "/last-run.log"));
    }
}

TEST(LauncherLogs, TwoStartsInOneSecondLoseNothing) {
    scratch s;
    write_file(s.top + "/last-run.log", "first run\n");
    Library::rotate_logs(s.top, "20260101-120000");
    write_file(s.top + "/last-run.log", "second run\n");
    // The same stamp leads to the same target name, which the first run's log already holds.
    Library::rotate_logs(s.top, "20260101-120000");
    EXPECT_EQ(read_file(s.top + "/logs/run-20260101-120000.log"), "first run\n");
    // The move refused to replace: the second run's log stays, to be appended to.
    EXPECT_EQ(read_file(s.top + "/last-run.log"), "second run\n");
    // Eight digits of date, a dash and six of time, as in 20260101-120000, make 15 characters.
    EXPECT_EQ(Library::stamp(0).size(), 15u);
}

// A file system that refuses the rename's no-replace flag (EINVAL): the
// logs rotate all the same, and still never over an earlier run's log.
TEST(LauncherLogs, RotationWithoutTheNoReplaceFlag) {
    // The replacement rename applies to the whole process, so the destructor puts the usual one
    // back even when the test returns early. Otherwise later tests would run with the refusing
    // one.
    struct guard {
        guard() {
            Library::use_noreplace_rename([](const char*, const char*) {
                // The caller reads errno to learn why the rename failed, so it must be set before
                // -1 is returned.
                errno = EINVAL;
                return -1;
            });
        }
        ~guard() { Library::use_noreplace_rename(nullptr); }
    } refused;
    scratch s;
    write_file(s.top + "/last-run.log", "first run\n");
    EXPECT_EQ(Library::rotate_logs(s.top, "20260101-120000"), s.top + "/last-run.log");
    EXPECT_EQ(read_file(s.top + "/logs/run-20260101-120000.log"), "first run\n");
    EXPECT_FALSE(exists(s.top + "/last-run.log"));
    write_file(s.top + "/last-run.log", "second run\n");
    // The target exists again, so the fallback has to notice this by itself, without the flag's
    // help.
    Library::rotate_logs(s.top, "20260101-120000");
    EXPECT_EQ(read_file(s.top + "/logs/run-20260101-120000.log"), "first run\n");
    EXPECT_EQ(read_file(s.top + "/last-run.log"), "second run\n");
    // With a new stamp the target is free, and the log that was left in place moves at last.
    Library::rotate_logs(s.top, "20260101-120001");
    EXPECT_EQ(read_file(s.top + "/logs/run-20260101-120001.log"), "second run\n");
    EXPECT_FALSE(exists(s.top + "/last-run.log"));
}

TEST(LauncherEnvironment, EnvEntries) {
    // Leading "=" signs are skipped, then the first "=" after the name splits the entry. "A==B"
    // therefore gives the value "=B", and "=A" is left with no "=" to split at. An empty value
    // gives nothing, just as a missing one does.
    const std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::string>>>> cases = {
        {"A", std::nullopt},
        {"=A", std::nullopt},
        {"A=", std::nullopt},
        {"==A=B", std::make_pair(std::string("A"), std::string("B"))},
        {"A==B", std::make_pair(std::string("A"), std::string("=B"))},
        {"RECOMP_FPS=30", std::make_pair(std::string("RECOMP_FPS"), std::string("30"))},
    };
    for (const auto& [entry, want] : cases) EXPECT_EQ(Game::env_entry(entry), want) << entry;
    // The count, the first entry and the last are pinned, so an entry added or dropped must be
    // changed here too. It is an ASSERT because front and back need a list that is not empty.
    ASSERT_EQ(Game::fixedEnvironment.size(), 13u);
    EXPECT_EQ(Game::fixedEnvironment.front().first, "RECOMP_USB");
    EXPECT_EQ(Game::fixedEnvironment.back(), std::make_pair(std::string("RECOMP_WINDOW"), std::string("1")));
}

// Bookmarks that the test steers, recording what the launcher asks.
struct fake_bookmarks : GameFolder::bookmarks {
    // stale is passed on with each resolution, and fail_make makes every make call fail after it
    // has been logged.
    bool stale = false, fail_make = false;
    // Holds make, start and stop calls in order. resolve is not logged, so the expected lists
    // below leave it out.
    std::vector<std::string> log;
    std::optional<std::vector<uint8_t>> make(const std::string& path) override {
        log.push_back("make " + path);
        if (fail_make) return std::nullopt;
        // The data is the path behind a "bm:" mark, so resolve can recover the path from the bytes
        // alone.
        std::string d = "bm:" + path;
        return std::vector<uint8_t>(d.begin(), d.end());
    }
    std::optional<GameFolder::bookmark_resolution> resolve(const std::vector<uint8_t>& data) override {
        const std::string d(data.begin(), data.end());
        // Data without the mark counts as a bookmark that no longer resolves, which sends the
        // launcher to the stored path.
        if (d.rfind("bm:", 0) != 0) return std::nullopt;
        return GameFolder::bookmark_resolution{d.substr(3), stale};
    }
    void start_access(const std::string& p) override { log.push_back("start " + p); }
    void stop_access(const std::string& p) override { log.push_back("stop " + p); }
};

// Installs the bookmarks for one scope and takes them out at its end. It does not own them, so it
// is declared after the object it points to and is destroyed first.
struct bookmarks_in_use {
    explicit bookmarks_in_use(GameFolder::bookmarks* b) { GameFolder::use_bookmarks(b); }
    ~bookmarks_in_use() { GameFolder::use_bookmarks(nullptr); }
};

TEST(LauncherRemembered, BookmarkFirstThenThePath) {
    {
        SCOPED_TRACE("first run");
        scratch s;
        fake_bookmarks b;
        bookmarks_in_use in_use(&b);
        EXPECT_FALSE(GameFolder::remembered());
    }
    {
        SCOPED_TRACE("stale, holding the game: the path first, then a new bookmark");
        scratch s;
        fake_bookmarks b;
        bookmarks_in_use in_use(&b);
        make_dirs(s.top + "/g");
        write_file(s.top + "/g/default.xbe", "");
        // Only the bookmark is stored, with no path beside it, so the path found below must have
        // been written by remembered itself.
        s.prefs().set_data(GameFolder::bookmarkKey, {'b', 'm', ':', '/', 'o', 'l', 'd'});
        // The stale bookmark resolves to g now.
        struct moved : fake_bookmarks {
            std::string to;
            std::optional<GameFolder::bookmark_resolution> resolve(const std::vector<uint8_t>&) override {
                return GameFolder::bookmark_resolution{to, true};
            }
        } m;
        m.to = s.top + "/g";
        // Takes the place of b, so the calls land in m.log.
        GameFolder::use_bookmarks(&m);
        EXPECT_EQ(GameFolder::remembered().value_or(""), s.top + "/g");
        EXPECT_EQ(s.prefs().get_string(GameFolder::pathKey).value_or(""), s.top + "/g");
        const auto data = s.prefs().get_data(GameFolder::bookmarkKey).value_or(std::vector<uint8_t>{});
        EXPECT_EQ(std::string(data.begin(), data.end()), "bm:" + s.top + "/g");
        // Access starts before the new bookmark is made. There is no stop, because the folder
        // holds the game and access to it is kept.
        EXPECT_EQ(m.log, (std::vector<std::string>{"start " + s.top + "/g", "make " + s.top + "/g"}));
    }
    {
        SCOPED_TRACE("emptied: access stopped, nothing");
        scratch s;
        fake_bookmarks b;
        bookmarks_in_use in_use(&b);
        make_dirs(s.top + "/empty");
        // remember stores the folder without asking whether it holds a game.
        GameFolder::remember(s.top + "/empty");
        // Drops the entry that remember's own make call left, so the list below shows the calls of
        // remembered alone.
        b.log.clear();
        EXPECT_FALSE(GameFolder::remembered());
        EXPECT_EQ(b.log, (std::vector<std::string>{"start " + s.top + "/empty", "stop " + s.top + "/empty"}));
    }
    {
        SCOPED_TRACE("path only, after a failed bookmark; a remembered parent");
        scratch s;
        fake_bookmarks b;
        b.fail_make = true;
        bookmarks_in_use in_use(&b);
        make_dirs(s.top + "/parent/game");
        write_file(s.top + "/parent/game/default.xbe", "");
        // These bytes lack the "bm:" mark, so the fake can't resolve them and the stored path is
        // all that is left to go by.
        s.prefs().set_data(GameFolder::bookmarkKey, {'o', 'l', 'd'});
        GameFolder::remember(s.top + "/parent");
        // The failed bookmark left the old data.
        EXPECT_EQ(s.prefs().get_data(GameFolder::bookmarkKey), (std::vector<uint8_t>{'o', 'l', 'd'}));
        EXPECT_EQ(GameFolder::remembered().value_or(""), s.top + "/parent/game");
        // The subfolder was returned, but the stored path is still the parent that was chosen.
        EXPECT_EQ(s.prefs().get_string(GameFolder::pathKey).value_or(""), s.top + "/parent");
        GameFolder::forget();
        EXPECT_FALSE(s.prefs().has(GameFolder::pathKey));
        EXPECT_FALSE(s.prefs().has(GameFolder::bookmarkKey));
    }
}

}  // namespace
