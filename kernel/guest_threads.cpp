/*
 * Runs guest threads on host threads and answers the guest's thread calls. The bridge functions
 * read guest arguments, check guest addresses and leave the result in g_eax; the xbox_ functions
 * below them work on host handles. A worker gets a handle, a pooled guest stack and a host thread
 * in that order, and its host body then sets up the stack range and information block before it
 * takes the guest lock and runs the routine. It ends either by returning or by a jump back to that
 * body, and both ways give the stack back to the pool.
 */
#include "kernel/guest_threads.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "host/clock.h"
#include "host/switches.h"
#include "host/thread_start.h"
#include "kernel/apcs.h"
#include "kernel/guest_args.h"
#include "kernel/guest_calls.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_heap.h"
#include "kernel/guest_lock.h"
#include "kernel/guest_pages.h"
#include "kernel/guest_stack.h"
#include "kernel/kernel_log.h"
#include "kernel/status.h"
#include "kernel/thunk_dispatch.h"
#include "platform/threads.h"
#include "platform/waits.h"

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
// Sizes of the parts of a worker's information block, apart from its thread-local data, whose size
// is known only at run time; xbox_AllocThreadTib lays them out.
constexpr uint32_t k_tib_head = 64, k_tib_gap = 64, k_tib_record = 256, k_tib_tail = 4096;
constexpr uint32_t k_game_tib_record = k_guest_tib + 0x28;  // the game thread's thread record pointer

std::atomic<int> s_thread_calls{0};
std::atomic<int> s_thread_mode{0};
std::atomic<HANDLE> s_game_thread{nullptr};
// Slots are claimed and given back by atomic exchange alone, with no lock.
std::atomic<uint8_t> s_worker_used[k_worker_stack_slots];

// Stacks come from the guest heap, which keeps what it hands out: a stack
// given back waits here for the next thread.
struct stack_pool {
    // Guards the three fields below. A slot with a base that is not in use holds an idle stack;
    // out is the number of slots in use.
    std::mutex lock;
    uint32_t base[k_thread_stacks_max] = {};  // 0: not made yet
    bool used[k_thread_stacks_max] = {};
    int out = 0;
};
stack_pool s_stacks;

thread_local bool g_is_spawned_thread;
// Zero on a thread that holds no pooled stack, and set back to zero once the stack is returned.
thread_local uint32_t g_thread_stack_top;
// Where a guest thread started here goes when it ends itself: the body of
// its host thread, which returns from there.
thread_local jmp_buf* t_thread_exit;
// The jump itself only carries a 1, so the exit status travels here.
thread_local uint32_t t_exit_status;

// Allocated by the creator and owned by the new thread once CreateThread has succeeded; if it
// fails, the creator deletes it.
struct bridge_thread_start {
    recomp_func routine;
    uint32_t ctx1, ctx2, stack_top;
    uint32_t number;
};

struct host_thread_start {
    xbox_thread_routine routine;
    void* context;
    uint32_t number;
};

// Guest threads are numbered in the order they are made: the first thread
// is 0 (start-up names it), each worker the next.
std::atomic<uint32_t> s_guest_thread_numbers{1};
uint32_t next_guest_thread_number() { return s_guest_thread_numbers.fetch_add(1, std::memory_order_relaxed); }

void name_guest_thread(uint32_t number) {
    char name[16];
    snprintf(name, sizeof name, "guest-%u", unsigned(number));
    host_name_thread(name);
}

// The switch is looked up on the first call only, and the answer stands for the rest of the run.
bool debug_lines() {
    static const bool on = switch_present("VLYN_DBG");
    return on;
}

bool workers_inline() {
    static const bool on = [] {
        const char* v = switch_text("RECOMP_WORKERS");
        return v && strcmp(v, "inline") == 0;
    }();
    return on;
}

// Copies nothing when the source is 0 or not wholly inside guest memory, so the destination keeps
// what it held. The destination is not checked: callers pass a block they have just allocated.
void copy_guest(uint32_t to, uint32_t from, uint32_t size) {
    if (from && guest_span_ok(from, size)) memcpy(guest_host(to), guest_host(from), size);
}

