/*
 * Turns the 32-bit handles the guest holds into host handles and back through one fixed slot
 * table, and answers the guest's close, duplicate and object-reference calls on top of it. The
 * bridges read arguments from guest registers or stack, work through the table or the
 * host-convention forms further down, and leave a status in g_eax. A slot goes from free to filled
 * directly, or by way of a reserved mark, and is freed again by a close or by giving the
 * reservation back. A use that must survive a concurrent close goes through guest_object_ref,
 * which looks up and takes its reference under the shared table lock.
 */
#include "kernel/guest_handles.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "kernel/kernel_log.h"
#include "kernel/status.h"
#include "kernel/thunk_dispatch.h"
#include "platform/handles.h"
#include "platform/threads.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_rejected_max = 32;
// How far the slot index must climb past the last reported one before growth is logged again.
constexpr uint32_t k_growth_step = 1024;

// Entries are claimed with a compare-and-swap (creation runs on several
// threads, some without the guest lock). Lookups that take a reference hold
// the lock shared and a close holds it exclusive while it clears a slot, so
// no lookup can reach a host handle between its close and its reuse.
std::atomic<HANDLE> s_handle_table[k_guest_handle_slots];
std::shared_mutex s_table_lock;
// The slot index less one at the last growth report; it is never lowered when handles are closed.
std::atomic<uint32_t> s_high_water{0};
// Counts claimed slots, reserved ones included, so filling a reservation leaves it unchanged.
std::atomic<uint32_t> s_live{0};
std::atomic<void (*)(HANDLE)> s_close_hook{nullptr};

// Guards the list below: out pointers already reported, so that a call repeated with the same bad
// pointer logs once.
std::mutex s_rejected_lock;
uint32_t s_rejected[k_rejected_max];
int s_rejected_n;

// What a reserved slot holds until its host handle comes: not null (the
// slot is taken), and no host handle (never looked up, closed or used).
char s_reserved_mark;
HANDLE reserved() { return reinterpret_cast<HANDLE>(&s_reserved_mark); }
HANDLE real(HANDLE h) { return h == reserved() ? nullptr : h; }

// The export names whose truncated pointers were reported.
constexpr int k_pointer_names = 8;
std::mutex s_pointer_lock;
const char* s_pointer_names[k_pointer_names];
int s_pointer_names_n;

// The top byte alone decides: 0x48000005 is a table handle for slot 5, while 0xFFFFFFFF and
// 0xFFFFFFFE are not. The low 24 bits can still exceed the table (0x48004000 gives slot 16384), so
// valid_slot must pass before a slot is used as an index.
bool is_table_handle(uint32_t h) { return (h >> 24) == (k_guest_handle_tag >> 24); }
uint32_t slot_of(uint32_t h) { return h & 0x00FFFFFF; }
bool valid_slot(uint32_t s) { return s >= 1 && s < k_guest_handle_slots; }
// The first argument lies at g_esp itself; arg(2), for instance, reads g_esp + 8.
uint32_t arg(int i) { return recomp_load32(g_esp + 4 * uint32_t(i)); }

// Takes the host handle out of a slot; the caller closes it.
HANDLE take_slot(uint32_t slot) {
    // Waits until lookups in progress have taken their references. Reading and clearing under the
    // exclusive lock also means that of two threads closing the same handle, one gets the host
    // handle and the other gets null.
    std::unique_lock<std::shared_mutex> hold(s_table_lock);
    HANDLE h = s_handle_table[slot].load(std::memory_order_acquire);
    // A reserved slot is its reserver's to fill or give back.
    if (!h || h == reserved()) return nullptr;
    s_handle_table[slot].store(nullptr, std::memory_order_release);
    s_live.fetch_sub(1, relaxed);
    return h;
}

void close_host(HANDLE h) {
    // Null arrives here when take_slot found the slot free or reserved.
    if (!h || h == W32_CURRENT_PROCESS) return;
    // The hook runs while the handle is still open: once closed, the host may give the same value
    // to a new object.
    if (void (*hook)(HANDLE) = s_close_hook.load(std::memory_order_acquire)) hook(h);
    CloseHandle(h);
}

void bridge_NtClose() {
    const uint32_t handle = arg(0);
    if (kernel_log_budget_allows()) fprintf(stderr, "  [KERNEL] NtClose: handle=0x%08X\n", handle);
    // The guest sees success even for a value that closes nothing, such as a second close of the
    // same handle.
    xbox_close_guest_handle(handle);
    g_eax = k_status_success;
}

