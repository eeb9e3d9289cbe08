// Test title: the dispatch table, sorted by guest address.
#include "core/dispatch.h"

void sub_00011000();
void sub_00011020();
void sub_00011040();

const recomp_table_entry g_recomp_table[] = {
    {0x00011000, sub_00011000},
    {0x00011020, sub_00011020},
    {0x00011040, sub_00011040},
    {0x00148023, xbe_entry_point},
};
const size_t g_recomp_table_count = sizeof g_recomp_table / sizeof g_recomp_table[0];
