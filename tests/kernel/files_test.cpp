// File exports: the create dispositions, directory opens, descriptors
// closed on exec, reads and writes at and past the end (partition images
// reading as zeros to their notional length), completion through an event
// and an APC (queued, run at once, or inline with the ring full), bad guest
// spans, names bounded by their record, per-call path conversion on many
// threads, a close racing a read, delete, flush, the device controls and
// the file-open hook.
#include "core/guest_memory.h"
#include "kernel/apcs.h"
#include "kernel/files.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_lock.h"
#include "kernel/status.h"
#include "platform/handles.h"
#include "platform/waits.h"
#include "tests/kernel/file_calls.h"
#include "tests/kernel/harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace file_calls;

// NT create dispositions in the numbering the guest passes. Open and overwrite need an existing
// file, create needs a missing one, and the two _if forms take either.
constexpr uint32_t k_open = 1, k_create = 2, k_open_if = 3, k_overwrite = 4, k_overwrite_if = 5, k_supersede = 0;
// Guest address under which the tests register apc_routine. The "APC ring full" log line checked
// further down spells it out as 0x00031000, so the two must change together.
constexpr uint32_t k_apc_routine = 0x00031000;

// The files of these tests live on the user drive (U:), which the game
// may write; the game folder is a disc, tested on its own.
fs::path user_file(const std::string& rel) { return kernel_harness::get().save_folder() / "UserData" / rel; }

// Each row sets up the host file, opens it through the guest call and compares the status, the
// information word and what is left on the host. Stderr is captured around the whole table,
// because the log lines are checked once at the end.
TEST(Files, CreateDispositions) {
    kernel_harness& h = kernel_harness::get();
    // One open and its expected outcome. `exists` says whether the host file holds "old"
    // beforehand, so an `after` of "old" means the open left the contents alone and "" means it
    // made or emptied the file.
    struct row {
        uint32_t disposition;
        bool exists;
        uint32_t status, information;
        const char* after;  // the host file afterwards, or null when there is none
    };
    // Information is 2 for a plain create and 1 for the other successes, also where open_if or
    // overwrite_if had to make the file. A create over an existing file gives the collision
    // status, information 0, and the file still reads "old". The overwrite and supersede rows
    // empty the file although the open asks for read access alone.
    const row rows[] = {
        {k_open, false, k_status_name_not_found, 0, nullptr},
        {k_open, true, 0, 1, "old"},
        {k_create, true, k_status_object_name_collision, 0, "old"},
        {k_create, false, 0, 2, ""},
        {k_open_if, true, 0, 1, "old"},
        {k_open_if, false, 0, 1, ""},
        {k_overwrite, true, 0, 1, ""},
        {k_overwrite, false, k_status_name_not_found, 0, nullptr},
        {k_overwrite_if, true, 0, 1, ""},
        {k_overwrite_if, false, 0, 1, ""},
        {k_supersede, true, 0, 1, ""},
    };
    ::testing::internal::CaptureStderr();
    for (const row& r : rows) {
        h.reset_scratch();
        const fs::path host = user_file("disp.bin");
        // Clears what the previous row left, or a row with `exists` false would find a file.
        // Removing a missing file is no error for fs::remove, so the first round needs no check.
        fs::remove(host);
        if (r.exists) put_host_file(host, "old");
        const opened o = open_console("U:\\disp.bin", r.disposition, 0, k_read);
        EXPECT_EQ(o.status, r.status) << r.disposition << " " << r.exists;
        EXPECT_EQ(o.information, r.information) << r.disposition << " " << r.exists;
        // A null `after` also checks that a refused open did not leave an empty file behind.
        if (r.after)
            EXPECT_EQ(host_file(host), r.after) << r.disposition;
        else
            EXPECT_FALSE(fs::exists(host)) << r.disposition;
        // A failed open must yield handle 0, so there is nothing to close on that branch.
        if (o.status == 0)
            close_handle(o.handle);
        else
            EXPECT_EQ(o.handle, 0u);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The 0xC0000035 line comes from the row that creates over an existing file, the zero status
    // line from the rows that succeed.
    EXPECT_NE(err.find("  [FILE] -> 0xC0000035 FAILED (win32 err=0)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  [FILE] -> 0x00000000\n"), std::string::npos);
    fs::remove(user_file("disp.bin"));
}

// A folder open has to tell apart a plain file at that name, no such name, and a path that runs
// through a plain file, since each of them gets its status from a different check.
TEST(Files, DirectoryOpens) {
    kernel_harness& h = kernel_harness::get();
    put_host_file(user_file("plain.txt"), "x");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open_folder("U:\\plain.txt").status, k_status_not_a_directory);
    EXPECT_EQ(open_folder("U:\\NoSuchFolder").status, k_status_name_not_found);
    // The trailing backslash must not spoil the name, and open_if has to make a directory here,
    // not an empty file.
    const opened made = open_folder("U:\\Made\\", k_open_if);
    EXPECT_EQ(made.status, 0u);
    EXPECT_TRUE(fs::is_directory(user_file("Made")));
    put_host_file(kernel_harness::get().save_folder() / "TitleData" / "plain.txt", "x");
    EXPECT_EQ(open_folder("\\??\\T:\\plain.txt\\under").status, k_status_not_a_directory);
    EXPECT_EQ(open_console("U:\\plain.txt\\under", k_open).status, k_status_object_path_not_found);
    ::testing::internal::GetCapturedStderr();
    close_handle(made.handle);
    // No handle word: nothing is opened, nothing created.
    const uint32_t block = h.status_block();
    // The name is missing and the disposition is create, so a file made before the null handle
    // pointer is noticed would show up in the check that follows.
    EXPECT_EQ(
        h.call(k_nt_create_file, {0, k_read, h.object_attributes("U:\\never.txt"), block, 0, 0, 0, k_create, 0}).eax,
        k_status_invalid_parameter);
    EXPECT_FALSE(fs::exists(user_file("never.txt")));
    fs::remove(user_file("plain.txt"));
    fs::remove(user_file("Made"));
}

