#include "kernel/hardware.h"

#include "core/guest_cpu.h"
#include "host/clock.h"

uint64_t xbox_ReadTimeStampCounter() { return host_ticks_at_rate(k_guest_tsc_hz); }
