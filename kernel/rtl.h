// The kernel's run-time library as the game imports it: counted strings and
// their conversions, memory comparison, time fields, status conversion,
// exception raising and unwinding, and the debug rip. The bridges work on
// guest memory; the xbox_ functions are their host-convention forms, on
// host records, for the host-convention table.
#pragma once

#include "kernel/bridges.h"
#include "kernel/host_strings.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday (0 = Sunday).
struct xbox_time_fields {
    int16_t Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday;
};
static_assert(sizeof(xbox_time_fields) == 16);

void xbox_RtlInitAnsiString(xbox_ansi_string* destination, const char* source);
void xbox_RtlInitUnicodeString(xbox_unicode_string* destination, const char16_t* source);
// The allocating forms take their buffers from the host process heap.
uint32_t xbox_RtlAnsiStringToUnicodeString(xbox_unicode_string* destination, const xbox_ansi_string* source,
                                           uint32_t allocate);
uint32_t xbox_RtlUnicodeStringToAnsiString(xbox_ansi_string* destination, const xbox_unicode_string* source,
                                           uint32_t allocate);
uint32_t xbox_RtlEqualString(const xbox_ansi_string* a, const xbox_ansi_string* b, uint32_t case_insensitive);
uint32_t xbox_RtlCompareMemoryUlong(const void* source, size_t length, uint32_t pattern);
// The bytes that match from the start.
size_t xbox_RtlCompareMemory(const void* a, const void* b, size_t length);
// Formatted printing into a buffer, as the host's C library does it: the
// host forms of the kernel's four printing services.
int xbox_RtlSnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int xbox_RtlSprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int xbox_RtlVsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int xbox_RtlVsprintf(char* buffer, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// 1 with the time (100 ns since 1601) written; fields out of their ranges
// are carried as the host's calendar carries them. 0 (the time left alone)
// only for a time the 64-bit count cannot hold.
uint32_t xbox_RtlTimeFieldsToTime(const xbox_time_fields* fields, int64_t* time);
// Eight zero fields for a time before 1970.
void xbox_RtlTimeToTimeFields(const int64_t* time, xbox_time_fields* fields);
uint32_t xbox_RtlNtStatusToDosError(uint32_t status);
void xbox_RtlUnwind(void* target_frame, void* target_ip, void* exception_record, void* return_value);
void xbox_RtlRaiseException(const void* exception_record);
void xbox_RtlRip(const char* api_name, const char* expression, const char* message);

// The exports' own error table (the host form's is wider).
uint32_t xbox_status_to_error(uint32_t status);

void bridge_RtlInitAnsiString();
void bridge_RtlInitUnicodeString();
void bridge_RtlEqualString();
void bridge_RtlAnsiStringToUnicodeString();
void bridge_RtlUnicodeStringToAnsiString();
void bridge_RtlCompareMemory();
void bridge_RtlCompareMemoryUlong();
void bridge_RtlTimeFieldsToTime();
void bridge_RtlTimeToTimeFields();
void bridge_RtlNtStatusToDosError();
void bridge_RtlRaiseException();
// Walks the calling thread's exception-registration chain from fs:0 and
// calls each record's handler (a translated function, a hand-lifted one or
// a kernel thunk) with the unwinding flags, up to TargetFrame; records
// outside the calling thread's stack (kernel/guest_stack.h) end the walk.
void bridge_RtlUnwind();
void bridge_RtlRip();

extern const kernel_bridge_row k_rtl_bridges[];
extern const size_t k_rtl_bridge_count;
