/*
 * Serves the game's runtime-library calls: counted strings, memory comparison, calendar time,
 * status codes, exception unwinding and diagnostics. Most services come in two forms over shared
 * helpers: a host form that takes host pointers, and a bridge that reads guest arguments with
 * bridge_arg, checks the guest memory behind them and leaves its result in g_eax. The table at the
 * end pairs the two under one number. Bridges work on guest addresses throughout, so records and
 * text are checked before they are touched; the unwind bridge also runs guest code and restores
 * the guest stack afterwards.
 */
#include "kernel/rtl.h"

#include "core/dispatch.h"
#include "host/log_budget.h"
#include "kernel/guest_args.h"
#include "kernel/guest_heap.h"
#include "kernel/guest_stack.h"
#include "kernel/kernel_log.h"
#include "kernel/rtl_facts.h"
#include "kernel/status.h"
#include "kernel/thunk_dispatch.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/text.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The largest Length for byte text: 65,534, so that Length + 1 for the zero byte is 65,535 and
// still fits in the 16-bit MaximumLength.
constexpr uint32_t k_ansi_cap = 0xFFFE;
// 16-bit texts stop at 32,766 units, so that their MaximumLength (two
// bytes more) still fits in 16 bits.
constexpr uint32_t k_unicode_cap_units = 0x7FFF - 1;
// The guest stack space bridge_RtlUnwind takes for an exception record when the game passes none.
constexpr uint32_t k_record_bytes = 80;
// Bits for the flags word at offset 4 of an exception record. An unwind to a target frame sets 2;
// one without a target sets both, which gives 6.
constexpr uint32_t k_flag_unwinding = 2, k_flag_exit_unwind = 4;
// Bounds the handler walk, so that a long or damaged chain in guest memory cannot keep
// bridge_RtlUnwind looping.
constexpr int k_unwind_records_max = 64;
// Raised exceptions go to stderr only while their running count is at most this, so a game that
// raises constantly doesn't flood the output.
constexpr int k_raise_logged = 10;

// Guest counted strings: {u16 Length, u16 MaximumLength, u32 Buffer}.
struct guest_counted {
    // The record's guest address. The accessors load from guest memory on every call and cache
    // nothing, so after a set they return the new values, which the string bridges rely on once
    // they have stored an allocated block.
    uint32_t at;
    uint16_t length() const { return recomp_load16(at); }
    uint16_t maximum() const { return recomp_load16(at + 2); }
    uint32_t buffer() const { return recomp_load32(at + 4); }
    void set(uint16_t length, uint16_t maximum, uint32_t buffer) const {
        recomp_store16(at, length);
        recomp_store16(at + 2, maximum);
        recomp_store32(at + 4, buffer);
    }
};

// A counted string record of the guest, or nothing when the address is 0
// or not mapped.
bool counted_at(uint32_t address, guest_counted* out) {
    // Only says that the eight bytes can be read. A bridge that later stores through a record
    // obtained here has to ask writable() first.
    if (!guest_buffer(address, 8)) return false;
    out->at = address;
    return true;
}
// A record the bridge fills: as above, and every byte of it writable.
bool counted_out_at(uint32_t address, guest_counted* out) {
    if (!guest_out_buffer(address, 8)) return false;
    out->at = address;
    return true;
}
// The second check for destinations found with counted_at. The conversion bridges report bad
// parameters and small buffers before a record that can't be written, so this test is separate
// from the lookup.
bool writable(const guest_counted& c) { return guest_span_writable(c.at, 8); }

// The conversions both forms share. Sources and destinations may lie at
// any alignment (guest memory), so 16-bit units go through local copies.
// Text bytes to 16-bit units into dest, which has room for units + 1 of
// them; the units written (a zero unit follows), 0 when none could be.
uint32_t bytes_to_units(const char* source, uint32_t units, uint8_t* dest) {
    // The text is converted into a local string first, which also keeps the result right when
    // source and destination overlap in guest memory.
    std::u16string wide(size_t(units) + 1, u'\0');
    const int n = MultiByteToWideChar(0, 0, source, int(units), wide.data(), int(units) + 1);
    if (n < 1) return 0;
    memcpy(dest, wide.data(), 2 * size_t(n));
    memset(dest + 2 * size_t(n), 0, 2);
    return uint32_t(n);
}

