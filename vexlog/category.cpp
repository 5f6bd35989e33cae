#include "vexlog/category.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <string>

#include "vexlog/appender/appender.h"
#include "vexlog/diagnostic.h"
#include "vexlog/log_stat.h"
#include "vexlog/name_mg.h"
#include "vexlog/vexlog_level.h"
#include "vexlog/xtime.h"

namespace vexspace {
namespace {

Category::Callback g_callback = nullptr;
void* g_callback_param = nullptr;

const char kLostMessage[] = "vexlog: one message was lost because vsnprintf failed";

}  // namespace

Category::Category()
    : _event(nullptr), push(this), _parent(nullptr), _logstat(nullptr), _appenders(), _appnum(0),
      _appender_mask(), _mask_flag(0), _stream_dropped(false) {}

Category::~Category() {}

Category* Category::getInstance(const char* name) {
    if (name == nullptr || name[0] == '.') return nullptr;
    NameMg* registry = vexlog_get_nameMg();
    Category* found = static_cast<Category*>(registry->get(NAMEMG_CATEGORY, name));
    if (found != nullptr) return found;

    std::string cut(name, strnlen(name, 63));
    size_t dot = cut.rfind('.');
    Category* parent = nullptr;
    if (dot != std::string::npos && dot > 0) {
        std::string prefix = cut.substr(0, dot);
        parent = getInstance(prefix.c_str());
        if (parent == nullptr) {
            VEXLOG_DIAGNOSTIC("get father err [%s] with father[%s]\n", name, prefix.c_str());
            return nullptr;
        }
    }
    Category* category = new Category();
    category->_parent = parent;
    if (parent != nullptr) {
        category->_logstat = parent->_logstat;
        category->_appnum = parent->_appnum;
        memcpy(category->_appenders, parent->_appenders, sizeof(Appender*) * parent->_appnum);
    } else {
        category->_logstat = vexlog_get_def_logstat();
    }
    int rc = registry->set(name, category);
    if (rc != 0) {
        delete category;
        return rc == 1 ? static_cast<Category*>(registry->get(NAMEMG_CATEGORY, name)) : nullptr;
    }
    return category;
}

void Category::setCallback(Callback callback, void* param) {
    g_callback = callback;
    g_callback_param = param;
}

int Category::addAppender(Appender* app) {
    if (app == nullptr || _appnum >= VEXLOG_MAX_APPENDERS) return -1;
    for (int i = 0; i < _appnum; ++i) {
        if (_appenders[i] == app) return 0;
    }
    _appenders[_appnum++] = app;
    return 0;
}

int Category::removeAppender(Appender* app) {
    int kept = 0;
    for (int i = 0; i < _appnum; ++i) {
        if (_appenders[i] != app) {
            _appenders[kept] = _appenders[i];
            _appender_mask[kept] = _appender_mask[i];
            ++kept;
        }
    }
    _appnum = kept;
    return 0;
}

int Category::clearAppender() {
    _appnum = 0;
    return 0;
}

int Category::addAppenderMask(const char* type) {
    if (_mask_flag != 0 || type == nullptr) return 0;
    for (int i = 0; i < _appnum; ++i) {
        if (strcmp(_appenders[i]->device().type, type) == 0) _appender_mask[i] = 1;
    }
    _mask_flag = 1;
    return 0;
}

int Category::setLogStat(LogStat* ls) {
    _logstat = ls != nullptr ? ls : vexlog_get_def_logstat();
    return 0;
}

bool Category::Accepts(unsigned int level) {
    if (_logstat == nullptr) _logstat = vexlog_get_def_logstat();
    return _logstat == nullptr ? (level % 64 < 32 && ((VEXLOG_SYSTEM_LEVEL_MASK >> (level % 64)) & 1))
                               : _logstat->accepts(level);
}

void Category::Deliver(Event* event) {
    for (int i = 0; i < _appnum; ++i) {
        Appender* appender = _appenders[i];
        if (!appender->is_open()) continue;
        if (_appender_mask[i] != 0) {
            if (appender->backup() != nullptr) appender->backup()->print(event);
        } else {
            appender->print(event);
        }
    }
    event->reset();
}

int Category::print(unsigned int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int rc = print(level, fmt, args);
    va_end(args);
    return rc;
}

int Category::print(unsigned int level, const char* fmt, va_list args) {
    if (!Accepts(level)) return 0;
    if (g_callback != nullptr) {
        va_list copy;
        va_copy(copy, args);
        g_callback(level, fmt, copy, g_callback_param);
        va_end(copy);
    }
    Event* event = _event != nullptr ? _event : Event::getEvent();
    if (event == nullptr) return -1;
    gettimeofday(&event->_print_time, nullptr);
    event->_log_level = level;
    int n = vsnprintf(event->_msgbuf, event->_msgbuf_size, fmt, args);
    if (n < 0) {
        n = xstrcpy(event->_msgbuf, event->_msgbuf_size, kLostMessage);
    } else if (n >= event->_msgbuf_size) {
        n = event->_msgbuf_size - 1;
    }
    event->_msgbuf_len = n;
    Deliver(event);
    return 0;
}

Category& Category::setLogInfo(unsigned int level) {
    _stream_dropped = !Accepts(level);
    if (_stream_dropped) return *this;
    if (_event == nullptr) _event = Event::getEvent();
    if (_event == nullptr) return *this;
    if (_event->_msgbuf_len == 0) {
        gettimeofday(&_event->_print_time, nullptr);
        _event->_log_level = level;
    }
    return *this;
}

Category& Category::serialize(const char* fmt, ...) {
    if (_event == nullptr || _stream_dropped) return *this;
    for (;;) {
        int room = _event->_msgbuf_size - _event->_msgbuf_len;
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(_event->_msgbuf + _event->_msgbuf_len, room, fmt, args);
        va_end(args);
        if (n < 0) {
            _event->_msgbuf[_event->_msgbuf_len] = '\0';
            return *this;
        }
        if (n < room) {
            _event->_msgbuf_len += n;
            return *this;
        }
        if (_event->resize() != 0) {
            _event->_msgbuf[_event->_msgbuf_len] = '\0';
            return *this;
        }
    }
}

Category& Category::operator<<(const char* value) {
    if (value == nullptr) return *this;
    return serialize("%s", value);
}

Category& Category::operator<<(const void* value) {
    if (value == nullptr) return serialize("%s", "(null)");
    return serialize("%p", value);
}

int Category::flush() {
    if (_event == nullptr) return 0;
    if (_stream_dropped) {
        _stream_dropped = false;
        _event->reset();
        return 0;
    }
    if (_event->_msgbuf_len >= _event->_msgbuf_size) _event->_msgbuf_len = _event->_msgbuf_size - 1;
    Deliver(_event);
    return 0;
}

Category::Push& Category::Push::operator()(const char* key, const char* fmt, ...) {
    Event* event = _category->_event != nullptr ? _category->_event : Event::getEvent();
    if (event == nullptr) return *this;
    char value[NDCSIZE];
    va_list args;
    va_start(args, fmt);
    vsnprintf(value, sizeof(value), fmt, args);
    va_end(args);
    event->push(key, value);
    return *this;
}

Category::Push& Category::Push::operator()(unsigned int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    _category->print(level, fmt, args);
    va_end(args);
    return *this;
}

}  // namespace vexspace
