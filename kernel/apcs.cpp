/*
 * Holds guest completion routines in a ring per thread and runs them when that thread asks for
 * delivery. Pushing adds at the tail; delivery takes the oldest entry, resolves its address to
 * guest code or a kernel thunk, and runs it under the guest lock. As the ring is thread-local it
 * needs no lock, but only the thread that queued an entry can deliver it.
 */
#include "kernel/apcs.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/switches.h"
#include "kernel/guest_args.h"
#include "kernel/guest_calls.h"
#include "kernel/guest_lock.h"
#include "kernel/thunk_dispatch.h"

#include <cstdio>
#include <cstring>

constinit thread_local xbox_apc_entry t_apc_ring[k_apc_ring_size] = {};
constinit thread_local uint32_t t_apc_head = 0, t_apc_count = 0;

namespace {

bool debug_lines() {
    static const bool on = switch_present("VLYN_DBG");
    return on;
}

// A kernel export may stand as an APC routine: its thunk runs through the
// dispatcher, which reads the routine's arguments from the guest stack.
recomp_func apc_function(uint32_t routine) {
    if (recomp_func f = xbox_guest_function(routine)) return f;
    // The unsigned subtraction checks both bounds at once: an address below the thunk range wraps
    // to a huge value and fails the comparison.
    if (routine - k_guest_thunks < k_guest_thunks_size) return recomp_lookup_kernel(routine);
    return nullptr;
}

void bridge_NtUserIoApcDispatcher() {
    const uint32_t routine = bridge_arg(0), block = bridge_arg(1);
    recomp_func f = xbox_guest_function(routine);
    if (!f) {
        fprintf(stderr, "  [KERNEL] NtUserIoApcDispatcher: completion routine 0x%08X not in dispatch\n", routine);
        fflush(stderr);
        g_eax = 0;
        return;
    }
    uint32_t status = 0, information = 0;
    // A null or out-of-range status block does not cancel the completion; the routine still runs,
    // with zero status and information.
    if (block && guest_span_ok(block, 8)) {
        status = recomp_load32(block);
        information = recomp_load32(block + 4);
    }
    xbox_run_guest(f, {status, information, block});
    // Set after the run, because the guest routine may leave its own value in the register.
    g_eax = 0;
}

}  // namespace

const kernel_bridge_row k_apc_bridges[] = {
    {232, bridge_NtUserIoApcDispatcher, reinterpret_cast<void*>(xbox_NtUserIoApcDispatcher)},
};
const size_t k_apc_bridge_count = sizeof k_apc_bridges / sizeof k_apc_bridges[0];

uint32_t xbox_NtUserIoApcDispatcher(xbox_io_completion_fn routine, void* block, uint32_t) {
    uint32_t words[2] = {0, 0};
    if (block) memcpy(words, block, sizeof words);
    if (routine) routine(words[0], words[1], block);
    return 0;
}

bool xbox_apc_ring_push(uint32_t routine, uint32_t context, uint32_t argument) {
    if (t_apc_count >= k_apc_ring_size) return false;
    // With head 30 and 3 entries pending, the new one goes to (30 + 3) % 32 = 1.
    t_apc_ring[(t_apc_head + t_apc_count) % k_apc_ring_size] = {routine, context, argument};
    t_apc_count++;
    return true;
}

int xbox_apc_queue_file_completion(uint32_t routine, uint32_t context, uint32_t argument) {
    return xbox_apc_ring_push(routine, context, argument) ? int(t_apc_count) : -1;
}

void deliver_one_apc(uint32_t routine, uint32_t context, uint32_t argument) {
    recomp_func f = apc_function(routine);
    if (!f) {
        fprintf(stderr, "  [KERNEL] file I/O APC 0x%08X unresolved (kernel ordinal %u)\n", routine, 0u);
        fflush(stderr);
        return;
    }
    // The wait and I/O bridges run with the lock released; the routine is
    // guest code and runs under it.
    const bool took = !xbox_guest_lock_held();
    // Only a lock taken here is released below; a caller that already holds it keeps it across the
    // routine.
    if (took) xbox_guest_lock_acquire();
    xbox_run_guest(f, {context, argument, 0});
    if (took) xbox_guest_lock_release();
}

int bridge_deliver_pending_apcs() {
    int delivered = 0;
    while (t_apc_count > 0) {
        // The entry is copied and its slot freed before the routine runs. The routine can
        // therefore queue another APC, even if the ring was full, or start a nested delivery
        // without running this entry twice.
        const xbox_apc_entry e = t_apc_ring[t_apc_head];
        t_apc_head = (t_apc_head + 1) % k_apc_ring_size;
        t_apc_count--;
        if (debug_lines()) fprintf(stderr, "  [APC] delivering routine=0x%08X ctx=0x%08X\n", e.routine, e.context);
        deliver_one_apc(e.routine, e.context, e.argument);
        delivered++;
    }
    return delivered;
}
