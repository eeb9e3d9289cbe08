// The run mode of the main program: start-up, the windowed and the plain
// run, and every way the process ends.
#pragma once

// The run mode; argv[1], when present, is the game folder. Returns the
// process's exit status for the exits that return from main.
int recomp_run(int argc, char** argv);

// The body of the guest thread of the windowed run.
void* guest_thread_main(void* argument);

// SIGTERM and SIGINT: run the end writers (the indirect-call feedback) and
// end at once with status 0.
void term_handler(int signal);

// Replaces the process with a fresh start of this program, with the saved
// arguments and this run's environment less `dropped` (when not null);
// returns only when that failed.
void recomp_restart_self(const char* dropped = nullptr);

// What the windowed run asks of the window; the window layer's own by
// default. Tests put a fake in its place before the run.
struct recomp_window_ops {
    int (*pref_scale)();
    int (*prepare)(int width, int height, const char* title);
    void (*pump)();
    int (*should_close)();
};
void recomp_set_window_ops(const recomp_window_ops& ops);
