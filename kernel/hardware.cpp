/*
 * Answers the game's calls to console hardware and firmware from lookup tables, fixed values and a
 * few variables. A typical export is a pair: the bridge takes its arguments from the guest's stack
 * words, checks the guest addresses it writes to, calls the host-convention form and leaves the
 * result in g_eax, and the table at the end joins the two. Ports, the time-stamp counter, CPUID,
 * sections and interrupt objects have no row there. Display mode and saved-data address are single
 * atomics shared by their setters and getters. The firmware return and the shutdown both end in
 * end_in_order, which does not come back.
 */
#include "kernel/hardware.h"

#include "core/guest_cpu.h"
#include "host/switches.h"
#include "kernel/data_page.h"
#include "kernel/gpu_services.h"
#include "kernel/guest_args.h"
#include "kernel/hardware_facts.h"
#include "kernel/io_manager.h"
#include "kernel/kernel_timer.h"
#include "kernel/kernel_log.h"
#include "kernel/status.h"
#include "platform/clock.h"
#include "platform/process.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
// One millisecond is 10,000 units of 100 ns, so a tick count of 5 ms becomes 50,000.
constexpr uint64_t k_interrupt_units_per_ms = 10000;
constexpr uint32_t k_contiguous_bit = 0x80000000;
constexpr uint32_t k_physical_max = 0x3FFFFFF;  // the last physical address of the 64 MB
constexpr uint32_t k_stack_words_shown = 200;
// Bounds on the stack words that may be printed: the low one is included, the high one is not.
constexpr uint32_t k_stack_shown_lo = 0x10000, k_stack_shown_hi = 0x4000000;
// Used as a byte offset in spite of its name: the eight words printed lie at page + 1024 to page +
// 1055.
constexpr uint32_t k_launch_data_words = 1024;  // the launch data proper, after the header
constexpr uint32_t k_launch_path_chars = 63;
constexpr size_t k_ports_max = 32;
// Sits just above a 16-bit port number, so input and output on one port are separate entries: port
// 0x80 is kept as 0x80 for input and 0x10080 for output.
constexpr uint32_t k_port_output_bit = 0x10000;

// Guest threads write these under the guest lock; atomics because the
// host-convention forms may be reached from any thread.
std::atomic<uint32_t> s_display_mode{0};
std::atomic<uint32_t> s_saved_data_address{0};

// Counts reads of the phase port; its low bit stands in for the blank count until the first
// vertical blank.
std::atomic<uint32_t> s_vblank_phase_reads{0};
std::atomic<uint32_t> s_ports[k_ports_max];
// Entries below this count are filled in. The count is raised only after the slot is written, so a
// reader that acquires it can load those slots.
std::atomic<size_t> s_port_count{0};

char width_letter(uint32_t width) { return width == 1 ? 'b' : width == 2 ? 'w' : 'd'; }

// Whether the port (with the output bit for outputs) is new to the list;
// a new one is added while the list has room.
bool port_first_seen(uint32_t key) {
    // Pairs with the release store below: seeing a count of n means that the first n keys are
    // visible too.
    const size_t n = s_port_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n && i < k_ports_max; i++)
        if (s_ports[i].load(relaxed) == key) return false;
    const size_t slot = s_port_count.load(relaxed);
    // A full list answers false even for a port it does not hold, so once 32 keys are stored no
    // further port is logged.
    if (slot >= k_ports_max) return false;
    s_ports[slot].store(key, relaxed);
    // Must stay after the slot's store; published earlier, the count would let a reader compare
    // against a slot still holding 0.
    s_port_count.store(slot + 1, std::memory_order_release);
    return true;
}

// The switch is looked up at the first call and kept for the life of the process, so a later
// change has no effect. It must be both given and on for the reduced feature word to be reported.
bool cpuid_no_simd() {
    static const bool on = switch_given("RECOMP_CPUID_NO_SIMD") && switch_on_unless_zero("RECOMP_CPUID_NO_SIMD");
    return on;
}

