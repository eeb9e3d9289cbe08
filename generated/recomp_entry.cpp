// Test title: the translation of the executable's entry point. The title's
// program does nothing yet: it returns at once (ret).
#include "core/translated.h"

void xbe_entry_point() {
    g_eax = 0;
    g_esp += 4;
}