// chars 16-bit units to bytes into dest, which has room for chars + 1
// bytes; the bytes written (a zero byte follows when below maximum), 0
// when none could be.
uint32_t units_to_bytes(const uint8_t* source, uint32_t chars, uint8_t* dest, uint32_t maximum) {
    // Copied out before dest is written, both for alignment and because dest may overlap the
    // source.
    std::u16string wide(size_t(chars), u'\0');
    memcpy(wide.data(), source, 2 * size_t(chars));
    const int n = WideCharToMultiByte(0, 0, wide.data(), int(chars), reinterpret_cast<char*>(dest), int(chars) + 1,
                                      nullptr, nullptr);
    if (n < 1) return 0;
    // A result that fills maximum exactly gets no zero byte. The callers refuse chars >= maximum
    // beforehand, so a text that yields one byte per unit has room for it.
    if (uint32_t(n) < maximum) dest[n] = 0;
    return uint32_t(n);
}

// Equal Lengths and equal text up to Length or a zero byte.
bool texts_equal(const char* a, const char* b, uint32_t length, bool case_insensitive) {
    return case_insensitive ? _strnicmp(a, b, length) == 0 : strncmp(a, b, length) == 0;
}

// The matching bytes of whole words.
uint32_t words_matching(const uint8_t* source, uint32_t length, uint32_t pattern) {
    // A tail of one to three bytes is ignored: length 10 compares two words and returns at most 8.
    // A mismatch in the second word returns 4, the offset of that word, even if some of its bytes
    // agree.
    const uint32_t whole = length & ~3u;
    for (uint32_t at = 0; at < whole; at += 4) {
        uint32_t word;
        memcpy(&word, source + at, 4);
        if (word != pattern) return at;
    }
    return whole;
}

// The host's calendar conversion takes the fields as they are (as 16-bit
// unsigned values) and normalises those out of their ranges: month 13 is
// January of the next year, hour 24 the next day, 29 February of a common
// year the first of March. It fails only for a time that the 64-bit count
// of 100 ns cannot hold, which fields below the year 30000 never reach.
bool fields_fit(const SYSTEMTIME& s) {
    // Carries oversized fields into days, so that 48 hours count as two. The fields are unsigned
    // here: a Month of -1 arrives as 65535 and counts as 5461 years in the sum below.
    const uint64_t days =
        uint64_t(s.wDay) + s.wHour / 24 + s.wMinute / 1440 + s.wSecond / 86400 + s.wMilliseconds / 86400000;
    // The extra year covers what the divisions round down. Year 29998 with month 1 and day 1 gives
    // 29999 and passes; year 29999 gives 30000 and is refused, as is a Year of -1, which reads as
    // 65535.
    return uint64_t(s.wYear) + s.wMonth / 12 + days / 365 + 1 < 30000;
}

// Writes *time only on success, so callers can leave their own output untouched on failure. The
// range test comes before the conversion and keeps it within what 64 bits hold.
bool fields_to_time(const xbox_time_fields& f, uint64_t* time) {
    // SYSTEMTIME has the weekday between month and day, hence the 0 in third place; the weekday
    // the game supplies plays no part in the result.
    const SYSTEMTIME s{WORD(f.Year),   WORD(f.Month),       0, WORD(f.Day), WORD(f.Hour), WORD(f.Minute),
                       WORD(f.Second), WORD(f.Milliseconds)};
    FILETIME ft;
    if (!fields_fit(s) || !SystemTimeToFileTime(&s, &ft)) return false;
    *time = uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    return true;
}

// The reverse of fields_to_time. The weekday moves from third place in SYSTEMTIME to last in the
// console's record, and a time the host conversion refuses gives a default record instead of an
// error.
xbox_time_fields time_to_fields(uint64_t time) {
    const FILETIME ft{DWORD(time), DWORD(time >> 32)};
    SYSTEMTIME s;
    if (!FileTimeToSystemTime(&ft, &s)) return xbox_time_fields{};
    return xbox_time_fields{int16_t(s.wYear),   int16_t(s.wMonth),  int16_t(s.wDay),          int16_t(s.wHour),
                            int16_t(s.wMinute), int16_t(s.wSecond), int16_t(s.wMilliseconds), int16_t(s.wDayOfWeek)};
}

