// The GPU thread and its keeper, which make the NV2A register aperture
// behave like an idle GPU. They are started with the guest address space.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the threads over the aperture; returns how many were started.
int nv2a_gpu_threads_start(uint8_t* aperture);
// Asks them to stop and waits up to timeout_ms for each: 1 when none is
// left running (the aperture may then be freed), 0 otherwise.
int nv2a_gpu_threads_stop(uint32_t timeout_ms);
