#include "audio/apu.h"

#include "audio/apu_memory.h"
#include "audio/apu_mixer.h"
#include "audio/apu_output.h"
#include "host/clock.h"
#include "host/switches.h"
#include "platform/threads.h"

#include <cstdio>
#include <cstdlib>
#include <new>

uint8_t* g_apu_ram_ptr;
int g_apu_window_only;
std::atomic<MCPXAPUState*> g_state{nullptr};
std::atomic<MCPXAPUState*> g_apu_state{nullptr};

namespace {

constexpr uint32_t k_pio_status = 0x10;  // the method port's one readable word
constexpr uint32_t k_pio_status_value = 0x1000;

std::atomic_ref<uint32_t> cell(const MCPXAPUState* state, uint32_t offset) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(state->regs[offset]));
}

// The record, zeroed, constructed in place and never moved.
MCPXAPUState* allocate_record() {
    void* bytes = std::calloc(1, sizeof(MCPXAPUState));
    return bytes ? new (bytes) MCPXAPUState() : nullptr;
}

// The interrupt rule. Bit 4 follows the front end's mode; bit 0 is set when
// an enabled bit is up, and only the ISTS write clears it (clear_pending).
int interrupt_rule(MCPXAPUState* state, bool clear_pending) {
    if (apu_reg(state, FECTL) & k_fe_mode_mask) apu_reg_or(state, ISTS, k_ists_fe_mode);
    const uint32_t ien = apu_reg(state, IEN);
    if ((ien & k_ists_pending) && (ien & apu_reg(state, ISTS) & ~k_ists_pending)) {
        apu_reg_or(state, ISTS, k_ists_pending);
        return 1;
    }
    if (clear_pending) apu_reg_and(state, ISTS, ~k_ists_pending);
    return 0;
}

// After a store to FECTL or SECTL: a unit created paused starts once the
// title has started the processors, unless the front end is halted.
void start_check(MCPXAPUState* state) {
    const uint32_t sectl = apu_reg(state, SECTL), fectl = apu_reg(state, FECTL);
    if ((sectl & k_sectl_xcnt) && (fectl & k_fe_mode_mask) != 0x80) {
        EnterCriticalSection(&state->lock);
        if (state->pause == 1) {
            state->pause = 0;
            fprintf(stderr, "[APU] started by the title (SECTL=%08X FECTL=%08X)\n", sectl, fectl);
        }
        LeaveCriticalSection(&state->lock);
    }
    WakeAllConditionVariable(&state->wake);
}

// The thread, and the rendezvous with it: the creator holds the unit's
// lock, so the thread can take it only while the creator waits here; it
// then finds pause set and parks. So when creation returns the thread has
// parked once and been told to run (or stays parked until the title starts
// the processors).
void start_frame_thread(MCPXAPUState* state) {
    state->thread = CreateThread(nullptr, 0, mcpx_apu_frame_thread, state, 0, nullptr);
    if (!state->thread) {
        fprintf(stderr, "[APU] the frame thread could not be started: nothing is rendered\n");
        return;
    }
    state->pause = 1;
    WakeAllConditionVariable(&state->wake);
    while (!state->parked) SleepConditionVariableCS(&state->parked_cond, &state->lock, INFINITE);
    if (!switch_present("RECOMP_APU_START_PAUSED")) {
        state->pause = 0;
        WakeAllConditionVariable(&state->wake);
    }
}

}  // namespace

uint32_t apu_reg(const MCPXAPUState* state, uint32_t offset) {
    return cell(state, offset).load(std::memory_order_relaxed);
}
void apu_reg_set(MCPXAPUState* state, uint32_t offset, uint32_t value) {
    cell(state, offset).store(value, std::memory_order_relaxed);
}
uint32_t apu_reg_or(MCPXAPUState* state, uint32_t offset, uint32_t bits) {
    return cell(state, offset).fetch_or(bits, std::memory_order_relaxed);
}
uint32_t apu_reg_and(MCPXAPUState* state, uint32_t offset, uint32_t bits) {
    return cell(state, offset).fetch_and(bits, std::memory_order_relaxed);
}

