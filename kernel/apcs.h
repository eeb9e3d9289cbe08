// The guest's asynchronous procedure calls: each guest thread has a ring
// of completion routines (queued by its own file I/O) that run when the
// thread next enters an alertable wait or sleep, on that thread, under the
// guest lock.
#pragma once

#include "kernel/bridges.h"

#include <cstdint>

inline constexpr uint32_t k_apc_ring_size = 32;

struct xbox_apc_entry {
    uint32_t routine, context, argument;
};
// The calling thread's ring: entries at (head + count) mod 32, taken from
// the head. Touched only by its own thread.
extern thread_local xbox_apc_entry t_apc_ring[k_apc_ring_size];
extern thread_local uint32_t t_apc_head, t_apc_count;

// Queues an APC on the calling thread's ring: false when it is full (the
// caller then delivers it at once).
bool xbox_apc_ring_push(uint32_t routine, uint32_t context, uint32_t argument);

// The queue the file I/O bridges hand their completion routines to (what
// xbox_set_file_apc_queue takes): the routine waits in the calling
// thread's ring; the entries now pending, or -1 when the ring is full.
int xbox_apc_queue_file_completion(uint32_t routine, uint32_t context, uint32_t argument);

// Runs one APC on the calling thread: the routine sees (context, argument,
// 0). A routine may be a kernel thunk (NtUserIoApcDispatcher serves as
// one). Takes the guest lock for the routine when the thread does not hold
// it. An unresolvable routine is reported and skipped.
void deliver_one_apc(uint32_t routine, uint32_t context, uint32_t argument);
// Runs every APC of the calling thread's ring, those queued by a delivered
// routine included; how many ran.
int bridge_deliver_pending_apcs();

// The host form of the I/O completion dispatcher: the routine (when given)
// runs with the Status and Information of the status block {u32 Status,
// u32 Information} (zeros without one) and the block itself; always 0.
typedef void (*xbox_io_completion_fn)(uint32_t status, uint32_t information, void* block);
uint32_t xbox_NtUserIoApcDispatcher(xbox_io_completion_fn routine, void* block, uint32_t reserved);

// NtUserIoApcDispatcher.
extern const kernel_bridge_row k_apc_bridges[];
extern const size_t k_apc_bridge_count;
