// The shader cache's operations: the program half and the state half, each
// guarded by the cache's one mutex, over the record files of
// shader_cache_files.cpp.
#include "render/shader_cache.h"

#include "render/shader_cache_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace nv2a_sc {

namespace {
// The folder of the cache files, made when missing, as a descriptor the
// files are opened from; its own name is not followed through a link.
// -1 with the reason (the failed mkdir's own, say) in *why.
int open_folder(const char* folder, std::string* why) {
    if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
        *why = strerror(errno);
        return -1;
    }
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st;
        const int error = errno;
        *why = lstat(folder, &st) == 0 && S_ISLNK(st.st_mode) ? "it is a symbolic link" : strerror(error);
    }
    return fd;
}

// The last part of a path built by path_in: the name below the folder.
const char* leaf_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// "folder/name..." when it fits a buffer of `limit` bytes with its NUL,
// else empty. The format takes the folder, the tag and the driver part, in
// that order, and may use fewer.
std::string path_in(size_t limit, const char* format, const char* folder, const char* tag, unsigned driver = 0) {
    std::string out(limit, '\0');
    const int n = snprintf(out.data(), limit, format, folder, tag, driver);
    if (n < 0 || size_t(n) >= limit) return {};
    out.resize(size_t(n));
    return out;
}

void too_long(const char* folder, const char* what) {
    fprintf(stderr, "  [SHADERS] the folder %.60s... is too long for its files -- %s\n", folder, what);
}

// A failed open of a record file, in the run's words.
void not_opened(const std::string& path, const std::string& why, const char* what) {
    if (why == "in use")
        fprintf(stderr, "  [SHADERS] %s is in use by another run -- %s\n", path.c_str(), what);
    else
        fprintf(stderr, "  [SHADERS] cannot write %s: %s -- %s\n", path.c_str(), why.c_str(), what);
}

