// Pages the game protected itself (MmSetAddressProtect read-only or
// no-access) handed to the exports that write or read guest memory from
// host code: each fails as the console's kernel does, or skips the store
// where the export has no status, and touches nothing; no export takes the
// host down. Beside them, the protection the kernel answers back, a
// virtual-memory block that keeps to its own pages, and device objects
// that go back to the heap.
#include "core/guest_cpu.h"
#include "core/guest_memory.h"
#include "core/guest_space.h"
#include "kernel/dispatcher.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_heap.h"
#include "kernel/interrupts.h"
#include "kernel/kernel_timer.h"
#include "kernel/memory_exports.h"
#include "kernel/status.h"
#include "platform/memory.h"
#include "tests/kernel/harness.h"
#include "tests/kernel/heap_model.h"
#include "tests/kernel/kthreads.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace kt;

// The eax expected wherever an export reports the refused page as a status; rows for exports that
// report nothing list their ordinary result instead.
constexpr uint32_t k_av = k_status_access_violation;
// Numbers by which the harness picks an export. The bare numbers passed to call further down are
// the same kind, and in the table the name of the row says which export is meant.
constexpr uint32_t k_protect = 182, k_query_protect = 179;
// Modifier bits, or'ed onto a base protection. Only QueryAnswersWhatWasSet uses them, where they
// must come back along with the base value.
constexpr uint32_t k_no_cache = 0x200, k_write_combine = 0x400;
constexpr uint32_t k_page = 4096;

kernel_harness& harness() { return kernel_harness::get(); }

// The result of the call is dropped, so a test that depends on the protection being in place has
// to ask query_protect afterwards.
void protect(uint32_t address, uint32_t size, uint32_t code) { harness().call(k_protect, {address, size, code}); }
uint32_t query_protect(uint32_t address) { return harness().call(k_query_protect, {address}).eax; }

// {u16 Length, u16 MaximumLength, u32 Buffer} in the scratch region.
uint32_t counted(uint32_t buffer, uint16_t length, uint16_t maximum) {
    // The record lies in scratch memory, never on the page under test, so a case that passes the
    // page as buffer can fail on the text alone. Length leaves out the terminator and maximum has
    // room for it: "abc" is 3 and 4.
    const uint32_t s = harness().alloc(8, 4);
    recomp_host_store<uint16_t>(s, length);
    recomp_host_store<uint16_t>(s + 2, maximum);
    recomp_host_store<uint32_t>(s + 4, buffer);
    return s;
}
// The extra byte copies the terminator that c_str() guarantees, for exports that look for the end
// of the text themselves.
uint32_t text(const std::string& s) { return harness().bytes(s.c_str(), uint32_t(s.size() + 1)); }
uint32_t word(uint32_t value) {
    const uint32_t at = harness().alloc(4, 4);
    set_guest_u32(at, value);
    return at;
}

// One export handed the protected page: what it needs there (written while
// the page is still writable, over a marker that fills the rest), the call
// (its eax), and the eax expected with the page read-only and with it
// no-access.
struct page_case {
    const char* name;
    // May be empty; the loop tests it before calling. It has to run before the protection is set,
    // because it writes through the host pointer.
    std::function<void(uint32_t page)> prepare;
    // Runs while the page is protected, so it must not touch the page itself, only pass its
    // address on. Where one export is not enough to judge the case, it folds several results into
    // the one value returned.
    std::function<uint32_t(uint32_t page)> call;
    uint32_t read_only, no_access;
};

