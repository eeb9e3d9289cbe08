// Handle objects: allocation, the registry of live objects, reference
// counting, closing and duplication, file objects, and the calling thread's
// own object and id.
#include "platform/handles.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

constexpr uint32_t k_registry_slots = 8192;
constexpr uint32_t k_registry_mask = k_registry_slots - 1;

// Every registered object, open addressing with linear probing. Entries
// leave by backward-shift deletion, so there are no markers: a lookup stops
// at the first empty slot and still finds every entry behind a removed one.
// Changes are made under the registry's lock; lookups read the slots
// without it first (an entry moving back while such a read passes may be
// missed, never found where it is not: a miss looks again under the lock).
std::atomic<w32_object*> g_obj_set[k_registry_slots];

// The registry's lock, split so that the lookups that take it do not
// serialise: a lookup takes only its own thread's shard, a change takes
// every shard (in index order). Threads get shards in turn, so a few
// threads looking up handles at once each have a lock, and a cache line,
// of their own.
constexpr uint32_t k_registry_shards = 16;
struct alignas(64) registry_shard {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};
registry_shard g_obj_set_lock[k_registry_shards];
std::atomic<uint32_t> s_next_shard{0};
thread_local uint32_t t_shard = k_registry_shards;  // not given yet

registry_shard& own_shard() {
    if (t_shard == k_registry_shards)
        t_shard = s_next_shard.fetch_add(1, std::memory_order_relaxed) % k_registry_shards;
    return g_obj_set_lock[t_shard];
}

// Lookups read the registry; insertions, removals and handle counts change
// it.
struct registry_reader : w32_lock_guard {
    registry_reader() : w32_lock_guard(&own_shard().lock) {}
};
struct registry_writer {
    registry_writer() {
        for (registry_shard& s : g_obj_set_lock) pthread_mutex_lock(&s.lock);
    }
    ~registry_writer() {
        for (uint32_t i = k_registry_shards; i > 0; --i) pthread_mutex_unlock(&g_obj_set_lock[i - 1].lock);
    }
    registry_writer(const registry_writer&) = delete;
    registry_writer& operator=(const registry_writer&) = delete;
};

std::atomic<uint32_t> s_next_tid{0};

thread_local uint32_t t_tid = 0;

uint32_t home_slot(const void* p) {
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    uint64_t h = ((v >> 4) ^ (v >> 21)) * 0x9E3779B1ull;
    h ^= h >> 13;
    return static_cast<uint32_t>(h & k_registry_mask);
}

bool is_pseudo(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE || h == W32_CURRENT_THREAD; }

constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

// The slot holding p, or -1. Caller holds the registry.
int find_slot_locked(const void* p) {
    uint32_t s = home_slot(p);
    for (uint32_t i = 0; i < k_registry_slots; ++i, s = (s + 1) & k_registry_mask) {
        const w32_object* held = g_obj_set[s].load(relaxed);
        if (held == p) return static_cast<int>(s);
        if (held == nullptr) return -1;
    }
    return -1;
}

// Whether p is in a slot, read without the registry's lock; false may be
// wrong while the registry changes (see g_obj_set).
bool seen_unlocked(const void* p) {
    uint32_t s = home_slot(p);
    for (uint32_t i = 0; i < k_registry_slots; ++i, s = (s + 1) & k_registry_mask) {
        const w32_object* held = g_obj_set[s].load(acquire);
        if (held == p) return true;
        if (held == nullptr) return false;
    }
    return false;
}

// The first slot on p's probe path that is empty or holds p; false when
// every slot holds another object. Caller holds the registry for writing.
bool insert_locked(w32_object* p) {
    uint32_t s = home_slot(p);
    for (uint32_t i = 0; i < k_registry_slots; ++i, s = (s + 1) & k_registry_mask) {
        const w32_object* held = g_obj_set[s].load(relaxed);
        if (held == nullptr || held == p) {
            g_obj_set[s].store(p, release);
            return true;
        }
    }
    return false;
}

