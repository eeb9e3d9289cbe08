/*
 * Builds one guest address space for the test process, binds a table of 360 kernel thunks in it,
 * and calls exports by ordinal through the guest stack and registers. The first get() runs the
 * constructor, where the guest base must be set before the thunk table is stored and the table
 * filled before the kernel binds it. Each later call starts from g_esp and puts it back. The
 * structure builders share one bump pointer under a mutex.
 */
#include "tests/kernel/harness.h"

#include "tests/support/capture.h"

#include "program/address_space.h"
#include "core/calls.h"
#include "core/guest_memory.h"
#include "gpu/gpu_thread.h"
#include "kernel/binding.h"
#include "kernel/guest_lock.h"
#include "kernel/paths.h"
#include "tools/test_title.h"
#include "tools/xbe_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using vlyn_test::stderr_capture;

fs::path s_remove_at_exit;
// Registered with atexit after the path above was constructed, so it runs before that path is
// destroyed. The error_code form keeps a failed removal from throwing during exit.
void remove_folder() {
    std::error_code ignored;
    fs::remove_all(s_remove_at_exit, ignored);
}

}  // namespace

kernel_harness& kernel_harness::get() {
    // Never deleted, so threads still running at exit do not meet a destroyed harness.
    static kernel_harness* h = new kernel_harness;
    return *h;
}

kernel_harness::kernel_harness() {
    std::string tmpl = ::testing::TempDir() + "vlyn_kernel_XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    dir_ = tmpl;
    game_ = dir_ / "game";
    save_ = dir_ / "save";
    fs::create_directories(game_);
    s_remove_at_exit = dir_;
    atexit(remove_folder);

    static const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    // The capture spans the memory set-up as well as the binding, so binding_log_ holds the
    // messages of both.
    stderr_capture capture;
    if (!xbox_MemoryLayoutInit(image.data(), image.size())) abort();
    recomp_set_guest_base(xbox_GetMemoryOffset());
    // The kernel's GPU services are tested on a quiet aperture: the GPU
    // thread and its keeper, which would clear its words beside the tests,
    // are stopped.
    if (!nv2a_gpu_threads_stop(60000)) abort();
    // Ordinal 1 goes to 0x00200000 as 0x80000001 and ordinal 360 to 0x0020059C as 0x80000168; the
    // zero word after them ends the table.
    for (uint32_t ordinal = 1; ordinal <= 360; ordinal++)
        recomp_host_store<uint32_t>(k_table + 4 * (ordinal - 1), 0x80000000u | ordinal);
    recomp_host_store<uint32_t>(k_table + 4 * 360, 0);
    xbox_kernel_set_thunk_address(k_table, 360);
    xbox_kernel_init();
    xbox_path_init(game_.c_str(), save_.c_str());
    xbox_kernel_bridge_init();  // refuses the unknown sizes in a strict build; the slots stay bound
    binding_log_ = capture.finish();
    g_esp = k_stack_top;
    recomp_dispatch_use({nullptr, 0, nullptr, 0, nullptr, 0, 0, 0});
}

kernel_result kernel_harness::call(uint32_t ordinal, std::initializer_list<uint32_t> args) {
    // A caller that already holds the lock keeps it afterwards; only a lock taken here is released
    // here.
    const bool had_lock = xbox_guest_lock_held();
    if (!had_lock) xbox_guest_lock_acquire();
    const uint32_t esp0 = g_esp;
    // Nothing here owns memory: a guest thread that ends itself inside the
    // call leaves this frame by a jump that runs no destructor.
    for (const uint32_t* p = args.end(); p != args.begin();) recomp_push32(*--p);
    recomp_icall(thunk_of(ordinal), k_return);
    // With two arguments, an export that pops only its return address shows here as -8. Restoring
    // g_esp below keeps such an error from shifting the stack of later calls.
    EXPECT_EQ(g_esp, esp0) << "ordinal " << ordinal << " left the stack " << int32_t(g_esp - esp0)
                           << " bytes off (it takes " << 4 * args.size() << ")";
    g_esp = esp0;
    const kernel_result r{g_eax, g_edx};
    if (!had_lock) xbox_guest_lock_release();
    return r;
}

