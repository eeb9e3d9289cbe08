// The guest x86 register file of the calling host thread. Each register is
// a thread-local of its own with external linkage, so translated code, the
// runtime and the kernel bridges all address the same variable.
//
// Every translated function touches these, so each access must be a single
// thread-pointer-relative load or store: the variables are constant-
// initialised (no TLS wrapper call) and use the initial-exec model (no
// __tls_get_addr).
#pragma once

#include <cstdint>

struct guest_xmm {
    uint32_t lane[4];  // lane 0 at the lowest address
};

#define RECOMP_GUEST_TLS(type, name) \
    extern constinit thread_local type name __attribute__((tls_model("initial-exec")))

RECOMP_GUEST_TLS(uint32_t, g_eax);
RECOMP_GUEST_TLS(uint32_t, g_ecx);
RECOMP_GUEST_TLS(uint32_t, g_edx);
RECOMP_GUEST_TLS(uint32_t, g_ebx);
RECOMP_GUEST_TLS(uint32_t, g_esi);
RECOMP_GUEST_TLS(uint32_t, g_edi);
RECOMP_GUEST_TLS(uint32_t, g_esp);      // 0xF7FFF0 for the game's first thread
RECOMP_GUEST_TLS(uint32_t, g_seh_ebp);  // EBP as it passes between functions
RECOMP_GUEST_TLS(uint32_t, g_ebp);
RECOMP_GUEST_TLS(uint32_t, g_fs_base);  // guest address of the thread information block
RECOMP_GUEST_TLS(int, g_df);
RECOMP_GUEST_TLS(uint32_t, g_eflags);
RECOMP_GUEST_TLS(double, g_fp_stack[8]);
RECOMP_GUEST_TLS(int, g_fp_top);
RECOMP_GUEST_TLS(int, g_fp_cmp);
RECOMP_GUEST_TLS(uint32_t, g_fp_control_word);
RECOMP_GUEST_TLS(uint32_t, g_fp_cc);
RECOMP_GUEST_TLS(uint32_t, g_mxcsr);
RECOMP_GUEST_TLS(guest_xmm, g_xmm0);
RECOMP_GUEST_TLS(guest_xmm, g_xmm1);
RECOMP_GUEST_TLS(guest_xmm, g_xmm2);
RECOMP_GUEST_TLS(guest_xmm, g_xmm3);
RECOMP_GUEST_TLS(guest_xmm, g_xmm4);
RECOMP_GUEST_TLS(guest_xmm, g_xmm5);
RECOMP_GUEST_TLS(guest_xmm, g_xmm6);
RECOMP_GUEST_TLS(guest_xmm, g_xmm7);
RECOMP_GUEST_TLS(uint64_t, g_mm0);
RECOMP_GUEST_TLS(uint64_t, g_mm1);
RECOMP_GUEST_TLS(uint64_t, g_mm2);
RECOMP_GUEST_TLS(uint64_t, g_mm3);
RECOMP_GUEST_TLS(uint64_t, g_mm4);
RECOMP_GUEST_TLS(uint64_t, g_mm5);
RECOMP_GUEST_TLS(uint64_t, g_mm6);
RECOMP_GUEST_TLS(uint64_t, g_mm7);

// Beside the register file, for the kernel (translated code never touches
// them): the import slot that the last thunk lookup chose (-1: none), the
// guest return address of the kernel call in progress, and the thread's IRQL.
RECOMP_GUEST_TLS(int32_t, g_kernel_dispatch_slot);
RECOMP_GUEST_TLS(uint32_t, g_xbox_kernel_caller);
RECOMP_GUEST_TLS(uint8_t, g_current_irql);

// The guest CPU's time-stamp counter rate: 733,333,333 ticks per second.
inline constexpr uint64_t k_guest_tsc_hz = 733333333;

// Host address of guest address 0; set once during start-up.
extern uint8_t* g_xbox_mem_offset;

// Host pointer of a guest address (32-bit, zero-extended).
inline uint8_t* guest_host(uint32_t address) { return g_xbox_mem_offset + address; }
