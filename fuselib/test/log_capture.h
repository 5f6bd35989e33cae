// Collects the FUSE library's log messages for a test, replacing the process-wide log function
// while it lives. Thread-safe: messages may come from worker threads.

#pragma once

#include <string>

#include "fuselib/include/fuse_log.h"

namespace fuselib_test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, concatenated.
    std::string text() const;
    // Level of the last message.
    fuse_log_level last_level() const;
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    // Number of times needle occurs in the text.
    int count(const std::string& needle) const;
};

}  // namespace fuselib_test
