#include "kernel/dispatcher.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"
#include "host/clock.h"
#include "host/log_budget.h"
#include "kernel/apcs.h"
#include "kernel/guest_args.h"
#include "kernel/guest_calls.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_lock.h"
#include "kernel/kernel_log.h"
#include "kernel/status.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/waits.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

constexpr uint32_t k_max_objects = 64;
constexpr uint32_t k_recheck_ms = 50;   // a guest-object wait looks again this often
constexpr uint32_t k_host_poll_ms = 1;  // and this often when host objects are in it
constexpr uint32_t k_wait_all = 0;      // wait types: 0 all, anything else any

// The lock and condition of guest dispatcher objects. Zero-filled records
// are valid: the first use makes their host primitives.
CRITICAL_SECTION s_disp_lock;
CONDITION_VARIABLE s_disp_cv;

class disp_guard {
public:
    disp_guard() { EnterCriticalSection(&s_disp_lock); }
    ~disp_guard() { LeaveCriticalSection(&s_disp_lock); }
    disp_guard(const disp_guard&) = delete;
    disp_guard& operator=(const disp_guard&) = delete;
};

// Signal states are read and written only under the lock (by the kernel).
// The bridges refuse objects the kernel cannot write; a page the game
// protects while a wait on it goes on keeps its state as it is.
int32_t state_of(uint32_t object) { return recomp_host_load<int32_t>(object + 4); }
void set_state(uint32_t object, int32_t v) {
    if (guest_span_writable(object + 4, 4)) recomp_host_store<int32_t>(object + 4, v);
}
void take_guest_object(uint32_t object) {
    if ((recomp_host_load<uint8_t>(object) & ~8u) == 1) set_state(object, 0);
}

bool is_handle_form(uint32_t v) {
    return (v >> 24) == (k_guest_handle_tag >> 24) || v == k_guest_current_process || v == k_guest_current_thread;
}

// A guest dispatcher object argument: success; an invalid handle when the
// value is no place for an object; an access violation when the game made
// a page of it read-only or no-access (the kernel writes its state).
uint32_t object_status(uint32_t object) {
    if (!xbox_is_object_address(object, k_dispatcher_header_size)) return k_status_invalid_handle;
    if (!guest_span_writable(object, k_dispatcher_header_size)) return k_status_access_violation;
    return k_status_success;
}

struct wait_clock {
    bool forever;
    uint64_t deadline_ns;
    explicit wait_clock(uint32_t ms)
        : forever(ms == k_wait_forever), deadline_ns(host_monotonic_ns() + uint64_t(ms) * 1000000) {}
    bool passed() const { return !forever && host_monotonic_ns() >= deadline_ns; }
    // The next sleep: at most the slice, and no later than the deadline.
    DWORD slice(uint32_t slice_ms) const {
        if (forever) return slice_ms;
        const uint64_t now = host_monotonic_ns();
        if (now >= deadline_ns) return 0;
        const uint64_t left = (deadline_ns - now + 999999) / 1000000;
        return DWORD(std::min<uint64_t>(left, slice_ms));
    }
};

// What a wait on guest memory answers once the kernel has stopped: the
// guest memory may be gone, so the thread looks at it no more and parks,
// outside the dispatcher lock.
constexpr uint32_t k_kernel_stopped = ~1u;
uint32_t park_if_stopped(uint32_t status) {
    if (status == k_kernel_stopped) xbox_guest_lock_park();
    return status;
}

// One guest dispatcher object: its state is looked at under the lock after
// every wake and at least every 50 ms, until the kernel stops.
uint32_t wait_guest_object_locked(uint32_t object, uint32_t ms) {
    const wait_clock clock(ms);
    disp_guard hold;
    for (;;) {
        if (xbox_guest_lock_closed()) return k_kernel_stopped;
        if (state_of(object) != 0) {
            take_guest_object(object);
            return k_status_success;
        }
        if (ms == 0 || clock.passed()) return k_status_timeout;
        SleepConditionVariableCS(&s_disp_cv, &s_disp_lock, clock.slice(k_recheck_ms));
    }
}
uint32_t wait_guest_object(uint32_t object, uint32_t ms) {
    return park_if_stopped(wait_guest_object_locked(object, ms));
}

