/*
 * Reports a fault with bare write calls to descriptor 2, then leaves through _exit, which runs no
 * exit handlers.
 */
#include "core/crash.h"

#include <cstdint>
#include <unistd.h>

namespace {

// Async-signal-safe formatting: no stdio in a handler.
void put(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    ssize_t r = write(2, s, n);
    (void)r;
}

void put_hex(uintptr_t v) {
    char buf[2 + 16 + 1];
    buf[0] = '0';
    buf[1] = 'x';
    // Highest nibble first: the shift runs from 60 down to 0.
    for (int i = 0; i < 16; i++) buf[2 + i] = "0123456789ABCDEF"[(v >> (60 - 4 * i)) & 0xF];
    buf[18] = '\0';
    put(buf);
}

}  // namespace

void segv_handler(int signal, siginfo_t* info, void*) {
    put("\n[CRASH] signal ");
    char num[4] = {char('0' + signal / 10 % 10), char('0' + signal % 10), '\0', '\0'};
    // Signal 7 prints as 7, not 07; 11 prints whole.
    put(signal >= 10 ? num : num + 1);
    put(" at host address ");
    put_hex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
    put("\n");
    _exit(k_crash_status);
}
