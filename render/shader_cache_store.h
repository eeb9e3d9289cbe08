// The shader cache's insides: hashes, record formats and limits, the key
// index, the in-memory lists, the file readers and one cache object that
// the nv2a_sc_ operations run on. The operations use one object for the
// run; tests and fuzzing make objects of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

namespace nv2a_sc {

// --- hashes -----------------------------------------------------------------
constexpr uint64_t k_fnv_basis = 0xcbf29ce484222325ull;
constexpr uint64_t k_fnv_prime = 0x100000001b3ull;

inline uint64_t fnv1a64(const void* data, size_t n, uint64_t h = k_fnv_basis) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * k_fnv_prime;
    return h;
}
// A text's hash runs up to its first NUL; its length comes out too.
uint64_t text_hash(const char* text, size_t* length);
// The program key from the two text hashes, with the hash of the 16 bytes
// given (FNV-1a 64 in the product); 0 and 1 become 1.
uint64_t key_of_hashes(uint64_t hv, uint64_t hf, uint64_t (*hash16)(const uint8_t bytes[16]));
inline uint32_t fold(uint64_t h) { return uint32_t(h) ^ uint32_t(h >> 32); }
uint32_t vertex_state_id(int kind, const uint8_t* bytes, size_t n);

// --- records and limits ------------------------------------------------------
constexpr uint32_t magic(const char (&m)[5]) {
    return uint32_t(uint8_t(m[0])) | uint32_t(uint8_t(m[1])) << 8 | uint32_t(uint8_t(m[2])) << 16 |
           uint32_t(uint8_t(m[3])) << 24;
}
constexpr uint32_t k_vns1 = magic("VNS1"), k_vnp1 = magic("VNP1"), k_vnr1 = magic("VNR1"), k_vnb2 = magic("VNB2"),
                   k_vnbx = magic("VNBX"), k_vvs1 = magic("VVS1"), k_vps1 = magic("VPS1"), k_vlb1 = magic("VLB1");
constexpr uint32_t k_text_max = 0x80000;          // one source text
constexpr uint64_t k_programs_limit = 0x3FFFFC1;  // size + both texts stay below
constexpr uint32_t k_blob_max = 0x800000;         // one binary
constexpr uint64_t k_binaries_limit = 0xFFFFFE5;  // size + blob stay below
constexpr uint32_t k_state_bytes_max = 8192;
constexpr uint64_t k_states_file_max = 0x3FFFFFF;
constexpr size_t k_path_max = 1200, k_bin_path_max = 1400;

// The pipeline recipe: bit 31 blending, 30-27 the red, green, blue, alpha
// writes, 12-23 the source and 0-11 the destination factor (blending only).
inline int32_t recipe_make(bool blend, bool r, bool g, bool b, bool a, uint32_t src, uint32_t dst) {
    uint32_t v = (r ? 1u << 30 : 0) | (g ? 1u << 29 : 0) | (b ? 1u << 28 : 0) | (a ? 1u << 27 : 0);
    if (blend) v |= 1u << 31 | (src & 0xFFF) << 12 | (dst & 0xFFF);
    return int32_t(v);
}

inline void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(char(v >> (8 * i)));
}
inline void put64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; i++) out.push_back(char(v >> (8 * i)));
}
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// --- memory ------------------------------------------------------------------
// Every list, index and arena chunk asks the gate before it takes more
// memory, so that tests can make memory run out at a chosen request and
// see what a reader does then. No gate (the run's setting): always yes.
using memory_gate = bool (*)(size_t bytes);
void set_memory_gate(memory_gate gate);

// --- the key index -----------------------------------------------------------
// Open addressing from a 64-bit key to a list position, at most half full.
class key_index {
public:
    static uint64_t mix(uint64_t x);
    static size_t home(uint64_t key, size_t capacity) { return size_t(mix(key)) & (capacity - 1); }
    int32_t idx_get(uint64_t key) const;
    // Inserts or replaces; false when memory runs out (nothing changes).
    bool idx_set(uint64_t key, int32_t position);
    // Removes with backward-shift deletion; false when the key is absent.
    bool idx_del(uint64_t key);
    size_t capacity() const { return capacity_; }
    size_t used() const { return used_; }
    // The key in a slot, or nothing (for the tests of probing).
    bool slot_key(size_t slot, uint64_t* key) const;

private:
    struct slot {
        uint64_t key;
        int32_t position;  // -1 empty
    };
    bool grow();
    std::unique_ptr<slot[]> slots_;
    size_t capacity_ = 0, used_ = 0;
};

