// The guest-ABI side of the kernel's exports. Every export has a bridge,
// bridge_ and the export's name: a host function without arguments or
// result that follows the bridge convention:
// - at entry the return address is already popped: stdcall argument i is
//   the u32 at g_esp + 4i; the bridge leaves g_esp as it found it and the
//   dispatcher removes the argument bytes afterwards;
// - the fastcall exports take their first argument from g_ecx and the
//   second from g_edx;
// - byte-sized arguments are the low 8 bits of their stack word; a 64-bit
//   argument by value takes two stack words, low word first;
// - the 32-bit result goes to g_eax, a 64-bit one to g_eax and g_edx;
//   exports without a result set g_eax to 0;
// - guest pointers are guest addresses (0 is null); a bridge that follows
//   one checks the span first (guest_span_ok for what it reads,
//   guest_span_writable for what it writes) and fails the call with a
//   status instead of touching host memory outside the guest space or a
//   page the game made read-only or no-access.
//
// Each module of the kernel lists the bridges it owns in a table of its
// own; bridge_lists.cpp names the tables, and the binding looks an
// ordinal's bridge up among them.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void (*kernel_bridge)();

struct kernel_bridge_row {
    uint16_t ordinal;
    kernel_bridge bridge;  // null for an export that has a host form only (above 360)
    // The export's host-side function (the xbox_ function of the host
    // calling convention), for the host-convention table; may be null.
    void* host;
};

struct kernel_bridge_list {
    const kernel_bridge_row* rows;
    size_t count;
};

// Every module's list (bridge_lists.cpp).
extern const kernel_bridge_list k_kernel_bridge_lists[];
extern const size_t k_kernel_bridge_list_count;

// The bridge of an ordinal: null outside 1 to 360 or where there is none.
kernel_bridge bridge_for_ordinal(uint32_t ordinal);
// The argument bytes of an ordinal: -1 outside 1 to 360 or where unknown.
int stdcall_args_for_ordinal(uint32_t ordinal);
// The export's name, or null.
const char* kernel_export_name(uint32_t ordinal);
