// The kernel modules' bridge tables, one line each.
#include "kernel/bridges.h"

const kernel_bridge_list k_kernel_bridge_lists[] = {
    {nullptr, 0},
};
const size_t k_kernel_bridge_list_count = sizeof k_kernel_bridge_lists / sizeof k_kernel_bridge_lists[0];