// One page serves all the rows. Each row runs twice, read-only and then no-access, and is judged
// on four things: the eax, the bytes of the page, the heap mark and the number of live handles.
TEST(ProtectedPages, ExportsFailOrSkipAndTouchNothing) {
    if (vlyn_test::ran_in_fresh_process()) return;  // pages protected, a crash ends only the child
    kernel_harness& h = harness();
    ::testing::internal::CaptureStderr();
    // Size and alignment are both a full page, so changing its protection cannot reach the shared
    // inputs allocated below.
    const uint32_t page = h.alloc(k_page, k_page);

    // What the rows share, outside the page.
    const uint32_t abc = text("abc");
    // Three 16-bit characters fill 6 of the 8 bytes, which is why the rows describe this text as
    // length 6, maximum 8.
    const uint32_t wide_abc = h.alloc(8, 4);
    for (int i = 0; i < 3; i++) recomp_host_store<uint16_t>(wide_abc + 2 * i, uint16_t('a' + i));
    const uint32_t fields = h.alloc(16, 4);
    // Eight 16-bit fields from year down to weekday: 2000-01-02, 03:04:05.006. They are valid, so
    // the conversion gets as far as storing its result on the page.
    const int16_t a_time[8] = {2000, 1, 2, 3, 4, 5, 6, 0};
    memcpy(guest_host(fields), a_time, sizeof a_time);
    const uint32_t time = h.alloc(8, 8);
    recomp_host_store<uint64_t>(time, 0x01BF53EB256D4000ull);  // 2000-01-01
    const uint32_t context = h.alloc(92, 4), rc4 = h.alloc(258, 4), key = text("key!");
    // Sets up the digest context and the RC4 state off the page, so XcSHAFinal and XcRC4Crypt get
    // good inputs and only their output meets the protection. Both are used again by the second
    // run of their rows without a reset, which is fine because no row compares digest or cipher
    // bytes.
    h.call(335, {context});
    h.call(338, {rc4, 4, key});
    // Left unset, so a wait on it can end only by its time-out.
    const uint32_t event = guest_object(h, k_dispatcher_notification_event, 0);
    // A zero time-out makes a wait return at once, so a row that found its event unset would fail
    // instead of hanging.
    const uint32_t poll = timeout_word(h, 0);
    const uint32_t free_word = h.alloc(4), spare = h.alloc(64, 4);

    // Being set, the event would satisfy a wait immediately, and a synchronisation event is
    // cleared by the wait it satisfies. That needs a store, so the waiting rows expect a failure
    // even on a page that can still be read.
    auto writes_event = [](uint32_t p) {
        recomp_host_store<uint8_t>(p, 1);  // a synchronisation event, set
        recomp_host_store<int32_t>(p + 4, 1);
    };

    // The last two values of a row are the eax for read-only and for no-access. They differ where
    // the export only reads the page, since a read-only page still serves a read. Where both are 0
    // the eax shows little, and the checks on page, heap and handles carry the row.
    const std::vector<page_case> cases = {
        // Run-time library: counted strings and times.
        {"RtlInitAnsiString: the record", nullptr,
         [&](uint32_t p) {
             return h.call(289, {p, abc}).eax;
         },
         0, 0},
        {"RtlInitUnicodeString: the record", nullptr,
         [&](uint32_t p) {
             return h.call(290, {p, wide_abc}).eax;
         },
         0, 0},
        {"RtlAnsiStringToUnicodeString: the buffer", nullptr,
         [&](uint32_t p) {
             // "abc" needs 8 bytes as 16-bit text with its terminator, well under the maximum of
             // 64, so a buffer that is too small cannot be the reason for the failure.
             return h.call(260, {counted(p, 0, 64), h.ansi_string("abc"), 0}).eax;
         },
         k_av, k_av},
        {"RtlAnsiStringToUnicodeString: the record it allocates for", nullptr,
         [&](uint32_t p) {
             // The last argument, 1, asks the export to allocate the buffer and store its address
             // in the record on the page. The heap check in the loop would catch a buffer taken
             // and then lost because the record could not be filled.
             return h.call(260, {p, h.ansi_string("abc"), 1}).eax;
         },
         k_av, k_status_invalid_parameter},
        {"RtlUnicodeStringToAnsiString: the buffer", nullptr,
         [&](uint32_t p) {
             return h.call(308, {counted(p, 0, 64), counted(wide_abc, 6, 8), 0}).eax;
         },
         k_av, k_av},
        {"RtlTimeFieldsToTime: the time", nullptr,
         [&](uint32_t p) {
             return h.call(304, {fields, p}).eax;
         },
         0, 0},
        {"RtlTimeToTimeFields: the fields", nullptr,
         [&](uint32_t p) {
             return h.call(305, {time, p}).eax;
         },
         0, 0},
        {"RtlEqualString: a text on the page", [](uint32_t p) { memcpy(guest_host(p), "abc", 4); },
         [&](uint32_t p) {
             // The export only reads here: on the read-only page the texts compare equal and give
             // 1, on the no-access page the comparison answers 0, not equal.
             return h.call(279, {counted(p, 3, 4), h.ansi_string("abc"), 0}).eax;
         },
         1, 0},
        {"RtlUnwind: the exception record", nullptr,
         [&](uint32_t p) {
             // Preset to a value the export would not produce by chance, so the row can tell that
             // eax comes back as it was.
             g_eax = 0x77;
             return h.call(312, {0xFFFFFFFF, 0, p, 0}).eax;
         },
         0x77, 0x77},
        // Cryptographic contexts, digests and data.
        {"XcSHAInit: the context", nullptr, [&](uint32_t p) { return h.call(335, {p}).eax; }, 0, 0},
        {"XcSHAUpdate: the context", nullptr,
         [&](uint32_t p) {
             return h.call(336, {p, abc, 3}).eax;
         },
         0, 0},
        {"XcSHAFinal: the digest", nullptr,
         [&](uint32_t p) {
             return h.call(337, {context, p}).eax;
         },
         0, 0},
        {"XcRC4Crypt: the data", nullptr,
         [&](uint32_t p) {
             return h.call(339, {rc4, 16, p}).eax;
         },
         0, 0},
        {"XcHMAC: the digest", nullptr,
         [&](uint32_t p) {
             return h.call(340, {key, 4, abc, 3, 0, 0, p}).eax;
         },
         0, 0},
        // Hardware and platform out-words.
        {"HalReadSMBusValue: the value", nullptr,
         [&](uint32_t p) {
             return h.call(45, {0x20, 3, 0, p}).eax;
         },
         k_av, k_av},
        {"ExQueryNonVolatileSetting: the value", nullptr,
         [&](uint32_t p) {
             return h.call(24, {5, 0, p, 8, 0}).eax;
         },
         k_av, k_av},
        {"ExQueryNonVolatileSetting: the result length", nullptr,
         [&](uint32_t p) {
             // The value itself goes to spare, which is writable and larger than the 8 bytes
             // offered, so only the result length can fail.
             return h.call(24, {5, 0, spare, 8, p}).eax;
         },
         k_av, k_av},
        {"AvSendTVEncoderOption: the result", nullptr,
         [&](uint32_t p) {
             return h.call(2, {0, 1, 0, p}).eax;
         },
         0, 0},
        {"HalReadSMCTrayState: both words", nullptr,
         [&](uint32_t p) {
             return h.call(9, {p, p + 4}).eax;
         },
         0, 0},
        {"HalReadWritePCISpace: the buffer read into", nullptr,
         [&](uint32_t p) {
             return h.call(46, {0, 0, 0, p, 16, 0}).eax;
         },
         0, 0},
        {"NtSetSystemTime: the previous time", nullptr,
         [&](uint32_t p) {
             return h.call(228, {0, p}).eax;
         },
         0, 0},
        // Threads, time, waits.
        {"PsCreateSystemThreadEx: the handle", nullptr,
         [&](uint32_t p) {
             return h.call(k_create_thread, {p, 0, 0, 0, 0, 0, 0, 0, 0, 0}).eax;
         },
         k_av, k_av},
        {"NtSuspendThread: the count before", nullptr,
         [&](uint32_t p) {
             // Handle 0 is passed as well, yet the row expects the access violation: the fault on
             // the out-word is what has to be reported.
             return h.call(k_nt_suspend, {0, p}).eax;
         },
         k_av, k_av},
        {"NtResumeThread: the count before", nullptr,
         [&](uint32_t p) {
             return h.call(k_nt_resume, {0, p}).eax;
         },
         k_av, k_av},
        {"KeQuerySystemTime: the time", nullptr, [&](uint32_t p) { return h.call(128, {p}).eax; }, k_av, k_av},
        {"KeDelayExecutionThread: the interval on the page", [](uint32_t p) { recomp_host_store<int64_t>(p, -k_ms); },
         [&](uint32_t p) {
             // A negative interval counts from now, so with the page readable the call really
             // delays for that short time and returns 0. When the interval cannot be read the call
             // fails.
             return h.call(k_delay, {0, 0, p}).eax;
         },
         0, k_av},
        {"KeSetEvent: a guest event on the page", writes_event,
         [&](uint32_t p) {
             return h.call(k_set_event, {p, 0, 0}).eax;
         },
         k_av, k_av},
        {"KeWaitForSingleObject: a guest event on the page", writes_event,
         [&](uint32_t p) {
             return h.call(k_wait_single, {p, 0, 0, 0, poll}).eax;
         },
         k_av, k_av},
        {"KeWaitForSingleObject: the time-out on the page", [](uint32_t p) { recomp_host_store<int64_t>(p, 0); },
         [&](uint32_t p) {
             // The event is unset and the time-out on the page is 0: readable, that gives a
             // time-out at once; unreadable, the call fails.
             return h.call(k_wait_single, {event, 0, 0, 0, p}).eax;
         },
         k_status_timeout, k_av},
        {"KeWaitForMultipleObjects: a guest event on the page", writes_event,
         [&](uint32_t p) {
             // The array of object pointers sits in scratch memory and only the event it points to
             // is on the page, so the failure comes from the object and not from reading the
             // array.
             return h.call(k_wait_multiple, {1, word(p), 1, 0, 0, 0, poll, 0}).eax;
         },
         k_av, k_av},
        // Handles and objects.
        {"NtCreateEvent: the handle", nullptr,
         [&](uint32_t p) {
             return h.call(k_nt_create_event, {p, 0, 0, 0}).eax;
         },
         k_av, k_av},
        {"NtSetEvent: the state before", nullptr,
         [&](uint32_t p) {
             const uint32_t e = nt_event(h, 0, 0);
             const uint32_t r = h.call(k_nt_set_event, {e, p}).eax;
             // The source event has to be closed here, or the loop would count it as a handle left
             // behind by the export.
             h.call(k_nt_close, {e});
             return r;
         },
         k_av, k_av},
        {"NtDuplicateObject: the copy's handle", nullptr,
         [&](uint32_t p) {
             const uint32_t source = nt_event(h, 0, 0);
             const uint32_t r = h.call(197, {source, p, 0}).eax;
             // With the source closed, the only handle that could still raise the count is a copy
             // whose number was never delivered.
             h.call(k_nt_close, {source});
             return r;
         },
         k_av, k_av},
        {"ObReferenceObjectByHandle: the object", nullptr,
         [&](uint32_t p) {
             return h.call(246, {k_guest_current_thread, 0, p}).eax;
         },
         k_av, k_av},
        {"ObReferenceObjectByName: the object", nullptr,
         [&](uint32_t p) {
             // No object has this name, so the lookup fails first and the result is the same
             // whatever the page allows.
             return h.call(247, {h.ansi_string("\\Device\\X"), 0, 0, 0, p}).eax;
         },
         k_status_name_not_found, k_status_name_not_found},
        // Interrupts, DPCs and timers the game initialises in its memory.
        {"KeInitializeInterrupt: the object", nullptr,
         [&](uint32_t p) {
             return h.call(k_init_interrupt, {p, 0x11004, 0, k_vector_usb, 0, 0, 0}).eax;
         },
         0, 0},
        {"KeConnectInterrupt: the object", [](uint32_t p) { recomp_host_store<uint32_t>(p + 8, k_vector_usb); },
         [&](uint32_t p) { return h.call(k_connect, {p}).eax | xbox_GetConnectedInterrupt(k_vector_usb); }, 0, 0},
        {"HalGetInterruptVector: the level", nullptr,
         [&](uint32_t p) {
             // The answer comes back in eax and the level goes to the page, so skipping the store
             // leaves the 5 intact in both runs.
             return h.call(44, {5, p}).eax;
         },
         5, 5},
        {"KeInitializeDpc: the object", nullptr,
         [&](uint32_t p) {
             return h.call(k_init_dpc, {p, 0x11004, 7}).eax;
         },
         0, 0},
        {"KeInsertQueueDpc: the object", [](uint32_t p) { recomp_host_store<uint32_t>(p + 12, 0x11004); },
         [&](uint32_t p) {
             // 0 means the DPC was not queued. Queueing would have to store the arguments 1 and 2
             // in the object, which neither protection allows.
             return h.call(k_insert_dpc, {p, 1, 2}).eax;
         },
         0, 0},
        {"KeSetTimer: the timer", [](uint32_t p) { recomp_host_store<uint8_t>(p, k_dispatcher_notification_timer); },
         [&](uint32_t p) {
             // The 64-bit due time is passed as two words, low then high; 0xFFFFFFFF is the sign
             // extension of a small negative, relative time.
             const uint32_t r = h.call(k_set_timer, {p, uint32_t(-k_ms), 0xFFFFFFFF, 0}).eax;
             // Cancelling answers non-zero for a timer that was queued, so the or'ed result is 0
             // only if the refused set left nothing armed.
             return r | h.call(k_cancel_timer, {p}).eax;
         },
         0, 0},
        // The I/O manager's out-words, records and texts.
        {"IoCreateDevice: the device word", nullptr,
         [&](uint32_t p) {
             return h.call(65, {0, 0, 0, 7, 0, p}).eax;
         },
         k_av, k_av},
        {"NtQuerySymbolicLinkObject: the target's buffer", nullptr,
         [&](uint32_t p) {
             return h.call(215, {0, counted(p, 0, 32), free_word}).eax;
         },
         k_av, k_av},
        {"NtOpenSymbolicLinkObject: the handle", nullptr,
         [&](uint32_t p) {
             return h.call(203, {p, 0}).eax;
         },
         0, 0},
        {"NtCreateDirectoryObject: the handle", nullptr,
         [&](uint32_t p) {
             return h.call(188, {p, 0}).eax;
         },
         0, 0},
        {"IoBuildDeviceIoControlRequest: the status block", nullptr,
         [&](uint32_t p) {
             return h.call(61, {0x70000, 0, 0, 0, 0, 0, 0, 0, p}).eax;
         },
         0, 0},
        {"IoInitializeIrp: the packet", nullptr,
         [&](uint32_t p) {
             return h.call(73, {p, 64, 1}).eax;
         },
         0, 0},
        {"IoCreateSymbolicLink: the name's text", [](uint32_t p) { memcpy(guest_host(p), "\\??\\Q:", 7); },
         [&](uint32_t p) {
             // The record is in scratch memory; only the 6 characters of the name, and the
             // terminator that makes 7, are on the page.
             const uint32_t name = counted(p, 6, 7);
             const uint32_t r = h.call(67, {name, h.ansi_string("\\Device\\CdRom0")}).eax;
             // The read-only run succeeds because the name is only read. The link must then be
             // removed so that it does not outlive the row.
             if (r == k_status_success) h.call(69, {name});
             return r;
         },
         k_status_success, k_av},
        // Memory exports.
        {"NtAllocateVirtualMemory: the base word", nullptr,
         [&](uint32_t p) {
             return h.call(184, {p, 0, word(4096), MEM_RESERVE | MEM_COMMIT, 4}).eax;
         },
         k_av, k_av},
        {"NtFreeVirtualMemory: the size word", nullptr,
         [&](uint32_t p) {
             return h.call(199, {word(spare), p, MEM_RELEASE}).eax;
         },
         k_av, k_av},
        {"NtQueryVirtualMemory: the record", nullptr,
         [&](uint32_t p) {
             return h.call(217, {0x01234567, p}).eax;
         },
         k_av, k_av},
        {"MmQueryStatistics: the record", nullptr, [&](uint32_t p) { return h.call(181, {p}).eax; }, k_av, k_av},
        {"MmClaimGpuInstanceMemory: the padding", nullptr,
         [&](uint32_t p) {
             // The address is still returned when the padding cannot be stored: 0x83FFB000 plus
             // the 0x5000 asked for is 0x84000000.
             return h.call(168, {0x5000, p}).eax;
         },
         0x83FFB000u, 0x83FFB000u},
        {"XeLoadSection: the reference count", nullptr, [&](uint32_t p) { return h.call(327, {p}).eax; }, k_av, k_av},
    };

    std::vector<uint8_t> before(k_page);
    for (const page_case& c : cases) {
        for (const uint32_t code : {uint32_t(PAGE_READONLY), uint32_t(PAGE_NOACCESS)}) {
            SCOPED_TRACE(std::string(c.name) + (code == PAGE_READONLY ? ", read-only" : ", no-access"));
            // Refilled for each run, so a stray store anywhere on the page shows up against the
            // marker. This relies on the previous run having made the page writable again.
            memset(guest_host(page), 0x5A, k_page);
            if (c.prepare) c.prepare(page);
            memcpy(before.data(), guest_host(page), k_page);
            // Taken after prepare and just before the call, so that a difference later can only
            // come from the call.
            const uint32_t heap = g_heap_next_for_check(), handles = xbox_guest_handles_live();
            protect(page, k_page, code);
            // Without this check, a protection that silently did not take would let the row test
            // an ordinary writable page.
            ASSERT_EQ(query_protect(page), code);
            const uint32_t eax = c.call(page);
            // Has to come before the comparison: reading a no-access page from the test would
            // crash it.
            protect(page, k_page, PAGE_READWRITE);
            EXPECT_EQ(eax, code == PAGE_READONLY ? c.read_only : c.no_access);
            EXPECT_EQ(memcmp(guest_host(page), before.data(), k_page), 0) << "the page was written";
            EXPECT_EQ(g_heap_next_for_check(), heap) << "a heap block was taken";
            EXPECT_EQ(xbox_guest_handles_live(), handles) << "a handle was left behind";
        }
    }
    ::testing::internal::GetCapturedStderr();
}