// A file that could not be read whole gives none of its records: the run
// goes on as if it were empty, and the file is left for a later run.
template <typename Store>
read_result forget_on_failure(read_result r, Store& store) {
    if (r.failed) store = Store{};
    return r;
}
read_result programs_reader(int fd, uint64_t, void* t) {
    program_store& s = *static_cast<program_store*>(t);
    return forget_on_failure(read_programs(fd, s), s);
}
read_result recipes_reader(int fd, uint64_t, void* t) {
    chains& s = *static_cast<chains*>(t);
    return forget_on_failure(read_recipes(fd, s), s);
}
read_result binaries_reader(int fd, uint64_t size, void* t) {
    binary_store& s = *static_cast<binary_store*>(t);
    return forget_on_failure(read_binaries(fd, size, s), s);
}
read_result states_reader(int fd, uint64_t size, void* t) {
    // A file this large holds no valid record: it is emptied.
    if (size > k_states_file_max) return {0, false};
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size_t(size)]);
    if (!bytes) return {0, true};
    for (uint64_t at = 0; at < size;) {
        const ssize_t r = pread(fd, bytes.get() + at, size_t(size - at), off_t(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {0, true};
        at += uint64_t(r);
    }
    state_store& s = *static_cast<state_store*>(t);
    bool no_memory = false;
    const size_t good = parse_states(bytes.get(), size_t(size), s, &no_memory);
    return forget_on_failure(read_result{good, no_memory}, s);
}

// Opens one record file of the folder into its store; false, with the
// store emptied and the reason said, when it cannot be had. A file the run
// may only read is read, and says that it is not written. *size: its size
// after the repair; *cut: whether a damaged tail was dropped.
template <typename Store>
bool open_into(record_file& f, int folder, const std::string& path, read_result (*reader)(int, uint64_t, void*),
               Store& store, const char* what, uint64_t* size, bool* cut = nullptr) {
    std::string why;
    bool read_only = false, was_cut = false;
    f.path = path;
    f.fd = open_record_file(folder, leaf_of(path), path, reader, &store, &why, &read_only, &was_cut);
    if (cut) *cut = was_cut;
    if (f.fd < 0) {
        store = Store{};
        not_opened(path, why, what);
        return false;
    }
    if (read_only) {
        f.failed = true;
        fprintf(stderr, "  [SHADERS] cannot write %s: %s -- its records are read, new ones are not kept\n",
                path.c_str(), why.c_str());
    }
    struct stat st;
    if (size) *size = fstat(f.fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    return true;
}

ssize_t plain_write(int fd, const iovec* parts, int count) { return ::writev(fd, parts, count); }
}  // namespace

cache::cache(write_fn writer) : write_(writer ? writer : plain_write) {}

cache::~cache() {
    for (const int fd : {folder_fd_, states_folder_fd_})
        if (fd >= 0) close(fd);
}

bool cache::append(record_file& f, const std::string& bytes) {
    const iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    return append(f, &part, 1);
}

bool cache::append(record_file& f, const iovec* parts, int count) {
    if (f.fd < 0 || f.failed) return false;
    size_t total = 0;
    for (int i = 0; i < count; i++) total += parts[i].iov_len;
    ssize_t r;
    do {
        r = write_(f.fd, parts, count);
    } while (r < 0 && errno == EINTR);
    if (r == ssize_t(total)) return true;
    // Later records of the file would follow a hole or a half record; the
    // next run cuts what this one left.
    f.failed = true;
    fprintf(stderr, "  [SHADERS] cannot write %s: %s -- its later records are not kept\n", f.path.c_str(),
            r < 0 ? strerror(errno) : "short write");
    return false;
}

// --- program half ----------------------------------------------------------------

int cache::open(const char* folder, const char* tag) {
    if (is_open()) return 1;
    if (!folder || !tag) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_open()) return 1;
    const std::string programs = path_in(k_path_max, "%s/programs-%s.dat", folder, tag);
    const std::string recipes = path_in(k_path_max, "%s/recipes-%s.dat", folder, tag);
    // The longest name the folder and tag will carry, the binaries file's.
    const std::string binaries = path_in(k_bin_path_max, "%s/binaries-%s-%08X.dat", folder, tag);
    if (programs.empty() || recipes.empty() || binaries.empty()) {
        too_long(folder, "no shader cache");
        return 0;
    }
    std::string why;
    const int dir = open_folder(folder, &why);
    if (dir < 0) {
        not_opened(folder, why, "no shader cache");
        return 0;
    }
    bool cut = false;
    if (!open_into(programs_file_, dir, programs, programs_reader, programs_, "no shader cache", &programs_size_,
                   &cut)) {
        close(dir);
        return 0;
    }
    // Programs lost from the file are programs the graphics core's marker
    // ("states-TAG.done") says it translated: without it, the core
    // translates the recorded states again, at this start or, should this
    // one stop first, at the next.
    if (cut) unlinkat(dir, ("states-" + std::string(tag) + ".done").c_str(), 0);
    open_into(recipes_file_, dir, recipes, recipes_reader, recipes_, "recipes are not kept", nullptr);
    folder_fd_ = dir;
    folder_ = folder;
    tag_ = tag;
    open_.store(true, std::memory_order_release);
    fprintf(stderr, "  [SHADERS] cache %s: %d programs from earlier runs (%d sources)\n", programs.c_str(),
            int(programs_.programs.size()), int(programs_.sources.size()));
    return 1;
}

int cache::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(programs_.programs.size());
}

int cache::entry(int n, uint64_t* key, const char** vertex, const char** fragment) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n < 0 || size_t(n) >= programs_.programs.size()) return 0;
    const program_entry& p = programs_.programs[size_t(n)];
    if (key) *key = p.key;
    if (vertex) *vertex = programs_.sources[size_t(p.vertex)].text;
    if (fragment) *fragment = programs_.sources[size_t(p.fragment)].text;
    return 1;
}