int32_t set_signalled(uint32_t object) {
    disp_guard hold;
    const int32_t before = state_of(object);
    set_state(object, 1);
    return before;
}

void wake_waiters() { WakeAllConditionVariable(&s_disp_cv); }

// A host wait's answer as the kernel's status.
uint32_t host_wait_status(DWORD r, uint32_t count) {
    if (r < count || r == k_status_abandoned || r == WAIT_TIMEOUT) return r;
    if (r == WAIT_IO_COMPLETION) return k_status_alerted;
    return k_status_unsuccessful;
}

// A host wait touches nothing of the guest, and neither does the bridge
// after it: the kernel's end need not wait for the thread.
uint32_t host_wait_one(HANDLE object, uint32_t ms, uint32_t alertable) {
    xbox_guest_lock_call_done_with_memory();
    return host_wait_status(WaitForSingleObjectEx(object, ms, alertable ? 1 : 0), 1);
}

uint32_t host_wait_many(uint32_t count, const HANDLE* objects, uint32_t wait_type, uint32_t ms, uint32_t alertable) {
    xbox_guest_lock_call_done_with_memory();
    return host_wait_status(
        WaitForMultipleObjectsEx(count, objects, wait_type == k_wait_all ? 1 : 0, ms, alertable ? 1 : 0), count);
}

uint32_t timeout_ms(const int64_t* timeout) { return timeout ? xbox_interval_ms(*timeout) : k_wait_forever; }

// The entries of a multiple wait: each a guest object or the host object of
// a guest handle, held for the whole wait.
struct wait_set {
    uint32_t count = 0;
    uint32_t guest[k_max_objects] = {};  // 0: the entry is a handle
    std::optional<guest_object_ref> refs[k_max_objects];
    HANDLE host[k_max_objects] = {};
    bool any_guest = false;
};

// A pass over a set with guest objects in it, under the dispatcher lock.
// Host entries are taken with a wait of 0 ms, so that nothing blocks while
// the lock is held. Returns a status, or ~0 when nothing was satisfied.
constexpr uint32_t k_not_yet = ~0u;
uint32_t mixed_pass(const wait_set& s, uint32_t wait_type) {
    if (wait_type != k_wait_all) {
        for (uint32_t i = 0; i < s.count; i++) {
            if (s.guest[i]) {
                if (state_of(s.guest[i]) == 0) continue;
                take_guest_object(s.guest[i]);
                return i;
            }
            if (WaitForSingleObject(s.host[i], 0) == WAIT_OBJECT_0) return i;
        }
        return k_not_yet;
    }
    HANDLE hosts[k_max_objects];
    uint32_t n = 0;
    for (uint32_t i = 0; i < s.count; i++) {
        if (!s.guest[i])
            hosts[n++] = s.host[i];
        else if (state_of(s.guest[i]) == 0)
            return k_not_yet;
    }
    // Every guest object is signalled and stays so while the lock is held:
    // the host objects are taken all at once or not at all.
    if (n) {
        const DWORD r = WaitForMultipleObjects(n, hosts, 1, 0);
        if (r == WAIT_FAILED) return k_status_unsuccessful;
        if (r != WAIT_OBJECT_0) return k_not_yet;
    }
    for (uint32_t i = 0; i < s.count; i++)
        if (s.guest[i]) take_guest_object(s.guest[i]);
    return k_status_success;
}

// Whether a host entry names an object (or is a pseudo handle, which is
// always signalled).
bool names_an_object(HANDLE h) {
    if (h == W32_CURRENT_PROCESS || h == W32_CURRENT_THREAD) return true;
    w32_object* o = h ? obj_get(h) : nullptr;
    if (o) obj_release(o);
    return o != nullptr;
}

