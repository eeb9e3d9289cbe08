/*
 * Watches the machine's game controllers through SDL on one thread and serves their state and
 * rumble to the others. A loop there runs handed-over commands, polls SDL, publishes a snapshot
 * and then sets the motors. Readers copy the snapshot without a lock and retry when a write
 * overlaps. Rumble calls from other threads mostly just change engine and player records under a
 * mutex, which the loop turns into motor levels on its next pass; starting an engine also queues a
 * command. The thread has to be started before engines can start, and a backend installed by a
 * caller takes the place of the SDL one.
 */
#include "host/gamepad.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/thread_start.h"

namespace {

// The result is copied into the 24-byte kind field, which a longer text would be cut to fit. Types
// without a case here give "?", the same text that a joystick without a mapping gets.
const char* type_text(int type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_XBOX360: return "Xbox 360";
    case SDL_CONTROLLER_TYPE_XBOXONE: return "Xbox One";
    case SDL_CONTROLLER_TYPE_PS3: return "PS3";
    case SDL_CONTROLLER_TYPE_PS4: return "PS4";
    case SDL_CONTROLLER_TYPE_PS5: return "PS5";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return "Switch Pro";
    case SDL_CONTROLLER_TYPE_VIRTUAL: return "virtual";
    case SDL_CONTROLLER_TYPE_AMAZON_LUNA: return "Luna";
    case SDL_CONTROLLER_TYPE_GOOGLE_STADIA: return "Stadia";
    case SDL_CONTROLLER_TYPE_NVIDIA_SHIELD: return "Shield";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT: return "Joy-Con (L)";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT: return "Joy-Con (R)";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return "Joy-Con pair";
    default: return "?";
    }
}

// A null from SDL (a device without a name) becomes an empty text, and a long name is cut to size
// - 1 characters. The result is terminated either way, so readers of the snapshot can treat it as
// a C string.
void copy_text(char* to, size_t size, const char* from) { snprintf(to, size, "%s", from ? from : ""); }

// SDL's stick axes run -32768..32767 with Y growing downwards; the pad's Y
// grows upwards. Triggers run 0..32767.
float axis_value(SDL_GameController* gc, SDL_GameControllerAxis axis, bool negate) {
    // A missing axis reads as centred. Dividing by 32767 makes full right exactly 1.0; a raw Y of
    // 16384 (half down) becomes about -0.5 once negated.
    if (!SDL_GameControllerHasAxis(gc, axis)) return 0.0f;
    const float v = float(SDL_GameControllerGetAxis(gc, axis)) / 32767.0f;
    return negate ? -v : v;
}

// A button the controller lacks reads as released. The result is 0 or 1 with nothing between,
// since SDL reports these buttons as digital.
float button_value(SDL_GameController* gc, SDL_GameControllerButton b) {
    return SDL_GameControllerHasButton(gc, b) && SDL_GameControllerGetButton(gc, b) ? 1.0f : 0.0f;
}

// Fills only the input fields; the caller has set the id, the name and the flags already. It calls
// SDL on an open controller, so it belongs on the owner thread.
void read_state(SDL_GameController* gc, host_pad_info& p) {
    // The position in this table is the bit number in buttons, so the order is part of the
    // interface. D-pad up (bit 0) held with start (bit 4) gives 1 + 16 = 17.
    static const SDL_GameControllerButton k_bits[8] = {
        SDL_CONTROLLER_BUTTON_DPAD_UP,    SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_LEFT,
        SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_START,     SDL_CONTROLLER_BUTTON_BACK,
        SDL_CONTROLLER_BUTTON_LEFTSTICK,  SDL_CONTROLLER_BUTTON_RIGHTSTICK};
    // The position is the index in analog: the right shoulder stands in for black (4) and the left
    // one for white (5). Indices 6 and 7 are the triggers, filled separately because they are
    // axes.
    static const SDL_GameControllerButton k_analog[6] = {SDL_CONTROLLER_BUTTON_A,
                                                         SDL_CONTROLLER_BUTTON_B,
                                                         SDL_CONTROLLER_BUTTON_X,
                                                         SDL_CONTROLLER_BUTTON_Y,
                                                         SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
                                                         SDL_CONTROLLER_BUTTON_LEFTSHOULDER};
    p.buttons = 0;
    for (int i = 0; i < 8; i++)
        if (button_value(gc, k_bits[i]) > 0.0f) p.buttons |= uint16_t(1u << i);
    for (int i = 0; i < 6; i++) p.analog[i] = button_value(gc, k_analog[i]);
    // A trigger has no negative side, so a raw value below zero is held at 0.
    p.analog[6] = std::max(0.0f, axis_value(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT, false));
    p.analog[7] = std::max(0.0f, axis_value(gc, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, false));
    p.sticks[0] = axis_value(gc, SDL_CONTROLLER_AXIS_LEFTX, false);
    p.sticks[1] = axis_value(gc, SDL_CONTROLLER_AXIS_LEFTY, true);
    p.sticks[2] = axis_value(gc, SDL_CONTROLLER_AXIS_RIGHTX, false);
    p.sticks[3] = axis_value(gc, SDL_CONTROLLER_AXIS_RIGHTY, true);
}