// Needs t_thread_exit to be set, which both callers test first. No guest code runs on this thread
// after the stack goes back, as the jump leads straight to the end of the host thread's body.
[[noreturn]] void end_started_thread(uint32_t status) {
    xbox_FreeThreadStack(g_thread_stack_top);
    g_thread_stack_top = 0;
    // The dispatcher does not see this call end: its record must not show
    // the thread blocked in it for ever.
    if (kthread_record* r = kthread_self()) r->end_ms.store(host_coarse_ms(), relaxed);
    t_exit_status = status;
    longjmp(*t_thread_exit, 1);
}

// The host thread's body: a guest stack and information block of its own,
// the routine under the guest lock. A routine that ends its thread comes
// back here by jump, not by unwinding through translated frames.
DWORD bridge_thread_main(void* parameter) {
    // The start block is copied and deleted before any guest code runs, because a routine that
    // ends its thread by jump would skip a later delete.
    bridge_thread_start start;
    memcpy(&start, parameter, sizeof start);
    delete static_cast<bridge_thread_start*>(parameter);
    name_guest_thread(start.number);
    g_is_spawned_thread = true;
    // Until its first take the thread writes guest memory without the lock
    // (its information block): the kernel's end waits for that.
    xbox_guest_lock_leave_for_call();
    g_esp = g_thread_stack_top = start.stack_top;
    // The top handed out is base plus k_thread_stack_top_offset, so subtracting the offset gives
    // the lowest address of this stack.
    xbox_set_current_stack_range({start.stack_top - k_thread_stack_top_offset, start.stack_top});
    if (const uint32_t tib = xbox_AllocThreadTib()) {
        g_fs_base = tib;
    } else {
        fprintf(stderr, "  [KERNEL] worker thread has no TIB of its own; it shares the main thread's\n");
        fflush(stderr);
        g_fs_base = k_guest_tib;
    }
    jmp_buf exit_point;
    t_thread_exit = &exit_point;
    // setjmp answers 0 when first passed and 1 when end_started_thread jumps here. That jump runs
    // no cleanup in the frames it leaves, so the thread's state is reset by hand. The stack has
    // already been returned by then.
    if (setjmp(exit_point) != 0) {
        t_thread_exit = nullptr;
        t_in_callback = 0;
        // Ended from inside a kernel call, whose return never comes.
        xbox_guest_lock_thread_ends();
        return t_exit_status;
    }
    // From here on the thread holds the guest lock; the stack, its range and g_fs_base must be in
    // place before the routine runs.
    xbox_guest_lock_back_from_call();
    xbox_run_guest(start.routine, {start.ctx1, start.ctx2}, true);
    xbox_guest_lock_thread_ends();
    // The routine's return value is what translated code left in g_eax, and it becomes the host
    // thread's exit code.
    const uint32_t result = g_eax;
    fprintf(stderr, "  [KERNEL] worker thread returned (eax=0x%08X)\n", result);
    fflush(stderr);
    xbox_FreeThreadStack(g_thread_stack_top);
    g_thread_stack_top = 0;
    // exit_point lives in this frame, so the pointer to it must not outlast the function.
    t_thread_exit = nullptr;
    return result;
}

// A routine run on the calling thread (the game's main thread, or a worker
// with RECOMP_WORKERS=inline) takes the guest lock like any guest thread and
// keeps it: the dispatcher's re-take finds it held.
void run_here(recomp_func routine, uint32_t ctx1, uint32_t ctx2, bool frame) {
    xbox_guest_lock_acquire();
    xbox_run_guest(routine, {ctx1, ctx2}, frame);
}

