// Collects what is written to standard error (the descriptor itself, so
// lines written with write(2) or by child code count too) while it lives.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

namespace vlyn_test {

class stderr_capture {
public:
    stderr_capture() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~stderr_capture() { finish(); }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;
    // What was written so far; the capture goes on.
    std::string so_far() const {
        std::string text;
        if (saved_ < 0) return text_;
        fflush(stderr);
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(file_), buf, sizeof buf, at)) > 0; at += n) text.append(buf, size_t(n));
        return text;
    }
    // Ends the capture (once) and gives what was written.
    std::string finish() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            rewind(file_);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
            fclose(file_);
        }
        return text_;
    }

private:
    FILE* file_;
    int saved_ = -1;
    std::string text_;
};

}  // namespace vlyn_test
