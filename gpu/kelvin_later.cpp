// What the handler calls of the draw pipeline and presentation. They take
// their bodies with those components; until then the handler's calls land
// here and nothing is drawn.
#include "gpu/kelvin_methods.h"

void do_draw_body() {}
void present(int) {}
void frame_pace() {}
void fliplog(const char*) {}

// Presentation publishes its count here once it has its body; until then
// no pass is counted.
std::atomic<uint32_t> g_nv2a_flips{0};