// The creation runs without the guest lock: the handle word, checked at
// the start, is looked at again before each store. The thread's handle is
// claimed first: a thread the game could get no handle for is not started.
uint32_t start_worker(recomp_func routine, uint32_t routine_address, uint32_t ctx1, uint32_t ctx2, uint32_t handle_at) {
    // Stays 0 when the game asked for no handle. The later steps each undo the earlier ones on
    // failure: no stack gives back the handle, and no host thread gives back the handle, the start
    // block and the stack.
    const uint32_t guest_handle = handle_at ? xbox_reserve_handle() : 0;
    if (handle_at && !guest_handle) {
        fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: no handle left for worker 0x%08X; not started\n",
                routine_address);
        fflush(stderr);
        // Replaces the provisional value that the bridge stored, so a failed creation leaves 0 in
        // the game's handle word.
        if (guest_span_writable(handle_at, 4)) recomp_store32(handle_at, 0);
        return k_status_insufficient_resources;
    }
    const uint32_t top = xbox_AllocThreadStack();
    if (!top) {
        xbox_unreserve_handle(guest_handle);
        // Running it inline would never return to its creator while the
        // worker runs: the creation fails instead.
        fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: out of thread stacks, worker 0x%08X not started\n",
                routine_address);
        fflush(stderr);
        if (handle_at && guest_span_writable(handle_at, 4)) recomp_store32(handle_at, 0);
        return k_status_insufficient_resources;
    }
    // The fields must follow the order of bridge_thread_start. The number is drawn before the host
    // thread exists, so a failed CreateThread leaves a gap in the numbering.
    auto* start = new bridge_thread_start{routine, ctx1, ctx2, top, next_guest_thread_number()};
    HANDLE thread = CreateThread(nullptr, 0, bridge_thread_main, start, 0, nullptr);
    if (!thread) {
        xbox_unreserve_handle(guest_handle);
        delete start;
        xbox_FreeThreadStack(top);
        fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: no host thread for worker 0x%08X (error %u)\n",
                routine_address, unsigned(GetLastError()));
        fflush(stderr);
        if (handle_at && guest_span_writable(handle_at, 4)) recomp_store32(handle_at, 0);
        return k_status_insufficient_resources;
    }
    // Each spawn replaces the handle that xbox_thread_debug_handle answers with.
    xbox_set_game_thread(thread);
    fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x%08X (ctx=0x%08X, stack top 0x%08X)\n",
            routine_address, ctx1, top);
    fflush(stderr);
    if (!handle_at) return k_status_success;
    // The worker may already be running at this point, while the game's word still holds the
    // provisional value. The reserved handle gets its host thread first and is stored second, so
    // the game never reads a handle that has not been filled.
    xbox_fill_handle(guest_handle, thread);
    if (guest_span_writable(handle_at, 4)) recomp_store32(handle_at, guest_handle);
    return k_status_success;
}

// Takes one of three routes. The first call, with thread mode 0, runs the routine on the calling
// thread; with RECOMP_WORKERS=inline later routines run there too; otherwise start_worker makes a
// host thread. The first two come back only when the routine has returned.
void bridge_PsCreateSystemThreadEx() {
    const uint32_t handle_at = bridge_arg(0), ctx1 = bridge_arg(5), ctx2 = bridge_arg(6),
                   routine_address = bridge_arg(9);
    // Every call counts, including one that fails its checks below, so the first call is number 1
    // whatever becomes of it.
    const int call = s_thread_calls.fetch_add(1, relaxed) + 1;
    fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx #%d: routine=0x%08X ctx1=0x%08X ctx2=0x%08X\n", call,
            routine_address, ctx1, ctx2);
    fflush(stderr);
    g_eax = k_status_success;
    if (handle_at && !guest_span_writable(handle_at, 4)) {
        g_eax = k_status_access_violation;
        return;
    }
    // Written before the routine is looked up or run. On the two routes that run it on this thread
    // nothing replaces this value.
    if (handle_at) recomp_store32(handle_at, k_guest_provisional_thread);
    if (routine_address == 0) return;
    recomp_func routine = xbox_guest_function(routine_address);
    if (!routine) {
        fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: start routine 0x%08X not found in dispatch!\n",
                routine_address);
        fflush(stderr);
        return;
    }
    if (call == 1 && s_thread_mode.load(relaxed) == 0) {
        run_here(routine, ctx1, ctx2, false);
        fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x%08X)\n", g_eax);
        fflush(stderr);
        // The routine left its own result in g_eax; the guest that called the export must see the
        // status of the creation instead.
        g_eax = k_status_success;
        return;
    }
    if (workers_inline()) {
        fprintf(stderr, "  [KERNEL] RECOMP_WORKERS=inline: running worker 0x%08X on this thread\n", routine_address);
        fflush(stderr);
        run_here(routine, ctx1, ctx2, true);
        g_eax = k_status_success;
        return;
    }
    g_eax = start_worker(routine, routine_address, ctx1, ctx2, handle_at);
}

