// The guest address space as everything above the contract sees it: the
// fixed places in guest RAM, the regions of the 4 GB space, and the host
// pointers of the space once start-up has built it. Guest address A lies at
// host g_memory_offset + A. Guest RAM sits at 0 with its mirrors, the
// contiguous window at 0x80000000, a tiled alias of RAM at 0xF0000000 and
// the NV2A, MCPX and flash apertures near the top. All RAM views are views
// of one shared object, so a store through any alias is seen through all.
//
// The program builds the space (program/address_space.h) and fills the values
// below before any guest or device thread starts; afterwards they are only
// read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Fixed places in guest RAM.
inline constexpr uint32_t k_guest_tib = 0x00001000;
inline constexpr uint32_t k_guest_headers = 0x00010000;
inline constexpr uint32_t k_guest_rw_data = 0x00700000;
inline constexpr uint32_t k_guest_kernel_data = 0x00740000;
inline constexpr uint32_t k_guest_tls_ptr_block = 0x00760000;
inline constexpr uint32_t k_guest_fs20_block = 0x00761000;
inline constexpr uint32_t k_guest_tls_block = 0x00770000;
// The runtime's 16 worker stacks of 256 KB (handed out by the kernel), then
// the first thread's stack, which ends where they begin.
inline constexpr uint32_t k_guest_worker_stacks = 0x00780000;
inline constexpr uint32_t k_guest_worker_stacks_size = 0x00400000;
inline constexpr uint32_t k_guest_stack_limit = k_guest_worker_stacks + k_guest_worker_stacks_size;
inline constexpr uint32_t k_guest_initial_esp = 0x00F7FFF0;
inline constexpr uint32_t k_guest_heap_start = 0x00F80000;
inline constexpr uint32_t k_guest_stack_kb = (k_guest_heap_start - k_guest_stack_limit) / 1024;

// Regions of the 4 GB space.
inline constexpr uint64_t k_default_ram = 0x4000000;  // 64 MB
inline constexpr uint64_t k_min_ram = 0x1000000;      // 16 MB: the fixed places end at 0xF80000
inline constexpr int k_ram_mirrors = 28;
inline constexpr uint32_t k_guest_contiguous = 0x80000000;
inline constexpr uint32_t k_guest_contiguous_size = 0x4000000;
inline constexpr uint32_t k_guest_kernel_page = 0x80010000;
inline constexpr uint32_t k_guest_tiled = 0xF0000000;
inline constexpr uint32_t k_guest_tiled_max = 0xD000000;
inline constexpr uint32_t k_guest_nv2a = 0xFD000000;
inline constexpr uint32_t k_guest_nv2a_size = 0x1000000;
// The kernel's import slots: one thunk address 0xFE000000 + 4 x slot each.
inline constexpr uint32_t k_guest_thunks = 0xFE000000;
inline constexpr uint32_t k_kernel_slots = 378;
inline constexpr uint32_t k_guest_thunks_size = k_kernel_slots * 4;
// The MCPX aperture; its first 6 MB are the MMIO window of device registers.
inline constexpr uint32_t k_guest_mcpx = 0xFE800000;
inline constexpr uint32_t k_guest_mcpx_size = 0x800000;
inline constexpr uint32_t k_mmio_window_size = 0x600000;
inline constexpr uint32_t k_guest_ac97_status = 0xFEC00130;
inline constexpr uint32_t k_guest_flash = 0xFF000000;
inline constexpr uint32_t k_guest_flash_size = 0x100000;

// Host pointers of the built space; null until built (or when a part failed).
extern uint8_t* g_memory_base;
extern uint8_t* g_memory_offset;
extern uint8_t* g_mirror_views[k_ram_mirrors];
extern uint8_t* g_tiled_view;
extern uint8_t* g_contig_memory;
extern uint8_t* g_nv2a_memory;
extern uint8_t* g_mcpx_memory;
extern uint8_t* g_mcpx_regs;
extern uint8_t* g_flash_memory;
extern uint8_t* g_kernel_memory;

// RAM size: the console's (or VLYN_RAM_MB), the size of the RAM object
// (0: the same), and the size actually mapped.
extern uint64_t g_xbox_total_ram;
extern uint64_t g_xbox_map_size;
extern uint64_t g_memory_size;

// Extents of the loaded executable, set by the loader (0 = not set).
// Indirect transfers treat a target below the kernel thunks outside
// [g_xbox_code_lo, g_xbox_code_hi) as not code while g_xbox_code_hi != 0.
extern uint32_t g_xbox_image_lo, g_xbox_image_hi;
extern uint32_t g_xbox_code_lo, g_xbox_code_hi;

// The first thread's TLS block at 0x770000, copied for later guest threads.
extern bool g_tls_template_va;
extern uint32_t g_tls_total;

// The audio processor's registers are trapped for MMIO (RECOMP_AC97_READY).
extern bool g_apu_mmio_trapped;

uint8_t* xbox_GetMemoryOffset();
uint8_t* xbox_GetMemoryBase();
uint64_t xbox_GetMappedSize();
// 1 for guest RAM as the game's first 64 MB address it (from 0x10000).
int xbox_IsXboxAddress(uint32_t address);
// Bump allocation in the RAM object's part beyond the console's RAM (only
// when the object was made larger); 0 when none is left.
uint32_t xbox_ReserveAlloc(uint32_t size, uint32_t alignment);
// Its next free address, 0 = not started.
extern std::atomic<uint32_t> g_reserve_next;