// Word i is characters 4i to 4i + 3 of the vendor text, so i runs from 0 to 2 and word 1 is
// characters 4 to 7. The copy goes through memcpy because the text need not be aligned for a
// 32-bit load.
uint32_t vendor_word(int i) {
    uint32_t w;
    memcpy(&w, k_cpuid_vendor + 4 * i, 4);
    return w;
}

// The order of an orderly end: the kernel log's lines are all out, the
// components' reports and dumps are written and the device threads are
// stopped (host/exit_hooks.h, run by ExitProcess), then _exit.
[[noreturn]] void end_in_order(uint32_t status) {
    xbox_log_close();
    // _exit does not flush the C library's streams, so buffered text would be lost without these
    // two calls.
    fflush(stdout);
    fflush(stderr);
    ExitProcess(status);
}

void print_launch_data() {
    const uint32_t page = recomp_load32(k_data_launch_data);
    if (!page) {
        fprintf(stderr, "  [KERNEL] no launch data page set\n");
        return;
    }
    // One check covers every load below: 1024 bytes of header, which hold the type, the title id
    // and the path, and the 32 bytes of the eight data words.
    if (!guest_buffer(page, k_launch_data_words + 32)) {
        fprintf(stderr, "  [KERNEL] launch data page 0x%08X: not in guest memory\n", page);
        return;
    }
    const std::string path = guest_text_at(page + 8, k_launch_path_chars);
    fprintf(stderr, "  [KERNEL] launch data page 0x%08X: type=%u titleid=0x%08X path='%s'\n", page, recomp_load32(page),
            recomp_load32(page + 4), path.c_str());
    fprintf(stderr, "  [KERNEL]   launch data:");
    for (uint32_t i = 0; i < 8; i++) fprintf(stderr, " %08X", recomp_load32(page + k_launch_data_words + 4 * i));
    fprintf(stderr, "\n");
}

// Walks upward from the guest's stack pointer, one line per word, and ends at the first address
// that cannot be shown.
void print_guest_stack() {
    fprintf(stderr, "  [KERNEL] exit requested, guest esp=0x%08X:\n", g_esp);
    for (uint32_t i = 0; i < k_stack_words_shown; i++) {
        const uint32_t at = g_esp + 4 * i;
        // Tested before each load. With esp at 0x3FFFFF8 two words are printed and 0x4000000 ends
        // the loop; an address that wraps past the top of the 32-bit range falls under the low
        // bound and ends it as well.
        if (at < k_stack_shown_lo || at >= k_stack_shown_hi || !guest_buffer(at, 4)) break;
        fprintf(stderr, "    GS %08X %08X\n", at, recomp_load32(at));
    }
    fflush(stderr);
}

}  // namespace

// In the order major, minor, build, qfe. These values stand until xbox_kernel_set_version replaces
// all four.
xbox_kernel_version_record xbox_KrnlVersion = {1, 0, 5849, 1};

// The counter starts at 0 at its first read, as the console's does at
// power-on, and runs at the console processor's clock over the host's
// performance counter (whole seconds and the remainder apart, so nothing
// overflows for centuries).
uint64_t xbox_ReadTimeStampCounter() {
    // Threads that arrive during the first call wait in call_once until origin and frequency are
    // both set, so none computes with a half-made pair.
    static std::once_flag once;
    static uint64_t s_origin, s_frequency;
    bool first = false;
    std::call_once(once, [&first] {
        LARGE_INTEGER v;
        QueryPerformanceFrequency(&v);
        // Keeps the divisions below from dividing by zero.
        s_frequency = v.QuadPart > 0 ? uint64_t(v.QuadPart) : 1;
        QueryPerformanceCounter(&v);
        s_origin = uint64_t(v.QuadPart);
        first = true;
    });
    // Only the thread that ran the setup has this flag set; it returns exactly 0 instead of the
    // few ticks a second clock read would show.
    if (first) return 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const uint64_t elapsed = uint64_t(now.QuadPart) - s_origin;
    // With a 10,000,000 Hz host counter and 25,000,000 ticks elapsed: 2 whole seconds give
    // 1,466,666,666, the remaining 5,000,000 ticks give 366,666,666, and the result is
    // 1,833,333,332.
    return elapsed / s_frequency * k_guest_tsc_hz + elapsed % s_frequency * k_guest_tsc_hz / s_frequency;
}

