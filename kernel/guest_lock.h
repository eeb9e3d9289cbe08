// The guest lock: the one host lock that serialises the guest threads.
#pragma once

void xbox_guest_lock_acquire();
void xbox_guest_lock_release();
