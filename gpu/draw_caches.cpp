/*
 * Defines the zeroed storage of the texture cache and profile record.
 */
#include "gpu/draw_caches.h"

nv2a_tcache_entry g_tcache[k_gl_tcache_slots];
nv2a_gl_profile g_prof;
