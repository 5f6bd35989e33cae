#include "fuselib/test/log_capture.h"

#include <stdio.h>

#include <mutex>

namespace fuselib_test {
namespace {

std::mutex g_mutex;
std::string g_text;
fuse_log_level g_last_level = FUSE_LOG_DEBUG;

void capture(fuse_log_level level, const char* fmt, va_list ap) {
    char line[4096];
    vsnprintf(line, sizeof(line), fmt, ap);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_text += line;
    g_last_level = level;
}

}  // namespace

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_text.clear();
    }
    fuse_set_log_func(capture);
}

LogCapture::~LogCapture() {
    fuse_set_log_func(nullptr);
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_text;
}

fuse_log_level LogCapture::last_level() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_last_level;
}

int LogCapture::count(const std::string& needle) const {
    std::string all = text();
    int n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) n++;
    return n;
}

}  // namespace fuselib_test