// On a worker this does not return: it jumps to the end of bridge_thread_main. On a thread that
// was not spawned there, including one running a worker inline, it only leaves the status in g_eax
// and goes back to the caller.
void bridge_PsTerminateSystemThread() {
    const uint32_t status = bridge_arg(0);
    fprintf(stderr, "  [KERNEL] PsTerminateSystemThread: status=0x%08X%s\n", status,
            g_is_spawned_thread ? " (worker)" : " (main)");
    fflush(stderr);
    g_eax = status;
    if (g_is_spawned_thread && t_thread_exit) end_started_thread(status);
}

// Mode and alertable are bytes, so the upper bits of their argument words are masked off. An
// alertable call with APCs waiting delivers them and returns without sleeping at all.
void bridge_KeDelayExecutionThread() {
    const uint32_t mode = bridge_arg(0) & 0xFF, alertable = bridge_arg(1) & 0xFF, interval_at = bridge_arg(2);
    if (alertable && t_apc_count > 0) {
        bridge_deliver_pending_apcs();
        g_eax = k_status_user_apc;
        return;
    }
    if (interval_at && !guest_span_ok(interval_at, 8)) {
        g_eax = k_status_access_violation;
        return;
    }
    // The interval is copied to a host variable while guest memory may still be read, because the
    // sleep below must not go back to it. A null interval pointer is passed on and answered as an
    // invalid parameter.
    int64_t interval = 0;
    if (interval_at) interval = int64_t(recomp_load64(interval_at));
    // A sleep touches nothing of the guest until it returns.
    xbox_guest_lock_call_done_with_memory();
    g_eax = xbox_KeDelayExecutionThread(mode, alertable, interval_at ? &interval : nullptr);
}

// A thread argument where 0, like -2, is the calling thread.
HANDLE thread_or_self(const guest_object_ref& ref, uint32_t handle) {
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it, so the result
    // must be used on the calling thread and not kept.
    if (handle == 0 || handle == k_guest_current_thread) return GetCurrentThread();
    return ref.host();
}

void bridge_KeQueryBasePriorityThread() {
    const uint32_t handle = bridge_arg(0);
    guest_object_ref ref(handle);
    // A negative priority keeps its bits in g_eax: -2 is seen by the game as 0xFFFFFFFE.
    g_eax = uint32_t(xbox_KeQueryBasePriorityThread(thread_or_self(ref, handle)));
}

void bridge_KeSetBasePriorityThread() {
    const uint32_t handle = bridge_arg(0);
    const int32_t increment = int32_t(bridge_arg(1));
    if (debug_lines())
        fprintf(stderr, "  [PRIO] KeSetBasePriorityThread(tok=%08X, inc=%d) from %08X\n", handle, increment,
                g_xbox_kernel_caller);
    guest_object_ref ref(handle);
    const bool self = handle == 0 || xbox_guest_handle_is_current_thread(handle);
    g_eax = uint32_t(xbox_KeSetBasePriorityThread(thread_or_self(ref, handle), increment));
    // A thread that puts itself at idle priority runs without the lock
    // unless idle threads take it.
    if (self && increment < -14 && !xbox_guest_lock_idle_takes_lock()) xbox_guest_lock_mark_idle();
}

void bridge_KeAlertThread() {
    guest_object_ref ref(bridge_arg(0));
    g_eax = xbox_KeAlertThread(ref.host());
}

void bridge_NtYieldExecution() { g_eax = xbox_NtYieldExecution(); }

// A failed suspension: the first five, then at most one a second.
std::atomic<uint32_t> s_suspend_failures{0};
// Time of the last printed failure, in coarse host milliseconds.
std::atomic<uint64_t> s_suspend_line_ms{0};

