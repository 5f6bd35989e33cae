// Test helpers for code that logs to files and standard error: whole-file reads and a capture of
// standard error. Used by the zulib tests and by the libraries that log through zulib.

#pragma once

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zulib_test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sends standard error to a file while alive; Text() stops the capture and returns what came.
class StderrCapture {
public:
    StderrCapture() : path_("/tmp/stderr_capture." + std::to_string(getpid())) {
        fflush(stderr);
        saved_ = dup(2);
        FILE* file = fopen(path_.c_str(), "w");
        dup2(fileno(file), 2);
        fclose(file);
    }
    ~StderrCapture() {
        Restore();
        unlink(path_.c_str());
    }
    std::string Text() {
        Restore();
        return ReadFile(path_);
    }

private:
    void Restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

}  // namespace zulib_test