// A descriptor without FD_CLOEXEC stays open in a program started by exec. A file and a folder are
// both tried, as either kind of open could miss the flag.
TEST(Files, DescriptorsAreClosedOnExec) {
    put_host_file(user_file("exec.txt"), "x");
    ::testing::internal::CaptureStderr();
    const opened file = open_console("U:\\exec.txt", k_open), folder = open_folder("U:\\");
    ::testing::internal::GetCapturedStderr();
    for (uint32_t handle : {file.handle, folder.handle}) {
        // The guest handle is turned into the host handle, and that into its descriptor. The
        // assertion on it matters: fcntl returns -1 for a bad descriptor, and -1 has the
        // FD_CLOEXEC bit set, so the flag check alone would pass.
        const int fd = w32_handle_fd(xbox_guest_to_host(handle));
        ASSERT_GE(fd, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close_handle(handle);
    }
    fs::remove(user_file("exec.txt"));
}

// The rows share one handle and must run in order, because those with k_no_offset start where an
// earlier row left the position.
TEST(Files, ReadsAndWritesAtAndPastTheEnd) {
    kernel_harness& h = kernel_harness::get();
    put_host_file(user_file("ten.bin"), "0123456789");
    ::testing::internal::CaptureStderr();
    const opened o = open_console("U:\\ten.bin", k_open);
    ASSERT_EQ(o.status, 0u);
    // The longest read asks for 10 bytes, which leaves room in the 16 for the guard byte checked
    // just past each read.
    const uint32_t buffer = h.alloc(16);
    struct row {
        int64_t offset;
        uint32_t length, status, information;
        std::string bytes;  // the buffer's first `length` bytes afterwards
    };
    // The first row reads 0 to 3 and leaves the position at 4, so the second gets "456". Four
    // bytes at 8 find just "89": information is 2 and the other two bytes are zeroed. A read of no
    // bytes at the end succeeds, where a read of four reports the end of the file. Strings with
    // zeros in them carry an explicit length, or they would stop at the first zero.
    const row reads[] = {
        {0, 4, 0, 4, "0123"},
        {k_no_offset, 3, 0, 3, "456"},  // at the position the last read left
        {8, 4, 0, 2, std::string("89\0\0", 4)},
        {k_no_offset, 4, k_status_end_of_file, 0, std::string(4, '\0')},
        {10, 4, k_status_end_of_file, 0, std::string(4, '\0')},
        {1000, 4, k_status_end_of_file, 0, std::string(4, '\0')},
        {10, 0, 0, 0, ""},
        {-1, 2, k_status_end_of_file, 0, std::string(2, '\0')},  // negative: at the position, the end
        {3, 10, 0, 7, std::string("3456789\0\0\0", 10)},
    };
    for (const row& r : reads) {
        // The fill makes a zeroed byte differ from an untouched one. The requested length must be
        // zeroed where the file gives no data, and the byte after it must still be 0xEE.
        memset(guest_host(buffer), 0xEE, 16);
        const transferred t = read_file(o.handle, buffer, r.length, r.offset);
        EXPECT_EQ(t.status, r.status) << r.offset << "/" << r.length;
        EXPECT_EQ(t.information, r.information) << r.offset << "/" << r.length;
        EXPECT_EQ(guest_bytes(buffer, r.length), r.bytes) << r.offset << "/" << r.length;
        EXPECT_EQ(guest_u8(buffer + r.length), 0xEE) << "nothing past the length";
    }
    memcpy(guest_host(buffer), "ABCD", 4);
    // Two bytes at 12 in a 10-byte file leave zeros at 10 and 11 and make it 14 long. The position
    // is then 14, so the next write, which has no offset, puts "CD" there and the file ends at 16.
    EXPECT_EQ(write_file(o.handle, buffer, 2, 12).information, 2u) << "past the end";
    EXPECT_EQ(host_file(user_file("ten.bin")), std::string("0123456789\0\0AB", 14));
    EXPECT_EQ(write_file(o.handle, buffer + 2, 2).information, 2u) << "at the position the last write left";
    // A write of no bytes at offset 0 succeeds and must neither cut the file short nor change it,
    // as the comparison after it shows.
    EXPECT_EQ(write_file(o.handle, buffer, 0, 0).status, 0u);
    EXPECT_EQ(host_file(user_file("ten.bin")), std::string("0123456789\0\0ABCD", 16));
    // Four bytes are asked for at 14 of a 16-byte file, so two come back.
    EXPECT_EQ(read_file(o.handle, buffer, 4, 14).information, 2u);
    close_handle(o.handle);

    // A read-only open refuses writes.
    const opened ro = open_console("U:\\ten.bin", k_open, 0, k_read);
    EXPECT_EQ(write_file(ro.handle, buffer, 2, 0).status, k_status_unsuccessful);
    close_handle(ro.handle);
    // This handle value did not come from an open, so the read must fail at the lookup with its
    // own status, unlike the write above, whose handle is good but lacks the access.
    EXPECT_EQ(read_file(0x48003FF0, buffer, 2, 0).status, k_status_invalid_handle);
    ::testing::internal::GetCapturedStderr();
    fs::remove(user_file("ten.bin"));
}

// The position is the file's: a duplicate handle shares it, and it stays
// where the reads left it when one of the two handles closes.
TEST(Files, ThePositionOfAFileAndItsDuplicate) {
    kernel_harness& h = kernel_harness::get();
    put_host_file(user_file("pos.bin"), "0123456789");
    ::testing::internal::CaptureStderr();
    const opened o = open_console("U:\\pos.bin", k_open);
    const uint32_t buffer = h.alloc(8), block = h.status_block(), copy_word = h.alloc(4);
    // Class 14 is the file position, an 8-byte value whose low word is enough for a 10-byte file.
    // The query writes over `buffer`, so the bytes of a read have to be compared before this is
    // called.
    auto position_of = [&](uint32_t handle) {
        EXPECT_EQ(h.call(k_nt_query_information, {handle, block, buffer, 8, 14}).eax, 0u);
        return guest_u32(buffer);
    };
    // Four bytes from offset 2 leave the position at 6. The duplicate then reads "67" without an
    // offset, and after the first handle is closed it goes on from 8 with "89" and ends at 10.
    EXPECT_EQ(read_file(o.handle, buffer, 4, 2).information, 4u);
    EXPECT_EQ(position_of(o.handle), 6u);
    // Call 197 duplicates the handle and stores the new one in copy_word. With a position kept per
    // handle, the read through the copy would not start at 6.
    ASSERT_EQ(h.call(197, {o.handle, copy_word, 2}).eax, 0u);
    const uint32_t copy = guest_u32(copy_word);
    EXPECT_EQ(read_file(copy, buffer, 2).information, 2u);
    EXPECT_EQ(guest_bytes(buffer, 2), "67");
    close_handle(o.handle);
    EXPECT_EQ(read_file(copy, buffer, 2).information, 2u);
    EXPECT_EQ(guest_bytes(buffer, 2), "89");
    EXPECT_EQ(position_of(copy), 10u);
    close_handle(copy);
    ::testing::internal::GetCapturedStderr();
    fs::remove(user_file("pos.bin"));
}

// The image is read at its start, across its end and at its end. Its length is what bounds a read,
// so a caller sees a short count and then the end of file, as with an ordinary file.
TEST(Files, PartitionImagesReadAsZerosToTheirNotionalLength) {
    kernel_harness& h = kernel_harness::get();
    ::testing::internal::CaptureStderr();
    const opened o = open_console("\\Device\\Harddisk0\\Partition2", k_open);
    ASSERT_EQ(o.status, 0u);
    const uint32_t buffer = h.alloc(4096);
    // The buffer is filled first so that the zeros compared below must have been written by the
    // read.
    memset(guest_host(buffer), 0xEE, 4096);
    transferred t = read_file(o.handle, buffer, 4096, 0);
    EXPECT_EQ(t.status, 0u);
    EXPECT_EQ(t.information, 4096u);
    EXPECT_EQ(guest_bytes(buffer, 4096), std::string(4096, '\0'));
    // 500 times 1,048,576 bytes. A read of 4,096 starting 100 bytes before this returns 100 and
    // leaves the position exactly at the end.
    const int64_t length = 524288000;
    t = read_file(o.handle, buffer, 4096, length - 100);
    EXPECT_EQ(t.status, 0u);
    EXPECT_EQ(t.information, 100u);
    EXPECT_EQ(read_file(o.handle, buffer, 4096).status, k_status_end_of_file) << "the position is at the end";
    EXPECT_EQ(read_file(o.handle, buffer, 4096, length).status, k_status_end_of_file);
    close_handle(o.handle);
    ::testing::internal::GetCapturedStderr();
}

// The routine a completion runs: what it saw, and whether it ran with the
// guest lock.
struct apc_seen {
    // Raised after the other fields are filled in, so a count that has gone up means they belong
    // to that run.
    std::atomic<int> runs{0};
    // `reserved` starts at 1 because the routine should be passed 0: a value never stored would
    // otherwise look right.
    uint32_t context = 0, argument = 0, reserved = 1;
    bool locked = false;
};
// Shared by the tests that run the routine, so a test that counts from zero has to reset `runs`
// first.
apc_seen s_apc;
// Plays the part of guest code called with three stack arguments. On entry g_esp points at the
// return address, so they lie at +4, +8 and +12. The routine removes them itself: 4 bytes of
// return address and 12 of arguments make the 16 added at the end.
void apc_routine() {
    s_apc.context = recomp_load32(g_esp + 4);
    s_apc.argument = recomp_load32(g_esp + 8);
    s_apc.reserved = recomp_load32(g_esp + 12);
    s_apc.locked = xbox_guest_lock_held();
    // A value no read returns. If the bridge did not keep its own status across the routine, the
    // caller would see 0x7777 as the result of the read.
    g_eax = 0x7777;
    s_apc.runs++;
    g_esp += 16;  // ret 12
}

struct queued_apc {
    uint32_t routine, context, argument;
};
// What queue_apc accepted, in order. It outlives a single test, so it is cleared before entries
// are counted.
std::vector<queued_apc> s_queued;
// The answer queue_apc gives: 1 stands for accepted, and -1 for a full ring.
int s_queue_answer = 1;
// Stands in for the APC ring. It notes the routine without running it, and notes nothing when the
// answer is negative, so a refused completion cannot be mistaken for a queued one.
int queue_apc(uint32_t routine, uint32_t context, uint32_t argument) {
    if (s_queue_answer >= 0) s_queued.push_back({routine, context, argument});
    return s_queue_answer;
}

// Reads 4 bytes with the given event and routine, either of which may be 0. The status block goes
// back through `block` because its address is what the completion routine receives as its
// argument. The status returned is the call's own, and the count comes from the block's second
// word.
transferred read_with_completion(uint32_t handle, uint32_t buffer, uint32_t event, uint32_t routine, uint32_t* block) {
    kernel_harness& h = kernel_harness::get();
    *block = h.status_block();
    // Nothing is stored here: the callers count on fresh scratch memory reading as zero, which
    // makes the offset 0.
    const uint32_t at = h.alloc(8);
    // 0xC0C0 is a marker passed as the routine's context, which the tests look for on the other
    // side.
    const kernel_result r = h.call(k_nt_read_file, {handle, event, routine, 0xC0C0, *block, buffer, 4, at});
    return {r.eax, guest_u32(*block + 4)};
}

// The run count carries through the steps: 1 after a read with no ring, 2 after a failed read,
// still 2 when the ring accepts the routine, and 3 when the ring is full.
TEST(Files, CompletionThroughAnEventAndAnApc) {
    kernel_harness& h = kernel_harness::get();
    h.add_routine(k_apc_routine, apc_routine);
    put_host_file(user_file("apc.bin"), "abcd");
    ::testing::internal::CaptureStderr();
    const opened o = open_console("U:\\apc.bin", k_open);
    const uint32_t buffer = h.alloc(4);
    uint32_t block = 0;

    // Without an APC ring the routine runs at once, with the guest lock,
    // and the bridge's status survives it.
    xbox_set_file_apc_queue(nullptr);
    // The count may hold runs of an earlier test.
    s_apc.runs = 0;
    transferred t = read_with_completion(o.handle, buffer, 0, k_apc_routine, &block);
    EXPECT_EQ(t.status, 0u);
    EXPECT_EQ(s_apc.runs.load(), 1);
    EXPECT_EQ(s_apc.context, 0xC0C0u);
    EXPECT_EQ(s_apc.argument, block);
    EXPECT_EQ(s_apc.reserved, 0u);
    EXPECT_TRUE(s_apc.locked);
    // Also after a failed read (at the end): whatever the outcome.
    const uint32_t end_at = h.alloc(8);
    // Offset 4 is the length of the file, so this read finds no data and fails with the
    // end-of-file status.
    set_guest_u32(end_at, 4);
    const uint32_t end_block = h.status_block();
    EXPECT_EQ(h.call(k_nt_read_file, {o.handle, 0, k_apc_routine, 1, end_block, buffer, 4, end_at}).eax,
              k_status_end_of_file);
    EXPECT_EQ(s_apc.runs.load(), 2);
    // The argument is the second read's block, so what was seen comes from this run and not the
    // one before.
    EXPECT_EQ(s_apc.argument, end_block);

    // With the ring the routine waits there; a full ring runs it at once.
    xbox_set_file_apc_queue(queue_apc);
    s_queued.clear();
    s_queue_answer = 1;
    t = read_with_completion(o.handle, buffer, 0, k_apc_routine, &block);
    EXPECT_EQ(t.status, 0u);
    // Still 2: a routine the ring has taken must not run here as well.
    EXPECT_EQ(s_apc.runs.load(), 2);
    ASSERT_EQ(s_queued.size(), 1u);
    EXPECT_EQ(s_queued[0].routine, k_apc_routine);
    EXPECT_EQ(s_queued[0].context, 0xC0C0u);
    EXPECT_EQ(s_queued[0].argument, block);
    // From here queue_apc refuses, so the routine has to run during the call, and the log has to
    // say so, or the completion would be lost.
    s_queue_answer = -1;
    read_with_completion(o.handle, buffer, 0, k_apc_routine, &block);
    EXPECT_EQ(s_apc.runs.load(), 3);
    xbox_set_file_apc_queue(xbox_apc_queue_file_completion);  // as the kernel's start leaves it

    // An event given is set, also for a write.
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    // The guest names the event by this handle, while the test goes on waiting on the host handle.
    const uint32_t guest_event = xbox_enter_handle(event);
    read_with_completion(o.handle, buffer, guest_event, 0, &block);
    // A timeout of 0 only polls: the event must already be set when the call returns.
    EXPECT_EQ(WaitForSingleObject(event, 0), 0u);
    // It is a manual-reset event, so the wait above did not clear it. Without this reset the check
    // after the write would pass on the read's signal.
    ResetEvent(event);
    EXPECT_EQ(file_io(true, o.handle, buffer, 4, 0, guest_event).status, 0u);
    EXPECT_EQ(WaitForSingleObject(event, 0), 0u);
    close_handle(guest_event);
    close_handle(o.handle);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [KERNEL] APC ring full; delivering 0x00031000 inline\n"), std::string::npos) << err;
    fs::remove(user_file("apc.bin"));
}

// Reads and writes as the game sees them when something is off: a null
// buffer is never followed, a refusal still wakes the waiter and queues
// the completion routine, and an appending file takes every write at its
// end, the position following it there.
TEST(Files, IoCasesAsTheGameSeesThem) {
    kernel_harness& h = kernel_harness::get();
    h.add_routine(k_apc_routine, apc_routine);
    xbox_set_file_apc_queue(queue_apc);
    s_queue_answer = 1;
    ::testing::internal::CaptureStderr();
    // A manual-reset event stays set after a wait, which is why each case resets it.
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    const uint32_t guest_event = xbox_enter_handle(event);
    constexpr uint32_t k_unmapped = 0x90000000;  // between the contiguous window and the tiled view
    // One read or write and all that the guest can observe of it. `file_after` also catches a
    // refused call that still reached the host file.
    struct io_case {
        const char* what;
        bool write;
        uint32_t buffer;  // 0: null; 1: a good buffer; else that address
        uint32_t length;
        uint32_t block;  // 1: a good status block; else that address
        uint32_t status;
        uint32_t information;
        std::string file_after;
    };
    // A read of no bytes succeeds even with a null buffer, as no byte would go there. The write
    // with an unmapped status block must be refused before any data is written, so the file keeps
    // its digits. The plain write puts WXYZ over 0123, giving "WXYZ456789".
    const io_case cases[] = {
        {"a read into a null buffer", false, 0, 4, 1, k_status_access_violation, 0, "0123456789"},
        {"a write from a null buffer", true, 0, 4, 1, k_status_access_violation, 0, "0123456789"},
        {"a read of nothing into a null buffer", false, 0, 0, 1, k_status_success, 0, "0123456789"},
        {"a read into unmapped memory", false, k_unmapped, 4, 1, k_status_access_violation, 0, "0123456789"},
        {"a write with an unmapped status block", true, 1, 4, k_unmapped, k_status_access_violation, 0, "0123456789"},
        {"a plain write", true, 1, 4, 1, k_status_success, 4, "WXYZ456789"},
    };
    for (const io_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come before the allocations of the round, whose addresses are used until its last
        // check.
        h.reset_scratch();
        put_host_file(user_file("io.bin"), "0123456789");
        const opened o = open_console("U:\\io.bin", k_open);
        ASSERT_EQ(o.status, 0u);
        const uint32_t at_zero = guest_u32(0);  // read only: other tests' threads may look there too
        const uint32_t buffer = c.buffer == 1 ? h.bytes("WXYZ", 4) : c.buffer;
        const uint32_t block = c.block == 1 ? h.status_block() : c.block;
        const uint32_t at = h.alloc(8);
        // The event and the queue are both emptied just before the call, so what is found
        // afterwards was caused by this case.
        ResetEvent(event);
        s_queued.clear();
        const uint32_t status = h.call(c.write ? k_nt_write_file : k_nt_read_file,
                                       {o.handle, guest_event, k_apc_routine, 0xC0C0, block, buffer, c.length, at})
                                    .eax;
        EXPECT_EQ(status, c.status);
        // With the unmapped block there is nowhere to read the result back from, so that case
        // rests on the returned status alone.
        if (c.block == 1) {
            EXPECT_EQ(guest_u32(block), c.status);
            EXPECT_EQ(guest_u32(block + 4), c.information);
        }
        EXPECT_EQ(WaitForSingleObject(event, 0), 0u) << "the waiter hears of it";
        ASSERT_EQ(s_queued.size(), 1u) << "the completion routine is queued";
        // The routine gets the block address as the caller gave it, also when that address is
        // unmapped.
        EXPECT_EQ(s_queued[0].argument, block);
        EXPECT_EQ(guest_u32(0), at_zero) << "guest address 0 is never written";
        close_handle(o.handle);
        EXPECT_EQ(host_file(user_file("io.bin")), c.file_after);
    }
    close_handle(guest_event);
    xbox_set_file_apc_queue(xbox_apc_queue_file_completion);

    // An appending file: a write at an offset lands at the end, and the
    // position is the end afterwards.
    put_host_file(user_file("append.bin"), "0123456789");
    const opened a = open_console("U:\\append.bin", k_open, 0, k_read | 0x4 /* FILE_APPEND_DATA */);
    ASSERT_EQ(a.status, 0u);
    // Offset 2 is ignored: the bytes land at 10 and 11, and the position becomes 12. Taken from
    // the offset it would be 2 + 2 = 4.
    EXPECT_EQ(write_file(a.handle, h.bytes("AB", 2), 2, 2).information, 2u);
    const uint32_t block = h.status_block(), position = h.alloc(8);
    ASSERT_EQ(h.call(211, {a.handle, block, position, 8, 14}).eax, 0u);
    EXPECT_EQ(guest_u32(position), 12u) << "at the end, not at offset + count";
    // Without an offset the write continues at 12 and moves the position to 14, the new end.
    EXPECT_EQ(write_file(a.handle, h.bytes("CD", 2), 2).information, 2u);
    ASSERT_EQ(h.call(211, {a.handle, block, position, 8, 14}).eax, 0u);
    EXPECT_EQ(guest_u32(position), 14u);
    close_handle(a.handle);
    EXPECT_EQ(host_file(user_file("append.bin")), "0123456789ABCD");
    ::testing::internal::GetCapturedStderr();
    fs::remove(user_file("io.bin"));
    fs::remove(user_file("append.bin"));
}

TEST(Files, InlineCompletionIsAskedForBySwitch) {
    // The body needs a process that has not read the switch yet. Where this returns true the body
    // has had its run in such a process, and there is nothing left to do here.
    if (vlyn_test::ran_in_fresh_process()) return;  // a switch read once
    // Set before the harness is fetched, so that it is in place whenever the switch is first read.
    setenv("RECOMP_APC_INLINE", "1", 1);
    kernel_harness& h = kernel_harness::get();
    h.add_routine(k_apc_routine, apc_routine);
    // This queue would accept the routine. One run together with an empty queue therefore shows
    // that the ring was passed by, and the absence of the "ring full" line that it was not taken
    // for full.
    xbox_set_file_apc_queue(queue_apc);
    s_queue_answer = 1;
    put_host_file(user_file("inline.bin"), "abcd");
    ::testing::internal::CaptureStderr();
    const opened o = open_console("U:\\inline.bin", k_open);
    uint32_t block = 0;
    s_apc.runs = 0;
    EXPECT_EQ(read_with_completion(o.handle, h.alloc(4), 0, k_apc_routine, &block).status, 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_apc.runs.load(), 1);
    EXPECT_TRUE(s_queued.empty());
    EXPECT_EQ(err.find("APC ring full"), std::string::npos);
    xbox_set_file_apc_queue(xbox_apc_queue_file_completion);
}

// One argument at a time is made bad while the others stay good, so each status can be put down to
// that argument.
TEST(Files, GuestSpansOutsideMemoryAreRefused) {
    kernel_harness& h = kernel_harness::get();
    put_host_file(user_file("span.bin"), "abcd");
    ::testing::internal::CaptureStderr();
    const opened o = open_console("U:\\span.bin", k_open);
    const uint32_t block = h.status_block(), buffer = h.alloc(4);
    const uint32_t outside = 0x7F000000;  // no region of the space
    EXPECT_EQ(h.call(k_nt_read_file, {o.handle, 0, 0, 0, block, outside, 4, 0}).eax, k_status_access_violation);
    // The start is good but the length is not: added in 32 bits, the end wraps round to buffer -
    // 1, so a check that merely compared the wrapped end would let it through.
    EXPECT_EQ(h.call(k_nt_read_file, {o.handle, 0, 0, 0, block, buffer, 0xFFFFFFFF, 0}).eax, k_status_access_violation);
    EXPECT_EQ(h.call(k_nt_read_file, {o.handle, 0, 0, 0, outside, buffer, 4, 0}).eax, k_status_access_violation);
    // Here the bad address is the pointer to the offset, which must be checked before it is read.
    EXPECT_EQ(h.call(k_nt_write_file, {o.handle, 0, 0, 0, block, buffer, 4, outside}).eax, k_status_access_violation);
    // A null status block is a different refusal from an unmapped one: invalid parameter, not
    // access violation.
    EXPECT_EQ(h.call(k_nt_read_file, {o.handle, 0, 0, 0, 0, buffer, 4, 0}).eax, k_status_invalid_parameter);
    const uint32_t out = h.alloc(4);
    const uint32_t attributes = h.object_attributes("U:\\span.bin");
    EXPECT_EQ(h.call(k_nt_create_file, {outside, k_read, attributes, block, 0, 0, 0, 1, 0}).eax,
              k_status_access_violation);
    EXPECT_EQ(h.call(k_nt_create_file, {out, k_read, outside, block, 0, 0, 0, 1, 0}).eax, k_status_access_violation);
    // Null attributes count as having no name, hence a path status where an unmapped record gives
    // an access violation. The block is good here and must receive that status too.
    EXPECT_EQ(h.call(k_nt_create_file, {out, k_read, 0, block, 0, 0, 0, 1, 0}).eax, k_status_object_path_not_found);
    EXPECT_EQ(guest_u32(block), k_status_object_path_not_found);
    close_handle(o.handle);
    ::testing::internal::GetCapturedStderr();
    fs::remove(user_file("span.bin"));
}

// OBJECT_STRING {Length, MaximumLength, Buffer} over the given bytes.
uint32_t counted_string(const std::string& bytes, uint16_t length, uint16_t maximum) {
    kernel_harness& h = kernel_harness::get();
    // The two lengths are passed separately from the bytes, so that a record can claim less than
    // its text holds, or nothing at all.
    const uint32_t text = h.bytes(bytes.data(), uint32_t(bytes.size()));
    const uint32_t s = h.alloc(8);
    recomp_host_store<uint16_t>(s, length);
    recomp_host_store<uint16_t>(s + 2, maximum);
    set_guest_u32(s + 4, text);
    const uint32_t attributes = h.alloc(12);
    // Only the name pointer at offset 4 is filled in; the words on either side stay as the
    // allocation left them.
    set_guest_u32(attributes + 4, s);
    return attributes;
}

// The name U:\named.txt is 12 characters long. The XYZ behind it would name a missing file, so
// each successful open shows that reading stopped in the right place.
TEST(Files, NamesAreBoundedByTheirRecord) {
    kernel_harness& h = kernel_harness::get();
    put_host_file(user_file("named.txt"), "n");
    ::testing::internal::CaptureStderr();
    const uint32_t out = h.alloc(4), block = h.status_block();
    // A successful open leaves its handle in `out`, which the next one overwrites, so it is closed
    // in between.
    auto open_with = [&](uint32_t attributes) {
        return h.call(k_nt_create_file, {out, k_read, attributes, block, 0, 0, 0, k_open, 0}).eax;
    };
    // Length counts the characters; what follows is not read.
    EXPECT_EQ(open_with(counted_string("U:\\named.txtXYZ", 12, 16)), 0u);
    close_handle(guest_u32(out));
    // Length 0: read in place up to the first zero, never past MaximumLength.
    EXPECT_EQ(open_with(counted_string(std::string("U:\\named.txt\0XYZ", 16), 0, 16)), 0u);
    close_handle(guest_u32(out));
    // There is no zero within the 12 bytes, so it is MaximumLength that ends the name. With a
    // MaximumLength of 0 the name is empty and the path is not found.
    EXPECT_EQ(open_with(counted_string("U:\\named.txtXYZ", 0, 12)), 0u);
    close_handle(guest_u32(out));
    EXPECT_EQ(open_with(counted_string("U:\\named.txtXYZ", 0, 0)), k_status_object_path_not_found);
    // A zero among the counted characters ends the name.
    EXPECT_EQ(open_with(counted_string(std::string("U:\\named.txt\0XYZ", 16), 16, 16)), 0u);
    close_handle(guest_u32(out));
    // A name longer than the old 1,023-character buffers is taken whole.
    const std::string long_name = "U:\\" + std::string(1200, 'n') + ".txt";
    // 3 + 1,200 + 4 makes 1,207 characters, which still fits the 16-bit length fields. The last
    // component has 1,204 of them, far above the 255 bytes that host file systems commonly allow
    // for one name.
    EXPECT_EQ(open_with(counted_string(long_name, uint16_t(long_name.size()), uint16_t(long_name.size()))),
              k_status_unsuccessful)
        << "the host refuses a component that long";
    ::testing::internal::GetCapturedStderr();
    fs::remove(user_file("named.txt"));
}

// Threads open, read and close files of their own at once (the opens run
// without the guest lock): every read finds its own file's bytes.
TEST(Files, PathsAreConvertedPerCallOnManyThreads) {
    // Each file holds its own name as its contents, so a path mixed up between threads shows as
    // wrong bytes and not just as a failed open.
    kernel_harness& h = kernel_harness::get();
    constexpr int k_threads = 6, k_rounds = 60;
    // The guest memory of one thread. It is all allocated before the threads start, so they share
    // no buffer and do not allocate while running.
    struct per_thread {
        uint32_t stack, out, block, attributes, buffer;
        std::string expect;
    };
    std::vector<per_thread> t(k_threads);
    for (int i = 0; i < k_threads; i++) {
        const std::string name = "thread" + std::to_string(i) + "_file.txt";
        put_host_file(user_file("Threads/" + name), name);
        // The stack grows down, so its pointer starts near the top of the block, 16 bytes below
        // the end. The guest path says THREADS where the host folder is Threads, so the lookup
        // must also ignore case.
        t[i] = {h.alloc(0x4000, 16) + 0x3FF0,
                h.alloc(4),
                h.alloc(8),
                h.object_attributes("U:\\THREADS\\" + name),
                h.alloc(64),
                name};
    }
    ::testing::internal::CaptureStderr();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; i++) {
        threads.emplace_back([&, i] {
            // Each thread needs a guest stack of its own before its first call; on a shared one
            // the calls would overwrite each other's arguments.
            g_esp = t[i].stack;
            for (int round = 0; round < k_rounds; round++) {
                // A failed open is skipped without being counted, so it still shows as a shortfall
                // in the total.
                if (h.call(k_nt_open_file, {t[i].out, k_read, t[i].attributes, t[i].block, 0, 0}).eax != 0) continue;
                const uint32_t handle = guest_u32(t[i].out);
                const uint32_t length = uint32_t(t[i].expect.size());
                // A null offset pointer reads at the position, which is 0 in a file just opened.
                if (h.call(k_nt_read_file, {handle, 0, 0, 0, t[i].block, t[i].buffer, length, 0}).eax == 0 &&
                    guest_bytes(t[i].buffer, length) == t[i].expect)
                    good++;
                h.call(k_nt_close, {handle});
            }
        });
    }
    for (auto& th : threads) th.join();
    ::testing::internal::GetCapturedStderr();
    // 6 threads of 60 rounds must give 360 good reads.
    EXPECT_EQ(good.load(), k_threads * k_rounds);
    fs::remove_all(user_file("Threads"));
}

