// libFuzzer target: the disc-image reader and extractor on arbitrary images.
//
// Each input becomes the contents of one in-memory file, reached through
// "fd:N" as the launcher passes an image. On it run the probe, the read of
// the root folder's default.xbe, the check of that executable, and a whole
// extraction (directory walk, checking pass, writing pass) into a temporary
// folder of this process, emptied after every input. Every input runs twice:
// as the image itself, and placed at one of the later partition offsets
// (chosen by its length) in a sparse file, so that the offsets and the
// extents counted from them are reached with inputs of a few kilobytes.
//
// Besides the sanitizers' findings and consistent answers, the target holds
// the extractor to its two safety promises: an image refused before writing
// (not an image, damaged, nothing in it) leaves no destination, and no run
// leaves anything in the scratch folder outside the destination.
//
// A crafted image can list the same data many times over, so the
// extraction is cancelled once more than 16 MB have been written.
#include "gamefiles/xbe_check.h"
#include "gamefiles/xiso.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t k_read_buffer = 16384;
constexpr uint64_t k_write_limit = 16u << 20;
// Where the image's partition may start, after 0.
constexpr uint64_t k_later_partitions[] = {0x18300000, 0x0FD90000, 0x02080000};

int s_image = -1;          // the memfd holding the current input
std::string s_image_path;  // "fd:N" of it
std::string s_scratch;     // this process's temporary folder
int s_scratch_fd = -1;
std::string s_parent;  // the destination's parent, which the extraction makes too
std::string s_destination;

[[noreturn]] void broken(const char* what) {
    fprintf(stderr, "fuzz_xiso: %s\n", what);
    abort();
}

[[noreturn]] void harness_failure(const char* what, const std::string& where) {
    fprintf(stderr, "fuzz_xiso: %s %s: %s\n", what, where.c_str(), strerror(errno));
    abort();
}

// The names in the open folder, but "." and "..".
std::vector<std::string> names_in(int dir_fd, const std::string& where) {
    int scan_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0) harness_failure("cannot open", where);
    DIR* dir = fdopendir(scan_fd);
    if (!dir) {
        close(scan_fd);
        harness_failure("cannot list", where);
    }
    std::vector<std::string> names;
    while (const dirent* d = readdir(dir)) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        names.emplace_back(d->d_name);
    }
    closedir(dir);
    return names;
}

// Removes everything inside the open folder. Entries are looked at without
// following links, folders are opened with O_NOFOLLOW and emptied through
// their own descriptor, so nothing outside the folder can be reached.
void empty_folder(int dir_fd, const std::string& where) {
    // Names first, removal after: the listing is not changed while it is read.
    for (const std::string& name : names_in(dir_fd, where)) {
        const std::string path = where + "/" + name;
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) harness_failure("cannot look at", path);
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) harness_failure("cannot open", path);
            empty_folder(sub, path);
            close(sub);
            if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) harness_failure("cannot remove", path);
        } else if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
            harness_failure("cannot remove", path);
        }
    }
}

void remove_scratch() {
    if (s_scratch_fd < 0) return;
    empty_folder(s_scratch_fd, s_scratch);
    close(s_scratch_fd);
    s_scratch_fd = -1;
    rmdir(s_scratch.c_str());
}

void set_up() {
    s_image = memfd_create("fuzz_xiso_image", MFD_CLOEXEC);
    if (s_image < 0) harness_failure("cannot create", "the in-memory image");
    s_image_path = "fd:" + std::to_string(s_image);

    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vlyn-fuzz-xiso-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) harness_failure("cannot create", pattern);
    s_scratch = name.data();
    s_scratch_fd = open(s_scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (s_scratch_fd < 0) harness_failure("cannot open", s_scratch);
    // A folder the extraction has to create itself, parents included.
    s_parent = s_scratch + "/out";
    s_destination = s_parent + "/game";
    atexit(remove_scratch);
}

// The input at the offset of the in-memory file, zeros (a hole) before it.
void load_image(const uint8_t* data, size_t size, uint64_t offset) {
    if (ftruncate(s_image, 0) != 0 || ftruncate(s_image, off_t(offset + size)) != 0)
        harness_failure("cannot size", s_image_path);
    size_t done = 0;
    while (done < size) {
        ssize_t r = pwrite(s_image, data + done, size - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) harness_failure("cannot write", s_image_path);
        done += size_t(r);
    }
}