kernel_result kernel_harness::call_fast(uint32_t ordinal, uint32_t ecx, uint32_t edx,
                                        std::initializer_list<uint32_t> args) {
    g_ecx = ecx;
    g_edx = edx;
    return call(ordinal, args);
}

void kernel_harness::add_routine(uint32_t address, recomp_func routine) {
    // The entries stay sorted by address, and adding an address again replaces its routine.
    auto at = std::lower_bound(routines_.begin(), routines_.end(), address,
                               [](const recomp_table_entry& e, uint32_t a) { return e.address < a; });
    if (at != routines_.end() && at->address == address)
        at->func = routine;
    else
        routines_.insert(at, {address, routine});
    // An insertion can move the vector's storage and changes its count, so the table is handed
    // over again after every change.
    recomp_dispatch_use({routines_.data(), routines_.size(), nullptr, 0, nullptr, 0, 0, 0});
}

void kernel_harness::reset_scratch() {
    const std::lock_guard<std::mutex> held(scratch_lock_);
    // Memory is not cleared here, and addresses given out earlier will be given out again.
    scratch_next_ = k_scratch;
}

uint32_t kernel_harness::alloc(uint32_t size, uint32_t align) {
    uint32_t at;
    {
        const std::lock_guard<std::mutex> held(scratch_lock_);
        // The alignment must be a power of two: 0x03800005 aligned to 8 becomes 0x03800008. The
        // sum below is 64-bit so that a huge size cannot wrap past the limit.
        at = (scratch_next_ + align - 1) & ~(align - 1);
        if (uint64_t(at) + size > k_scratch_end) abort();
        scratch_next_ = at + size;
    }
    // Done outside the lock, since the range already belongs to this caller.
    memset(guest_host(at), 0, size);
    return at;
}

uint32_t kernel_harness::bytes(const void* data, uint32_t size) {
    const uint32_t at = alloc(size, 4);
    memcpy(guest_host(at), data, size);
    return at;
}

uint32_t kernel_harness::ansi_string(const std::string& text) {
    const uint32_t buffer = bytes(text.c_str(), uint32_t(text.size() + 1));
    const uint32_t s = alloc(8, 4);
    recomp_host_store<uint16_t>(s, uint16_t(text.size()));
    // The maximum counts the terminating zero: "abc" gives 3 and 4. Both are 16-bit, so a text may
    // have at most 65534 bytes.
    recomp_host_store<uint16_t>(s + 2, uint16_t(text.size() + 1));
    recomp_host_store<uint32_t>(s + 4, buffer);
    return s;
}

uint32_t kernel_harness::status_block() {
    const uint32_t b = alloc(8, 4);
    // The marker lets a test tell a word the call wrote from one it left alone.
    recomp_host_store<uint32_t>(b, 0xDDDDDDDD);
    recomp_host_store<uint32_t>(b + 4, 0xDDDDDDDD);
    return b;
}

uint32_t kernel_harness::object_attributes(const std::string& name, uint32_t attributes, uint32_t root) {
    // An empty name still gets a string structure, with length 0 and maximum 1, not a null
    // pointer.
    const uint32_t s = ansi_string(name);
    const uint32_t a = alloc(12, 4);
    recomp_host_store<uint32_t>(a, root);
    recomp_host_store<uint32_t>(a + 4, s);
    recomp_host_store<uint32_t>(a + 8, attributes);
    return a;
}

uint32_t guest_u32(uint32_t address) { return recomp_host_load<uint32_t>(address); }
uint16_t guest_u16(uint32_t address) { return recomp_host_load<uint16_t>(address); }
uint8_t guest_u8(uint32_t address) { return recomp_host_load<uint8_t>(address); }
void set_guest_u32(uint32_t address, uint32_t value) { recomp_host_store<uint32_t>(address, value); }
// Reads up to the first zero byte, so the guest text must be terminated.
std::string guest_text(uint32_t address) { return std::string(reinterpret_cast<const char*>(guest_host(address))); }