// The kernel timer thread meets a timer and its DPC that the game made
// read-only after arming them: the timer is not signalled, the routine is
// not run (its arguments could not be stored), and a line says so.
std::atomic<uint64_t> g_clock_ms{5000000};
// Time stands still until the test adds to the counter. The timer thread reads it while the test
// writes it, hence the atomic.
uint64_t test_clock() { return g_clock_ms.load(); }
std::atomic<int> g_protected_dpc_runs{0};
void protected_dpc() {
    g_protected_dpc_runs++;
    // 16 is the size of the four 4-byte arguments a DPC routine takes and removes from the stack.
    routine_return(0, 16);
}

TEST(ProtectedPages, TheTimerThreadSkipsAReadOnlyDpc) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the timer thread, its clock, protected pages
    constexpr uint32_t k_routine = 0x00011A00;
    kernel_harness& h = harness();
    // Set before the timer is armed, so the due time is worked out on the clock that the test
    // moves.
    xbox_kernel_timer_set_clock(test_clock);
    h.add_routine(k_routine, protected_dpc);
    const uint32_t page = h.alloc(k_page, k_page);
    // Timer and DPC share the page, so a single protect call makes both read-only.
    const uint32_t timer = page, dpc = page + 64;
    h.call(k_init_timer, {timer, 0});
    h.call(k_init_dpc, {dpc, k_routine, 0});
    // Due in 10 ms of test time. The 0 says the timer was not already set.
    ASSERT_EQ(h.call(k_set_timer, {timer, uint32_t(-10 * k_ms), 0xFFFFFFFF, dpc}).eax, 0u);
    // Must follow the arming, since KeSetTimer refuses a timer on a read-only page, as the table
    // above expects.
    protect(page, k_page, PAGE_READONLY);
    ::testing::internal::CaptureStderr();
    // 20 ms passes the 10 ms due time, so the timer is expired at the next look. Stderr is
    // captured before this, or the line could be printed too early to be seen.
    g_clock_ms += 20;
    const uint64_t start = xbox_kernel_timer_passes();
    // A pass may have been under way when the clock moved, so one more is not proof; three more
    // include passes that began after it. The loop gives up after 20000 sleeps of 250
    // microseconds, about 5 seconds.
    for (int i = 0; i < 20000 && xbox_kernel_timer_passes() < start + 3; i++) usleep(250);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_GE(xbox_kernel_timer_passes(), start + 3) << "the timer thread makes no passes";
    protect(page, k_page, PAGE_READWRITE);
    EXPECT_EQ(g_protected_dpc_runs.load(), 0);
    // Offset 4 is the signal state, the same field writes_event sets.
    EXPECT_EQ(recomp_host_load<int32_t>(timer + 4), 0) << "a read-only timer was signalled";
    char line[128];
    snprintf(line, sizeof line, "  [KERNEL] DPC 0x%08X is read-only guest memory now; routine 0x%08X not run\n", dpc,
             k_routine);
    EXPECT_NE(err.find(line), std::string::npos) << err;

    // Writable again, the same DPC runs.
    h.call(k_insert_dpc, {dpc, 1, 2});
    for (int i = 0; i < 20000 && g_protected_dpc_runs.load() == 0; i++) usleep(250);
    EXPECT_EQ(g_protected_dpc_runs.load(), 1);
    // Offset 20 holds the first argument, 1: the store that the read-only page ruled out has now
    // been made.
    EXPECT_EQ(guest_u32(dpc + 20), 1u);
}

