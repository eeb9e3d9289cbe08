// The guest side of the USB controller tests: the whole 4 GB guest space
// closed but for the pages a test opens (a stray descriptor or buffer
// access faults), the controllers at their reset values with the
// emulation on, and the kernel services replaced by recording fakes.
#pragma once

#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "input/ohci.h"
#include "tests/support/guest_ram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace ohci_test {

// Pages the tests open: descriptors and buffers in RAM, an HCCA and more
// descriptors in the contiguous window, and the fake worker stack.
constexpr uint32_t k_ram_page = 0x00100000, k_ram_bytes = 0x10000;
constexpr uint32_t k_contig_page = 0x80001000, k_contig_bytes = 0x1000;
constexpr uint32_t k_stack_low = 0x00200000, k_stack_top = 0x0020FFF0;
constexpr uint32_t k_object = 0x0010F000, k_routine = 0x00123450, k_context = 0x00C0FFEE;

constexpr uint32_t k_hc0 = 0xFED00000, k_hc1 = 0xFED08000;

// The fakes' state.
struct kernel_fakes {
    uint32_t connected = 0;
    bool translated = true;
    bool stacks = true;
    uint32_t tib = 0x00101000;
    int allocs = 0, frees = 0, locks = 0, unlocks = 0;
    bool locked = false;
    // The routine: what it saw, what it answers, and whether it clears
    // the status it found.
    int calls = 0;
    uint32_t saw_return = 0, saw_object = 0, saw_context = 0;
    bool saw_lock = false;
    uint32_t answer = 1;
    bool clears = false;
};
inline kernel_fakes s_fakes;

inline void fake_routine() {
    kernel_fakes& f = s_fakes;
    f.calls++;
    f.saw_return = recomp_load32(g_esp);
    f.saw_object = recomp_load32(g_esp + 4);
    f.saw_context = recomp_load32(g_esp + 8);
    f.saw_lock = f.locked;
    if (f.clears) xbox_OhciWrite(k_hc0 + k_hc_interrupt_status, xbox_ohci_register(0, k_hc_interrupt_status), 4);
    g_eax = f.answer;
    g_esp += 12;  // stdcall, two arguments
}

inline const ohci_services k_fake_services = {
    [](uint32_t vector) { return vector == 1 ? s_fakes.connected : 0u; },
    [](uint32_t address) -> void (*)() { return s_fakes.translated && address == k_routine ? fake_routine : nullptr; },
    []() {
        if (!s_fakes.stacks) return -1;
        s_fakes.allocs++;
        return 3;
    },
    [](int slot) {
        if (slot == 3) s_fakes.frees++;
    },
    [](int) { return k_stack_top; },
    []() { return s_fakes.tib; },
    []() {
        s_fakes.locks++;
        s_fakes.locked = true;
    },
    []() {
        s_fakes.unlocks++;
        s_fakes.locked = false;
    },
};

struct space {
    test_guest_space guest;
    space() {
        EXPECT_TRUE(guest.ok());
        EXPECT_TRUE(guest.open(k_ram_page, k_ram_bytes));
        EXPECT_TRUE(guest.open(k_contig_page, k_contig_bytes));
        EXPECT_TRUE(guest.open(k_stack_low, k_stack_top + 0x10 - k_stack_low));
        g_memory_offset = guest.bytes;
        // The span check takes this space for the program's: RAM at 0 and
        // the contiguous window (closed but for the pages opened above).
        g_memory_base = guest.bytes;
        g_contig_memory = guest.bytes + k_guest_contiguous;
        g_memory_size = k_default_ram;
        s_fakes = kernel_fakes{};
        ohci_set_services(k_fake_services);
        xbox_ohci_reset(false);
    }
    ~space() {
        ohci_set_services(ohci_real_services());
        g_memory_offset = nullptr;
        g_memory_base = nullptr;
        g_contig_memory = nullptr;
        g_memory_size = 0;
    }
    void put(uint32_t address, uint32_t value) { memcpy(guest.bytes + address, &value, 4); }
    uint32_t word(uint32_t address) const {
        uint32_t v;
        memcpy(&v, guest.bytes + address, 4);
        return v;
    }
    uint8_t* host(uint32_t address) { return guest.bytes + address; }
    // An ED and a general TD in the controller's layout.
    void ed(uint32_t at, uint32_t control, uint32_t tail, uint32_t head, uint32_t next) {
        put(at, control);
        put(at + 4, tail);
        put(at + 8, head);
        put(at + 12, next);
    }
    void td(uint32_t at, uint32_t pid, uint32_t cbp, uint32_t next, uint32_t be) {
        put(at, 0xF0000000u | pid << 19);  // "not accessed", as a driver queues it
        put(at + 4, cbp);
        put(at + 8, next);
        put(at + 12, be);
    }
};

inline constexpr uint32_t k_setup = 0, k_out = 1, k_in = 2;
inline uint32_t cc_of(uint32_t td_control) { return td_control >> 28; }

inline void write(uint32_t address, uint32_t value, int width = 4) { xbox_OhciWrite(address, value, width); }
inline uint32_t read(uint32_t address, int width = 4) { return xbox_OhciRead(address, width); }

}  // namespace ohci_test
