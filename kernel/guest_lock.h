// The guest lock: the one host lock that serialises the guest threads.
#pragma once

void xbox_guest_lock_acquire();
void xbox_guest_lock_release();
// Whether the calling thread holds it.
bool xbox_guest_lock_held();

// Called at the time-slice points of translated code: hands the lock to a
// waiting guest thread once the holder's slice is used up.
void xbox_guest_lock_yield_now();
