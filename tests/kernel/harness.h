// The kernel test harness: one guest space per test process, with a thunk
// table that imports every ordinal 1 to 360 (slot = ordinal - 1) bound as
// start-up binds the game's; a dispatch table of guest routines written as
// host functions; kernel calls made as translated code makes them; and
// builders of the guest structures that exports take.
//
// The space is built at the first kernel_harness::get(), so a test that
// needs switches set before the binding (run alone in a fresh process) sets
// them first.
#pragma once

#include "core/dispatch.h"
#include "core/guest_cpu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

struct kernel_result {
    uint32_t eax, edx;
};

class kernel_harness {
public:
    static constexpr uint32_t k_table = 0x00200000;      // the harness's thunk table (.rdata of the title)
    static constexpr uint32_t k_stack_top = 0x00F7FFF0;  // the first thread's stack
    static constexpr uint32_t k_scratch = 0x03800000;    // guest structures of the builders
    static constexpr uint32_t k_scratch_end = 0x03C00000;
    static constexpr uint32_t k_return = 0x00011004;  // the return address kernel calls push

    static kernel_harness& get();

    // The game and save folders of the run (temporary, removed at exit).
    const std::filesystem::path& game_folder() const { return game_; }
    const std::filesystem::path& save_folder() const { return save_; }
    // What the binding printed.
    const std::string& binding_log() const { return binding_log_; }

    // The thunk address of an ordinal's slot.
    static uint32_t thunk_of(uint32_t ordinal) { return 0xFE000000u + 4 * (ordinal - 1); }

    // A kernel call as translated code makes it: the arguments pushed right
    // to left, the return address pushed and the thunk reached through the
    // indirect-call road, with the guest lock held as a guest thread holds
    // it. Checks that the call removed exactly the return address and its
    // argument bytes.
    kernel_result call(uint32_t ordinal, std::initializer_list<uint32_t> args);
    // The same with g_ecx and g_edx set first (the fastcall exports).
    kernel_result call_fast(uint32_t ordinal, uint32_t ecx, uint32_t edx, std::initializer_list<uint32_t> args = {});

    // Guest routines written as host functions, reachable by address from
    // the kernel's calls into guest code (thread starts, APCs, DPCs).
    void add_routine(uint32_t address, recomp_func routine);

    // Guest structures, in a scratch region emptied by reset_scratch; the
    // test thread and guest workers may take from it at once.
    void reset_scratch();
    uint32_t alloc(uint32_t size, uint32_t align = 8);
    uint32_t bytes(const void* data, uint32_t size);
    // {u16 length, u16 maximum length, u32 buffer} over an ANSI text.
    uint32_t ansi_string(const std::string& text);
    // {u32 Status, u32 Information}, filled with a marker.
    uint32_t status_block();
    // {u32 RootDirectory, u32 ObjectName, u32 Attributes}.
    uint32_t object_attributes(const std::string& name, uint32_t attributes = 0x40, uint32_t root = 0);

private:
    kernel_harness();
    std::filesystem::path dir_, game_, save_;
    std::string binding_log_;
    std::vector<recomp_table_entry> routines_;
    std::mutex scratch_lock_;
    uint32_t scratch_next_ = k_scratch;
};

// Guest memory as the kernel sees it.
uint32_t guest_u32(uint32_t address);
uint16_t guest_u16(uint32_t address);
uint8_t guest_u8(uint32_t address);
void set_guest_u32(uint32_t address, uint32_t value);
std::string guest_text(uint32_t address);
