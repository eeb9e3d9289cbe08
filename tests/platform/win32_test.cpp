/*
 * Checks that the last error belongs to the calling thread and starts at zero, then runs the
 * interlocked operations on one thread, comparing both what each call returns and what it leaves
 * in memory.
 */
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

namespace {

TEST(LastError, IsPerThreadAndStartsAtZero) {
    SetLastError(ERROR_INVALID_HANDLE);
    // Both start at 1, so a thread body that stored nothing could not pass for ERROR_SUCCESS,
    // which is 0.
    DWORD seen_at_start = 1, seen_after = 1;
    std::thread t([&] {
        seen_at_start = GetLastError();
        SetLastError(ERROR_GEN_FAILURE);
        seen_after = GetLastError();
    });
    // The join must come before the reads below, since the two results are plain variables.
    t.join();
    EXPECT_EQ(seen_at_start, ERROR_SUCCESS);
    EXPECT_EQ(seen_after, ERROR_GEN_FAILURE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Interlocked, ResultsAndStoredValues) {
    struct row {
        const char* what;
        LONG start;
        // A plain function pointer, so the lambdas capture nothing and carry their operands as
        // constants.
        LONG (*op)(volatile LONG*);
        LONG result;
        LONG stored;
    };
    const row rows[] = {
        {"increment gives the new value", 41, [](volatile LONG* p) { return InterlockedIncrement(p); }, 42, 42},
        {"increment wraps", INT_MAX, [](volatile LONG* p) { return InterlockedIncrement(p); }, INT_MIN, INT_MIN},
        {"decrement gives the new value", 0, [](volatile LONG* p) { return InterlockedDecrement(p); }, -1, -1},
        {"exchange gives the old value", 7, [](volatile LONG* p) { return InterlockedExchange(p, 9); }, 7, 9},
        {"exchange-add gives the old value", 7, [](volatile LONG* p) { return InterlockedExchangeAdd(p, -10); }, 7, -3},
        {"compare-exchange that matches", 5, [](volatile LONG* p) { return InterlockedCompareExchange(p, 8, 5); }, 5,
         8},
        {"compare-exchange that does not", 6, [](volatile LONG* p) { return InterlockedCompareExchange(p, 8, 5); }, 6,
         6},
    };
    for (const row& r : rows) {
        // A fresh copy per row keeps one operation's store out of the next.
        volatile LONG v = r.start;
        EXPECT_EQ(r.op(&v), r.result) << r.what;
        EXPECT_EQ(v, r.stored) << r.what;
    }

    int a = 0, b = 0;
    void* volatile slot = &a;
    // The comparand comes last: the slot holds &a, not &b, so nothing is stored.
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &b, &b), &a) << "no match";
    EXPECT_EQ(slot, &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &b, &a), &a) << "match";
    EXPECT_EQ(slot, &b);
}

}  // namespace