void cache::add(uint64_t key, const char* vertex, const char* fragment) {
    if (!vertex || !fragment || !is_open()) return;
    {
        // A program already known costs a lookup, not two passes over its
        // texts: replaying recorded states meets the same pair again and
        // again.
        std::lock_guard<std::mutex> lock(mutex_);
        if (programs_.program_index.idx_get(key) >= 0) return;
    }
    size_t lv, lf;
    const uint64_t hv = text_hash(vertex, &lv), hf = text_hash(fragment, &lf);
    if (lv > k_text_max || lf > k_text_max) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (programs_.program_index.idx_get(key) >= 0) return;
    // A program that cannot be written is not cached in memory either.
    if (programs_file_.fd < 0 || programs_file_.failed || programs_size_ + lv + lf >= k_programs_limit) return;
    const char* texts[2] = {vertex, fragment};
    const uint64_t hashes[2] = {hv, hf};
    const size_t lengths[2] = {lv, lf};
    const size_t first_new = programs_.sources.size();
    auto undo = [&] {
        while (programs_.sources.size() > first_new) {
            programs_.source_index.idx_del(programs_.sources.back().hash);
            programs_.sources.pop_back();
        }
    };
    // The new texts' heads and texts, then the program record: one write.
    std::string heads[2], program;
    iovec parts[5];
    int count = 0;
    size_t bytes = 0;
    for (int i = 0; i < 2; i++) {
        const int added = programs_.add_source(hashes[i], texts[i], uint32_t(lengths[i]));
        if (added < 0) return undo();
        if (added == 0) continue;
        put32(heads[i], k_vns1);
        put64(heads[i], hashes[i]);
        put32(heads[i], uint32_t(lengths[i]));
        parts[count++] = {heads[i].data(), heads[i].size()};
        parts[count++] = {const_cast<char*>(texts[i]), lengths[i]};
        bytes += 16 + lengths[i];
    }
    if (programs_.add_program(key, programs_.source_index.idx_get(hv), programs_.source_index.idx_get(hf)) < 0)
        return undo();
    added_++;
    put32(program, k_vnp1);
    put64(program, key);
    put64(program, hv);
    put64(program, hf);
    parts[count++] = {program.data(), program.size()};
    if (append(programs_file_, parts, count)) programs_size_ += bytes + program.size();
}

