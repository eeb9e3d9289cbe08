// The guest side of the patch tests, shared by every patch issue: a guest
// space built once per test process (64 MB of RAM at 0, with 64 MB more
// behind it for tests of a larger RAM, the NV2A register
// aperture and the MCPX aperture with its MMIO window, the rest of the
// 4 GB closed, so a stray access faults), overrides called as translated
// code calls them, and the translated bodies the overrides call replaced
// by recording ones that remove what their row says and call the test's
// hook.
#pragma once

#include "core/dispatch.h"
#include "core/guest_cpu.h"
#include "core/guest_memory.h"

#include "tests/support/child.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace patch_test {

// The guest stack's top for the calling thread; its pages are in RAM.
inline constexpr uint32_t k_stack_top = 0x00F7FFF0;
// Guest RAM that no fixed place of the game uses: the tests' scratch.
inline constexpr uint32_t k_scratch = 0x00400000;

// Builds the space at the first call (every test calls it through reset).
void space();
// The space, the registers (ESP at the stack's top), the hook and the
// record of bodies run, as at the start of a test.
void reset();

// What each recording body does after it has noted its run and before it
// returns: the test's own steps (it may read the arguments at ESP, set
// EAX, write guest memory, call other overrides).
extern std::function<void(uint32_t address)> g_body_hook;
// The bodies run, in order, by guest address.
extern std::vector<uint32_t> g_bodies_run;

// Calls the override of the guest address as translated code does: the
// arguments pushed right to left, then the return address; afterwards
// checks that ESP moved by the bytes of the override's row (ADD_FAILURE
// when not) and removes what the caller removes. Gives EAX.
uint32_t call_override(recomp_func override_fn, uint32_t address, uint32_t return_address,
                       std::initializer_list<uint32_t> args = {});

// Guest words, read and written directly.
uint32_t word(uint32_t address);
void put(uint32_t address, uint32_t value);
float f32(uint32_t address);
void put_f32(uint32_t address, float value);

// The MMIO window's routers while one lives: each access they see, and
// reads answer 0xA0000000 | the address's low 16 bits.
struct recording_routers {
    struct access {
        uint32_t address, value, width;
        bool write;
    };
    recording_routers();
    ~recording_routers();
    static std::vector<access>& seen();
};

// Runs the body in a forked child of this process with one environment
// variable set (unset for a null value) before anything reads it: for the
// cases of a switch that is read once. Call it from a test that runs in a
// fresh process, where nothing has read the switch yet.
inline vlyn_test::child_result with_switch(const char* name, const char* value, std::function<int()> body) {
    vlyn_test::child_options o;
    o.deadline_ms = 20000;
    o.body = [&]() -> int {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        return body();
    };
    return vlyn_test::run_child(o);
}

}  // namespace patch_test