uint64_t xbox_KeQueryInterruptTime() { return GetTickCount64() * k_interrupt_units_per_ms; }

// Video encoder and saved data.

uint32_t xbox_AvGetSavedDataAddress() { return s_saved_data_address.load(relaxed); }
void xbox_AvSetSavedDataAddress(uint32_t address) { s_saved_data_address.store(address, relaxed); }
uint32_t xbox_AvDisplayMode() { return s_display_mode.load(relaxed); }

// The read and set options work on the display mode, which xbox_AvSetDisplayMode also stores.
// Other options are looked up in a fixed table, and one found nowhere answers 0 with a warning.
void xbox_AvSendTVEncoderOption(void*, uint32_t option, uint32_t parameter, uint32_t* result) {
    xbox_log(XBOX_LOG_DEBUG, "HAL", "AvSendTVEncoderOption: option=0x%02X param=0x%X", option, parameter);
    // Comes before any option acts, so the set option stores a mode only for a caller that also
    // passes a result pointer.
    if (!result) return;
    if (option == k_encoder_read_mode) {
        *result = s_display_mode.load(relaxed);
        return;
    }
    if (option == k_encoder_set_mode) {
        s_display_mode.store(parameter, relaxed);
        *result = 0;
        return;
    }
    for (size_t i = 0; i < k_encoder_option_row_count; i++)
        if (k_encoder_option_rows[i].option == option) {
            *result = k_encoder_option_rows[i].value;
            return;
        }
    xbox_log(XBOX_LOG_WARN, "HAL", "AvSendTVEncoderOption: unknown option 0x%02X", option);
    *result = 0;
}

void xbox_AvSetDisplayMode(void*, uint32_t step, uint32_t mode, uint32_t format, uint32_t pitch,
                           uint32_t frame_buffer) {
    s_display_mode.store(mode, relaxed);
    xbox_log(XBOX_LOG_INFO, "HAL", "AvSetDisplayMode: step=%u mode=0x%X format=0x%X pitch=%u fb=0x%X", step, mode,
             format, pitch, frame_buffer);
}

void xbox_DbgBreakPoint() {
    xbox_log(XBOX_LOG_WARN, "HAL", "DbgBreakPoint called by title");
    // Breaks only under a debugger, since an unhandled breakpoint exception would end the process.
    if (IsDebuggerPresent()) DebugBreak();
}

// Persistent settings.

uint32_t xbox_ExQueryNonVolatileSetting(uint32_t index, uint32_t* type, void* value, uint32_t length,
                                        uint32_t* result_length) {
    if (!value) return k_status_invalid_parameter;
    xbox_log(XBOX_LOG_DEBUG, "XBOX", "ExQueryNonVolatileSetting: index=0x%02X len=%u", index, length);
    for (size_t i = 0; i < k_setting_row_count; i++) {
        if (k_setting_rows[i].index != index) continue;
        // A known setting with under 4 bytes of room succeeds with value, type and result_length
        // all untouched; the bridge below allows for this.
        if (length < 4) return k_status_success;
        memcpy(value, &k_setting_rows[i].value, 4);
        if (type) *type = k_setting_type_dword;
        if (result_length) *result_length = 4;
        return k_status_success;
    }
    xbox_log(XBOX_LOG_WARN, "XBOX", "ExQueryNonVolatileSetting: unhandled index 0x%02X", index);
    // An unknown index still succeeds: the caller's whole buffer is cleared and the length
    // reported is the buffer's own, not 4.
    memset(value, 0, length);
    if (type) *type = k_setting_type_dword;
    if (result_length) *result_length = length;
    return k_status_success;
}

uint32_t xbox_ExSaveNonVolatileSetting(uint32_t index, uint32_t, const void*, uint32_t length) {
    xbox_log(XBOX_LOG_INFO, "XBOX", "ExSaveNonVolatileSetting: index=0x%02X len=%u (ignored - read-only on PC)", index,
             length);
    return k_status_success;
}

// System management bus and PCI space.