// Empties slot `hole` and moves back every later entry of its cluster that
// may live there, so that no entry ends up behind an empty slot on its probe
// path. Each entry is written to its new slot before it leaves its old one.
// Caller holds the registry for writing.
void remove_slot_locked(uint32_t hole) {
    g_obj_set[hole].store(nullptr, relaxed);
    for (uint32_t j = (hole + 1) & k_registry_mask;; j = (j + 1) & k_registry_mask) {
        w32_object* entry = g_obj_set[j].load(relaxed);
        if (entry == nullptr) break;
        uint32_t displacement = (j - home_slot(entry)) & k_registry_mask;
        uint32_t gap = (j - hole) & k_registry_mask;
        if (displacement >= gap) {
            g_obj_set[hole].store(entry, release);
            g_obj_set[j].store(nullptr, relaxed);
            hole = j;
        }
    }
}

// The count of a record in the pool, less the lookups that met it there.
constexpr int32_t k_pooled = INT32_MIN / 2;

// Free records, for the next objects made.
pthread_mutex_t s_pool_lock = PTHREAD_MUTEX_INITIALIZER;
w32_object* s_pool = nullptr;

// Ends an object whose count fell to 0 and that nobody can revive (the
// count is k_pooled): what it owns is closed and its record goes to the
// pool.
void destroy(w32_object* o) {
    if (o->handles.load(relaxed) > 0) {
        // Made by obj_alloc and released without a close (or a reference
        // dropped twice): the registry must not keep a freed object.
        registry_writer w;
        int s = find_slot_locked(o);
        if (s >= 0) remove_slot_locked(static_cast<uint32_t>(s));
    }
    if ((o->kind == W32_FILE_MAPPING || o->kind == W32_FILE) && o->fd >= 0) close(o->fd);
    if (o->kind == W32_FILE) free(o->path);
    pthread_cond_destroy(&o->park_cond);
    pthread_cond_destroy(&o->resume_cond);
    pthread_cond_destroy(&o->state_cond);
    pthread_mutex_destroy(&o->lock);
    w32_lock_guard l(&s_pool_lock);
    o->pool_next = s_pool;
    s_pool = o;
}

// A record: one from the pool, every field but the count zeroed (lookups
// that met it in the pool may still change the count), or a new one; its
// count still to be set.
w32_object* take_record(bool* from_pool) {
    {
        w32_lock_guard l(&s_pool_lock);
        if (w32_object* o = s_pool) {
            s_pool = o->pool_next;
            *from_pool = true;
            char* bytes = reinterpret_cast<char*>(o);
            const size_t count_at = offsetof(w32_object, refs), after = count_at + sizeof o->refs;
            memset(static_cast<void*>(bytes), 0, count_at);
            memset(static_cast<void*>(bytes + after), 0, sizeof(w32_object) - after);
            return o;
        }
    }
    *from_pool = false;
    return new (std::nothrow) w32_object{};
}

// Gives back a reference taken by a lookup that will not keep it.
void drop_lookup_reference(w32_object* o);

// A reference on a record found in the registry: false when its object has
// been freed (the record may be in the pool already, or serve another
// object by now: the caller checks what it found).
bool take_reference(w32_object* o) {
    if (o->refs.fetch_add(1, acquire) > 0) return true;
    drop_lookup_reference(o);
    return false;
}

