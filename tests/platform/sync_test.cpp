// Critical sections, condition variables, SRW locks and init-once, and the
// recursive hand-over lock beneath the sections.
#include "platform/sync.h"

#include "host/fair_lock.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int k_threads = 8;

// Waits (briefly sleeping) until the condition holds; false after 10 s.
template <class F>
bool eventually(F condition) {
    auto end = clock_type::now() + 10s;
    while (!condition()) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs body on another thread and waits for it.
template <class F>
void on_other_thread(F body) {
    std::thread t(body);
    t.join();
}

int count_lines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

// ---- Critical sections on one thread -------------------------------------

TEST(CriticalSection, ZeroFilledRecordIsInitialisedByItsFirstEnterAndCountsEachLevel) {
    CRITICAL_SECTION cs{};
    EnterCriticalSection(&cs);
    ASSERT_NE(cs.Lock.load(), nullptr);
    EXPECT_EQ(cs.RecursionCount.load(), 1);
    EnterCriticalSection(&cs);
    EXPECT_EQ(cs.RecursionCount.load(), 2);
    EXPECT_EQ(TryEnterCriticalSection(&cs), 1);  // the holder itself
    EXPECT_EQ(cs.RecursionCount.load(), 3);
    for (int expected : {2, 1, 0}) {
        LeaveCriticalSection(&cs);
        EXPECT_EQ(cs.RecursionCount.load(), expected);
    }
    EXPECT_EQ(cs.Lock.load()->owner(), 0u);
    DeleteCriticalSection(&cs);
    EXPECT_EQ(cs.Lock.load(), nullptr);
}

TEST(CriticalSection, LeaveOfANeverInitialisedRecordDoesNothing) {
    CRITICAL_SECTION cs{};
    LeaveCriticalSection(&cs);
    EXPECT_EQ(cs.Lock.load(), nullptr);
    EXPECT_EQ(cs.RecursionCount.load(), 0);
}

TEST(CriticalSection, InitialisationZeroesTheRecordAndKeepsTheSpinCount) {
    struct Case {
        const char* name;
        void (*init)(CRITICAL_SECTION*);
        uint64_t spin;
    };
    const Case cases[] = {
        {"plain", [](CRITICAL_SECTION* s) { InitializeCriticalSection(s); }, 0},
        {"spin", [](CRITICAL_SECTION* s) { InitializeCriticalSectionAndSpinCount(s, 4000); }, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRITICAL_SECTION cs{};
        cs.RecursionCount.store(7);
        cs.SpinCount.store(99);
        c.init(&cs);
        EXPECT_EQ(cs.RecursionCount.load(), 0);
        EXPECT_EQ(cs.SpinCount.load(), c.spin);
        ASSERT_NE(cs.Lock.load(), nullptr);
        EnterCriticalSection(&cs);
        EXPECT_EQ(cs.RecursionCount.load(), 1);
        LeaveCriticalSection(&cs);
        DeleteCriticalSection(&cs);
    }
}

TEST(CriticalSection, DeletedSectionIsMadeAgainByItsNextEnter) {
    CRITICAL_SECTION cs{};
    InitializeCriticalSection(&cs);
    DeleteCriticalSection(&cs);
    DeleteCriticalSection(&cs);  // a second delete finds nothing to free
    EnterCriticalSection(&cs);
    EXPECT_NE(cs.Lock.load(), nullptr);
    EXPECT_EQ(cs.RecursionCount.load(), 1);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

// ---- Condition variables on one thread -----------------------------------

TEST(ConditionVariable, TimedSleepWithoutAWakeReturnsZeroWithWaitTimeout) {
    for (DWORD ms : {0u, 30u}) {
        SCOPED_TRACE(ms);
        CONDITION_VARIABLE cv{};
        CRITICAL_SECTION cs{};
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        SetLastError(ERROR_SUCCESS);
        auto start = clock_type::now();
        EXPECT_EQ(SleepConditionVariableCS(&cv, &cs, ms), 0);
        EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(ms));
        EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
        // Held again, at the same count, by this thread.
        EXPECT_EQ(cs.RecursionCount.load(), 2);
        EXPECT_TRUE(cs.Lock.load()->owned_by_caller());
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
        DeleteCriticalSection(&cs);
    }
}

TEST(ConditionVariable, WakeOnANullCellMakesTheConditionAndIsNotKeptForLaterSleepers) {
    CONDITION_VARIABLE cv{};
    WakeConditionVariable(&cv);
    ASSERT_NE(cv.Ptr.load(), nullptr);
    WakeAllConditionVariable(&cv);
    CRITICAL_SECTION cs{};
    EnterCriticalSection(&cs);
    EXPECT_EQ(SleepConditionVariableCS(&cv, &cs, 0), 0);
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

TEST(ConditionVariable, SleepWithoutHoldingTheSectionFailsWithNotOwner) {
    CONDITION_VARIABLE cv{};
    CRITICAL_SECTION cs{};
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(SleepConditionVariableCS(&cv, &cs, INFINITE), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(cs.RecursionCount.load(), 0);
    DeleteCriticalSection(&cs);
}

// ---- SRW locks and init-once on one thread -------------------------------

TEST(SrwLock, ZeroedCellWorksWithoutInitialisationAndStrayReleasesDoNothing) {
    SRWLOCK lock{};
    ReleaseSRWLockExclusive(&lock);
    ReleaseSRWLockShared(&lock);
    EXPECT_EQ(lock.Ptr.load(), nullptr);
    AcquireSRWLockShared(&lock);
    AcquireSRWLockShared(&lock);  // readers share
    ReleaseSRWLockShared(&lock);
    ReleaseSRWLockShared(&lock);
    AcquireSRWLockExclusive(&lock);
    ReleaseSRWLockExclusive(&lock);
    EXPECT_NE(lock.Ptr.load(), nullptr);
}

struct once_record {
    int calls = 0;
    void* seen_parameter = nullptr;
    INIT_ONCE* seen_cell = nullptr;
};

BOOL count_once(INIT_ONCE* cell, void* parameter, void** context) {
    auto* r = static_cast<once_record*>(*context);
    ++r->calls;
    r->seen_parameter = parameter;
    r->seen_cell = cell;
    return 0;  // a failing routine still counts as done
}

TEST(InitOnce, RunsItsRoutineOnceWithItsArgumentsWhateverItReturns) {
    INIT_ONCE once{};
    once_record r;
    void* context = &r;
    int parameter = 0;
    EXPECT_EQ(InitOnceExecuteOnce(&once, count_once, &parameter, &context), 1);
    EXPECT_EQ(InitOnceExecuteOnce(&once, count_once, &parameter, &context), 1);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.seen_parameter, &parameter);
    EXPECT_EQ(r.seen_cell, &once);
    EXPECT_EQ(once.Ptr.load(), 1u);
}

// ---- The hand-over lock --------------------------------------------------

// Threads queue up one at a time behind the holder; a fair lock serves them
// in that order, and the releasing thread, asking again at once, comes
// last: the lock never goes back to it while others wait.
TEST(FairLockThreads, FairLockServesWaitersInArrivalOrder) {
    host_fair_lock lock(true);
    std::vector<int> order;  // written only by the lock's owner
    lock.lock();
    lock.lock();  // recursion: a single release must not hand it on
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            lock.lock();
            order.push_back(i);
            lock.unlock();
        });
        ASSERT_TRUE(eventually([&] { return lock.waiters() == uint32_t(i + 1); }));
    }
    lock.unlock();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(lock.owned_by_caller());
    EXPECT_EQ(lock.waiters(), 4u);
    lock.unlock();
    lock.lock();
    order.push_back(99);
    lock.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 99}));
    EXPECT_EQ(lock.owner(), 0u);
}

