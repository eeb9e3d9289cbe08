// The queue and futex side of host_fair_lock and host_cond.
#include "host/fair_lock.h"

#include "host/clock.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

constinit thread_local uint32_t t_host_thread_token __attribute__((tls_model("local-exec"))) = 0;

namespace {

std::atomic<uint32_t> s_next_token{0};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Sleeps while *word holds expected, until a wake or the absolute
// CLOCK_MONOTONIC deadline (null: none). Returns the errno of the call (0
// when woken); the caller re-checks the word whatever the answer.
int futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
    long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                     deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return r == 0 ? 0 : errno;
}

void futex_wake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

// A fair lock's queued thread: waiting (maybe still spinning), asleep on
// the futex (so its release must wake it), or given the lock.
enum : uint32_t { k_waiting = 0, k_granted = 1, k_asleep = 3 };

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

// How an interrupt ends a sleep on a word: a fair lock waiter's state goes
// from asleep back to waiting (it then looks again and sleeps again, or acts
// on the cancellation); a plain lock's word, held and slept on, flips
// between its two values for that; any other word is moved on. Either way
// every sleeper on the word wakes, which they all allow for.
enum class sleep_kind { lock_waiter, lock_word, moving_word };

}  // namespace

struct host_sleeper {
    pthread_mutex_t lock;  // guards the two fields below
    std::atomic<uint32_t>* word;
    sleep_kind kind;
    std::atomic<uint32_t> own_word;  // what host_sleep_until sleeps on
};

namespace {

constinit thread_local host_sleeper t_sleeper{PTHREAD_MUTEX_INITIALIZER, nullptr, sleep_kind::moving_word, {0}};

void ring(std::atomic<uint32_t>* word, sleep_kind kind) {
    if (kind == sleep_kind::lock_waiter) {
        uint32_t asleep = k_asleep;
        if (word->compare_exchange_strong(asleep, k_waiting, std::memory_order_acq_rel)) futex_wake(word, 1);
    } else if (kind == sleep_kind::lock_word) {
        // Slept on (2 or 3) flips to the other; any other value already
        // differs from what a sleeper sleeps on.
        uint32_t s = word->load(std::memory_order_relaxed);
        while (s >= 2) {
            if (word->compare_exchange_weak(s, s ^ 1, std::memory_order_acq_rel)) {
                futex_wake(word, INT_MAX);
                break;
            }
        }
    } else {
        word->fetch_add(1, std::memory_order_acq_rel);
        futex_wake(word, INT_MAX);
    }
}

// A cancellable futex sleep on *word while it holds expected. While it
// sleeps the word is named in the thread's sleeper, so that an interrupt
// can end it; the thread acts on a cancellation asked for before the sleep
// or during it (pthread_testcancel: it then unwinds from here, with the
// word no longer named).
//
// Built without the address checker's guard zones: an unwinding that the C
// library starts (a cancellation) does not clear the zones of the frame it
// starts from, and the checker would then take the next frames built on
// that stack for overflows.
__attribute__((no_sanitize_address)) int sleep_on(std::atomic<uint32_t>* word, uint32_t expected,
                                                  const timespec* deadline, sleep_kind kind) {
    struct named {
        host_sleeper& s;
        named(host_sleeper& sleeper, std::atomic<uint32_t>* word, sleep_kind kind) : s(sleeper) {
            pthread_mutex_lock(&s.lock);
            s.word = word;
            s.kind = kind;
            pthread_mutex_unlock(&s.lock);
        }
        ~named() {
            pthread_mutex_lock(&s.lock);
            s.word = nullptr;
            pthread_mutex_unlock(&s.lock);
        }
    };
    int e;
    {
        named n(t_sleeper, word, kind);
        pthread_testcancel();
        e = futex_wait(word, expected, deadline);
    }
    pthread_testcancel();
    return e;
}

}  // namespace

host_sleeper* host_this_sleeper() { return &t_sleeper; }

void host_interrupt_sleep(host_sleeper* sleeper) {
    pthread_mutex_lock(&sleeper->lock);
    if (sleeper->word != nullptr) ring(sleeper->word, sleeper->kind);
    pthread_mutex_unlock(&sleeper->lock);
}

void host_sleep_until(const timespec& deadline) {
    std::atomic<uint32_t>* word = &t_sleeper.own_word;
    for (;;) {
        uint32_t seen = word->load(std::memory_order_acquire);
        if (sleep_on(word, seen, &deadline, sleep_kind::moving_word) == ETIMEDOUT) return;
        if (host_deadline_passed(deadline)) return;
    }
}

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