void cache::recipe_add(uint64_t key, int32_t recipe) {
    if (!is_open()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (recipes_.add(key, recipe) != 1) return;
    std::string rec;
    put32(rec, k_vnr1);
    put64(rec, key);
    put32(rec, uint32_t(recipe));
    append(recipes_file_, rec);
}

int cache::recipes(uint64_t key, int32_t* out, int capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    return recipes_.get(key, out, capacity);
}

int cache::bin_open(const char* driver) {
    if (!driver || !is_open()) return 0;
    const uint64_t h = fnv1a64(driver, strlen(driver));
    std::lock_guard<std::mutex> lock(mutex_);
    if (bin_open_.load(std::memory_order_relaxed)) return 1;
    // From the folder and the tag: the programs path's text may hold
    // "/programs-" in the folder's own name too.
    const std::string path = path_in(k_bin_path_max, "%s/binaries-%s-%08X.dat", folder_.c_str(), tag_.c_str(), fold(h));
    if (path.empty()) {
        too_long(folder_.c_str(), "no compiled programs kept");
        return 0;
    }
    if (!open_into(binaries_file_, folder_fd_, path, binaries_reader, binaries_, "no compiled programs kept",
                   &binaries_size_))
        return 0;
    bin_open_.store(true, std::memory_order_release);
    fprintf(stderr, "  [SHADERS] compiled programs for this driver: %d (%s)\n", int(binaries_.list.size()),
            path.c_str());
    return 1;
}

int cache::bin_has(uint64_t key) {
    if (!bin_open_.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return binaries_.index.idx_get(key) >= 0;
}

uint8_t* cache::bin_get(uint64_t key, uint32_t* length, int32_t* format) {
    if (!bin_open_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t at = binaries_.index.idx_get(key);
    if (at < 0) return nullptr;
    const binary_entry e = binaries_.list[size_t(at)];
    if (e.length < 1 || e.length > k_blob_max) return nullptr;
    uint8_t* blob = static_cast<uint8_t*>(malloc(e.length));
    if (!blob) return nullptr;
    for (uint32_t got = 0; got < e.length;) {
        const ssize_t r = pread(binaries_file_.fd, blob + got, e.length - got, off_t(e.offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            free(blob);
            return nullptr;
        }
        got += uint32_t(r);
    }
    if (fnv1a64(blob, e.length) != e.hash) {
        free(blob);
        return nullptr;
    }
    if (length) *length = e.length;
    if (format) *format = e.format;
    return blob;
}

bool cache::bin_put(uint64_t key, const void* blob, uint32_t length, int32_t format) {
    if (!blob || length < 1 || length > k_blob_max || !bin_open_.load(std::memory_order_acquire)) return false;
    const uint64_t hash = fnv1a64(blob, length);
    std::string head;
    put32(head, k_vnb2);
    put64(head, key);
    put32(head, uint32_t(format));
    put32(head, length);
    put64(head, hash);
    const iovec parts[2] = {{head.data(), head.size()}, {const_cast<void*>(blob), length}};
    std::lock_guard<std::mutex> lock(mutex_);
    if (binaries_file_.failed || binaries_size_ + length >= k_binaries_limit) return false;
    const uint64_t old = binaries_size_;
    if (!append(binaries_file_, parts, 2)) return false;
    binaries_size_ += head.size() + length;
    binaries_.put(binary_entry{key, hash, format, length, old + 28});
    return true;
}

void cache::bin_drop(uint64_t key) {
    if (!bin_open_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    binaries_.forget(key);
    std::string rec;
    put32(rec, k_vnbx);
    put64(rec, key);
    if (append(binaries_file_, rec)) binaries_size_ += rec.size();
}

void cache::stats(int* programs, int* binaries, int* added) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (programs) *programs = int(programs_.programs.size());
    if (binaries) *binaries = int(binaries_.list.size());
    if (added) *added = added_;
}

uint64_t cache::programs_size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return programs_size_;
}

uint64_t cache::binaries_size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return binaries_size_;
}

// --- state half --------------------------------------------------------------------

int cache::states_open(const char* folder) {
    if (states_open_.load(std::memory_order_acquire)) return 1;
    if (!folder) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (states_open_.load(std::memory_order_relaxed)) return 1;
    const std::string path = path_in(k_path_max, "%s/states-v1.dat", folder, "");
    int ok = 0;
    if (path.empty()) {
        too_long(folder, "states are kept in memory only");
    } else {
        std::string why;
        states_folder_fd_ = open_folder(folder, &why);
        if (states_folder_fd_ < 0)
            not_opened(folder, why, "states are kept in memory only");
        else
            ok = open_into(states_file_, states_folder_fd_, path, states_reader, states_,
                           "states are kept in memory only", nullptr) &&
                 !states_file_.failed;
    }
    // What the file held, told apart from what the seeds add next.
    for (vertex_entry& v : states_.vertices) v.on_file = true;
    for (pixel_entry& p : states_.pixels) p.on_file = true;
    local_ = int(states_.pixels.size());
    states_open_.store(true, std::memory_order_release);
    return ok;
}

void cache::states_add_blob(const uint8_t* data, size_t length) {
    if (!data || !length) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t good = parse_states(data, length, states_, nullptr);
    if (good < length)
        fprintf(stderr, "  [SHADERS] the engine's list of shaders is damaged after %lu of %lu bytes\n",
                (unsigned long)good, (unsigned long)length);
}

int cache::states_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(states_.pixels.size());
}

int cache::states_local() {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
}

int cache::state_get(int n, uint32_t* state_id, int* kind, const uint8_t** vertex_bytes, uint32_t* vertex_length,
                     const uint8_t** combiner_bytes, uint32_t* combiner_length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n < 0 || size_t(n) >= states_.pixels.size()) return 0;
    const pixel_entry& p = states_.pixels[size_t(n)];
    const int32_t v = states_.vertex_index.idx_get(p.vertex_id);
    if (v < 0) return 0;
    const vertex_entry& ve = states_.vertices[size_t(v)];
    if (state_id) *state_id = p.id;
    if (kind) *kind = ve.kind;
    if (vertex_bytes) *vertex_bytes = ve.bytes;
    if (vertex_length) *vertex_length = ve.length;
    if (combiner_bytes) *combiner_bytes = p.bytes;
    if (combiner_length) *combiner_length = p.length;
    return 1;
}