// A linear search in which the first matching row wins. *found tells a caller whether the code
// came from the table, since k_error_unmapped_status alone would not prove that the status was
// missing.
uint32_t error_of(const status_error_row* rows, size_t count, uint32_t status, bool* found) {
    for (size_t i = 0; i < count; i++)
        if (rows[i].status == status) {
            *found = true;
            return rows[i].error;
        }
    *found = false;
    return k_error_unmapped_status;
}

// Null texts print as "?", because passing null to %s is undefined.
void log_rip(const char* api, const char* expression, const char* message) {
    xbox_log(XBOX_LOG_ERROR, "RTL", "RtlRip: %s - %s: %s", api ? api : "?", expression ? expression : "?",
             message ? message : "?");
}

// The host function behind a handler's guest address: the calls from the
// host into guest code ask the dispatch table first, the hand-lifted and
// seeded functions second; a kernel thunk reaches its dispatcher (its slot
// noted for it).
recomp_func handler_function(uint32_t address) {
    if (recomp_func f = recomp_lookup(address)) return f;
    if (recomp_func f = recomp_lookup_manual(address)) return f;
    return recomp_lookup_kernel(address);
}

// A handler as a guest cdecl call (ExceptionRecord, EstablisherFrame, 0, 0)
// with a return address of 0. Whatever the handler pops, the stack is
// taken back to where it was, as the console's own dispatcher does.
void call_handler(uint32_t handler, uint32_t exception_record, uint32_t frame) {
    const recomp_func f = handler_function(handler);
    if (!f) return;
    // Saved before the five pushes. The arguments go on right to left, so the handler finds the
    // return address on top, then the record and the frame, as a cdecl function expects.
    const uint32_t esp = g_esp;
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(frame);
    recomp_push32(exception_record);
    recomp_push32(0);
    f();
    g_esp = esp;
}

}  // namespace

// Host-convention forms.

void xbox_RtlInitAnsiString(xbox_ansi_string* destination, const char* source) {
    if (!destination) return;
    // A null source gives an empty string with all three fields zero, whereas an empty but present
    // text gets Length 0 and MaximumLength 1. The buffer is the caller's own text, so it has to
    // outlive the record.
    const size_t n = source ? strlen(source) : 0;
    destination->Length = uint16_t(n);
    destination->MaximumLength = source ? uint16_t(n + 1) : 0;
    destination->Buffer = source;
}

void xbox_RtlInitUnicodeString(xbox_unicode_string* destination, const char16_t* source) {
    if (!destination) return;
    // Lengths are in bytes, not units: a text of three units gives Length 6 and MaximumLength 8.
    const size_t n = source ? xbox_wcslen(source) : 0;
    destination->Length = uint16_t(2 * n);
    destination->MaximumLength = source ? uint16_t(2 * n + 2) : 0;
    destination->Buffer = const_cast<char16_t*>(source);
}

uint32_t xbox_RtlAnsiStringToUnicodeString(xbox_unicode_string* destination, const xbox_ansi_string* source,
                                           uint32_t allocate) {
    if (!destination || !source || !source->Buffer) return k_status_invalid_parameter;
    const uint32_t units = source->Length;
    // Bytes for the units plus a zero unit. 32,766 source bytes need 65,534 and pass; 32,767 need
    // 65,536, which MaximumLength could not express.
    const uint32_t need = 2 * units + 2;
    if (need > 0xFFFF) return k_status_invalid_parameter;
    if (allocate) {
        // The block comes from the process heap and belongs to the destination's owner, who has to
        // release it to that same heap. The bridge form uses the guest heap instead, so the two
        // kinds of block must not be mixed.
        void* block = HeapAlloc(GetProcessHeap(), 0, need);
        if (!block) return k_status_no_memory;
        destination->Buffer = static_cast<char16_t*>(block);
        destination->MaximumLength = uint16_t(need);
    } else if (destination->MaximumLength < need) {
        return k_status_buffer_overflow;
    } else if (!destination->Buffer) {
        return k_status_invalid_parameter;
    }
    // An empty source converts to nothing, so it ends as unsuccessful here. The destination's
    // Length is set only after a conversion that wrote something.
    const uint32_t n = bytes_to_units(source->Buffer, units, reinterpret_cast<uint8_t*>(destination->Buffer));
    if (n == 0) return k_status_unsuccessful;
    destination->Length = uint16_t(2 * n);
    return k_status_success;
}

