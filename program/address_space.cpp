/*
 * Lays out a 32-bit guest address space inside the host process and takes it down again. One RAM
 * object is created first and mapped as the base view; g_memory_offset then points at guest
 * address 0, and every later piece is placed by adding its guest address to that pointer.
 * Initialisation therefore runs in a fixed order: base view, RAM probe, executable, apertures, GPU
 * threads, kernel page, mirrors and tiled alias. Mirrors and alias are further views of the same
 * RAM object, so a write through one shows in the others. The RAM sizes must be set before
 * initialisation, which reads them once to size the object.
 */
#include "program/address_space.h"

#include "core/guest_cpu.h"
#include "core/guest_span.h"
#include "host/switches.h"
#include "program/xbe_loader.h"
#include "gpu/gpu_thread.h"
#include "kernel/binding.h"
#include "platform/handles.h"
#include "platform/memory.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>

// Stays open after the base view is mapped, because the mirrors and the tiled alias are mapped
// from it later; drop_ram_view closes it.
HANDLE g_mapping_handle;

namespace {

// The full range of a 32-bit address, so inside the reservation any guest address added to the
// base stays within it.
constexpr uint64_t k_reservation = 0x100000000ull;
constexpr uint64_t k_mb = 1 << 20;
constexpr uint64_t k_probe_step = k_mb;
constexpr uint32_t k_apu_trap_size = 0x80000;
constexpr uint32_t k_ac97_codec_ready = 0x100;
// The warning in build_tiled_alias spells this pattern out in its text, so the two have to change
// together.
constexpr uint32_t k_tiled_check = 0xA5C30F17;

// Tried in this order, and only an exact placement counts.
const uintptr_t k_try_bases[] = {0x10000, 0x800000, 0x1000000, 0x2000000, 0x10000000};

// Written from a signal handler and read by the interrupted code, hence volatile sig_atomic_t. A
// byte that reads back wrong sets it too.
volatile sig_atomic_t g_ram_probe_failed;
// Valid only while probe_ram is running, since the jump returns into that function's frame.
sigjmp_buf g_ram_probe_jmp;

// Leaves by a jump, because returning normally would run the faulting access again and fault
// without end.
void ram_probe_handler(int) {
    g_ram_probe_failed = 1;
    siglongjmp(g_ram_probe_jmp, 1);
}

// Does no range check and is meaningful only once g_memory_offset is set.
uint8_t* host(uint32_t guest) { return g_memory_offset + guest; }

// Copies the bytes, so the address needs no alignment and no object of type uint32_t has to live
// there.
uint32_t read32(uint32_t guest) {
    uint32_t v;
    memcpy(&v, host(guest), 4);
    return v;
}
void write32(uint32_t guest, uint32_t v) { memcpy(host(guest), &v, 4); }

// Reads and writes one byte of every megabyte: a RAM object that the system
// cannot back (a full shared-memory file system) faults here and not in the
// middle of the game. Returns the first offset that failed, or the size.
uint64_t probe_ram() {
    struct sigaction probe = {}, old_bus = {}, old_segv = {};
    probe.sa_handler = ram_probe_handler;
    sigemptyset(&probe.sa_mask);
    // Touching a mapped page that has no backing raises SIGBUS; SIGSEGV covers an access the
    // mapping refuses. The previous handlers are kept for restoring below.
    sigaction(SIGBUS, &probe, &old_bus);
    sigaction(SIGSEGV, &probe, &old_segv);
    uint64_t failed_at = g_memory_size;
    // The jump point is set anew for every offset, so the offset does not
    // change between setting it and jumping back.
    for (uint64_t offset = 0; offset < g_memory_size; offset += k_probe_step) {
        g_ram_probe_failed = 0;
        // The 1 saves the signal mask as well. The handler is left by a jump, so without it the
        // caught signal would stay blocked in this thread after the probe.
        if (sigsetjmp(g_ram_probe_jmp, 1) == 0) {
            // Volatile forces the store and the second read to reach memory; otherwise the
            // compiler could drop both and the probe would prove nothing.
            volatile uint8_t* p = g_memory_base + offset;
            uint8_t old = *p;
            *p = 0xA5;
            if (*p != 0xA5) g_ram_probe_failed = 1;
            *p = old;
        }
        if (g_ram_probe_failed) {
            failed_at = offset;
            break;
        }
    }
    // Must happen before returning: a later fault would otherwise jump into a frame that no longer
    // exists.
    sigaction(SIGBUS, &old_bus, nullptr);
    sigaction(SIGSEGV, &old_segv, nullptr);
    // With 64 MB of RAM that fails at the 40 MB step this is 0x2800000, and the caller reports 40
    // of 64 MB usable.
    return failed_at;
}

// Maps the RAM view inside a fresh 4 GB reservation, or else at the first
// of the fallback addresses where the system places it exactly.
uint8_t* map_base_view() {
    void* reserved = win32_reserve_address_space(nullptr, k_reservation);
    if (reserved) {
        void* view = MapViewOfFileEx(g_mapping_handle, FILE_MAP_ALL_ACCESS, 0, 0, g_memory_size, reserved);
        if (view) {
            fprintf(stderr, "  Guest address space: 4096 MB reserved at %p\n", reserved);
            return static_cast<uint8_t*>(view);
        }
    }
    for (uintptr_t base : k_try_bases) {
        void* want = reinterpret_cast<void*>(base);
        void* view = MapViewOfFileEx(g_mapping_handle, FILE_MAP_ALL_ACCESS, 0, 0, g_memory_size, want);
        // A view placed anywhere else is unmapped before the next address is tried, so no stray
        // view is left behind.
        if (view == want) return static_cast<uint8_t*>(view);
        if (view) UnmapViewOfFile(view);
    }
    // Last resort: any address the system picks. The apertures and mirrors still go at fixed
    // distances from it, so each of them then depends on that host range being free.
    return static_cast<uint8_t*>(MapViewOfFile(g_mapping_handle, FILE_MAP_ALL_ACCESS, 0, 0, g_memory_size));
}

// Returns null on failure. Callers read GetLastError for their warning, so nothing that could
// change it may come between.
uint8_t* alloc_aperture(uint32_t guest, uint32_t size) {
    return static_cast<uint8_t*>(VirtualAlloc(host(guest), size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

// Callers unmap the mirrors beforehand. Clearing g_memory_base is what lets xbox_MemoryLayoutInit
// run again, as it refuses while that pointer is set.
void drop_ram_view() {
    UnmapViewOfFile(g_memory_base);
    g_memory_base = nullptr;
    g_memory_offset = nullptr;
    g_memory_size = 0;
    CloseHandle(g_mapping_handle);
    g_mapping_handle = nullptr;
}

// Fills guest RAM from the image and publishes what the rest of the program needs from it: image
// and code ranges, thunk table, stack pointer and thread block. It writes through the base view,
// which must already be mapped and probed.
void load_executable(const uint8_t* image, size_t size) {
    guest_ram ram{g_memory_base, g_memory_size};
    xbe_copy_headers(image, size, ram, stderr);
    xbe_sections_result s = xbe_load_sections(image, size, ram, stderr);
    g_xbox_image_lo = s.image_lo;
    g_xbox_image_hi = s.image_hi;
    g_xbox_code_lo = s.code_lo;
    g_xbox_code_hi = s.code_hi;

    // A shorter image skips the thunk lookup without a warning.
    if (size >= 0x15C) {
        xbe_thunk_result t = xbe_find_thunks(image, size, ram);
        if (t.valid) {
            xbox_kernel_set_thunk_address(t.address, t.count);
            fprintf(stderr, "  Kernel thunks: %u entries at Xbox VA 0x%08X\n", t.count, t.address);
        } else {
            fprintf(stderr, "  WARNING: kernel thunk VA 0x%08X out of range (raw=0x%08X)\n", t.address, t.raw);
        }
    }

    recomp_set_guest_base(g_memory_offset);
    g_esp = k_guest_initial_esp;
    fprintf(stderr, "  Stack: %u KB at Xbox VA 0x%08X (ESP = 0x%08X)\n", k_guest_stack_kb, k_guest_stack_limit,
            k_guest_initial_esp);

    xbe_write_tib(ram, g_fs_base);
    xbe_tls_result tls = xbe_setup_tls(image, size, ram, g_fs_base, stderr);
    if (tls.present) {
        g_tls_template_va = true;
        g_tls_total = tls.block;
    }
    fprintf(stderr, "  TIB: fake TIB at VA 0x%X, TLS at 0x%08X, RW data at 0x%08X\n", g_fs_base, k_guest_tls_ptr_block,
            k_guest_rw_data);
}

// The apertures are independent: a failure prints a warning, leaves that pointer null and the
// build goes on. Later steps look at the pointers, so without the NV2A aperture no GPU threads
// start, and without the contiguous window the kernel page gets its own allocation.
void build_apertures() {
    g_contig_memory = alloc_aperture(k_guest_contiguous, k_guest_contiguous_size);
    if (g_contig_memory)
        fprintf(stderr, "  Contiguous window: %u MB at Xbox VA 0x%08X\n", 64u, k_guest_contiguous);
    else
        fprintf(stderr,
                "  WARNING: contiguous window at 0x%08X failed (error %lu); pinned physical allocations will fault\n",
                k_guest_contiguous, static_cast<unsigned long>(GetLastError()));

    g_nv2a_memory = alloc_aperture(k_guest_nv2a, k_guest_nv2a_size);
    if (g_nv2a_memory)
        fprintf(stderr, "  NV2A register aperture: %u MB at Xbox VA 0x%08X (zeroed, no register semantics)\n", 16u,
                k_guest_nv2a);
    else
        fprintf(stderr, "  WARNING: NV2A aperture at 0x%08X failed (error %lu); D3D register access will fault\n",
                k_guest_nv2a, static_cast<unsigned long>(GetLastError()));

    // Two names for one block; freeing or moving it through one affects the other.
    g_mcpx_memory = g_mcpx_regs = alloc_aperture(k_guest_mcpx, k_guest_mcpx_size);
    if (g_mcpx_memory) {
        // This switch wins when both are set, so no trap is installed then. With neither set the
        // status word is left untouched.
        if (switch_present("RECOMP_AC97_READY_NOTRAP")) {
            write32(k_guest_ac97_status, read32(k_guest_ac97_status) | k_ac97_codec_ready);
            fprintf(stderr, "  AC97: codec reported ready (no MMIO trap)\n");
        } else if (switch_present("RECOMP_AC97_READY")) {
            DWORD old;
            // If the protection fails, g_apu_mmio_trapped is not set here and the guest page
            // record is not changed, but the codec is still reported ready below.
            if (VirtualProtect(g_mcpx_memory, k_apu_trap_size, PAGE_NOACCESS, &old)) {
                g_apu_mmio_trapped = true;
                // Translated code's accesses trap; runtime code skips them.
                guest_pages_set(k_guest_mcpx / k_guest_page, (uint64_t(k_guest_mcpx) + k_apu_trap_size) / k_guest_page,
                                PAGE_NOACCESS);
                fprintf(stderr, "  APU: 0x%08X..0x%08X trapped for MMIO\n", k_guest_mcpx,
                        k_guest_mcpx + k_apu_trap_size);
            }
            write32(k_guest_ac97_status, read32(k_guest_ac97_status) | k_ac97_codec_ready);
            fprintf(stderr, "  AC97: codec reported ready at 0x%08X (DirectSound will initialise)\n",
                    k_guest_ac97_status);
        }
        fprintf(stderr, "  MCPX device aperture: %u MB at Xbox VA 0x%08X (APU/AC97/USB/NIC, zeroed)\n", 8u,
                k_guest_mcpx);
    } else {
        fprintf(stderr, "  WARNING: MCPX aperture at 0x%08X failed (error %lu); USB/audio register access will fault\n",
                k_guest_mcpx, static_cast<unsigned long>(GetLastError()));
    }

    g_flash_memory = alloc_aperture(k_guest_flash, k_guest_flash_size);
    if (g_flash_memory)
        fprintf(stderr, "  Flash ROM aperture: %u MB at Xbox VA 0x%08X (zeroed, not a real BIOS image)\n", 1u,
                k_guest_flash);
    else
        fprintf(stderr, "  WARNING: flash aperture at 0x%08X failed (error %lu); a title reading flash will fault\n",
                k_guest_flash, static_cast<unsigned long>(GetLastError()));
}

// Uses the page at its address in the contiguous window when that is mapped and allocates a single
// page otherwise. xbox_MemoryLayoutShutdown tests the same condition to decide whether the page is
// its own to free.
void build_kernel_page() {
    if (g_contig_memory)
        g_kernel_memory = host(k_guest_kernel_page);
    else
        g_kernel_memory = static_cast<uint8_t*>(
            VirtualAlloc(host(k_guest_kernel_page), 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (g_kernel_memory) {
        memset(g_kernel_memory, 0, 4096);
        // Only this offset is filled in; the bytes it points to stay zero from the memset.
        uint32_t new_header = 0x80;  // the DOS header's offset of the PE header
        memcpy(g_kernel_memory + 0x3C, &new_header, 4);
        fprintf(stderr, "  Kernel: fake PE header at Xbox VA 0x%08X (native %p)\n", k_guest_kernel_page,
                static_cast<void*>(g_kernel_memory));
    } else {
        fprintf(stderr, "  WARNING: could not map Xbox kernel VA 0x%08X\n", k_guest_kernel_page);
    }
}

// The tiled view cannot be longer than the RAM object behind it, nor than the room set aside for
// it.
uint64_t tiled_size() { return g_memory_size < k_guest_tiled_max ? g_memory_size : k_guest_tiled_max; }

// Mirror i covers guest addresses from i * size up to, not including, (i + 1) * size. With 64 MB,
// mirror 1 runs from 0x04000000 to 0x08000000.
void build_mirrors() {
    const uint64_t size = g_memory_size;
    const uint64_t tiled_end = uint64_t(k_guest_tiled) + tiled_size();
    int mapped = 0;
    for (int i = 1; i <= k_ram_mirrors; i++) {
        const uint64_t lo = uint64_t(i) * size, hi = lo + size;
        // The tiled aperture has precedence: a mirror mapped here would occupy the range
        // build_tiled_alias needs afterwards. xbox_RamSizeValid repeats this test, and the two
        // must stay the same.
        if (lo < tiled_end && hi > k_guest_tiled) {
            fprintf(stderr, "  Mirror %d: skipped, overlaps the tiled aperture at 0x%08X\n", i, k_guest_tiled);
            continue;
        }
        void* want = g_memory_base + lo;
        g_mirror_views[i - 1] =
            static_cast<uint8_t*>(MapViewOfFileEx(g_mapping_handle, FILE_MAP_ALL_ACCESS, 0, 0, size, want));
        if (g_mirror_views[i - 1])
            mapped++;
        else
            fprintf(stderr, "  Mirror %d: FAILED at %p (error %lu)\n", i, want,
                    static_cast<unsigned long>(GetLastError()));
    }
    // The added one is the base view: three mirrors of 64 MB are reported as 256 MB.
    fprintf(stderr, "  RAM mirror: %d/%d views mapped (covers %d MB)\n", mapped, k_ram_mirrors,
            int((uint64_t(mapped) + 1) * size / k_mb));
}

// Maps the start of the RAM object a second time at the tiled address, then proves the sharing by
// writing through the new view and reading through the base view.
void build_tiled_alias() {
    g_tiled_view = static_cast<uint8_t*>(
        MapViewOfFileEx(g_mapping_handle, FILE_MAP_ALL_ACCESS, 0, 0, tiled_size(), host(k_guest_tiled)));
    if (!g_tiled_view) {
        fprintf(stderr, "  WARNING: tiled aperture at 0x%08X failed (error %lu); rendering writes will fault\n",
                k_guest_tiled, static_cast<unsigned long>(GetLastError()));
        return;
    }
    // Two host addresses of one word: the compiler cannot know they alias.
    // The GPU threads already run and read guest words as a device does, so
    // the check's accesses are atomic too (which also keeps them in order).
    std::atomic_ref<uint32_t> ram_word(*reinterpret_cast<uint32_t*>(host(k_guest_tib)));
    std::atomic_ref<uint32_t> tiled_word(*reinterpret_cast<uint32_t*>(host(k_guest_tiled + k_guest_tib)));
    // The executable is already loaded, so the word may hold live data and is put back after the
    // check.
    const uint32_t saved = ram_word.load();
    tiled_word.store(k_tiled_check);
    const uint32_t seen = ram_word.load();
    if (seen == k_tiled_check)
        fprintf(stderr, "  Tiled aperture alias verified\n");
    else
        fprintf(
            stderr,
            "  WARNING: tiled aperture does NOT alias RAM (wrote A5C30F17, read %08X) -- rendering will read empty buffers\n",
            seen);
    ram_word.store(saved);
    fprintf(stderr, "  Tiled aperture: %u MB at Xbox VA 0x%08X (aliases RAM)\n", unsigned(g_memory_size / k_mb),
            k_guest_tiled);
}

}  // namespace

void xbox_SetTotalRam(uint64_t bytes) { g_xbox_total_ram = bytes; }
// A nonzero map size takes precedence over the total RAM when the RAM object is created; zero
// means the total is used.
void xbox_SetMapSize(uint64_t bytes) { g_xbox_map_size = bytes; }

bool xbox_RamSizeValid(uint64_t bytes, char* why, size_t why_size) {
    // Every text passed here must take exactly two unsigned long long values. The overlap message
    // needs an int and a string, so it is formatted separately. A null or empty buffer drops the
    // message but not the refusal.
    auto refuse = [&](const char* text, uint64_t a, uint64_t b) {
        if (why && why_size)
            snprintf(why, why_size, text, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
        return false;
    };
    if (bytes < k_min_ram)
        return refuse("%llu MB is less than the %llu MB the game's fixed places need", bytes / k_mb, k_min_ram / k_mb);
    // A half-open guest range, from lo up to but not including lo + size.
    struct region {
        uint64_t lo, size;
        const char* name;
    };
    const region taken[] = {
        {k_guest_contiguous, k_guest_contiguous_size, "the contiguous window"},
        {k_guest_nv2a, k_guest_nv2a_size, "the NV2A aperture"},
        {k_guest_thunks, k_guest_thunks_size, "the kernel thunk addresses"},
        {k_guest_mcpx, k_guest_mcpx_size, "the MCPX aperture"},
        {k_guest_flash, k_guest_flash_size, "the flash aperture"},
    };
    const uint64_t tiled_end = uint64_t(k_guest_tiled) + (bytes < k_guest_tiled_max ? bytes : k_guest_tiled_max);
    for (int i = 1; i <= k_ram_mirrors; i++) {
        const uint64_t lo = uint64_t(i) * bytes, hi = lo + bytes;
        // Same rule as in build_mirrors; without it a size would be refused for a mirror that is
        // never mapped.
        if (lo < tiled_end && hi > k_guest_tiled) continue;  // skipped, not mapped
        // The end is exclusive, so a mirror ending exactly at 0x100000000 is accepted.
        if (hi > k_reservation) return refuse("its mirror %llu would end past 4 GB (at 0x%llX)", uint64_t(i), hi);
        for (const region& r : taken) {
            // Ranges that only touch do not overlap: a mirror may end at the very address where an
            // aperture begins.
            if (lo < r.lo + r.size && hi > r.lo) {
                if (why && why_size)
                    snprintf(why, why_size, "its mirror %d at 0x%08llX would overlap %s", i,
                             static_cast<unsigned long long>(lo), r.name);
                return false;
            }
        }
    }
    return true;
}

int xbox_MemoryLayoutInit(const uint8_t* image, size_t size) {
    if (g_memory_base) {
        fprintf(stderr, "xbox_MemoryLayoutInit: already initialized\n");
        return 0;
    }
    g_memory_size = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
    // The 64-bit size goes in as two halves: 64 MB gives 0 and 0x04000000. INVALID_HANDLE_VALUE
    // asks for memory that belongs to no file of the caller.
    g_mapping_handle = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, DWORD(g_memory_size >> 32),
                                          DWORD(g_memory_size), nullptr);
    if (!g_mapping_handle) {
        fprintf(stderr, "xbox_MemoryLayoutInit: CreateFileMapping failed (error %lu)\n",
                static_cast<unsigned long>(GetLastError()));
        g_memory_size = 0;
        return 0;
    }
    g_memory_base = map_base_view();
    if (!g_memory_base) {
        fprintf(stderr, "xbox_MemoryLayoutInit: failed to map base view (%zu KB)\n", size_t(g_memory_size / 1024));
        CloseHandle(g_mapping_handle);
        g_mapping_handle = nullptr;
        g_memory_size = 0;
        return 0;
    }
    g_memory_offset = g_memory_base;

    // Comes before anything is written to guest RAM, so a shortage ends in a message here and not
    // in a fault while the image is copied.
    const uint64_t usable = probe_ram();
    if (usable < g_memory_size) {
        fprintf(
            stderr,
            "  WARNING: guest RAM is not writable from 0x%08X on (%zu of %zu MB usable) -- the backing object is short\n",
            unsigned(usable), size_t(usable / k_mb), size_t(g_memory_size / k_mb));
        // The game would fault at the first store there, far from the cause.
        fprintf(
            stderr,
            "xbox_MemoryLayoutInit: guest RAM cannot be backed in full (is /dev/shm or the temporary folder full?)\n");
        drop_ram_view();
        return 0;
    }
    fprintf(stderr, "  Guest RAM: %zu MB writable end to end\n", size_t(g_memory_size / k_mb));

    if (switch_present("RECOMP_TRAP_NULL")) {
        DWORD old;
        // The guest page record changes only when the host protection did, which keeps the two in
        // agreement.
        if (VirtualProtect(host(0), 4096, PAGE_NOACCESS, &old)) {
            guest_pages_set(0, 1, PAGE_NOACCESS);
            fprintf(stderr, "  guest page 0 is PAGE_NOACCESS (null dereferences fault)\n");
        }
    }
    const ptrdiff_t offset = ptrdiff_t(reinterpret_cast<intptr_t>(g_memory_offset));
    if (offset)
        fprintf(stderr, "xbox_MemoryLayoutInit: mapped %zu KB at 0x%llx (offset %+td from Xbox base)\n",
                size_t(g_memory_size / 1024),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_memory_base)), offset);
    else
        fprintf(stderr, "xbox_MemoryLayoutInit: mapped %zu KB at 0x%08X (original Xbox address)\n",
                size_t(g_memory_size / 1024), 0u);

    load_executable(image, size);
    build_apertures();
    // The threads work over this aperture, so it has to exist first and must outlive them;
    // shutdown stops them before freeing it.
    if (g_nv2a_memory) nv2a_gpu_threads_start(g_nv2a_memory);
    build_kernel_page();
    const uint64_t ram = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
    fprintf(stderr, "  Heap: %u MB at Xbox VA 0x%08X-0x%08X\n", unsigned((ram - k_guest_heap_start) / k_mb),
            k_guest_heap_start, unsigned(ram));
    // What the loader wrote needs no copying: these views show the same memory.
    build_mirrors();
    build_tiled_alias();
    fprintf(stderr, "xbox_MemoryLayoutInit: complete\n");
    return 1;
}

void xbox_MemoryLayoutShutdown() {
    // What was kept of the pages' protections goes with the space.
    if (g_guest_pages_marked.load()) guest_pages_set(0, (uint64_t(1) << 32) / k_guest_page, 0);
    if (g_kernel_memory && !g_contig_memory) VirtualFree(g_kernel_memory, 0, MEM_RELEASE);
    g_kernel_memory = nullptr;
    // The aperture is freed only once nothing runs over it any more.
    if (nv2a_gpu_threads_stop(1000)) {
        // When the threads do not stop, the pointer keeps its value along with the mapping.
        if (g_nv2a_memory) VirtualFree(g_nv2a_memory, 0, MEM_RELEASE);
        g_nv2a_memory = nullptr;
    } else {
        fprintf(stderr, "xbox_MemoryLayoutShutdown: the GPU thread did not stop; its aperture stays mapped\n");
    }
    // Taken by reference so that the slot itself is cleared and a second shutdown does not unmap
    // the view again.
    for (uint8_t*& view : g_mirror_views) {
        if (view) UnmapViewOfFile(view);
        view = nullptr;
    }
    // Skipped when no RAM view exists, as after a failed initialisation.
    if (g_memory_base) drop_ram_view();
    fprintf(stderr, "xbox_MemoryLayoutShutdown: released\n");
}

// Makes writes through a mirror fault while the base view stays writable, which exposes code that
// stores through mirror addresses. Needs the mirrors to be built already.
void xbox_ProtectMirrorsForDebug() {
    int done = 0;
    for (int i = 0; i < k_ram_mirrors; i++) {
        DWORD old;
        uint8_t* view = g_mirror_views[i];
        // Mirrors that were skipped or failed to map have a null slot and are passed over.
        if (!view || !VirtualProtect(view, g_memory_size, PAGE_READONLY, &old)) continue;
        // Slot i holds mirror i + 1, hence the added one. With 64 MB and 4 KB pages, slot 0 gives
        // pages 16384 up to, not including, 32768.
        const uint64_t first = uint64_t(i + 1) * g_memory_size / k_guest_page;
        guest_pages_set(uint32_t(first), first + g_memory_size / k_guest_page, PAGE_READONLY);
        done++;
    }
    fprintf(stderr, "  Mirrors: %d/%d made read-only (debug)\n", done, k_ram_mirrors);
}
