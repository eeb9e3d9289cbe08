/*
 * Answers the Win32 time calls from two host clocks. Dates and file times come from the real-time
 * clock, while tick counts and the performance counter come from the monotonic one, so the two
 * groups cannot be compared. Conversions between FILETIME and SYSTEMTIME work in UTC and pass
 * through seconds since 1970, shifted by k_filetime_unix_epoch.
 */
#include "platform/clock.h"

#include "host/clock.h"

#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t k_per_second = 10000000;  // FILETIME units

void put(FILETIME* out, uint64_t v) {
    out->dwLowDateTime = DWORD(v);
    out->dwHighDateTime = DWORD(v >> 32);
}

void broken_down(const tm& t, uint32_t milliseconds, SYSTEMTIME* out) {
    // The C library counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 become
    // 2025 and 1.
    out->wYear = WORD(t.tm_year + 1900);
    out->wMonth = WORD(t.tm_mon + 1);
    out->wDayOfWeek = WORD(t.tm_wday);
    out->wDay = WORD(t.tm_mday);
    out->wHour = WORD(t.tm_hour);
    out->wMinute = WORD(t.tm_min);
    out->wSecond = WORD(t.tm_sec);
    out->wMilliseconds = WORD(milliseconds);
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* out) {
    timespec ts = host_realtime();
    put(out, uint64_t(ts.tv_sec) * k_per_second + uint64_t(ts.tv_nsec) / 100 + k_filetime_unix_epoch);
}

void GetSystemTime(SYSTEMTIME* out) {
    timespec ts = host_realtime();
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    broken_down(t, uint32_t(ts.tv_nsec / 1000000), out);
}

// localtime_r: the conversion other threads may run at the same time.
void GetLocalTime(SYSTEMTIME* out) {
    timespec ts = host_realtime();
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    broken_down(t, uint32_t(ts.tv_nsec / 1000000), out);
}

uint64_t GetTickCount64() { return host_monotonic_ns() / 1000000; }
DWORD GetTickCount() { return DWORD(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* out) {
    // The count is in nanoseconds and must agree with the fixed frequency below.
    out->QuadPart = int64_t(host_monotonic_ns());
    return 1;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* out) {
    out->QuadPart = 1000000000;
    return 1;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out) {
    tm t{};
    t.tm_year = int(in->wYear) - 1900;
    t.tm_mon = int(in->wMonth) - 1;
    t.tm_mday = in->wDay;
    t.tm_hour = in->wHour;
    t.tm_min = in->wMinute;
    t.tm_sec = in->wSecond;
    // timegm reads the fields as UTC. The sum stays signed because dates before 1970 give negative
    // seconds, which the epoch offset then lifts.
    const int64_t seconds = int64_t(timegm(&t));
    put(out, uint64_t(seconds * int64_t(k_per_second) + int64_t(in->wMilliseconds) * 10000 +
                      int64_t(k_filetime_unix_epoch)));
    return 1;
}

BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out) {
    const uint64_t v = uint64_t(in->dwHighDateTime) << 32 | in->dwLowDateTime;
    // Times before 1970 are refused with a zeroed result; the unsigned subtraction below would
    // wrap for them.
    if (v < k_filetime_unix_epoch) {
        memset(out, 0, sizeof *out);
        return 0;
    }
    const uint64_t t = v - k_filetime_unix_epoch;
    const time_t seconds = time_t(t / k_per_second);
    tm broken{};
    gmtime_r(&seconds, &broken);
    // The remainder is in 100-ns units: 1234567 gives 123 ms.
    broken_down(broken, uint32_t((t % k_per_second) / 10000), out);
    return 1;
}
