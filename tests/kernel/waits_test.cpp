// Waits on guest dispatcher objects and on handles, alone and together,
// with their statuses; the events', semaphores' and mutants' previous
// states; APC delivery; and APCs and alerts racing the signals that end
// alertable waits.
#include "host/clock.h"
#include "kernel/apcs.h"
#include "kernel/dispatcher.h"
#include "kernel/guest_calls.h"
#include "kernel/guest_handles.h"
#include "tests/kernel/kthreads.h"
#include "tests/support/child.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using namespace kt;

// Runs guest kernel calls through one shared harness and checks their returned status, the
// previous state they hand back and the state they leave in the object. Objects come in two forms,
// dispatcher headers laid out in guest memory and handles, and several tests put both through the
// same wait. The tests start from a reset scratch area, build their objects and time-outs there as
// guest addresses, then make the calls. Guest routines registered with the harness report back
// through file-level atomics, which the tests reset before use where they accumulate. The last
// test adds a second guest thread that answers each signal through a semaphore, so signaller and
// waiter move in step.
constexpr uint32_t k_apc_routine = 0x00011600, k_completion = 0x00011640, k_io_apc = 0x00011680,
                   k_event_waiter = 0x000116C0, k_alert_waiter = 0x00011700;
// These are the NT wait types, where waiting for all is 0 and waiting for any is 1. That is the
// reverse of a Win32 style "wait all" flag, so pass the names rather than a boolean.
constexpr uint32_t k_any = 1, k_all = 0;

// The first byte of a dispatcher header is its type and the signed word at offset 4 its signal
// state. Both helpers read guest memory directly, so looking never takes the object.
uint8_t type_of(uint32_t object) { return guest_u8(object); }
int32_t state_of(uint32_t object) { return int32_t(guest_u32(object + 4)); }

TEST(GuestWaits, OneGuestObject) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    // A time-out is passed by guest address. A stored value of 0 makes the wait a poll, whereas a
    // null address, used in later tests, means waiting without limit.
    const uint32_t now = timeout_word(h, 0);
    const uint32_t cleared = guest_object(h, k_dispatcher_synchronization_event, 0);
    EXPECT_EQ(h.call(k_wait_single, {cleared, 0, 0, 0, now}).eax, 0x102u) << "a poll times out at once";
    const uint32_t sync = guest_object(h, k_dispatcher_synchronization_event, 1);
    EXPECT_EQ(h.call(k_wait_single, {sync, 0, 0, 0, now}).eax, 0u);
    EXPECT_EQ(state_of(sync), 0) << "a synchronisation event is taken";
    const uint32_t notification = guest_object(h, k_dispatcher_notification_event, 1);
    EXPECT_EQ(h.call(k_wait_single, {notification, 0, 0, 0, now}).eax, 0u);
    EXPECT_EQ(state_of(notification), 1) << "a notification event stays set";
    const uint32_t sync_timer = guest_object(h, k_dispatcher_synchronization_timer, 1);
    EXPECT_EQ(h.call(k_wait_single, {sync_timer, 0, 0, 0, now}).eax, 0u);
    EXPECT_EQ(state_of(sync_timer), 0);

    // Signalling: the previous state back, every waiter woken.
    EXPECT_EQ(h.call(k_set_event, {cleared, 1, 0}).eax, 0u);
    // Nobody waits between the two calls, so the first one's signal is still there and comes back
    // as 1. Setting an event twice leaves it at 1 and does not count up.
    EXPECT_EQ(h.call(k_set_event, {cleared, 1, 0}).eax, 1u);
    EXPECT_EQ(type_of(cleared), k_dispatcher_synchronization_event);

    // Only guest RAM and the contiguous window hold objects.
    for (uint32_t bad : {0u, 0xBEEF0001u, 0x90000000u, 0xFD000000u, 0xFFFFFFF0u}) {
        EXPECT_EQ(h.call(k_wait_single, {bad, 0, 0, 0, now}).eax, 0xC0000008u) << std::hex << bad;
        // The call normally returns the previous state, so for a bad address the status takes the
        // place of that 0 or 1.
        EXPECT_EQ(h.call(k_set_event, {bad, 0, 0}).eax, 0xC0000008u) << std::hex << bad;
    }
    // The header is written by hand because this address lies outside the scratch area: type at
    // offset 0, state at offset 4. The set then returns the old state 0, and the poll succeeds
    // only if both calls reached the same memory.
    const uint32_t contiguous = 0x80100000;
    recomp_host_store<uint32_t>(contiguous, k_dispatcher_notification_event);
    recomp_host_store<int32_t>(contiguous + 4, 0);
    EXPECT_EQ(h.call(k_set_event, {contiguous, 0, 0}).eax, 0u);
    EXPECT_EQ(h.call(k_wait_single, {contiguous, 0, 0, 0, now}).eax, 0u);
    EXPECT_EQ(h.call(k_wait_single, {sync, 0, 0, 0, 0x90000000}).eax, 0xC0000005u) << "an unreadable time-out";
}