uint32_t xbox_HalReadSMBusValue(uint8_t address, uint8_t command, uint8_t read_word, uint32_t* value) {
    if (!value) return k_status_invalid_parameter;
    *value = 0;
    // Two candidates are gathered in one pass, so a row for the exact command wins over the
    // device's any-command row whatever their order in the table. If neither is found, the value
    // stays 0 and the status is still success.
    const smbus_row* exact = nullptr;
    const smbus_row* any = nullptr;
    for (size_t i = 0; i < k_smbus_row_count; i++) {
        const smbus_row& r = k_smbus_rows[i];
        if (r.device != address) continue;
        if (r.command == command) exact = &r;
        if (r.command == k_smbus_any_command) any = &r;
    }
    if (const smbus_row* r = exact ? exact : any) {
        *value = r->value;
    } else if (address == k_smbus_smc) {
        xbox_log(XBOX_LOG_DEBUG, "HAL", "HalReadSMBusValue: SMC unknown cmd=0x%02X", command);
    } else {
        xbox_log(XBOX_LOG_DEBUG, "HAL", "HalReadSMBusValue: unknown slave=0x%02X cmd=0x%02X", address, command);
    }
    xbox_log(XBOX_LOG_TRACE, "HAL", "HalReadSMBusValue: slave=0x%02X cmd=0x%02X word=%d -> 0x%X", address, command,
             int(read_word), *value);
    return k_status_success;
}

// The value is logged and dropped, so a later read of the same command still gives the table's
// answer.
uint32_t xbox_HalWriteSMBusValue(uint8_t address, uint8_t command, uint8_t write_word, uint32_t value) {
    xbox_log(XBOX_LOG_TRACE, "HAL", "HalWriteSMBusValue: slave=0x%02X cmd=0x%02X word=%d val=0x%X (ignored)", address,
             command, int(write_word), value);
    return k_status_success;
}

void xbox_HalReadSMCTrayState(uint32_t* state, uint32_t* change_count) {
    if (state) *state = k_smc_tray_state;
    if (change_count) *change_count = 0;
}

void xbox_HalReadWritePCISpace(uint32_t bus, uint32_t slot, uint32_t reg, void* buffer, uint32_t length,
                               uint8_t write) {
    // Reads give zeros for the full length; for a write the buffer is not touched.
    if (!write && buffer) memset(buffer, 0, length);
    xbox_log(XBOX_LOG_TRACE, "HAL", "HalReadWritePCISpace: bus=%u slot=%u reg=0x%X len=%u %s (stubbed)", bus, slot, reg,
             length, write ? "WRITE" : "READ");
}

// Reset, shutdown and the rest of the platform.

void xbox_HalRegisterShutdownNotification(void* registration, uint8_t register_it) {
    xbox_log(XBOX_LOG_DEBUG, "HAL", "HalRegisterShutdownNotification: %s registration=%p (never invoked)",
             register_it ? "register" : "unregister", registration);
}

void xbox_HalReturnToFirmware(uint32_t routine) {
    xbox_log(XBOX_LOG_INFO, "HAL", "HalReturnToFirmware: routine=%u (exiting)", routine);
    end_in_order(0);
}

void xbox_HalInitiateShutdown() {
    xbox_log(XBOX_LOG_INFO, "HAL", "HalInitiateShutdown (exiting)");
    end_in_order(0);
}

// Always 0: a firmware return or shutdown ends the process inside its own call, so none is ever
// left pending.
uint32_t xbox_HalIsResetOrShutdownPending() { return 0; }

// The requested time is not looked at. The two 32-bit halves of the host's time are joined after
// widening the high one, so high 1 and low 2 give 0x100000002.
uint32_t xbox_NtSetSystemTime(const int64_t*, int64_t* previous) {
    if (previous) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        *previous = int64_t(uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime);
    }
    xbox_log(XBOX_LOG_WARN, "HAL", "NtSetSystemTime: ignored (not setting system clock)");
    return k_status_success;
}

uint32_t xbox_PhyGetLinkState(uint32_t) { return 1; }
uint32_t xbox_PhyInitialize(uint32_t, void*) { return 0; }
void xbox_WRITE_PORT_BUFFER_USHORT(uint32_t, const uint16_t*, uint32_t) {}
void xbox_WRITE_PORT_BUFFER_ULONG(uint32_t, const uint32_t*, uint32_t) {}