void host_fair_lock::lock_slow_fair(uint32_t me) {
    host_lock_waiter self{me};
    // Puts things right when the thread is cancelled in its sleep below.
    struct leave_on_cancel {
        host_fair_lock* lock;
        host_lock_waiter* self;
        uint32_t me;
        bool queued = false;
        ~leave_on_cancel() {
            if (queued) lock->abandon(self, me);
        }
    } leave{this, &self, me};
    {
        std::lock_guard<std::mutex> g(queue_guard_);
        uint64_t w = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (owner_of(w) == 0) {
                // Free, so nobody is queued: take it (in the order held()
                // relies on, like every take of a free lock).
                if (word_.compare_exchange_weak(w, w | me, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                    depth_ = 1;
                    return;
                }
            } else if (word_.compare_exchange_weak(w, w + (uint64_t(1) << 32), std::memory_order_relaxed,
                                                   std::memory_order_relaxed)) {
                break;
            }
        }
        if (tail_ != nullptr)
            tail_->next = &self;
        else
            head_ = &self;
        tail_ = &self;
    }
    leave.queued = true;
    uint32_t s = self.state.load(std::memory_order_acquire);
    for (int i = 0; s == k_waiting && i < k_spins; ++i) {
        cpu_relax();
        s = self.state.load(std::memory_order_acquire);
    }
    // Sleeps until answered; an interrupt puts the state back to waiting,
    // and the thread then sleeps again.
    while (s != k_granted) {
        if (s == k_waiting && !self.state.compare_exchange_strong(s, k_asleep, std::memory_order_acquire)) continue;
        sleep_on(&self.state, k_asleep, nullptr, sleep_kind::lock_waiter);
        s = self.state.load(std::memory_order_acquire);
    }
    leave.queued = false;
    depth_ = 1;  // the releasing thread made us the owner
}

// A queued thread that is being cancelled: it leaves the queue, or, when a
// release has already taken it off the queue, waits for that release's
// answer (written into this thread's stack) and passes it on, so that the
// lock neither stays with a thread that is gone nor stays free while others
// sleep.
void host_fair_lock::abandon(host_lock_waiter* self, uint32_t me) {
    {
        std::lock_guard<std::mutex> g(queue_guard_);
        host_lock_waiter* prev = nullptr;
        for (host_lock_waiter* q = head_; q != nullptr; prev = q, q = q->next) {
            if (q != self) continue;
            (prev != nullptr ? prev->next : head_) = q->next;
            if (tail_ == q) tail_ = prev;
            word_.fetch_sub(uint64_t(1) << 32, std::memory_order_relaxed);
            return;
        }
    }
    while (self->state.load(std::memory_order_acquire) != k_granted) sched_yield();
    depth_ = 1;
    unlock_owned(me);
}

void host_fair_lock::lock_slow_plain(uint32_t me) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    // Uncounts a waiter that is cancelled in its sleep, and passes on what
    // it may have taken from a release (the lock marked slept on, or the
    // wake itself), so that the lock does not stay free while others sleep.
    struct leave_on_cancel {
        host_fair_lock* lock;
        bool waiting = true;
        ~leave_on_cancel() {
            if (!waiting) return;
            if (lock->waiting_.fetch_sub(1, std::memory_order_relaxed) == 1) return;
            uint32_t s = lock->state_.load(std::memory_order_relaxed);
            for (;;) {
                if (s == k_free) {
                    lock->wake_one_plain();
                    return;
                }
                if (s >= k_slept_on || lock->state_.compare_exchange_weak(s, k_slept_on)) return;
            }
        }
    } leave{this};
    for (;;) {
        uint32_t s = state_.load(std::memory_order_relaxed);
        if (s == k_free) {
            // Taken as slept on: others may be asleep, and its release must
            // wake one of them.
            if (state_.compare_exchange_weak(s, k_slept_on, std::memory_order_seq_cst, std::memory_order_relaxed))
                break;
            continue;
        }
        if (s == k_held) {
            if (!state_.compare_exchange_weak(s, k_slept_on)) continue;
            s = k_slept_on;
        }
        sleep_on(&state_, s, nullptr, sleep_kind::lock_word);
    }
    leave.waiting = false;
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

void host_fair_lock::wake_one_plain() { futex_wake(&state_, 1); }

void host_fair_lock::unlock_slow_fair() {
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
        word_.store((queued << 32) | next->token, std::memory_order_release);
    }
    std::atomic<uint32_t>* state = &next->state;
    uint32_t was = state->exchange(k_granted, std::memory_order_acq_rel);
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
    // It is lowered however the sleep ends; a cancelled sleeper unwinds
    // without the lock.
    struct sleeping {
        host_cond* cond;
        explicit sleeping(host_cond* c) : cond(c) { cond->sleepers.fetch_add(1); }
        ~sleeping() { cond->sleepers.fetch_sub(1, std::memory_order_relaxed); }
    };
    int32_t depth;
    bool woken = true;
    {
        sleeping counted(cond);
        uint32_t seen = cond->sequence.load();
        depth = lock->release_all();
        for (;;) {
            if (cond->sequence.load(std::memory_order_acquire) != seen) break;
            int e = sleep_on(&cond->sequence, seen, deadline, sleep_kind::moving_word);
            if (e == ETIMEDOUT) {
                woken = cond->sequence.load(std::memory_order_acquire) != seen;
                break;
            }
            if (e == 0) break;  // woken; possibly by a wake meant for another, which is allowed
            // EAGAIN (the sequence moved) or EINTR: look again.
        }
    }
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