void bridge_NtDuplicateObject() {
    const uint32_t source = arg(0), target = arg(1), options = arg(2);
    if (target == 0) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    // Nothing is duplicated (nor a source closed) that could not be handed back.
    if (!guest_span_writable(target, 4)) {
        g_eax = k_status_access_violation;
        return;
    }
    const bool close_source = (options & DUPLICATE_CLOSE_SOURCE) != 0;
    HANDLE copy = nullptr;
    uint32_t status;
    {
        // The reference keeps the source object alive during the host call without holding the
        // table lock through it.
        guest_object_ref ref(source);
        // A handle that names nothing is not duplicated into a null handle
        // reported as success.
        if (!ref.host()) {
            g_eax = k_status_invalid_handle;
            return;
        }
        status = xbox_NtDuplicateObject(ref.host(), &copy, options & 3);
    }
    if (status == k_status_success) {
        // The host layer closed the source: its guest handle must not reach
        // the object any more.
        if (close_source && is_table_handle(source) && valid_slot(slot_of(source))) take_slot(slot_of(source));
        // The source's slot is already free here, so the copy may land in it: with no lower slot
        // free, duplicating 0x48000005 with close-source can return 0x48000005 again. This call
        // can still fail when the table is full, and its status then replaces the success.
        status = bridge_write_handle(target, copy);
    }
    g_eax = status;
}

void note_rejected(uint32_t out) {
    std::lock_guard<std::mutex> hold(s_rejected_lock);
    for (int i = 0; i < s_rejected_n; i++)
        if (s_rejected[i] == out) return;
    // Once 32 different pointers have been reported, further ones are refused silently.
    if (s_rejected_n == k_rejected_max) return;
    s_rejected[s_rejected_n++] = out;
    fprintf(
        stderr,
        "  [KERNEL] %s: out pointer 0x%08X is not a writable guest address -- refusing the store, returning failure%s\n",
        "ObReferenceObjectByHandle", out,
        out == k_status_unsuccessful
            ? " (that value is STATUS_UNSUCCESSFUL: a caller used a failed result as a pointer)"
            : "");
}

void bridge_ObReferenceObjectByHandle() {
    const uint32_t handle = arg(0), out = arg(2);
    g_eax = k_status_success;
    if (out == 0) return;
    // The sum is made in 64 bits because 0xFFFFFFFC + 4 would wrap to 0 in 32 bits and pass the
    // size test.
    if (out % 4 != 0 || uint64_t(out) + 4 > g_memory_size || !guest_span_writable(out, 4)) {
        note_rejected(out);
        g_eax = k_status_access_violation;
        return;
    }
    // The guest's "object pointer" is the handle value itself; it is not looked up and no
    // reference is taken.
    recomp_store32(out, handle);
}

void bridge_ObReferenceObjectByName() {
    const uint32_t name = arg(0), out = arg(4);
    if (name == 0) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    // A counted string: its length and its text's address, each checked.
    uint32_t length = 0, text = 0;
    // Eight bytes cover the 16-bit length at offset 0 and the text address at offset 4.
    if (guest_span_ok(name, 8)) {
        length = recomp_load16(name);
        text = recomp_load32(name + 4);
    }
    const char* host_text = text && guest_span_ok(text, length) ? reinterpret_cast<const char*>(guest_host(text)) : "";
    void* object = nullptr;
    g_eax = xbox_ObReferenceObjectByName(host_text, *host_text ? length : 0, &object);
    // The host form sets the object to null and finds no name, so a writable out word receives 0
    // along with the failure status.
    if (out && guest_span_writable(out, 4)) recomp_store32(out, bridge_host_pointer("ObReferenceObjectByName", object));
}

// This and its counterpart below take the object in g_ecx, not on the guest stack.
void bridge_ObfReferenceObject() {
    xbox_ObfReferenceObject(reinterpret_cast<void*>(uintptr_t(g_ecx)));
    g_eax = 0;
}
void bridge_ObfDereferenceObject() {
    xbox_ObfDereferenceObject(reinterpret_cast<void*>(uintptr_t(g_ecx)));
    g_eax = 0;
}

}  // namespace

// Pairs the bridge, which speaks the guest's register and stack convention, with the
// host-convention form of the same export.
const kernel_bridge_row k_guest_handle_bridges[] = {
    {187, bridge_NtClose, reinterpret_cast<void*>(xbox_NtClose)},
    {197, bridge_NtDuplicateObject, reinterpret_cast<void*>(xbox_NtDuplicateObject)},
    {246, bridge_ObReferenceObjectByHandle, reinterpret_cast<void*>(xbox_ObReferenceObjectByHandle)},
    {247, bridge_ObReferenceObjectByName, reinterpret_cast<void*>(xbox_ObReferenceObjectByName)},
    {250, bridge_ObfDereferenceObject, reinterpret_cast<void*>(xbox_ObfDereferenceObject)},
    {251, bridge_ObfReferenceObject, reinterpret_cast<void*>(xbox_ObfReferenceObject)},
};
const size_t k_guest_handle_bridge_count = sizeof k_guest_handle_bridges / sizeof k_guest_handle_bridges[0];

