// Guest handles: slots reused lowest first, the values that are not table
// handles, the full table (for every export that makes a handle),
// duplication (with the source's slot freed when the host layer closes it),
// the object-reference exports, host pointers cut for the guest, and races
// of creation, duplication, closing and use on several threads.
#include "core/guest_memory.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_threads.h"
#include "platform/handles.h"
#include "platform/waits.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t k_nt_close = 187, k_nt_duplicate = 197, k_ob_by_handle = 246, k_ob_by_name = 247;

HANDLE new_event() { return CreateEventA(nullptr, 1, 0, nullptr); }

// How many host objects are live, as the host layer counts them.
bool object_alive(HANDLE h) {
    w32_object* o = obj_get(h);
    if (o) obj_release(o);
    return o != nullptr;
}

TEST(GuestHandles, SlotsAreReusedLowestFirst) {
    if (vlyn_test::ran_in_fresh_process()) return;  // counts slots from an empty table
    kernel_harness& h = kernel_harness::get();
    const uint32_t out = h.alloc(4);
    EXPECT_EQ(bridge_write_handle(out, new_event()), 0u);
    EXPECT_EQ(guest_u32(out), 0x48000001u);
    const uint32_t second = xbox_enter_handle(new_event());
    EXPECT_EQ(second, 0x48000002u);
    HANDLE first_host = xbox_guest_to_host(0x48000001);
    EXPECT_EQ(h.call(k_nt_close, {0x48000001}).eax, 0u);
    EXPECT_FALSE(object_alive(first_host));
    EXPECT_EQ(xbox_guest_to_host(0x48000001), nullptr);
    EXPECT_EQ(xbox_enter_handle(new_event()), 0x48000001u) << "the freed slot first";
    EXPECT_EQ(xbox_guest_handles_live(), 2u);
}

TEST(GuestHandles, ValuesThatAreNotTableHandles) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t live = xbox_guest_handles_live();
    ::testing::internal::CaptureStderr();
    for (uint32_t v :
         {0u, 0x48000000u, 0x48000000u | 16384, 0xBEEF0010u, 0xDEAD0001u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x1234u})
        EXPECT_EQ(h.call(k_nt_close, {v}).eax, 0u) << std::hex << v;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(xbox_guest_handles_live(), live);
    EXPECT_EQ(xbox_guest_to_host(0xFFFFFFFF), W32_CURRENT_PROCESS);
    EXPECT_EQ(xbox_guest_to_host(0xFFFFFFFE), W32_CURRENT_THREAD);
    EXPECT_EQ(xbox_guest_to_host(0x48000000), nullptr);
    EXPECT_EQ(xbox_guest_to_host(0x48004000), nullptr);
    EXPECT_TRUE(xbox_guest_handle_is_current_thread(0xFFFFFFFE));
    EXPECT_FALSE(xbox_guest_handle_is_current_thread(0x48004000));
    // A real handle of the calling thread, entered into the table.
    HANDLE own = nullptr;
    ASSERT_TRUE(DuplicateHandle(W32_CURRENT_PROCESS, W32_CURRENT_THREAD, W32_CURRENT_PROCESS, &own, 0, 0, 2));
    const uint32_t self = xbox_enter_handle(own);
    EXPECT_TRUE(xbox_guest_handle_is_current_thread(self));
    bool other = true;
    std::thread([&] { other = xbox_guest_handle_is_current_thread(self); }).join();
    EXPECT_FALSE(other);
    xbox_close_guest_handle(self);
}