// Mutual exclusion and recursion under contention, in both policies. The
// counter is a plain variable, so a broken lock also shows as a data race.
TEST(FairLockThreads, BothPoliciesExcludeAndNestUnderContention) {
    for (bool fair : {true, false}) {
        SCOPED_TRACE(fair ? "fair" : "plain");
        host_fair_lock lock(fair);
        long counter = 0;
        std::atomic<int> inside{0};
        std::atomic<bool> overlap{false};
        constexpr int k_rounds = 5000;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < k_rounds; ++i) {
                    lock.lock();
                    if (inside.fetch_add(1) != 0) overlap = true;
                    if (!lock.try_lock()) overlap = true;  // the owner always re-enters
                    ++counter;
                    lock.unlock();
                    inside.fetch_sub(1);
                    lock.unlock();
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_FALSE(overlap.load());
        EXPECT_EQ(counter, 4L * k_rounds);
        EXPECT_EQ(lock.owner(), 0u);
        EXPECT_EQ(lock.waiters(), 0u);
    }
}

// A thread cancelled while it waits for the lock leaves it as if it had
// never asked: the count of waiters drops, and the thread queued behind it
// gets the lock when the owner lets go. In both policies.
TEST(FairLockThreads, CancelledWaiterLeavesTheLockToTheOthers) {
    for (bool fair : {true, false}) {
        SCOPED_TRACE(fair ? "fair" : "plain");
        host_fair_lock lock(fair);
        lock.lock();
        std::atomic<host_sleeper*> sleeper{nullptr};
        pthread_t cancelled;
        auto waiter = [](void* arg) -> void* {
            auto* args = static_cast<std::pair<host_fair_lock*, std::atomic<host_sleeper*>*>*>(arg);
            args->second->store(host_this_sleeper());
            args->first->lock();
            args->first->unlock();
            return nullptr;
        };
        std::pair<host_fair_lock*, std::atomic<host_sleeper*>*> args{&lock, &sleeper};
        ASSERT_EQ(pthread_create(&cancelled, nullptr, waiter, &args), 0);
        ASSERT_TRUE(eventually([&] { return lock.waiters() == 1; }));
        std::atomic<bool> second_got_it{false};
        std::thread second([&] {
            lock.lock();
            second_got_it = true;
            lock.unlock();
        });
        ASSERT_TRUE(eventually([&] { return lock.waiters() == 2; }));
        ASSERT_EQ(pthread_cancel(cancelled), 0);
        host_interrupt_sleep(sleeper.load());
        void* result = nullptr;
        ASSERT_EQ(pthread_join(cancelled, &result), 0);
        EXPECT_EQ(result, PTHREAD_CANCELED);
        EXPECT_EQ(lock.waiters(), 1u);
        EXPECT_FALSE(second_got_it.load());
        lock.unlock();
        second.join();
        EXPECT_TRUE(second_got_it.load());
        EXPECT_EQ(lock.owner(), 0u);
        EXPECT_EQ(lock.waiters(), 0u);
    }
}