// A close on another thread while reads run: each read finishes on the
// object it started with or finds no handle; none reaches a freed object.
TEST(Files, ACloseRacingReadsNeverFreesWhatAReadUses) {
    kernel_harness& h = kernel_harness::get();
    put_host_file(user_file("race.bin"), std::string(8192, 'r'));
    ::testing::internal::CaptureStderr();
    // Everything the reader uses is allocated before it starts, so the two threads do not allocate
    // at once.
    const uint32_t buffer = h.alloc(8192), block = h.alloc(8), at_zero = h.alloc(8);
    const uint32_t stack = h.alloc(0x4000, 16) + 0x3FF0;
    // Starts at 0 and is not cleared after a close, so the reader also tries handles that are not
    // open. That is meant: such reads must end with the invalid handle status.
    std::atomic<uint32_t> handle{0};
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        g_esp = stack;
        while (!stop.load()) {
            const uint32_t status = h.call(k_nt_read_file, {handle.load(), 0, 0, 0, block, buffer, 8192, at_zero}).eax;
            // The file is as long as the read and the offset is 0, so a read that finds the object
            // succeeds in full. Any status but these two means it met an object in a half-closed
            // state. The thread counts them, and the test checks the count after the join.
            if (status != 0 && status != k_status_invalid_handle) odd++;
        }
    });
    for (int i = 0; i < 300; i++) {
        const opened o = open_console("U:\\race.bin", k_open, 0, k_read);
        handle = o.handle;
        // Gives the reader a chance to be inside a read when the close comes.
        std::this_thread::yield();
        close_handle(o.handle);
    }
    stop = true;
    // Joined before the capture ends and the file is removed, so that no read is running at that
    // point.
    reader.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(odd.load(), 0);
    fs::remove(user_file("race.bin"));
}

