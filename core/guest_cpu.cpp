#include "core/guest_cpu.h"

thread_local uint32_t g_eax, g_ecx, g_edx, g_ebx, g_esi, g_edi;
thread_local uint32_t g_esp;
thread_local uint32_t g_seh_ebp;
thread_local uint32_t g_ebp;
thread_local uint32_t g_fs_base = 0x1000;
thread_local int g_df;
thread_local uint32_t g_eflags = 0x202;
thread_local double g_fp_stack[8];
thread_local int g_fp_top;
thread_local int g_fp_cmp;
thread_local uint32_t g_fp_control_word = 0x037F;
thread_local uint32_t g_fp_cc = 0x4000;
thread_local uint32_t g_mxcsr = 0x1F80;
thread_local guest_xmm g_xmm0, g_xmm1, g_xmm2, g_xmm3, g_xmm4, g_xmm5, g_xmm6, g_xmm7;
thread_local uint64_t g_mm0, g_mm1, g_mm2, g_mm3, g_mm4, g_mm5, g_mm6, g_mm7;

uint8_t* g_xbox_mem_offset;