uint32_t xbox_RtlUnicodeStringToAnsiString(xbox_ansi_string* destination, const xbox_unicode_string* source,
                                           uint32_t allocate) {
    if (!destination || !source || !source->Buffer) return k_status_invalid_parameter;
    // An odd trailing byte is dropped: Length 7 gives three units. At most 32,767 units can
    // result, so chars + 1 fits in MaximumLength without a range check.
    const uint32_t chars = source->Length / 2u;
    if (allocate) {
        void* block = HeapAlloc(GetProcessHeap(), 0, chars + 1);
        if (!block) return k_status_no_memory;
        destination->Buffer = static_cast<char*>(block);
        destination->MaximumLength = uint16_t(chars + 1);
    } else if (chars >= destination->MaximumLength) {
        // Equality is refused too, since the zero byte needs a place: four units need a
        // MaximumLength of at least 5.
        return k_status_buffer_overflow;
    } else if (!destination->Buffer) {
        return k_status_invalid_parameter;
    }
    const uint32_t n =
        units_to_bytes(reinterpret_cast<const uint8_t*>(source->Buffer), chars,
                       reinterpret_cast<uint8_t*>(const_cast<char*>(destination->Buffer)), destination->MaximumLength);
    if (n == 0) return k_status_unsuccessful;
    destination->Length = uint16_t(n);
    return k_status_success;
}

uint32_t xbox_RtlEqualString(const xbox_ansi_string* a, const xbox_ansi_string* b, uint32_t case_insensitive) {
    if (!a || !b || !a->Buffer || !b->Buffer || a->Length != b->Length) return 0;
    // Only the low byte of the flag counts, so leftover upper bits don't switch the comparison:
    // 0x100 still compares with letter case.
    return texts_equal(a->Buffer, b->Buffer, a->Length, (case_insensitive & 0xFF) != 0) ? 1 : 0;
}

// Returns the number of equal leading bytes, which is length itself when the blocks match and the
// offset of the first difference otherwise. A null pointer gives 0, which for a nonzero length
// reads as a difference at the start.
size_t xbox_RtlCompareMemory(const void* a, const void* b, size_t length) {
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    if (!pa || !pb) return 0;
    size_t i = 0;
    while (i < length && pa[i] == pb[i]) i++;
    return i;
}

// The result is the length the complete text would have, so a value of size or more means the text
// in buffer was cut. A negative result is a formatting error.
int xbox_RtlVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return vsnprintf(buffer, size, format, args);
}

// Takes no size, so the caller has to know that buffer holds the whole text and its zero byte.
int xbox_RtlVsprintf(char* buffer, const char* format, va_list args) { return vsprintf(buffer, format, args); }

int xbox_RtlSnprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int xbox_RtlSprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

uint32_t xbox_RtlCompareMemoryUlong(const void* source, size_t length, uint32_t pattern) {
    if (!source || length < 4) return 0;
    // words_matching counts in 32 bits. Longer lengths are clamped, because a plain cast would
    // wrap: 0x100000004 would become 4.
    return words_matching(static_cast<const uint8_t*>(source), uint32_t(length > 0xFFFFFFFFu ? 0xFFFFFFFFu : length),
                          pattern);
}

uint32_t xbox_RtlTimeFieldsToTime(const xbox_time_fields* fields, int64_t* time) {
    uint64_t t;
    if (!fields || !time || !fields_to_time(*fields, &t)) return 0;
    *time = int64_t(t);
    return 1;
}

void xbox_RtlTimeToTimeFields(const int64_t* time, xbox_time_fields* fields) {
    if (time && fields) *fields = time_to_fields(uint64_t(*time));
}

