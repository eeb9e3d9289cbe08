// The main thread's loop, standing in for the desktop's application object:
// GLib's default main context, which also carries the desktop toolkit's
// events. Tasks posted from any thread run one at a time on the thread that
// runs the loop, until a terminate request. A modal dialog's nested loop
// serves the same tasks while it runs, as the desktop's main queue keeps
// being served during a modal run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Queues a task for the main thread; safe from any thread. Tasks run in
// the order they were posted.
void host_post_to_main(std::function<void()> task);

// Runs first, then the posted tasks, until host_app_terminate. Open
// requests that came before the loop started are handed to the open
// handler ahead of first, as the desktop does. Returns 0.
int host_app_run(std::function<void()> first);

// Serves the main context until a posted task has run or the wait is
// over; whether one ran. A wait of 0 only takes what is ready now.
bool host_app_serve_one(std::chrono::milliseconds wait);

// Asks the loop to end once the running task returns; the caller returns
// at once afterwards.
void host_app_terminate();
bool host_app_terminated();

// Modal runs (host/ui's dialogs) on the main thread. Each run has a
// generation of its own. A task belongs to the run that was showing when
// it was posted, or, when none was, to the next one to begin: a task that
// a worker posts just before its dialog starts belongs to that dialog.
uint64_t host_app_modal_begin();
void host_app_modal_end(uint64_t generation);
// Whether the modal run that the running task belongs to is still showing;
// true outside of posted tasks. Dialog operations of a task whose run has
// ended are dropped, so no task touches a dialog that is gone.
bool host_app_task_run_showing();

// The entry for the desktop's open requests (items to open): those that
// another start of the application hands over (host_app_claim_instance),
// and those tests make with host_app_open. Before a handler is set, or
// before the loop starts, requests are kept and handed over when it does.
void host_app_set_open_handler(std::function<void(const std::vector<std::string>&)> handler);
void host_app_open(const std::vector<std::string>& items);

// One instance of the application per user session. Where a session bus
// is there, the first start owns the application's name on it; a later
// start hands its items (absolute paths; none: it only asks to be seen)
// over to that one as an open request, which reaches its open handler
// through the main loop, and then ends. Without a session bus every start
// is on its own. Main thread, before host_app_run.
enum class host_app_instance {
    first,        // this process is the instance; open requests will come here
    handed_over,  // another one runs and has the items; end now
    alone,        // no session bus: nothing is shared
};
host_app_instance host_app_claim_instance(const std::string& app_id, const std::vector<std::string>& items);

// The desktop's activation policy: this desktop has none (every program
// with a window is a regular one), so it does nothing.
void host_app_set_regular_policy();
