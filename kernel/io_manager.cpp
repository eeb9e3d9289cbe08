/*
 * Answers the guest's I/O manager exports in two forms: the bridges take arguments from the
 * guest's stack and registers and leave the result in g_eax, while the xbox_ functions take host
 * pointers. Symbolic links carry real state: the bridges copy guest strings into host records, and
 * create and delete change a fixed table that xbox_LookupSymbolicLink reads under the same lock.
 * Device blocks come from the guest heap in the bridges and from calloc in the host form, so a
 * block must be deleted by the side that made it. Exports that would reach a driver return fixed
 * results instead.
 */
#include "kernel/io_manager.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_span.h"
#include "host/log_budget.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_heap.h"
#include "kernel/guest_strings.h"
#include "kernel/kernel_log.h"
#include "kernel/status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

// Both arrays have one byte more than the longest text so that the terminator fits. A slot's text
// counts only while in_use is nonzero.
struct symlink_entry {
    char name[k_symlink_name_max + 1];
    char target[k_symlink_target_max + 1];
    uint32_t in_use;
};

// The game makes and removes links with the guest lock held, but the path
// translation reads them from file calls that run without it.
std::mutex s_links_lock;
// Static storage starts zeroed, so all slots begin free. Hold s_links_lock for any access, reads
// included.
symlink_entry g_symlinks[k_symlink_slots];

const char k_cdrom_target[] = "\\Device\\CdRom0";  // 14 characters and a zero
constexpr uint32_t k_cdrom_target_length = 14;
constexpr uint32_t k_device_header = 56;

log_counter s_short_link_buffers;

// The device blocks IoCreateDevice handed out and IoDeleteDevice has not
// freed yet: a delete frees only one of them, once.
std::mutex s_devices_lock;
std::unordered_set<uint32_t> s_live_devices;

// Argument i is the 32-bit word at g_esp + 4 * i, so arg(0) is at g_esp itself and arg(3) at g_esp
// + 12; no return address lies in between when a bridge runs.
uint32_t arg(int i) { return recomp_load32(g_esp + 4 * uint32_t(i)); }
void* guest_ptr(uint32_t address) { return address ? guest_host(address) : nullptr; }

// The destination must hold max + 1 bytes. Copying stops at Length, at max or at the first zero
// byte, whichever comes first, and a null record or buffer gives an empty string. With max 63 and
// a Length of 70, 63 bytes are copied and the terminator goes to index 63.
void copy_bounded(char* to, size_t max, const xbox_ansi_string* s) {
    size_t n = 0;
    if (s && s->Buffer) n = strnlen(s->Buffer, s->Length < max ? s->Length : max);
    if (n) memcpy(to, s->Buffer, n);
    to[n] = '\0';
}

// The guest's OBJECT_STRING as a host record over a copy of its text.
struct guest_string_record {
    // The record's Buffer points into this string, so the struct must outlive each use of get()
    // and must not be copied or moved after read().
    std::string text;
    xbox_ansi_string record{};
    bool present = false;

    // Success, or access violation when the record or its text lies
    // outside guest memory.
    uint32_t read(uint32_t address) {
        bool has_buffer = false;
        if (const uint32_t status = xbox_read_guest_string(address, &text, &has_buffer)) return status;
        // This keeps a null record apart from an empty string: get() returns null only for the
        // former. An early return on failure leaves it false as well.
        present = address != 0;
        record = {uint16_t(text.size()), uint16_t(text.size() + 1), has_buffer ? text.c_str() : nullptr};
        return k_status_success;
    }
    const xbox_ansi_string* get() const { return present ? &record : nullptr; }
};

void bridge_IoCreateSymbolicLink() {
    const uint32_t name = arg(0), target = arg(1);
    if (name == 0) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    guest_string_record n, t;
    uint32_t status = n.read(name);
    // The target is read only once the name has been read, so the first failure is the one
    // reported. A null target is not refused here as a null name is.
    if (status == k_status_success) status = t.read(target);
    g_eax = status ? status : xbox_IoCreateSymbolicLink(n.get(), t.get());
}

