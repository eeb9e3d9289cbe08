// Standard error off while it lives: the shader cache's opening lines are
// not what a benchmark measures, and thousands of them are noise.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace vlyn_bench {

class quiet_stderr {
public:
    quiet_stderr() : saved_(dup(2)) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~quiet_stderr() {
        dup2(saved_, 2);
        close(saved_);
    }
    quiet_stderr(const quiet_stderr&) = delete;
    quiet_stderr& operator=(const quiet_stderr&) = delete;

private:
    int saved_;
};

}  // namespace vlyn_bench