uint32_t wait_mixed_locked(const wait_set& s, uint32_t wait_type, uint32_t ms, uint32_t alertable) {
    // As a host wait does: a handle that names nothing fails the wait
    // before anything is taken.
    for (uint32_t i = 0; i < s.count; i++)
        if (!s.guest[i] && !names_an_object(s.host[i])) return k_status_unsuccessful;
    const wait_clock clock(ms);
    const bool hosts = std::any_of(s.guest, s.guest + s.count, [](uint32_t g) { return g == 0; });
    for (;;) {
        // Host APCs run with no lock held; an alertable wait ends with them.
        if (alertable && drain_apcs() > 0) return k_status_alerted;
        disp_guard hold;
        if (xbox_guest_lock_closed()) return k_kernel_stopped;
        const uint32_t r = mixed_pass(s, wait_type);
        if (r != k_not_yet) return r;
        if (ms == 0 || clock.passed()) return k_status_timeout;
        // Guest objects wake the condition; host objects are polled.
        SleepConditionVariableCS(&s_disp_cv, &s_disp_lock, clock.slice(hosts ? k_host_poll_ms : k_recheck_ms));
    }
}
uint32_t wait_mixed(const wait_set& s, uint32_t wait_type, uint32_t ms, uint32_t alertable) {
    return park_if_stopped(wait_mixed_locked(s, wait_type, ms, alertable));
}

// A created object enters the handle table; with no word to write its
// handle to, nobody could ever close it, so it is closed at once.
uint32_t enter_created(uint32_t out, HANDLE object) {
    if (out == 0 && object) {
        CloseHandle(object);
        return k_status_success;
    }
    return bridge_write_handle(out, object);
}

// NtSetEvent, NtReleaseSemaphore and NtReleaseMutant write a previous
// state or count when its address is not 0.
bool writable_word(uint32_t address) { return address == 0 || guest_span_writable(address, 4); }
void store_word(uint32_t address, int32_t v) {
    if (address) recomp_store32(address, uint32_t(v));
}

// ---- bridges ----

void bridge_NtCreateEvent() {
    const uint32_t out = bridge_arg(0), type = bridge_arg(2), initial = bridge_arg(3);
    HANDLE event = nullptr;
    uint32_t status = xbox_NtCreateEvent(&event, type, initial);
    const uint32_t written = enter_created(out, event);
    if (status == k_status_success) status = written;
    fprintf(stderr,
            "  [BRIDGE] NtCreateEvent: handle_ptr=0x%08X type=%u init=%u \xE2\x86\x92 status=0x%08X handle=0x%08X\n",
            out, type, initial, status, out && guest_span_ok(out, 4) ? recomp_load32(out) : 0);
    g_eax = status;
}

// An export on one handle that reports the state or count before it: the
// word, when given, must be writable before anything changes, and it is
// written only on success.
template <class Op>
void with_previous(uint32_t handle, uint32_t previous, Op op) {
    if (!writable_word(previous)) {
        g_eax = k_status_access_violation;
        return;
    }
    guest_object_ref ref(handle);
    int32_t before = 0;
    g_eax = op(ref.host(), &before);
    if (g_eax == k_status_success) store_word(previous, before);
}

void bridge_NtSetEvent() { with_previous(bridge_arg(0), bridge_arg(1), xbox_NtSetEvent); }

void bridge_NtClearEvent() {
    guest_object_ref ref(bridge_arg(0));
    g_eax = xbox_NtClearEvent(ref.host());
}

void bridge_NtPulseEvent() {
    guest_object_ref ref(bridge_arg(0));
    g_eax = xbox_NtPulseEvent(ref.host());
}

void bridge_KeSetEvent() {
    const uint32_t event = bridge_arg(0);
    if (is_handle_form(event)) {
        guest_object_ref ref(event);
        g_eax = xbox_KeSetEvent(ref.host(), int32_t(bridge_arg(1)), bridge_arg(2) & 0xFF);
        return;
    }
    if (const uint32_t status = object_status(event)) {
        g_eax = status;
        return;
    }
    g_eax = uint32_t(set_signalled(event));
    // A woken waiter's next step is to take the guest lock, which this
    // thread holds: woken now, it would only run into the lock (and, on
    // this thread's processor, stop this thread from letting it go).
    xbox_guest_lock_after_release(wake_waiters);
}

void bridge_NtCreateSemaphore() {
    const uint32_t out = bridge_arg(0);
    HANDLE semaphore = nullptr;
    uint32_t status = xbox_NtCreateSemaphore(&semaphore, int32_t(bridge_arg(2)), int32_t(bridge_arg(3)));
    if (status == k_status_success) status = enter_created(out, semaphore);
    g_eax = status;
}

