/*
 * Formats text and numbers by hand into the caller's buffer and sends it out with write(). The
 * formatters build their digits in small stack arrays and pass them through put, which flushes
 * whenever the buffer is full. What remains at the end goes out only by an explicit flush.
 */
#include "core/safe_text.h"

#include <cerrno>
#include <unistd.h>

bool safe_write(int fd, const char* s, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, s, n);
        // A signal that arrives before any byte is written is no failure; the same bytes are tried
        // again.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        s += w;
        n -= size_t(w);
    }
    return true;
}

safe_text& safe_text::put(const char* s, size_t n) {
    while (n > 0) {
        // Makes room before copying, so text longer than the buffer goes out in pieces. The
        // capacity must be at least 1, or the loop would never advance.
        if (len_ == cap_) flush();
        size_t step = cap_ - len_;
        if (step > n) step = n;
        for (size_t i = 0; i < step; i++) buf_[len_ + i] = s[i];
        len_ += step;
        s += step;
        n -= step;
    }
    return *this;
}

safe_text& safe_text::put(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    return put(s, n);
}

safe_text& safe_text::put(char c) { return put(&c, 1); }

void safe_text::padded(const char* digits, size_t n, int width, bool right) {
    const size_t pad = width > 0 && size_t(width) > n ? size_t(width) - n : 0;
    if (right)
        for (size_t i = 0; i < pad; i++) put(' ');
    put(digits, n);
    if (!right)
        for (size_t i = 0; i < pad; i++) put(' ');
}

safe_text& safe_text::hex(uint64_t v, int digits, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char out[16];
    int n = 0;
    do {
        // Digits come lowest first, so they fill the array from its end: 0x1F puts F at 15 and 1
        // at 14, and the text starts at 16 - 2.
        out[15 - n++] = set[v & 15];
        v >>= 4;
    } while (v != 0 && n < 16);
    while (n < digits && n < 16) out[15 - n++] = '0';
    return put(out + 16 - n, size_t(n));
}

safe_text& safe_text::ptr(const void* p) { return put("0x").hex(reinterpret_cast<uintptr_t>(p), 0, false); }

safe_text& safe_text::dec(uint64_t v, int width, bool right) {
    // The largest 64-bit value has 20 decimal digits.
    char out[20];
    int n = 0;
    do {
        out[19 - n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    padded(out + 20 - n, size_t(n), width, right);
    return *this;
}

safe_text& safe_text::sdec(int64_t v, bool sign) {
    if (v < 0) {
        put('-');
        // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit
        // an int64_t.
        return dec(uint64_t(0) - uint64_t(v));
    }
    if (sign) put('+');
    return dec(uint64_t(v));
}

// The buffer is emptied even when the write fails, so later text has room; the failure stays
// recorded in the result.
bool safe_text::flush() {
    if (len_ > 0 && !safe_write(fd_, buf_, len_)) ok_ = false;
    len_ = 0;
    return ok_;
}
