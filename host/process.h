// A child process with its standard output on a pipe: the check and unpack
// runs of the main program. Standard error goes to the null device;
// standard input, the environment and the working folder are inherited.
// Every descriptor made here is close-on-exec, so children started at the
// same time do not inherit one another's pipes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// How a child ended.
struct host_exit {
    bool signaled = false;  // ended by a signal (value is its number)
    int value = 0;          // the exit status, or the signal's number
    // False when the child's end could not be read (the process ignores
    // SIGCHLD, so the system reaped it unasked): then nothing is known of
    // how it ended, and it must not count as a success.
    bool known = true;
};

class host_process {
public:
    host_process() = default;
    ~host_process();
    host_process(const host_process&) = delete;
    host_process& operator=(const host_process&) = delete;

    // Starts path with argv[0] = path and then args. False with the
    // system's text for the error in *error when it could not start (no
    // such file, not executable, ...).
    bool start(const std::string& path, const std::vector<std::string>& args, std::string* error);

    // Waits until some output is there or the pipe ends; the bytes read, 0
    // at the end (or after a read error).
    size_t read_some(char* buf, size_t size);
    // Everything up to the end of the pipe.
    std::string read_to_end();

    // Waits for the child's end, once: the status is kept, and any thread
    // may ask again (the reader and a cancelling thread both do).
    host_exit wait();
    // As wait, giving up after ms milliseconds (nothing then).
    std::optional<host_exit> wait_for(int ms);

    // SIGTERM and SIGKILL; nothing once the child has been reaped, so a
    // reused process number is never hit.
    void terminate();
    void kill();

    pid_t pid() const { return pid_; }

private:
    void signal(int sig);
    bool ended_without_reaping(bool block);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::mutex lock_;  // guards the reaping and signals against it
    bool reaped_ = false;
    host_exit exit_;
};