void bridge_NtReleaseSemaphore() {
    const int32_t count = int32_t(bridge_arg(1));
    with_previous(bridge_arg(0), bridge_arg(2),
                  [count](HANDLE h, int32_t* before) { return xbox_NtReleaseSemaphore(h, count, before); });
}

void bridge_NtCreateMutant() {
    const uint32_t out = bridge_arg(0), attributes = bridge_arg(1), owner = bridge_arg(2) & 0xFF;
    // The name, when there is one, is read; the mutant stays unnamed.
    if (attributes && guest_span_ok(attributes, 12)) {
        const uint32_t name = recomp_load32(attributes + 4);
        if (name && guest_span_ok(name, 8)) (void)recomp_load32(name + 4);
    }
    HANDLE mutant = nullptr;
    uint32_t status = xbox_NtCreateMutant(&mutant, owner);
    if (status == k_status_success) status = enter_created(out, mutant);
    g_eax = status;
}

void bridge_NtReleaseMutant() { with_previous(bridge_arg(0), bridge_arg(1), xbox_NtReleaseMutant); }

// The time-out word of a wait bridge: the value, or null for none; false
// when the address cannot be read.
bool read_timeout(uint32_t address, int64_t* value, const int64_t** timeout) {
    *timeout = nullptr;
    if (address == 0) return true;
    if (!guest_span_ok(address, 8)) return false;
    *value = int64_t(recomp_load64(address));
    *timeout = value;
    return true;
}

bool deliver_ring_first(uint32_t alertable) {
    if (!alertable || t_apc_count == 0) return false;
    bridge_deliver_pending_apcs();
    return true;
}

// The start every wait bridge shares: the ring's APCs first where the
// export delivers them, then the time-out word. False when g_eax holds the
// answer already.
struct wait_start {
    int64_t value = 0;
    const int64_t* timeout = nullptr;  // at value, or null for none
    wait_start() = default;
    wait_start(const wait_start&) = delete;
    wait_start& operator=(const wait_start&) = delete;
};
bool start_wait(bool ring_first, uint32_t alertable, uint32_t timeout_at, wait_start* w) {
    if (ring_first && deliver_ring_first(alertable)) {
        g_eax = k_status_user_apc;
        return false;
    }
    if (!read_timeout(timeout_at, &w->value, &w->timeout)) {
        g_eax = k_status_access_violation;
        return false;
    }
    return true;
}

void bridge_KeWaitForSingleObject() {
    const uint32_t object = bridge_arg(0), alertable = bridge_arg(3) & 0xFF;
    // The ring's APCs come first on a guest object only.
    const bool guest = !is_handle_form(object);
    wait_start w;
    if (!start_wait(guest, alertable, bridge_arg(4), &w)) return;
    if (!guest) {
        guest_object_ref ref(object);
        g_eax = xbox_KeWaitForSingleObject(ref.host(), bridge_arg(1), bridge_arg(2) & 0xFF, alertable, w.timeout);
        return;
    }
    if (const uint32_t status = object_status(object)) {
        g_eax = status;
        return;
    }
    g_eax = wait_guest_object(object, timeout_ms(w.timeout));
}

// The entries of a multiple wait from a guest array: 1 to 64 of them, each
// a handle or (with guest_objects) a guest object. More entries than a wait
// can hold are refused, not cut short: a wait for all that quietly left
// some out would end too early. False with the status in g_eax when the
// count, the array or an entry is bad.
bool read_wait_set(uint32_t count, uint32_t array, bool guest_objects, wait_set* s) {
    g_eax = k_status_success;
    if (count == 0 || count > k_max_objects || array == 0)
        g_eax = k_status_invalid_parameter;
    else if (!guest_span_ok(array, uint64_t(count) * 4))
        g_eax = k_status_access_violation;
    if (g_eax != k_status_success) return false;
    s->count = count;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t v = recomp_load32(array + 4 * i);
        if (guest_objects && !is_handle_form(v)) {
            if (const uint32_t status = object_status(v)) {
                g_eax = status;
                return false;
            }
            s->guest[i] = v;
            s->any_guest = true;
            continue;
        }
        s->refs[i].emplace(v);
        s->host[i] = s->refs[i]->host();
    }
    return true;
}

