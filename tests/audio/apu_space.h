// The guest space of the audio unit's tests: the test title's layout (guest
// RAM, the contiguous window and the holes between them, where a stray
// access faults) with one audio unit over it behind the program's routers,
// reset to its created state before each test.
#pragma once

#include "audio/apu.h"
#include "audio/apu_memory.h"
#include "audio/voice_record.h"
#include "core/guest_space.h"
#include "core/mmio.h"
#include "program/device_routers.h"
#include "tests/gpu/gpu_space.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace apu_test {

constexpr uint32_t k_mmio = 0xFE800000;
constexpr uint32_t k_pio = 0xFE820000;
// Where the tests keep the game's side: voice records, notification
// records and the tables, all in the contiguous window.
constexpr uint32_t k_voices = 0x80200000;
constexpr uint32_t k_notify = 0x80280000;
constexpr uint32_t k_sge = 0x80290000;
constexpr uint32_t k_ssl = 0x802A0000;
constexpr uint32_t k_scratch_size = 0x100000;

// The unit, with its frame thread and an output on SDL's dummy driver
// (unless the environment names another).
inline MCPXAPUState* unit() {
    static MCPXAPUState* const made = [] {
        gpu_test::space();  // the layout, without the GPU threads
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        MCPXAPUState* state = mcpx_apu_init_standalone(xbox_GetMemoryOffset() + k_guest_contiguous);
        if (!state) abort();
        return state;
    }();
    return made;
}

// Whether this test holds the unit's lock. The tests render frames by hand:
// while a test holds the lock the frame thread stays between frames (it
// renders only with the lock), and when the test lets it go the thread
// finds pause set and parks.
inline bool& lock_held() {
    static bool held = false;
    return held;
}

using gpu_test::put;
using gpu_test::word;

inline uint32_t voice_at(uint32_t voice, uint32_t field) { return k_voices + k_voice_record_size * voice + field; }

// Through the router, as translated code reaches the unit.
inline uint32_t reg(uint32_t offset) { return recomp_mmio_read(k_mmio + offset, 4); }
inline void set_reg(uint32_t offset, uint32_t value) { recomp_mmio_write(k_mmio + offset, value, 4); }
inline void method(uint32_t offset, uint32_t data) { recomp_mmio_write(k_pio + offset, data, 4); }

// The unit as created, the routers installed and the tables' bases set;
// the test holds the unit's lock until unplug.
inline MCPXAPUState* prepare() {
    MCPXAPUState* state = unit();
    if (!lock_held()) {
        EnterCriticalSection(&state->lock);
        lock_held() = true;
    }
    state->pause = 1;
    std::memset(state->regs, 0, sizeof(state->regs));
    mcpx_apu_vp_reset(state);
    std::memset(state->voice_host, 0, sizeof(state->voice_host));
    std::memset(state->hrtf, 0, sizeof(state->hrtf));
    state->hrtf_current = state->sge_index = state->sge_index_2 = 0;
    std::memset(&state->output, 0, sizeof state->output);
    std::memset(xbox_GetMemoryOffset() + k_voices, 0, 4 * k_scratch_size);
    g_apu_state = state;
    g_recomp_mmio_read_fn = vlyn_apu_mmio_read;
    g_recomp_mmio_write_fn = vlyn_apu_mmio_write;
    set_reg(VOICE_BASE, k_voices);
    set_reg(FE_NOTIFY_BASE, k_notify);
    set_reg(SGE_BASE, k_sge);
    set_reg(SSL_BASE, k_ssl);
    return state;
}

inline void unplug() {
    g_recomp_mmio_read_fn = nullptr;
    g_recomp_mmio_write_fn = nullptr;
    g_apu_state = nullptr;
    if (lock_held()) {
        MCPXAPUState* state = unit();
        state->pause = 1;
        lock_held() = false;
        LeaveCriticalSection(&state->lock);
    }
}

class Unit : public ::testing::Test {
protected:
    void SetUp() override { state = prepare(); }
    void TearDown() override { unplug(); }
    MCPXAPUState* state = nullptr;
};

// For a test that sets switches: it runs in a fresh process, sets them, and
// only then makes the unit (state = prepare()), whose frame thread reads
// some of them as it starts.
class FreshUnit : public Unit {
protected:
    void SetUp() override {}
};

}  // namespace apu_test
