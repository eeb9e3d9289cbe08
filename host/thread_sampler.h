// Where another thread of this process is: its program counter, stack and
// frame-pointer chain, taken by stopping it briefly with a real-time signal
// (this machine's stand-in for reading a thread's registers through its
// thread port). The stopped thread's handler only copies its registers and
// waits; the sampling thread reads the stack and lets it go. Nothing is
// allocated and no lock is taken while the thread is stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

inline constexpr int k_host_sample_frames = 32;

struct host_thread_sample {
    uint64_t pc, sp, fp;
    int frames;  // return addresses found on the frame chain
    uint64_t frame_pc[k_host_sample_frames];
};

// The system's id of the calling thread, and its stack's extent.
pid_t host_thread_tid();
void host_thread_stack(uintptr_t* lo, uintptr_t* hi);

// Stops the thread tid, copies its registers and walks its frame chain
// (each frame pointer 8-aligned, increasing, inside [stack_lo, stack_hi)
// with 16 bytes to spare; at most 32 frames), then lets it go. False when
// the thread could not be stopped within the time-out (it may have ended)
// or when it is the calling thread.
bool host_sample_thread(pid_t tid, uintptr_t stack_lo, uintptr_t stack_hi, host_thread_sample* out, int timeout_ms);

// Stops the thread tid and, while it holds still, runs inspect(argument) on
// the calling thread, then lets it go: for a look at what the stopped
// thread keeps in memory of its own (its thread-locals, its stack) at one
// moment. The thread waits a quarter of a second at most, so inspect must
// be quick, and it must not take a lock the stopped thread may hold (read
// with host/self_memory.h). False, with nothing run, as host_sample_thread.
bool host_inspect_stopped_thread(pid_t tid, void (*inspect)(void* argument), void* argument, int timeout_ms);

// The symbol around an address and the file it lies in (after the last
// slash); "?" when unknown.
void host_symbolize(uint64_t pc, char* symbol, size_t symbol_size, uint64_t* offset, char* image, size_t image_size);
