// The built-in pipeline-state seed of the shader cache: a sequence of the
// cache's state records, replayed when a back end first comes up.
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t vlyn_shader_seed[];
extern const size_t vlyn_shader_seed_len;