// Ports. The phase port follows the kernel timer thread's vertical blanks,
// so a loop that polls it for the next blank sees the phase change once per
// blank; before the first blank (none are raised without RECOMP_VBLANK) it
// alternates with its own reads, so such a loop still ends.
uint32_t xbox_PortIn(uint32_t port, uint32_t width) {
    if (port == k_port_vblank_phase) {
        // fetch_add returns the count before this read, so without blanks the phase bit goes
        // clear, set, clear, set, starting from clear.
        const uint32_t reads = s_vblank_phase_reads.fetch_add(1, relaxed);
        const uint64_t blanks = g_vblank_count.load(relaxed);
        // Once blanks are counted only their parity matters: 7 gives the bit, 8 gives 0, and
        // repeated reads within one blank agree.
        return ((blanks ? blanks : reads) & 1) ? k_port_vblank_bit : 0;
    }
    if (port_first_seen(port))
        xbox_log(XBOX_LOG_WARN, "HAL", "in%c 0x%04X -> 0 (not modelled)", width_letter(width), port);
    return 0;
}

void xbox_PortOut(uint32_t port, uint32_t value, uint32_t width) {
    // The output bit gives a port written to its own entry, so it is still logged if it was read
    // before.
    if (port_first_seen(port | k_port_output_bit))
        xbox_log(XBOX_LOG_WARN, "HAL", "out%c 0x%04X = 0x%X (ignored)", width_letter(width), port, value);
}

// Returns how many ports are held, not how many were copied: with 5 held and a capacity of 3,
// three are written and 5 is returned.
size_t xbox_ports_seen(uint32_t* out, size_t capacity) {
    size_t n = s_port_count.load(std::memory_order_acquire);
    if (n > k_ports_max) n = k_ports_max;
    for (size_t i = 0; i < n && i < capacity; i++) out[i] = s_ports[i].load(relaxed);
    return n;
}

void xbox_Cpuid(uint32_t leaf, uint32_t, uint32_t out[4]) {
    // Registers that a leaf does not set read as 0.
    out[0] = out[1] = out[2] = out[3] = 0;
    if (leaf == 0) {
        out[0] = k_cpuid_max_leaf;
        // The vendor text runs through ebx, edx, ecx while out is ordered eax, ebx, ecx, edx,
        // hence the indexes 1, 3, 2.
        out[1] = vendor_word(0);  // ebx, edx, ecx
        out[3] = vendor_word(1);
        out[2] = vendor_word(2);
    } else if (leaf == 1) {
        out[0] = k_cpuid_signature;
        out[3] = cpuid_no_simd() ? k_cpuid_features_no_simd : k_cpuid_features;
    } else {
        // Leaf 2 and every higher leaf share this answer, with ebx and ecx left at 0.
        out[0] = k_cpuid_leaf2_eax;
        out[3] = k_cpuid_leaf2_edx;
    }
}

void xbox_kernel_set_version(uint16_t major, uint16_t minor, uint16_t build, uint16_t qfe) {
    xbox_KrnlVersion = {major, minor, build, qfe};
}

// Sections and interrupt objects of the host convention.

uint32_t xbox_XeLoadSection(xbox_section_record* section) {
    if (!section) return k_status_invalid_parameter;
    // InterlockedIncrement returns the new value, so the count logged includes this load.
    const LONG n = InterlockedIncrement(reinterpret_cast<volatile LONG*>(&section->reference_count));
    xbox_log(XBOX_LOG_DEBUG, "XBOX", "XeLoadSection: '%s' at %p (size=%u, refcount=%d)",
             section->name ? section->name : "<null>", section->address, section->size, int(n));
    return k_status_success;
}

uint32_t xbox_XeUnloadSection(xbox_section_record* section) {
    if (!section) return k_status_invalid_parameter;
    const LONG n = InterlockedDecrement(reinterpret_cast<volatile LONG*>(&section->reference_count));
    xbox_log(XBOX_LOG_DEBUG, "XBOX", "XeUnloadSection: '%s' (refcount=%d)", section->name ? section->name : "<null>",
             int(n));
    return k_status_success;
}

