/*
 * Sends modal dialogs to one replaceable backend and counts the runs in progress. The entry
 * functions answer at once after termination; otherwise a modal_scope brackets the backend call
 * with a generation in host/app. A progress run is a loop serving posted tasks, and those tasks
 * come back through host_ui_progress_update and host_ui_abort_modal, which check the counters
 * before they reach the backend. The counters and the backend pointer are unguarded, so calls
 * belong on the main thread.
 */
#include "host/ui.h"

#include "host/app.h"
#include "host/fd_write.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::unique_ptr<host_ui_backend> s_backend;
int s_progress_runs = 0;  // progress dialogs showing (main thread)
int s_modal_runs = 0;     // dialogs of every kind showing

// One modal run: its generation in host/app for the tasks posted to it.
class modal_scope {
public:
    modal_scope() : generation_(host_app_modal_begin()) { s_modal_runs++; }
    ~modal_scope() {
        s_modal_runs--;
        host_app_modal_end(generation_);
    }
    // A copy would end the same generation twice and leave the count one too low.
    modal_scope(const modal_scope&) = delete;
    modal_scope& operator=(const modal_scope&) = delete;

private:
    uint64_t generation_;
};

// An answer for when no backend was chosen: the one an unattended user
// gives (the last button, no item), so nothing waits for ever.
class unattended_backend : public host_ui_backend {
public:
    // Three buttons answer 2; a form without buttons answers -1, the value for a closed alert.
    int alert(const host_alert_form& form) override { return int(form.buttons.size()) - 1; }
    std::optional<std::string> open_panel(const host_panel_form&) override { return std::nullopt; }
    void progress_update(double, const std::string&) override {}
};

// Made on first use, and again after a null backend was set, so callers need no check.
host_ui_backend& backend() {
    if (!s_backend) s_backend = std::make_unique<unattended_backend>();
    return *s_backend;
}

// The handler does nothing but set this flag, which the progress loop polls; sig_atomic_t keeps
// that store valid inside a signal handler.
volatile sig_atomic_t s_interrupted = 0;
void on_interrupt(int) { s_interrupted = 1; }

// Owns both descriptors and closes them; a negative one counts as absent, which makes the input
// non-interactive and the output silent.
class terminal_backend : public host_ui_backend {
public:
    terminal_backend(int in_fd, int err_fd) : in_(in_fd), err_(err_fd) {}
    ~terminal_backend() override {
        if (in_ >= 0) close(in_);
        if (err_ >= 0) close(err_);
    }

    int alert(const host_alert_form& form) override {
        const int last = int(form.buttons.size()) - 1;
        std::string text = "\n" + form.message + "\n";
        if (!form.informative.empty()) text += "\n" + form.informative + "\n";
        text += "\n";
        for (size_t i = 0; i < form.buttons.size(); i++)
            text += "  " + std::to_string(i + 1) + ") " + form.buttons[i] + "\n";
        if (!interactive()) {
            // Without buttons last is -1, so it must not be used as an index.
            say(text + "(no terminal to answer on: " + (last >= 0 ? form.buttons[size_t(last)] : "") + ")\n");
            return last;
        }
        say(text + "> ");
        const auto line = read_line();
        return line && *line == "1" ? 0 : last;
    }

    std::optional<std::string> open_panel(const host_panel_form& form) override {
        std::string text = "\n" + form.title + "\n";
        if (!form.message.empty()) text += form.message + "\n";
        if (!interactive()) {
            say(text + "(no terminal to answer on: cancelled)\n");
            return std::nullopt;
        }
        say(text + form.prompt + ": ");
        auto line = read_line();
        if (!line || line->empty()) return std::nullopt;
        // No shell expands what is typed here. With HOME=/home/u, "~/a" becomes "/home/u/a":
        // substr(1) drops the tilde and keeps the slash. Without HOME the text stays as typed.
        if (line->rfind("~/", 0) == 0) {
            const char* home = getenv("HOME");
            if (home && home[0]) *line = std::string(home) + line->substr(1);
        }
        return line;
    }

    void progress_open(const host_progress_form& form) override {
        say("\n" + form.message + "\n" + (form.informative.empty() ? "" : form.informative + "\n") +
            "(Ctrl-C: " + form.button + ")\n");
        // Only a terminal can redraw one line; output to a file or pipe gets a line per label.
        in_place_ = isatty(err_) == 1;
        shown_ = false;
        // Cleared before the handler goes in, so that a Ctrl-C left from an earlier dialog does
        // not cancel this one.
        s_interrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &previous_);
    }

    void progress_update(double, const std::string& label) override {
        // The fraction is not shown, so an update that changes it alone prints nothing.
        if (label == last_label_) return;
        last_label_ = label;
        // The carriage return goes back to the line's start and the escape erases the rest of a
        // longer earlier label.
        say(in_place_ ? "\r" + label + "\033[K" : label + "\n");
        shown_ = true;
    }

    bool progress_cancel_requested() override { return s_interrupted != 0; }

    void progress_close() override {
        sigaction(SIGINT, &previous_, nullptr);
        // The redrawn label has no line break yet; later output would continue on its line.
        if (in_place_ && shown_) say("\n");
        last_label_.clear();
    }

private:
    bool interactive() const { return in_ >= 0 && isatty(in_) == 1; }

    void say(const std::string& text) {
        if (err_ >= 0) host_write_all(err_, text.data(), text.size());
    }

    // One line without its line break; nothing at the end of the input.
    std::optional<std::string> read_line() {
        std::string line;
        for (;;) {
            char c;
            // One byte at a time, so that nothing typed after the line break is taken from the
            // next read.
            const ssize_t n = read(in_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Text cut off by the end of input still counts as a line.
                if (line.empty()) return std::nullopt;
                break;
            }
            if (c == '\n') break;
            line += c;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    int in_;
    int err_;
    bool in_place_ = false;
    bool shown_ = false;
    std::string last_label_;
    struct sigaction previous_ {};
};

}  // namespace

