#include "render/shader_seed.h"

// The seed is recorded from the supported game; this build has no records
// of it yet, so it is empty and replaying it does nothing.
const uint8_t vlyn_shader_seed[1] = {0};
const size_t vlyn_shader_seed_len = 0;
