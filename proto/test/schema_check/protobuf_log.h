// Collects what the protobuf library logs while it lives (for example its UTF-8 complaints about a
// string field). One at a time per process: the library has a single log handler.

#pragma once

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace proto_test {

class CapturedProtobufLog {
public:
    CapturedProtobufLog() : previous_(google::protobuf::SetLogHandler(&CapturedProtobufLog::Add)) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }
    ~CapturedProtobufLog() { google::protobuf::SetLogHandler(previous_); }

    // The texts logged at ERROR or worse.
    std::vector<std::string> errors() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }

private:
    static void Add(google::protobuf::LogLevel level, const char*, int, const std::string& text) {
        if (level >= google::protobuf::LOGLEVEL_ERROR) {
            std::lock_guard<std::mutex> lock(mutex());
            lines().push_back(text);
        }
    }
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> instance;
        return instance;
    }

    google::protobuf::LogHandler* previous_;
};

}  // namespace proto_test
