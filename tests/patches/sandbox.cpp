/*
 * Maps one guest address space for the whole test process, points the emulator's memory globals
 * into it, and runs overrides on a guest stack kept in that space. A test calls reset first,
 * because it builds the space and gives ESP the value that call_override pushes from.
 */
#include "tests/patches/sandbox.h"

#include "core/guest_space.h"
#include "core/mmio.h"
#include "patches/override_facts.h"
#include "tests/support/guest_ram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace patch_test {

std::function<void(uint32_t)> g_body_hook;
std::vector<uint32_t> g_bodies_run;

void space() {
    static const bool built = [] {
        // Static, so the mapping outlives this call; the globals below keep pointers into it.
        static test_guest_space s;
        if (!s.ok() || !s.open(0, 2 * k_default_ram) || !s.open(k_guest_nv2a, k_guest_nv2a_size) ||
            !s.open(k_guest_mcpx, k_guest_mcpx_size))
            abort();
        g_memory_base = s.bytes;
        g_memory_offset = s.bytes;
        g_memory_size = k_default_ram;
        g_nv2a_memory = s.bytes + k_guest_nv2a;
        g_mcpx_memory = s.bytes + k_guest_mcpx;
        return true;
    }();
    (void)built;
}

// Guest RAM and the x87 top are left as they were, so a test writes the words it depends on.
void reset() {
    space();
    g_body_hook = nullptr;
    g_bodies_run.clear();
    g_esp = k_stack_top;
    g_eax = g_ecx = g_edx = g_ebx = g_esi = g_edi = g_ebp = 0;
}

uint32_t call_override(recomp_func override_fn, uint32_t address, uint32_t return_address,
                       std::initializer_list<uint32_t> args) {
    const override_row* row = override_row_of(address);
    if (!row) ADD_FAILURE() << std::hex << "no override row for 0x" << address;
    const uint32_t before = g_esp;
    // Last argument first: with {1, 2} and ESP at S, 2 lands at S-4, 1 at S-8 and the return
    // address at S-12, the entry ESP.
    for (auto a = args.end(); a != args.begin();) recomp_push32(*--a);
    recomp_push32(return_address);
    const uint32_t entry = g_esp;
    override_fn();
    // A missing row has already failed the test, but the override still runs, without this check.
    if (row && g_esp != entry + row->esp_move)
        ADD_FAILURE() << std::hex << "0x" << address << " moved ESP by 0x" << g_esp - entry << ", its row says 0x"
                      << row->esp_move;
    // Restoring the saved ESP fits either cleanup convention and keeps a wrong move out of the
    // next call.
    g_esp = before;
    return g_eax;
}

uint32_t word(uint32_t address) { return recomp_host_load<uint32_t>(address); }
void put(uint32_t address, uint32_t value) { recomp_host_store<uint32_t>(address, value); }
float f32(uint32_t address) { return __builtin_bit_cast(float, word(address)); }
void put_f32(uint32_t address, float value) { put(address, __builtin_bit_cast(uint32_t, value)); }

namespace {

uint32_t recording_read(uint32_t address, int width) {
    // A read at 0xFD001234 gives 0xA0001234, whatever the width.
    const uint32_t v = 0xA0000000u | (address & 0xFFFF);
    recording_routers::seen().push_back({address, v, uint32_t(width), false});
    return v;
}
void recording_write(uint32_t address, uint32_t value, int width) {
    recording_routers::seen().push_back({address, value, uint32_t(width), true});
}

}  // namespace

recording_routers::recording_routers() {
    seen().clear();
    g_recomp_mmio_read_fn = recording_read;
    g_recomp_mmio_write_fn = recording_write;
}
// The routers become null rather than the previous ones, so instances must not overlap; the record
// stays readable until the next constructor.
recording_routers::~recording_routers() {
    g_recomp_mmio_read_fn = nullptr;
    g_recomp_mmio_write_fn = nullptr;
}
std::vector<recording_routers::access>& recording_routers::seen() {
    static std::vector<access> v;
    return v;
}

}  // namespace patch_test