TEST(Files, DeleteFlushAndControls) {
    kernel_harness& h = kernel_harness::get();
    fs::create_directories(user_file("EmptyFolder"));
    put_host_file(user_file("Full/x.txt"), "x");
    ::testing::internal::CaptureStderr();
    // An empty folder can be deleted, and the lower-case name must find EmptyFolder on the host.
    EXPECT_EQ(h.call(k_nt_delete_file, {h.object_attributes("U:\\emptyfolder")}).eax, 0u);
    EXPECT_FALSE(fs::exists(user_file("EmptyFolder")));
    EXPECT_EQ(h.call(k_nt_delete_file, {h.object_attributes("U:\\missing.txt")}).eax, k_status_name_not_found);
    // A folder with something in it is refused and must stay whole: x.txt is opened from it below.
    EXPECT_EQ(h.call(k_nt_delete_file, {h.object_attributes("U:\\Full")}).eax, k_status_name_not_found);
    // Going up from the root of the drive would leave it, so the path itself is refused.
    EXPECT_EQ(h.call(k_nt_delete_file, {h.object_attributes("U:\\..\\x")}).eax, k_status_object_path_syntax_bad);
    EXPECT_EQ(h.call(k_nt_delete_file, {0}).eax, k_status_object_path_not_found);

    const opened o = open_console("U:\\Full\\x.txt", k_open);
    uint32_t block = h.status_block();
    // The flush. It must also report through the status block, with status 0 and a count of 0.
    EXPECT_EQ(h.call(198, {o.handle, block}).eax, 0u);
    EXPECT_EQ(guest_u32(block), 0u);
    EXPECT_EQ(guest_u32(block + 4), 0u);

    // Drive geometry: any handle; a short buffer is too small.
    const uint32_t out = h.alloc(32);
    block = h.status_block();
    // The geometry record takes 24 bytes, so 16 are too few, and the refusal is written to the
    // status block as well.
    EXPECT_EQ(h.call(k_nt_ioctl, {o.handle, 0, 0, 0, block, 0x70000, 0, 0, out, 16}).eax, k_status_buffer_too_small);
    EXPECT_EQ(guest_u32(block), k_status_buffer_too_small);
    EXPECT_EQ(h.call(k_nt_ioctl, {0, 0, 0, 0, block, 0x70000, 0, 0, out, 24}).eax, 0u);
    // Cylinders, then from offset 8 the media type, tracks per cylinder, sectors per track and
    // bytes per sector. 1216 * 255 * 63 * 512 gives a disk of 10,001,940,480 bytes.
    EXPECT_EQ(guest_u32(out), 1216u);
    EXPECT_EQ(guest_u32(out + 8), 11u);
    EXPECT_EQ(guest_u32(out + 12), 255u);
    EXPECT_EQ(guest_u32(out + 16), 63u);
    EXPECT_EQ(guest_u32(out + 20), 512u);
    EXPECT_EQ(guest_u32(block + 4), 24u);
    // Partition information: the image's notional length, or a file's size.
    const opened part = open_console("\\Device\\Harddisk0\\Partition1", k_open);
    EXPECT_EQ(h.call(k_nt_ioctl, {part.handle, 0, 0, 0, block, 0x74004, 0, 0, out, 32}).eax, 0u);
    // The length is a 64-bit value at offset 8, compared in two halves. 2,359,820,288 fits in 32
    // bits, so the high half is 0.
    EXPECT_EQ(guest_u32(out + 8), uint32_t(2359820288ull));
    EXPECT_EQ(guest_u32(out + 12), uint32_t(2359820288ull >> 32));
    EXPECT_EQ(guest_u32(out + 20), 1u);
    // Four one-byte fields compared as one little-endian word: 06, 01, 01, 00 in memory order.
    EXPECT_EQ(guest_u32(out + 24), 0x00010106u);
    // The same control on an ordinary file gives its size, which is 1 for the "x" written above.
    EXPECT_EQ(h.call(k_nt_ioctl, {o.handle, 0, 0, 0, block, 0x74004, 0, 0, out, 32}).eax, 0u);
    EXPECT_EQ(guest_u32(out + 8), 1u);
    // An unknown control code is refused, not quietly accepted, and both kinds of control call
    // name the code in the log lines checked below.
    EXPECT_EQ(h.call(k_nt_ioctl, {o.handle, 0, 0, 0, block, 0x12345, 0, 0, out, 32}).eax, k_status_not_supported);
    EXPECT_EQ(h.call(200, {o.handle, 0, 0, 0, block, 0x9000, 0, 0, 0, 0}).eax, k_status_not_supported);
    EXPECT_EQ(guest_u32(block), k_status_not_supported);
    close_handle(part.handle);
    close_handle(o.handle);

    // Call 35 reads back what call 37 sets. The value belongs to the process, so the starting 16
    // is put back for the tests that follow.
    EXPECT_EQ(h.call(35, {}).eax, 16u);
    EXPECT_EQ(h.call(37, {64}).eax, 0u);
    EXPECT_EQ(h.call(35, {}).eax, 64u);
    h.call(37, {16});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  [FILE] partition length 2359820288 bytes\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  [FILE] NtDeviceIoControlFile(0x12345) - unhandled\n"), std::string::npos);
    EXPECT_NE(err.find("  [FILE] NtFsControlFile(0x9000) - stub\n"), std::string::npos);
    fs::remove_all(user_file("Full"));
}

