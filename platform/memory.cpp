// Host memory in Win32 form on mmap: reservations and what is placed in
// them, virtual memory, anonymous file mappings and their views, memory
// statistics, the process heap and aligned allocation.
#include "platform/memory.h"

#include "host/anon_memory.h"
#include "host/memory_info.h"
#include "host/switches.h"
#include "platform/handles.h"
#include "platform/memory_internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using lock_guard = w32_lock_guard;

constexpr int k_max_reserved = 8;
constexpr size_t k_max_views = 512;

// What a page of a reservation holds. Only merely reserved pages may be
// replaced by a placement at a fixed address.
enum page_state : uint8_t {
    k_page_reserved = 0,
    k_page_allocated = 1,  // VirtualAlloc, or pages made accessible in place
    k_page_view = 2,
};

struct reservation {
    uintptr_t base;
    size_t length;   // as asked for
    uintptr_t end;   // base + length rounded up to whole pages
    uint8_t* state;  // one page_state per page
};

// Ranges recorded by their start address (views, allocations), at most
// `capacity` of them (0: as many as memory allows).
class range_table {
public:
    explicit range_table(size_t capacity) : capacity_(capacity) {}

    // False when the table is full or no memory is left for the entry.
    bool record(uintptr_t a, size_t length) {
        if (capacity_ != 0 && entries_.size() >= capacity_) return false;
        try {
            entries_[a] = length;
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // The length recorded for a range that starts at a, taken out of the
    // table; false when there is none.
    bool take(uintptr_t a, size_t* length) {
        auto it = entries_.find(a);
        if (it == entries_.end()) return false;
        *length = it->second;
        entries_.erase(it);
        return true;
    }
    bool length_at(uintptr_t a, size_t* length) const {
        auto it = entries_.find(a);
        if (it == entries_.end()) return false;
        *length = it->second;
        return true;
    }
    // Drops the entries that start inside [s, e) and cuts short the one that
    // runs into it, so that no later release by a stale entry can reach
    // memory placed there afterwards.
    void forget(uintptr_t s, uintptr_t e) {
        auto first = entries_.lower_bound(s);
        if (first != entries_.begin()) {
            auto before = std::prev(first);
            if (before->second > s - before->first) before->second = s - before->first;
        }
        entries_.erase(first, entries_.lower_bound(e));
    }

private:
    std::map<uintptr_t, size_t> entries_;
    size_t capacity_;
};

// Entries are written before the count is raised, and never change after.
reservation g_reserved[k_max_reserved];
std::atomic<int> g_reserved_n{0};

// Guards the page states, the views and allocations tables, and every
// mapping change inside a reservation, so that checking pages and placing
// over them is one step.
pthread_mutex_t s_vm_lock = PTHREAD_MUTEX_INITIALIZER;

// Made at their first use, whenever that is, and kept for the process.
range_table& s_views() {
    static range_table* t = new range_table(k_max_views);
    return *t;
}
range_table& s_allocations() {
    static range_table* t = new range_table(0);
    return *t;
}

std::atomic<unsigned> s_anon_backends{W32_ANON_ALL};
std::atomic<uint32_t> s_anon_sequence{0};

char s_process_heap;

bool vm_debug() {
    static const bool on = switch_present("VLYN_DBG");
    return on;
}

uintptr_t page_down(uintptr_t a) { return a & ~(uintptr_t(w32_host_page_size()) - 1); }

// a rounded up to a page; false when that overflows.
bool page_up(uintptr_t a, uintptr_t* out) {
    uintptr_t p = w32_host_page_size();
    if (a > UINTPTR_MAX - (p - 1)) return false;
    *out = page_down(a + p - 1);
    return true;
}

int host_protection(DWORD protect) {
    switch (protect & 0xFF) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY:
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ: return PROT_READ;
    default: return PROT_READ | PROT_WRITE;  // never executable
    }
}

// The pages of [address, address + size): rounded inward for no access (only
// pages wholly inside are touched), outward otherwise. False on overflow.
bool page_range(const void* address, size_t size, bool inward, uintptr_t* s, uintptr_t* e) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (size > UINTPTR_MAX - a) return false;
    if (inward) {
        if (!page_up(a, s)) return false;
        *e = page_down(a + size);
    } else {
        *s = page_down(a);
        if (!page_up(a + size, e)) return false;
    }
    return true;
}