// --- the lists ---------------------------------------------------------------
// Memory for texts and state bytes that stays where it is until the store
// goes: large chunks, mapped with their pages in place, so that taking in
// a file costs no page fault per text.
class byte_arena {
public:
    byte_arena() = default;
    byte_arena(const byte_arena&) = delete;
    byte_arena& operator=(const byte_arena&) = delete;
    byte_arena(byte_arena&& o) noexcept { swap(o); }
    byte_arena& operator=(byte_arena&& o) noexcept {
        byte_arena gone;
        gone.swap(o);
        swap(gone);
        return *this;
    }
    ~byte_arena();
    // Room for n bytes at the arena's end, null when memory runs out; the
    // room is the arena's only once taken.
    uint8_t* room(size_t n);
    void take(size_t n) { used_ += n; }
    // A copy of the bytes with a NUL after them.
    uint8_t* copy(const void* data, size_t n);

private:
    void swap(byte_arena& o) noexcept {
        std::swap(chunks_, o.chunks_);
        std::swap(at_, o.at_);
        std::swap(used_, o.used_);
        std::swap(size_, o.size_);
    }
    struct chunk {
        void* base;
        size_t size;
    };
    std::vector<chunk> chunks_;
    uint8_t* at_ = nullptr;  // the current chunk
    size_t used_ = 0, size_ = 0;
};

struct source_entry {
    uint64_t hash;
    uint32_t length;
    const char* text;  // NUL-terminated, in the store's arena
};
struct program_entry {
    uint64_t key;
    int32_t vertex, fragment;  // positions in the source list
};
struct chain_entry {
    uint64_t key;
    int32_t value;
    int32_t next;  // the next entry of the key, -1 none
};
struct binary_entry {
    uint64_t key, hash;
    int32_t format;
    uint32_t length;
    uint64_t offset;  // of the blob in the file
};
struct vertex_entry {
    uint32_t id, length;
    int32_t kind;
    const uint8_t* bytes;  // in the store's arena
    bool on_file = false;  // this machine's states file holds its record
};
struct pixel_entry {
    uint32_t id, vertex_id, length;
    const uint8_t* bytes;
    bool on_file = false;
};

// Recipes of a program key, links of a state id: chains in one list.
struct chains {
    std::vector<chain_entry> list;
    key_index first;
    bool has(uint64_t key, int32_t value) const;
    // Adds at the end of the key's chain; 1 added, 0 present, -1 no memory.
    int add(uint64_t key, int32_t value);
    int get(uint64_t key, int32_t* out, int capacity) const;
};

struct program_store {
    byte_arena texts;
    std::vector<source_entry> sources;
    key_index source_index;
    std::vector<program_entry> programs;
    key_index program_index;
    // 1 added, 0 known, -1 no memory.
    int add_source(uint64_t hash, const char* text, uint32_t length);
    // The same for a text already written at texts.room() with its NUL.
    int adopt_source(uint64_t hash, uint32_t length);
    int add_program(uint64_t key, int32_t vertex, int32_t fragment);
};

struct binary_store {
    std::vector<binary_entry> list;
    key_index index;
    bool put(const binary_entry& e);  // replaces an earlier one of the key
    void forget(uint64_t key);
};

struct state_store {
    byte_arena bytes;
    std::vector<vertex_entry> vertices;
    key_index vertex_index;
    std::vector<pixel_entry> pixels;
    key_index pixel_index;
    chains links;
    int add_vertex(uint32_t id, int32_t kind, const uint8_t* bytes, uint32_t n);
    int add_pixel(uint32_t id, uint32_t vertex_id, const uint8_t* bytes, uint32_t n);
};