// Three kinds of state live here, each with its own rule: the snapshot (one writer, readers
// retry), the haptics records (under hap_mu_) and the command queue (under cmd_mu_). The open SDL
// handles and the levels last sent need no lock because only the owner thread touches them.
class sdl_backend final : public host_gamepad_backend {
public:
    void start() override { start_owner(); }

    // Before the owner thread has published anything the count is 0, so this returns 0 and leaves
    // out untouched.
    int controllers(host_pad_info* out, int max) override {
        for (;;) {
            const uint32_t seq = snap_seq_.load(std::memory_order_acquire);
            // An odd count means the owner thread is in the middle of a write; look again until it
            // is even.
            if (seq & 1) continue;
            const int n = std::min(max, int(snap_n_.load(std::memory_order_acquire)));
            for (int i = 0; i < n; i++) load_slot(i, &out[i]);
            // An unchanged count proves that no write overlapped the copy. If it was 6 at the
            // start and is 8 now, the slots may mix two passes, so the whole copy is made again
            // over the old one.
            if (snap_seq_.load(std::memory_order_relaxed) == seq) return n;
        }
    }

    // Walks the list and counts down only on entries with a mapping. With profile flags false,
    // true, true, n = 1 skips slot 0, passes slot 1 and finds slot 2. A pass that is retried may
    // have written to out already, so out has a meaning only when the result is true.
    bool game_controller(uint32_t n, host_pad_info* out) override {
        for (;;) {
            const uint32_t seq = snap_seq_.load(std::memory_order_acquire);
            if (seq & 1) continue;
            const int count = int(snap_n_.load(std::memory_order_acquire));
            int found = -1;
            for (int i = 0, left = int(n); i < count && found < 0; i++)
                if (snap_profile_[i].load(std::memory_order_acquire) && left-- == 0) found = i;
            if (found >= 0) load_slot(found, out);
            if (snap_seq_.load(std::memory_order_relaxed) == seq) return found >= 0;
        }
    }

    // The controller is not checked here; engine_start does that. The handlers are copied, but
    // their ctx has to stay valid for as long as a stopped call can still come.
    uint32_t engine_create(uint32_t controller, const host_haptics_handlers& handlers) override {
        std::lock_guard<std::mutex> lock(hap_mu_);
        const uint32_t h = next_handle_++;
        engines_[h] = engine{controller, handlers};
        return h;
    }

