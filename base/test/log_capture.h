// LogCapture: collects the text of every log statement made while it lives, so that tests of
// this library can check the messages that their code logs.

#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace base {

class LogCapture : public logging::LogSink {
public:
    LogCapture() { _previous = logging::SetLogSink(this); }
    ~LogCapture() override { logging::SetLogSink(_previous); }

    bool OnLogMessage(int severity, const char* file, int line,
                      const base::StringPiece& content) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _messages.push_back(content.as_string());
        return true;
    }

    // Every message so far, one per statement, joined with newlines.
    std::string text() const {
        std::lock_guard<std::mutex> lock(_mutex);
        std::string all;
        for (const std::string& m : _messages) {
            all += m;
            all += '\n';
        }
        return all;
    }

    bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

private:
    logging::LogSink* _previous;
    mutable std::mutex _mutex;
    std::vector<std::string> _messages;
};

}  // namespace base
