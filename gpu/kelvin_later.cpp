// What the handler calls of the draw pipeline. It takes its body with that
// component; until then the handler's calls land here and nothing is drawn.
#include "gpu/kelvin_methods.h"

void do_draw_body() {}
