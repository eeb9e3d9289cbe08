// Method execution: a software method (a no-operation method with a
// parameter) becomes the game's GPU interrupt through the kernel's queue,
// semaphore releases are written into guest memory, every method of
// subchannel 0 goes to the shadow-state handler when the GL path is on,
// and to the software executor when it is off (or RECOMP_PB_SOFT keeps it
// on as well). Methods of other subchannels are only counted. Runs on the
// GPU thread alone.
#pragma once

#include <cstdint>

void nv2a_pb_exec_method(uint32_t subchannel, uint32_t method, uint32_t parameter);
// A run of index data (methods 0x1800 and 0x1808); words point into guest
// memory and are read with relaxed loads.
void nv2a_pb_exec_indices(uint32_t subchannel, uint32_t method, const uint32_t* words, uint32_t count);
// Whether the GL path is on: RECOMP_GL present (any value); read once.
int nv2a_gl_enabled();
// Counts a method in the unhandled inventory.
void note_unhandled(uint32_t method);
// The executor's part of the ten-second report.
void nv2a_pb_exec_report();

// What subchannel 0's methods are handed to on the GL path: the
// shadow-state handler unless a test or a fuzz target records them (null:
// the handler again).
struct nv2a_gl_handoff {
    void (*method)(uint32_t method, uint32_t parameter);
    void (*indices)(uint32_t method, const uint32_t* words, uint32_t count);
};
void nv2a_pb_set_gl_handoff(const nv2a_gl_handoff* handoff);

// Software methods counted by parameter value: entries 1 to 15 for those
// values, 16 for every value of 16 or more.
extern uint64_t g_swm_count[17];
