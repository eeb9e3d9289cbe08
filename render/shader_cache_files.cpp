// The shader cache's hashes, key index, lists and file readers.
#include "render/shader_cache_store.h"

#include "kernel/rooted_files.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nv2a_sc {

// A null text hashes like an empty one: the start value comes back and the length is 0. Hash and
// length come from one pass that ends at the first zero byte.
uint64_t text_hash(const char* text, size_t* length) {
    uint64_t h = k_fnv_basis;
    size_t n = 0;
    if (text)
        for (; text[n]; n++) h = (h ^ uint8_t(text[n])) * k_fnv_prime;
    if (length) *length = n;
    return h;
}

// Both hashes are laid out low byte first, vertex before fragment, so the bytes hashed are the
// same on any machine and swapping the two texts changes them.
uint64_t key_of_hashes(uint64_t hv, uint64_t hf, uint64_t (*hash16)(const uint8_t bytes[16])) {
    uint8_t b[16];
    for (int i = 0; i < 8; i++) {
        b[i] = uint8_t(hv >> (8 * i));
        b[8 + i] = uint8_t(hf >> (8 * i));
    }
    const uint64_t k = hash16(b);
    // Results 0 and 1 both become 1, which keeps 0 from ever being a key.
    return k <= 1 ? 1 : k;
}

// The kind goes into the start value. Each step is reversible in 32 bits, as 435 is odd, so the
// same bytes under two different kinds never share an id.
uint32_t vertex_state_id(int kind, const uint8_t* bytes, size_t n) {
    uint32_t h = 0x84222325u ^ uint32_t(kind);
    for (size_t i = 0; i < n; i++) h = (h ^ bytes[i]) * 435u;
    return h;
}

// --- memory --------------------------------------------------------------------

namespace {
// Null means no gate is set, and every request is then allowed.
std::atomic<memory_gate> s_memory_gate{nullptr};

bool memory_allowed(size_t bytes) {
    const memory_gate gate = s_memory_gate.load(std::memory_order_acquire);
    // The acquire pairs with the release in set_memory_gate, so whatever the setting thread wrote
    // before installing the gate is visible when the gate runs.
    return !gate || gate(bytes);
}
}  // namespace

void set_memory_gate(memory_gate gate) { s_memory_gate.store(gate, std::memory_order_release); }

// --- key index -----------------------------------------------------------------