// ---- Critical sections across threads ------------------------------------

TEST(CriticalSectionThreads, TryEnterFailsWhileAnotherThreadHoldsTheSection) {
    CRITICAL_SECTION cs{};
    EnterCriticalSection(&cs);
    on_other_thread([&] { EXPECT_EQ(TryEnterCriticalSection(&cs), 0); });
    EXPECT_EQ(cs.RecursionCount.load(), 1);
    LeaveCriticalSection(&cs);
    on_other_thread([&] {
        EXPECT_EQ(TryEnterCriticalSection(&cs), 1);
        LeaveCriticalSection(&cs);
    });
    DeleteCriticalSection(&cs);
}

// With RECOMP_LOCK_FAIR the section is handed to its waiters in the order
// they came.
TEST(CriticalSectionThreads, FairSectionsHandOverInArrivalOrder) {
    if (vlyn_test::ran_in_fresh_process()) return;  // the switch is read once per process
    setenv("RECOMP_LOCK_FAIR", "0", 1);             // presence is enough, even "0"
    ASSERT_TRUE(w32_sections_fair());
    CRITICAL_SECTION cs{};
    std::vector<int> order;  // written only inside the section
    EnterCriticalSection(&cs);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            EnterCriticalSection(&cs);
            order.push_back(i);
            LeaveCriticalSection(&cs);
        });
        ASSERT_TRUE(eventually([&] { return cs.Lock.load()->waiters() == uint32_t(i + 1); }));
    }
    LeaveCriticalSection(&cs);
    EnterCriticalSection(&cs);
    order.push_back(99);
    EXPECT_EQ(cs.RecursionCount.load(), 1);
    LeaveCriticalSection(&cs);
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 99}));
    DeleteCriticalSection(&cs);
}

