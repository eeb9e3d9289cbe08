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
pthread_mutex_t g_obj_set_lock = PTHREAD_MUTEX_INITIALIZER;
w32_object* g_obj_set[k_registry_slots];

std::atomic<uint32_t> s_next_tid{0};

thread_local uint32_t t_tid = 0;

uint32_t home_slot(const void* p) {
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    uint64_t h = ((v >> 4) ^ (v >> 21)) * 0x9E3779B1ull;
    h ^= h >> 13;
    return static_cast<uint32_t>(h & k_registry_mask);
}

bool is_pseudo(HANDLE h) {
    return h == nullptr || h == INVALID_HANDLE_VALUE || h == W32_CURRENT_THREAD;
}

// The slot holding p, or -1. Caller holds g_obj_set_lock.
int find_slot_locked(const void* p) {
    uint32_t s = home_slot(p);
    for (uint32_t i = 0; i < k_registry_slots; ++i, s = (s + 1) & k_registry_mask) {
        if (g_obj_set[s] == p) return static_cast<int>(s);
        if (g_obj_set[s] == nullptr) return -1;
    }
    return -1;
}

// Empties slot `hole` and moves back every later entry of its cluster that
// may live there, so that no entry ends up behind an empty slot on its probe
// path. Caller holds g_obj_set_lock.
void remove_slot_locked(uint32_t hole) {
    g_obj_set[hole] = nullptr;
    for (uint32_t j = (hole + 1) & k_registry_mask; g_obj_set[j] != nullptr;
         j = (j + 1) & k_registry_mask) {
        uint32_t displacement = (j - home_slot(g_obj_set[j])) & k_registry_mask;
        uint32_t gap = (j - hole) & k_registry_mask;
        if (displacement >= gap) {
            g_obj_set[hole] = g_obj_set[j];
            g_obj_set[j] = nullptr;
            hole = j;
        }
    }
}

void unregister(w32_object* o) {
    pthread_mutex_lock(&g_obj_set_lock);
    int s = find_slot_locked(o);
    if (s >= 0) remove_slot_locked(static_cast<uint32_t>(s));
    pthread_mutex_unlock(&g_obj_set_lock);
}

// Frees an object that is no longer registered and that nobody references.
void destroy(w32_object* o) {
    if ((o->kind == W32_FILE_MAPPING || o->kind == W32_FILE) && o->fd >= 0) close(o->fd);
    if (o->kind == W32_FILE) free(o->path);
    pthread_cond_destroy(&o->park_cond);
    pthread_cond_destroy(&o->resume_cond);
    pthread_cond_destroy(&o->state_cond);
    pthread_mutex_destroy(&o->lock);
    delete o;
}

// Takes one reference unless the count already reached 0: a dying object is
// never brought back. Caller holds g_obj_set_lock, which keeps o from being
// freed meanwhile.
bool try_ref_locked(w32_object* o) {
    int32_t r = o->refs.load(std::memory_order_relaxed);
    while (r > 0) {
        if (o->refs.compare_exchange_weak(r, r + 1, std::memory_order_relaxed)) return true;
    }
    return false;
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
        pthread_mutex_lock(&o->lock);
        o->ended = 1;
        o->signalled = 1;
        pthread_cond_broadcast(&o->state_cond);
        pthread_mutex_unlock(&o->lock);
        obj_release(o);
    }
};
thread_local self_object_keeper t_self_keeper;

}  // namespace

constinit thread_local w32_object* t_self_obj = nullptr;

