#include "kernel/guest_lock.h"

#include <mutex>

namespace {
std::mutex s_guest_lock;
}

void xbox_guest_lock_acquire() { s_guest_lock.lock(); }
void xbox_guest_lock_release() { s_guest_lock.unlock(); }
