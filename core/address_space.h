// The guest address space: one 4 GB host reservation in which guest address
// A lies at host g_memory_offset + A. Guest RAM sits at 0 with its mirrors,
// the contiguous window at 0x80000000, a tiled alias of RAM at 0xF0000000
// and the NV2A, MCPX and flash apertures near the top. All RAM views are
// views of one shared object, so a store through any alias is seen through
// all of them at once.
#pragma once

#include "core/code_range.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t k_default_ram = 0x4000000;  // 64 MB
inline constexpr uint32_t k_guest_contiguous = 0x80000000;
inline constexpr uint32_t k_guest_contiguous_size = 0x4000000;
inline constexpr uint32_t k_guest_kernel_page = 0x80010000;
inline constexpr uint32_t k_guest_tiled = 0xF0000000;
inline constexpr uint32_t k_guest_tiled_max = 0xD000000;
inline constexpr uint32_t k_guest_nv2a = 0xFD000000;
inline constexpr uint32_t k_guest_nv2a_size = 0x1000000;
inline constexpr uint32_t k_guest_thunks = 0xFE000000;
inline constexpr uint32_t k_guest_thunks_size = 378 * 4;
inline constexpr uint32_t k_guest_mcpx = 0xFE800000;
inline constexpr uint32_t k_guest_mcpx_size = 0x800000;
inline constexpr uint32_t k_guest_ac97_status = 0xFEC00130;
inline constexpr uint32_t k_guest_flash = 0xFF000000;
inline constexpr uint32_t k_guest_flash_size = 0x100000;
inline constexpr int k_ram_mirrors = 28;

// Host pointers of the layout; null until built (or when a part failed).
extern HANDLE g_mapping_handle;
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

extern uint64_t g_xbox_total_ram;
extern uint64_t g_xbox_map_size;
extern uint64_t g_memory_size;


// The first thread's TLS block at 0x770000, copied for later guest threads.
extern bool g_tls_template_va;
extern uint32_t g_tls_total;

extern bool g_apu_mmio_trapped;

void xbox_SetTotalRam(uint64_t bytes);
void xbox_SetMapSize(uint64_t bytes);

// Whether a RAM size keeps every mirror clear of the contiguous window, the
// kernel thunk addresses and the apertures, and leaves room for the fixed
// places of guest RAM. When not, why (for the user) goes into the buffer.
bool xbox_RamSizeValid(uint64_t bytes, char* why, size_t why_size);

// Builds the whole space from the executable image: 1 on success, 0 on
// failure (already built, no RAM object, no view of RAM, RAM that cannot be
// backed end to end).
int xbox_MemoryLayoutInit(const uint8_t* image, size_t size);
void xbox_MemoryLayoutShutdown();

uint8_t* xbox_GetMemoryOffset();
uint8_t* xbox_GetMemoryBase();
uint64_t xbox_GetMappedSize();
int xbox_IsXboxAddress(uint32_t address);
uint32_t xbox_ReserveAlloc(uint32_t size, uint32_t alignment);
void xbox_ProtectMirrorsForDebug();
