// What the handler calls of the readiness step, the surfaces, the draw
// pipeline and presentation. They take their
// bodies with those components; until then the handler's calls land here
// and nothing is drawn.
#include "gpu/kelvin_methods.h"

void ensure_ready() {}
void do_clear(uint32_t) {}
void do_draw_body() {}
void present(int) {}
void frame_pace() {}
void fliplog(const char*) {}
void surface_bind() {}

// Presentation publishes its count here once it has its body; until then
// no pass is counted.
std::atomic<uint32_t> g_nv2a_flips{0};
