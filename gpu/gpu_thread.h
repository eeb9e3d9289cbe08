// The GPU thread and its keeper, which make the NV2A register aperture
// behave like an idle GPU: on every pass the GPU thread writes the words the
// game's driver waits for, keeps DMA_GET equal to DMA_PUT, keeps the
// registered fence and counter words in step and, when the push-buffer walk
// is on, walks and executes what the game added since the last pass. The
// keeper ticks vertical blank every millisecond so that the game's blank
// waits end while the GPU thread is busy. They are started with the guest
// address space and stopped with it; neither takes the guest lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Starts the threads over the aperture; returns how many were started.
int nv2a_gpu_threads_start(uint8_t* aperture);
// Asks them to stop and waits up to timeout_ms for each: 1 when both were
// seen to end (the aperture may then be freed), 0 otherwise.
int nv2a_gpu_threads_stop(uint32_t timeout_ms);

// The threads' stop flag, 0 while they run.
extern std::atomic<uint32_t> g_nv2a_ack_stop;
// The keeper ticks on every millisecond (1), or only while the GPU thread
// is late (0).
extern std::atomic<int> g_keeper_every;

// The GPU thread's profile of the push-buffer walk (RECOMP_GL_PROFILE,
// shared with the draw pipeline's profile): the walk marks the start and
// the end of each segment with its words.
extern bool g_prof_on;
extern double g_pb_t0, g_pb_time;
extern uint64_t g_pb_words;
void nv2a_pb_time_begin();
void nv2a_pb_time_end(uint32_t words);

// The walk step of a pass, as a function of its state, the put and get
// pointers and the time, so that it can be driven without a thread: the
// words the game added since the last pass are walked through `walk`
// (start, end) -> jump target. Put is taken down to a multiple of 4 first.
// Returns how many walks it made.
struct nv2a_walk_step_state {
    uint32_t last_put = 0;     // as whole words; 0 until the first observation
    uint32_t last_put_ms = 0;  // when it was taken
    uint32_t last_report_ms = 0;
};
int nv2a_walk_step(nv2a_walk_step_state* state, uint32_t put, uint32_t get, uint32_t now,
                   uint32_t (*walk)(uint32_t start, uint32_t end));