// A full table closes the host object and says so: no handle 0 with success.
TEST(GuestHandles, FullTableClosesTheObjectAndFails) {
    if (vlyn_test::ran_in_fresh_process()) return;  // fills the table
    kernel_harness& h = kernel_harness::get();
    ::testing::internal::CaptureStderr();
    // Stand-ins for host handles: the table only keeps them (the host layer
    // has room for fewer objects than the table).
    uint32_t last = 0;
    for (uint32_t i = xbox_guest_handles_live(); i < 16383; i++)
        last = xbox_enter_handle(reinterpret_cast<HANDLE>(uintptr_t(0x10000 + 16 * i)));
    EXPECT_EQ(last, 0x48003FFFu);
    const uint32_t out = h.alloc(4);
    set_guest_u32(out, 0x5555);
    HANDLE extra = new_event();
    EXPECT_EQ(bridge_write_handle(out, extra), 0xC000009Au);
    EXPECT_EQ(guest_u32(out), 0u);
    EXPECT_FALSE(object_alive(extra)) << "the object no guest handle names is closed";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [BRIDGE] handle table full\n"), std::string::npos);
    EXPECT_NE(err.find("  [BRIDGE] handle table now holding 1025 live handles\n"), std::string::npos) << err;
}

TEST(GuestHandles, AnOutWordOutsideGuestMemoryClosesTheObject) {
    kernel_harness::get();
    HANDLE e = new_event();
    EXPECT_EQ(bridge_write_handle(0xFE000000, e), 0xC0000005u);
    EXPECT_FALSE(object_alive(e));
}

TEST(GuestHandles, DuplicateEntersACopyAndCloseSourceFreesTheSource) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t source = xbox_enter_handle(new_event());
    const uint32_t target = h.alloc(4);
    EXPECT_EQ(h.call(k_nt_duplicate, {source, target, 2}).eax, 0u);
    const uint32_t copy = guest_u32(target);
    EXPECT_NE(copy, source);
    EXPECT_NE(xbox_guest_to_host(copy), nullptr);
    EXPECT_EQ(h.call(k_nt_duplicate, {copy, 0, 2}).eax, 0xC000000Du);

    // Closing the source: one guest handle still names the object (the
    // freed source slot may be the copy's), and the table did not grow.
    const uint32_t live = xbox_guest_handles_live();
    EXPECT_EQ(h.call(k_nt_duplicate, {source, target, 3}).eax, 0u);
    const uint32_t moved = guest_u32(target);
    EXPECT_EQ(xbox_guest_handles_live(), live);
    if (moved != source) {
        EXPECT_EQ(xbox_guest_to_host(source), nullptr);
    }
    EXPECT_TRUE(SetEvent(xbox_guest_to_host(moved)));
    set_guest_u32(target, 0x1234);
    EXPECT_EQ(h.call(k_nt_duplicate, {0x48003FFE, target, 2}).eax, 0xC0000008u) << "a free slot";
    EXPECT_EQ(guest_u32(target), 0x1234u);
    h.call(k_nt_close, {copy});
    h.call(k_nt_close, {moved});
}

TEST(GuestHandles, ReferenceByHandleStoresTheHandleOrRefusesABadWord) {
    if (vlyn_test::ran_in_fresh_process()) return;  // remembers refused words
    kernel_harness& h = kernel_harness::get();
    const uint32_t out = h.alloc(4);
    EXPECT_EQ(h.call(k_ob_by_handle, {0x48000123, 0, out}).eax, 0u);
    EXPECT_EQ(guest_u32(out), 0x48000123u);
    EXPECT_EQ(h.call(k_ob_by_handle, {0x48000123, 0, 0}).eax, 0u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.call(k_ob_by_handle, {0x48000123, 0, 0xC0000001}).eax, 0xC0000005u);
    EXPECT_EQ(h.call(k_ob_by_handle, {0x48000123, 0, 0xC0000001}).eax, 0xC0000005u);
    EXPECT_EQ(h.call(k_ob_by_handle, {0x48000123, 0, out + 2}).eax, 0xC0000005u) << "not a multiple of 4";
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "  [KERNEL] ObReferenceObjectByHandle: out pointer 0xC0000001 is not a writable guest address -- refusing the "
        "store, returning failure (that value is STATUS_UNSUCCESSFUL: a caller used a failed result as a pointer)\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line));

    const uint32_t name = h.ansi_string("\\Device\\Harddisk0");
    set_guest_u32(out, 0x77);
    EXPECT_EQ(h.call(k_ob_by_name, {name, 0, 0, 0, out}).eax, 0xC0000034u);
    EXPECT_EQ(guest_u32(out), 0u);
    EXPECT_EQ(h.call(k_ob_by_name, {0, 0, 0, 0, out}).eax, 0xC000000Du);
}