// A section made fair on its own, without the switch: a holder that leaves
// and enters again between steps of its work gives it to a thread that
// waits at its next leave; a plain one lets the holder take it back.
TEST(CriticalSectionThreads, AFairSectionGoesToItsWaiterAtTheHoldersNextLeave) {
    ASSERT_FALSE(w32_sections_fair());
    CRITICAL_SECTION cs{};
    w32_initialize_fair_section(&cs);
    std::atomic<bool> started{false}, stop{false};
    std::atomic<int> steps_with_a_waiter{0};
    std::thread holder([&] {
        EnterCriticalSection(&cs);
        started = true;
        while (!stop.load()) {
            const bool waited_on = cs.Lock.load()->waiters() > 0;
            LeaveCriticalSection(&cs);  // between two steps
            EnterCriticalSection(&cs);
            if (waited_on) steps_with_a_waiter++;
        }
        LeaveCriticalSection(&cs);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EnterCriticalSection(&cs);
    stop = true;
    // The holder saw this thread wait at one step at most: the leave after
    // it handed the section over.
    EXPECT_LE(steps_with_a_waiter.load(), 1);
    LeaveCriticalSection(&cs);
    holder.join();
    DeleteCriticalSection(&cs);
}

// A leave from a thread that does not hold the section is reported, within
// a budget, and neither releases the holder's lock nor touches its count.
TEST(CriticalSectionThreads, LeaveByANonOwnerIsReportedAndChangesNothing) {
    CRITICAL_SECTION cs{};
    std::atomic<int> step{0};
    std::thread holder([&] {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        step = 1;
        while (step.load() != 2) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(cs.RecursionCount.load(), 2);
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    });
    ASSERT_TRUE(eventually([&] { return step.load() == 1; }));

    testing::internal::CaptureStderr();
    LeaveCriticalSection(&cs);
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines(first), 1);
    EXPECT_NE(first.find("does not hold it"), std::string::npos) << first;

    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) LeaveCriticalSection(&cs);
    std::string rest = testing::internal::GetCapturedStderr();
    EXPECT_LE(count_lines(rest), 7) << "the reports have a budget";

    EXPECT_EQ(cs.RecursionCount.load(), 2);
    EXPECT_EQ(TryEnterCriticalSection(&cs), 0) << "still the holder's";
    step = 2;
    holder.join();
    EXPECT_EQ(TryEnterCriticalSection(&cs), 1);
    EXPECT_EQ(cs.RecursionCount.load(), 1);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

// Threads that make the first use of a zero-filled record at the same time
// all end up on one lock: they exclude each other, and the record keeps the
// lock every one of them held.
TEST(CriticalSectionThreads, RacingFirstEntersShareOneLock) {
    for (int round = 0; round < 50; ++round) {
        CRITICAL_SECTION cs{};
        long counter = 0;  // plain: a second lock would show as a race
        std::vector<host_fair_lock*> seen(k_threads, nullptr);
        std::barrier start(k_threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < 100; ++i) {
                    EnterCriticalSection(&cs);
                    ++counter;
                    seen[t] = cs.Lock.load();
                    LeaveCriticalSection(&cs);
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(counter, 100L * k_threads);
        for (host_fair_lock* l : seen) EXPECT_EQ(l, cs.Lock.load());
        EXPECT_EQ(cs.RecursionCount.load(), 0);
        DeleteCriticalSection(&cs);
    }
}

// ---- Condition variables across threads ----------------------------------

struct cv_fixture {
    CONDITION_VARIABLE cv{};
    CRITICAL_SECTION cs{};
    int ready = 0;  // guarded by cs
    ~cv_fixture() { DeleteCriticalSection(&cs); }
    uint32_t sleepers() {
        host_cond* c = cv.Ptr.load();
        return c == nullptr ? 0 : c->sleepers.load();
    }
};

// A sleeper, infinite or with a distant deadline, returns 1 once woken; a
// section held twice is released entirely while it sleeps (another thread
// can enter) and is held twice again afterwards.
TEST(ConditionVariableThreads, WokenSleeperReturnsOneAndGetsTheSectionBackAtItsCount) {
    for (DWORD ms : {INFINITE, 60000u}) {
        SCOPED_TRACE(ms);
        cv_fixture f;
        InitializeConditionVariable(&f.cv);
        std::thread waker([&] {
            ASSERT_TRUE(eventually([&] { return f.sleepers() == 1; }));
            EnterCriticalSection(&f.cs);
            f.ready = 1;
            LeaveCriticalSection(&f.cs);
            WakeConditionVariable(&f.cv);
        });
        auto start = clock_type::now();
        EnterCriticalSection(&f.cs);
        EnterCriticalSection(&f.cs);
        BOOL r = 1;
        while (f.ready == 0 && r == 1) r = SleepConditionVariableCS(&f.cv, &f.cs, ms);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(f.ready, 1);
        EXPECT_LT(clock_type::now() - start, 30s);
        EXPECT_EQ(f.cs.RecursionCount.load(), 2);
        LeaveCriticalSection(&f.cs);
        LeaveCriticalSection(&f.cs);
        waker.join();
    }
}

TEST(ConditionVariableThreads, WakeAllReleasesEverySleeperAndWakeOneAtLeastOne) {
    cv_fixture f;
    constexpr int k_sleepers = 4;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_sleepers; ++i) {
        threads.emplace_back([&] {
            EnterCriticalSection(&f.cs);
            while (f.ready == 0) EXPECT_EQ(SleepConditionVariableCS(&f.cv, &f.cs, INFINITE), 1);
            // Each sleeper consumes one token; wake-one calls hand them out.
            --f.ready;
            LeaveCriticalSection(&f.cs);
            done.fetch_add(1);
        });
    }
    ASSERT_TRUE(eventually([&] { return f.sleepers() == k_sleepers; }));
    // One token and one wake: the woken thread takes it, the others sleep on.
    EnterCriticalSection(&f.cs);
    f.ready = 1;
    LeaveCriticalSection(&f.cs);
    WakeConditionVariable(&f.cv);
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return f.sleepers() == k_sleepers - 1; }));
    // Enough tokens for the rest and a single wake-all.
    EnterCriticalSection(&f.cs);
    f.ready = k_sleepers - 1;
    LeaveCriticalSection(&f.cs);
    WakeAllConditionVariable(&f.cv);
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), k_sleepers);
    EXPECT_EQ(f.ready, 0);
}

