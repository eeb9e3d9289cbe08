// Text put together without the C library's formatted output, which may
// take locks and allocate memory: for the reports written from signal
// handlers (the crash report, trap writes) and the dump files such a
// report writes. The text collects in a buffer of the caller's (on its
// stack) and goes to the descriptor with write() whenever the buffer is
// full and at flush(). Every call is async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

class safe_text {
public:
    safe_text(int fd, char* buffer, size_t capacity) : fd_(fd), buf_(buffer), cap_(capacity) {}
    safe_text(const safe_text&) = delete;
    safe_text& operator=(const safe_text&) = delete;

    safe_text& put(const char* s);
    safe_text& put(const char* s, size_t n);
    safe_text& put(char c);
    // Hexadecimal, with at least `digits` digits (0: as many as the value
    // needs, at least one), upper or lower case; no prefix.
    safe_text& hex(uint64_t v, int digits = 0, bool upper = true);
    // %08X
    safe_text& hex8(uint32_t v) { return hex(v, 8); }
    // 0x and lower-case digits, as %p prints a pointer.
    safe_text& ptr(const void* p);
    // Decimal; a width pads with spaces on the right (left-justified, as
    // %-Nd) or, with right = true, on the left (as %Nd).
    safe_text& dec(uint64_t v, int width = 0, bool right = false);
    // Signed decimal; with sign = true a plus sign before values >= 0 (%+d).
    safe_text& sdec(int64_t v, bool sign = false);
    // Writes what is buffered; false when a write failed at some point.
    bool flush();
    bool ok() const { return ok_; }

private:
    void padded(const char* digits, size_t n, int width, bool right);
    int fd_;
    char* buf_;
    size_t cap_;
    size_t len_ = 0;
    bool ok_ = true;
};

// Writes all n bytes to the descriptor (retrying short and interrupted
// writes); async-signal-safe.
bool safe_write(int fd, const char* s, size_t n);