uint32_t xbox_HalGetInterruptVector(uint32_t, uint8_t* irql) {
    if (irql) *irql = 0;
    return 0;
}

void xbox_KeInitializeInterrupt(xbox_interrupt_record* interrupt, void* routine, void* context, uint32_t vector,
                                uint8_t irql) {
    if (!interrupt) return;
    interrupt->routine = routine;
    interrupt->context = context;
    interrupt->irql = irql;
    // Clears the connected flag, so an object must be initialised before it is connected, not
    // after. The vector is only logged, not kept.
    interrupt->connected = 0;
    xbox_log(XBOX_LOG_DEBUG, "HAL", "KeInitializeInterrupt: interrupt=%p, routine=%p, vector=%u",
             static_cast<void*>(interrupt), routine, vector);
}

uint32_t xbox_KeConnectInterrupt(xbox_interrupt_record* interrupt) {
    if (!interrupt) return 0;
    interrupt->connected = 1;
    xbox_log(XBOX_LOG_DEBUG, "HAL", "KeConnectInterrupt: interrupt=%p (stubbed - no real HW interrupts)",
             static_cast<void*>(interrupt));
    return 1;
}

uint32_t xbox_KeDisconnectInterrupt(void* interrupt) {
    if (!interrupt) return 0;
    uint8_t* connected = static_cast<uint8_t*>(interrupt) + offsetof(xbox_interrupt_record, connected);
    // Taken before the flag is cleared, so the first disconnect of a connected object returns 1
    // and a second returns 0.
    const uint32_t was = *connected;
    *connected = 0;
    xbox_log(XBOX_LOG_DEBUG, "HAL", "KeDisconnectInterrupt: interrupt=%p was_connected=%d", interrupt, int(was));
    return was;
}

void xbox_HalClearSoftwareInterrupt(uint32_t) {}
void xbox_HalRequestSoftwareInterrupt(uint32_t) {}
void xbox_HalDisableSystemInterrupt(uint32_t) {}

// Bridges. Address, command and flag arguments are the low bytes of their
// stack words.

void bridge_AvGetSavedDataAddress() { g_eax = xbox_AvGetSavedDataAddress(); }

void bridge_AvSetSavedDataAddress() {
    xbox_AvSetSavedDataAddress(bridge_arg(0));
    // Exports without a result leave 0 in eax.
    g_eax = 0;
}

void bridge_AvSendTVEncoderOption() {
    const uint32_t out = bridge_arg(3);
    uint32_t result = 0;
    // The host form writes through a host pointer, so it gets a local, or null when the guest gave
    // no address. The option takes effect before the guest address is checked; an unwritable one
    // only loses the result.
    xbox_AvSendTVEncoderOption(nullptr, bridge_arg(1), bridge_arg(2), out ? &result : nullptr);
    if (out && guest_span_writable(out, 4)) recomp_store32(out, result);
    g_eax = 0;
}

void bridge_AvSetDisplayMode() {
    const uint32_t step = bridge_arg(1), mode = bridge_arg(2), format = bridge_arg(3), pitch = bridge_arg(4),
                   frame_buffer = bridge_arg(5);
    fprintf(stderr, "  [AV] SetDisplayMode mode=0x%08X format=0x%08X pitch=%u fb=0x%08X\n", mode, format, pitch,
            frame_buffer);
    fflush(stderr);
    // The game gives the frame buffer as a physical address; the GPU side
    // reads it through the contiguous window.
    const uint32_t shown =
        frame_buffer >= 1 && frame_buffer <= k_physical_max ? frame_buffer | k_contiguous_bit : frame_buffer;
    // The mapping covers 1 to 0x3FFFFFF: 0x03C00000 becomes 0x83C00000, while 0 and an address
    // already in the window pass through unchanged.
    xbox_FramebufferWindowSet(shown, pitch);
    xbox_FramebufferWindowStart();
    xbox_SetDisplayFramebuffer(shown, pitch);
    // Stores the mode and logs the frame buffer address as the game gave it, not the window
    // address.
    xbox_AvSetDisplayMode(nullptr, step, mode, format, pitch, frame_buffer);
    g_eax = 0;
}