// Threads that make the first use of a null cell at the same time end up
// with one condition between them: a sleeper on it is woken by any of them.
TEST(ConditionVariableThreads, RacingFirstUsesShareOneCondition) {
    for (int round = 0; round < 50; ++round) {
        CONDITION_VARIABLE cv{};
        std::vector<host_cond*> seen(k_threads, nullptr);
        std::barrier start(k_threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                WakeConditionVariable(&cv);
                seen[t] = cv.Ptr.load();
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_NE(cv.Ptr.load(), nullptr);
        for (host_cond* c : seen) EXPECT_EQ(c, cv.Ptr.load());
        EXPECT_EQ(cv.Ptr.load()->sequence.load(), uint32_t(k_threads));
    }
}

// ---- SRW locks and init-once across threads ------------------------------

TEST(SrwLockThreads, RacingFirstExclusiveAcquiresMakeOneLockTakenInTurn) {
    for (int round = 0; round < 50; ++round) {
        SRWLOCK lock{};
        long counter = 0;
        std::atomic<int> inside{0};
        std::atomic<bool> overlap{false};
        std::barrier start(k_threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                AcquireSRWLockExclusive(&lock);
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                inside.fetch_sub(1);
                ReleaseSRWLockExclusive(&lock);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_FALSE(overlap.load());
        EXPECT_EQ(counter, k_threads);
    }
}

TEST(SrwLockThreads, ReadersShareAndAWriterWaitsForAllOfThem) {
    SRWLOCK lock{};
    std::atomic<int> readers{0};
    std::atomic<bool> release{false};
    std::atomic<bool> writer_in{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            AcquireSRWLockShared(&lock);
            readers.fetch_add(1);
            while (!release.load()) std::this_thread::sleep_for(1ms);
            readers.fetch_sub(1);
            ReleaseSRWLockShared(&lock);
        });
    }
    ASSERT_TRUE(eventually([&] { return readers.load() == 2; }));  // both inside at once
    std::thread writer([&] {
        AcquireSRWLockExclusive(&lock);
        EXPECT_EQ(readers.load(), 0);
        writer_in = true;
        ReleaseSRWLockExclusive(&lock);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(writer_in.load());
    release = true;
    for (auto& t : threads) t.join();
    writer.join();
    EXPECT_TRUE(writer_in.load());
}

int g_once_value = 0;  // written by the routine only
std::atomic<int> g_once_calls{0};

BOOL slow_once(INIT_ONCE*, void*, void**) {
    g_once_calls.fetch_add(1);
    std::this_thread::sleep_for(5ms);
    g_once_value = 42;
    return 1;
}

// Concurrent callers run the routine once, and every one of them returns
// only after it has finished (they all see what it wrote).
TEST(InitOnceThreads, ConcurrentCallersRunTheRoutineOnceAndSeeItsWork) {
    INIT_ONCE once{};
    std::barrier start(k_threads);
    std::vector<int> seen(k_threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            EXPECT_EQ(InitOnceExecuteOnce(&once, slow_once, nullptr, nullptr), 1);
            seen[t] = g_once_value;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_once_calls.load(), 1);
    for (int v : seen) EXPECT_EQ(v, 42);
}

}  // namespace
