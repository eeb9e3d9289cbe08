// The main thread's loop, standing in for the desktop's application object:
// a queue of tasks posted from any thread, run one at a time on the thread
// that runs the loop, until a terminate request. Modal dialogs serve the
// same queue while they run (host_app_serve_one).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Queues a task for the main thread; safe from any thread.
void host_post_to_main(std::function<void()> task);

// Runs first, then the posted tasks, until host_app_terminate. Open
// requests that came before the loop started are handed to the open
// handler ahead of first, as the desktop does. Returns 0.
int host_app_run(std::function<void()> first);

// Runs one posted task if one comes within the wait; whether one ran.
bool host_app_serve_one(std::chrono::milliseconds wait);

// Asks the loop to end once the running task returns; the caller returns
// at once afterwards.
void host_app_terminate();
bool host_app_terminated();

// The entry for the desktop's open requests (items to open). Nothing on
// this desktop delivers one to a running program, so only tests call
// host_app_open; before a handler is set, or before the loop starts,
// requests are kept and handed over when it does.
void host_app_set_open_handler(std::function<void(const std::vector<std::string>&)> handler);
void host_app_open(const std::vector<std::string>& items);

// The desktop's activation and its activation policy: this desktop's
// window manager decides focus itself, so both do nothing.
void host_app_set_regular_policy();
void host_app_activate();