// --- readers -----------------------------------------------------------------
// Where a reader stopped: just past the last good record, and whether it
// stopped for a reason other than the file's form (a failed read, no
// memory), in which case the file is not cut.
struct read_result {
    uint64_t good = 0;
    bool failed = false;
};
read_result read_programs(int fd, program_store& store);
read_result read_recipes(int fd, chains& recipes);
read_result read_binaries(int fd, uint64_t size, binary_store& store);
// The states file and the seeds: the bytes consumed; *no_memory when it
// stopped because memory ran out.
size_t parse_states(const uint8_t* data, size_t n, state_store& store, bool* no_memory);

// --- the cache ---------------------------------------------------------------
// The write path: one call a record (or a program's records), so that an
// O_APPEND descriptor keeps each whole.
using write_fn = ssize_t (*)(int fd, const iovec* parts, int count);

// One record file: its path, descriptor (open for appending and locked)
// and the sticky write error.
struct record_file {
    std::string path;
    int fd = -1;
    bool failed = false;
    ~record_file();
};

class cache {
public:
    explicit cache(write_fn writer = nullptr);
    ~cache();
    cache(const cache&) = delete;
    cache& operator=(const cache&) = delete;

    int open(const char* folder, const char* tag);
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    int count();
    int entry(int n, uint64_t* key, const char** vertex, const char** fragment);
    void add(uint64_t key, const char* vertex, const char* fragment);
    void recipe_add(uint64_t key, int32_t recipe);
    int recipes(uint64_t key, int32_t* out, int capacity);
    int bin_open(const char* driver);
    int bin_has(uint64_t key);
    uint8_t* bin_get(uint64_t key, uint32_t* length, int32_t* format);
    bool bin_put(uint64_t key, const void* blob, uint32_t length, int32_t format);
    void bin_drop(uint64_t key);
    void stats(int* programs, int* binaries, int* added);

    int states_open(const char* folder);
    void states_add_blob(const uint8_t* data, size_t length);
    int states_count();
    int states_local();
    int state_get(int n, uint32_t* state_id, int* kind, const uint8_t** vertex_bytes, uint32_t* vertex_length,
                  const uint8_t** combiner_bytes, uint32_t* combiner_length);
    int state_recipes(uint32_t state_id, int32_t* out, int capacity);
    void state_note(uint32_t state_id, int kind, const uint8_t* vertex_bytes, uint32_t vertex_length,
                    const uint8_t* combiner_bytes, uint32_t combiner_length);
    void state_recipe(uint32_t state_id, int32_t recipe);

    // The tracked sizes (for the tests of the limits).
    uint64_t programs_size();
    uint64_t binaries_size();

private:
    bool append(record_file& f, const std::string& bytes);
    bool append(record_file& f, const iovec* parts, int count);

    std::mutex mutex_;  // guards everything below but the open flags' reads
    write_fn write_;
    // Program half.
    std::atomic<bool> open_{false};
    std::atomic<bool> bin_open_{false};
    std::string folder_, tag_;
    int folder_fd_ = -1;  // the folder of the program half's files
    record_file programs_file_, recipes_file_, binaries_file_;
    uint64_t programs_size_ = 0, binaries_size_ = 0;
    program_store programs_;
    chains recipes_;
    binary_store binaries_;
    int added_ = 0;
    // State half.
    std::atomic<bool> states_open_{false};
    int states_folder_fd_ = -1;
    record_file states_file_;
    state_store states_;
    int local_ = 0;
};

// Opens the record file `name` in the open folder for appending, locked
// against other runs; reads it with the reader (given the descriptor and
// the file's size) and cuts a damaged tail with its message (*cut). A link,
// a FIFO, a device or a folder in its place is refused, never followed or
// waited on. A file the run may not write is opened for reading only and
// read (*read_only, the reason in *why), and nothing is cut. The
// descriptor, or -1 with the reason in *why ("in use" for a file another
// run holds). path: the file's name in the messages.
int open_record_file(int folder, const char* name, const std::string& path,
                     read_result (*reader)(int fd, uint64_t size, void* target), void* target, std::string* why,
                     bool* read_only, bool* cut);

}  // namespace nv2a_sc
