#include "vexlog/vexlog_layout.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/logging.h"
#include "vexlog/event.h"
#include "vexlog/vexlog_level.h"

namespace logging {

VexlogLayout::VexlogLayout(const VexlogLayoutOptions* options) {
    if (options != nullptr) _options = *options;
}

VexlogLayout::~VexlogLayout() {}

int VexlogLayout::format(vexspace::Event* event) {
    char* buf = event->_render_msgbuf;
    int size = event->_render_msgbuf_size;
    if (buf == nullptr || size < 2) return -1;
    int limit = size - 1;  // room for text; the newline goes at limit - 1 at the latest
    int pos = 0;
    const char* name = vexspace::getLogName(event->_log_level);
    int name_len = static_cast<int>(strlen(name));
    if (_options.shorter_log_level) {
        if (name_len > 0) buf[pos++] = name[0];
    } else {
        int n = name_len < limit ? name_len : limit;
        memcpy(buf, name, n);
        pos = n;
        if (pos < limit) buf[pos++] = ' ';
    }
    if (pos < limit) {
        struct tm tm;
        time_t seconds = event->_print_time.tv_sec;
        localtime_r(&seconds, &tm);
        char time_text[64];
        int n = FLAGS_log_year
                    ? snprintf(time_text, sizeof(time_text), "%04d%02d%02d %02d:%02d:%02d.%06d %5u ", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                               static_cast<int>(event->_print_time.tv_usec),
                               static_cast<unsigned int>(event->_thread_id))
                    : snprintf(time_text, sizeof(time_text), "%02d%02d %02d:%02d:%02d.%06d %5u ", tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                               static_cast<int>(event->_print_time.tv_usec),
                               static_cast<unsigned int>(event->_thread_id));
        if (n > limit - pos) n = limit - pos;
        memcpy(buf + pos, time_text, n);
        pos += n;
    }
    if (pos < limit) {
        int n = event->_msgbuf_len < limit - pos ? event->_msgbuf_len : limit - pos;
        memcpy(buf + pos, event->_msgbuf, n);
        pos += n;
    }
    int newline = pos < size - 1 ? pos : size - 2;
    buf[newline] = '\n';
    buf[newline + 1] = '\0';
    event->_render_msgbuf_len = newline + 1;
    return 0;
}

}  // namespace logging