// Looks the status up in the first table and stays silent about a miss. The game's bridge uses
// this form, while xbox_RtlNtStatusToDosError searches the wide table and logs what it cannot map,
// so the two can answer differently.
uint32_t xbox_status_to_error(uint32_t status) {
    bool found;
    return error_of(k_status_errors, k_status_error_count, status, &found);
}

uint32_t xbox_RtlNtStatusToDosError(uint32_t status) {
    bool found;
    const uint32_t error = error_of(k_status_errors_wide, k_status_error_wide_count, status, &found);
    if (!found) xbox_log(XBOX_LOG_WARN, "RTL", "RtlNtStatusToDosError: unmapped status 0x%08X", status);
    return error;
}

void xbox_RtlUnwind(void* target_frame, void* target_ip, void* exception_record, void* return_value) {
    RtlUnwind(target_frame, target_ip, exception_record, return_value);
}

void xbox_RtlRaiseException(const void* exception_record) {
    uint32_t code = 0;
    // Only the code, the record's first word, is passed on, without flags or parameters. A null
    // record raises code 0.
    if (exception_record) memcpy(&code, exception_record, 4);
    RaiseException(code, 0, 0, nullptr);
}

void xbox_RtlRip(const char* api_name, const char* expression, const char* message) {
    log_rip(api_name, expression, message);
}

// Bridges.

void bridge_RtlInitAnsiString() {
    // The result register is set before any check, so every early return leaves 0 in it.
    g_eax = 0;
    guest_counted d;
    if (!counted_out_at(bridge_arg(0), &d)) return;
    const uint32_t source = bridge_arg(1);
    if (!source) return d.set(0, 0, 0);
    // The scan stops at the cap when no zero byte comes earlier, so both lengths below fit in 16
    // bits. The record then refers to the game's own text; nothing is copied.
    const uint32_t n = guest_units_before_zero(source, k_ansi_cap, 1);
    d.set(uint16_t(n), uint16_t(n + 1), source);
}

void bridge_RtlInitUnicodeString() {
    g_eax = 0;
    guest_counted d;
    if (!counted_out_at(bridge_arg(0), &d)) return;
    const uint32_t source = bridge_arg(1);
    if (!source) return d.set(0, 0, 0);
    const uint32_t n = guest_units_before_zero(source, k_unicode_cap_units, 2);
    d.set(uint16_t(2 * n), uint16_t(2 * n + 2), source);
}

void bridge_RtlEqualString() {
    g_eax = 0;
    guest_counted a, b;
    if (!counted_at(bridge_arg(0), &a) || !counted_at(bridge_arg(1), &b)) return;
    if (!a.buffer() || !b.buffer() || a.length() != b.length()) return;
    // The lengths are known to be equal by now. Both texts have to be mapped over their full
    // length even if they differ in the first byte; otherwise the result stays 0.
    const uint8_t* pa = guest_buffer(a.buffer(), a.length());
    const uint8_t* pb = guest_buffer(b.buffer(), b.length());
    if (!pa || !pb) return;
    g_eax = texts_equal(reinterpret_cast<const char*>(pa), reinterpret_cast<const char*>(pb), a.length(),
                        (bridge_arg(2) & 0xFF) != 0);
}