// NtSuspendThread and NtResumeThread: the count before, stored when its
// word is given. A failed suspension is reported and, unless
// RECOMP_SUSPEND_STRICT is set, passed off to the game as success.
void count_bridge(bool suspend) {
    const uint32_t handle = bridge_arg(0), previous_at = bridge_arg(1);
    // Checked before the host call, so a bad address fails without changing the thread's suspend
    // count.
    if (previous_at && !guest_span_writable(previous_at, 4)) {
        g_eax = k_status_access_violation;
        return;
    }
    guest_object_ref ref(handle);
    uint32_t previous = 0;
    uint32_t status =
        suspend ? xbox_NtSuspendThread(ref.host(), &previous) : xbox_NtResumeThread(ref.host(), &previous);
    if (suspend && status != k_status_success) {
        // Silent failures are counted too, so the call number in the next printed line shows how
        // many were passed over.
        const uint32_t n = s_suspend_failures.fetch_add(1, relaxed) + 1;
        const uint64_t now = host_coarse_ms();
        uint64_t last = s_suspend_line_ms.load(relaxed);
        // After the fifth failure a line needs 1000 ms since the last one: a sixth after 400 ms is
        // silent. When several threads pass the time test together, the exchange lets one of them
        // print.
        if (n <= 5 || (now - last >= 1000 && s_suspend_line_ms.compare_exchange_strong(last, now, relaxed))) {
            if (n <= 5) s_suspend_line_ms.store(now, relaxed);
            fprintf(stderr,
                    "  [SUSPEND] NtSuspendThread(handle 0x%08X -> %p) failed: 0x%08X  (call %u from guest 0x%08X)\n",
                    handle, ref.host(), status, n, g_xbox_kernel_caller);
        }
        static const bool strict = switch_present("RECOMP_SUSPEND_STRICT");
        if (!strict) {
            status = k_status_success;
            // A failed suspension yields no count, so the game is told the thread had not been
            // suspended before.
            previous = 0;
        }
    }
    // The call ran without the guest lock: the word is looked at again.
    if (status == k_status_success && previous_at && guest_span_writable(previous_at, 4))
        recomp_store32(previous_at, previous);
    g_eax = status;
}

void bridge_NtSuspendThread() { count_bridge(true); }
void bridge_NtResumeThread() { count_bridge(false); }

// The priorities a guest thread may have; anything else reads as 0.
bool known_priority(int p) { return p == -15 || p == -2 || p == -1 || p == 0 || p == 1 || p == 2 || p == 15; }

// Maps any increment to one of the values known_priority accepts: -20 gives -15, -5 gives -2, 1
// stays 1, and 7 gives 15.
int host_priority_of(int32_t increment) {
    if (increment <= -15) return -15;
    if (increment <= -2) return -2;
    if (increment <= 1) return increment;
    if (increment == 2) return 2;
    return 15;
}

// What a suspension or resumption answers: the count before it, or a
// failure (0xFFFFFFFF) logged with the host call's name.
uint32_t count_change(DWORD previous, const char* export_name, const char* host_call, HANDLE thread,
                      uint32_t* previous_count) {
    // SuspendThread and ResumeThread both answer 0xFFFFFFFF on failure. The error code is read
    // before another host call can change it, and *previous_count is left untouched.
    if (previous == 0xFFFFFFFFu) {
        xbox_log(XBOX_LOG_ERROR, "THREAD", "%s: %s failed (error %u)", export_name, host_call,
                 unsigned(GetLastError()));
        return k_status_unsuccessful;
    }
    if (previous_count) *previous_count = previous;
    xbox_log(XBOX_LOG_DEBUG, "THREAD", "%s: thread=%p previous_count=%u", export_name, thread, unsigned(previous));
    return k_status_success;
}

