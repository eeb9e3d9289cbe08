#include "patches/voice_wait.h"

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "host/log_budget.h"
#include "host/switches.h"
#include "kernel/guest_lock.h"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr uint32_t k_voice_flags = 0x12;
constexpr uint16_t k_stop_pending = 0x8000;
constexpr useconds_t k_voice_poll_us = 100;
constexpr uint32_t k_voice_warn_polls = 5000;

log_counter s_voice_warnings;
log_counter s_voice_traces;

}  // namespace

// Waits, with the guest lock let go, while the voice record at ECX has its
// stop pending, so that the thread that clears the flag can run.
void manual_sub_001A308E() {
    const uint32_t voice = g_ecx;
    const uint32_t flags = voice + k_voice_flags;
    if ((recomp_load8(flags) & 1) && (recomp_load16(flags) & k_stop_pending)) {
        uint32_t polls = 0;
        do {
            xbox_guest_lock_release();
            usleep(k_voice_poll_us);
            xbox_guest_lock_acquire();
            if (++polls == k_voice_warn_polls && s_voice_warnings.take(3))
                fprintf(stderr,
                        "[MANUAL] sub_001A308E: voice %08X still has its stop pending after 500 ms (flags %04X)\n",
                        voice, recomp_load16(flags));
        } while (recomp_load16(flags) & k_stop_pending);
        if (switch_present("VLYN_MANUAL_TRACE") && s_voice_traces.take(5))
            fprintf(stderr, "[MANUAL] sub_001A308E: waited %u polls for voice %08X\n", polls, voice);
    }
    g_esp += 4;
}