TEST(GuestWaits, TimeOutsRelativeAndAbsolute) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t cleared = guest_object(h, k_dispatcher_synchronization_event, 0);
    // Both objects start cleared and nobody sets them, so each wait below can end only by its
    // time-out.
    const uint32_t host = nt_event(h, 1, 0);
    struct timeout_case {
        const char* what;
        bool absolute;
        // Counted in units of 100 ns. By the NT convention a negative value is relative to now and
        // a positive one is an absolute system time.
        int64_t value;  // relative, or from the system time at the wait
        uint64_t at_least_ms;
    };
    // The absolute deadline is worked out before the stopwatch starts, so part of its 40 ms may
    // already be gone when measuring begins; its bound is therefore 30. The past deadline must
    // time out too, but has no least duration.
    const std::vector<timeout_case> cases = {
        {"relative 40 ms", false, -40 * k_ms, 40},
        {"absolute 40 ms ahead", true, 40 * k_ms, 30},
        {"absolute, already past", true, -40 * k_ms, 0},
    };
    // Guest objects and handles count a time-out the same way: a future
    // absolute time is waited for.
    for (const timeout_case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t object : {cleared, host}) {
            // Worked out afresh for each object. A deadline shared by both would already have
            // passed when the second wait began, and that wait would no longer test a future time.
            const int64_t value = c.absolute ? int64_t(xbox_system_time_100ns()) + c.value : c.value;
            const uint32_t word = timeout_word(h, value);
            const uint64_t start = host_monotonic_ns();
            EXPECT_EQ(h.call(k_wait_single, {object, 0, 0, 0, word}).eax, 0x102u);
            // Only a lower bound is checked, since a busy machine may wake the waiter late. The
            // division rounds down, so 39.9 ms counts as 39 and fails a bound of 40.
            EXPECT_GE((host_monotonic_ns() - start) / 1000000, c.at_least_ms) << std::hex << object;
        }
    }
    h.call(k_nt_close, {host});
}

// A wait set: entries by kind, each signalled or not.
enum entry_kind { guest_sync, guest_notification, host_auto, host_semaphore, not_an_object, closed_handle };
struct entry {
    entry_kind kind;
    // Entries that are no object must be listed as false, because still_signalled reports false
    // for them. For a closed handle the flag is ignored.
    bool signalled;
};
struct wait_case {
    const char* what;
    uint32_t wait_type;
    std::vector<entry> entries;
    uint32_t status;
    // May be shorter than the entries or empty; an entry without a value counts as not taken.
    std::vector<bool> taken;  // per entry, when the wait is satisfied
};