// Every export that hands the game a new handle, against an out word the
// kernel cannot write and against a full table: each fails with its own
// status (access violation; insufficient resources with 0 in the word), and
// a thread that could get no handle never runs.
std::atomic<int> g_unhandled_runs{0};

TEST(GuestHandles, EveryCreatorFailsCleanlyOnABadWordAndAFullTable) {
    if (vlyn_test::ran_in_fresh_process()) return;  // fills the table
    kernel_harness& h = kernel_harness::get();
    constexpr uint32_t k_create_event = 189, k_create_mutant = 192, k_create_semaphore = 193, k_create_file = 190,
                       k_open_file = 202, k_create_thread = 255;
    constexpr uint32_t k_routine = 0x00011D00, k_second_routine = 0x00011D40;
    h.add_routine(k_routine, [] {
        g_unhandled_runs++;
        g_eax = 0;
        g_esp += 4 + 8;
    });
    h.add_routine(k_second_routine, [] {
        g_eax = 0;
        g_esp += 4 + 8;
    });
    {
        std::ofstream f(h.game_folder() / "full.bin");
        f << "full";
    }
    xbox_SetThreadMode(1);  // even a first creation starts a thread
    const uint32_t source = xbox_enter_handle(new_event());
    struct creator {
        const char* name;
        std::function<uint32_t(uint32_t out)> call;
    };
    const std::vector<creator> creators = {
        {"NtCreateEvent",
         [&](uint32_t out) {
             return h.call(k_create_event, {out, 0, 1, 0}).eax;
         }},
        {"NtCreateSemaphore",
         [&](uint32_t out) {
             return h.call(k_create_semaphore, {out, 0, 1, 4}).eax;
         }},
        {"NtCreateMutant",
         [&](uint32_t out) {
             return h.call(k_create_mutant, {out, 0, 0}).eax;
         }},
        {"NtDuplicateObject",
         [&](uint32_t out) {
             return h.call(k_nt_duplicate, {source, out, 0}).eax;
         }},
        {"NtCreateFile",
         [&](uint32_t out) {
             return h
                 .call(k_create_file,
                       {out, 0x80000000u, h.object_attributes("D:\\full.bin"), h.status_block(), 0, 0x80, 1, 1, 0})
                 .eax;
         }},
        {"NtOpenFile",
         [&](uint32_t out) {
             return h.call(k_open_file, {out, 0x80000000u, h.object_attributes("D:\\full.bin"), h.status_block(), 1, 0})
                 .eax;
         }},
        {"PsCreateSystemThreadEx",
         [&](uint32_t out) {
             return h.call(k_create_thread, {out, 0, 0, 0, 0, 1, 2, 0, 0, k_routine}).eax;
         }},
    };
    ::testing::internal::CaptureStderr();
    for (const creator& c : creators)
        EXPECT_EQ(c.call(0xFE000000), 0xC0000005u) << c.name << ": an out word outside guest RAM";
    const uint32_t live = xbox_guest_handles_live();
    uint32_t last = 0;
    for (uint32_t i = live; i < 16383; i++)
        last = xbox_enter_handle(reinterpret_cast<HANDLE>(uintptr_t(0x10000 + 16 * i)));
    ASSERT_EQ(last, 0x48003FFFu);
    for (const creator& c : creators) {
        const uint32_t out = h.alloc(4);
        set_guest_u32(out, 0x5555);
        EXPECT_EQ(c.call(out), 0xC000009Au) << c.name << ": a full table";
        EXPECT_EQ(guest_u32(out), 0u) << c.name;
    }
    EXPECT_TRUE(SetEvent(xbox_guest_to_host(source))) << "the duplicate's source is untouched";
    // One slot free again: a thread started now runs, and ends before this
    // test looks; the one that got no handle has not run.
    h.call(k_nt_close, {last});
    const uint32_t out = h.alloc(4);
    ASSERT_EQ(h.call(k_create_thread, {out, 0, 0, 0, 0, 1, 2, 0, 0, k_second_routine}).eax, 0u);
    ASSERT_EQ(guest_u32(out), last);
    EXPECT_EQ(h.call(233, {last, 0, 0}).eax, 0u) << "the second thread ends";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_unhandled_runs.load(), 0) << "a thread without a handle ran";
    EXPECT_EQ(err.find("spawned worker 0x00011D00"), std::string::npos) << err;
    EXPECT_NE(err.find("spawned worker 0x00011D40"), std::string::npos) << err;
}

