// A stand-in for host/gamepad: controllers with element values (missing
// elements simply read 0), hot plug, and haptics that record what they are
// asked and fail on request. Installed process-wide, so tests that use it
// run in a fresh process.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/gamepad.h"

namespace vlyn_test {

// Answers controller and haptics calls from a pad list and a table of engines, and keeps counts
// that a test reads back. A test sets the pads, the code that uses the backend creates engines
// with their handlers, and fire() then calls those handlers for one controller. Engines and
// players draw their ids from one counter that starts at 1, which leaves 0 to mean a failed
// creation. One mutex guards the pad list and the engine table.
class fake_gamepad final : public host_gamepad_backend {
public:
    struct send {
        uint32_t player;
        float intensity, sharpness;
    };

    // Failures to inject: how many of the next calls fail.
    int fail_engine_create = 0;
    int fail_engine_start = 0;
    int fail_player_create = 0;
    int fail_player_start = 0;

    std::vector<send> sends;
    int engines_made = 0, engine_starts = 0, players_made = 0, player_starts = 0, player_stops = 0;
    int starts = 0;

    static host_pad_info pad(uint32_t id, const char* name = "Pad", bool profile = true, bool rumble = true) {
        host_pad_info p;
        p.id = id;
        p.profile = profile;
        p.rumble = rumble;
        snprintf(p.name, sizeof p.name, "%s", name);
        snprintf(p.kind, sizeof p.kind, "%s", "Xbox One");
        return p;
    }

    void set(std::vector<host_pad_info> list) {
        std::lock_guard<std::mutex> lock(mu_);
        pads_ = std::move(list);
    }
    // Fires the handlers of the engines made for the controller.
    void fire(uint32_t controller, bool reset) {
        std::vector<host_haptics_handlers> hs;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto& [h, e] : engines_)
                if (e.first == controller) hs.push_back(e.second);
        }
        // The handlers run from a copy after the lock is released, so one of them may call
        // engine_create() or engine_drop(), which take the same non-recursive mutex.
        for (auto& h : hs) (reset ? h.reset : h.stopped)(h.ctx);
    }
    // Counts engines created and not yet dropped; engine_stop() leaves an engine in the table, so
    // a stopped one still counts.
    size_t live_engines() {
        std::lock_guard<std::mutex> lock(mu_);
        return engines_.size();
    }

    void start() override { starts++; }
    int controllers(host_pad_info* out, int max) override {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (; n < max && n < int(pads_.size()); n++) out[n] = pads_[size_t(n)];
        return n;
    }
    bool game_controller(uint32_t n, host_pad_info* out) override {
        std::lock_guard<std::mutex> lock(mu_);
        // The index counts pads with a profile and skips the others: for pads without, with and
        // with a profile, n = 1 gives the third. When none matches, *out is left alone.
        for (const host_pad_info& p : pads_)
            if (p.profile && n-- == 0) {
                *out = p;
                return true;
            }
        return false;
    }
    uint32_t engine_create(uint32_t controller, const host_haptics_handlers& h) override {
        // The check against 0 keeps the count from going negative: set to 2, it fails two calls
        // and the third succeeds. A refused call does not add to engines_made.
        if (fail_engine_create > 0 && fail_engine_create--) return 0;
        std::lock_guard<std::mutex> lock(mu_);
        engines_made++;
        engines_[next_] = {controller, h};
        return next_++;
    }
    bool engine_start(uint32_t, std::string& error) override {
        // Counted before the injected failure, so this is the number of attempts, refused ones
        // included.
        engine_starts++;
        if (fail_engine_start > 0 && fail_engine_start--) {
            error = "engine refused";
            return false;
        }
        return true;
    }
    void engine_stop(uint32_t) override {}
    uint32_t player_create(uint32_t, double seconds, float intensity, float sharpness, std::string& error) override {
        if (fail_player_create > 0 && fail_player_create--) return 0;
        error.clear();
        players_made++;
        // Overwritten by each successful creation, so it judges the latest player and not the
        // earlier ones.
        pattern_ok = seconds == 3600.0 && intensity == 1.0f && sharpness == 0.5f;
        return next_++;
    }
    bool player_start(uint32_t, std::string&) override {
        player_starts++;
        return !(fail_player_start > 0 && fail_player_start--);
    }
    void player_stop(uint32_t) override { player_stops++; }
    void player_send(uint32_t player, float intensity, float sharpness) override {
        sends.push_back({player, intensity, sharpness});
    }
    void player_drop(uint32_t) override {}
    void engine_drop(uint32_t engine) override {
        std::lock_guard<std::mutex> lock(mu_);
        engines_.erase(engine);
    }

    bool pattern_ok = false;

private:
    std::mutex mu_;
    std::vector<host_pad_info> pads_;
    std::map<uint32_t, std::pair<uint32_t, host_haptics_handlers>> engines_;
    uint32_t next_ = 1;
};

}  // namespace vlyn_test
