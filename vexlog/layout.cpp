#include "vexlog/layout.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "vexlog/event.h"
#include "vexlog/vexlog_level.h"
#include "vexlog/xtime.h"

namespace vexspace {
namespace {

char g_time_format[128] = "";
std::atomic<Layout*> g_default_layout{nullptr};
pthread_mutex_t g_default_layout_lock = PTHREAD_MUTEX_INITIALIZER;

// Copies text into buf at pos (room: size - pos) and returns how far pos moves; a text that does
// not fit moves pos to size.
int Put(char* buf, int pos, int size, const char* text, int len) {
    int room = size - pos;
    if (len >= room) {
        memcpy(buf + pos, text, room);
        return room;
    }
    memcpy(buf + pos, text, len);
    return len;
}

struct DefaultLayoutMaker {
    DefaultLayoutMaker() { vexlog_get_def_layout(); }
} g_default_layout_maker;

}  // namespace

Layout::Layout() {
    snprintf(_pattern, sizeof(_pattern), "%s", "%L: %D:  %P * %T %R");
    snprintf(_ndc_pattern, sizeof(_ndc_pattern), "%s", "%K:%V,");
}

Layout::~Layout() {}

int Layout::setPattern(const char* pattern) {
    xstrcpy(_pattern, sizeof(_pattern), pattern == nullptr ? "" : pattern);
    return 0;
}

int Layout::setPattern(const char* pattern, const char* ndc) {
    setPattern(pattern);
    return setNdcPattern(ndc);
}

int Layout::setNdcPattern(const char* ndc) {
    xstrcpy(_ndc_pattern, sizeof(_ndc_pattern), ndc == nullptr ? "" : ndc);
    return 0;
}

int Layout::setTimeFormat(const char* fmt) {
    xstrcpy(g_time_format, sizeof(g_time_format), fmt == nullptr ? "" : fmt);
    return 0;
}

int Layout::format(Event* event) {
    char* buf = event->_render_msgbuf;
    int size = event->_render_msgbuf_size;
    if (buf == nullptr || size < 2) return -1;
    int pos = 0;
    bool walk = true;
    if (event->_log_version >= 0 && event->_log_type[0] != '\0') {
        int n = snprintf(buf, size, "%d %s ", event->_log_version, event->_log_type);
        if (n < 0 || n >= size) {
            pos = size;
            walk = false;
        } else {
            pos = n;
        }
    } else if (_pattern[0] == '\0') {
        buf[0] = '\n';
        buf[1] = '\0';
        event->_render_msgbuf_len = 1;
        return 0;
    }
    for (const char* p = _pattern; walk && *p != '\0' && pos < size; ++p) {
        if (*p != '%') {
            buf[pos++] = *p;
            continue;
        }
        ++p;
        if (*p == '\0') break;
        int room = size - pos;
        int n = 0;
        switch (*p) {
        case 'A': n = xfmtime(buf + pos, room, event->_print_time); break;
        case 'D': n = xfmtime(buf + pos, room, static_cast<time_t>(event->_print_time.tv_sec)); break;
        case 'H': {
            char host[128] = "";
            gethostname(host, sizeof(host));
            host[sizeof(host) - 1] = '\0';
            n = Put(buf, pos, size, host, static_cast<int>(strlen(host)));
            break;
        }
        case 'L': {
            const char* name = getLogName(event->_log_level);
            n = Put(buf, pos, size, name, static_cast<int>(strlen(name)));
            break;
        }
        case 'N': n = fmtpattern(event, buf + pos, room); break;
        case 'P': n = Put(buf, pos, size, event->_proc_name, static_cast<int>(strlen(event->_proc_name))); break;
        case 'R': n = Put(buf, pos, size, event->_msgbuf, event->_msgbuf_len); break;
        case 'T': n = snprintf(buf + pos, room, "%u", static_cast<unsigned int>(event->_thread_id)); break;
        case 'U': n = snprintf(buf + pos, room, "%lu", static_cast<unsigned long>(event->_print_time.tv_usec / 1000)); break;
        case 'Y': {
            struct tm tm;
            time_t seconds = event->_print_time.tv_sec;
            vexlog_localtime(&seconds, &tm);
            n = static_cast<int>(strftime(buf + pos, room, g_time_format, &tm));
            break;
        }
        default: break;
        }
        // An expansion reports the length it wanted, which may pass the room left.
        if (n > 0) pos += n;
        if (pos >= size) {
            pos = size;
            break;
        }
    }
    if (pos < size - 1) {
        buf[pos] = '\n';
        buf[pos + 1] = '\0';
        event->_render_msgbuf_len = pos + 1;
    } else {
        buf[size - 2] = '\n';
        buf[size - 1] = '\0';
        event->_render_msgbuf_len = size - 1;
    }
    return 0;
}

int Layout::fmtpattern(Event* event, char* buf, int size) {
    if (size <= 0) return 0;
    int pos = 0;
    for (int i = 0; i < event->_ndc_num; ++i) {
        const NdcPair& pair = event->_ndcs[i];
        for (const char* p = _ndc_pattern; *p != '\0'; ++p) {
            const char* text = p;
            int len = 1;
            if (*p == '%') {
                ++p;
                if (*p == '\0') break;
                if (*p == 'K') {
                    text = pair.key;
                    len = static_cast<int>(strlen(text));
                } else if (*p == 'V') {
                    text = pair.value;
                    len = static_cast<int>(strlen(text));
                } else if (*p == '%') {
                    text = "%";
                } else {
                    continue;
                }
            }
            if (pos >= size - 1) return 0;
            if (pos + len > size - 1) {
                memcpy(buf + pos, text, size - 1 - pos);
                buf[size - 1] = '\0';
                return size - 1;
            }
            memcpy(buf + pos, text, len);
            pos += len;
        }
    }
    buf[pos < size ? pos : size - 1] = '\0';
    return pos;
}

Layout* vexlog_get_def_layout() {
    Layout* layout = g_default_layout.load(std::memory_order_acquire);
    if (layout != nullptr) return layout;
    pthread_mutex_lock(&g_default_layout_lock);
    layout = g_default_layout.load(std::memory_order_relaxed);
    if (layout == nullptr) {
        layout = new Layout();
        g_default_layout.store(layout, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_default_layout_lock);
    return layout;
}

void vexlog_del_def_layout() {
    pthread_mutex_lock(&g_default_layout_lock);
    delete g_default_layout.exchange(nullptr);
    pthread_mutex_unlock(&g_default_layout_lock);
}

}  // namespace vexspace
