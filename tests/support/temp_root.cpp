// The temporary folder of one test process. Linked into every test binary:
// before any test runs, the process makes a folder of its own under $TMPDIR
// (or, when that is unset, under tmp/ beside the binary, in the build tree)
// and points TMPDIR at it, so that every temporary file or folder its tests
// and their children make lies inside it; at its exit the process removes
// the folder whole, what a failed test left there too. A process that
// crashes leaves its folder under the binary's root, never loose in /tmp.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void make_folders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); at++)
        if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0755);
}

std::string binary_folder() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "/tmp";
    std::string path(self, size_t(n));
    return path.substr(0, path.rfind('/'));
}

// Removes a folder and everything below it, links not followed; folders a
// test made read-only or unreadable are opened to their owner first.
void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), (st.st_mode & 07777) | 0700);
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            remove_tree(path + "/" + e->d_name);
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

struct process_temp_root {
    std::string path;
    pid_t owner = 0;

    process_temp_root() {
        const char* tmpdir = getenv("TMPDIR");
        const std::string base = tmpdir && *tmpdir ? std::string(tmpdir) : binary_folder() + "/tmp";
        make_folders(base);
        std::string name = base + "/p" + std::to_string(getpid()) + "_XXXXXX";
        if (!mkdtemp(name.data())) {
            fprintf(stderr, "test: cannot make a temporary folder under %s: %s\n", base.c_str(), strerror(errno));
            _exit(2);
        }
        path = name;
        owner = getpid();
        setenv("TMPDIR", path.c_str(), 1);
    }

    ~process_temp_root() {
        // A forked child that exits normally runs this too: only the process
        // that made the folder removes it.
        if (getpid() == owner) remove_tree(path);
    }
};

process_temp_root s_root;

}  // namespace
