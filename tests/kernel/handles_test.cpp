// Guest handles: slots reused lowest first, the values that are not table
// handles, the full table, duplication (with the source's slot freed when
// the host layer closes it), the object-reference exports, and races of
// creation, duplication, closing and use on several threads.
#include "core/guest_memory.h"
#include "kernel/guest_handles.h"
#include "platform/handles.h"
#include "platform/waits.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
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