int cache::state_recipes(uint32_t state_id, int32_t* out, int capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_.links.get(state_id, out, capacity);
}

void cache::state_note(uint32_t state_id, int kind, const uint8_t* vertex_bytes, uint32_t vertex_length,
                       const uint8_t* combiner_bytes, uint32_t combiner_length) {
    if (vertex_length > k_state_bytes_max || combiner_length > k_state_bytes_max || !vertex_bytes || !combiner_bytes ||
        !state_id || !states_open_.load(std::memory_order_acquire))
        return;
    const uint32_t vid = vertex_state_id(kind, vertex_bytes, vertex_length);
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t known = states_.pixel_index.idx_get(state_id);
    // A state only a seed holds is the seed's to carry.
    if (known >= 0 && !states_.pixels[size_t(known)].on_file) return;
    // A state of this machine's file finds its vertex side in the same file,
    // whatever a seed holds in memory: opened after an update whose seed
    // dropped that side, the file alone translates it. A file an earlier
    // run left without it is mended the next time the state is drawn.
    int32_t v = states_.vertex_index.idx_get(vid);
    if (v < 0) {
        if (states_.add_vertex(vid, kind, vertex_bytes, vertex_length) < 0) return;
        v = states_.vertex_index.idx_get(vid);
    }
    if (!states_.vertices[size_t(v)].on_file) {
        std::string rec;
        put32(rec, k_vvs1);
        put32(rec, vid);
        put32(rec, uint32_t(kind));
        put32(rec, vertex_length);
        rec.append(reinterpret_cast<const char*>(vertex_bytes), vertex_length);
        append(states_file_, rec);
        states_.vertices[size_t(v)].on_file = true;
    }
    if (known >= 0) return;
    if (states_.add_pixel(state_id, vid, combiner_bytes, combiner_length) < 0) return;
    states_.pixels.back().on_file = true;
    std::string rec;
    put32(rec, k_vps1);
    put32(rec, state_id);
    put32(rec, vid);
    put32(rec, combiner_length);
    rec.append(reinterpret_cast<const char*>(combiner_bytes), combiner_length);
    append(states_file_, rec);
}

void cache::state_recipe(uint32_t state_id, int32_t recipe) {
    if (!state_id || !states_open_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (states_.links.add(state_id, recipe) != 1) return;
    std::string rec;
    put32(rec, k_vlb1);
    put32(rec, state_id);
    put32(rec, uint32_t(recipe));
    append(states_file_, rec);
}

}  // namespace nv2a_sc

// --- the run's cache ------------------------------------------------------------

namespace {
// One for the run, never destroyed: what it hands out stays valid until the
// process ends, also for threads still running at exit.
nv2a_sc::cache& the_cache() {
    static nv2a_sc::cache* c = new nv2a_sc::cache();
    return *c;
}
uint64_t fnv16(const uint8_t bytes[16]) { return nv2a_sc::fnv1a64(bytes, 16); }
}  // namespace