// Body of the threads made by xbox_PsCreateSystemThreadEx, which run a host routine. It sets up no
// guest stack or information block and leaves g_is_spawned_thread false, so a termination jumps
// here without touching the stack pool.
DWORD xbox_thread_wrapper(void* parameter) {
    host_thread_start start = *static_cast<host_thread_start*>(parameter);
    delete static_cast<host_thread_start*>(parameter);
    name_guest_thread(start.number);
    xbox_log(XBOX_LOG_DEBUG, "THREAD", "Thread %u starting at %p", unsigned(GetCurrentThreadId()),
             reinterpret_cast<void*>(start.routine));
    jmp_buf exit_point;
    t_thread_exit = &exit_point;
    // Reached a second time when xbox_PsTerminateSystemThread jumps; the status it stored becomes
    // the exit code.
    if (setjmp(exit_point) != 0) {
        t_thread_exit = nullptr;
        return t_exit_status;
    }
    const uint32_t result = start.routine(start.context);
    t_thread_exit = nullptr;
    xbox_log(XBOX_LOG_DEBUG, "THREAD", "Thread %u returned normally", unsigned(GetCurrentThreadId()));
    return result;
}

}  // namespace

// Each row ties an export's number to the bridge for guest calls and to the host function behind
// the same export.
const kernel_bridge_row k_guest_thread_bridges[] = {
    {93, bridge_KeAlertThread, reinterpret_cast<void*>(xbox_KeAlertThread)},
    {99, bridge_KeDelayExecutionThread, reinterpret_cast<void*>(xbox_KeDelayExecutionThread)},
    {124, bridge_KeQueryBasePriorityThread, reinterpret_cast<void*>(xbox_KeQueryBasePriorityThread)},
    {143, bridge_KeSetBasePriorityThread, reinterpret_cast<void*>(xbox_KeSetBasePriorityThread)},
    {224, bridge_NtResumeThread, reinterpret_cast<void*>(xbox_NtResumeThread)},
    {231, bridge_NtSuspendThread, reinterpret_cast<void*>(xbox_NtSuspendThread)},
    {238, bridge_NtYieldExecution, reinterpret_cast<void*>(xbox_NtYieldExecution)},
    {255, bridge_PsCreateSystemThreadEx, reinterpret_cast<void*>(xbox_PsCreateSystemThreadEx)},
    {258, bridge_PsTerminateSystemThread, reinterpret_cast<void*>(xbox_PsTerminateSystemThread)},
};
// Taken from the table itself, so adding a row needs no second edit here.
const size_t k_guest_thread_bridge_count = sizeof k_guest_thread_bridges / sizeof k_guest_thread_bridges[0];

// Returns the initial stack pointer, not the base, or 0 when all slots are in use or the heap has
// no room. An idle stack is preferred to a new one: with slot 0 in use, slot 1 idle and slot 2
// unmade, slot 1 is handed out. Reuse does not clear the old contents.
uint32_t xbox_AllocThreadStack() {
    std::lock_guard<std::mutex> hold(s_stacks.lock);
    if (s_stacks.out >= k_thread_stacks_max) return 0;
    int free_made = -1, unmade = -1;
    for (int i = 0; i < k_thread_stacks_max; i++) {
        if (s_stacks.used[i]) continue;
        if (s_stacks.base[i] && free_made < 0) free_made = i;
        if (!s_stacks.base[i] && unmade < 0) unmade = i;
    }
    int slot = free_made;
    if (slot < 0) {
        if (unmade < 0) return 0;
        // The pool's lock stays held during the allocation, so two threads cannot both fill the
        // same unmade slot.
        const uint32_t base = xbox_HeapAlloc(k_thread_stack_size, 4096);
        if (!base) return 0;
        slot = unmade;
        s_stacks.base[slot] = base;
    }
    s_stacks.used[slot] = true;
    s_stacks.out++;
    // A stack handed out again is writable, whatever the game made of it.
    if (slot == free_made) guest_pages_make_writable(s_stacks.base[slot], k_thread_stack_size);
    return s_stacks.base[slot] + k_thread_stack_top_offset;
}

// Takes the value xbox_AllocThreadStack returned. Zero, an unknown top and a stack already given
// back are ignored. The base stays in its slot, which is what lets the next thread reuse the
// memory.
void xbox_FreeThreadStack(uint32_t top) {
    if (top == 0) return;
    const uint32_t base = top - k_thread_stack_top_offset;
    std::lock_guard<std::mutex> hold(s_stacks.lock);
    for (int i = 0; i < k_thread_stacks_max; i++) {
        if (s_stacks.base[i] != base || !s_stacks.used[i]) continue;
        s_stacks.used[i] = false;
        if (s_stacks.out > 0) s_stacks.out--;
        return;
    }
}

