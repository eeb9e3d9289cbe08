#include "host/audio_out.h"

#include "host/thread_start.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int k_queue_room = 8;
// Buffers of no bytes are handed back at once; a callback that keeps
// enqueueing only those must not keep the device's thread in one call.
constexpr int k_empty_handbacks = 16;
constexpr int k_interactive_nice = -10;

thread_local char t_error[256];

int fail(int status, const char* what) {
    snprintf(t_error, sizeof t_error, "%s%s%s", what, *SDL_GetError() ? ": " : "", SDL_GetError());
    return status;
}

}  // namespace

struct host_audio_queue {
    SDL_AudioDeviceID device = 0;
    host_audio_format format{};
    host_audio_callback callback = nullptr;
    void* user = nullptr;
    // The buffers waiting to be played, oldest first, and how far into the
    // oldest the device has played.
    std::mutex mu;
    host_audio_buffer* waiting[k_queue_room] = {};
    int first = 0, count = 0;
    uint32_t played = 0;
    // Every buffer allocated, for the dispose.
    host_audio_buffer* owned[k_queue_room] = {};
    int owned_count = 0;

    host_audio_buffer* oldest() {
        std::lock_guard<std::mutex> lock(mu);
        return count > 0 ? waiting[first] : nullptr;
    }
    void drop_oldest() {
        std::lock_guard<std::mutex> lock(mu);
        first = (first + 1) % k_queue_room;
        count--;
        played = 0;
    }
};

namespace {

// The device's thread: the bytes SDL asks for, from the waiting buffers in
// order; each finished buffer goes back to the caller, who refills it. When
// none waits, silence.
void fill(void* user, Uint8* stream, int len) {
    static thread_local bool t_started = false;
    if (!t_started) {
        t_started = true;
        host_run_thread_start_hook();
    }
    host_audio_queue* q = static_cast<host_audio_queue*>(user);
    int done = 0, empty = 0;
    while (done < len) {
        host_audio_buffer* b = q->oldest();
        if (!b || empty > k_empty_handbacks) break;
        const uint32_t size = std::min(b->size, b->capacity);
        const uint32_t n = std::min(size - std::min(q->played, size), uint32_t(len - done));
        if (n > 0) std::memcpy(stream + done, static_cast<const uint8_t*>(b->data) + q->played, n);
        done += int(n);
        q->played += n;
        if (q->played >= size) {
            if (size == 0) empty++;
            q->drop_oldest();
            q->callback(q->user, q, b);
        }
    }
    if (done < len) std::memset(stream + done, 0, size_t(len - done));
}

}  // namespace

int host_audio_queue_new(const host_audio_format& format, host_audio_callback callback, void* user,
                         host_audio_queue** out) {
    t_error[0] = '\0';
    if (!out || !callback || format.rate <= 0 || format.channels < 1 || format.channels > 2 || format.frames <= 0 ||
        format.frames > 32768) {
        snprintf(t_error, sizeof t_error, "not a format this output plays");
        return k_host_audio_bad_call;
    }
    *out = nullptr;
    // Per subsystem: the game controllers' share of SDL stays as it is.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(k_host_audio_no_driver, "no audio driver");
    host_audio_queue* q = new (std::nothrow) host_audio_queue;
    if (!q) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        snprintf(t_error, sizeof t_error, "out of memory");
        return k_host_audio_no_memory;
    }
    q->format = format;
    q->callback = callback;
    q->user = user;
    SDL_AudioSpec want{}, have{};
    want.freq = format.rate;
    want.format = AUDIO_S16LSB;
    want.channels = Uint8(format.channels);
    want.samples = Uint16(format.frames);
    want.callback = fill;
    want.userdata = q;
    // No changes allowed: SDL converts to the device's own format, and the
    // callback always fills the frames asked for.
    q->device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (q->device == 0) {
        const int status = fail(k_host_audio_no_device, "the output device did not open");
        delete q;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return status;
    }
    *out = q;
    return k_host_audio_ok;
}

int host_audio_queue_allocate_buffer(host_audio_queue* queue, uint32_t bytes, host_audio_buffer** out) {
    if (!queue || !out || queue->owned_count >= k_queue_room) return k_host_audio_bad_call;
    host_audio_buffer* b = new (std::nothrow) host_audio_buffer{nullptr, bytes, 0};
    if (b) b->data = ::operator new(bytes ? bytes : 1, std::nothrow);
    if (!b || !b->data) {
        delete b;
        return k_host_audio_no_memory;
    }
    queue->owned[queue->owned_count++] = b;
    *out = b;
    return k_host_audio_ok;
}

int host_audio_queue_enqueue(host_audio_queue* queue, host_audio_buffer* buffer) {
    if (!queue || !buffer) return k_host_audio_bad_call;
    std::lock_guard<std::mutex> lock(queue->mu);
    if (queue->count >= k_queue_room) return k_host_audio_bad_call;
    queue->waiting[(queue->first + queue->count) % k_queue_room] = buffer;
    queue->count++;
    return k_host_audio_ok;
}

int host_audio_queue_start(host_audio_queue* queue) {
    if (!queue) return k_host_audio_bad_call;
    SDL_PauseAudioDevice(queue->device, 0);
    if (SDL_GetAudioDeviceStatus(queue->device) != SDL_AUDIO_PLAYING)
        return fail(k_host_audio_no_device, "the output device did not start");
    return k_host_audio_ok;
}

// Pausing takes the device's lock, which SDL holds around every call of
// the callback: once it returns no call is running, and none comes.
int host_audio_queue_stop(host_audio_queue* queue) {
    if (!queue) return k_host_audio_bad_call;
    SDL_PauseAudioDevice(queue->device, 1);
    return k_host_audio_ok;
}

int host_audio_queue_dispose(host_audio_queue* queue) {
    if (!queue) return k_host_audio_bad_call;
    SDL_PauseAudioDevice(queue->device, 1);
    SDL_CloseAudioDevice(queue->device);  // ends the device's thread
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    for (int i = 0; i < queue->owned_count; i++) {
        ::operator delete(queue->owned[i]->data);
        delete queue->owned[i];
    }
    delete queue;
    return k_host_audio_ok;
}

host_audio_format host_audio_queue_format(const host_audio_queue* queue) {
    return queue ? queue->format : host_audio_format{};
}

const char* host_audio_last_error() { return t_error; }

const char* host_audio_driver() {
    const char* name = SDL_WasInit(SDL_INIT_AUDIO) ? SDL_GetCurrentAudioDriver() : nullptr;
    return name ? name : "";
}

void host_audio_thread_priority() {
    // RLIMIT_NICE says how far an unprivileged thread may go (20 - limit);
    // a privileged one may go to the target. Either way a refusal leaves
    // the thread as it was.
    rlimit limit{};
    int floor = 20;
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) floor = 20 - int(limit.rlim_cur);
    const int target = std::max(k_interactive_nice, geteuid() == 0 ? k_interactive_nice : floor);
    const id_t tid = id_t(syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && target < now) setpriority(PRIO_PROCESS, tid, target);
}