// A host pointer handed back to the guest is cut to 32 bits; one above 4 GB
// is reported once per export, eight exports remembered, past them every
// time.
TEST(GuestHandles, HostPointersCutForTheGuestAreReportedOncePerExport) {
    if (vlyn_test::ran_in_fresh_process()) return;  // remembers the names
    const void* high = reinterpret_cast<const void*>(uintptr_t(0x00007F1234567890ull));
    const void* low = reinterpret_cast<const void*>(uintptr_t(0x00345678u));
    static const char* const names[10] = {"Export0", "Export1", "Export2", "Export3", "Export4",
                                          "Export5", "Export6", "Export7", "Export8", "Export9"};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bridge_host_pointer("Low", low), 0x00345678u);
    EXPECT_EQ(bridge_host_pointer("Low", nullptr), 0u);
    for (int round = 0; round < 2; round++)
        for (const char* name : names) EXPECT_EQ(bridge_host_pointer(name, high), 0x34567890u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto lines_of = [&](const char* name) {
        const std::string line = std::string("  [BRIDGE] WARNING: ") + name + " returned host pointer " +
                                 "0x7f1234567890, truncated to 0x34567890 for the guest -- it will fault if it "
                                 "dereferences that\n";
        int n = 0;
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) n++;
        return n;
    };
    for (int i = 0; i < 8; i++) EXPECT_EQ(lines_of(names[i]), 1) << names[i] << err;
    for (int i = 8; i < 10; i++) EXPECT_EQ(lines_of(names[i]), 2) << names[i] << " (past the eight remembered)";
    EXPECT_EQ(err.find(" Low returned"), std::string::npos) << err;
}

// Creation, duplication, closing and use race on four threads; every host
// object the table ever held is closed in the end, and a close never frees
// what a use still holds.
TEST(GuestHandles, RacingThreadsKeepTheTableWhole) {
    kernel_harness::get();
    const uint32_t before = xbox_guest_handles_live();
    std::atomic<bool> stop{false};
    std::vector<std::thread> makers;
    for (int t = 0; t < 3; t++) {
        makers.emplace_back([&, t] {
            std::mt19937 rng{uint32_t(t)};
            for (int i = 0; i < 2000; i++) {
                const uint32_t g = xbox_enter_handle(new_event());
                ASSERT_NE(g, 0u);
                HANDLE dup = nullptr;
                {
                    guest_object_ref ref(g);
                    ASSERT_NE(ref.host(), nullptr);
                    ASSERT_TRUE(DuplicateHandle(W32_CURRENT_PROCESS, ref.host(), W32_CURRENT_PROCESS, &dup, 0, 0, 2));
                }
                const uint32_t g2 = xbox_enter_handle(dup);
                ASSERT_NE(g2, 0u);
                // Closed as NtClose closes them, while the user below may hold them.
                xbox_close_guest_handle(g);
                xbox_close_guest_handle(g2);
                if (rng() % 7 == 0) std::this_thread::yield();
            }
        });
    }
    std::thread user([&] {
        std::mt19937 rng{99};
        while (!stop.load()) {
            const uint32_t g = 0x48000000u | (1 + rng() % 64);
            guest_object_ref ref(g);
            if (ref.host()) SetEvent(ref.host());
        }
    });
    for (auto& m : makers) m.join();
    stop = true;
    user.join();
    EXPECT_EQ(xbox_guest_handles_live(), before);
}

}  // namespace
