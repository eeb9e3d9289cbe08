// Choice and start of the render back end.
#pragma once

#include <cstddef>
#include <cstdint>

// The built-in pipeline-state seed, replayed through the shader cache when
// the back end first comes up.
void nv2a_set_shader_seed(const uint8_t* seed, size_t length);
// The seed handed over (null before), and its length.
const uint8_t* nv2a_shader_seed(size_t* length);