uint32_t xbox_NtClose(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return k_status_invalid_handle;
    close_host(handle);
    return k_status_success;
}

void xbox_close_guest_handle(uint32_t handle) {
    if (is_table_handle(handle) && valid_slot(slot_of(handle))) close_host(take_slot(slot_of(handle)));
}

// Takes no lock, so the result may be closed by another thread at any moment; guest_object_ref
// calls it with the table lock already held. A reserved slot reads as null.
HANDLE xbox_guest_to_host(uint32_t handle) {
    if (is_table_handle(handle)) {
        const uint32_t slot = slot_of(handle);
        return valid_slot(slot) ? real(s_handle_table[slot].load(std::memory_order_acquire)) : nullptr;
    }
    if (handle == k_guest_current_process) return W32_CURRENT_PROCESS;
    if (handle == k_guest_current_thread) return W32_CURRENT_THREAD;
    return reinterpret_cast<HANDLE>(uintptr_t(handle));
}

namespace {

// The lowest free slot, claimed for the value: its guest handle, or 0 when
// the table is full (reported).
uint32_t claim_slot(HANDLE value) {
    for (uint32_t slot = 1; slot < k_guest_handle_slots; slot++) {
        HANDLE expected = nullptr;
        // The plain load skips taken slots cheaply; the exchange below settles races. A thread
        // that loses one moves on to the next slot, with expected reset because a failed exchange
        // overwrites it.
        if (s_handle_table[slot].load(relaxed) != nullptr) continue;
        if (!s_handle_table[slot].compare_exchange_strong(expected, value, std::memory_order_acq_rel)) continue;
        s_live.fetch_add(1, relaxed);
        uint32_t mark = s_high_water.load(relaxed);
        // From a mark of 0, slot 1026 is the first to report (1025 > 1024) and sets the mark to
        // 1025; the next report comes at slot 2051. A failed exchange reloads mark, so the test is
        // repeated against another thread's newer value.
        while (slot - 1 > mark + k_growth_step) {
            if (s_high_water.compare_exchange_weak(mark, slot - 1, relaxed)) {
                fprintf(stderr, "  [BRIDGE] handle table now holding %d live handles\n", int(slot - 1));
                break;
            }
        }
        return k_guest_handle_tag | slot;
    }
    fprintf(stderr, "  [BRIDGE] handle table full\n");
    return 0;
}

}  // namespace

// Takes ownership of the host handle: on a full table it is closed here, without the close hook.
uint32_t xbox_enter_handle(HANDLE host) {
    if (!host) return 0;
    const uint32_t guest = claim_slot(host);
    if (!guest) CloseHandle(host);
    return guest;
}

uint32_t xbox_reserve_handle() { return claim_slot(reserved()); }

void xbox_fill_handle(uint32_t guest, HANDLE host) {
    if (!is_table_handle(guest) || !valid_slot(slot_of(guest))) return;
    HANDLE expected = reserved();
    // Succeeds only while the slot still holds the reserved mark, so a slot that is free or
    // already filled is never overwritten.
    s_handle_table[slot_of(guest)].compare_exchange_strong(expected, host, std::memory_order_acq_rel);
}

void xbox_unreserve_handle(uint32_t guest) {
    if (!is_table_handle(guest) || !valid_slot(slot_of(guest))) return;
    HANDLE expected = reserved();
    // The count drops only if this call freed the slot; a slot filled in the meantime keeps its
    // handle.
    if (s_handle_table[slot_of(guest)].compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
        s_live.fetch_sub(1, relaxed);
}

uint32_t bridge_host_pointer(const char* export_name, const void* host) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(host);
    const uint32_t guest = uint32_t(value);
    // A pointer below 4 GB survives intact. Above it the top half is lost: 0x00007FF612345678
    // becomes 0x12345678.
    if (value >> 32 == 0) return guest;
    bool first = true;
    {
        std::lock_guard<std::mutex> hold(s_pointer_lock);
        for (int i = 0; i < s_pointer_names_n && first; i++) first = strcmp(s_pointer_names[i], export_name) != 0;
        // The pointer is kept, not the text, so export_name must stay valid for the rest of the
        // run, as a string literal does.
        if (first && s_pointer_names_n < k_pointer_names) s_pointer_names[s_pointer_names_n++] = export_name;
    }
    if (first)
        fprintf(
            stderr,
            "  [BRIDGE] WARNING: %s returned host pointer %p, truncated to 0x%08X for the guest -- it will fault if "
            "it dereferences that\n",
            export_name, host, guest);
    return guest;
}

