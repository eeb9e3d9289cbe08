// The guest x86 register file of the calling host thread. Each register is
// a thread-local of its own with external linkage, so translated code, the
// runtime and the kernel bridges all address the same variable.
//
// Every translated function touches these, so each access must be a single
// thread-pointer-relative load or store: the variables are constant-
// initialised (no TLS wrapper call) and use the local-exec model, as they
// live only in executables (no __tls_get_addr, and no GOT slot of their
// offset, which the initial-exec model keeps in a program linked with
// -rdynamic). Code that works on them is compiled with the thread pointer
// held in a register (-mno-tls-direct-seg-refs, which the contract's library
// passes on to everything that links it): a function reads it once and
// reaches each register at a fixed offset from it, which keeps the store
// and the next load of a register as fast as any stack slot (a bare
// %fs:offset address makes that round trip several times slower on some
// processors).
#pragma once

#include <cstdint>

struct guest_xmm {
    uint32_t lane[4];  // lane 0 at the lowest address
};

#define RECOMP_GUEST_TLS(type, name) extern constinit thread_local type name __attribute__((tls_model("local-exec")))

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

// Host address of guest address 0. Read it freely; set it only with
// recomp_set_guest_base (start-up does once, tests point it at memory of
// their own).
extern uint8_t* g_xbox_mem_offset;

// The base of every guest memory access, read once per function.
//
// Translated code is compiled with -fno-strict-aliasing, and every access
// has a device call on its unlikely branch, so a plain read of the base
// would be repeated before each access: to the compiler, any store and any
// call may change a global. The access forms therefore read the base from
// g_guest_base_view, which holds the same address as g_xbox_mem_offset but
// is declared const: the compiler reads it once and keeps it in a register
// for the whole function, across stores and calls. It is defined in
// assembly and written only by recomp_publish_guest_base, so no C++ code
// writes an object it sees as const, and no optimiser sees a value to fold.
//
// That is sound because the base changes only through recomp_set_guest_base,
// which gives the unit that calls it a new generation: the access forms of
// that unit read the view's entry of the generation, which the compiler
// cannot know, so every later access of that unit reads the base again, in
// order with the change (also within one function, and in loops). A unit
// that never calls it keeps generation 0: there the base is taken as fixed
// while a function runs. So the base must not change under a running
// function of another unit: start-up sets it before any guest code runs,
// and tests set it in their own units before they reach the memory.
extern uint8_t* const g_guest_base_view[2];         // both entries: the base
uint32_t recomp_publish_guest_base(uint8_t* base);  // sets the base; returns a new generation number
namespace {
[[maybe_unused]] uint32_t s_guest_base_generation;
}
inline void recomp_set_guest_base(uint8_t* base) { s_guest_base_generation = recomp_publish_guest_base(base); }
[[gnu::always_inline]] inline uint8_t* recomp_guest_base() { return g_guest_base_view[s_guest_base_generation & 1]; }

// Host pointer of a guest address (32-bit, zero-extended).
[[gnu::always_inline]] inline uint8_t* guest_host(uint32_t address) { return recomp_guest_base() + address; }