// A virtual-memory block of part of a page takes the whole page: the pool
// block after it lies on a page of its own, and protecting the one leaves
// the other writable.
TEST(ProtectedPages, AVirtualMemoryBlockKeepsToItsOwnPages) {
    if (vlyn_test::ran_in_fresh_process()) return;  // pages protected
    kernel_harness& h = harness();
    ::testing::internal::CaptureStderr();
    // Both words are read and written by the call: a base of 0 leaves the choice of address to the
    // kernel, and the 100 is replaced by the size really taken.
    const uint32_t base_at = word(0), size_at = word(100);
    ASSERT_EQ(h.call(184, {base_at, 0, size_at, MEM_RESERVE | MEM_COMMIT, 4}).eax, k_status_success);
    const uint32_t block = guest_u32(base_at);
    EXPECT_EQ(block % k_page, 0u);
    EXPECT_EQ(guest_u32(size_at), k_page) << "the size reported is the whole page";
    // The heap's own record must agree with the size reported, because it decides where the next
    // block may go.
    EXPECT_EQ(xbox_HeapBlockSize(block), k_page);
    // Asked for straight after the block: if only 100 bytes had been taken, the 3996 left on the
    // page could hold these 32.
    const uint32_t pool = h.call(15, {32, 0x6C6F6F50}).eax;
    ASSERT_NE(pool, 0u);
    EXPECT_TRUE(pool >= block + k_page || pool + 32 <= block) << "the pool block shares the page";

    // Protection works on whole pages, so these 100 bytes make all 4096 read-only; a pool block on
    // the same page would be caught too.
    protect(block, 100, PAGE_READONLY);
    EXPECT_EQ(query_protect(block), uint32_t(PAGE_READONLY));
    EXPECT_EQ(query_protect(pool), uint32_t(PAGE_READWRITE));
    recomp_store32(pool, 0x12345678);  // the store that ran into a read-only page
    EXPECT_EQ(guest_u32(pool), 0x12345678u);
    protect(block, 100, PAGE_READWRITE);
    h.call(17, {pool});

    // Released, it says how much it held: the whole page.
    set_guest_u32(size_at, 0);
    EXPECT_EQ(h.call(199, {base_at, size_at, MEM_RELEASE}).eax, k_status_success);
    EXPECT_EQ(guest_u32(size_at), k_page);
    ::testing::internal::GetCapturedStderr();
}

