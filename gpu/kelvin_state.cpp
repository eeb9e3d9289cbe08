/*
 * Holds the shadow state's storage, zero at start but for three values.
 */
#include "gpu/kelvin_state.h"

nv2a_gl_state S;
nv2a_surf_slot g_surf[k_gl_surf_slots];

int g_present_slot = -1;
uint32_t g_last_flip_draws;
// Starts above the zeroed stamps below.
uint32_t g_cclock = 1;
uint32_t g_cstamp[k_gl_const_slots];
uint32_t g_clast;
int g_vsh_gen;
uint32_t g_imm_n;
uint32_t g_imm_dropped;
long g_draw_log_flip = -1;