void bridge_DbgBreakPoint() {
    xbox_DbgBreakPoint();
    g_eax = 0;
}

void bridge_HalReadSMCTrayState() {
    const uint32_t state = bridge_arg(0), count = bridge_arg(1);
    // The two addresses are checked separately, so an unusable one is skipped and the other is
    // still written.
    if (guest_out_buffer(state, 4)) recomp_store32(state, k_smc_tray_state);
    if (guest_out_buffer(count, 4)) recomp_store32(count, 0);
    g_eax = 0;
}

void bridge_ExQueryNonVolatileSetting() {
    const uint32_t index = bridge_arg(0), type_at = bridge_arg(1), value_at = bridge_arg(2), length = bridge_arg(3),
                   result_at = bridge_arg(4);
    if (!value_at) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    // A length of 0 is checked as one byte, so the address itself is still tested; the host form
    // receives the real length.
    uint8_t* value = guest_out_buffer(value_at, length ? length : 1);
    uint8_t* type = guest_out_buffer(type_at, 4);
    uint8_t* result = guest_out_buffer(result_at, 4);
    // Type and result length are optional: an address of 0 means not wanted, but a non-zero one
    // that cannot be written fails the call before anything is stored.
    if (!value || (type_at && !type) || (result_at && !result)) {
        g_eax = k_status_access_violation;
        return;
    }
    // The host form writes the type and the length only where it answers.
    uint32_t t = 0, r = 0;
    // The locals start with the guest's current words, so when the host form leaves them alone the
    // copies back change nothing. Starting from 0 would wipe the guest's values in the
    // short-buffer case.
    if (type) memcpy(&t, type, 4);
    if (result) memcpy(&r, result, 4);
    g_eax = xbox_ExQueryNonVolatileSetting(index, type ? &t : nullptr, value, length, result ? &r : nullptr);
    if (type) memcpy(type, &t, 4);
    if (result) memcpy(result, &r, 4);
}

void bridge_ExSaveNonVolatileSetting() {
    g_eax = xbox_ExSaveNonVolatileSetting(bridge_arg(0), bridge_arg(1), nullptr, bridge_arg(3));
}

void bridge_HalReadSMBusValue() {
    const uint32_t out = bridge_arg(3);
    if (!out) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    // Checked before the lookup, so the store at the end goes to an address known to be writable.
    if (!guest_out_buffer(out, 4)) {
        g_eax = k_status_access_violation;
        return;
    }
    uint32_t value = 0;
    g_eax = xbox_HalReadSMBusValue(uint8_t(bridge_arg(0)), uint8_t(bridge_arg(1)), uint8_t(bridge_arg(2)), &value);
    recomp_store32(out, value);
}

void bridge_HalWriteSMBusValue() {
    g_eax =
        xbox_HalWriteSMBusValue(uint8_t(bridge_arg(0)), uint8_t(bridge_arg(1)), uint8_t(bridge_arg(2)), bridge_arg(3));
}

void bridge_HalReadWritePCISpace() {
    const uint32_t buffer = bridge_arg(3), length = bridge_arg(4);
    const uint8_t write = uint8_t(bridge_arg(5));
    // A write passes a null buffer because the host form only clears memory for reads.
    xbox_HalReadWritePCISpace(bridge_arg(0), bridge_arg(1), bridge_arg(2),
                              write ? nullptr : guest_out_buffer(buffer, length), length, write);
    g_eax = 0;
}

// Answers 0 without calling the host form, so a guest's registration is not logged.
void bridge_HalRegisterShutdownNotification() { g_eax = 0; }

void bridge_HalReturnToFirmware() {
    const uint32_t routine = bridge_arg(0);
    // Both reports must come before the host form, which ends the process and does not return.
    print_launch_data();
    print_guest_stack();
    fprintf(stderr, "  [KERNEL] HalReturnToFirmware: routine=%u - title is exiting\n", routine);
    fflush(stderr);
    xbox_HalReturnToFirmware(routine);
}

