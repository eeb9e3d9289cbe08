// Guest handles: the 32-bit values the game holds for kernel objects. A
// table handle 0x48000000 | slot stands for the host handle in that slot of
// s_handle_table; a few other values have fixed meanings.
#pragma once

#include "kernel/bridges.h"
#include "platform/win32.h"

#include <cstdint>

inline constexpr uint32_t k_guest_handle_tag = 0x48000000;
inline constexpr uint32_t k_guest_handle_slots = 16384;  // slot 0 is never used
inline constexpr uint32_t k_guest_current_process = 0xFFFFFFFF;
inline constexpr uint32_t k_guest_current_thread = 0xFFFFFFFE;
inline constexpr uint32_t k_guest_provisional_thread = 0xBEEF0001;
inline constexpr uint32_t k_guest_directory_object = 0xBEEF0010;
inline constexpr uint32_t k_guest_symbolic_link = 0xDEAD0001;

// The host handle of a guest handle: a table slot's entry (null when free
// or out of range), the pseudo handles for -1 and -2, any other value
// passed on as it is (the host layer rejects it as unknown). The handle is
// not held: see guest_object_ref for a use that a close on another thread
// must not cut short.
HANDLE xbox_guest_to_host(uint32_t handle);

// A host handle entered into the lowest free slot (claimed atomically), its
// guest handle written to the guest word at out (0 = no word). A null or
// all-ones host handle writes 0. When no slot is free, or the out word is
// not writable guest memory, the host handle is closed, 0 is written where
// it can be, and the result is insufficient resources or access violation;
// else success.
uint32_t bridge_write_handle(uint32_t out, HANDLE host);
// The guest handle of a newly entered host handle, or 0 when no slot is
// free (the host handle is then closed).
uint32_t xbox_enter_handle(HANDLE host);

// A slot claimed before its host object exists (a thread that must not
// start when it could get no handle): its guest handle, or 0 when the
// table is full (reported). Until filled it names no object. Filling it
// enters the host handle; giving it back frees the slot.
uint32_t xbox_reserve_handle();
void xbox_fill_handle(uint32_t guest, HANDLE host);
void xbox_unreserve_handle(uint32_t guest);

// A host pointer handed back to the guest: its low 32 bits. One above 4 GB
// cannot be followed by the guest; the first time an export hands one back
// (eight export names are remembered, past them every time) a warning
// names the export.
uint32_t bridge_host_pointer(const char* export_name, const void* host);

// Closes a guest handle as NtClose does: a table handle frees its slot and
// closes its host handle; every other value closes nothing.
void xbox_close_guest_handle(uint32_t handle);
// The host form: the close hook told first (the file exports forget what
// they keep for a file: its enumeration, its position), then the host
// handle closed; invalid handle for 0 and -1.
uint32_t xbox_NtClose(HANDLE handle);

// Holds the host object of a guest handle for as long as it lives, so that
// an NtClose on another thread cannot free what a call is still using.
class guest_object_ref {
public:
    explicit guest_object_ref(uint32_t handle);
    ~guest_object_ref();
    guest_object_ref(const guest_object_ref&) = delete;
    guest_object_ref& operator=(const guest_object_ref&) = delete;
    // The host handle (a pseudo handle, or one kept alive by this
    // reference); null when the guest handle names no live object.
    HANDLE host() const { return host_; }

private:
    HANDLE host_ = nullptr;
    struct w32_object* held_ = nullptr;
};

// Whether a guest handle names the calling thread: -2, or a table handle
// (or -1) whose host object is the calling thread.
bool xbox_guest_handle_is_current_thread(uint32_t handle);

// Called with the host handle when NtClose closes a table slot, before the
// host handle is closed (the directory enumeration drops its context).
void xbox_set_handle_close_hook(void (*hook)(HANDLE host));

// How many slots are in use, for tests and reports.
uint32_t xbox_guest_handles_live();

// NtClose, NtDuplicateObject and the object-reference exports.
extern const kernel_bridge_row k_guest_handle_bridges[];
extern const size_t k_guest_handle_bridge_count;

// Host-convention forms.
uint32_t xbox_ObReferenceObjectByHandle(HANDLE handle, void* object_type, HANDLE* object);
uint32_t xbox_NtDuplicateObject(HANDLE source, HANDLE* target, uint32_t options);
uint32_t xbox_ObReferenceObjectByName(const char* name, uint32_t length, void** object);
void xbox_ObfReferenceObject(void* object);
void xbox_ObfDereferenceObject(void* object);
