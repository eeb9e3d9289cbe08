// Guest handles: the values the game holds for kernel objects, each
// standing for a host handle of the host layer.
#pragma once

#include <cstdint>

// The current thread's pseudo handle as the game writes it.
inline constexpr uint32_t k_guest_current_thread = 0xFFFFFFFE;

// Whether a guest handle value names the calling thread: -2, or a handle
// whose host object is the calling thread.
bool xbox_guest_handle_is_current_thread(uint32_t handle);