// Gives the one 32-bit value that goes into the wait array, a guest address or a handle depending
// on the kind. The caller closes the handles that are still open.
uint32_t make_entry(kernel_harness& h, const entry& e) {
    switch (e.kind) {
    case guest_sync: return guest_object(h, k_dispatcher_synchronization_event, e.signalled);
    case guest_notification: return guest_object(h, k_dispatcher_notification_event, e.signalled);
    case host_auto: return nt_event(h, 1, e.signalled);
    case host_semaphore: {
        const uint32_t out = h.alloc(4);
        // The maximum of 4 leaves room for still_signalled to release the unit its poll took.
        h.call(k_nt_create_semaphore, {out, 0, e.signalled ? 1u : 0u, 4});
        return guest_u32(out);
    }
    case not_an_object: return 0xBEEF0001;
    case closed_handle: {
        // The event is created signalled and then closed, so the value was once a real handle and
        // only the closing can make a wait on it fail.
        const uint32_t handle = nt_event(h, 0, 1);
        h.call(k_nt_close, {handle});
        return handle;
    }
    }
    return 0;
}

// Whether an entry is still signalled, looked at without taking it.
bool still_signalled(kernel_harness& h, const entry& e, uint32_t v) {
    if (e.kind == guest_sync || e.kind == guest_notification) return state_of(v) != 0;
    if (e.kind != host_auto && e.kind != host_semaphore) return false;
    // A handle has no state word to read, so the look is a zero time-out wait. That wait takes the
    // event or one semaphore unit, which is why a successful look must be undone before returning.
    const uint32_t r = h.call(k_nt_wait, {v, 0, timeout_word(h, 0)}).eax;
    // Put back what the look took.
    if (r == 0 && e.kind == host_auto) h.call(k_nt_set_event, {v, 0});
    if (r == 0 && e.kind == host_semaphore) h.call(k_nt_release_semaphore, {v, 1, 0});
    return r == 0;
}

TEST(GuestWaits, WaitAnyAndWaitAllOverGuestObjectsAndHandles) {
    kernel_harness& h = kernel_harness::get();
    // For a wait on any, the status is the index of the entry that ended it, so 1 means the
    // second. A wait on all is all or nothing: with a signalled guest event, a cleared handle and
    // a semaphore at 1, the result is 0x102 and both the event and the semaphore must keep their
    // signals. Failing waits must leave the other entries untouched as well.
    const std::vector<wait_case> cases = {
        {"any: guest, the second signalled", k_any, {{guest_sync, false}, {guest_sync, true}}, 1, {false, true}},
        {"any: handles, the second signalled", k_any, {{host_auto, false}, {host_auto, true}}, 1, {false, true}},
        {"any: mixed, the handle signalled", k_any, {{guest_sync, false}, {host_semaphore, true}}, 1, {false, true}},
        {"any: mixed, the lowest wins", k_any, {{host_auto, true}, {guest_sync, true}}, 0, {true, false}},
        {"any: none signalled", k_any, {{guest_sync, false}, {host_auto, false}}, 0x102, {}},
        {"any: a closed handle fails the wait",
         k_any,
         {{closed_handle, false}, {guest_sync, true}},
         0xC0000001,
         {false, false}},
        {"all: handles, a closed one fails the wait",
         k_all,
         {{host_semaphore, true}, {closed_handle, false}},
         0xC0000001,
         {false, false}},
        {"all: guest objects", k_all, {{guest_notification, true}, {guest_sync, true}}, 0, {false, true}},
        {"all: mixed, all signalled",
         k_all,
         {{guest_sync, true}, {host_auto, true}, {host_semaphore, true}},
         0,
         {true, true, true}},
        {"all: mixed, a handle not signalled",
         k_all,
         {{guest_sync, true}, {host_auto, false}, {host_semaphore, true}},
         0x102,
         {false, false, false}},
        {"all: mixed, a guest object not signalled",
         k_all,
         {{guest_sync, false}, {host_semaphore, true}},
         0x102,
         {false, false}},
        {"all: handles, one not signalled", k_all, {{host_semaphore, true}, {host_auto, false}}, 0x102, {false, false}},
        {"any: an entry that is no object",
         k_any,
         {{guest_sync, true}, {not_an_object, false}},
         0xC0000008,
         {false, false}},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own objects, because the wait before it may have taken some of
        // them.
        h.reset_scratch();
        std::vector<uint32_t> values;
        for (const entry& e : c.entries) values.push_back(make_entry(h, e));
        const uint32_t array = h.bytes(values.data(), uint32_t(4 * values.size()));
        const uint32_t r =
            h.call(k_wait_multiple, {uint32_t(values.size()), array, c.wait_type, 0, 0, 0, timeout_word(h, 0), 0}).eax;
        EXPECT_EQ(r, c.status);
        for (size_t i = 0; i < c.entries.size(); i++) {
            // Traced for "any: mixed, the lowest wins": both entries were signalled and taken is
            // {true, false}, so entry 0 must now be clear and entry 1 still set.
            const bool was = c.entries[i].signalled && c.entries[i].kind != closed_handle;
            // A notification event is never taken; every other entry is taken
            // exactly when the table says so, and otherwise left as it was.
            const bool kept =
                c.entries[i].kind == guest_notification ? was : was && !(i < c.taken.size() && c.taken[i]);
            EXPECT_EQ(still_signalled(h, c.entries[i], values[i]), kept) << "entry " << i;
        }
        // Only these kinds still own an open handle. Guest objects have none, and the closed
        // handle was given up when it was made.
        for (size_t i = 0; i < values.size(); i++)
            if (c.entries[i].kind == host_auto || c.entries[i].kind == host_semaphore) h.call(k_nt_close, {values[i]});
    }
}

