// The dialog half of the desktop's user interface: modal alerts, an open
// panel, a modal progress dialog that serves the main thread's posted
// tasks while it runs. Everything runs on the main thread. One backend
// shows them: the terminal's (the launcher's default until the desktop
// backend of the windowed build is chosen first), or a scripted one that
// tests drive.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class host_alert_style { plain, warning };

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
    // The index of the button taken.
    virtual int alert(const host_alert_form& form) = 0;
    // The chosen item, or nothing when cancelled.
    virtual std::optional<std::string> open_panel(const host_panel_form& form) = 0;
    virtual void progress_open(const host_progress_form& form) = 0;
    // fraction in 0..1; the bar is indeterminate until the first update.
    virtual void progress_update(double fraction, const std::string& label) = 0;
    // Polled between tasks: whether the user took Cancel.
    virtual bool progress_cancel_requested() = 0;
    virtual void progress_close() = 0;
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

enum class host_modal_end { aborted, cancelled };
// Shows the progress dialog and serves posted tasks until a task calls
// host_ui_abort_modal (aborted) or the user takes Cancel (cancelled).
host_modal_end host_ui_run_progress(const host_progress_form& form);
// Applies to the running progress dialog; nothing when none runs.
void host_ui_progress_update(double fraction, const std::string& label);
bool host_ui_progress_running();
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