// The reservation holding all of the non-empty [a, a + size), or -1.
int reservation_of(uintptr_t a, size_t size) {
    if (size == 0 || size > UINTPTR_MAX - a) return -1;
    int n = g_reserved_n.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const reservation& r = g_reserved[i];
        if (a >= r.base && a + size <= r.base + r.length) return i;
    }
    return -1;
}

// The reservation whose pages hold address a, or -1.
int reservation_at(uintptr_t a) {
    int n = g_reserved_n.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (a >= g_reserved[i].base && a < g_reserved[i].end) return i;
    return -1;
}

// The pages of reservation r that [s, e) touches, as indexes [first, end);
// the range is clipped to the reservation.
size_t first_page(const reservation& r, uintptr_t s) {
    uintptr_t c = s < r.base ? r.base : s;
    return (page_down(c) - r.base) / w32_host_page_size();
}
size_t end_page(const reservation& r, uintptr_t e) {
    uintptr_t c = e;
    if (c >= r.end)
        c = r.end;
    else if (c <= r.base)
        return 0;
    else
        page_up(c, &c);  // cannot overflow below r.end
    return (c - r.base) / w32_host_page_size();
}

bool pages_merely_reserved_locked(const reservation& r, uintptr_t s, uintptr_t e) {
    for (size_t i = first_page(r, s), n = end_page(r, e); i < n; ++i)
        if (r.state[i] != k_page_reserved) return false;
    return true;
}

void set_pages_locked(const reservation& r, uintptr_t s, uintptr_t e, page_state state) {
    size_t i = first_page(r, s), n = end_page(r, e);
    if (i < n) memset(r.state + i, state, n - i);
}

// Gives back [a, a + length). What lies inside a reservation becomes
// merely reserved again (inaccessible, without backing, and still taken in
// the address space, so that no other mapping can land there); the rest is
// unmapped.
bool release_range_locked(uintptr_t a, size_t length) {
    uintptr_t e;
    if (length == 0 || a != page_down(a) || length > UINTPTR_MAX - a || !page_up(a + length, &e)) return false;
    bool ok = true;
    for (uintptr_t cur = a; cur < e;) {
        uintptr_t stop = e;
        int r = reservation_at(cur);
        if (r >= 0) {
            const reservation& res = g_reserved[r];
            if (res.end < stop) stop = res.end;
            void* p = mmap(reinterpret_cast<void*>(cur), stop - cur, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
            if (p == MAP_FAILED)
                ok = false;
            else
                set_pages_locked(res, cur, stop, k_page_reserved);
        } else {
            int n = g_reserved_n.load(std::memory_order_acquire);
            for (int i = 0; i < n; ++i)
                if (g_reserved[i].base > cur && g_reserved[i].base < stop) stop = g_reserved[i].base;
            if (munmap(reinterpret_cast<void*>(cur), stop - cur) != 0) ok = false;
        }
        cur = stop;
    }
    s_views().forget(a, e);
    s_allocations().forget(a, e);
    return ok;
}

// mprotect of the whole pages [s, e). Pages of a reservation that become
// accessible this way hold memory now, so they count as allocated.
bool protect_range_locked(uintptr_t s, uintptr_t e, int prot) {
    if (mprotect(reinterpret_cast<void*>(s), e - s, prot) != 0) return false;
    if (prot != PROT_NONE) {
        int n = g_reserved_n.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            const reservation& r = g_reserved[i];
            if (s < r.end && e > r.base) {
                for (size_t p = first_page(r, s), end = end_page(r, e); p < end; ++p)
                    if (r.state[p] == k_page_reserved) r.state[p] = k_page_allocated;
            }
        }
    }
    return true;
}