// Builds an information block for the calling worker from the game thread's, or returns 0 when
// there is no thread-local size or no heap room; bridge_thread_main then falls back to the shared
// block.
uint32_t xbox_AllocThreadTib() {
    const uint32_t t = g_tls_total;
    if (t == 0) return 0;
    const uint32_t b = xbox_HeapAlloc(t + k_tib_head + k_tib_gap + k_tib_record + k_tib_tail, 16);
    if (!b) return 0;
    // The parts follow one another: head, thread-local data, gap, record, tail. With t = 0x100, d
    // is b + 0x140, e is b + 0x180, f is b + 0x280, and the whole block takes 0x1280 bytes.
    const uint32_t d = b + k_tib_head + t, e = d + k_tib_gap, f = e + k_tib_record;
    copy_guest(b, k_guest_tib, k_tib_head);
    recomp_store32(b + 0, 0xFFFFFFFF);  // no exception handler
    // The copied head still carries the game thread's pointers. These stores must come after the
    // copy, so that the words lead into this block instead.
    recomp_store32(b + 4, d);
    recomp_store32(b + 0x28, e);
    // Without a template the source is 0 and copy_guest leaves the area as the heap gave it.
    copy_guest(b + k_tib_head, g_tls_template_va ? k_guest_tls_block : 0, t);
    // The first word of the thread-local area points to its end, and must be stored after the copy
    // that would overwrite it.
    recomp_store32(b + k_tib_head, d);
    const uint32_t record = guest_span_ok(k_game_tib_record, 4) ? recomp_load32(k_game_tib_record) : 0;
    copy_guest(e, record, k_tib_record);
    // Offset 0x28 of the copied record is redirected to the tail, again after the copy.
    recomp_store32(e + 0x28, f);
    return b;
}

