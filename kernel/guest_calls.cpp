/*
 * Runs guest routines on the calling thread's guest stack, checks and fills guest objects, and
 * converts guest times. A time-out is read from guest memory and passed to the interval
 * conversion. That conversion reads the system clock for absolute times only.
 */
#include "kernel/guest_calls.h"

#include "core/guest_cpu.h"
#include "core/guest_jmp.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "core/guest_span.h"
#include "platform/clock.h"

#include <cstring>

recomp_func xbox_guest_function(uint32_t address) {
    if (address == 0) return nullptr;
    if (recomp_func f = recomp_lookup(address)) return f;
    return recomp_lookup_manual(address);
}

void xbox_run_guest(recomp_func routine, std::initializer_list<uint32_t> args, bool set_frame) {
    const uint32_t esp = g_esp;
    for (auto it = args.end(); it != args.begin();) recomp_push32(*--it);
    recomp_push32(0);  // the return address: nothing to return to in guest code
    if (set_frame) g_seh_ebp = g_esp;
    // The kernel's frames above hold locks and objects to undo: a long jump
    // of the routine's never passes this one.
    const int fence = recomp_jmp_fence_up();
    routine();
    recomp_jmp_fence_down(fence);
    g_esp = esp;
}

bool xbox_is_object_address(uint32_t address, uint32_t size) {
    if (address == 0 || !guest_span_mapped(address, size)) return false;
    // Summed in 64 bits, so a span near the top of the address space cannot wrap and pass as low
    // RAM.
    const uint64_t end = uint64_t(address) + size;
    if (end <= g_memory_size) return true;
    return address >= k_guest_contiguous && end <= uint64_t(k_guest_contiguous) + k_guest_contiguous_size;
}

bool xbox_init_guest_object(uint32_t address, uint32_t size, std::initializer_list<guest_word_init> words) {
    if (address == 0 || !guest_span_writable(address, size)) return false;
    memset(guest_host(address), 0, size);
    // Offsets are not compared with size: each word must lie within the span checked above.
    for (const guest_word_init& w : words) recomp_store32(address + w.offset, w.value);
    return true;
}

uint64_t xbox_system_time_100ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

uint32_t xbox_interval_ms(int64_t interval) {
    constexpr uint64_t k_longest = k_wait_forever - 1;  // a finite wait stays finite
    if (interval == 0) return 0;
    uint64_t ms;
    if (interval < 0) {
        // -INT64_MIN does not exist: the longest relative time is one less.
        const uint64_t relative = interval == INT64_MIN ? uint64_t(INT64_MAX) : uint64_t(-interval);
        // Relative times round down: -25000 gives 2 ms, while -5000 gives 0 and is raised to 1 so
        // that it does not become a poll.
        ms = relative / 10000;
        if (ms == 0) ms = 1;
    } else {
        const uint64_t now = xbox_system_time_100ns();
        if (uint64_t(interval) <= now) return 0;
        // A target 15000 units ahead gives (15000 + 9999) / 10000 = 2 ms.
        ms = (uint64_t(interval) - now + 9999) / 10000;
    }
    // The cap comes before the narrowing, which would otherwise wrap a very long wait into a short
    // one.
    return ms > k_longest ? uint32_t(k_longest) : uint32_t(ms);
}

bool xbox_read_timeout(uint32_t address, uint32_t* ms) {
    if (address == 0) {
        *ms = k_wait_forever;
        return true;
    }
    // On failure *ms is left unwritten, so callers must test the result first.
    if (!guest_span_ok(address, 8)) return false;
    *ms = xbox_interval_ms(int64_t(recomp_load64(address)));
    return true;
}