// A new object with one reference and no handle, not registered.
w32_object* make_object(uint32_t kind) {
    bool from_pool = false;
    w32_object* o = take_record(&from_pool);
    if (o == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    o->kind = kind;
    // Descriptor 0 is a real descriptor; an object that owns none says -1,
    // so that releasing a half-made mapping or file closes nothing.
    if (kind == W32_FILE_MAPPING || kind == W32_FILE) o->fd = -1;
    // Timed waits on the conditions use CLOCK_MONOTONIC deadlines, so that
    // a change of the wall clock neither shortens nor stretches them.
    pthread_condattr_t monotonic;
    bool made = pthread_condattr_init(&monotonic) == 0;
    made = made && pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC) == 0;
    made = made && pthread_mutex_init(&o->lock, nullptr) == 0;
    made = made && pthread_cond_init(&o->state_cond, &monotonic) == 0;
    made = made && pthread_cond_init(&o->resume_cond, &monotonic) == 0;
    made = made && pthread_cond_init(&o->park_cond, &monotonic) == 0;
    pthread_condattr_destroy(&monotonic);
    // The one reference, made last: a lookup that meets the record from now
    // on sees an object that is whole. A record from the pool keeps what
    // lookups that met it there added; they take it back.
    if (from_pool)
        o->refs.fetch_sub(k_pooled - 1, release);
    else
        o->refs.store(1, release);
    if (!made) {
        // Destroying a zero-filled primitive that was never initialised is
        // harmless with this C library.
        obj_release(o);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return o;
}

// Ends the thread's own object when a thread whose object was made on demand
// ends: the object is signalled like any thread object that ends, and the
// thread's reference is dropped.
struct self_object_keeper {
    w32_object* made = nullptr;
    ~self_object_keeper() {
        w32_object* o = made;
        if (o == nullptr) return;
        made = nullptr;
        if (t_self_obj == o) t_self_obj = nullptr;
        {
            w32_lock_guard l(&o->lock);
            o->ended = 1;
            o->signalled = 1;
            o->host_thread = pthread_t{};
            pthread_cond_broadcast(&o->state_cond);
        }
        obj_release(o);
    }
};
thread_local self_object_keeper t_self_keeper;

}  // namespace

constinit thread_local w32_object* t_self_obj = nullptr;