void host_ui_set_backend(std::unique_ptr<host_ui_backend> b) { s_backend = std::move(b); }
host_ui_backend* host_ui_backend_in_use() { return &backend(); }

std::unique_ptr<host_ui_backend> host_ui_terminal_backend(int in_fd, int err_fd) {
    return std::make_unique<terminal_backend>(in_fd, err_fd);
}

void host_ui_use_terminal() {
    // The 3 keeps the copies clear of the standard descriptors 0 to 2. A failed copy is -1, which
    // the backend takes as absent.
    host_ui_set_backend(host_ui_terminal_backend(fcntl(0, F_DUPFD_CLOEXEC, 3), fcntl(2, F_DUPFD_CLOEXEC, 3)));
}

// Tasks run inside host_app_serve_one on this same thread; one that calls abort_modal only sets
// the flag, and the loop sees it once the task has returned. Cancel is tested first, so it wins
// when both are pending.
host_modal_end host_ui_backend::progress_run(const host_progress_form& form) {
    abort_requested_ = false;
    progress_open(form);
    host_modal_end end = host_modal_end::aborted;
    for (;;) {
        if (progress_cancel_requested()) {
            end = host_modal_end::cancelled;
            break;
        }
        if (abort_requested_) break;
        // A short wait, so that a Cancel taken between tasks is seen soon.
        host_app_serve_one(std::chrono::milliseconds(50));
    }
    progress_close();
    return end;
}

void host_ui_backend::abort_modal() { abort_requested_ = true; }

// Once the application is to end (a road taken inside another dialog's
// loop ended it), no dialog is shown any more: each answers as closed.
int host_ui_alert(const host_alert_form& form) {
    if (host_app_terminated()) return -1;
    // Lives until the answer has been made, so the generation ends only after the backend is done
    // with the dialog.
    modal_scope run;
    return backend().alert(form);
}

std::optional<std::string> host_ui_open_panel(const host_panel_form& form) {
    if (host_app_terminated()) return std::nullopt;
    modal_scope run;
    return backend().open_panel(form);
}

host_modal_end host_ui_run_progress(const host_progress_form& form) {
    if (host_app_terminated()) return host_modal_end::cancelled;
    host_ui_backend& b = backend();
    modal_scope run;
    s_progress_runs++;
    const host_modal_end end = b.progress_run(form);
    s_progress_runs--;
    return end;
}

void host_ui_progress_update(double fraction, const std::string& label) {
    if (s_progress_runs > 0 && host_app_task_run_showing()) backend().progress_update(fraction, label);
}

bool host_ui_progress_running() { return s_progress_runs > 0; }

void host_ui_abort_modal() {
    if (s_modal_runs > 0 && host_app_task_run_showing()) backend().abort_modal();
}

void host_ui_activate() { backend().activate(); }
void host_ui_terminate() { host_app_terminate(); }

void host_ui_scripted::add(host_ui_record r) {
    records.push_back(r);
    if (on_record) on_record(records.back());
}

int host_ui_scripted::alert(const host_alert_form& form) {
    host_ui_record r;
    r.kind = "alert";
    r.style = form.style;
    r.message = form.message;
    r.informative = form.informative;
    r.buttons = form.buttons;
    int answer = int(form.buttons.size()) - 1;
    // An answer of another kind stays queued for a later dialog, and this alert takes its last
    // button. The number is returned unchecked, so -1 scripts a closed alert.
    if (!answers.empty() && answers.front().kind == host_ui_answer::button) {
        answer = answers.front().number;
        answers.pop_front();
    }
    r.answer = answer;
    add(r);
    return answer;
}

std::optional<std::string> host_ui_scripted::open_panel(const host_panel_form& form) {
    host_ui_record r;
    r.kind = "panel";
    r.message = form.title;
    r.informative = form.message;
    r.prompt = form.prompt;
    // Recorded before the queue is read, so on_record can still supply this panel's answer.
    add(r);
    if (answers.empty()) return std::nullopt;
    const host_ui_answer a = answers.front();
    if (a.kind != host_ui_answer::path && a.kind != host_ui_answer::cancel_panel) return std::nullopt;
    answers.pop_front();
    if (a.kind == host_ui_answer::path) return a.text;
    return std::nullopt;
}

void host_ui_scripted::progress_open(const host_progress_form& form) {
    host_ui_record r;
    r.kind = "progress";
    r.message = form.message;
    r.informative = form.informative;
    r.buttons = {form.button};
    updates_ = 0;
    // -1 means no Cancel. A scripted 0 cancels at the first poll, before a task is served.
    cancel_after_ = -1;
    if (!answers.empty() && answers.front().kind == host_ui_answer::cancel_progress) {
        cancel_after_ = answers.front().number;
        answers.pop_front();
    }
    add(r);
}

void host_ui_scripted::progress_update(double fraction, const std::string& label) {
    host_ui_record r;
    r.kind = "update";
    r.message = label;
    r.fraction = fraction;
    updates_++;
    add(r);
}

// With 2 scripted, one update gives 1 >= 2, false, and the second makes it true. One task may send
// several updates between polls, hence >= and not ==.
bool host_ui_scripted::progress_cancel_requested() { return cancel_after_ >= 0 && updates_ >= cancel_after_; }

void host_ui_scripted::progress_close() {
    host_ui_record r;
    r.kind = "progress-end";
    add(r);
}