void bridge_NtSetSystemTime() {
    const uint32_t previous_at = bridge_arg(1);
    // An address of 0 or one that cannot be written counts as no previous time wanted; the call
    // still succeeds.
    uint8_t* previous = guest_out_buffer(previous_at, 8);
    int64_t now = 0;
    g_eax = xbox_NtSetSystemTime(nullptr, previous ? &now : nullptr);
    if (previous) memcpy(previous, &now, 8);
}

void bridge_PhyGetLinkState() { g_eax = xbox_PhyGetLinkState(bridge_arg(0)); }
void bridge_PhyInitialize() { g_eax = xbox_PhyInitialize(bridge_arg(0), nullptr); }
void bridge_WRITE_PORT_BUFFER_USHORT() { g_eax = 0; }
void bridge_WRITE_PORT_BUFFER_ULONG() { g_eax = 0; }
void bridge_HalIsResetOrShutdownPending() { g_eax = xbox_HalIsResetOrShutdownPending(); }
// Sets no g_eax, as control never comes back to the guest.
void bridge_HalInitiateShutdown() { xbox_HalInitiateShutdown(); }

// Each row holds a number, the bridge for guest calls and the host-convention form of the same
// name. The rows are in rising order of number.
const kernel_bridge_row k_hardware_bridges[] = {
    {1, bridge_AvGetSavedDataAddress, reinterpret_cast<void*>(xbox_AvGetSavedDataAddress)},
    {2, bridge_AvSendTVEncoderOption, reinterpret_cast<void*>(xbox_AvSendTVEncoderOption)},
    {3, bridge_AvSetDisplayMode, reinterpret_cast<void*>(xbox_AvSetDisplayMode)},
    {4, bridge_AvSetSavedDataAddress, reinterpret_cast<void*>(xbox_AvSetSavedDataAddress)},
    {5, bridge_DbgBreakPoint, reinterpret_cast<void*>(xbox_DbgBreakPoint)},
    {9, bridge_HalReadSMCTrayState, reinterpret_cast<void*>(xbox_HalReadSMCTrayState)},
    {24, bridge_ExQueryNonVolatileSetting, reinterpret_cast<void*>(xbox_ExQueryNonVolatileSetting)},
    {29, bridge_ExSaveNonVolatileSetting, reinterpret_cast<void*>(xbox_ExSaveNonVolatileSetting)},
    {45, bridge_HalReadSMBusValue, reinterpret_cast<void*>(xbox_HalReadSMBusValue)},
    {46, bridge_HalReadWritePCISpace, reinterpret_cast<void*>(xbox_HalReadWritePCISpace)},
    {47, bridge_HalRegisterShutdownNotification, reinterpret_cast<void*>(xbox_HalRegisterShutdownNotification)},
    {49, bridge_HalReturnToFirmware, reinterpret_cast<void*>(xbox_HalReturnToFirmware)},
    {50, bridge_HalWriteSMBusValue, reinterpret_cast<void*>(xbox_HalWriteSMBusValue)},
    {228, bridge_NtSetSystemTime, reinterpret_cast<void*>(xbox_NtSetSystemTime)},
    {252, bridge_PhyGetLinkState, reinterpret_cast<void*>(xbox_PhyGetLinkState)},
    {253, bridge_PhyInitialize, reinterpret_cast<void*>(xbox_PhyInitialize)},
    {333, bridge_WRITE_PORT_BUFFER_USHORT, reinterpret_cast<void*>(xbox_WRITE_PORT_BUFFER_USHORT)},
    {334, bridge_WRITE_PORT_BUFFER_ULONG, reinterpret_cast<void*>(xbox_WRITE_PORT_BUFFER_ULONG)},
    {358, bridge_HalIsResetOrShutdownPending, reinterpret_cast<void*>(xbox_HalIsResetOrShutdownPending)},
    {360, bridge_HalInitiateShutdown, reinterpret_cast<void*>(xbox_HalInitiateShutdown)},
};
// Follows the table's size, so adding a row needs no change here.
const size_t k_hardware_bridge_count = sizeof k_hardware_bridges / sizeof k_hardware_bridges[0];