// What MmQueryAddressProtect answers: what the kernel set for the page,
// with the modifiers the game asked for; read-write for other guest
// memory; no access outside every region; 0 for address 0. The host form
// answers the same for a guest page.
TEST(ProtectedPages, QueryAnswersWhatWasSet) {
    if (vlyn_test::ran_in_fresh_process()) return;  // pages protected
    kernel_harness& h = harness();
    const uint32_t page = h.alloc(k_page, k_page);
    struct row {
        uint32_t set, answered;
    };
    // The order matters: 0x77, which is no valid protection, follows an execute-read row, so the
    // read-write it answers cannot be a leftover. The last row leaves the page writable.
    for (const row r : {row{PAGE_READONLY, PAGE_READONLY},
                        {PAGE_NOACCESS, PAGE_NOACCESS},
                        {PAGE_READONLY | k_no_cache, PAGE_READONLY | k_no_cache},
                        {PAGE_READWRITE | k_write_combine, PAGE_READWRITE | k_write_combine},
                        {PAGE_EXECUTE_READ, PAGE_EXECUTE_READ},
                        {0x77, PAGE_READWRITE},
                        {PAGE_READWRITE, PAGE_READWRITE}}) {
        SCOPED_TRACE(r.set);
        protect(page, k_page, r.set);
        EXPECT_EQ(query_protect(page), r.answered);
        // The first and last byte of the page give the same answer, and the byte after them
        // belongs to a page that was not changed.
        EXPECT_EQ(query_protect(page + k_page - 1), r.answered);
        EXPECT_EQ(xbox_MmQueryAddressProtect(guest_host(page)), r.answered);
        EXPECT_EQ(query_protect(page + k_page), uint32_t(PAGE_READWRITE)) << "the next page";
    }
    EXPECT_EQ(query_protect(0), 0u);
    EXPECT_EQ(query_protect(0x00100000), uint32_t(PAGE_READWRITE));
    EXPECT_EQ(query_protect(k_guest_contiguous + 0x1000), uint32_t(PAGE_READWRITE));
    EXPECT_EQ(query_protect(0xFFFFFFFF), uint32_t(PAGE_NOACCESS));
    // The pointer is only asked about, never read through.
    EXPECT_EQ(xbox_MmQueryAddressProtect(guest_host(0xFFFFFFFF)), uint32_t(PAGE_NOACCESS));
    int host_word = 0;
    EXPECT_EQ(xbox_MmQueryAddressProtect(&host_word), uint32_t(PAGE_READWRITE)) << "host memory";
}