    // Starting an engine is one rumble call on the owner thread, at rest
    // (or at the levels the motors already have).
    // The caller is a guest thread that holds the guest lock, and the owner
    // thread may be busy for long (opening a controller): the call is
    // handed over, not waited for, and the start is answered from the
    // snapshot (the controller is there). A call the owner thread comes to
    // more than k_host_rumble_take_ms later is dropped with one line; one
    // that fails stops the engine (its stopped handler), so that the next
    // request starts its player again.
    bool engine_start(uint32_t engine_handle, std::string& error) override {
        uint32_t controller = 0;
        // Copied out so that hap_mu_ is free again before the snapshot is read and the command
        // queued. The queued function also works on the copies, so the engine may be dropped
        // before it runs.
        host_haptics_handlers handlers;
        {
            std::lock_guard<std::mutex> lock(hap_mu_);
            auto e = engines_.find(engine_handle);
            // An unknown or dropped handle fails with the error text left as it was.
            if (e == engines_.end()) return false;
            controller = e->second.controller;
            handlers = e->second.handlers;
        }
        // This also keeps commands out of the queue when the owner thread has not started or has
        // ended because SDL failed.
        if (!sdl_ok_.load(std::memory_order_acquire)) {
            error = "no game-controller subsystem";
            return false;
        }
        if (!in_snapshot(controller)) {
            error = "the controller is gone";
            return false;
        }
        auto job = std::make_shared<command>();
        const uint64_t handed_ms = host_monotonic_ns() / 1000000;
        // Runs on the owner thread with no lock held, so it may use open_ and sent_ directly, and
        // the stopped handler may call back into this backend.
        job->fn = [this, controller, handlers, handed_ms] {
            auto c = open_.find(controller);
            const uint64_t waited_ms = host_monotonic_ns() / 1000000 - handed_ms;
            // The age limit applies only while the controller is still open: a wait of 100 ms is
            // still served and 101 ms is dropped. If the controller has gone, the code falls
            // through to the stopped handler however long the wait was.
            if (c != open_.end() && waited_ms > k_host_rumble_take_ms) {
                const char* name = SDL_GameControllerName(c->second);
                fprintf(stderr,
                        "[RUMBLE] %s: the controllers' thread came to the engine's start after %llu ms; "
                        "it is dropped\n",
                        name && *name ? name : "the controller", static_cast<unsigned long long>(waited_ms));
                fflush(stderr);
                return;
            }
            // Motors a player has set going meanwhile are probed at their
            // levels, not stopped.
            const auto s = sent_.find(controller);
            const motors at = s != sent_.end() ? s->second : motors{};
            // At rest the probe is a rumble of 0, 0 for 0 ms, which nobody feels but which still
            // shows whether the device takes the call. Moving motors get their present levels for
            // a full rumble duration, so the probe does not cut them short.
            const bool moving = at.low != 0 || at.high != 0;
            if (c == open_.end() ||
                SDL_GameControllerRumble(c->second, at.low, at.high, moving ? k_host_rumble_ms : 0) != 0)
                if (handlers.stopped) handlers.stopped(handlers.ctx);
        };
        std::lock_guard<std::mutex> lock(cmd_mu_);
        cmds_.push_back(job);
        cmd_cv_.notify_all();
        return true;
    }

    // Only marks the engine's players; the motors come to rest when the owner thread's next rumble
    // pass finds no running player for the controller.
    void engine_stop(uint32_t engine_handle) override {
        std::lock_guard<std::mutex> lock(hap_mu_);
        for (auto& [h, p] : players_)
            if (p.engine == engine_handle) p.running = false;
    }

    // The duration, intensity and sharpness of the pattern are not used: a player runs until it is
    // stopped, at the levels player_send gives it. Returns 0, the "none" handle, for an unknown
    // engine.
    uint32_t player_create(uint32_t engine_handle, double, float, float, std::string&) override {
        std::lock_guard<std::mutex> lock(hap_mu_);
        if (!engines_.count(engine_handle)) return 0;
        // Engines and players draw on the same counter, so a number never stands for both.
        const uint32_t h = next_handle_++;
        players_[h] = player{engine_handle};
        return h;
    }

    // The motors stay at rest until the first controls arrive, so a start
    // never gives a burst at the pattern's full strength.
    bool player_start(uint32_t player_handle, std::string&) override {
        std::lock_guard<std::mutex> lock(hap_mu_);
        auto p = players_.find(player_handle);
        if (p == players_.end()) return false;
        p->second.running = true;
        return true;
    }

    void player_stop(uint32_t player_handle) override {
        std::lock_guard<std::mutex> lock(hap_mu_);
        auto p = players_.find(player_handle);
        if (p != players_.end()) p->second.running = false;
    }

    // Stores the levels even while the player is stopped; they reach the motors once it runs. The
    // owner thread picks them up on its next pass, so of several sends between two passes only the
    // last one counts.
    void player_send(uint32_t player_handle, float intensity, float sharpness) override {
        std::lock_guard<std::mutex> lock(hap_mu_);
        auto p = players_.find(player_handle);
        if (p != players_.end()) host_gamepad_motors(intensity, sharpness, &p->second.low, &p->second.high);
    }

    void player_drop(uint32_t player_handle) override {
        std::lock_guard<std::mutex> lock(hap_mu_);
        players_.erase(player_handle);
    }

    // Takes the engine's players along, so none is left pointing at an engine that no longer
    // exists. Erasing returns the next iterator, which keeps the walk valid.
    void engine_drop(uint32_t engine_handle) override {
        std::lock_guard<std::mutex> lock(hap_mu_);
        engines_.erase(engine_handle);
        for (auto p = players_.begin(); p != players_.end();)
            p = p->second.engine == engine_handle ? players_.erase(p) : ++p;
    }

