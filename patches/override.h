// What every override uses. An override is a host function named sub_ and
// the guest address of the game function it takes over; it has no
// arguments of its own and works on the calling thread's guest registers
// and guest memory, as the translated function did. Translated callers
// call it by that name and the dispatch table's row names it, so direct and
// indirect calls both reach it; the translated body, where one stays, is
// the same name with _gen appended (patches/translated_bodies.h).
//
// On entry ESP points at the return address, stack argument i (from 1) is
// the word at ESP + 4i and ECX holds `this`. The four shapes:
// - wrapper: reads what it needs before the body, which does the whole
//   return (EAX, ESP) itself; the wrapper may inspect or replace EAX after
//   it and never moves ESP again;
// - replacement: reads its arguments, writes EAX and removes the return
//   address and its own arguments (pop_stack);
// - call-site skip: when the word at ESP is one caller's return address
//   and its condition holds, it removes only the return address and leaves
//   EAX; otherwise the body runs;
// - guest call: runs another guest function as the game's call site would
//   (guest_call).
#pragma once

#include "core/dispatch.h"
#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"

#include <cstdint>
#include <initializer_list>

// Guest memory as overrides reach it directly: host memory at the guest
// base. For the stack and for the game's fixed places in RAM.
inline uint32_t guest_word(uint32_t address) { return recomp_host_load<uint32_t>(address); }
inline void set_guest_word(uint32_t address, uint32_t value) { recomp_host_store<uint32_t>(address, value); }
inline float guest_f32(uint32_t address) { return __builtin_bit_cast(float, guest_word(address)); }
inline void set_guest_f32(uint32_t address, float value) {
    set_guest_word(address, __builtin_bit_cast(uint32_t, value));
}
// Three floats in a row (a point of the game's camera or player).
inline void guest_vec3(uint32_t address, float v[3]) {
    for (uint32_t i = 0; i < 3; i++) v[i] = guest_f32(address + 4 * i);
}
inline void set_guest_vec3(uint32_t address, const float v[3]) {
    for (uint32_t i = 0; i < 3; i++) set_guest_f32(address + 4 * i, v[i]);
}

// Guest memory as translated code reaches it: an address in the MMIO
// window goes to the device routers. For data whose address the game
// hands over.
inline uint32_t game_word(uint32_t address) { return recomp_load32(address); }
inline void set_game_word(uint32_t address, uint32_t value) { recomp_store32(address, value); }

// Stack argument i (from 1) of the call being entered; 0 is the return
// address.
inline uint32_t arg(uint32_t i) { return guest_word(g_esp + 4 * i); }
// Removes words from the guest stack: the return address and the
// arguments of a function that removes its own (1 + N).
inline void pop_stack(uint32_t words) { g_esp += 4 * words; }
inline void guest_push(uint32_t value) {
    g_esp -= 4;
    set_guest_word(g_esp, value);
}

// The end of guest RAM: its size as start-up set it (64 MB when unset).
inline uint64_t guest_ram_end() { return g_xbox_total_ram ? g_xbox_total_ram : k_default_ram; }

// The pointer test: at least 0x10000, the bytes read (and, with a margin,
// that many more) below the end of guest RAM, 4-byte aligned when asked,
// and the host able to read them.
inline constexpr uint32_t k_min_guest_pointer = 0x10000;
inline bool guest_pointer_ok(uint32_t address, uint64_t bytes, bool aligned = false, uint64_t margin = 0) {
    if (address < k_min_guest_pointer || (aligned && address % 4 != 0)) return false;
    if (uint64_t(address) + bytes + margin > guest_ram_end()) return false;
    return guest_span_ok(address, bytes);
}

// A word that may be a return address into the game's code.
inline bool code_ref(uint32_t word, uint32_t first = 0x00011001, uint32_t last = 0x001C3F5F) {
    return word >= first && word <= last;
}
// Prints each code reference among the words at ESP + 0, 4, ... (window
// bytes) as "    [esp+%03X] %08X"; stops at the first word the host cannot
// read.
void stack_scan(uint32_t window, uint32_t first = 0x00011001, uint32_t last = 0x001C3F5F);

// A fatal check's end: standard error flushed, then abort().
[[noreturn]] void vlyn_fatal();

// The registers a guest call puts back after the callee returns (ESP is
// always put back).
enum guest_saved : uint32_t {
    k_keep_eax = 1u << 0,
    k_keep_ecx = 1u << 1,
    k_keep_edx = 1u << 2,
    k_keep_ebx = 1u << 3,
    k_keep_esi = 1u << 4,
    k_keep_edi = 1u << 5,
    k_keep_ebp = 1u << 6,
    k_keep_fp_top = 1u << 7,
};

// Runs a guest function as the game's call site would: the named registers
// saved, the arguments pushed right to left (listed as the callee's
// prototype has them), then the game's own return address; ECX set to
// `this` for guest_thiscall. The callee's return removes what it removes;
// its EAX is the result, and the saved registers and ESP are put back.
uint32_t guest_call(recomp_func callee, uint32_t return_address, uint32_t keep,
                    std::initializer_list<uint32_t> args = {});
uint32_t guest_thiscall(recomp_func callee, uint32_t self, uint32_t return_address, uint32_t keep,
                        std::initializer_list<uint32_t> args = {});
