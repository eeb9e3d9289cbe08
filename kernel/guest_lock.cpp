#include "kernel/guest_lock.h"

#include <mutex>

namespace {
std::mutex s_guest_lock;
}

void xbox_guest_lock_acquire() { s_guest_lock.lock(); }
void xbox_guest_lock_release() { s_guest_lock.unlock(); }

// Slices come with guest threads; with one guest thread there is nobody to
// hand the lock to.
void xbox_guest_lock_yield_now() {}
