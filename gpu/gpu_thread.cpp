#include "gpu/gpu_thread.h"

// The push-buffer walk and its threads come with the graphics core; until
// then no thread runs over the aperture.
int nv2a_gpu_threads_start(uint8_t*) { return 0; }
int nv2a_gpu_threads_stop(uint32_t) { return 1; }
