// The program without a built-in shader seed: the build's run of the test
// title that records the states the seed is written from.
#include "render/shader_seed.h"

const uint8_t vlyn_shader_seed[1] = {0};
const size_t vlyn_shader_seed_len = 0;
