// A program that faults on purpose, for the tests of the crash report and
// the trap pages: it builds the guest address space from the test title,
// installs the crash handler as the main program does, and runs one scene
// of the title (argv[1]) that faults in translated code, on the main
// thread or on a thread of the host layer. Linked as vlyn_recomp is, so
// the report names the translated functions.
#include "program/address_space.h"
#include "program/crash.h"
#include "core/diag_facts.h"
#include "core/guest_cpu.h"
#include "program/icall_feedback.h"
#include "core/translated.h"
#include "core/trap_pages.h"
#include "generated/recomp_funcs.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "tools/test_title.h"

#include <alloca.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t k_pointer_cell = 0x00034000;    // what sub_00011E00 loads through
constexpr uint32_t k_recursion_cell = 0x00034004;  // sub_00011E40 recurses while set
constexpr uint32_t k_return_site = 0x00011ABC;

// A fault in the middle of an allocation. Armed, the next allocation
// faults; should the crash handler then allocate, it never gets its memory
// (the allocation waits for ever, as it would for the lock the faulting
// one holds) and the test's deadline sees the hang.
std::atomic<int> s_malloc_trap{0};  // 1: armed, 2: inside the faulting allocation
volatile int* volatile s_no_memory = reinterpret_cast<int*>(uintptr_t(16));

void on_allocation() {
    const int state = s_malloc_trap.load(std::memory_order_relaxed);
    if (state == 0) return;
    if (state == 2)
        for (;;) pause();
    s_malloc_trap.store(2, std::memory_order_relaxed);
    *s_no_memory = 1;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator calls this on every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
void sanitizer_malloc_hook(const volatile void*, size_t) { on_allocation(); }
void sanitizer_free_hook(const volatile void*) {}  // the sanitizer takes both or neither
void install_allocation_trap() {
    __sanitizer_install_malloc_and_free_hooks(sanitizer_malloc_hook, sanitizer_free_hook);
}
}  // namespace
#else
// The C library's allocator, which this program's malloc stands in front of.
extern "C" void* __libc_malloc(size_t bytes);
extern "C" void* malloc(size_t bytes) {
    on_allocation();
    return __libc_malloc(bytes);
}
namespace {
void install_allocation_trap() {}
}  // namespace
#endif

