// This machine's sound output in the shape of the desktop's audio queue: an
// output of interleaved signed 16-bit frames at a fixed rate, fed through
// buffers the caller allocates and enqueues. The device plays the enqueued
// buffers in order; each one it has finished is handed to the caller's
// callback, which fills it again and enqueues it again. Runs on SDL2's
// audio device: SDL_AUDIODRIVER chooses the driver ("dummy" plays nothing
// in real time, "disk" writes what would be heard to SDL_DISKAUDIOFILE).
//
// The callback runs on the device's own thread. Nothing here is closed or
// freed by a static destructor, so the process may end while the device
// still plays.
#pragma once

#include <cstdint>

struct host_audio_format {
    int rate;      // frames per second
    int channels;  // 1 or 2
    int frames;    // the frames the device asks for at a time
};

struct host_audio_buffer {
    void* data;
    uint32_t capacity;  // bytes
    uint32_t size;      // bytes to play, at most the capacity
};

struct host_audio_queue;

typedef void (*host_audio_callback)(void* user, host_audio_queue* queue, host_audio_buffer* buffer);

// Status values: 0 is success.
enum : int {
    k_host_audio_ok = 0,
    k_host_audio_no_driver = -1,  // no audio driver could be started
    k_host_audio_no_device = -2,  // the device did not open with the format
    k_host_audio_bad_call = -3,   // a null queue or buffer, a full queue, a bad format
    k_host_audio_no_memory = -4,
};

// A stopped queue on the default output device, or a status. The device's
// own format may differ: the driver converts.
int host_audio_queue_new(const host_audio_format& format, host_audio_callback callback, void* user,
                         host_audio_queue** out);
int host_audio_queue_allocate_buffer(host_audio_queue* queue, uint32_t bytes, host_audio_buffer** out);
// Appends the buffer (at most 8 wait at a time) for the device to play.
int host_audio_queue_enqueue(host_audio_queue* queue, host_audio_buffer* buffer);
int host_audio_queue_start(host_audio_queue* queue);
// Stops the device at once: what is enqueued stays and is not played out.
// When it returns the callback is not running and will not run until the
// next start.
int host_audio_queue_stop(host_audio_queue* queue);
// Stops and closes the device and frees the queue and its buffers.
int host_audio_queue_dispose(host_audio_queue* queue);

// What the device opened with: the rate, the channels and the frames it
// asks for at a time.
host_audio_format host_audio_queue_format(const host_audio_queue* queue);
// The driver's own words for the calling thread's last failure here, or "".
const char* host_audio_last_error();
// The name of the driver the device runs on, or "" without one.
const char* host_audio_driver();

// Raises the calling thread to the scheduling class of an audio thread when
// the process may raise its threads' priority; otherwise nothing.
void host_audio_thread_priority();