void bridge_IoDeleteSymbolicLink() {
    const uint32_t name = arg(0);
    if (name == 0) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    guest_string_record n;
    const uint32_t status = n.read(name);
    g_eax = status ? status : xbox_IoDeleteSymbolicLink(n.get());
}

// Whether a span the host may not write is guest memory the game protected
// (rather than memory outside the guest space).
bool protected_span(uint32_t address, uint32_t length) {
    return !guest_span_writable(address, length) && guest_span_mapped(address, length);
}

// A null or unwritable address is skipped without an error, so callers of this helper still report
// their usual status.
void store_if_writable(uint32_t address, uint32_t value) {
    if (address && guest_span_writable(address, 4)) recomp_store32(address, value);
}

void bridge_NtOpenSymbolicLinkObject() {
    store_if_writable(arg(0), k_guest_symbolic_link);
    g_eax = k_status_success;
}

// Every link answers the disc's device, whatever it names.
void bridge_NtQuerySymbolicLinkObject() {
    const uint32_t target = arg(1), returned = arg(2);
    // The length is stored before the target is checked, so the guest learns it even when the call
    // then fails. It is 14, without the terminator, although the buffer must hold 15 bytes.
    store_if_writable(returned, k_cdrom_target_length);
    if (target && !guest_span_ok(target, 8)) {
        g_eax = k_status_access_violation;
        return;
    }
    // In the guest record the maximum length is the 16-bit value at +2 and the buffer address is
    // at +4; the current length at +0 is written only on success.
    const uint32_t buffer = target ? recomp_load32(target + 4) : 0;
    const uint32_t max = target ? recomp_load16(target + 2) : 0;
    if (buffer && max >= sizeof k_cdrom_target) {
        // Both spans are tested before either is written, so a failure never leaves the text
        // copied with the old length still in the record.
        if (guest_span_writable(buffer, sizeof k_cdrom_target) && guest_span_writable(target, 2)) {
            memcpy(guest_host(buffer), k_cdrom_target, sizeof k_cdrom_target);
            recomp_store16(target, uint16_t(k_cdrom_target_length));
            g_eax = k_status_success;
            return;
        }
        // A buffer or record the game protected is not written; a buffer
        // outside guest memory is one that cannot hold the text.
        if (protected_span(buffer, sizeof k_cdrom_target) || protected_span(target, 2)) {
            g_eax = k_status_access_violation;
            return;
        }
    }
    // A null target also ends in the too-small status, but without this message, since there is no
    // buffer to describe.
    if (target && s_short_link_buffers.take(4)) {
        fprintf(stderr,
                "  [KERNEL] NtQuerySymbolicLinkObject: buffer 0x%08X max=%u cannot hold %u bytes; returning "
                "STATUS_BUFFER_TOO_SMALL\n",
                buffer, max, unsigned(sizeof k_cdrom_target));
        fflush(stderr);
    }
    g_eax = k_status_buffer_too_small;
}

void bridge_NtCreateDirectoryObject() {
    store_if_writable(arg(0), k_guest_directory_object);
    g_eax = k_status_success;
}

void bridge_IoCreateDevice() {
    const uint32_t driver = arg(0), extension = arg(1), type = arg(3), out = arg(5);
    if (out == 0) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    if (!guest_span_writable(out, 4)) {
        g_eax = k_status_access_violation;
        return;
    }
    // The sum is made in 64 bits because the guest chooses the extension size. For 0xFFFFFFF0 it
    // is 0x100000028, which is refused; in 32 bits it would wrap to 40, less than the 56-byte
    // header written below.
    const uint64_t size = uint64_t(k_device_header) + extension;
    const uint32_t block = size <= 0xFFFFFFFFu ? xbox_HeapAlloc(uint32_t(size), 16) : 0;
    if (block == 0) {
        g_eax = k_status_insufficient_resources;
        return;
    }
    recomp_store16(block + 2, uint16_t(k_device_header));
    recomp_store32(block + 4, 1);  // one reference
    recomp_store32(block + 8, driver);
    // The extension follows the header directly. A size of 100 makes a 156-byte block whose
    // extension pointer is block + 56, and a size of 0 stores a null pointer.
    recomp_store32(block + 24, extension ? block + k_device_header : 0);
    recomp_store8(block + 28, uint8_t(type));
    recomp_store8(block + 29, 1);
    {
        // The block is recorded before its address is stored for the guest, so a delete on another
        // thread that already sees the address finds it in the set.
        std::lock_guard<std::mutex> hold(s_devices_lock);
        s_live_devices.insert(block);
    }
    recomp_store32(out, block);
    g_eax = k_status_success;
}

