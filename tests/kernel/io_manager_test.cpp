// The I/O manager: symbolic links (made twice, deleted, a full table, long
// names, the one target every query answers), link and directory objects,
// device objects in guest memory, the request exports, and the link table
// changed on some threads while others translate through it.
#include "core/guest_memory.h"
#include "kernel/guest_handles.h"
#include "kernel/io_manager.h"
#include "kernel/paths.h"
#include "kernel/status.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tests reach the exports by ordinal through the harness, so these numbers select the routine
// under test.
constexpr uint32_t k_create_link = 67, k_delete_link = 69, k_open_link = 203, k_query_link = 215;
constexpr uint32_t k_create_directory = 188, k_create_device = 65, k_delete_device = 68;

std::string link_target(const char* name) {
    char target[k_symlink_target_max + 1];
    return xbox_LookupSymbolicLink(name, target, sizeof target) ? target : "<none>";
}

TEST(SymbolicLinks, MadeTwiceDeletedAndMadeAgain) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t name = h.ansi_string("\\??\\W:"), target = h.ansi_string("\\Device\\CdRom0\\Sub");
    EXPECT_EQ(h.call(k_create_link, {name, target}).eax, 0u);
    EXPECT_EQ(link_target("\\??\\W:"), "\\Device\\CdRom0\\Sub");
    EXPECT_EQ(link_target("\\??\\w:"), "<none>") << "names are compared exactly";
    // The refusal holds even for an identical target, and it adds no second entry: one delete is
    // enough to make the next one report an unknown name.
    EXPECT_EQ(h.call(k_create_link, {name, target}).eax, k_status_object_name_collision);
    EXPECT_EQ(h.call(k_delete_link, {name}).eax, 0u);
    EXPECT_EQ(link_target("\\??\\W:"), "<none>");
    EXPECT_EQ(h.call(k_delete_link, {name}).eax, k_status_name_not_found);
    EXPECT_EQ(h.call(k_create_link, {name, target}).eax, 0u);
    EXPECT_EQ(h.call(k_create_link, {0, target}).eax, k_status_invalid_parameter);
    EXPECT_EQ(h.call(k_create_link, {h.ansi_string(""), target}).eax, k_status_invalid_parameter);
    // A non-zero address that cannot be read is told apart from a null one, which gives the
    // invalid-parameter status.
    EXPECT_EQ(h.call(k_create_link, {0x7F000000, target}).eax, k_status_access_violation);
    EXPECT_EQ(h.call(k_delete_link, {0}).eax, k_status_invalid_parameter);
    // A link without a target.
    const uint32_t bare = h.ansi_string("\\??\\V:");
    // A null target is accepted and stored as an empty one, unlike a null or empty name.
    EXPECT_EQ(h.call(k_create_link, {bare, 0}).eax, 0u);
    EXPECT_EQ(link_target("\\??\\V:"), "");
    h.call(k_delete_link, {bare});
    h.call(k_delete_link, {name});
}

TEST(SymbolicLinks, LongNamesAreCutAndAFullTableRefuses) {
    if (vlyn_test::ran_in_fresh_process()) return;  // fills the table
    kernel_harness& h = kernel_harness::get();
    // Both strings exceed what the table keeps: 63 of the name's 70 characters and 127 of the
    // target's 200.
    const std::string long_name(70, 'L'), long_target(200, 'T');
    EXPECT_EQ(h.call(k_create_link, {h.ansi_string(long_name), h.ansi_string(long_target)}).eax, 0u);
    EXPECT_EQ(link_target(long_name.substr(0, 63).c_str()), long_target.substr(0, 127));
    // Links 1 to 31 join the long one to make 32 entries, the table's capacity. A link left by
    // another test would make this loop fail early.
    for (int i = 1; i < 32; i++)
        EXPECT_EQ(h.call(k_create_link, {h.ansi_string("\\??\\link" + std::to_string(i)), h.ansi_string("x")}).eax, 0u);
    EXPECT_EQ(h.call(k_create_link, {h.ansi_string("\\??\\one_too_many"), h.ansi_string("x")}).eax,
              k_status_insufficient_resources);
    // The delete passes all 70 characters and still matches the stored 63. The entry it frees is
    // what lets the refused name succeed on the next line.
    EXPECT_EQ(h.call(k_delete_link, {h.ansi_string(long_name)}).eax, 0u) << "the name is cut the same way";
    EXPECT_EQ(h.call(k_create_link, {h.ansi_string("\\??\\one_too_many"), h.ansi_string("x")}).eax, 0u);
}

