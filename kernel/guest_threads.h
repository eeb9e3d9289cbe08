// Guest threads: the threads the game starts with PsCreateSystemThreadEx,
// each on a host thread of its own with its own guest registers, a guest
// stack from the guest heap and a thread information block, and the few
// exports that control them. The very first creation is the game's start-up
// making its main thread: that routine runs at once on the calling thread.
//
// Also here: the stacks and information blocks of guest threads, and the 16
// worker stack slots that the runtime's own threads (the kernel timer
// thread, the USB controller) run guest code on.
#pragma once

#include "core/guest_space.h"
#include "kernel/bridges.h"
#include "platform/win32.h"

#include <cstdint>

// Guest thread stacks: 512 KB each from the guest heap, at most 8 at once.
inline constexpr uint32_t k_thread_stack_size = 0x80000;
inline constexpr uint32_t k_thread_stack_top_offset = 0x7FFF0;
inline constexpr int k_thread_stacks_max = 8;

// Worker stack slots: slot s is the 256 KB of guest RAM from
// 0x780000 + s x 0x40000, below the first thread's stack.
inline constexpr int k_worker_stack_slots = 16;
inline constexpr uint32_t k_worker_stack_base = k_guest_worker_stacks;
inline constexpr uint32_t k_worker_stack_size = 0x40000;
static_assert(k_worker_stack_slots * k_worker_stack_size == k_guest_worker_stacks_size);
inline constexpr uint32_t xbox_worker_stack_top(int slot) {
    return k_worker_stack_base + uint32_t(slot) * k_worker_stack_size + k_worker_stack_size - 0x10;
}

// The top of a new thread stack, or 0 when 8 are out or the heap has no
// room. A freed stack is kept and handed out again.
uint32_t xbox_AllocThreadStack();
void xbox_FreeThreadStack(uint32_t top);
// A new thread information block for the calling thread, holding a copy of
// the game's thread-local data; 0 when the game has none or the heap is full.
uint32_t xbox_AllocThreadTib();
// The lowest free worker slot (0 to 15), claimed atomically, or -1.
int xbox_worker_stack_alloc();
void xbox_worker_stack_free(int slot);

// The calling thread's own stack top (0 for the game's first thread).
uint32_t xbox_current_thread_stack_top();
// 1 on a thread PsCreateSystemThreadEx started.
bool xbox_is_spawned_thread();

// The most recently started guest thread, for debugging.
void xbox_set_game_thread(HANDLE thread);
HANDLE xbox_thread_debug_handle();
// Non-zero: even the first PsCreateSystemThreadEx starts a host thread.
void xbox_SetThreadMode(int mode);

// The exports of guest threads.
extern const kernel_bridge_row k_guest_thread_bridges[];
extern const size_t k_guest_thread_bridge_count;

// Host-convention forms.
typedef uint32_t (*xbox_thread_routine)(void* context);
uint32_t xbox_PsCreateSystemThreadEx(HANDLE* thread, uint32_t extension_size, uint32_t stack_size, uint32_t tls_size,
                                     uint32_t* thread_id, xbox_thread_routine routine, void* context,
                                     uint32_t create_suspended);
// Ends the calling thread; a guest thread started here returns from its
// host thread's body, with no unwinding through the frames above it.
[[noreturn]] void xbox_PsTerminateSystemThread(uint32_t status);
uint32_t xbox_KeDelayExecutionThread(uint32_t mode, uint32_t alertable, const int64_t* interval);
int32_t xbox_KeQueryBasePriorityThread(HANDLE thread);
int32_t xbox_KeSetBasePriorityThread(HANDLE thread, int32_t increment);
int xbox_thread_guest_priority(HANDLE thread);
uint32_t xbox_KeAlertThread(HANDLE thread);
uint32_t xbox_NtYieldExecution();
uint32_t xbox_NtSuspendThread(HANDLE thread, uint32_t* previous_count);
uint32_t xbox_NtResumeThread(HANDLE thread, uint32_t* previous_count);
void xbox_alert_apc(uint64_t parameter);
