#include "kernel/guest_lock.h"

#include <mutex>

namespace {
std::mutex s_guest_lock;
thread_local bool t_holds;
}  // namespace

void xbox_guest_lock_acquire() {
    s_guest_lock.lock();
    t_holds = true;
}

void xbox_guest_lock_release() {
    t_holds = false;
    s_guest_lock.unlock();
}

bool xbox_guest_lock_held() { return t_holds; }

// Slices come with guest threads; with one guest thread there is nobody to
// hand the lock to.
void xbox_guest_lock_yield_now() {}