// Follows the host form, but with guest addresses, blocks from the guest heap and its own status
// for a small destination. The order of the checks decides which status the game sees when several
// things are wrong, so they should keep their sequence.
void bridge_RtlAnsiStringToUnicodeString() {
    guest_counted d, s;
    if (!counted_at(bridge_arg(0), &d) || !counted_at(bridge_arg(1), &s) || !s.buffer()) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    const uint32_t units = s.length();
    const uint32_t need = 2 * units + 2;
    if (need > 0xFFFF) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    // A null result is not reported at once: parameter and size errors take precedence, and the
    // copy below tests source again.
    const uint8_t* source = guest_buffer(s.buffer(), units);
    if (bridge_arg(2) != 0) {
        // An empty text fails the conversion: no block is taken for it.
        if (units == 0) {
            g_eax = k_status_unsuccessful;
            return;
        }
        // Nor for a destination record that cannot take it or a text that
        // cannot be read.
        if (!writable(d) || !source) {
            g_eax = k_status_access_violation;
            return;
        }
        const uint32_t block = xbox_HeapAlloc(need, 16);
        if (!block) {
            g_eax = k_status_no_memory;
            return;
        }
        // The old Length stays until the text is converted. Storing the block in the record lets
        // the shared code below pick it up through d.buffer(), just like a buffer the game
        // supplied.
        d.set(d.length(), uint16_t(need), block);
    } else if (d.maximum() < need) {
        g_eax = k_status_small_destination;
        return;
    } else if (!d.buffer()) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    // All need bytes are checked, not just the units written, because bytes_to_units adds a zero
    // unit. Five source bytes need twelve writable ones.
    uint8_t* dest = guest_out_buffer(d.buffer(), need);
    if (!dest || (units && !source) || !writable(d)) {
        g_eax = k_status_access_violation;
        return;
    }
    // An empty text skips the conversion and is reported as unsuccessful, with the record
    // unchanged.
    const uint32_t n = units ? bytes_to_units(reinterpret_cast<const char*>(source), units, dest) : 0;
    if (n == 0) {
        g_eax = k_status_unsuccessful;
        return;
    }
    d.set(uint16_t(2 * n), d.maximum(), d.buffer());
    g_eax = k_status_success;
}

void bridge_RtlUnicodeStringToAnsiString() {
    guest_counted d, s;
    if (!counted_at(bridge_arg(0), &d) || !counted_at(bridge_arg(1), &s) || !s.buffer()) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    const uint32_t chars = s.length() / 2u;
    // Asks for whole units only, so an odd last byte in Length doesn't have to be mapped.
    const uint8_t* source = guest_buffer(s.buffer(), 2 * chars);
    if (bridge_arg(2) != 0) {
        // Tested before the allocation, so an empty text takes no block from the guest heap.
        if (chars == 0) {
            g_eax = k_status_unsuccessful;
            return;
        }
        if (!writable(d) || !source) {
            g_eax = k_status_access_violation;
            return;
        }
        const uint32_t block = xbox_HeapAlloc(chars + 1, 16);
        if (!block) {
            g_eax = k_status_no_memory;
            return;
        }
        d.set(d.length(), uint16_t(chars + 1), block);
    } else if (chars >= d.maximum()) {
        g_eax = k_status_small_destination;
        return;
    } else if (!d.buffer()) {
        g_eax = k_status_invalid_parameter;
        return;
    }
    // The allocated block and the game's own buffer meet here, and each has to offer chars + 1
    // writable bytes.
    uint8_t* dest = guest_out_buffer(d.buffer(), chars + 1);
    if (!dest || (chars && !source) || !writable(d)) {
        g_eax = k_status_access_violation;
        return;
    }
    const uint32_t n = chars ? units_to_bytes(source, chars, dest, d.maximum()) : 0;
    if (n == 0) {
        g_eax = k_status_unsuccessful;
        return;
    }
    d.set(uint16_t(n), d.maximum(), d.buffer());
    g_eax = k_status_success;
}

void bridge_RtlCompareMemory() {
    const uint32_t a = bridge_arg(0), b = bridge_arg(1), length = bridge_arg(2);
    g_eax = 0;
    if (!a || !b || !length) return;
    // The full length has to be mapped in both blocks, wherever the first difference lies. If
    // either is not, the game gets 0.
    const uint8_t* pa = guest_buffer(a, length);
    const uint8_t* pb = guest_buffer(b, length);
    if (!pa || !pb) return;
    uint32_t i = 0;
    while (i < length && pa[i] == pb[i]) i++;
    g_eax = i;
}

void bridge_RtlCompareMemoryUlong() {
    const uint32_t source = bridge_arg(0), length = bridge_arg(1);
    g_eax = 0;
    if (!source || length < 4) return;
    // Only the whole words need to be mapped: with length 10 the check covers 8 bytes, the same
    // ones that words_matching reads.
    if (const uint8_t* p = guest_buffer(source, length & ~3u)) g_eax = words_matching(p, length, bridge_arg(2));
}