DWORD win32_protection_of(int prot) {
    if (prot < 0 || (prot & (PROT_READ | PROT_WRITE)) == 0) return PAGE_NOACCESS;
    return (prot & PROT_WRITE) ? PAGE_READWRITE : PAGE_READONLY;
}

int anon_fd_shm() {
    char name[64];
    uint32_t seq = s_anon_sequence.fetch_add(1, std::memory_order_relaxed);
    int n = snprintf(name, sizeof name, "/zqv.%d.%d", static_cast<int>(getpid()), static_cast<int>(seq));
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return -1;
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) shm_unlink(name);  // the descriptor keeps the memory alive
    return fd;
}

int anon_fd_temp_file() {
    char path[512];
    uint32_t seq = s_anon_sequence.fetch_add(1, std::memory_order_relaxed);
    if (!w32_temp_file_template(getenv("TMPDIR"), seq, path, sizeof path)) return -1;
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    unlink(path);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int anon_fd() {
    unsigned backends = s_anon_backends.load(std::memory_order_relaxed);
    int fd = -1;
    if (backends & W32_ANON_MEMFD) fd = host_anon_memory_create("zqv");
    if (fd < 0 && (backends & W32_ANON_SHM)) fd = anon_fd_shm();
    if (fd < 0 && (backends & W32_ANON_TEMP_FILE)) fd = anon_fd_temp_file();
    return fd;
}

}  // namespace

void w32_set_anon_backends(unsigned mask) { s_anon_backends.store(mask, std::memory_order_relaxed); }

bool w32_temp_file_template(const char* tmpdir, uint32_t sequence, char* out, size_t size) {
    const char* dir = tmpdir != nullptr ? tmpdir : "/tmp";
    size_t len = strlen(dir);
    const char* sep = (len > 0 && dir[len - 1] == '/') ? "" : "/";
    int n =
        snprintf(out, size, "%s%szqv.%d.%d.XXXXXX", dir, sep, static_cast<int>(getpid()), static_cast<int>(sequence));
    return n >= 0 && static_cast<size_t>(n) < size;
}

size_t w32_host_page_size() {
    static const size_t size = [] {
        long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<size_t>(v) : size_t(4096);
    }();
    return size;
}

void* win32_reserve_address_space(void* address, size_t length) {
    lock_guard l(&s_vm_lock);
    int n = g_reserved_n.load(std::memory_order_relaxed);
    if (n >= k_max_reserved) return nullptr;
    void* p = mmap(address, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(p);
    uintptr_t end;
    uint8_t* state = nullptr;
    if ((address == nullptr || p == address) && page_up(base + length, &end))
        state = static_cast<uint8_t*>(calloc((end - base) / w32_host_page_size(), 1));
    if (state == nullptr) {
        munmap(p, length);
        return nullptr;
    }
    g_reserved[n] = reservation{base, length, end, state};
    g_reserved_n.store(n + 1, std::memory_order_release);
    return p;
}

namespace {

// A new mapping of VirtualAlloc, recorded so that a release of size 0 finds
// its length; null with the last error set.
void* allocate_locked(void* address, size_t size, int prot) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    int r = address != nullptr ? reservation_of(a, size) : -1;
    void* p;
    if (r >= 0) {
        if (!pages_merely_reserved_locked(g_reserved[r], a, a + size)) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
        p = mmap(address, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p != MAP_FAILED) set_pages_locked(g_reserved[r], a, a + size, k_page_allocated);
    } else {
        p = mmap(address, size, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && address != nullptr && p != address) {
            munmap(p, size);
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
    }
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // An allocation that could not be released again by its address is
    // given back rather than handed out.
    if (!s_allocations().record(reinterpret_cast<uintptr_t>(p), size)) {
        release_range_locked(reinterpret_cast<uintptr_t>(p), size);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return p;
}

}  // namespace

void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect) {
    int prot = host_protection(protect);
    if ((type & MEM_COMMIT) && !(type & MEM_RESERVE) && address != nullptr) {
        // Committing in place: only the protection changes.
        bool none = prot == PROT_NONE;
        uintptr_t s, e;
        if (page_range(address, size, none, &s, &e)) {
            if (none && s >= e) return address;
            lock_guard l(&s_vm_lock);
            if (protect_range_locked(s, e, prot)) return address;
        }
    }
    // No access is still asked for as memory the caller can fill.
    int map_prot = prot == PROT_NONE ? (PROT_READ | PROT_WRITE) : prot;
    lock_guard l(&s_vm_lock);
    return allocate_locked(address, size, map_prot);
}

BOOL VirtualFree(void* address, size_t size, DWORD type) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (type & MEM_RELEASE) {
        lock_guard l(&s_vm_lock);
        // Size 0: the whole allocation that starts here.
        if (size == 0 && !s_allocations().length_at(a, &size)) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return 0;
        }
        return release_range_locked(a, size) ? 1 : 0;
    }
    if (type & MEM_DECOMMIT) {
        if (vm_debug()) fprintf(stderr, "  [VM] DECOMMIT %p size 0x%zx\n", address, size);
        uintptr_t s, e;
        if (!page_range(address, size, true, &s, &e)) return 0;
        if (s >= e) return 1;
        lock_guard l(&s_vm_lock);
        return protect_range_locked(s, e, PROT_NONE) ? 1 : 0;
    }
    return 1;
}

