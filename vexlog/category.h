// A named writer of the vexlog library. Categories form a tree by dotted names ("MAIN",
// "MAIN.4242"); each thread writes through its own category, which stamps the record into the
// thread's event and hands it to every appender it holds.
//
// Owned by the name registry; lives until the library closes. The appender list and the LogStat
// are set up before writers use the category and are not locked.

#pragma once

#include <stdarg.h>

#include "vexlog/event.h"

#define VEXLOG_MAX_APPENDERS 1024

namespace vexspace {

class Appender;
class LogStat;

class Category {
public:
    typedef void (*Callback)(unsigned int level, const char* fmt, va_list args, void* param);

    // The companion object of operator()-style writing.
    class Push {
    public:
        explicit Push(Category* category) : _category(category) {}
        // Adds the pair (key, formatted value, both cut to 63 characters) to the category's event.
        Push& operator()(const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
        // print(level, fmt, ...).
        Push& operator()(unsigned int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    private:
        Category* _category;
    };

    virtual ~Category();

    // The category of name, created on first use as a child of the category named by the part
    // before its last dot (which it copies LogStat and appenders from); null for a name that
    // begins with '.'.
    static Category* getInstance(const char* name);
    static void setCallback(Callback callback, void* param);

    // -1 for null or when 1024 are held; 0 when already held or appended.
    int addAppender(Appender* app);
    // Removes every occurrence, keeping the order of the rest. 0.
    int removeAppender(Appender* app);
    int clearAppender();
    // First call only: diverts every held appender whose device type is type to its backup. 0.
    int addAppenderMask(const char* type);
    // ls, or the default LogStat for null. 0.
    int setLogStat(LogStat* ls);
    LogStat* logstat() const { return _logstat; }
    int appender_num() const { return _appnum; }
    Appender* appender(int index) const { return _appenders[index]; }

    // Writes one record at level. 0 (also when the level is not accepted), or -1 when the thread
    // has no event.
    int print(unsigned int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    int print(unsigned int level, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

    // Stream writing: setLogInfo starts a record, operator<< appends to it, flush hands it to the
    // appenders.
    Category& setLogInfo(unsigned int level);
    Category& operator<<(unsigned char value) { return serialize("%hhu", value); }
    Category& operator<<(char value) { return serialize("%c", value); }
    Category& operator<<(unsigned short value) { return serialize("%hu", value); }
    Category& operator<<(short value) { return serialize("%hd", value); }
    Category& operator<<(unsigned int value) { return serialize("%u", value); }
    Category& operator<<(int value) { return serialize("%d", value); }
    Category& operator<<(unsigned long value) { return serialize("%lu", value); }
    Category& operator<<(long value) { return serialize("%ld", value); }
    Category& operator<<(unsigned long long value) { return serialize("%llu", value); }
    Category& operator<<(long long value) { return serialize("%lld", value); }
    Category& operator<<(float value) { return serialize("%f", value); }
    Category& operator<<(double value) { return serialize("%lf", value); }
    Category& operator<<(long double value) { return serialize("%Lf", value); }
    Category& operator<<(const char* value);
    Category& operator<<(const unsigned char* value) { return *this << reinterpret_cast<const char*>(value); }
    Category& operator<<(const void* value);
    // Appends one formatted value to the event's message, growing the buffers as needed.
    Category& serialize(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int flush();

    Event* _event;  // the event of the thread writing through this category

    Push push;

private:
    Category();
    bool Accepts(unsigned int level);
    void Deliver(Event* event);

    Category* _parent;
    LogStat* _logstat;
    Appender* _appenders[VEXLOG_MAX_APPENDERS];
    int _appnum;
    int _appender_mask[VEXLOG_MAX_APPENDERS];
    int _mask_flag;
    // Set by setLogInfo at a level not accepted: what is streamed until flush is dropped, so a
    // disabled record never goes out under the level of an earlier one.
    bool _stream_dropped;
};

}  // namespace vexspace