// The paths the hook was given, in order of opening.
std::vector<std::string> s_hooked;
// Copies the path into a string, so the list does not depend on the pointer after the hook
// returns.
int record_open(const char* path) {
    s_hooked.push_back(path);
    return 1;
}

TEST(Files, TheOpenHookSeesEverySuccessfulOpen) {
    kernel_harness& h = kernel_harness::get();
    put_host_file(user_file("Hooked/a.adx"), "a");
    xbox_set_file_open_hook(record_open);
    s_hooked.clear();
    ::testing::internal::CaptureStderr();
    const opened file = open_console("u:\\HOOKED\\a.adx", k_open);
    const opened folder = open_folder("U:\\Hooked");
    // This open fails, so its path must be absent from the list, though it still gets a log line.
    open_console("U:\\Hooked\\missing.adx", k_open);
    // NtOpenFile and IoCreateFile open through the same road.
    const uint32_t out = h.alloc(4), block = h.status_block();
    EXPECT_EQ(h.call(k_nt_open_file, {out, k_read, h.object_attributes("U:\\Hooked\\a.adx"), block, 0, 0}).eax, 0u);
    close_handle(guest_u32(out));
    // Call 66 takes one argument more than the create call, and its open must reach the hook in
    // the same way.
    EXPECT_EQ(h.call(66, {out, k_read, h.object_attributes("U:\\Hooked\\a.adx"), block, 0, 0, 0, k_open, 0, 0}).eax,
              0u);
    close_handle(guest_u32(out));
    const std::string err = ::testing::internal::GetCapturedStderr();
    xbox_set_file_open_hook(nullptr);
    // The hook gets the path as the guest spelled it, drive letter and case included, and not the
    // host path it was resolved to.
    EXPECT_EQ(s_hooked,
              (std::vector<std::string>{"u:\\HOOKED\\a.adx", "U:\\Hooked", "U:\\Hooked\\a.adx", "U:\\Hooked\\a.adx"}));
    // The log line shows both spellings, the guest's HOOKED and the host's Hooked. It is compared
    // up to the handle, whose value is not fixed.
    const std::string opened_line =
        "  [FILE] open u:\\HOOKED\\a.adx -> " + user_file("Hooked/a.adx").string() + " (handle=";
    EXPECT_NE(err.find(opened_line), std::string::npos) << err;
    // errno 2 is ENOENT, and it comes out as status 0xC0000034; disp=1 is the k_open passed above.
    EXPECT_NE(err.find("  [FILE] open U:\\Hooked\\missing.adx -> " + user_file("Hooked/missing.adx").string() +
                       " FAILED errno=2 opts=0x0 disp=1 -> 0xC0000034\n"),
              std::string::npos)
        << err;
    close_handle(file.handle);
    close_handle(folder.handle);
    fs::remove_all(user_file("Hooked"));
}

}  // namespace
