#include "host/signal_stack.h"

#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t k_guard = 4096;

struct made_stack {
    void* mapping;  // the guard page and the stack above it
    size_t bytes;
};

thread_local bool t_has_stack;

// Runs at the end of a thread that got a stack here. Something else (a
// sanitizer's thread end) may have taken the stack down or put another in
// its place meanwhile; only a stack that is still this one's is given back.
void give_back(void* p) {
    made_stack* s = static_cast<made_stack*>(p);
    stack_t now{};
    void* const usable = static_cast<char*>(s->mapping) + k_guard;
    if (sigaltstack(nullptr, &now) == 0 && !(now.ss_flags & SS_DISABLE) && now.ss_sp == usable) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) == 0) munmap(s->mapping, s->bytes);
    }
    delete s;
}

pthread_key_t end_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, give_back);
        return k;
    }();
    return key;
}

}  // namespace

bool host_signal_stack_install() {
    if (t_has_stack) return true;
    stack_t now{};
    if (sigaltstack(nullptr, &now) == 0 && !(now.ss_flags & SS_DISABLE) && now.ss_size >= k_host_signal_stack) {
        t_has_stack = true;
        return true;
    }
    const size_t bytes = k_guard + k_host_signal_stack;
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return false;
    // A handler that runs over its own stack faults at once instead of
    // writing into whatever lies below.
    mprotect(mapping, k_guard, PROT_NONE);
    stack_t mine{};
    mine.ss_sp = static_cast<char*>(mapping) + k_guard;
    mine.ss_size = k_host_signal_stack;
    if (sigaltstack(&mine, nullptr) != 0) {
        munmap(mapping, bytes);
        return false;
    }
    pthread_setspecific(end_key(), new made_stack{mapping, bytes});
    t_has_stack = true;
    return true;
}
