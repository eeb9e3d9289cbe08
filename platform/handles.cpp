// Handle objects: allocation, the registry of live objects, reference
// counting, closing and duplication, file objects, and the calling thread's
// own object and id.
#include "platform/handles.h"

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
w32_object* g_obj_set[k_registry_slots];

// The registry's lock, split so that lookups do not serialise: a lookup
// takes only its own thread's shard, a change takes every shard (in index
// order). Threads get shards in turn, so a few threads looking up handles
// at once each have a lock, and a cache line, of their own.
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

// The slot holding p, or -1. Caller holds the registry.
int find_slot_locked(const void* p) {
    uint32_t s = home_slot(p);
    for (uint32_t i = 0; i < k_registry_slots; ++i, s = (s + 1) & k_registry_mask) {
        if (g_obj_set[s] == p) return static_cast<int>(s);
        if (g_obj_set[s] == nullptr) return -1;
    }
    return -1;
}

// The first slot on p's probe path that is empty or holds p; false when
// every slot holds another object. Caller holds the registry for writing.
bool insert_locked(w32_object* p) {
    uint32_t s = home_slot(p);
    for (uint32_t i = 0; i < k_registry_slots; ++i, s = (s + 1) & k_registry_mask) {
        if (g_obj_set[s] == nullptr || g_obj_set[s] == p) {
            g_obj_set[s] = p;
            return true;
        }
    }
    return false;
}

// Empties slot `hole` and moves back every later entry of its cluster that
// may live there, so that no entry ends up behind an empty slot on its probe
// path. Caller holds the registry for writing.
void remove_slot_locked(uint32_t hole) {
    g_obj_set[hole] = nullptr;
    for (uint32_t j = (hole + 1) & k_registry_mask; g_obj_set[j] != nullptr; j = (j + 1) & k_registry_mask) {
        uint32_t displacement = (j - home_slot(g_obj_set[j])) & k_registry_mask;
        uint32_t gap = (j - hole) & k_registry_mask;
        if (displacement >= gap) {
            g_obj_set[hole] = g_obj_set[j];
            g_obj_set[j] = nullptr;
            hole = j;
        }
    }
}

// Frees an object that nobody references and that has no handle left.
void destroy(w32_object* o) {
    if (o->handles.load(std::memory_order_relaxed) > 0) {
        // Made by obj_alloc and released without a close (or a reference
        // dropped twice): the registry must not keep a pointer to freed
        // memory.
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
    delete o;
}

// A new object with one reference and no handle, not registered.
w32_object* make_object(uint32_t kind) {
    w32_object* o = new (std::nothrow) w32_object{};
    if (o == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    o->kind = kind;
    o->refs.store(1, std::memory_order_relaxed);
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
    if (!made) {
        // Destroying a zero-filled primitive that was never initialised is
        // harmless with this C library.
        destroy(o);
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
    o->handles.store(1, std::memory_order_relaxed);  // its one reference is theirs
    bool registered;
    {
        registry_writer w;
        registered = insert_locked(o);
    }
    if (!registered) {
        // An object no handle operation could find is of no use to anyone.
        o->handles.store(0, std::memory_order_relaxed);
        destroy(o);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return o;
}

w32_object* obj_get(HANDLE handle) {
    if (is_pseudo(handle)) return nullptr;
    registry_reader r;
    int s = find_slot_locked(handle);
    if (s < 0) return nullptr;
    // Registered, so its handles hold a reference and it cannot be freed
    // while the registry is held.
    w32_object* o = g_obj_set[s];
    o->refs.fetch_add(1, std::memory_order_relaxed);
    return o;
}

w32_object* obj_get_kind(HANDLE handle, uint32_t kind) {
    w32_object* o = obj_get(handle);
    if (o != nullptr && o->kind != kind) {
        obj_release(o);
        return nullptr;
    }
    return o;
}

void obj_add_ref(w32_object* object) { object->refs.fetch_add(1, std::memory_order_relaxed); }

void obj_release(w32_object* object) {
    if (object == nullptr) return;
    // Exactly one caller sees the count reach 0. Below 0 means someone
    // dropped a reference they did not hold; the object is already gone.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    destroy(object);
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
        object->refs.fetch_add(1, std::memory_order_relaxed);  // the handles' reference
    }
    object->handles.fetch_add(1, std::memory_order_relaxed);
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
        if (s >= 0 && close_locked(g_obj_set[s], s)) last = static_cast<w32_object*>(handle);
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
    if (!close_source) g_obj_set[s]->handles.fetch_add(1, std::memory_order_relaxed);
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