TEST(GuestWaits, MultipleWaitParameters) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t set = guest_object(h, k_dispatcher_notification_event, 1);
    // One more than the 64 entries a wait accepts. Every entry is the same notification event,
    // which stays set when waited on, so the 64-entry wait on all can succeed at once even though
    // its entries repeat.
    std::vector<uint32_t> many(65, set);
    const uint32_t array = h.bytes(many.data(), uint32_t(4 * many.size()));
    const uint32_t now = timeout_word(h, 0);
    EXPECT_EQ(h.call(k_wait_multiple, {0, array, k_any, 0, 0, 0, now, 0}).eax, 0xC000000Du);
    EXPECT_EQ(h.call(k_wait_multiple, {65, array, k_all, 0, 0, 0, now, 0}).eax, 0xC000000Du)
        << "more than a wait holds is refused, not cut short";
    EXPECT_EQ(h.call(k_wait_multiple, {64, array, k_all, 0, 0, 0, now, 0}).eax, 0u);
    // The count of 2 is valid, so the status comes from the unreadable array itself. The Nt form
    // below answers a null array with 0xC000000D instead.
    EXPECT_EQ(h.call(k_wait_multiple, {2, 0x90000000, k_any, 0, 0, 0, now, 0}).eax, 0xC0000005u);
    EXPECT_EQ(h.call(k_nt_wait_multiple, {65, array, k_any, 0, 0, now}).eax, 0xC000000Du);
    EXPECT_EQ(h.call(k_nt_wait_multiple, {1, 0, k_any, 0, 0, now}).eax, 0xC000000Du);
    // The Nt form takes handles only: a guest address names no object there.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.call(k_nt_wait_multiple, {1, array, k_any, 0, 0, now}).eax, 0xC0000001u);
    ::testing::internal::GetCapturedStderr();
}

std::string kernel_log(kernel_harness& h) { return vlyn_test::file_text(h.save_folder() / "xbox_kernel.log"); }