struct progress_state {
    uint64_t last_done = 0;
    uint64_t total = 0;
    bool cancelled = false;
};

int on_progress(void* user, uint64_t done, uint64_t total) {
    auto* p = static_cast<progress_state*>(user);
    if (done < p->last_done) broken("progress went backwards");
    p->last_done = done;
    p->total = total;
    if (done > k_write_limit) {
        p->cancelled = true;
        return 1;
    }
    return 0;
}

void run_read_file() {
    // Exactly the buffer size on the heap, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[k_read_buffer]);
    uint64_t got = ~uint64_t(0), file_size = ~uint64_t(0);
    char err[256];
    memset(err, 'x', sizeof err);
    const int r = xiso_read_file(s_image_path.c_str(), "default.xbe", buffer.get(), k_read_buffer, &got, &file_size,
                                 err, sizeof err);
    if (r != k_xiso_ok && r != k_xiso_missing && r != k_xiso_failed)
        broken("xiso_read_file answered other than 0, 1 or -1");
    if (!memchr(err, '\0', sizeof err)) broken("xiso_read_file left its message unterminated");
    if (r == k_xiso_failed && err[0] == '\0') broken("xiso_read_file failed without a message");
    if (r == k_xiso_ok) {
        const uint64_t expect = file_size < k_read_buffer ? file_size : k_read_buffer;
        if (got != expect) broken("xiso_read_file read other than min(file size, buffer size)");
        vlyn_xbe_check(buffer.get(), size_t(got), nullptr, 0);
    }
}

void run_check_iso() {
    char message[512];
    const int r = vlyn_xbe_check_iso(s_image_path.c_str(), message, sizeof message);
    if (r != k_check_supported && r != k_check_no_xbe && r != k_check_other_build && r != k_check_not_image)
        broken("vlyn_xbe_check_iso answered other than 0, 2, 3 or 4");
    if (r != k_check_supported && message[0] == '\0') broken("vlyn_xbe_check_iso refused without a message");
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Nothing but the destination's parent in the scratch folder, and nothing
// but the destination in that.
void check_nothing_outside() {
    for (const std::string& name : names_in(s_scratch_fd, s_scratch))
        if (name != "out") broken("the extraction wrote outside the destination's parent");
    if (!exists(s_parent)) return;
    const int parent_fd = open(s_parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent_fd < 0) broken("the destination's parent is not a folder");
    const std::vector<std::string> names = names_in(parent_fd, s_parent);
    close(parent_fd);
    for (const std::string& name : names)
        if (name != "game") broken("the extraction wrote beside the destination");
}

void run_extract() {
    progress_state progress;
    char err[256];
    xiso_fault fault = xiso_fault::none;
    const int r =
        xiso_extract(s_image_path.c_str(), s_destination.c_str(), on_progress, &progress, err, sizeof err, &fault);
    if (r != k_xiso_ok && r != k_xiso_failed) broken("xiso_extract answered other than 0 or -1");
    if (r == k_xiso_failed && err[0] == '\0') broken("xiso_extract failed without a message");
    if ((r == k_xiso_failed) != (fault != xiso_fault::none)) broken("xiso_extract's fault does not match its result");
    if (r == k_xiso_ok && progress.cancelled) broken("xiso_extract succeeded after being cancelled");
    if (r == k_xiso_ok && progress.last_done != progress.total) broken("xiso_extract ended before its total");
    const bool refused_before_writing = fault == xiso_fault::cannot_open || fault == xiso_fault::not_an_image ||
                                        fault == xiso_fault::damaged || fault == xiso_fault::no_files;
    if (refused_before_writing && exists(s_parent)) broken("a refused image left a destination behind");
    check_nothing_outside();
    empty_folder(s_scratch_fd, s_scratch);
}

void run_all() {
    const int probe = xiso_probe(s_image_path.c_str());
    if (probe != 0 && probe != 1) broken("xiso_probe answered other than 0 or 1");
    struct stat st;
    if (fstat(s_image, &st) != 0) harness_failure("cannot look at", s_image_path);
    unsigned char head[8];
    const ssize_t got = xiso_head(s_image_path.c_str(), head, sizeof head);
    if (got != ssize_t(std::min<off_t>(st.st_size, off_t(sizeof head)))) broken("xiso_head read a wrong count");
    run_read_file();
    run_check_iso();
    run_extract();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    load_image(data, size, 0);
    run_all();
    load_image(data, size, k_later_partitions[size % 3]);
    run_all();
    return 0;
}
