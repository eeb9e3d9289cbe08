// The kernel's side of the GPU: fences mirrored between guest records.
#pragma once

#include <cstdint>

// Registers a guest record whose 32-bit field at +source the GPU emulation
// mirrors into its field at +target.
void xbox_Nv2aMirrorFence(uint32_t record, uint32_t source, uint32_t target);
