#include "host/app.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <sys/stat.h>

namespace {

struct posted_task {
    std::function<void()> run;
    uint64_t generation;  // the modal run it belongs to
};

// What posting threads share with the main thread.
std::mutex s_lock;
std::deque<posted_task> s_tasks;
std::vector<uint64_t> s_modal_runs;  // the runs showing, innermost last
uint64_t s_next_generation = 1;
bool s_running = false;
std::vector<std::vector<std::string>> s_early_opens;
std::atomic<bool> s_terminated{false};

// The main thread's own.
std::function<void(const std::vector<std::string>&)> s_open_handler;
uint64_t s_served = 0;
std::vector<uint64_t> s_task_generations;  // of the tasks running, nested ones last

bool tasks_waiting() {
    std::lock_guard<std::mutex> hold(s_lock);
    return !s_tasks.empty();
}

void run_one() {
    posted_task task;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        if (s_tasks.empty()) return;
        task = std::move(s_tasks.front());
        s_tasks.pop_front();
    }
    s_served++;
    s_task_generations.push_back(task.generation);
    task.run();
    s_task_generations.pop_back();
}

gboolean source_prepare(GSource*, gint* timeout) {
    *timeout = -1;
    return tasks_waiting();
}
gboolean source_check(GSource*) { return tasks_waiting(); }
gboolean source_dispatch(GSource*, GSourceFunc, gpointer) {
    run_one();
    return G_SOURCE_CONTINUE;
}
GSourceFuncs s_source_funcs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};

// The tasks' source on the default main context, made once. It may
// recurse: a task that runs a modal dialog serves the tasks after it in
// the dialog's nested loop.
void ensure_source() {
    static std::once_flag once;
    std::call_once(once, [] {
        GSource* source = g_source_new(&s_source_funcs, sizeof(GSource));
        g_source_set_can_recurse(source, TRUE);
        g_source_set_name(source, "vlyn posted tasks");
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);  // the context keeps it for the process
    });
}

gboolean note_wait_over(gpointer over) {
    *static_cast<bool*>(over) = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

void host_post_to_main(std::function<void()> task) {
    ensure_source();
    {
        std::lock_guard<std::mutex> hold(s_lock);
        const uint64_t generation = s_modal_runs.empty() ? s_next_generation : s_modal_runs.back();
        s_tasks.push_back({std::move(task), generation});
    }
    g_main_context_wakeup(g_main_context_default());
}

bool host_app_serve_one(std::chrono::milliseconds wait) {
    ensure_source();
    const uint64_t before = s_served;
    if (wait.count() <= 0) {
        g_main_context_iteration(nullptr, FALSE);
        return s_served != before;
    }
    bool over = false;
    GSource* timer = g_timeout_source_new(guint(wait.count()));
    g_source_set_callback(timer, note_wait_over, &over, nullptr);
    g_source_attach(timer, g_main_context_default());
    while (s_served == before && !over && !host_app_terminated()) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return s_served != before;
}

int host_app_run(std::function<void()> first) {
    ensure_source();
    std::vector<std::vector<std::string>> early;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        s_running = true;
        early.swap(s_early_opens);
    }
    for (const auto& items : early)
        if (s_open_handler && !host_app_terminated()) s_open_handler(items);
    if (first && !host_app_terminated()) first();
    while (!host_app_terminated()) g_main_context_iteration(nullptr, TRUE);
    return 0;
}

void host_app_terminate() {
    s_terminated.store(true);
    g_main_context_wakeup(g_main_context_default());
}

bool host_app_terminated() { return s_terminated.load(); }

uint64_t host_app_modal_begin() {
    std::lock_guard<std::mutex> hold(s_lock);
    const uint64_t generation = s_next_generation++;
    s_modal_runs.push_back(generation);
    return generation;
}

void host_app_modal_end(uint64_t generation) {
    std::lock_guard<std::mutex> hold(s_lock);
    std::erase(s_modal_runs, generation);
}

bool host_app_task_run_showing() {
    if (s_task_generations.empty()) return true;
    std::lock_guard<std::mutex> hold(s_lock);
    return std::find(s_modal_runs.begin(), s_modal_runs.end(), s_task_generations.back()) != s_modal_runs.end();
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

namespace {

// Whether this session has a bus of its own to ask. GIO would otherwise
// start one (its X11 autolaunch) just to find nobody else on it.
bool session_bus_there() {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && address[0]) return true;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !runtime[0]) return false;
    struct stat st;
    return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The instance's requests from later starts: each item of an open request
// as a path, handed to the open handler.
void on_remote_open(GApplication*, GFile** files, gint count, gchar*, gpointer) {
    std::vector<std::string> items;
    for (gint i = 0; i < count; i++) {
        if (gchar* path = g_file_get_path(files[i])) {
            items.emplace_back(path);
            g_free(path);
        }
    }
    if (!items.empty()) host_app_open(items);
}

// A later start with nothing to open: the instance is running already, and
// its dialogs are where they are.
void on_remote_activate(GApplication*, gpointer) {}

// The instance, kept for the process: the name stays owned until it ends
// (or hands over to the game, which closes the connection).
GApplication* s_instance = nullptr;

}  // namespace

host_app_instance host_app_claim_instance(const std::string& app_id, const std::vector<std::string>& items) {
    if (!session_bus_there() || !g_application_id_is_valid(app_id.c_str())) return host_app_instance::alone;
    GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(app, "open", G_CALLBACK(on_remote_open), nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(on_remote_activate), nullptr);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        if (error) g_error_free(error);
        g_object_unref(app);
        return host_app_instance::alone;
    }
    if (!g_application_get_is_remote(app)) {
        s_instance = app;
        return host_app_instance::first;
    }
    if (items.empty()) {
        g_application_activate(app);
    } else {
        std::vector<GFile*> files;
        for (const std::string& item : items) files.push_back(g_file_new_for_path(item.c_str()));
        g_application_open(app, files.data(), gint(files.size()), "");
        for (GFile* f : files) g_object_unref(f);
    }
    // The request is sent before this start ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(app);
    return host_app_instance::handed_over;
}