void bridge_RtlTimeFieldsToTime() {
    g_eax = 0;
    const uint8_t* f = guest_buffer(bridge_arg(0), sizeof(xbox_time_fields));
    uint8_t* out = guest_out_buffer(bridge_arg(1), 8);
    if (!f || !out) return;
    xbox_time_fields fields;
    // Copied to a local record, since the guest's may lie at any alignment. The output is written
    // only after the conversion succeeds, so a refused date leaves the game's time as it was.
    memcpy(&fields, f, sizeof fields);
    uint64_t time;
    if (!fields_to_time(fields, &time)) return;
    memcpy(out, &time, 8);
    g_eax = 1;
}

void bridge_RtlTimeToTimeFields() {
    g_eax = 0;
    const uint8_t* in = guest_buffer(bridge_arg(0), 8);
    uint8_t* f = guest_out_buffer(bridge_arg(1), sizeof(xbox_time_fields));
    if (!in || !f) return;
    uint64_t time;
    memcpy(&time, in, 8);
    // The result is complete before it is stored, so input and output may overlap in guest memory.
    const xbox_time_fields fields = time_to_fields(time);
    memcpy(f, &fields, sizeof fields);
}

void bridge_RtlNtStatusToDosError() { g_eax = xbox_status_to_error(bridge_arg(0)); }

// Starts no search for a handler: it notes the exception, clears floating-point state where needed
// and returns to the game with 0 in g_eax. A record that can't be read counts as code 0.
void bridge_RtlRaiseException() {
    static log_counter s_raised;
    const uint32_t record = bridge_arg(0);
    const uint32_t code = guest_buffer(record, 4) ? recomp_load32(record) : 0;
    const uint64_t n = s_raised.next();
    if (n <= k_raise_logged) {
        fprintf(stderr, "  [KERNEL] RtlRaiseException: record=0x%08X code=0x%08X (#%d)\n", record, code, int(n));
        fflush(stderr);
    }
    // The floating-point exceptions: the host's flags would raise them again.
    if (code >= 0xC0000090 && code <= 0xC0000096) _clearfp();
    g_eax = 0;
}

// Walks the guest's chain of exception frames from fs:0 towards the target, calling each handler
// on the way. The target ip and return value arguments are not read: control goes back to the
// caller with the stack pointer and eax it came with.
void bridge_RtlUnwind() {
    const uint32_t target = bridge_arg(0);
    uint32_t record = bridge_arg(2);
    const uint32_t eax = g_eax, esp = g_esp;

    if (!record) {
        g_esp -= k_record_bytes;
        // The record is built on the guest stack because handlers receive a guest address. If that
        // space can't be written, record stays 0 and the handlers are called with 0.
        if (uint8_t* built = guest_out_buffer(g_esp, k_record_bytes)) {
            memset(built, 0, k_record_bytes);
            recomp_store32(g_esp, k_status_unwind);
            record = g_esp;
        }
    }
    // The flags are added to those already in the record. They have to be in place before the
    // first handler runs, as that is how it tells an unwind from a search for a handler.
    if (guest_out_buffer(record, 8))
        recomp_store32(record + 4,
                       recomp_load32(record + 4) | k_flag_unwinding | (target == 0 ? k_flag_exit_unwind : 0));

    const uint32_t head = g_fs_base;  // fs:0
    // The handlers run game code, which may protect the head's page: it is
    // looked at before each store.
    auto set_head = [head](uint32_t v) {
        if (guest_span_writable(head, 4)) recomp_store32(head, v);
    };
    if (guest_buffer(head, 4)) {
        // Frames have to lie inside the current guest stack; an address outside it ends the walk
        // before it is followed.
        const guest_stack_range stack = xbox_current_stack_range();
        uint32_t at = recomp_load32(head), previous = 0;
        for (int walked = 0; walked < k_unwind_records_max; walked++) {
            // 0 and 0xFFFFFFFF mark the end of the chain. The target frame stops the walk before
            // its own handler is called, so it stays registered.
            if (at == 0 || at == 0xFFFFFFFF || at == target) break;
            if ((at & 3) != 0 || at < stack.low || at >= stack.top) break;
            // Older frames lie at higher addresses, so each has to be above the one before. This
            // also breaks loops: a frame at 0x1000 that links to itself is handled once and then
            // stops the walk.
            if (walked > 0 && at <= previous) break;
            if (!guest_buffer(at, 8)) break;
            // Both words are read before the call, because the handler may overwrite the frame.
            const uint32_t next = recomp_load32(at), handler = recomp_load32(at + 4);
            // The frame is unlinked before its handler runs, so an exception or nested unwind
            // inside the handler starts at the next frame and doesn't enter this one again.
            set_head(next);
            if (handler) call_handler(handler, record, at);
            previous = at;
            at = next;
        }
        // Done even if the walk stopped early, for instance at a misaligned frame, so the target
        // becomes the head of the chain. Without a real target the head stays at the frame after
        // the last one unlinked.
        if (target != 0 && target != 0xFFFFFFFF) set_head(target);
    }
    // The record built above goes with the rest of what the walk pushed.
    g_esp = esp;
    // The handlers run guest code that may change eax, so the value from entry is put back.
    g_eax = eax;
}