TEST(SymbolicLinks, LinkAndDirectoryObjects) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t out = h.alloc(4), returned = h.alloc(4);
    EXPECT_EQ(h.call(k_open_link, {out, 0}).eax, 0u);
    EXPECT_EQ(guest_u32(out), 0xDEAD0001u);
    EXPECT_EQ(h.call(k_create_directory, {out, 0}).eax, 0u);
    EXPECT_EQ(guest_u32(out), 0xBEEF0010u);

    // Builds a guest counted string: length at 0, maximum at 2, buffer address at 4. The buffer is
    // 32 bytes whatever maximum is claimed, and its 0xCC fill shows which bytes the export wrote.
    auto target_string = [&](uint16_t maximum) {
        const uint32_t buffer = h.alloc(32), s = h.alloc(8);
        memset(guest_host(buffer), 0xCC, 32);
        recomp_host_store<uint16_t>(s, 0);
        recomp_host_store<uint16_t>(s + 2, maximum);
        set_guest_u32(s + 4, buffer);
        return s;
    };
    ::testing::internal::CaptureStderr();
    // The target "\Device\CdRom0" has 14 characters and needs 15 bytes with its terminator, so a
    // maximum of 14 is one short. The returned length is 14 even then, and the buffer stays
    // untouched.
    uint32_t s = target_string(14);
    EXPECT_EQ(h.call(k_query_link, {0xDEAD0001, s, returned}).eax, k_status_buffer_too_small);
    EXPECT_EQ(guest_u32(returned), 14u);
    EXPECT_EQ(guest_u8(guest_u32(s + 4)), 0xCC);
    s = target_string(15);
    // Cleared so that the 14 left by the refused call cannot pass for this call's answer.
    set_guest_u32(returned, 0);
    EXPECT_EQ(h.call(k_query_link, {0xDEAD0001, s, returned}).eax, 0u);
    EXPECT_EQ(guest_u32(returned), 14u);
    EXPECT_EQ(guest_u16(s), 14u);
    EXPECT_EQ(guest_text(guest_u32(s + 4)), "\\Device\\CdRom0");
    // The text fills bytes 0 to 13 and the terminator byte 14, so byte 15 is the first that must
    // keep its fill.
    EXPECT_EQ(guest_u8(guest_u32(s + 4) + 15), 0xCC);
    EXPECT_EQ(h.call(k_query_link, {0, 0, 0}).eax, k_status_buffer_too_small);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [KERNEL] NtQuerySymbolicLinkObject: buffer 0x"), std::string::npos) << err;
    EXPECT_NE(err.find(" max=14 cannot hold 15 bytes; returning STATUS_BUFFER_TOO_SMALL\n"), std::string::npos);
}

TEST(Devices, DeviceObjectsInGuestMemory) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t out = h.alloc(4);
    EXPECT_EQ(h.call(k_create_device, {0x1234, 0, 0, 7, 0, out}).eax, 0u);
    const uint32_t plain = guest_u32(out);
    ASSERT_NE(plain, 0u);
    EXPECT_EQ(plain % 16, 0u);
    // 56 bytes is the size of the guest device object without an extension; an extension starts
    // right behind it.
    EXPECT_EQ(guest_u16(plain + 2), 56u);
    EXPECT_EQ(guest_u32(plain + 4), 1u);
    EXPECT_EQ(guest_u32(plain + 8), 0x1234u);
    EXPECT_EQ(guest_u32(plain + 24), 0u) << "no extension";
    EXPECT_EQ(guest_u8(plain + 28), 7u);
    EXPECT_EQ(guest_u8(plain + 29), 1u);
    EXPECT_EQ(h.call(k_create_device, {0, 40, 0, 2, 0, out}).eax, 0u);
    const uint32_t extended = guest_u32(out);
    EXPECT_EQ(guest_u32(extended + 24), extended + 56);
    // The 40 extension bytes run from offset 56 to 95 and must be handed out zeroed.
    for (uint32_t i = 56; i < 96; i += 4) EXPECT_EQ(guest_u32(extended + i), 0u);
    // Adding the 56-byte header to 0xFFFFFFF0 wraps to 40 in 32 bits, so an unchecked sum would
    // allocate a tiny block for a huge extension.
    EXPECT_EQ(h.call(k_create_device, {0, 0xFFFFFFF0, 0, 2, 0, out}).eax, k_status_insufficient_resources);
    EXPECT_EQ(h.call(k_create_device, {0, 0, 0, 2, 0, 0}).eax, k_status_invalid_parameter);
    EXPECT_EQ(h.call(k_delete_device, {plain}).eax, 0u);

    // The host form.
    void* device = nullptr;
    const xbox_ansi_string name{6, 7, "\\Dev\\X"};
    EXPECT_EQ(xbox_IoCreateDevice(nullptr, 16, &name, 3, 0, &device), 0u);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(static_cast<uint32_t*>(device)[0], 3u);
    // The host form has a smaller header than the guest's: the 16 extension bytes asked for leave
    // 24 of these 40.
    EXPECT_EQ(static_cast<uint32_t*>(device)[1], 40u);
    xbox_IoDeleteDevice(device);
}