BOOL VirtualProtect(void* address, size_t size, DWORD protect, DWORD* old_protect) {
    lock_guard l(&s_vm_lock);
    if (old_protect != nullptr) *old_protect = win32_protection_of(host_page_protection(address));
    if (vm_debug())
        fprintf(stderr, "  [VM] PROTECT %p size 0x%zx -> 0x%x\n", address, size, static_cast<unsigned>(protect));
    int prot = host_protection(protect);
    uintptr_t s, e;
    if (!page_range(address, size, prot == PROT_NONE, &s, &e)) return 0;
    if (prot == PROT_NONE && s >= e) return 1;
    return protect_range_locked(s, e, prot) ? 1 : 0;
}

size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t length) {
    if (info == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) return 0;
    memset(info, 0, sizeof *info);
    info->BaseAddress = const_cast<void*>(address);
    info->RegionSize = 4096;
    info->State = MEM_COMMIT;
    info->Protect = PAGE_READWRITE;
    info->Type = MEM_PRIVATE;
    return sizeof(MEMORY_BASIC_INFORMATION);
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* info) {
    if (info == nullptr) return 0;
    uint64_t total;
    if (!host_physical_memory(&total)) return 0;
    uint64_t avail;
    if (!host_available_memory(&avail) || avail > total) avail = total;
    info->ullTotalPhys = total;
    info->ullAvailPhys = avail;
    info->ullTotalPageFile = total;
    info->ullAvailPageFile = avail;
    info->ullTotalVirtual = total;
    info->ullAvailVirtual = avail;
    info->ullAvailExtendedVirtual = 0;
    info->dwMemoryLoad = total == 0 ? 0 : static_cast<DWORD>(100 - avail * 100 / total);
    return 1;
}

