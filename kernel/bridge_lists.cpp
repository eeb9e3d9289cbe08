// The kernel modules' bridge tables, one line each.
#include "kernel/apcs.h"
#include "kernel/bridges.h"
#include "kernel/crypto.h"
#include "kernel/dispatcher.h"
#include "kernel/file_info.h"
#include "kernel/files.h"
#include "kernel/guest_cs.h"
#include "kernel/guest_handles.h"
#include "kernel/guest_threads.h"
#include "kernel/hardware.h"
#include "kernel/interrupts.h"
#include "kernel/io_manager.h"
#include "kernel/ke_time.h"
#include "kernel/kernel_timer.h"
#include "kernel/memory_exports.h"
#include "kernel/rtl.h"

// Lookups walk these lists from the top and stop at the first row with the ordinal. A module whose
// table is not named here has its exports treated as unbridged. The counts are defined in other
// source files, so this array may be filled only during start-up; a static initialiser elsewhere
// should not look up bridges.
const kernel_bridge_list k_kernel_bridge_lists[] = {
    {k_guest_handle_bridges, k_guest_handle_bridge_count},
    {k_guest_cs_bridges, k_guest_cs_bridge_count},
    {k_rtl_bridges, k_rtl_bridge_count},
    {k_hardware_bridges, k_hardware_bridge_count},
    {k_crypto_bridges, k_crypto_bridge_count},
    {k_memory_bridges, k_memory_bridge_count},
    {k_guest_thread_bridges, k_guest_thread_bridge_count},
    {k_dispatcher_bridges, k_dispatcher_bridge_count},
    {k_apc_bridges, k_apc_bridge_count},
    {k_kernel_timer_bridges, k_kernel_timer_bridge_count},
    {k_interrupt_bridges, k_interrupt_bridge_count},
    {k_ke_time_bridges, k_ke_time_bridge_count},
    {k_file_bridges, k_file_bridge_count},
    {k_file_info_bridges, k_file_info_bridge_count},
    {k_io_manager_bridges, k_io_manager_bridge_count},
};
// Taken from the array's size, so adding a line above is enough; no end marker is needed.
const size_t k_kernel_bridge_list_count = sizeof k_kernel_bridge_lists / sizeof k_kernel_bridge_lists[0];