void bridge_KeWaitForMultipleObjects() {
    const uint32_t count = bridge_arg(0), wait_type = bridge_arg(2), alertable = bridge_arg(5) & 0xFF;
    wait_set s;
    wait_start w;
    if (!read_wait_set(count, bridge_arg(1), true, &s) || !start_wait(false, alertable, bridge_arg(6), &w)) return;
    if (!s.any_guest) {
        g_eax = xbox_KeWaitForMultipleObjects(count, s.host, wait_type, bridge_arg(3), bridge_arg(4) & 0xFF, alertable,
                                              w.timeout);
        return;
    }
    g_eax = wait_mixed(s, wait_type, timeout_ms(w.timeout), alertable);
}

void bridge_NtWaitForSingleObject() {
    const uint32_t handle = bridge_arg(0), alertable = bridge_arg(1) & 0xFF;
    wait_start w;
    if (!start_wait(true, alertable, bridge_arg(2), &w)) return;
    guest_object_ref ref(handle);
    g_eax = xbox_NtWaitForSingleObject(ref.host(), alertable, w.timeout);
}

log_counter s_wait_ex_lines, s_wait_multiple_lines;

const char* timeout_word(const int64_t* timeout) { return timeout ? "finite" : "INFINITE"; }

void bridge_NtWaitForSingleObjectEx() {
    const uint32_t handle = bridge_arg(0), mode = bridge_arg(1) & 0xFF, alertable = bridge_arg(2) & 0xFF;
    wait_start w;
    if (!start_wait(true, alertable, bridge_arg(3), &w)) return;
    guest_object_ref ref(handle);
    if (s_wait_ex_lines.take(20))
        fprintf(stderr, "  [KERNEL] NtWaitForSingleObjectEx: token=0x%08X handle=%p timeout=%s\n", handle, ref.host(),
                timeout_word(w.timeout));
    g_eax = xbox_NtWaitForSingleObjectEx(ref.host(), mode, alertable, w.timeout);
}

void bridge_NtWaitForMultipleObjectsEx() {
    const uint32_t count = bridge_arg(0), array = bridge_arg(1), wait_type = bridge_arg(2), mode = bridge_arg(3) & 0xFF,
                   alertable = bridge_arg(4) & 0xFF;
    wait_set s;
    wait_start w;
    // The ring's APCs run before any object is held: a routine may end the
    // thread, which leaves this frame without unwinding it.
    if (!start_wait(true, alertable, bridge_arg(5), &w) || !read_wait_set(count, array, false, &s)) return;
    if (s_wait_multiple_lines.take(20)) {
        fprintf(stderr, "  [KERNEL] NtWaitForMultipleObjectsEx: count=%u type=%u timeout=%s\n", count, wait_type,
                timeout_word(w.timeout));
        for (uint32_t i = 0; i < count; i++)
            fprintf(stderr, "      [%u] token=0x%08X host=%p\n", i, recomp_load32(array + 4 * i), s.host[i]);
    }
    g_eax = xbox_NtWaitForMultipleObjectsEx(count, s.host, wait_type, mode, alertable, w.timeout);
}

// A release past the maximum is logged once per semaphore.
log_once_table<64> s_limit_logged;

}  // namespace