// The search resumes one character after each match, so overlapping matches count separately.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(GuestWaits, EventsSemaphoresAndMutantsGiveTheirPreviousStates) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    const uint32_t previous = h.alloc(4);
    // Type 0 makes a notification event, which stays set until it is cleared, so the second set
    // below finds it at 1.
    const uint32_t event = nt_event(h, 0, 0);
    EXPECT_EQ(h.call(k_nt_set_event, {event, previous}).eax, 0u);
    EXPECT_EQ(guest_u32(previous), 0u);
    EXPECT_EQ(h.call(k_nt_set_event, {event, previous}).eax, 0u);
    EXPECT_EQ(guest_u32(previous), 1u) << "the state before, not 0";
    EXPECT_EQ(h.call(k_nt_clear, {event}).eax, 0u);
    EXPECT_EQ(h.call(k_nt_set_event, {event, previous}).eax, 0u);
    EXPECT_EQ(guest_u32(previous), 0u);
    EXPECT_EQ(h.call(k_nt_set_event, {0x48003FFF, previous}).eax, 0xC0000008u);

    const uint32_t out = h.alloc(4);
    // The count starts at 1 with a maximum of 2. The first release reports 1 and fills the
    // semaphore, so each of the three releases after it would reach 3 and is refused.
    EXPECT_EQ(h.call(k_nt_create_semaphore, {out, 0, 1, 2}).eax, 0u);
    const uint32_t semaphore = guest_u32(out);
    EXPECT_EQ(h.call(k_nt_release_semaphore, {semaphore, 1, previous}).eax, 0u);
    EXPECT_EQ(guest_u32(previous), 1u);
    // Past the maximum: its own status, logged once for the semaphore.
    for (int i = 0; i < 3; i++) EXPECT_EQ(h.call(k_nt_release_semaphore, {semaphore, 1, previous}).eax, 0xC0000047u);
    // Counts over the whole log file, so the same text logged by another test into this save
    // folder would raise the number.
    EXPECT_EQ(count_of(kernel_log(h), "(error 298)"), 1u) << "once, not on every call";
    EXPECT_EQ(h.call(k_nt_release_semaphore, {semaphore, 0, previous}).eax, 0xC000000Du);
    EXPECT_EQ(h.call(k_nt_release_semaphore, {0x48003FFF, 1, previous}).eax, 0xC0000008u);

    // Created already owned, which puts the mutant's state at 0. The wait by the same thread
    // returns at once despite having no time-out and lowers it to -1. The releases then report -1
    // and 0, and a third fails because the thread owns nothing any more.
    EXPECT_EQ(h.call(k_nt_create_mutant, {out, 0, 1}).eax, 0u);
    const uint32_t mutant = guest_u32(out);
    EXPECT_EQ(h.call(k_nt_wait, {mutant, 0, 0}).eax, 0u) << "its owner takes it again";
    EXPECT_EQ(h.call(k_nt_release_mutant, {mutant, previous}).eax, 0u);
    EXPECT_EQ(int32_t(guest_u32(previous)), -1) << "owned twice";
    EXPECT_EQ(h.call(k_nt_release_mutant, {mutant, previous}).eax, 0u);
    EXPECT_EQ(int32_t(guest_u32(previous)), 0) << "owned once";
    EXPECT_EQ(h.call(k_nt_release_mutant, {mutant, previous}).eax, 0xC0000046u) << "no longer its owner";
    for (uint32_t handle : {event, semaphore, mutant}) h.call(k_nt_close, {handle});
}

// The guest routines are lambdas without captures, so they hand their results to the tests through
// these globals.
std::atomic<int> g_apc_sum{0};
std::atomic<uint32_t> g_completion[3];

TEST(GuestWaits, AlertableWaitsDeliverTheRingFirst) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    h.add_routine(k_apc_routine, [] {
        g_apc_sum.fetch_add(int(routine_arg(0)));
        routine_return(0);
    });
    const uint32_t set = guest_object(h, k_dispatcher_synchronization_event, 1);
    // The arguments 1, 10 and 100 use separate digits, so the sum tells which APCs have run: 11
    // after the first two, 111 once the third has.
    g_apc_sum = 0;
    ASSERT_TRUE(xbox_apc_ring_push(k_apc_routine, 1, 0));
    ASSERT_TRUE(xbox_apc_ring_push(k_apc_routine, 10, 0));
    // The event is signalled, yet the queued APCs come first and the wait ends with 0xC0. One wait
    // runs both of them.
    EXPECT_EQ(h.call(k_wait_single, {set, 0, 1, 1, 0}).eax, 0xC0u);
    EXPECT_EQ(g_apc_sum.load(), 11);
    EXPECT_EQ(state_of(set), 1) << "the object was not looked at";
    // Not alertable: the ring waits.
    ASSERT_TRUE(xbox_apc_ring_push(k_apc_routine, 100, 0));
    // With the alertable flag at 0 the same wait takes the event and leaves the third APC queued
    // for the alertable wait on a handle below.
    EXPECT_EQ(h.call(k_wait_single, {set, 0, 1, 0, 0}).eax, 0u);
    EXPECT_EQ(g_apc_sum.load(), 11);
    const uint32_t event = nt_event(h, 0, 1);
    EXPECT_EQ(h.call(k_nt_wait_ex, {event, 1, 1, 0}).eax, 0xC0u);
    EXPECT_EQ(g_apc_sum.load(), 111);
    // A full ring refuses.
    for (uint32_t i = 0; i < k_apc_ring_size; i++) ASSERT_TRUE(xbox_apc_ring_push(k_apc_routine, 0, 0));
    EXPECT_FALSE(xbox_apc_ring_push(k_apc_routine, 0, 0));
    // Delivering exactly the ring's size shows that the refused push left nothing behind. It also
    // empties the ring, so that no APC is left to end a later test's alertable wait.
    EXPECT_EQ(bridge_deliver_pending_apcs(), int(k_apc_ring_size));
    h.call(k_nt_close, {event});
}

