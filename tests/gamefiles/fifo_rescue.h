// For rows about code that must not wait on a FIFO. While a fifo_rescue
// lives, a thread keeps opening the FIFO for writing and closing it again,
// so that code which does wait in an open of it is let go (and then fails
// its row) instead of hanging the test.
#pragma once

#include <atomic>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

class fifo_rescue {
public:
    explicit fifo_rescue(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
    ~fifo_rescue() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }
    fifo_rescue(const fifo_rescue&) = delete;
    fifo_rescue& operator=(const fifo_rescue&) = delete;

private:
    void run() {
        while (!stop_.load(std::memory_order_relaxed)) {
            // Succeeds only while a reader has the FIFO open.
            const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
            usleep(2000);
        }
    }

    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