TEST(Devices, RequestExportsKeepTheBookkeeping) {
    kernel_harness& h = kernel_harness::get();
    const uint32_t irp = h.alloc(64), block = h.status_block(), returned = h.alloc(4);
    memset(guest_host(irp), 0xCC, 64);
    // 0x10030 cut to 16 bits is 0x30, or 48 bytes. The word at 44 is therefore cleared while the
    // one at 48 keeps its fill; the uncut size would run far past the 64-byte block.
    EXPECT_EQ(h.call(73, {irp, 0x10030, 2}).eax, 0u) << "the packet size's low 16 bits";
    EXPECT_EQ(guest_u32(irp + 44), 0u);
    EXPECT_EQ(guest_u32(irp + 48), 0xCCCCCCCCu);
    EXPECT_EQ(h.call(61, {0x70000, 0, 0, 0, 0, 0, 0, 0, block}).eax, 0u) << "no request";
    EXPECT_EQ(guest_u32(block), 0u);
    EXPECT_EQ(guest_u32(block + 4), 0u);
    // A non-zero value is planted first, so the zero checked afterwards can only come from the
    // export.
    set_guest_u32(block, 0xDD);
    EXPECT_EQ(h.call(62, {3, 0, 0, 512, 0, 0, block}).eax, 0u);
    EXPECT_EQ(guest_u32(block), 0u);
    set_guest_u32(returned, 0xDD);
    EXPECT_EQ(h.call(84, {0x70000, 0, 0, 0, 0, 0, returned, 0}).eax, 0u);
    EXPECT_EQ(guest_u32(returned), 0u);
    EXPECT_EQ(h.call(85, {3, 0, 0, 0, 0}).eax, 0u);
    EXPECT_EQ(h.call(79, {0, 0, 0, 0, 0}).eax, 0u);
    EXPECT_EQ(h.call(74, {0, 0}).eax, k_status_invalid_device_request);
    // These two exports take their arguments in registers, hence the separate call helper.
    EXPECT_EQ(h.call_fast(86, 0x1000, 0x2000).eax, 0u);
    EXPECT_EQ(h.call_fast(87, 0x1000, 1).eax, 0u);
    for (uint32_t ordinal : {81u, 82u, 83u, 359u}) {
        // The table gives the argument size in bytes, so 8 means two words. Passing exactly that
        // many keeps the guest stack balanced, because a stdcall routine pops its own arguments.
        const int words = stdcall_args_for_ordinal(ordinal) / 4;
        kernel_result r{};
        if (words == 1) r = h.call(ordinal, {irp});
        if (words == 2) r = h.call(ordinal, {0, 0});
        if (words == 3) r = h.call(ordinal, {0, 0, 0});
        if (words == 4) r = h.call(ordinal, {0, irp, 0, 0});
        EXPECT_EQ(r.eax, 0u) << ordinal;
    }
}

// Links made and removed on some threads while others translate paths
// through them: every translation is either the linked folder or refused.
TEST(SymbolicLinks, TheTableIsSafeForThreadsWithoutTheGuestLock) {
    kernel_harness& h = kernel_harness::get();
    std::atomic<bool> stop{false};
    // Counts wrong translations on the reader threads, leaving the one expectation to the main
    // thread after the joins.
    std::atomic<int> odd{0};
    const std::string game = h.game_folder().string();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            // Each writer has a drive letter of its own, J: or K:, so the writers never collide on
            // a name but still change the same table. The host forms are called directly,
            // bypassing the harness's guest calls.
            const std::string n = "\\??\\" + std::string(1, char('J' + t)) + ":";
            const xbox_ansi_string name{uint16_t(n.size()), 0, n.c_str()}, target{14, 0, "\\Device\\CdRom0"};
            for (int i = 0; i < 2000; i++) {
                xbox_IoCreateSymbolicLink(&name, &target);
                xbox_IoDeleteSymbolicLink(&name);
            }
        });
    }
    ::testing::internal::CaptureStderr();
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            // Reader t uses writer t's letter, so its link keeps appearing and vanishing during
            // the translation.
            const std::string path = std::string(1, char('J' + t)) + ":\\file.bin";
            char out[k_host_path_max];
            while (!stop.load()) {
                const uint32_t status = xbox_translate_path(path.c_str(), out, sizeof out);
                // A success must give exactly the game folder's file, and a failure must be the
                // name-not-found status. A half-written target or a mixed entry would show up as
                // some other path or status and be counted.
                if (status == 0 ? std::string(out) != game + "/file.bin" : status != k_status_name_not_found) odd++;
            }
        });
    }
    // The writers, threads 0 and 1, finish first so that the readers run for as long as the table
    // changes. Readers loop until the flag is set, so joining them before that would never return.
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(odd.load(), 0);
}

}  // namespace
