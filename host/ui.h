// The dialog half of the desktop's user interface: modal alerts, an open
// panel, a modal progress dialog that serves the main thread's posted
// tasks while it runs. Everything runs on the main thread. One backend
// shows them: the desktop's (GTK, host/ui_gtk.h) when a display opens, the
// terminal's without one, or a scripted one that tests drive.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class host_alert_style { plain, warning };
enum class host_modal_end { aborted, cancelled };

struct host_alert_form {
    host_alert_style style = host_alert_style::plain;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;  // the first is the default
};

struct host_panel_form {
    std::string title;
    std::string message;
    std::string prompt;
    bool files = true;
    bool folders = true;
    bool multiple = false;
};

struct host_progress_form {
    std::string message;
    std::string informative;
    std::string button = "Cancel";
};

class host_ui_backend {
public:
    virtual ~host_ui_backend() = default;
    // The index of the button taken; -1 when the alert was closed without
    // one (its close control, Escape, an abort).
    virtual int alert(const host_alert_form& form) = 0;
    // The chosen item, or nothing when cancelled.
    virtual std::optional<std::string> open_panel(const host_panel_form& form) = 0;
    // Shows the progress dialog modally until abort_modal (aborted) or the
    // user's Cancel (cancelled). The default opens it, serves posted tasks,
    // polls progress_cancel_requested between them and closes it.
    virtual host_modal_end progress_run(const host_progress_form& form);
    // fraction in 0..1; the bar is indeterminate until the first update.
    virtual void progress_update(double fraction, const std::string& label) = 0;
    // Ends the innermost modal run that this backend shows, with a response
    // of its own. The default ends the default progress_run.
    virtual void abort_modal();
    // The next alert is brought to the front, ahead of other programs.
    virtual void activate() {}

    // The parts of the default progress_run.
    virtual void progress_open(const host_progress_form&) {}
    virtual bool progress_cancel_requested() { return false; }
    virtual void progress_close() {}

private:
    bool abort_requested_ = false;
};

void host_ui_set_backend(std::unique_ptr<host_ui_backend> backend);
host_ui_backend* host_ui_backend_in_use();

// The terminal backend, talking through copies of standard input and
// standard error taken now, before anything redirects them (close-on-exec,
// so a program started later does not inherit them).
void host_ui_use_terminal();
std::unique_ptr<host_ui_backend> host_ui_terminal_backend(int in_fd, int err_fd);

int host_ui_alert(const host_alert_form& form);
std::optional<std::string> host_ui_open_panel(const host_panel_form& form);

// Shows the progress dialog and serves posted tasks until a task calls
// host_ui_abort_modal (aborted) or the user takes Cancel (cancelled).
host_modal_end host_ui_run_progress(const host_progress_form& form);
// Applies to the running progress dialog; nothing when none runs, or when
// the task calling it belongs to a modal run that has ended.
void host_ui_progress_update(double fraction, const std::string& label);
bool host_ui_progress_running();
// Ends the innermost modal run; nothing when none runs, or when the task
// calling it belongs to a modal run that has ended (host/app.h).
void host_ui_abort_modal();

void host_ui_activate();
void host_ui_terminate();

// The scripted backend: answers from a queue, every dialog and update
// recorded. An empty queue answers as an unattended user would: the last
// button, a cancelled panel, no Cancel.
struct host_ui_answer {
    enum kind_t { button, path, cancel_panel, cancel_progress } kind = button;
    int number = 0;    // button: its index; cancel_progress: after this many updates
    std::string text;  // path
};

struct host_ui_record {
    std::string kind;  // "alert", "panel", "progress", "update", "progress-end"
    host_alert_style style = host_alert_style::plain;
    std::string message;      // alert, progress: message; panel: title; update: label
    std::string informative;  // alert, progress: informative text; panel: message
    std::string prompt;       // panel
    std::vector<std::string> buttons;
    double fraction = 0;  // update
    int answer = -1;      // alert: the button taken
};

class host_ui_scripted : public host_ui_backend {
public:
    std::deque<host_ui_answer> answers;
    std::vector<host_ui_record> records;
    // Called with each record as it is made (before the dialog answers).
    std::function<void(const host_ui_record&)> on_record;

    int alert(const host_alert_form& form) override;
    std::optional<std::string> open_panel(const host_panel_form& form) override;
    void progress_open(const host_progress_form& form) override;
    void progress_update(double fraction, const std::string& label) override;
    bool progress_cancel_requested() override;
    void progress_close() override;

private:
    void add(host_ui_record r);
    int cancel_after_ = -1;
    int updates_ = 0;
};
