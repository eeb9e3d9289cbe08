// A recursive lock of our own with a choice of hand-over policy, and a
// condition that waits on it. Linux's mutexes let a releasing thread take
// its lock straight back ahead of threads that have waited for a long time;
// the guest lock needs the opposite (every waiter gets its turn), so this
// lock keeps its own queue:
//  - fair: a release with waiters hands the lock directly to the thread
//    that has waited longest; nobody can take it in between, so waiters
//    are served in arrival order;
//  - plain: a release frees the lock and wakes one waiter, which competes
//    with any thread that arrives meanwhile (more throughput); the waiters
//    keep no queue, only a count.
// Waiting threads sleep on a futex (a fair waiter first looks a few hundred
// times, since a hand-over often comes that soon). An uncontended lock or
// unlock is one compare-and-swap. The futex sleeps of the lock and of the
// condition are cancellation points, like the C library's own blocking
// calls: a thread with cancellation enabled whose cancellation is asked for
// (pthread_cancel, then host_interrupt_sleep) unwinds from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

// A small non-zero number for the calling thread, unique in the process,
// used as the owner mark of locks. Given on first request. Read at every
// take and release of a lock: a local-exec thread-local (everything here
// links into executables), one load from the thread pointer rather than
// one through the global offset table.
extern constinit thread_local uint32_t t_host_thread_token __attribute__((tls_model("local-exec")));
uint32_t host_thread_token_assign();
inline uint32_t host_thread_token() {
    uint32_t t = t_host_thread_token;
    return t != 0 ? t : host_thread_token_assign();
}

struct host_lock_waiter;

// What a thread sleeps on in a host lock or condition (or host_sleep_until),
// so that another thread can interrupt the sleep: one per thread, in its
// thread-local storage, valid for as long as the thread runs.
struct host_sleeper;
host_sleeper* host_this_sleeper();
// After pthread_cancel of the sleeper's thread: a sleep it is in now ends,
// and it then acts on the cancellation (if it has cancellation enabled); a
// sleep it starts later looks first. Without the interrupt the C library
// could not reach a thread asleep on a futex of its own.
void host_interrupt_sleep(host_sleeper* sleeper);

// Sleeps until the CLOCK_MONOTONIC deadline, as a cancellation point that
// host_interrupt_sleep reaches.
void host_sleep_until(const timespec& deadline);

// Aligned to a cache line, with what a plain lock's every use touches at
// its start: under load the line moves between cores, and only that one.
class alignas(64) host_fair_lock {
public:
    explicit host_fair_lock(bool fair) : fair_(fair) {}
    host_fair_lock(const host_fair_lock&) = delete;
    host_fair_lock& operator=(const host_fair_lock&) = delete;

    // Blocks until the calling thread owns the lock; an owner enters again.
    // A thread cancelled while it waits leaves the queue (or hands on the
    // lock it was just given) before it unwinds, so it never ends up owning
    // the lock.
    void lock() { lock(host_thread_token()); }
    // The same for a caller that has read its own token already.
    void lock(uint32_t me) {
        if (!try_lock(me)) lock_slow(me);
    }

    // Takes the lock without blocking; true when the caller owns it now.
    bool try_lock() { return try_lock(host_thread_token()); }
    bool try_lock(uint32_t me) {
        if (owned_by(me)) {
            ++depth_;
            return true;
        }
        return fair_ ? try_take_fair(me) : try_take_plain(me);
    }