const kernel_bridge_row k_dispatcher_bridges[] = {
    {145, bridge_KeSetEvent, reinterpret_cast<void*>(xbox_KeSetEvent)},
    {158, bridge_KeWaitForMultipleObjects, reinterpret_cast<void*>(xbox_KeWaitForMultipleObjects)},
    {159, bridge_KeWaitForSingleObject, reinterpret_cast<void*>(xbox_KeWaitForSingleObject)},
    {186, bridge_NtClearEvent, reinterpret_cast<void*>(xbox_NtClearEvent)},
    {189, bridge_NtCreateEvent, reinterpret_cast<void*>(xbox_NtCreateEvent)},
    {192, bridge_NtCreateMutant, reinterpret_cast<void*>(xbox_NtCreateMutant)},
    {193, bridge_NtCreateSemaphore, reinterpret_cast<void*>(xbox_NtCreateSemaphore)},
    {205, bridge_NtPulseEvent, reinterpret_cast<void*>(xbox_NtPulseEvent)},
    {221, bridge_NtReleaseMutant, reinterpret_cast<void*>(xbox_NtReleaseMutant)},
    {222, bridge_NtReleaseSemaphore, reinterpret_cast<void*>(xbox_NtReleaseSemaphore)},
    {225, bridge_NtSetEvent, reinterpret_cast<void*>(xbox_NtSetEvent)},
    {233, bridge_NtWaitForSingleObject, reinterpret_cast<void*>(xbox_NtWaitForSingleObject)},
    {234, bridge_NtWaitForSingleObjectEx, reinterpret_cast<void*>(xbox_NtWaitForSingleObjectEx)},
    {235, bridge_NtWaitForMultipleObjectsEx, reinterpret_cast<void*>(xbox_NtWaitForMultipleObjectsEx)},
};
const size_t k_dispatcher_bridge_count = sizeof k_dispatcher_bridges / sizeof k_dispatcher_bridges[0];

int32_t xbox_dispatcher_signal(uint32_t object) {
    if (object_status(object) != k_status_success) return 0;
    const int32_t before = set_signalled(object);
    wake_waiters();
    return before;
}

void xbox_dispatcher_wake_all() {
    disp_guard hold;
    WakeAllConditionVariable(&s_disp_cv);
}

void xbox_dispatcher_clear(uint32_t object) {
    if (object_status(object) != k_status_success) return;
    disp_guard hold;
    set_state(object, 0);
}

uint32_t xbox_NtCreateEvent(HANDLE* event, uint32_t type, uint32_t initial_state) {
    // Type 0 is a notification event (manual reset), 1 a synchronisation event.
    *event = CreateEventW(nullptr, type == 0 ? 1 : 0, initial_state ? 1 : 0, nullptr);
    if (*event) return k_status_success;
    xbox_log(XBOX_LOG_ERROR, "SYNC", "NtCreateEvent: CreateEventW failed (error %u)", unsigned(GetLastError()));
    return k_status_insufficient_resources;
}

uint32_t xbox_NtPulseEvent(HANDLE event) {
    if (event) PulseEvent(event);
    return k_status_success;
}

uint32_t xbox_NtSetEvent(HANDLE event, int32_t* previous_state) {
    // The state before is read and the event set in one step under the
    // event's own lock, so that the previous state is the real one.
    w32_object* o = obj_get_kind(event, W32_EVENT);
    if (!o) {
        xbox_log(XBOX_LOG_ERROR, "SYNC", "NtSetEvent: SetEvent failed for handle %p (error %u)", event,
                 unsigned(ERROR_INVALID_HANDLE));
        return k_status_invalid_handle;
    }
    {
        w32_lock_guard hold(&o->lock);
        if (previous_state) *previous_state = o->signalled;
        o->signalled = 1;
        pthread_cond_broadcast(&o->state_cond);
    }
    obj_release(o);
    return k_status_success;
}

uint32_t xbox_NtClearEvent(HANDLE event) {
    if (ResetEvent(event)) return k_status_success;
    xbox_log(XBOX_LOG_ERROR, "SYNC", "NtClearEvent: ResetEvent failed (error %u)", unsigned(GetLastError()));
    return k_status_invalid_handle;
}

uint32_t xbox_NtCreateSemaphore(HANDLE* semaphore, int32_t initial, int32_t maximum) {
    *semaphore = CreateSemaphoreW(nullptr, initial, maximum, nullptr);
    if (!*semaphore) {
        xbox_log(XBOX_LOG_ERROR, "SYNC", "NtCreateSemaphore: CreateSemaphoreW failed (error %u)",
                 unsigned(GetLastError()));
        return k_status_insufficient_resources;
    }
    xbox_log(XBOX_LOG_DEBUG, "SYNC", "NtCreateSemaphore: handle=%p, initial=%d, max=%d", *semaphore, initial, maximum);
    return k_status_success;
}