uint64_t nv2a_sc_key(const char* vertex, const char* fragment) {
    return nv2a_sc::key_of_hashes(nv2a_sc::text_hash(vertex, nullptr), nv2a_sc::text_hash(fragment, nullptr), fnv16);
}
int nv2a_sc_open(const char* folder, const char* tag) { return the_cache().open(folder, tag); }
int nv2a_sc_is_open() { return the_cache().is_open(); }
int nv2a_sc_count() { return the_cache().count(); }
int nv2a_sc_entry(int n, uint64_t* key, const char** vertex, const char** fragment) {
    return the_cache().entry(n, key, vertex, fragment);
}
void nv2a_sc_add(uint64_t key, const char* vertex, const char* fragment) { the_cache().add(key, vertex, fragment); }
void nv2a_sc_recipe_add(uint64_t key, int32_t recipe) { the_cache().recipe_add(key, recipe); }
int nv2a_sc_recipes(uint64_t key, int32_t* out, int capacity) { return the_cache().recipes(key, out, capacity); }
int nv2a_sc_bin_open(const char* driver) { return the_cache().bin_open(driver); }
int nv2a_sc_bin_has(uint64_t key) { return the_cache().bin_has(key); }
uint8_t* nv2a_sc_bin_get(uint64_t key, uint32_t* length, int32_t* format) {
    return the_cache().bin_get(key, length, format);
}
int nv2a_sc_bin_put(uint64_t key, const void* blob, uint32_t length, int32_t format) {
    return the_cache().bin_put(key, blob, length, format) ? 1 : 0;
}
void nv2a_sc_bin_drop(uint64_t key) { the_cache().bin_drop(key); }
void nv2a_sc_stats(int* programs, int* binaries, int* added) { the_cache().stats(programs, binaries, added); }

int nv2a_sc_states_open(const char* folder) { return the_cache().states_open(folder); }
void nv2a_sc_states_add_blob(const uint8_t* data, size_t length) { the_cache().states_add_blob(data, length); }
int nv2a_sc_states_count() { return the_cache().states_count(); }
int nv2a_sc_states_local() { return the_cache().states_local(); }
int nv2a_sc_state_get(int n, uint32_t* state_id, int* kind, const uint8_t** vertex_bytes, uint32_t* vertex_length,
                      const uint8_t** combiner_bytes, uint32_t* combiner_length) {
    return the_cache().state_get(n, state_id, kind, vertex_bytes, vertex_length, combiner_bytes, combiner_length);
}
int nv2a_sc_state_recipes(uint32_t state_id, int32_t* out, int capacity) {
    return the_cache().state_recipes(state_id, out, capacity);
}
void nv2a_sc_state_note(uint32_t state_id, int kind, const uint8_t* vertex_bytes, uint32_t vertex_length,
                        const uint8_t* combiner_bytes, uint32_t combiner_length) {
    the_cache().state_note(state_id, kind, vertex_bytes, vertex_length, combiner_bytes, combiner_length);
}
void nv2a_sc_state_recipe(uint32_t state_id, int32_t recipe) { the_cache().state_recipe(state_id, recipe); }

namespace {
void states_open_hook(const char* folder) { nv2a_sc_states_open(folder); }
}  // namespace

void nv2a_sc_fill_services(nv2a_shader_services* s) {
    if (!s) return;
    s->sc_open = nv2a_sc_open;
    s->sc_key = nv2a_sc_key;
    s->sc_add = nv2a_sc_add;
    s->sc_recipe_add = nv2a_sc_recipe_add;
    s->sc_states_open = states_open_hook;
    s->sc_states_local = nv2a_sc_states_local;
    s->sc_states_add_blob = nv2a_sc_states_add_blob;
    s->sc_states_count = nv2a_sc_states_count;
    s->sc_state_get = nv2a_sc_state_get;
    s->sc_state_recipes = nv2a_sc_state_recipes;
    s->sc_stats = nv2a_sc_stats;
    s->sc_state_note = nv2a_sc_state_note;
}
