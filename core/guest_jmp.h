// The guest's setjmp and longjmp across translated code. The guest's own
// setjmp fills its jump buffer in guest memory (words: [0] EBP, [1] EBX,
// [2] EDI, [3] ESI, [4] ESP); the host frame that stands for the call
// brackets it with a host setjmp on a slot of that buffer, and the guest's
// longjmp comes back to that frame through recomp_guest_longjmp.
//
// The form, in the host function that makes the guest's setjmp call, once
// the guest's setjmp has returned:
//     if (int v = setjmp(*recomp_setjmp_slot(buffer))) g_eax = uint32_t(v);
// and before each of that function's returns:
//     recomp_setjmp_release();
// A slot belongs to the host frame that made it and never outlives it: the
// release drops it (and every slot of a deeper frame) when the frame
// returns, a long jump drops the slots of the frames it passes over, and a
// slot whose frame lies below the live stack is dropped as dead whenever
// it is found. The frames a long jump passes over must hold nothing with a
// destructor (translated functions and the checked call hold none); host
// frames that do are fenced off (recomp_jmp_fence_up below).
#pragma once

#include <csetjmp>
#include <cstdint>

inline constexpr int k_jmp_slots = 32;

// The slot of the guest jump buffer at guest address buffer, made for the
// host frame at frame (found again when that buffer already has one; with
// all 32 in use the last one is taken over).
std::jmp_buf* recomp_setjmp_slot_at(uint32_t buffer, const void* frame);
// Drops the slots of the frame at frame and of every deeper frame.
void recomp_setjmp_release_at(const void* frame);

// The two in the calling function's own frame.
[[gnu::always_inline]] inline std::jmp_buf* recomp_setjmp_slot(uint32_t buffer) {
    return recomp_setjmp_slot_at(buffer, __builtin_frame_address(0));
}
[[gnu::always_inline]] inline void recomp_setjmp_release() { recomp_setjmp_release_at(__builtin_frame_address(0)); }

// Restores EBX, EDI, ESI, ESP (word 4 + 4, past the return address) and
// both EBP copies from the guest buffer and jumps back to the frame of its
// slot, where setjmp returns the value (1 for 0). Returns 0 only when no
// live slot holds that buffer (or the buffer is not in guest memory).
int recomp_guest_longjmp(uint32_t buffer, uint32_t value);

// Slots in use on the calling thread.
int recomp_setjmp_slots_used();

// Host code that runs guest code while its own frames hold what must be
// undone (a lock guard, a string: the kernel running an APC, a DPC, a
// thread's routine) puts a fence around the call: a long jump from inside
// never passes it, since the slots made before it are out of reach until
// it comes down (such a long jump returns 0, as for a buffer with no
// slot); the slots made inside end with it.
//     const int fence = recomp_jmp_fence_up();
//     routine();
//     recomp_jmp_fence_down(fence);
// Plain calls rather than an object with a destructor: the kernel's own
// jump that ends a thread passes such frames, and may.
int recomp_jmp_fence_up();
void recomp_jmp_fence_down(int fence);