    // Whether the snapshot holds the controller.
    bool in_snapshot(uint32_t controller) {
        host_pad_info list[k_host_pad_max];
        const int n = controllers(list, k_host_pad_max);
        for (int i = 0; i < n; i++)
            if (list[i].id == controller) return true;
        return false;
    }

    // Must not be called from the owner thread, which would then wait for a loop that only it can
    // run. The caller's fn may refer to its locals, because this does not return before fn has
    // run.
    bool on_owner(const std::function<void()>& fn) {
        if (!start_owner()) return false;
        // Shared ownership: the owner thread may let go of its reference before this thread wakes
        // and reads done.
        auto job = std::make_shared<command>();
        job->fn = fn;
        std::unique_lock<std::mutex> lock(cmd_mu_);
        cmds_.push_back(job);
        cmd_cv_.notify_all();
        done_cv_.wait(lock, [&] { return job->done; });
        return true;
    }

private:
    struct engine {
        uint32_t controller = 0;
        host_haptics_handlers handlers;
    };
    struct player {
        uint32_t engine = 0;
        bool running = false;
        float low = 0.0f, high = 0.0f;
    };
    struct command {
        std::function<void()> fn;
        bool done = false;
    };
    struct motors {
        uint16_t low = 0, high = 0;
        uint64_t sent_ms = 0;
    };

    // True once SDL's subsystem runs on the owner thread.
    bool start_owner() {
        // The first caller starts the thread and waits for SDL's answer; callers arriving
        // meanwhile are held by call_once, so each of them sees the final sdl_ok_. A failed start
        // is not tried again.
        std::call_once(once_, [this] {
            std::thread([this] { owner_main(); }).detach();
            std::unique_lock<std::mutex> lock(cmd_mu_);
            done_cv_.wait(lock, [&] { return started_; });
        });
        return sdl_ok_.load(std::memory_order_acquire);
    }

    void owner_main() {
        host_name_thread("host-gamepad");
        // Without this hint SDL ignores controller input while the program has no focused window.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        const bool ok = SDL_Init(SDL_INIT_GAMECONTROLLER) == 0;
        if (!ok) {
            fprintf(stderr, "[PAD] no game controllers: %s\n", SDL_GetError());
            fflush(stderr);
        }
        // Stored before started_ is set, so a starter that wakes finds the result in place.
        sdl_ok_.store(ok, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(cmd_mu_);
            started_ = true;
        }
        done_cv_.notify_all();
        if (!ok) return;
        for (;;) {
            std::deque<std::shared_ptr<command>> jobs;
            {
                std::lock_guard<std::mutex> lock(cmd_mu_);
                // Taking the whole queue at once keeps the lock short; the jobs then run unlocked,
                // so a slow one does not hold up threads that queue more.
                jobs.swap(cmds_);
            }
            for (auto& j : jobs) j->fn();
            refresh();
            rumble();
            {
                std::unique_lock<std::mutex> lock(cmd_mu_);
                // Marked done only after refresh and rumble, so a caller of on_owner finds the
                // effect of its function in the snapshot.
                for (auto& j : jobs) j->done = true;
                if (!jobs.empty()) done_cv_.notify_all();
                // The 4 ms timeout sets the polling rate. The predicate is checked under the lock,
                // so a command queued during the pass is picked up at once instead of after the
                // wait.
                cmd_cv_.wait_for(lock, std::chrono::milliseconds(4), [&] { return !cmds_.empty(); });
            }
        }
    }

