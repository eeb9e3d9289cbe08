#include "kernel/guest_handles.h"

// The handle table comes with the kernel's objects; until then only the
// pseudo handle names a thread.
bool xbox_guest_handle_is_current_thread(uint32_t handle) { return handle == k_guest_current_thread; }
