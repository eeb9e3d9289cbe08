// Test title: the dispatch table, sorted by guest address.
#include "core/dispatch.h"

const recomp_table_entry g_recomp_table[] = {
    {0x00148023, xbe_entry_point},
};
const size_t g_recomp_table_count = sizeof g_recomp_table / sizeof g_recomp_table[0];