void bridge_RtlRip() {
    const uint32_t api = bridge_arg(0), expression = bridge_arg(1), message = bridge_arg(2);
    // Each text is read up to a limit of 1024 into a local string that lives until the log call is
    // done. The guest addresses are tested again below, so that a null argument prints as "?" and
    // not as an empty text.
    const std::string a = guest_text_at(api, 1024), e = guest_text_at(expression, 1024),
                      m = guest_text_at(message, 1024);
    log_rip(api ? a.c_str() : nullptr, expression ? e.c_str() : nullptr, message ? m.c_str() : nullptr);
    g_eax = 0;
}

// Each row holds the service's number, its bridge and its host form. The casts to void* discard
// the signatures, so the compiler can't notice a row that pairs the wrong functions; code that
// calls a host form has to cast it back to its exact type.
const kernel_bridge_row k_rtl_bridges[] = {
    {260, bridge_RtlAnsiStringToUnicodeString, reinterpret_cast<void*>(xbox_RtlAnsiStringToUnicodeString)},
    {268, bridge_RtlCompareMemory, reinterpret_cast<void*>(xbox_RtlCompareMemory)},
    {269, bridge_RtlCompareMemoryUlong, reinterpret_cast<void*>(xbox_RtlCompareMemoryUlong)},
    {279, bridge_RtlEqualString, reinterpret_cast<void*>(xbox_RtlEqualString)},
    {289, bridge_RtlInitAnsiString, reinterpret_cast<void*>(xbox_RtlInitAnsiString)},
    {290, bridge_RtlInitUnicodeString, reinterpret_cast<void*>(xbox_RtlInitUnicodeString)},
    {301, bridge_RtlNtStatusToDosError, reinterpret_cast<void*>(xbox_RtlNtStatusToDosError)},
    {302, bridge_RtlRaiseException, reinterpret_cast<void*>(xbox_RtlRaiseException)},
    {304, bridge_RtlTimeFieldsToTime, reinterpret_cast<void*>(xbox_RtlTimeFieldsToTime)},
    {305, bridge_RtlTimeToTimeFields, reinterpret_cast<void*>(xbox_RtlTimeToTimeFields)},
    {308, bridge_RtlUnicodeStringToAnsiString, reinterpret_cast<void*>(xbox_RtlUnicodeStringToAnsiString)},
    {312, bridge_RtlUnwind, reinterpret_cast<void*>(xbox_RtlUnwind)},
    {352, bridge_RtlRip, reinterpret_cast<void*>(xbox_RtlRip)},
    // The printing services have host forms only: the game does not import
    // them, so they have no bridge.
    {361, nullptr, reinterpret_cast<void*>(xbox_RtlSnprintf)},
    {362, nullptr, reinterpret_cast<void*>(xbox_RtlSprintf)},
    {363, nullptr, reinterpret_cast<void*>(xbox_RtlVsnprintf)},
    {364, nullptr, reinterpret_cast<void*>(xbox_RtlVsprintf)},
};
// Taken from the array itself, so a new row is counted without a change here.
const size_t k_rtl_bridge_count = sizeof k_rtl_bridges / sizeof k_rtl_bridges[0];
