// The queue and futex side of host_fair_lock and host_cond.
#include "host/fair_lock.h"

#include "host/clock.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

constinit thread_local uint32_t t_host_thread_token = 0;

namespace {

std::atomic<uint32_t> s_next_token{0};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Sleeps while *word holds expected, until a wake or the absolute
// CLOCK_MONOTONIC deadline (null: none). Returns the errno of the call (0
// when woken); the caller re-checks the word whatever the answer.
int futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
    long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                     FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, deadline, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
    return r == 0 ? 0 : errno;
}

void futex_wake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count,
            nullptr, nullptr, 0);
}

// A queued thread's state: waiting (maybe still spinning), asleep on the
// futex (so its release must wake it), or answered.
enum : uint32_t { k_waiting = 0, k_granted = 1, k_retry = 2, k_asleep = 3 };

// A fair hand-over usually comes within a few microseconds while the
// releasing thread is still running; a bounded look before sleeping saves
// the wake and the sleep. It never spins beyond this. A plain lock's
// waiter sleeps at once: spinning there only makes it steal the lock back
// and forth, where the releasing thread carrying on is cheaper.
constexpr int k_spins = 200;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

uint32_t host_thread_token_assign() {
    t_host_thread_token = s_next_token.fetch_add(1, std::memory_order_relaxed) + 1;
    return t_host_thread_token;
}

// One queued thread; lives on that thread's stack while it waits.
struct host_lock_waiter {
    uint32_t token;
    std::atomic<uint32_t> state{k_waiting};
    host_lock_waiter* next = nullptr;
};

void host_fair_lock::lock_slow(uint32_t me) {
    host_lock_waiter self{me};
    for (;;) {
        {
            std::lock_guard<std::mutex> g(queue_guard_);
            uint64_t w = word_.load(std::memory_order_relaxed);
            for (;;) {
                if (owner_of(w) == 0) {
                    // Free, so (for a fair lock) nobody is queued: take it.
                    if (word_.compare_exchange_weak(w, w | me, std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
                        depth_ = 1;
                        return;
                    }
                } else if (word_.compare_exchange_weak(w, w + (uint64_t(1) << 32),
                                                       std::memory_order_relaxed,
                                                       std::memory_order_relaxed)) {
                    break;
                }
            }
            self.state.store(k_waiting, std::memory_order_relaxed);
            self.next = nullptr;
            if (tail_ != nullptr)
                tail_->next = &self;
            else
                head_ = &self;
            tail_ = &self;
        }
        uint32_t s = self.state.load(std::memory_order_acquire);
        for (int i = 0; fair_ && s == k_waiting && i < k_spins; ++i) {
            cpu_relax();
            s = self.state.load(std::memory_order_acquire);
        }
        if (s == k_waiting &&
            self.state.compare_exchange_strong(s, k_asleep, std::memory_order_acquire)) {
            while ((s = self.state.load(std::memory_order_acquire)) == k_asleep)
                futex_wait(&self.state, k_asleep, nullptr);
        }
        if (s == k_granted) {
            depth_ = 1;  // the releasing thread made us the owner
            return;
        }
        // A plain lock was freed for us; compete for it like a newcomer.
        uint64_t w = word_.load(std::memory_order_relaxed);
        if (owner_of(w) == 0 && try_take(w, me)) return;
    }
}

void host_fair_lock::unlock_slow() {
    host_lock_waiter* next;
    {
        std::lock_guard<std::mutex> g(queue_guard_);
        next = head_;
        if (next == nullptr) {
            // Cannot happen: the count is non-zero only with a queue. Free
            // the lock rather than keep it.
            word_.store(0, std::memory_order_release);
            return;
        }
        head_ = next->next;
        if (head_ == nullptr) tail_ = nullptr;
        uint64_t w = word_.load(std::memory_order_relaxed);
        uint64_t queued = (w >> 32) - 1;
        // The owner half is ours and the count changes only under the
        // guard, so nothing else can change the word now.
        word_.store((queued << 32) | (fair_ ? next->token : 0), std::memory_order_release);
    }
    std::atomic<uint32_t>* state = &next->state;
    uint32_t was = state->exchange(fair_ ? k_granted : k_retry, std::memory_order_acq_rel);
    // Once it sees the answer the waiter may be gone; a wake on its old
    // stack address is harmless, since every futex wait re-checks its word.
    if (was == k_asleep) futex_wake(state, 1);
}

int32_t host_fair_lock::release_all() {
    int32_t d = depth_;
    depth_ = 1;
    unlock();
    return d;
}

void host_fair_lock::reacquire(int32_t depth) {
    lock();
    depth_ = depth;
}

bool host_cond_wait(host_cond* cond, host_fair_lock* lock, const timespec* deadline) {
    // The count is raised before the sequence is read, so a waker either
    // sees a sleeper or has already moved the sequence on (seq_cst order).
    cond->sleepers.fetch_add(1);
    uint32_t seen = cond->sequence.load();
    int32_t depth = lock->release_all();
    bool woken = true;
    for (;;) {
        if (cond->sequence.load(std::memory_order_acquire) != seen) break;
        int e = futex_wait(&cond->sequence, seen, deadline);
        if (e == ETIMEDOUT) {
            woken = cond->sequence.load(std::memory_order_acquire) != seen;
            break;
        }
        if (e == 0) break;  // woken; possibly by a wake meant for another, which is allowed
        // EAGAIN (the sequence moved) or EINTR: look again.
    }
    cond->sleepers.fetch_sub(1, std::memory_order_relaxed);
    lock->reacquire(depth);
    return woken;
}

void host_cond_wake_one(host_cond* cond) {
    cond->sequence.fetch_add(1);
    if (cond->sleepers.load() != 0) futex_wake(&cond->sequence, 1);
}

void host_cond_wake_all(host_cond* cond) {
    cond->sequence.fetch_add(1);
    if (cond->sleepers.load() != 0) futex_wake(&cond->sequence, INT_MAX);
}

