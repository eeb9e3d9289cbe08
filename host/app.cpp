#include "host/app.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

std::mutex s_lock;
std::condition_variable s_wake;
std::deque<std::function<void()>> s_tasks;
bool s_terminated = false;
bool s_running = false;
std::function<void(const std::vector<std::string>&)> s_open_handler;
std::vector<std::vector<std::string>> s_early_opens;

}  // namespace

void host_post_to_main(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> hold(s_lock);
        s_tasks.push_back(std::move(task));
    }
    s_wake.notify_all();
}

bool host_app_serve_one(std::chrono::milliseconds wait) {
    std::function<void()> task;
    {
        std::unique_lock<std::mutex> hold(s_lock);
        if (!s_wake.wait_for(hold, wait, [] { return !s_tasks.empty() || s_terminated; })) return false;
        if (s_tasks.empty()) return false;
        task = std::move(s_tasks.front());
        s_tasks.pop_front();
    }
    task();
    return true;
}

int host_app_run(std::function<void()> first) {
    std::vector<std::vector<std::string>> early;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        s_running = true;
        early.swap(s_early_opens);
    }
    for (const auto& items : early)
        if (s_open_handler && !host_app_terminated()) s_open_handler(items);
    if (first && !host_app_terminated()) first();
    while (!host_app_terminated()) host_app_serve_one(std::chrono::milliseconds(1000));
    return 0;
}

void host_app_terminate() {
    {
        std::lock_guard<std::mutex> hold(s_lock);
        s_terminated = true;
    }
    s_wake.notify_all();
}

bool host_app_terminated() {
    std::lock_guard<std::mutex> hold(s_lock);
    return s_terminated;
}

void host_app_set_open_handler(std::function<void(const std::vector<std::string>&)> handler) {
    s_open_handler = std::move(handler);
}

void host_app_open(const std::vector<std::string>& items) {
    {
        std::lock_guard<std::mutex> hold(s_lock);
        if (!s_running || !s_open_handler) {
            s_early_opens.push_back(items);
            return;
        }
    }
    s_open_handler(items);
}

void host_app_set_regular_policy() {}
void host_app_activate() {}