// Claims the lowest free slot, or returns -1 when all are taken. The acquire order pairs with the
// release in xbox_worker_stack_free, so a new owner sees what the previous one wrote before giving
// the slot back.
int xbox_worker_stack_alloc() {
    for (int s = 0; s < k_worker_stack_slots; s++) {
        uint8_t expected = 0;
        if (s_worker_used[s].compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return s;
    }
    return -1;
}

void xbox_worker_stack_free(int slot) {
    // A -1 from a failed claim can be passed straight in and does nothing.
    if (slot < 0 || slot >= k_worker_stack_slots) return;
    s_worker_used[slot].store(0, std::memory_order_release);
}

uint32_t xbox_current_thread_stack_top() { return g_thread_stack_top; }
bool xbox_is_spawned_thread() { return g_is_spawned_thread; }

void xbox_set_game_thread(HANDLE thread) { s_game_thread.store(thread, relaxed); }
HANDLE xbox_thread_debug_handle() { return s_game_thread.load(relaxed); }
// Mode 0 makes the first thread creation run on the calling thread; any other value sends it the
// way of later workers. It has to be set before that first creation to have an effect.
void xbox_SetThreadMode(int mode) { s_thread_mode.store(mode, relaxed); }

// The host-side creation, separate from the bridge's route: it makes no guest stack or guest
// handle. The unnamed parameters are ignored, and a stack size of 0 becomes 65536 bytes.
uint32_t xbox_PsCreateSystemThreadEx(HANDLE* thread, uint32_t, uint32_t stack_size, uint32_t, uint32_t* thread_id,
                                     xbox_thread_routine routine, void* context, uint32_t create_suspended) {
    if (!thread || !routine) return k_status_invalid_parameter;
    auto* start = new (std::nothrow) host_thread_start{routine, context, next_guest_thread_number()};
    if (!start) return k_status_no_memory;
    DWORD id = 0;
    const bool suspended = create_suspended != 0;
    *thread = CreateThread(nullptr, stack_size ? stack_size : 65536, xbox_thread_wrapper, start,
                           suspended ? CREATE_SUSPENDED : 0, &id);
    if (!*thread) {
        // No thread took over the start block, so it is still owned here.
        delete start;
        xbox_log(XBOX_LOG_ERROR, "THREAD", "PsCreateSystemThreadEx: CreateThread failed (error %u)",
                 unsigned(GetLastError()));
        return k_status_insufficient_resources;
    }
    if (thread_id) *thread_id = id;
    xbox_log(XBOX_LOG_INFO, "THREAD", "PsCreateSystemThreadEx: created thread %u (handle=%p, routine=%p, suspended=%d)",
             unsigned(id), *thread, reinterpret_cast<void*>(routine), int(suspended));
    return k_status_success;
}

// Does not return. A spawned worker gives back its stack first, a thread from xbox_thread_wrapper
// just jumps to its exit point, and a thread with no exit point is ended by the host directly.
void xbox_PsTerminateSystemThread(uint32_t status) {
    xbox_log(XBOX_LOG_DEBUG, "THREAD", "PsTerminateSystemThread: thread %u exiting with status 0x%08X",
             unsigned(GetCurrentThreadId()), status);
    if (t_thread_exit) {
        if (g_is_spawned_thread) end_started_thread(status);
        t_exit_status = status;
        longjmp(*t_thread_exit, 1);
    }
    ExitThread(status);
}

uint32_t xbox_KeDelayExecutionThread(uint32_t, uint32_t alertable, const int64_t* interval) {
    if (!interval) return k_status_invalid_parameter;
    // A zero interval only offers the processor to another thread, without an alertable wait.
    if (*interval == 0) {
        SwitchToThread();
        return k_status_success;
    }
    const uint32_t ms = xbox_interval_ms(*interval);
    if (ms == 0) return k_status_success;  // an absolute time already past
    // SleepEx answers WAIT_IO_COMPLETION when an APC cut an alertable sleep short, such as the one
    // xbox_KeAlertThread queues.
    return SleepEx(ms, alertable ? 1 : 0) == WAIT_IO_COMPLETION ? k_status_alerted : k_status_success;
}

int32_t xbox_KeQueryBasePriorityThread(HANDLE thread) {
    const int p = GetThreadPriority(thread);
    return known_priority(p) ? p : 0;
}

int32_t xbox_KeSetBasePriorityThread(HANDLE thread, int32_t increment) {
    // Read before the change, because the old priority is the return value.
    const int before = GetThreadPriority(thread);
    const int priority = host_priority_of(increment);
    SetThreadPriority(thread, priority);
    xbox_log(XBOX_LOG_DEBUG, "THREAD", "KeSetBasePriorityThread: thread=%p, increment=%d (win32=%d), prev=%d", thread,
             int(increment), priority, before);
    return known_priority(before) ? before : 0;
}

// Gives the host's value as it is, without the filter that the query export applies.
int xbox_thread_guest_priority(HANDLE thread) { return GetThreadPriority(thread); }

// Does nothing on purpose: having an APC run is enough to end an alertable wait.
void xbox_alert_apc(uint64_t) {}

// A thread that is not in an alertable wait keeps the APC queued until it enters one.
uint32_t xbox_KeAlertThread(HANDLE thread) {
    if (QueueUserAPC(xbox_alert_apc, thread, 0)) return k_status_success;
    xbox_log(XBOX_LOG_WARN, "THREAD", "KeAlertThread: QueueUserAPC failed (error %u)", unsigned(GetLastError()));
    return k_status_unsuccessful;
}

uint32_t xbox_NtYieldExecution() {
    // Whether another thread was ready to run is not reported; the answer is success either way.
    SwitchToThread();
    return k_status_success;
}

// The count is the one before the call: suspending a running thread gives 0, and suspending it
// again gives 1.
uint32_t xbox_NtSuspendThread(HANDLE thread, uint32_t* previous_count) {
    return count_change(SuspendThread(thread), "NtSuspendThread", "SuspendThread", thread, previous_count);
}

// Resuming a thread that was suspended twice gives 2 and leaves it suspended; the next call gives
// 1 and lets it run.
uint32_t xbox_NtResumeThread(HANDLE thread, uint32_t* previous_count) {
    return count_change(ResumeThread(thread), "NtResumeThread", "ResumeThread", thread, previous_count);
}