uint64_t key_index::mix(uint64_t x) {
    // Every step can be undone modulo 2^64, so two different keys never mix to the same value;
    // collisions come only from cutting the result down to a table size.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Linear probing: the walk ends at the key or at the first empty slot. It relies on the table
// never being full, which the load limit in idx_set ensures.
int32_t key_index::idx_get(uint64_t key) const {
    if (!capacity_) return -1;
    for (size_t s = home(key, capacity_);; s = (s + 1) & (capacity_ - 1)) {
        const slot& e = slots_[s];
        if (e.position < 0) return -1;
        if (e.key == key) return e.position;
    }
}

bool key_index::grow() {
    // Starting at 512 and doubling keeps the capacity a power of two, which the "& (capacity - 1)"
    // wrap in every probe needs.
    const size_t cap = capacity_ ? capacity_ * 2 : 512;
    if (!memory_allowed(cap * sizeof(slot))) return false;
    std::unique_ptr<slot[]> fresh(new (std::nothrow) slot[cap]);
    if (!fresh) return false;
    // A slot is empty when its position is negative, not when its key is 0, so 0 can be stored
    // like any other key.
    for (size_t i = 0; i < cap; i++) fresh[i] = {0, -1};
    // Homes depend on the capacity, so each entry is placed afresh. The old table stays untouched
    // until the move below, so a failed growth leaves the index working.
    for (size_t i = 0; i < capacity_; i++) {
        const slot& e = slots_[i];
        if (e.position < 0) continue;
        size_t s = home(e.key, cap);
        while (fresh[s].position >= 0) s = (s + 1) & (cap - 1);
        fresh[s] = e;
    }
    slots_ = std::move(fresh);
    capacity_ = cap;
    return true;
}

bool key_index::idx_set(uint64_t key, int32_t position) {
    // Keeps the table at most half full: with 512 slots the 256th key still fits (2 * 255 + 2 =
    // 512), while a call with 256 keys held grows it to 1024 first. The test comes before the
    // lookup, so replacing a key in a half-full table can grow it too.
    if (capacity_ < 2 * used_ + 2 && !grow()) return false;
    size_t s = home(key, capacity_);
    while (slots_[s].position >= 0 && slots_[s].key != key) s = (s + 1) & (capacity_ - 1);
    if (slots_[s].position < 0) used_++;
    slots_[s] = {key, position};
    return true;
}

// Deletes without leaving a marker: later entries of the same run are shifted back into the hole,
// so that idx_get may still stop at the first empty slot.
bool key_index::idx_del(uint64_t key) {
    if (!capacity_) return false;
    const size_t mask = capacity_ - 1;
    size_t hole = home(key, capacity_);
    while (slots_[hole].position >= 0 && slots_[hole].key != key) hole = (hole + 1) & mask;
    if (slots_[hole].position < 0) return false;
    slots_[hole].position = -1;
    used_--;
    for (size_t s = (hole + 1) & mask; slots_[s].position >= 0; s = (s + 1) & mask) {
        // The entry stays when its home lies cyclically within (hole, s].
        const size_t h = home(slots_[s].key, capacity_);
        // The second form is for a run that wraps past the table's end. With 512 slots, hole 510
        // and s 1, an entry with home 511 stays, but one with home 510 moves, since a lookup
        // starting at 510 would stop at the hole.
        const bool stays = hole <= s ? (h > hole && h <= s) : (h > hole || h <= s);
        if (stays) continue;
        slots_[hole] = slots_[s];
        slots_[s].position = -1;
        hole = s;
    }
    return true;
}

// For walking the table by slot number, which is unrelated to list positions. False can mean an
// empty slot as well as one past the end, so it does not by itself end a walk.
bool key_index::slot_key(size_t slot, uint64_t* key) const {
    if (slot >= capacity_ || slots_[slot].position < 0) return false;
    *key = slots_[slot].key;
    return true;
}

// --- lists ---------------------------------------------------------------------

namespace {
// Appends to a list that grows by doubling from 256 entries; false when
// memory runs out.
template <typename T>
bool push(std::vector<T>& list, T&& e) {
    try {
        // The capacity is raised here rather than inside push_back so that the memory gate is
        // asked first, for the whole new block. Growth moves the entries, so the stores refer to
        // each other's entries by position, not by pointer.
        if (list.size() == list.capacity()) {
            const size_t n = list.empty() ? 256 : list.size() * 2;
            if (!memory_allowed(n * sizeof(T))) return false;
            list.reserve(n);
        }
        list.push_back(std::move(e));
        return true;
    } catch (const std::bad_alloc&) {
        // The list is unchanged after a failure; callers then take back the index entry they made
        // for it.
        return false;
    }
}

constexpr size_t k_chunk = size_t(4) << 20;
}  // namespace

byte_arena::~byte_arena() {
    for (const chunk& c : chunks_) munmap(c.base, c.size);
}

// Returns space for n bytes without claiming it: until take() is called, another call that fits
// gets the same address. Chunks never move, so earlier pointers survive new chunks.
uint8_t* byte_arena::room(size_t n) {
    if (at_ && size_ - used_ >= n) return at_ + used_;
    // Larger requests get a chunk of their own size rounded up to 4096 bytes: 5,000,000 becomes
    // 5,001,216. The new chunk becomes the current one, and the rest of the previous chunk is not
    // used again.
    const size_t size = n <= k_chunk ? k_chunk : (n + 4095) & ~size_t(4095);
    if (!memory_allowed(size)) return nullptr;
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    try {
        chunks_.push_back({base, size});
    } catch (const std::bad_alloc&) {
        munmap(base, size);
        return nullptr;
    }
    at_ = static_cast<uint8_t*>(base);
    used_ = 0;
    size_ = size;
    return at_;
}

uint8_t* byte_arena::copy(const void* data, size_t n) {
    // The extra byte holds a terminating zero. It also gives an empty block a real address, so
    // null means only that memory ran out.
    uint8_t* p = room(n + 1);
    if (!p) return nullptr;
    if (n) memcpy(p, data, n);
    p[n] = 0;
    take(n + 1);
    return p;
}

bool chains::has(uint64_t key, int32_t value) const {
    for (int32_t i = first.idx_get(key); i >= 0; i = list[size_t(i)].next)
        if (list[size_t(i)].value == value) return true;
    return false;
}

// Returns 1 when added, 0 when the pair is already there, -1 when memory runs out. All keys share
// one list: adding A:5, B:9, A:7 gives positions 0, 1, 2, with entry 0 linking to 2, and the index
// holds only each key's first position.
int chains::add(uint64_t key, int32_t value) {
    int32_t last = -1;
    for (int32_t i = first.idx_get(key); i >= 0; i = list[size_t(i)].next) {
        if (list[size_t(i)].value == value) return 0;
        last = i;
    }
    const int32_t at = int32_t(list.size());
    if (last < 0 && !first.idx_set(key, at)) return -1;
    if (!push(list, chain_entry{key, value, -1})) {
        if (last < 0) first.idx_del(key);
        return -1;
    }
    // Linked only once the entry exists, so a failed push never leaves a link past the list's end.
    if (last >= 0) list[size_t(last)].next = at;
    return 1;
}

// Stops at capacity, so a count equal to it does not tell whether more values follow.
int chains::get(uint64_t key, int32_t* out, int capacity) const {
    if (!out || capacity <= 0) return 0;
    int n = 0;
    for (int32_t i = first.idx_get(key); i >= 0 && n < capacity; i = list[size_t(i)].next)
        out[n++] = list[size_t(i)].value;
    return n;
}

int program_store::add_source(uint64_t hash, const char* text, uint32_t length) {
    if (source_index.idx_get(hash) >= 0) return 0;
    uint8_t* at = texts.room(size_t(length) + 1);
    if (!at) return -1;
    memcpy(at, text, length);
    at[length] = 0;
    // Nothing has been taken from the arena yet, so adopt_source's own call to room() gets this
    // same address.
    return adopt_source(hash, length);
}

// Precondition: the text and its final zero already lie where texts.room(length + 1) points, with
// no other use of the arena in between. Returns 1 when taken in, 0 when the hash is known, -1
// without memory.
int program_store::adopt_source(uint64_t hash, uint32_t length) {
    if (source_index.idx_get(hash) >= 0) return 0;
    const char* text = reinterpret_cast<const char*>(texts.room(size_t(length) + 1));
    if (!text) return -1;
    if (!source_index.idx_set(hash, int32_t(sources.size()))) return -1;
    if (!push(sources, source_entry{hash, length, text})) {
        source_index.idx_del(hash);
        return -1;
    }
    // Claimed last: after a duplicate or a failure the space stays free and the next text
    // overwrites it.
    texts.take(size_t(length) + 1);
    return 1;
}

// The vertex and fragment arguments are positions in sources. The first program recorded under a
// key wins; a repeat returns 0 and changes nothing.
int program_store::add_program(uint64_t key, int32_t vertex, int32_t fragment) {
    if (program_index.idx_get(key) >= 0) return 0;
    if (!program_index.idx_set(key, int32_t(programs.size()))) return -1;
    if (!push(programs, program_entry{key, vertex, fragment})) {
        program_index.idx_del(key);
        return -1;
    }
    return 1;
}

// The newest entry wins, unlike in the other stores. The old one goes first, so when memory runs
// out the key is left with no entry.
bool binary_store::put(const binary_entry& e) {
    forget(e.key);
    if (!index.idx_set(e.key, int32_t(list.size()))) return false;
    binary_entry copy = e;
    if (!push(list, std::move(copy))) {
        index.idx_del(e.key);
        return false;
    }
    return true;
}

// The last entry fills the gap, so positions in this list change with removals and should not be
// kept across them.
void binary_store::forget(uint64_t key) {
    const int32_t at = index.idx_get(key);
    if (at < 0) return;
    // Deleting before the idx_set below frees one place, which is what keeps that call under the
    // growth limit.
    index.idx_del(key);
    const size_t last = list.size() - 1;
    // Without this test, removing the last entry would put its key back into the index, pointing
    // past the list.
    if (size_t(at) != last) {
        list[size_t(at)] = list[last];
        index.idx_set(list[size_t(at)].key, at);  // replaces: no growth, cannot fail
    }
    list.pop_back();
}

// Returns 1 when added, 0 when the id is known (the first bytes stay), -1 when memory runs out.
// The bytes are copied, so the caller's buffer may go away.
int state_store::add_vertex(uint32_t id, int32_t kind, const uint8_t* bytes, uint32_t n) {
    if (vertex_index.idx_get(id) >= 0) return 0;
    const uint8_t* copy = this->bytes.copy(bytes, n);
    if (!copy) return -1;
    if (!vertex_index.idx_set(id, int32_t(vertices.size()))) return -1;
    if (!push(vertices, vertex_entry{id, n, kind, copy})) {
        vertex_index.idx_del(id);
        return -1;
    }
    return 1;
}

// Works like add_vertex; the vertex id is stored without a lookup, so a pixel state may come
// before its vertex state.
int state_store::add_pixel(uint32_t id, uint32_t vertex_id, const uint8_t* bytes, uint32_t n) {
    if (pixel_index.idx_get(id) >= 0) return 0;
    const uint8_t* copy = this->bytes.copy(bytes, n);
    if (!copy) return -1;
    if (!pixel_index.idx_set(id, int32_t(pixels.size()))) return -1;
    if (!push(pixels, pixel_entry{id, vertex_id, n, copy})) {
        pixel_index.idx_del(id);
        return -1;
    }
    return 1;
}

// --- readers -------------------------------------------------------------------

namespace {
// Buffered reads from a descriptor's start, telling a short file from a
// failed read.
class fd_reader {
public:
    explicit fd_reader(int fd) : fd_(fd) {}
    uint64_t offset() const { return offset_; }
    // 1 read whole, 0 the file ends first, -1 a read failed.
    int get(void* out, size_t n) {
        uint8_t* dst = static_cast<uint8_t*>(out);
        while (n) {
            // Only with an empty buffer, as buffered bytes come first in the file. One read may
            // return less than asked, so the loop goes on until n is 0.
            if (at_ == end_ && n >= sizeof buf_) {
                // Large parts go straight to their place.
                const ssize_t r = read_at(dst, n);
                if (r <= 0) return r < 0 ? -1 : 0;
                offset_ += uint64_t(r);
                dst += r;
                n -= size_t(r);
                continue;
            }
            // fill() fails both at the file's end and on an error; failed_ tells which. Part of
            // the request may be consumed by then, so readers note the offset before each record.
            if (at_ == end_ && !fill()) return failed_ ? -1 : 0;
            const size_t take = std::min(n, end_ - at_);
            memcpy(dst, buf_ + at_, take);
            at_ += take;
            offset_ += take;
            dst += take;
            n -= take;
        }
        return 1;
    }
    // Moves on without reading and does not notice the file's end. With 100 bytes buffered,
    // skipping 1000 moves the file position by 900 and the offset by 1000.
    void skip(uint64_t n) {
        const size_t held = end_ - at_;
        if (n <= held) {
            at_ += size_t(n);
        } else {
            file_at_ += n - held;
            at_ = end_ = 0;
        }
        offset_ += n;
    }

private:
    ssize_t read_at(void* dst, size_t n) {
        ssize_t r;
        do {
            // pread leaves the descriptor's own position alone, so reading starts at byte 0
            // whatever was done with the descriptor before.
            r = pread(fd_, dst, n, off_t(file_at_));
        } while (r < 0 && errno == EINTR);
        if (r < 0) failed_ = true;
        if (r > 0) file_at_ += uint64_t(r);
        return r;
    }
    bool fill() {
        const ssize_t r = read_at(buf_, sizeof buf_);
        if (r <= 0) return false;
        at_ = 0;
        end_ = size_t(r);
        return true;
    }
    int fd_;
    // offset_ is what the caller has consumed, file_at_ where the next pread starts; they differ
    // by the bytes still buffered.
    uint64_t offset_ = 0, file_at_ = 0;
    size_t at_ = 0, end_ = 0;
    bool failed_ = false;
    uint8_t buf_[1 << 16];
};

// A stop for damage, or for a failed read (r < 0).
read_result stop(uint64_t good, int r) { return {good, r < 0}; }
}  // namespace

read_result read_programs(int fd, program_store& store) {
    std::unique_ptr<fd_reader> in(new (std::nothrow) fd_reader(fd));
    // Reported as a failed read, not as damage at offset 0, which would have the whole file cut.
    if (!in) return {0, true};
    for (;;) {
        const uint64_t good = in->offset();
        uint8_t head[28];
        int r = in->get(head, 4);
        // The normal end also leaves here: good then equals the file size and nothing is cut. One
        // to three stray bytes end the same way, with good before them.
        if (r <= 0) return stop(good, r);
        const uint32_t m = get32(head);
        if (m == k_vns1) {
            if ((r = in->get(head + 4, 12)) <= 0) return stop(good, r);
            const uint64_t hash = get64(head + 4);
            const uint32_t length = get32(head + 12);
            // Checked before asking for room, so a damaged length cannot demand a huge block.
            if (length > k_text_max) return {good, false};
            // Read into the store's own memory: a text taken in is not
            // copied again.
            char* text = reinterpret_cast<char*>(store.texts.room(size_t(length) + 1));
            if (!text) return {good, true};
            if ((r = in->get(text, length)) <= 0) return stop(good, r);
            text[length] = 0;
            if (text_hash(text, nullptr) != hash) return {good, false};
            if (store.adopt_source(hash, length) < 0) return {good, true};
        } else if (m == k_vnp1) {
            if ((r = in->get(head + 4, 24)) <= 0) return stop(good, r);
            const uint64_t key = get64(head + 4);
            const int32_t v = store.source_index.idx_get(get64(head + 12));
            const int32_t f = store.source_index.idx_get(get64(head + 20));
            // Programs name their texts by hash, and both must stand earlier in the file; a writer
            // has to append the texts before the program.
            if (v < 0 || f < 0) return {good, false};
            if (store.add_program(key, v, f) < 0) return {good, true};
        } else {
            return {good, false};
        }
    }
}

read_result read_recipes(int fd, chains& recipes) {
    fd_reader in(fd);
    for (;;) {
        const uint64_t good = in.offset();
        uint8_t rec[16];
        const int r = in.get(rec, sizeof rec);
        // Records are 16 bytes: a 40-byte file yields two, and good stays at 32, before the 8
        // bytes left over.
        if (r <= 0) return stop(good, r);
        if (get32(rec) != k_vnr1) return {good, false};
        if (recipes.add(get64(rec + 4), int32_t(get32(rec + 12))) < 0) return {good, true};
    }
}

// Blobs are not loaded; only their place in the file is kept. Records replay in file order, so a
// later one replaces or drops an earlier one with the same key.
read_result read_binaries(int fd, uint64_t size, binary_store& store) {
    fd_reader in(fd);
    for (;;) {
        const uint64_t good = in.offset();
        uint8_t rec[28];
        int r = in.get(rec, 4);
        if (r <= 0) return stop(good, r);
        const uint32_t m = get32(rec);
        if (m == k_vnb2) {
            if ((r = in.get(rec + 4, 24)) <= 0) return stop(good, r);
            binary_entry e{get64(rec + 4), get64(rec + 20), int32_t(get32(rec + 12)), get32(rec + 16), good + 28};
            // skip() would run past the end unnoticed, so the blob must fit the size here: a
            // record at 100 with length 50 has its blob at 128 and needs a file of at least 178
            // bytes.
            if (e.length < 1 || e.length > k_blob_max || e.offset + e.length > size) return {good, false};
            in.skip(e.length);
            if (!store.put(e)) return {good, true};
        } else if (m == k_vnbx) {
            if ((r = in.get(rec + 4, 8)) <= 0) return stop(good, r);
            store.forget(get64(rec + 4));
        } else {
            return {good, false};
        }
    }
}

// Returns how many bytes form whole, accepted records. A result below n means damage or a cut
// tail, unless no_memory was set.
size_t parse_states(const uint8_t* data, size_t n, state_store& store, bool* no_memory) {
    size_t at = 0;
    if (no_memory) *no_memory = false;
    while (n - at >= 4) {
        const uint8_t* p = data + at;
        const uint32_t m = get32(p);
        int added;
        if (m == k_vlb1) {
            if (n - at < 12) break;
            added = store.links.add(get32(p + 4), int32_t(get32(p + 8)));
            // A link refused for want of memory, like a state below, is no
            // damage: the file that holds it is left whole.
            if (added < 0) {
                if (no_memory) *no_memory = true;
                break;
            }
            at += 12;
            continue;
        }
        if (m != k_vvs1 && m != k_vps1) break;
        if (n - at < 16) break;
        const uint32_t length = get32(p + 12);
        // Compared by subtraction, so a huge length cannot overflow a sum. The test above ensures
        // 16 bytes remain: with 40 left, length may be at most 24.
        if (length > k_state_bytes_max || length > n - at - 16) break;
        if (m == k_vvs1)
            added = store.add_vertex(get32(p + 4), int32_t(get32(p + 8)), p + 16, length);
        else
            added = store.add_pixel(get32(p + 4), get32(p + 8), p + 16, length);
        if (added < 0) {
            if (no_memory) *no_memory = true;
            break;
        }
        at += 16 + length;
    }
    return at;
}

// --- opening a file ------------------------------------------------------------------

record_file::~record_file() {
    if (fd >= 0) close(fd);
}

// open_record_file also passes EISDIR and ENXIO itself, for a descriptor that opened but is not a
// regular file.
std::string open_failure(int error) {
    switch (error) {
    case ELOOP: return "it is a symbolic link";
    case EISDIR: return "it is a folder";
    case ENXIO: return "it is not a regular file";
    default: return strerror(error);
    }
}

// Returns a locked descriptor that the caller must close, or -1 with the reason in why. A
// read-only success fills why too, so test the result and not the text. The target keeps the
// records read even when a failed cut makes the result -1.
int open_record_file(int folder, const char* name, const std::string& path,
                     read_result (*reader)(int fd, uint64_t size, void* target), void* target, std::string* why,
                     bool* read_only, bool* cut) {
    *read_only = *cut = false;
    // Below the folder's descriptor, by name: a link there is not followed
    // (it could lead out of the save folder), a FIFO or device is not waited
    // on, a name that shares its file with another gets a file of its own.
    int fd = xbox_open_unshared(folder, name, O_RDWR | O_CREAT | O_APPEND, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        // A cache that cannot be written is still read.
        const int error = errno;
        fd = xbox_open_unshared(folder, name, O_RDONLY, 0);
        if (fd >= 0) {
            *read_only = true;
            *why = strerror(error);
        }
        // Puts the first error back, so a failure of both attempts is reported with the reason
        // writing was refused.
        errno = error;
    }
    if (fd < 0) {
        *why = open_failure(errno);
        return -1;
    }
    struct stat st;
    const bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        *why = !stated ? strerror(errno) : open_failure(S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
        close(fd);
        return -1;
    }
    // Another run on the same save folder would interleave its records with
    // ours, and each would cut the other's half-written tail; a run that
    // only reads waits for no writer's tail.
    if (flock(fd, (*read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        *why = errno == EWOULDBLOCK ? "in use" : strerror(errno);
        close(fd);
        return -1;
    }
    const uint64_t size = uint64_t(st.st_size);
    if (size == 0) return fd;
    const read_result r = reader(fd, size, target);
    if (r.failed)
        fprintf(stderr, "  [SHADERS] %s could not be read whole -- its records are left for a later run\n",
                path.c_str());
    // Only damage is cut: a read that failed for another reason leaves the
    // file for a later run to read whole.
    if (!r.failed && r.good < size) {
        *cut = true;
        fprintf(stderr, "  [SHADERS] %s: %ld damaged bytes at the end dropped\n", path.c_str(), long(size - r.good));
        if (!*read_only && ftruncate(fd, off_t(r.good)) != 0) {
            *why = strerror(errno);
            close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace nv2a_sc
