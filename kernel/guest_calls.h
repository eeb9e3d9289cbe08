// What the kernel's thread, wait, timer and interrupt services share: how
// the kernel runs a guest routine on the calling thread, which guest
// addresses may hold its dispatcher objects, and how the guest's 100 ns
// times become host milliseconds.
#pragma once

#include "core/dispatch.h"

#include <cstdint>
#include <initializer_list>

// The host function of a guest routine: the dispatch table, then the
// manual table; null when neither has it.
recomp_func xbox_guest_function(uint32_t address);

// Runs the routine as guest code would call it: the arguments pushed last
// first (so the routine sees them in the order given), then the return
// address 0. Afterwards g_esp is back where it was, whatever the routine's
// own return popped. With set_frame, g_seh_ebp is set to the stack pointer
// after the pushes (a thread's first frame).
void xbox_run_guest(recomp_func routine, std::initializer_list<uint32_t> args, bool set_frame = false);

// Whether size bytes at the address are a place where the game keeps a
// kernel object: mapped guest RAM or the contiguous window. Any other value
// (a handle, a pseudo handle, the provisional thread handle, 0) is none.
// The place is all it says: a page of it may be one the game made
// read-only or no-access (guest_span_writable tells).
bool xbox_is_object_address(uint32_t address, uint32_t size);

// A kernel object the game initialises: zero-filled, then the 32-bit words
// given as {offset, value}. False (nothing written) when its bytes are not
// all writable guest memory (mapped, no page the game made read-only or
// no-access) or the address is 0.
struct guest_word_init {
    uint32_t offset, value;
};
bool xbox_init_guest_object(uint32_t address, uint32_t size, std::initializer_list<guest_word_init> words);

// The system time in the guest's form: 100 ns units since 1601.
uint64_t xbox_system_time_100ns();

// A guest time of 100 ns units as the milliseconds to wait from now: 0
// stays 0 (a poll), a negative value is relative (at least 1 ms), a
// positive value is an absolute system time (0 when it has passed; a
// future time is rounded up, so the wait does not end before it).
uint32_t xbox_interval_ms(int64_t interval);
inline constexpr uint32_t k_wait_forever = 0xFFFFFFFFu;
// The time-out at a guest address as milliseconds (k_wait_forever for
// address 0); false when the 8 bytes cannot be read.
bool xbox_read_timeout(uint32_t address, uint32_t* ms);