    // Owner thread: the controllers in SDL's order, each one's state, and the
    // stopped handlers of engines whose controller went away.
    void refresh() {
        SDL_GameControllerUpdate();
        SDL_Event e;
        // The events are thrown away, because the list is rebuilt from SDL's devices on each pass;
        // draining them keeps SDL's queue from filling up.
        while (SDL_PollEvent(&e)) {}
        host_pad_info list[k_host_pad_max];
        int n = 0;
        std::map<uint32_t, SDL_GameController*> still;
        const int count = SDL_NumJoysticks();
        for (int i = 0; i < count && n < k_host_pad_max; i++) {
            const SDL_JoystickID jid = SDL_JoystickGetDeviceInstanceID(i);
            // SDL gives a negative id when the index is no longer valid, as when a device leaves
            // during the walk.
            if (jid < 0) continue;
            host_pad_info& p = list[n++];
            p = host_pad_info{};
            // SDL's instance ids start at 0 and the ids here must not be 0, so instance 0 becomes
            // id 1.
            p.id = uint32_t(jid) + 1;
            // A joystick without a mapping is listed by name but never opened, so its inputs stay
            // at rest and it gets no rumble.
            if (!SDL_IsGameController(i)) {
                copy_text(p.name, sizeof p.name, SDL_JoystickNameForIndex(i));
                copy_text(p.kind, sizeof p.kind, "?");
                continue;
            }
            auto o = open_.find(p.id);
            // An open handle is used again: SDL counts each open, and a second one would need a
            // close of its own.
            SDL_GameController* gc = o != open_.end() ? o->second : SDL_GameControllerOpen(i);
            if (!gc) {
                // Gives the slot back, so a device that cannot be opened leaves no gap; the next
                // one overwrites it.
                n--;
                continue;
            }
            still[p.id] = gc;
            p.profile = true;
            p.rumble = SDL_GameControllerHasRumble(gc) == SDL_TRUE;
            copy_text(p.name, sizeof p.name, SDL_GameControllerName(gc));
            copy_text(p.kind, sizeof p.kind, type_text(SDL_GameControllerGetType(gc)));
            read_state(gc, p);
        }
        std::vector<uint32_t> gone;
        // Whatever was open before and was not met in this walk has left. Its handle is closed
        // here, and the swap below drops the pointer from open_.
        for (auto& [id, gc] : open_)
            if (!still.count(id)) {
                SDL_GameControllerClose(gc);
                gone.push_back(id);
            }
        open_.swap(still);
        // The snapshot is read without a lock (a sequence count), so a
        // read on a guest thread never waits for this thread. Its words are
        // stored with release and loaded with acquire (plain moves on this
        // machine): no word's store comes before the odd count, and no
        // load after the reader's second look at the count, without the
        // fences the thread checker cannot follow.
        const uint32_t seq = snap_seq_.load(std::memory_order_relaxed);
        snap_seq_.store(seq + 1, std::memory_order_relaxed);
        for (int i = 0; i < n; i++) store_slot(i, list[i]);
        snap_n_.store(uint32_t(n), std::memory_order_release);
        snap_seq_.store(seq + 2, std::memory_order_release);
        if (gone.empty()) return;
        // The handlers are collected under hap_mu_ and called after it is released: a handler that
        // calls back into the backend would otherwise lock a non-recursive mutex twice.
        std::vector<host_haptics_handlers> stopped;
        {
            std::lock_guard<std::mutex> lock(hap_mu_);
            for (auto& [h, e] : engines_)
                if (std::find(gone.begin(), gone.end(), e.controller) != gone.end()) {
                    stopped.push_back(e.handlers);
                    for (auto& [ph, p] : players_)
                        if (p.engine == h) p.running = false;
                }
        }
        // Forgets the levels along with the controller, so sent_ does not grow with each
        // reconnection.
        for (uint32_t id : gone) sent_.erase(id);
        for (auto& h : stopped)
            if (h.stopped) h.stopped(h.ctx);
    }

    // Owner thread: each controller's motors as its running player wants
    // them, sent again before SDL's rumble duration runs out.
    void rumble() {
        std::map<uint32_t, motors> want;
        {
            std::lock_guard<std::mutex> lock(hap_mu_);
            for (auto& [h, p] : players_) {
                if (!p.running) continue;
                auto e = engines_.find(p.engine);
                if (e == engines_.end()) continue;
                // With several running players on one controller, the one with the highest handle
                // wins, since the map is walked in handle order. Adding 0.5 rounds to the nearest
                // step: 0.5 gives 32767.5 + 0.5 = 32768, and 1.0 gives 65535.
                want[e->second.controller] =
                    motors{uint16_t(p.low * 65535.0f + 0.5f), uint16_t(p.high * 65535.0f + 0.5f)};
            }
        }
        const uint64_t now = host_monotonic_ns() / 1000000;
        for (auto& [id, gc] : open_) {
            // No running player means levels of 0, which is how a stopped or dropped player's
            // motors get switched off.
            const motors w = want.count(id) ? want[id] : motors{};
            motors& s = sent_[id];
            const bool resting = w.low == 0 && w.high == 0;
            const bool changed = w.low != s.low || w.high != s.high;
            // Resting motors are told so once and then left alone. A steady level sent at 1000 ms
            // goes out again on the first pass from 1250 ms, well before SDL's 1000 ms duration
            // ends; a new level goes out at once.
            if (!changed && (resting || now - s.sent_ms < k_host_rumble_resend_ms)) continue;
            SDL_GameControllerRumble(gc, w.low, w.high, resting ? 0 : k_host_rumble_ms);
            s = motors{w.low, w.high, now};
        }
    }