// The device's block goes back to the heap; any other address (a device
// deleted before, a stray pointer) frees nothing.
void bridge_IoDeleteDevice() {
    const uint32_t device = arg(0);
    bool live;
    {
        // Erasing under the lock decides who frees the block: if two threads delete the same
        // address, one gets a nonzero count and the other gets 0. The heap call can then run
        // without the lock.
        std::lock_guard<std::mutex> hold(s_devices_lock);
        live = s_live_devices.erase(device) != 0;
    }
    if (live) xbox_HeapFree(device);
    g_eax = 0;
}

void bridge_IoInitializeIrp() {
    // The packet size is a 16-bit argument, so the upper half of its stack word is dropped:
    // 0x00010040 clears 0x40 bytes. Clearing is all or nothing, depending on whether the whole
    // span is writable.
    const uint32_t irp = arg(0), size = arg(1) & 0xFFFF;
    if (irp && guest_span_writable(irp, size)) memset(guest_host(irp), 0, size);
    g_eax = 0;
}

// Both words are cleared or neither is, because the full 8 bytes are tested first.
void clear_status_block(uint32_t block) {
    if (block && guest_span_writable(block, 8)) {
        recomp_store32(block, 0);
        recomp_store32(block + 4, 0);
    }
}

void bridge_IoBuildDeviceIoControlRequest() {
    clear_status_block(arg(8));
    g_eax = 0;  // no request
}

void bridge_IoBuildSynchronousFsdRequest() {
    xbox_log(XBOX_LOG_WARN, "IO", "IoBuildSynchronousFsdRequest: major=%u len=%u - no driver stack, returning NULL",
             arg(0), arg(3));
    clear_status_block(arg(6));
    g_eax = 0;
}

void bridge_IoSynchronousDeviceIoControlRequest() {
    // The guest's returned-byte count is zeroed here through its guest address, which is why the
    // host form is given null for it. The buffers are dropped too, as the host form uses only the
    // code and the device, for its log line.
    const uint32_t returned = arg(6);
    store_if_writable(returned, 0);
    g_eax = xbox_IoSynchronousDeviceIoControlRequest(arg(0), guest_ptr(arg(1)), nullptr, 0, nullptr, 0, nullptr, 0);
}

void bridge_IoSynchronousFsdRequest() {
    g_eax = xbox_IoSynchronousFsdRequest(arg(0), guest_ptr(arg(1)), nullptr, 0, nullptr);
}

void bridge_IoSetIoCompletion() { g_eax = xbox_IoSetIoCompletion(guest_ptr(arg(0)), nullptr, nullptr, arg(3), arg(4)); }
// Bridges without an effect still set g_eax, so the guest does not find a leftover value from
// earlier code there.
void bridge_IoStartPacket() { g_eax = 0; }
void bridge_IoStartNextPacket() { g_eax = 0; }
void bridge_IoStartNextPacketByKey() { g_eax = 0; }
void bridge_IoMarkIrpMustComplete() { g_eax = 0; }
void bridge_IoInvalidDeviceRequest() { g_eax = xbox_IoInvalidDeviceRequest(guest_ptr(arg(0)), guest_ptr(arg(1))); }
// Device and request arrive in ecx and edx, not on the stack.
void bridge_IofCallDriver() { g_eax = xbox_IofCallDriver(guest_ptr(g_ecx), guest_ptr(g_edx)); }
void bridge_IofCompleteRequest() { g_eax = 0; }

}  // namespace