    // Leaves one level. A thread that does not own the lock changes nothing
    // and gets false.
    bool unlock() {
        uint32_t me = host_thread_token();
        if (!owned_by(me)) return false;
        unlock_owned(me);
        return true;
    }
    // Leaves one level; the caller (whose token is me) owns the lock.
    void unlock_owned(uint32_t me) {
        if (depth_ > 1) {
            --depth_;
            return;
        }
        depth_ = 0;
        if (!fair_) {
            owner_.store(0, std::memory_order_relaxed);
            if (state_.exchange(k_free, std::memory_order_release) >= k_slept_on) wake_one_plain();
            return;
        }
        uint64_t expected = me;  // owned by us, nobody queued
        if (word_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed)) return;
        unlock_slow_fair();
    }

    bool owned_by(uint32_t token) const { return owner() == token; }
    bool owned_by_caller() const { return owned_by(host_thread_token()); }
    // The owner's thread token, 0 when free.
    uint32_t owner() const {
        return fair_ ? owner_of(word_.load(std::memory_order_relaxed)) : owner_.load(std::memory_order_relaxed);
    }
    // Whether any thread owns the lock, in the single total order of
    // sequentially consistent operations that the takes' compare-and-swap
    // belongs to: a thread that raised a flag before it looks here either
    // sees the lock owned, or the thread that takes it next sees the flag
    // (after its take, with a sequentially consistent load).
    bool held() const {
        return fair_ ? owner_of(word_.load(std::memory_order_seq_cst)) != 0
                     : state_.load(std::memory_order_seq_cst) != k_free;
    }
    // Threads waiting for the lock.
    uint32_t waiters() const {
        return fair_ ? uint32_t(word_.load(std::memory_order_relaxed) >> 32) : waiting_.load(std::memory_order_relaxed);
    }
    bool fair() const { return fair_; }

    // For condition waits: the owner gives up every level at once and gets
    // the number back, to take the lock again with reacquire.
    int32_t release_all();
    void reacquire(int32_t depth);

private:
    static uint32_t owner_of(uint64_t w) { return uint32_t(w); }

    bool try_take_fair(uint32_t me) {
        // A fair lock with waiters is never free: its release hands it on.
        // Sequentially consistent (as cheap as acquire where a
        // compare-and-swap is a full barrier anyway), for held().
        uint64_t expected = 0;
        if (word_.compare_exchange_strong(expected, me, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            depth_ = 1;
            return true;
        }
        return false;
    }
    bool try_take_plain(uint32_t me) {
        uint32_t s = k_free;
        if (!state_.compare_exchange_strong(s, k_held, std::memory_order_seq_cst, std::memory_order_relaxed))
            return false;
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }
    void lock_slow(uint32_t me) { fair_ ? lock_slow_fair(me) : lock_slow_plain(me); }
    void lock_slow_fair(uint32_t me);
    void unlock_slow_fair();
    void abandon(host_lock_waiter* self, uint32_t me);
    void lock_slow_plain(uint32_t me);
    void wake_one_plain();

    // Plain: the futex word says free (0), held (1), or held with sleepers
    // perhaps (2 or 3), as in the C library's own mutex; an interrupt for a
    // cancellation turns 2 into 3 and back, which ends a sleep on the word
    // and changes nothing else. The owner's token beside it, and the count
    // of waiting threads.
    static constexpr uint32_t k_free = 0;
    static constexpr uint32_t k_held = 1;
    static constexpr uint32_t k_slept_on = 2;
    std::atomic<uint32_t> state_{0};
    std::atomic<uint32_t> owner_{0};
    std::atomic<uint32_t> waiting_{0};

    int32_t depth_ = 0;  // touched by the owner only
    const bool fair_;

    // Fair. Low 32 bits: the owner's token (0 free); high 32 bits: queued
    // waiters. One word, so that a release and a thread joining the queue
    // cannot miss each other. The queue, and every change of the waiter
    // count, is under the guard.
    std::atomic<uint64_t> word_{0};
    std::mutex queue_guard_;
    host_lock_waiter* head_ = nullptr;
    host_lock_waiter* tail_ = nullptr;
};

// A condition that threads wait on while they own a host_fair_lock. Any
// wake-up may be spurious; callers re-check what they wait for.
struct host_cond {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> sleepers{0};
};

// Releases the lock (every level) while waiting, and owns it again at the
// same depth when it returns. deadline is on CLOCK_MONOTONIC, null for no
// limit. False only when the deadline passed without a wake call. A thread
// cancelled while it sleeps unwinds without taking the lock again.
bool host_cond_wait(host_cond* cond, host_fair_lock* lock, const timespec* deadline);
void host_cond_wake_one(host_cond* cond);
void host_cond_wake_all(host_cond* cond);