// Device objects go back to the heap when deleted, once: a second delete
// of the same object, or an address no IoCreateDevice gave, frees nothing.
TEST(ProtectedPages, DeletedDevicesGoBackToTheHeapOnce) {
    if (vlyn_test::ran_in_fresh_process()) return;  // addresses as a fresh heap gives them
    kernel_harness& h = harness();
    const uint32_t out = word(0);
    // The heap mark and the list of blocks are taken together: a leak can show as a higher mark
    // or, with the mark unchanged, as a different list.
    const uint32_t next = g_heap_next_for_check();
    const std::vector<heap_row_view> rows = heap_rows();
    for (int i = 0; i < 1000; i++) {
        // The second argument runs through 0, 16 and so on up to 96, so blocks of seven sizes are
        // taken and given back, not one block reused each time.
        ASSERT_EQ(h.call(65, {0, uint32_t(i % 7) * 16, 0, 7, 0, out}).eax, k_status_success);
        ASSERT_EQ(h.call(68, {guest_u32(out)}).eax, 0u);
    }
    EXPECT_EQ(g_heap_next_for_check(), next);
    EXPECT_TRUE(same_rows(heap_rows(), rows));

    ASSERT_EQ(h.call(65, {0, 0, 0, 7, 0, out}).eax, k_status_success);
    const uint32_t device = guest_u32(out);
    h.call(68, {device});
    const uint32_t pool = h.call(15, {56, 0x6C6F6F50}).eax;
    // The rest of the test depends on this: the old device address now belongs to a live pool
    // block, so a second delete that freed by address alone would destroy it.
    ASSERT_EQ(pool, device) << "the pool block takes the device's place";
    const uint32_t size = xbox_HeapBlockSize(pool);
    ASSERT_GE(size, 56u);
    h.call(68, {device});
    EXPECT_EQ(xbox_HeapBlockSize(pool), size) << "the second delete freed the pool block";
    // An address inside a live block, then one that has nothing to do with it: neither came from
    // IoCreateDevice, so both must be ignored.
    h.call(68, {pool + 16});
    h.call(68, {0x12345678});
    EXPECT_EQ(xbox_HeapBlockSize(pool), size);
    h.call(17, {pool});
    // Back at the mark from the start, which also shows that the refused deletes did not stop the
    // pool block from being freed.
    EXPECT_EQ(g_heap_next_for_check(), next);
}

}  // namespace
