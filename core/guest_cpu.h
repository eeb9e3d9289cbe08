// The guest x86 register file of the calling host thread. Each register is
// a thread-local of its own with external linkage, so translated code, the
// runtime and the kernel bridges all address the same variable.
#pragma once

#include <cstdint>

struct guest_xmm {
    uint32_t lane[4];  // lane 0 at the lowest address
};

extern thread_local uint32_t g_eax, g_ecx, g_edx, g_ebx, g_esi, g_edi;
extern thread_local uint32_t g_esp;      // 0xF7FFF0 for the game's first thread
extern thread_local uint32_t g_seh_ebp;  // EBP as it passes between functions
extern thread_local uint32_t g_ebp;
extern thread_local uint32_t g_fs_base;  // guest address of the thread information block
extern thread_local int g_df;
extern thread_local uint32_t g_eflags;
extern thread_local double g_fp_stack[8];
extern thread_local int g_fp_top;
extern thread_local int g_fp_cmp;
extern thread_local uint32_t g_fp_control_word;
extern thread_local uint32_t g_fp_cc;
extern thread_local uint32_t g_mxcsr;
extern thread_local guest_xmm g_xmm0, g_xmm1, g_xmm2, g_xmm3, g_xmm4, g_xmm5, g_xmm6, g_xmm7;
extern thread_local uint64_t g_mm0, g_mm1, g_mm2, g_mm3, g_mm4, g_mm5, g_mm6, g_mm7;

// Host address of guest address 0; set once during start-up.
extern uint8_t* g_xbox_mem_offset;

// Host pointer of a guest address (32-bit, zero-extended).
inline uint8_t* guest_host(uint32_t address) { return g_xbox_mem_offset + address; }