HANDLE CreateFileMappingA(HANDLE /*file*/, void* /*attributes*/, DWORD /*protect*/, DWORD size_high, DWORD size_low,
                          const char* /*name*/) {
    uint64_t size = (uint64_t(size_high) << 32) | size_low;
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = anon_fd();
    if (fd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (size > uint64_t(INT64_MAX) || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    w32_object* o = obj_alloc(W32_FILE_MAPPING);
    if (o == nullptr) {
        close(fd);
        return nullptr;
    }
    lock_guard l(&o->lock);
    o->fd = fd;
    o->mapping_size = size;
    return o;
}

HANDLE CreateFileMappingW(HANDLE file, void* attributes, DWORD protect, DWORD size_high, DWORD size_low,
                          const char16_t* /*name*/) {
    return CreateFileMappingA(file, attributes, protect, size_high, size_low, nullptr);
}

namespace {

// A view of the mapping's descriptor: fixed at the address when it lies in
// a reservation's merely reserved pages, else at the address as a hint (or
// anywhere); recorded for UnmapViewOfFile. Null with the last error set.
void* map_view_locked(int fd, uint64_t offset, size_t size, int prot, void* address) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    int r = address != nullptr ? reservation_of(a, size) : -1;
    void* p;
    if (r >= 0) {
        if (!pages_merely_reserved_locked(g_reserved[r], a, a + size)) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
        p = mmap(address, size, prot, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
        if (p != MAP_FAILED) set_pages_locked(g_reserved[r], a, a + size, k_page_view);
    } else {
        p = mmap(address, size, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
        if (p != MAP_FAILED && address != nullptr && p != address) {
            munmap(p, size);
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
    }
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A full table leaves the view unrecorded: it exists, but
    // UnmapViewOfFile cannot find it.
    s_views().record(reinterpret_cast<uintptr_t>(p), size);
    return p;
}

}  // namespace

void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t size, void* address) {
    // The reference is held until the view exists, so that a racing
    // CloseHandle cannot close the descriptor under the mmap.
    w32_object* o = obj_get_kind(mapping, W32_FILE_MAPPING);
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    w32_object_ref ref(o);
    int fd;
    uint64_t mapping_size;
    {
        lock_guard l(&o->lock);
        fd = o->fd;
        mapping_size = o->mapping_size;
    }
    uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
    if (size == 0) size = offset < mapping_size ? mapping_size - offset : 0;
    if (size == 0 || offset > uint64_t(INT64_MAX)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // nothing to map
        return nullptr;
    }
    // A view past the end of the mapping would fault when touched there.
    if (offset > mapping_size || size > mapping_size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int prot = access == FILE_MAP_READ ? PROT_READ : (PROT_READ | PROT_WRITE);
    lock_guard l(&s_vm_lock);
    return map_view_locked(fd, offset, size, prot, address);
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t size) {
    return MapViewOfFileEx(mapping, access, offset_high, offset_low, size, nullptr);
}

BOOL UnmapViewOfFile(const void* address) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (a == 0) return 0;
    lock_guard l(&s_vm_lock);
    size_t length = 0;
    if (!s_views().take(a, &length)) return 0;
    return length != 0 && release_range_locked(a, length) ? 1 : 0;
}

HANDLE GetProcessHeap() { return &s_process_heap; }

HANDLE HeapCreate(DWORD /*options*/, size_t /*initial_size*/, size_t /*maximum_size*/) { return &s_process_heap; }

BOOL HeapDestroy(HANDLE /*heap*/) { return 1; }

void* HeapAlloc(HANDLE /*heap*/, DWORD flags, size_t size) {
    if (size == 0) size = 1;
    return (flags & HEAP_ZERO_MEMORY) ? calloc(1, size) : malloc(size);
}

void* HeapReAlloc(HANDLE /*heap*/, DWORD /*flags*/, void* block, size_t size) {
    return realloc(block, size == 0 ? 1 : size);
}

BOOL HeapFree(HANDLE /*heap*/, DWORD /*flags*/, void* block) {
    free(block);
    return 1;
}

size_t HeapSize(HANDLE /*heap*/, DWORD /*flags*/, const void* /*block*/) { return 0; }

void* _aligned_malloc(size_t size, size_t alignment) {
    size_t a = 8;
    while (a < alignment) {
        if (a > SIZE_MAX / 2) return nullptr;
        a <<= 1;
    }
    void* p = nullptr;
    if (posix_memalign(&p, a, size == 0 ? 1 : size) != 0) return nullptr;
    return p;
}

void _aligned_free(void* block) { free(block); }