// Each row joins a number with the bridge and the host form of one export. Several bridges, device
// creation and the link query among them, do their own work without calling the host form, so a
// change of behavior may have to be made in both.
const kernel_bridge_row k_io_manager_bridges[] = {
    {61, bridge_IoBuildDeviceIoControlRequest, reinterpret_cast<void*>(xbox_IoBuildDeviceIoControlRequest)},
    {62, bridge_IoBuildSynchronousFsdRequest, reinterpret_cast<void*>(xbox_IoBuildSynchronousFsdRequest)},
    {65, bridge_IoCreateDevice, reinterpret_cast<void*>(xbox_IoCreateDevice)},
    {67, bridge_IoCreateSymbolicLink, reinterpret_cast<void*>(xbox_IoCreateSymbolicLink)},
    {68, bridge_IoDeleteDevice, reinterpret_cast<void*>(xbox_IoDeleteDevice)},
    {69, bridge_IoDeleteSymbolicLink, reinterpret_cast<void*>(xbox_IoDeleteSymbolicLink)},
    {73, bridge_IoInitializeIrp, reinterpret_cast<void*>(xbox_IoInitializeIrp)},
    {74, bridge_IoInvalidDeviceRequest, reinterpret_cast<void*>(xbox_IoInvalidDeviceRequest)},
    {79, bridge_IoSetIoCompletion, reinterpret_cast<void*>(xbox_IoSetIoCompletion)},
    {81, bridge_IoStartNextPacket, reinterpret_cast<void*>(xbox_IoStartNextPacket)},
    {82, bridge_IoStartNextPacketByKey, reinterpret_cast<void*>(xbox_IoStartNextPacketByKey)},
    {83, bridge_IoStartPacket, reinterpret_cast<void*>(xbox_IoStartPacket)},
    {84, bridge_IoSynchronousDeviceIoControlRequest, reinterpret_cast<void*>(xbox_IoSynchronousDeviceIoControlRequest)},
    {85, bridge_IoSynchronousFsdRequest, reinterpret_cast<void*>(xbox_IoSynchronousFsdRequest)},
    {86, bridge_IofCallDriver, reinterpret_cast<void*>(xbox_IofCallDriver)},
    {87, bridge_IofCompleteRequest, reinterpret_cast<void*>(xbox_IofCompleteRequest)},
    {188, bridge_NtCreateDirectoryObject, reinterpret_cast<void*>(xbox_NtCreateDirectoryObject)},
    {203, bridge_NtOpenSymbolicLinkObject, reinterpret_cast<void*>(xbox_NtOpenSymbolicLinkObject)},
    {215, bridge_NtQuerySymbolicLinkObject, reinterpret_cast<void*>(xbox_NtQuerySymbolicLinkObject)},
    {359, bridge_IoMarkIrpMustComplete, reinterpret_cast<void*>(xbox_IoMarkIrpMustComplete)},
};
const size_t k_io_manager_bridge_count = sizeof k_io_manager_bridges / sizeof k_io_manager_bridges[0];

uint32_t xbox_IoCreateSymbolicLink(const xbox_ansi_string* name, const xbox_ansi_string* target) {
    if (!name) return k_status_invalid_parameter;
    char n[k_symlink_name_max + 1], t[k_symlink_target_max + 1];
    copy_bounded(n, k_symlink_name_max, name);
    copy_bounded(t, k_symlink_target_max, target);
    // This check comes after the copy so that it also catches a null buffer, a zero length and a
    // name that starts with a zero byte.
    if (!n[0]) return k_status_invalid_parameter;
    std::lock_guard<std::mutex> hold(s_links_lock);
    symlink_entry* free_entry = nullptr;
    // The search goes on after a free slot is found, because the same name may sit further along:
    // with slot 0 freed and the link in slot 5, stopping early would add a duplicate. Names are
    // compared after cutting, so two that share their first 63 characters collide.
    for (symlink_entry& e : g_symlinks) {
        if (e.in_use && strcmp(e.name, n) == 0) {
            xbox_log(XBOX_LOG_WARN, "IO", "IoCreateSymbolicLink: '%s' already exists", n);
            return k_status_object_name_collision;
        }
        if (!e.in_use && !free_entry) free_entry = &e;
    }
    if (!free_entry) {
        xbox_log(XBOX_LOG_ERROR, "IO", "IoCreateSymbolicLink: table full (%d), dropping '%s'", k_symlink_slots, n);
        return k_status_insufficient_resources;
    }
    // The sizes match because n and t are declared with the same limits as the entry's arrays;
    // change them together.
    memcpy(free_entry->name, n, sizeof n);
    memcpy(free_entry->target, t, sizeof t);
    free_entry->in_use = 1;
    xbox_log(XBOX_LOG_DEBUG, "IO", "IoCreateSymbolicLink: '%s' -> '%s'", n, t);
    return k_status_success;
}