w32_object* obj_alloc(uint32_t kind) {
    w32_object* o = make_object(kind);
    if (o == nullptr) return nullptr;
    bool registered;
    {
        registry_writer w;
        registered = insert_locked(o);
        // Its one reference is its handle's. Counted once it is in a slot:
        // a lookup without the lock that finds a slot and a handle has found
        // a registered object.
        if (registered) o->handles.store(1, release);
    }
    if (!registered) {
        // An object no handle operation could find is of no use to anyone.
        obj_release(o);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return o;
}

namespace {

void drop_lookup_reference(w32_object* o) { obj_release(o); }

}  // namespace

w32_object* obj_get(HANDLE handle) {
    if (is_pseudo(handle)) return nullptr;
    // Without the lock: a record in the registry, a reference on it, and
    // then the check that it still has a handle (the record may have been
    // closed, freed and made into another object since the slot was read;
    // the one it holds now is the handle's only while it has a handle).
    w32_object* o = static_cast<w32_object*>(handle);
    if (seen_unlocked(handle) && take_reference(o)) {
        if (o->handles.load(acquire) > 0) return o;
        obj_release(o);
    }
    // Not found that way: the registry may have been changing; under the
    // lock the answer is sure.
    registry_reader r;
    if (find_slot_locked(handle) < 0) return nullptr;
    // Registered: its handles hold a reference, unless it is being freed
    // after a reference dropped twice.
    return take_reference(o) ? o : nullptr;
}

w32_object* obj_get_kind(HANDLE handle, uint32_t kind) {
    w32_object* o = obj_get(handle);
    if (o != nullptr && o->kind != kind) {
        obj_release(o);
        return nullptr;
    }
    return o;
}

void obj_add_ref(w32_object* object) { object->refs.fetch_add(1, relaxed); }

void obj_release(w32_object* object) {
    if (object == nullptr) return;
    // Below 0 means someone dropped a reference they did not hold (or a
    // lookup gives back what it added to a pooled record).
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // At 0 a lookup may still add its reference and take it back; the one
    // that leaves 0 behind moves it to k_pooled, and only one can.
    int32_t zero = 0;
    if (object->refs.compare_exchange_strong(zero, k_pooled, std::memory_order_acq_rel, relaxed)) destroy(object);
}

namespace {

// Drops one handle of the object in slot s (-1: look it up); true when that
// was its last, which took it out of the registry. Caller holds the
// registry for writing.
bool close_locked(w32_object* o, int s) {
    if (s < 0) s = find_slot_locked(o);
    if (s < 0) return false;
    if (o->handles.fetch_sub(1, std::memory_order_relaxed) != 1) return false;
    remove_slot_locked(static_cast<uint32_t>(s));
    return true;
}

}  // namespace

void obj_close(w32_object* object) {
    bool last;
    {
        registry_writer w;
        last = close_locked(object, -1);
    }
    if (last) obj_release(object);  // the handles' reference
}

bool obj_add_handle(w32_object* object) {
    registry_writer w;
    if (object->handles.load(std::memory_order_relaxed) == 0) {
        if (!insert_locked(object)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        object->refs.fetch_add(1, relaxed);  // the handles' reference
    }
    object->handles.fetch_add(1, release);
    return true;
}

BOOL CloseHandle(HANDLE handle) {
    if (is_pseudo(handle)) return 1;
    w32_object* last = nullptr;
    {
        // Looked up and counted down in one step: two threads closing the
        // last handle at once free the object once, and a lookup in between
        // either took its reference first or finds nothing.
        registry_writer w;
        int s = find_slot_locked(handle);
        if (s >= 0 && close_locked(g_obj_set[s].load(relaxed), s)) last = static_cast<w32_object*>(handle);
    }
    if (last != nullptr) obj_release(last);  // the handles' reference
    return 1;
}

BOOL DuplicateHandle(HANDLE /*source_process*/, HANDLE source, HANDLE /*target_process*/, HANDLE* out, DWORD /*access*/,
                     BOOL /*inherit*/, DWORD options) {
    if (out == nullptr) return 0;
    if (source == nullptr || source == INVALID_HANDLE_VALUE) {
        *out = source;
        return 1;
    }
    // The pseudo value -2 holds no handle, so closing it as the source
    // closes nothing (as CloseHandle of it does nothing): the duplicate is
    // a new handle of the thread's own object.
    if (source == W32_CURRENT_THREAD) {
        w32_object* self = w32_self_object();
        if (self == nullptr || !obj_add_handle(self)) return 0;
        *out = self;
        return 1;
    }
    // A real source closed by the duplication is the duplicate itself.
    bool close_source = (options & DUPLICATE_CLOSE_SOURCE) != 0;
    registry_writer w;
    int s = find_slot_locked(source);
    if (s < 0) return 0;
    if (!close_source) g_obj_set[s].load(relaxed)->handles.fetch_add(1, relaxed);
    *out = source;
    return 1;
}

uint32_t w32_next_tid() { return s_next_tid.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t w32_current_tid() {
    if (t_tid == 0) t_tid = w32_next_tid();
    return t_tid;
}

w32_object* w32_peek_self_object() { return t_self_obj; }

void w32_set_self_object(w32_object* object) {
    t_self_obj = object;
    if (object != nullptr) {
        w32_lock_guard l(&object->lock);
        t_tid = object->tid;
        object->sleeper = host_this_sleeper();
    }
}

w32_object* w32_self_object() {
    if (t_self_obj != nullptr) return t_self_obj;
    w32_object* o = make_object(W32_THREAD);
    if (o == nullptr) return nullptr;
    {
        w32_lock_guard l(&o->lock);
        o->host_thread = pthread_self();
        o->sleeper = host_this_sleeper();
        o->tid = w32_current_tid();
    }
    t_self_obj = o;
    t_self_keeper.made = o;
    return o;
}

HANDLE w32_open_handle(int fd, const char* host_path) {
    char* copy = nullptr;
    if (host_path != nullptr) {
        copy = strdup(host_path);
        if (copy == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    w32_object* o = obj_alloc(W32_FILE);
    if (o == nullptr) {
        free(copy);
        return nullptr;
    }
    w32_lock_guard l(&o->lock);
    o->fd = fd;
    o->path = copy;
    return o;
}

int w32_handle_fd(HANDLE handle) {
    w32_object* o = obj_get_kind(handle, W32_FILE);
    if (o == nullptr) return -1;
    int fd;
    {
        w32_lock_guard l(&o->lock);
        fd = o->fd;
    }
    obj_release(o);
    return fd;
}

const char* w32_handle_path(HANDLE handle) {
    w32_object* o = obj_get_kind(handle, W32_FILE);
    if (o == nullptr) return nullptr;
    const char* path;
    {
        w32_lock_guard l(&o->lock);
        path = o->path;
    }
    obj_release(o);
    return path;
}