TEST(GuestWaits, TheIoApcDispatcherServesAsAnApcRoutine) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    h.add_routine(k_completion, [] {
        for (int i = 0; i < 3; i++) g_completion[i] = routine_arg(i);
        // The routine removes its own three arguments of 4 bytes each, 12 in all, as its caller
        // expects; another number would leave the guest stack out of place.
        routine_return(0, 12);  // stdcall
    });
    const uint32_t block = h.status_block();
    set_guest_u32(block, 0xC0000011);
    set_guest_u32(block + 4, 512);
    // The APC's routine is the thunk of NtUserIoApcDispatcher; its context
    // names the completion routine, its argument the status block.
    ASSERT_TRUE(xbox_apc_ring_push(kernel_harness::thunk_of(232), k_completion, block));
    // An alertable delay of one second with nothing to wait on. The status 0xC0 shows that the APC
    // ended it, where running out the time would give another status.
    EXPECT_EQ(h.call(k_delay, {1, 1, timeout_word(h, -1000 * k_ms)}).eax, 0xC0u);
    EXPECT_EQ(g_completion[0].load(), 0xC0000011u) << "the status, unconverted";
    EXPECT_EQ(g_completion[1].load(), 512u);
    EXPECT_EQ(g_completion[2].load(), block);
    ::testing::internal::CaptureStderr();
    // Nothing is registered at this address. The first call tries it as the APC routine itself,
    // the second as the completion routine handed to the dispatcher; both must log a line and
    // return.
    deliver_one_apc(0x00011FF0, 0, 0);
    h.call(232, {0x00011FF0, block, 0});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vlyn_test::lines_in_order(
        err, {"  [KERNEL] file I/O APC 0x00011FF0 unresolved (kernel ordinal 0)",
              "  [KERNEL] NtUserIoApcDispatcher: completion routine 0x00011FF0 not in dispatch"}));
}

// The races. A waiter takes an event a signaller sets, over and over, in
// alertable waits that APCs (from the waiter's own I/O) or alerts (from the
// signaller) end as well. No signal may be lost or taken twice: the
// signaller sets the event again only once the waiter has reported taking
// it, so a lost one hangs the waiter (and the test's wait times out) and a
// doubled one shows in the count.
constexpr int k_rounds = 300;
// The plain fields are written before the waiter thread starts and stay unchanged while it runs,
// so only the counters need to be atomic.
struct race {
    uint32_t object, ack, mode;  // mode 0: a guest event; 1: a handle
    std::atomic<int> taken{0}, ended_by_apc{0}, ended_by_alert{0}, apcs_queued{0}, apcs_ran{0};
};
race g_race;