uint32_t xbox_IoDeleteSymbolicLink(const xbox_ansi_string* name) {
    if (!name) return k_status_invalid_parameter;
    char n[k_symlink_name_max + 1];
    // Cutting the name just as creation does lets a link made with a 70-character name be deleted
    // by that same name.
    copy_bounded(n, k_symlink_name_max, name);
    std::lock_guard<std::mutex> hold(s_links_lock);
    for (symlink_entry& e : g_symlinks) {
        if (e.in_use && strcmp(e.name, n) == 0) {
            xbox_log(XBOX_LOG_DEBUG, "IO", "IoDeleteSymbolicLink: '%s'", n);
            // Resetting the entry clears in_use, which frees the slot for the next create.
            // Stopping at the first match is enough because creation refuses duplicates.
            e = symlink_entry{};
            return k_status_success;
        }
    }
    xbox_log(XBOX_LOG_WARN, "IO", "IoDeleteSymbolicLink: '%s' not found", n);
    return k_status_name_not_found;
}

// The name is not cut here, so one longer than 63 characters matches nothing, even if a link was
// created from it. When the result is false, target is left untouched.
bool xbox_LookupSymbolicLink(const char* name, char* target, size_t size) {
    if (!name || !target || size == 0) return false;
    std::lock_guard<std::mutex> hold(s_links_lock);
    for (const symlink_entry& e : g_symlinks) {
        if (e.in_use && strcmp(e.name, name) == 0) {
            // The copy is made while the lock is held, so a delete cannot clear the entry halfway
            // through. snprintf terminates the text within size bytes.
            snprintf(target, size, "%s", e.target);
            return true;
        }
    }
    return false;
}

void xbox_IoInitializeIrp(void* irp, uint16_t packet_size, uint8_t) {
    if (irp) memset(irp, 0, packet_size);
}
void xbox_IoStartPacket(void*, void*, void*, void*) {}
void xbox_IoStartNextPacket(void*, uint8_t) {}
void xbox_IoStartNextPacketByKey(void*, uint8_t, uint32_t) {}
void xbox_IoMarkIrpMustComplete(void*) {}
void xbox_IofCompleteRequest(void*, uint8_t) {}

uint32_t xbox_IoSetIoCompletion(void* completion, void*, void*, uint32_t status, uint32_t) {
    xbox_log(XBOX_LOG_TRACE, "IO", "IoSetIoCompletion: completion=%p status=0x%08X (stubbed)", completion, status);
    return k_status_success;
}

uint32_t xbox_IoSynchronousDeviceIoControlRequest(uint32_t code, void* device, void*, uint32_t, void*, uint32_t,
                                                  uint32_t* returned, uint8_t) {
    if (returned) *returned = 0;
    xbox_log(XBOX_LOG_TRACE, "IO", "IoSynchronousDeviceIoControlRequest: ioctl=0x%08X device=%p (stubbed)", code,
             device);
    return k_status_success;
}

uint32_t xbox_IoSynchronousFsdRequest(uint32_t major, void* device, void*, uint32_t, int64_t*) {
    xbox_log(XBOX_LOG_TRACE, "IO", "IoSynchronousFsdRequest: major=%u device=%p (stubbed)", major, device);
    return k_status_success;
}

uint32_t xbox_IofCallDriver(void* device, void* irp) {
    xbox_log(XBOX_LOG_TRACE, "IO", "IofCallDriver: device=%p irp=%p (stubbed)", device, irp);
    return k_status_success;
}