namespace {

void guest_registers() {
    g_esp = k_guest_initial_esp;
    g_eax = 0x12345678;
    g_ebx = 0x00000BBB;
    g_esi = 0x00000555;
    g_edi = 0x00000DDD;
}

// A translated function that loads through the pointer it finds at
// k_pointer_cell, called from guest code.
void load_through(uint32_t pointer) {
    recomp_store32(k_pointer_cell, pointer);
    recomp_call(sub_00011E00, 0x00011E00, k_return_site);
}

// Recursion until the host stack runs out (the guest stack, at 8 bytes a
// level, lasts longer). One frame takes 7 of the thread's 8 MB first,
// so that the recursion runs out of the rest within a few thousand levels
// (the thread checker follows only so deep a recursion).
constexpr size_t k_stack_taken = size_t(7) << 20;

[[gnu::noinline]] void run_the_stack_down() {
    volatile char* taken = static_cast<volatile char*>(alloca(k_stack_taken));
    taken[0] = 1;
    recomp_store32(k_recursion_cell, taken[0]);
    recomp_call(sub_00011E40, 0x00011E40, k_return_site);
}

void store_through(uint32_t address, uint32_t value) {
    g_ecx = address;
    g_eax = value;
    recomp_call(sub_00011E20, 0x00011E20, k_return_site);
}

// Trap writes from several threads at once: in each round every thread
// writes its own word of one alias page, all released together, so that
// their first writes fault together. Every alias of both pages is a round.
constexpr int k_racers = 8;
std::atomic<int> s_round{0}, s_written{0};
std::vector<uint32_t> s_race_pages;

uint32_t race_word(int round, int racer) { return s_race_pages[size_t(round)] + 0x100 + 4 * uint32_t(racer); }
uint32_t race_value(int round, int racer) { return uint32_t(round * k_racers + racer + 1); }

DWORD racer(void* which) {
    const int me = int(reinterpret_cast<intptr_t>(which));
    for (int round = 0; round < int(s_race_pages.size()); round++) {
        while (s_round.load(std::memory_order_acquire) <= round) sched_yield();
        recomp_store32(race_word(round, me), race_value(round, me));
        s_written.fetch_add(1, std::memory_order_release);
    }
    return 0;
}

int trap_race() {
    for (uint32_t page : k_trap_pages) {
        for (uint32_t alias = 0; alias <= uint32_t(k_ram_mirrors); alias++)
            s_race_pages.push_back(page + alias * 0x4000000u);
        s_race_pages.push_back(k_guest_tiled + page);
    }
    vlyn_protect_data_arm(nullptr);
    for (int i = 0; i < k_racers; i++) {
        HANDLE t = CreateThread(nullptr, 0, racer, reinterpret_cast<void*>(intptr_t(i)), 0, nullptr);
        if (!t) return 4;
        CloseHandle(t);
    }
    int through = 0;
    for (int round = 0; round < int(s_race_pages.size()); round++) {
        s_round.store(round + 1, std::memory_order_release);
        while (s_written.load(std::memory_order_acquire) < (round + 1) * k_racers) sched_yield();
        bool all = true;
        for (int i = 0; i < k_racers; i++) all = all && recomp_load32(race_word(round, i)) == race_value(round, i);
        through += all;
    }
    printf("rounds through: %d\n", through);
    return 0;
}

int scene(const std::string& what) {
    guest_registers();
    if (what == "null") load_through(0);
    if (what == "wild") load_through(0xDEADBEEF);
    if (what == "overflow") run_the_stack_down();
    if (what == "malloc") {
        static void* (*volatile allocate)(size_t) = malloc;
        install_allocation_trap();
        s_malloc_trap.store(1, std::memory_order_relaxed);
        free(allocate(64));
    }
    if (what == "nested") {
        // The report asks this for the stack top, and it faults.
        recomp_crash_set_stack_top_source([]() -> uint32_t { return uint32_t(*s_no_memory); });
        load_through(0xDEADBEEF);
    }
    if (what == "trap") {
        vlyn_protect_data_arm(nullptr);
        store_through(0x0022D010, 1);
        store_through(0x0422D010, 2);  // the same word through the first mirror
        store_through(0x0022D014, 3);  // a page already let through: no line
        store_through(0xF025E020, 4);  // the tiled view
        printf("read back %u %u %u\n", recomp_load32(0x0022D010), recomp_load32(0x0022D014), recomp_load32(0x0025E020));
        return 0;
    }
    if (what == "trap-every-alias") {
        vlyn_protect_data_arm(nullptr);
        int through = 0;
        for (uint32_t page : k_trap_pages) {
            for (uint32_t alias = 0; alias <= uint32_t(k_ram_mirrors); alias++) {
                store_through(page + alias * 0x4000000u + 8, alias);
                through += recomp_load32(page + 8) == alias;
            }
            store_through(k_guest_tiled + page + 8, 99);
            through += recomp_load32(page + 8) == 99;
        }
        printf("writes through: %d\n", through);
        return 0;
    }
    if (what == "trap-race") return trap_race();
    if (what == "trap-elsewhere") {
        // The same page offset as a trap page, in the contiguous window:
        // a read-only page that is no trap of the game's.
        vlyn_protect_data_arm(nullptr);
        mprotect(g_xbox_mem_offset + k_guest_contiguous + 0x22D000, 4096, PROT_READ);
        store_through(k_guest_contiguous + 0x22D010, 5);
        printf("the write went through\n");
        return 0;
    }
    fprintf(stderr, "crash_probe: no scene '%s'\n", what.c_str());
    return 2;
}

DWORD scene_thread(void* what) { return DWORD(scene(*static_cast<std::string*>(what))); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string what = argv[1];
    // The main thread's stack stops at 8 MB whatever the caller's limit.
    rlimit stack{size_t(8) << 20, size_t(8) << 20};
    setrlimit(RLIMIT_STACK, &stack);
    const std::vector<uint8_t> image = xbe_build(test_title_recipe());
    if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 3;
    recomp_set_guest_base(xbox_GetMemoryOffset());
    recomp_crash_install();
    recomp_icall_feedback_init();  // the save folder: "save" in the working folder
    const std::string on_thread = "thread-";
    if (what.rfind(on_thread, 0) != 0) return scene(what);
    what = what.substr(on_thread.size());
    HANDLE t = CreateThread(nullptr, 0, scene_thread, &what, 0, nullptr);
    if (!t) return 4;
    Sleep(60000);  // the scene ends the process
    return 5;
}