w32_object* obj_alloc(uint32_t kind) {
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

    bool registered = false;
    pthread_mutex_lock(&g_obj_set_lock);
    uint32_t s = home_slot(o);
    for (uint32_t i = 0; i < k_registry_slots; ++i, s = (s + 1) & k_registry_mask) {
        if (g_obj_set[s] == nullptr || g_obj_set[s] == o) {
            g_obj_set[s] = o;
            registered = true;
            break;
        }
    }
    pthread_mutex_unlock(&g_obj_set_lock);
    if (!registered) {
        // An object no handle operation could find is of no use to anyone.
        destroy(o);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return o;
}

w32_object* obj_get(HANDLE handle) {
    if (is_pseudo(handle)) return nullptr;
    w32_object* found = nullptr;
    pthread_mutex_lock(&g_obj_set_lock);
    int s = find_slot_locked(handle);
    if (s >= 0 && try_ref_locked(g_obj_set[s])) found = g_obj_set[s];
    pthread_mutex_unlock(&g_obj_set_lock);
    return found;
}

w32_object* obj_get_kind(HANDLE handle, uint32_t kind) {
    w32_object* o = obj_get(handle);
    if (o != nullptr && o->kind != kind) {
        obj_release(o);
        return nullptr;
    }
    return o;
}

void obj_release(w32_object* object) {
    if (object == nullptr) return;
    // Exactly one caller sees the count reach 0. Below 0 means someone
    // dropped a reference they did not hold; the object is already gone.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    unregister(object);
    destroy(object);
}

BOOL CloseHandle(HANDLE handle) {
    if (is_pseudo(handle)) return 1;
    w32_object* dying = nullptr;
    pthread_mutex_lock(&g_obj_set_lock);
    int s = find_slot_locked(handle);
    if (s >= 0) {
        // The handle's reference is dropped under the registry lock, and
        // only while the count is above 0: two threads closing the last
        // handle at once free the object once, and a lookup in between
        // either took its reference first or finds nothing.
        w32_object* o = g_obj_set[s];
        int32_t r = o->refs.load(std::memory_order_relaxed);
        while (r > 0 &&
               !o->refs.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel)) {
        }
        if (r == 1) {
            remove_slot_locked(static_cast<uint32_t>(s));
            dying = o;
        }
    }
    pthread_mutex_unlock(&g_obj_set_lock);
    if (dying != nullptr) destroy(dying);
    return 1;
}

BOOL DuplicateHandle(HANDLE /*source_process*/, HANDLE source, HANDLE /*target_process*/,
                     HANDLE* out, DWORD /*access*/, BOOL /*inherit*/, DWORD options) {
    if (out == nullptr) return 0;
    // The pseudo values own no reference, so closing them as the source
    // closes nothing (as CloseHandle of them does nothing). In particular
    // the calling thread keeps its own reference when -2 is duplicated with
    // DUPLICATE_CLOSE_SOURCE; dropping it would leave the thread's own
    // object to die under the thread once the duplicate is closed.
    bool close_source = (options & DUPLICATE_CLOSE_SOURCE) != 0;
    if (source == W32_CURRENT_THREAD) {
        source = w32_self_object();
        if (source == nullptr) return 0;
        close_source = false;
    }
    if (source == nullptr || source == INVALID_HANDLE_VALUE) {
        *out = source;
        return 1;
    }
    // The lookup's reference becomes the duplicate's.
    w32_object* o = obj_get(source);
    if (o == nullptr) return 0;
    *out = o;
    if (close_source) obj_release(o);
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
        pthread_mutex_lock(&object->lock);
        t_tid = object->tid;
        pthread_mutex_unlock(&object->lock);
    }
}

w32_object* w32_self_object() {
    if (t_self_obj != nullptr) return t_self_obj;
    w32_object* o = obj_alloc(W32_THREAD);
    if (o == nullptr) return nullptr;
    pthread_mutex_lock(&o->lock);
    o->host_thread = pthread_self();
    o->tid = w32_current_tid();
    pthread_mutex_unlock(&o->lock);
    t_self_obj = o;
    t_self_keeper.made = o;
    return o;
}

HANDLE w32_open_handle(int fd, const char* host_path) {
    w32_object* o = obj_alloc(W32_FILE);
    if (o == nullptr) return nullptr;
    char* copy = nullptr;
    if (host_path != nullptr) {
        copy = strdup(host_path);
        if (copy == nullptr) {
            obj_release(o);  // owns no descriptor yet
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    pthread_mutex_lock(&o->lock);
    o->fd = fd;
    o->path = copy;
    pthread_mutex_unlock(&o->lock);
    return o;
}

int w32_handle_fd(HANDLE handle) {
    w32_object* o = obj_get_kind(handle, W32_FILE);
    if (o == nullptr) return -1;
    pthread_mutex_lock(&o->lock);
    int fd = o->fd;
    pthread_mutex_unlock(&o->lock);
    obj_release(o);
    return fd;
}

const char* w32_handle_path(HANDLE handle) {
    w32_object* o = obj_get_kind(handle, W32_FILE);
    if (o == nullptr) return nullptr;
    pthread_mutex_lock(&o->lock);
    const char* path = o->path;
    pthread_mutex_unlock(&o->lock);
    obj_release(o);
    return path;
}
