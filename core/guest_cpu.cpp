#include "core/guest_cpu.h"

#include <atomic>

#define RECOMP_GUEST_REG(type, name, initial) \
    constinit thread_local type name __attribute__((tls_model("local-exec"))) = initial

RECOMP_GUEST_REG(uint32_t, g_eax, 0);
RECOMP_GUEST_REG(uint32_t, g_ecx, 0);
RECOMP_GUEST_REG(uint32_t, g_edx, 0);
RECOMP_GUEST_REG(uint32_t, g_ebx, 0);
RECOMP_GUEST_REG(uint32_t, g_esi, 0);
RECOMP_GUEST_REG(uint32_t, g_edi, 0);
RECOMP_GUEST_REG(uint32_t, g_esp, 0);
RECOMP_GUEST_REG(uint32_t, g_seh_ebp, 0);
RECOMP_GUEST_REG(uint32_t, g_ebp, 0);
RECOMP_GUEST_REG(uint32_t, g_fs_base, 0x1000);
RECOMP_GUEST_REG(int, g_df, 0);
RECOMP_GUEST_REG(uint32_t, g_eflags, 0x202);
constinit thread_local double g_fp_stack[8] __attribute__((tls_model("local-exec"))) = {};
RECOMP_GUEST_REG(int, g_fp_top, 0);
RECOMP_GUEST_REG(int, g_fp_cmp, 0);
RECOMP_GUEST_REG(uint32_t, g_fp_control_word, 0x037F);
RECOMP_GUEST_REG(uint32_t, g_fp_cc, 0x4000);
RECOMP_GUEST_REG(uint32_t, g_mxcsr, 0x1F80);
RECOMP_GUEST_REG(guest_xmm, g_xmm0, {});
RECOMP_GUEST_REG(guest_xmm, g_xmm1, {});
RECOMP_GUEST_REG(guest_xmm, g_xmm2, {});
RECOMP_GUEST_REG(guest_xmm, g_xmm3, {});
RECOMP_GUEST_REG(guest_xmm, g_xmm4, {});
RECOMP_GUEST_REG(guest_xmm, g_xmm5, {});
RECOMP_GUEST_REG(guest_xmm, g_xmm6, {});
RECOMP_GUEST_REG(guest_xmm, g_xmm7, {});
RECOMP_GUEST_REG(uint64_t, g_mm0, 0);
RECOMP_GUEST_REG(uint64_t, g_mm1, 0);
RECOMP_GUEST_REG(uint64_t, g_mm2, 0);
RECOMP_GUEST_REG(uint64_t, g_mm3, 0);
RECOMP_GUEST_REG(uint64_t, g_mm4, 0);
RECOMP_GUEST_REG(uint64_t, g_mm5, 0);
RECOMP_GUEST_REG(uint64_t, g_mm6, 0);
RECOMP_GUEST_REG(uint64_t, g_mm7, 0);

RECOMP_GUEST_REG(int32_t, g_kernel_dispatch_slot, -1);
RECOMP_GUEST_REG(uint32_t, g_xbox_kernel_caller, 0);
RECOMP_GUEST_REG(uint8_t, g_current_irql, 0);

uint8_t* g_xbox_mem_offset;

// The base as the access forms read it (see guest_cpu.h), defined here in
// assembly: two pointers in zero-filled writable data.
asm(R"(
    .pushsection .bss
    .balign 8
    .globl g_guest_base_view
    .type g_guest_base_view, @object
    .size g_guest_base_view, 16
g_guest_base_view:
    .zero 16
    .popsection
)");

// Out of line, so that the generation it returns is unknown to the caller
// and the caller's next read of the base cannot be moved above the store.
uint32_t recomp_publish_guest_base(uint8_t* base) {
    static std::atomic<uint32_t> s_generation{0};
    g_xbox_mem_offset = base;
    asm volatile("movq %0, g_guest_base_view(%%rip)\n\tmovq %0, g_guest_base_view+8(%%rip)" : : "r"(base) : "memory");
    return s_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}
