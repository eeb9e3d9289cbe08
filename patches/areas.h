// Draw-distance widening. The game marks, every frame, which of a map's
// areas the view may see (a 256-bit mask) and its area passes draw only
// those. On the maps listed, the passes run with a wider mask: each marked
// area adds the areas its neighbour lists name, a number of hops out, and
// the game's own mask is put back after each pass. Maps are told apart by
// an ID made from the game's area table.
#pragma once

#include "core/dispatch.h"

// The hop count from RECOMP_DRAW_AREAS, 0 to 16, read once.
int areas_hops();
// Runs one of the game's area passes (its translated body) with the
// widened mask.
void area_pass(recomp_func body);