void* xbox_IoBuildDeviceIoControlRequest(uint32_t, void*, void*, uint32_t, void*, uint32_t, uint8_t, void*,
                                         uint32_t* status_block) {
    if (status_block) status_block[0] = status_block[1] = 0;
    return nullptr;
}

void* xbox_IoBuildSynchronousFsdRequest(uint32_t major, void*, void*, uint32_t length, int64_t*, void*,
                                        uint32_t* status_block) {
    xbox_log(XBOX_LOG_WARN, "IO", "IoBuildSynchronousFsdRequest: major=%u len=%u - no driver stack, returning NULL",
             major, length);
    if (status_block) status_block[0] = status_block[1] = 0;
    return nullptr;
}

uint32_t xbox_IoInvalidDeviceRequest(void*, void*) { return k_status_invalid_device_request; }

namespace {
// The host form's device block: {u32 type, u32 total size, extension, driver object}.
struct host_device_header {
    uint32_t type;
    uint32_t size;
    void* extension;
    void* driver;
};
// The 24 bytes are two 32-bit fields and two 8-byte pointers, so a build with 4-byte pointers
// stops here. This layout is separate from the 56-byte header that the guest bridge writes.
static_assert(sizeof(host_device_header) == 24);
}  // namespace

uint32_t xbox_IoCreateDevice(void* driver, uint32_t extension_size, const xbox_ansi_string* name, uint32_t type,
                             uint8_t, void** device) {
    if (!device) return k_status_invalid_parameter;
    const size_t total = sizeof(host_device_header) + size_t(extension_size);
    // calloc makes the extension start out as zeros.
    auto* block = static_cast<host_device_header*>(calloc(1, total));
    if (!block) return k_status_insufficient_resources;
    block->type = type;
    block->size = uint32_t(total);
    // block + 1 is the first byte after the 24-byte header. An extension of 100 bytes therefore
    // gives a 124-byte block with the extension at offset 24.
    block->extension = extension_size ? block + 1 : nullptr;
    block->driver = driver;
    *device = block;
    const bool named = name && name->Buffer;
    // A counted string need not end in a zero, so the precision limits how much is printed; 6 is
    // the length of the "<null>" text used when there is no name.
    xbox_log(XBOX_LOG_DEBUG, "IO", "IoCreateDevice: '%.*s' type=%u ext_size=%u \xE2\x86\x92 %p",
             named ? int(name->Length) : 6, named ? name->Buffer : "<null>", type, extension_size,
             static_cast<void*>(block));
    return k_status_success;
}

// The pointer must come from xbox_IoCreateDevice and be passed once, since no set of live blocks
// is kept for this form; null does nothing.
void xbox_IoDeleteDevice(void* device) {
    xbox_log(XBOX_LOG_DEBUG, "IO", "IoDeleteDevice: %p", device);
    free(device);
}

uint32_t xbox_NtOpenSymbolicLinkObject(uint32_t* handle, void*) {
    if (handle) *handle = k_guest_symbolic_link;
    return k_status_success;
}

uint32_t xbox_NtCreateDirectoryObject(uint32_t* handle, void*) {
    if (handle) *handle = k_guest_directory_object;
    return k_status_success;
}

uint32_t xbox_NtQuerySymbolicLinkObject(uint32_t, xbox_ansi_string* target, uint32_t* returned) {
    // A maximum above 14 leaves room for the 15 bytes including the terminator. With less room
    // nothing is copied, yet the result is still success and the length is still reported, where
    // the guest bridge answers that the buffer is too small.
    if (target && target->Buffer && target->MaximumLength > k_cdrom_target_length) {
        memcpy(const_cast<char*>(target->Buffer), k_cdrom_target, sizeof k_cdrom_target);
        target->Length = uint16_t(k_cdrom_target_length);
    }
    if (returned) *returned = k_cdrom_target_length;
    return k_status_success;
}

int xbox_VideoPlayFile(const char*) { return -1; }
int xbox_VideoIsPlaying() { return 0; }
void xbox_FramebufferWindowSet(uint32_t, uint32_t) {}
void xbox_FramebufferWindowStart() {}