    std::once_flag once_;
    std::atomic<bool> sdl_ok_{false};

    // Guards cmds_, started_ and each command's done flag. It is never held together with hap_mu_,
    // so the two need no locking order.
    std::mutex cmd_mu_;
    std::condition_variable cmd_cv_, done_cv_;
    std::deque<std::shared_ptr<command>> cmds_;
    bool started_ = false;

    // The snapshot as words, each an atomic, under the sequence count
    // snap_seq_ (odd while the owner thread writes).
    static constexpr size_t k_words = sizeof(host_pad_info) / 4;
    // The slot is copied as whole 32-bit words; a size that is not a multiple of 4 would lose its
    // last bytes. The struct also has to stay plain data without pointers of its own, since it is
    // copied byte by byte.
    static_assert(sizeof(host_pad_info) % 4 == 0);
    void store_slot(int i, const host_pad_info& p) {
        uint32_t w[k_words];
        memcpy(w, &p, sizeof w);
        for (size_t k = 0; k < k_words; k++) snap_[i][k].store(w[k], std::memory_order_release);
        // Repeats a field of the slot, and is written under the same odd count so that the two
        // agree for a reader.
        snap_profile_[i].store(p.profile, std::memory_order_release);
    }
    void load_slot(int i, host_pad_info* p) const {
        uint32_t w[k_words];
        for (size_t k = 0; k < k_words; k++) w[k] = snap_[i][k].load(std::memory_order_acquire);
        memcpy(static_cast<void*>(p), w, sizeof w);
    }
    std::atomic<uint32_t> snap_seq_{0};
    std::atomic<uint32_t> snap_n_{0};
    std::atomic<uint32_t> snap_[k_host_pad_max][k_words] = {};
    std::atomic<bool> snap_profile_[k_host_pad_max] = {};

    std::mutex hap_mu_;
    uint32_t next_handle_ = 1;
    std::map<uint32_t, engine> engines_;
    std::map<uint32_t, player> players_;

    // Owner thread only.
    std::map<uint32_t, SDL_GameController*> open_;
    // What each controller was last told, and when; an engine's start reads it so that its probe
    // leaves moving motors as they are.
    std::map<uint32_t, motors> sent_;
};

// Made once and never freed: its thread runs until the process ends.
sdl_backend& sdl() {
    // Creating the object does not start the thread; the first start or on_owner call does that.
    static sdl_backend* s = new sdl_backend;
    return *s;
}

std::atomic<host_gamepad_backend*> s_installed{nullptr};

}  // namespace

// Looked up on each call, so callers should not mix handles from before and after an install: each
// backend numbers its own.
host_gamepad_backend& host_gamepad() {
    host_gamepad_backend* b = s_installed.load(std::memory_order_acquire);
    return b ? *b : sdl();
}

void host_gamepad_install(host_gamepad_backend* backend) { s_installed.store(backend, std::memory_order_release); }

// Goes to the SDL backend even while another one is installed.
bool host_gamepad_on_owner(const std::function<void()>& fn) { return sdl().on_owner(fn); }

void host_gamepad_motors(float intensity, float sharpness, float* low, float* high) {
    const float level = std::clamp(intensity, 0.0f, 1.0f);
    // Maps the control's -0.4..0.4 onto 0..1, with 0 giving an even 0.5; values outside are held
    // at the ends.
    const float b = std::clamp(sharpness / 0.8f + 0.5f, 0.0f, 1.0f);  // the right motor's share
    float l = level, h = level;
    // The stronger motor keeps the full level and the other is scaled by the ratio of the shares.
    // Intensity 0.8 and sharpness 0.2 give b = 0.75, so high stays 0.8 and low is 0.8 * 0.25 /
    // 0.75, about 0.27. In either branch the divisor is above 0.5, so it is never zero.
    if (b > 0.5f) l = level * (1.0f - b) / b;
    if (b < 0.5f) h = level * b / (1.0f - b);
    *low = l;
    *high = h;
}