// The host counter is in nanoseconds: scaling it by 10^9 first would pass
// 64 bits after 18 s of uptime.
uint32_t apu_timer_100ns() { return uint32_t(host_monotonic_ns() / 100); }

void mcpx_apu_vp_init(MCPXAPUState*) {}

MCPXAPUState* mcpx_apu_init_standalone(uint8_t* ram) {
    MCPXAPUState* state = allocate_record();
    if (!state) {
        fprintf(stderr, "[APU] Failed to allocate MCPXAPUState\n");
        return nullptr;
    }
    g_apu_ram_ptr = ram;
    g_apu_window_only = switch_present("RECOMP_APU_WINDOW_ALL") ? 1 : 0;
    g_state = state;
    state->ram = ram;
    state->pause = 1;
    // Fair: the frame thread leaves the lock only between frames, and a
    // method waiting for it must get it there, not lose it to the thread's
    // next frame.
    w32_initialize_fair_section(&state->lock);
    EnterCriticalSection(&state->lock);
    InitializeConditionVariable(&state->wake);
    InitializeConditionVariable(&state->parked_cond);
    mcpx_apu_vp_init(state);
    mcpx_apu_dsp_init(state);
    apu_mixer_init();
    mcpx_apu_output_start();  // without an output the unit runs, unheard
    start_frame_thread(state);
    LeaveCriticalSection(&state->lock);
    fprintf(stderr, "[APU] MCPX APU initialized (standalone)\n");
    fprintf(stderr, "[APU]   RAM pointer: %p\n", static_cast<void*>(ram));
    fprintf(stderr, "[APU]   MMIO base: 0xFE800000 (512KB)\n");
    fprintf(stderr, "[APU]   VP: %d max voices, %d samples/frame\n", int(k_apu_voices), int(k_apu_frame_samples));
    return state;
}

uint32_t mcpx_apu_vp_read(uint32_t pio_offset) { return pio_offset == k_pio_status ? k_pio_status_value : 0; }

uint32_t mcpx_apu_read(MCPXAPUState* state, uint32_t offset) {
    if (!state || offset >= k_apu_register_cells) return 0;
    if (offset == TIMER_100NS) return apu_timer_100ns();
    return apu_reg(state, offset);
}

uint32_t mcpx_apu_mmio_read(MCPXAPUState* state, uint32_t offset, int) {
    if (!state) return 0;
    if (offset >= k_apu_pio_base && offset < k_apu_pio_end) return mcpx_apu_vp_read(offset - k_apu_pio_base);
    return mcpx_apu_read(state, offset);
}

void mcpx_apu_write(MCPXAPUState* state, uint32_t offset, uint32_t value) {
    if (!state || offset >= k_apu_register_cells) return;
    switch (offset) {
    case ISTS:
        apu_reg_and(state, ISTS, ~value);
        interrupt_rule(state, true);
        WakeAllConditionVariable(&state->wake);
        return;
    case FECTL:
    case SECTL:
        apu_reg_set(state, offset, value);
        start_check(state);
        return;
    case FE_MEM_DATA:
        apu_store32(apu_reg(state, FE_MEM_ADDR), value);
        apu_reg_set(state, offset, value);
        return;
    default: apu_reg_set(state, offset, value); return;
    }
}

void mcpx_apu_vp_write(MCPXAPUState* state, uint32_t pio_offset, uint32_t value) {
    fe_method(state, pio_offset, value);
}

void mcpx_apu_mmio_write(MCPXAPUState* state, uint32_t offset, uint32_t value, int) {
    if (!state) return;
    if (offset >= k_apu_pio_base && offset < k_apu_pio_end)
        mcpx_apu_vp_write(state, offset - k_apu_pio_base, value);
    else if (offset < k_apu_pio_base)
        mcpx_apu_write(state, offset, value);
}

void mcpx_apu_dispatch_mmio(MCPXAPUState* state, uint32_t offset, uint32_t value, uint32_t, int write) {
    if (write) mcpx_apu_mmio_write(state, offset, value, 4);
}

int mcpx_apu_irq_pending(MCPXAPUState* state) { return state ? interrupt_rule(state, false) : 0; }
int mcpx_apu_irq_pending_global() { return mcpx_apu_irq_pending(g_apu_state.load()); }