uint32_t bridge_write_handle(uint32_t out, HANDLE host) {
    if (out == 0) return k_status_success;
    // Checked before a slot is claimed, since a handle the guest could not be told about would
    // occupy its slot with nobody to close it.
    const bool writable = guest_span_writable(out, 4);
    if (!host || host == reinterpret_cast<HANDLE>(~uintptr_t(0))) {
        if (writable) recomp_store32(out, 0);
        return k_status_success;
    }
    if (!writable) {
        CloseHandle(host);
        return k_status_access_violation;
    }
    const uint32_t guest = xbox_enter_handle(host);
    // On a full table this stores 0, and xbox_enter_handle has already closed the host handle.
    recomp_store32(out, guest);
    return guest ? k_status_success : k_status_insufficient_resources;
}

guest_object_ref::guest_object_ref(uint32_t handle) {
    if (handle == k_guest_current_process || handle == k_guest_current_thread) {
        host_ = xbox_guest_to_host(handle);
        return;
    }
    if (!is_table_handle(handle)) {
        host_ = xbox_guest_to_host(handle);  // unknown to the host layer, which says so
        return;
    }
    // Lookup and obj_get must share one hold of the lock. A close clears the slot under the
    // exclusive lock and closes the host handle afterwards, so this either finds null or gets its
    // reference first. The lock ends with the constructor; held_ carries the protection from
    // there.
    std::shared_lock<std::shared_mutex> hold(s_table_lock);
    HANDLE h = xbox_guest_to_host(handle);
    if (!h) return;
    held_ = obj_get(h);
    // If no object could be held, host_ stays null and callers treat the handle as naming nothing.
    if (held_) host_ = h;
}

guest_object_ref::~guest_object_ref() {
    if (held_) obj_release(held_);
}

bool xbox_guest_handle_is_current_thread(uint32_t handle) {
    if (handle == k_guest_current_thread) return true;
    // Values outside the table are turned away before the host layer is asked about them.
    if (!is_table_handle(handle) && handle != k_guest_current_process) return false;
    guest_object_ref ref(handle);
    return ref.host() && w32_is_current_thread(ref.host());
}

// There is one hook: setting another replaces it, and null turns it off. The release store pairs
// with the acquire load in close_host.
void xbox_set_handle_close_hook(void (*hook)(HANDLE)) { s_close_hook.store(hook, std::memory_order_release); }

uint32_t xbox_guest_handles_live() { return s_live.load(relaxed); }

// Hands back the handle itself as the object. Null and the current-process pseudo handle store
// null and report an invalid handle.
uint32_t xbox_ObReferenceObjectByHandle(HANDLE handle, void*, HANDLE* object) {
    if (!object) return k_status_invalid_parameter;
    const bool none = handle == nullptr || handle == W32_CURRENT_PROCESS;
    *object = none ? nullptr : handle;
    return none ? k_status_invalid_handle : k_status_success;
}

uint32_t xbox_NtDuplicateObject(HANDLE source, HANDLE* target, uint32_t options) {
    // The mask passes on just the close-source (1) and same-access (2) flags.
    if (!DuplicateHandle(W32_CURRENT_PROCESS, source, W32_CURRENT_PROCESS, target, 0, 0, options & 3)) {
        xbox_log(XBOX_LOG_ERROR, "THREAD", "NtDuplicateObject: DuplicateHandle failed (error %u)",
                 unsigned(GetLastError()));
        return k_status_unsuccessful;
    }
    xbox_log(XBOX_LOG_DEBUG, "THREAD", "NtDuplicateObject: source=%p \xE2\x86\x92 target=%p (options=0x%X)", source,
             *target, options);
    return k_status_success;
}

uint32_t xbox_ObReferenceObjectByName(const char* name, uint32_t length, void** object) {
    if (object) *object = nullptr;
    // The precision limits the print to length characters, so the name need not end in a null.
    xbox_log(XBOX_LOG_WARN, "OB", "ObReferenceObjectByName: '%.*s' (not found - stubbed)", int(length), name);
    return k_status_name_not_found;
}

// No reference counts are kept for these pointers, so neither call touches the object.
void xbox_ObfReferenceObject(void*) {}
void xbox_ObfDereferenceObject(void*) {}
