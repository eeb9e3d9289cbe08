// Clocks and calendar times in Win32 form.
#pragma once

#include "platform/files.h"
#include "platform/win32.h"

// 100-ns intervals since 1601-01-01 UTC.
struct FILETIME {
    // The two halves of one 64-bit count; join them before doing arithmetic.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SYSTEMTIME {
    // The full year, such as 2025.
    WORD wYear;
    WORD wMonth;      // 1-12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t k_filetime_unix_epoch = 116444736000000000ull;

void GetSystemTimeAsFileTime(FILETIME* out);
void GetSystemTime(SYSTEMTIME* out);
void GetLocalTime(SYSTEMTIME* out);
// The low 32 bits of GetTickCount64, which wrap to 0 after about 49.7 days; compare by unsigned
// difference.
DWORD GetTickCount();
uint64_t GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* out);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* out);
// wDayOfWeek is ignored on input.
BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out);
BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out);