uint32_t xbox_NtReleaseSemaphore(HANDLE semaphore, int32_t count, int32_t* previous_count) {
    LONG before = 0;
    if (ReleaseSemaphore(semaphore, count, &before)) {
        if (previous_count) *previous_count = before;
        return k_status_success;
    }
    const DWORD error = GetLastError();
    // The game may run into its semaphore's maximum every frame: once per
    // semaphore is enough to see it.
    const bool limit = error == ERROR_TOO_MANY_POSTS;
    if (!limit || s_limit_logged.offer(uint32_t(reinterpret_cast<uintptr_t>(semaphore))) == s_limit_logged.fresh)
        xbox_log(XBOX_LOG_ERROR, "SYNC", "NtReleaseSemaphore: failed for handle %p (error %u)", semaphore,
                 unsigned(error));
    if (limit) return k_status_semaphore_limit_exceeded;
    if (error == ERROR_INVALID_PARAMETER) return k_status_invalid_parameter;
    return k_status_invalid_handle;
}

uint32_t xbox_NtCreateMutant(HANDLE* mutant, uint32_t initial_owner) {
    *mutant = CreateMutexW(nullptr, initial_owner ? 1 : 0, nullptr);
    if (!*mutant) {
        xbox_log(XBOX_LOG_ERROR, "SYNC", "NtCreateMutant: CreateMutexW failed (error %u)", unsigned(GetLastError()));
        return k_status_insufficient_resources;
    }
    xbox_log(XBOX_LOG_DEBUG, "SYNC", "NtCreateMutant: handle=%p initial_owner=%d", *mutant, int(initial_owner != 0));
    return k_status_success;
}

uint32_t xbox_NtReleaseMutant(HANDLE mutant, int32_t* previous_count) {
    // A mutant's count is 1 when free and 1 - depth while owned; only the
    // owner changes the depth, so the owner reads it before its release.
    int32_t before = 1;
    if (w32_object* o = obj_get_kind(mutant, W32_MUTEX)) {
        const uint32_t me = w32_current_tid();
        {
            w32_lock_guard hold(&o->lock);
            if (o->owner_tid == me) before = 1 - o->recursion;
        }
        obj_release(o);
    }
    if (!ReleaseMutex(mutant)) {
        const DWORD error = GetLastError();
        xbox_log(XBOX_LOG_ERROR, "SYNC", "NtReleaseMutant: ReleaseMutex failed (error %u)", unsigned(error));
        return error == ERROR_NOT_OWNER ? k_status_mutant_not_owned : k_status_invalid_handle;
    }
    if (previous_count) *previous_count = before;
    return k_status_success;
}

uint32_t xbox_KeSetEvent(HANDLE event, int32_t, uint32_t) {
    SetEvent(event);
    return 0;
}

uint32_t xbox_KeWaitForSingleObject(HANDLE object, uint32_t, uint32_t, uint32_t alertable, const int64_t* timeout) {
    return host_wait_one(object, timeout_ms(timeout), alertable);
}

uint32_t xbox_KeWaitForMultipleObjects(uint32_t count, const HANDLE* objects, uint32_t wait_type, uint32_t, uint32_t,
                                       uint32_t alertable, const int64_t* timeout) {
    if (count == 0 || count > k_max_objects || !objects) return k_status_invalid_parameter;
    return host_wait_many(count, objects, wait_type, timeout_ms(timeout), alertable);
}

uint32_t xbox_NtWaitForSingleObject(HANDLE object, uint32_t alertable, const int64_t* timeout) {
    return host_wait_one(object, timeout_ms(timeout), alertable);
}

uint32_t xbox_NtWaitForSingleObjectEx(HANDLE object, uint32_t, uint32_t alertable, const int64_t* timeout) {
    return host_wait_one(object, timeout_ms(timeout), alertable);
}

uint32_t xbox_NtWaitForMultipleObjectsEx(uint32_t count, const HANDLE* objects, uint32_t wait_type, uint32_t,
                                         uint32_t alertable, const int64_t* timeout) {
    if (count == 0 || count > k_max_objects || !objects) return k_status_invalid_parameter;
    return host_wait_many(count, objects, wait_type, timeout_ms(timeout), alertable);
}