TEST(GuestWaits, ApcsAndAlertsRaceTheSignalsOfAlertableWaits) {
    kernel_harness& h = kernel_harness::get();
    h.reset_scratch();
    h.add_routine(k_io_apc, [] {
        g_race.apcs_ran.fetch_add(1);
        routine_return(0);
    });
    h.add_routine(k_event_waiter, [] {
        kernel_harness& k = kernel_harness::get();
        const uint32_t handles = routine_arg(0);
        int round = 0;
        while (g_race.taken.load() < k_rounds) {
            // The push comes just before an alertable wait on the same thread, and the ring is
            // delivered ahead of the object. Rounds 3, 6, 9 and so on therefore end with 0xC0 and
            // take nothing, and no queued APC is left when the loop ends.
            if (++round % 3 == 0 && xbox_apc_ring_push(k_io_apc, 0, 0)) g_race.apcs_queued.fetch_add(1);
            // Both waits are alertable and have no time-out, so a lost signal would leave the
            // waiter blocked.
            const uint32_t r = g_race.mode == 0 ? k.call(k_wait_single, {g_race.object, 0, 1, 1, 0}).eax
                                                : k.call(k_nt_wait_multiple, {1, handles, 1, 1, 1, 0}).eax;
            if (r == 0) {
                // Counted before the acknowledgement. When the signaller sees the last one, the
                // count has already reached k_rounds and the loop is bound to end.
                g_race.taken.fetch_add(1);
                k.call(k_nt_release_semaphore, {g_race.ack, 1, 0});
            } else if (r == 0xC0) {
                // An APC or an alert ends the wait without taking the event, so the loop simply
                // waits again and the signal must still be there.
                g_race.ended_by_apc.fetch_add(1);
            } else if (r == 0x101) {
                g_race.ended_by_alert.fetch_add(1);
            } else {
                ADD_FAILURE() << "wait status 0x" << std::hex << r;
                break;
            }
        }
        routine_return(0);
    });
    const uint32_t out = h.alloc(4);
    for (uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode == 0 ? "a guest event" : "a handle");
        g_race.mode = mode;
        // Cleared while no waiter is running, since the loop ends on the taken count: a leftover
        // 300 would make the second waiter leave at once.
        g_race.taken = g_race.ended_by_apc = g_race.ended_by_alert = g_race.apcs_queued = g_race.apcs_ran = 0;
        g_race.object = mode == 0 ? guest_object(h, k_dispatcher_synchronization_event, 0) : nt_event(h, 1, 0);
        h.call(k_nt_create_semaphore, {out, 0, 0, 0});
        g_race.ack = guest_u32(out);
        const uint32_t handles = h.bytes(&g_race.object, 4);
        // Five seconds relative. It turns a lost signal into a failed assertion instead of a test
        // that never ends.
        const uint32_t ack_timeout = timeout_word(h, -5000 * k_ms);
        ::testing::internal::CaptureStderr();
        const uint32_t waiter = start_thread(h, k_event_waiter, handles);
        ASSERT_NE(waiter, 0u);
        for (int i = 0; i < k_rounds; i++) {
            // Sent before the signal, so that the alert and the set arrive close together and
            // compete to end the same wait. Alerts are sent only in the handle mode, on every
            // second round.
            if (mode == 1 && i % 2 == 0) h.call(k_alert, {waiter, 1});
            // The object is a guest address in mode 0 and a handle in mode 1; the same call serves
            // both.
            h.call(k_set_event, {g_race.object, 0, 0});
            ASSERT_EQ(h.call(k_nt_wait, {g_race.ack, 0, ack_timeout}).eax, 0u) << "signal " << i << " was lost";
        }
        EXPECT_EQ(join_thread(h, waiter), 0u);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_race.taken.load(), k_rounds);
        // An APC lost or run twice would make the two counts differ. Comparing them after the join
        // means that the waiter no longer changes either.
        EXPECT_EQ(g_race.apcs_ran.load(), g_race.apcs_queued.load()) << "every APC ran once";
        EXPECT_GT(g_race.ended_by_apc.load(), 0);
        // Only one alert need have ended a wait. How many of the 150 sent do so depends on timing.
        if (mode == 1) {
            EXPECT_GT(g_race.ended_by_alert.load(), 0);
        }
        h.call(k_nt_close, {g_race.ack});
        if (mode == 1) h.call(k_nt_close, {g_race.object});
    }
}

}  // namespace
