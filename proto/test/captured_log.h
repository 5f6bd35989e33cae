// Collects the log statements made while it lives, each with its severity, so that a test can
// check the exact lines a helper logs.

#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace proto_test {

class CapturedLog : public logging::LogSink {
public:
    struct Line {
        int severity;
        std::string text;
    };

    CapturedLog() : _previous(logging::SetLogSink(this)) {}
    ~CapturedLog() override { logging::SetLogSink(_previous); }

    bool OnLogMessage(int severity, const char*, int, const base::StringPiece& content) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back({severity, content.as_string()});
        return true;
    }

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }

    // The texts of the lines logged at ERROR.
    std::vector<std::string> errors() const {
        std::vector<std::string> texts;
        for (const Line& line : lines()) {
            if (line.severity == logging::ZLOG_ERROR) {
                texts.push_back(line.text);
            }
        }
        return texts;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }

private:
    logging::LogSink* _previous;
    mutable std::mutex _mutex;
    std::vector<Line> _lines;
};

}  // namespace proto_test
