// The process-wide registry that owns every category, appender, layout, log sender and LogStat of
// the vexlog library under a (tag, name) key, so that devices naming the same file share one
// appender and everything is deleted together when the library closes.
//
// Keys are compared by their full text; the 64-bit signature only picks the bucket. All members
// are serialised by the registry's mutex.

#pragma once

#include <pthread.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

namespace vexspace {

class Appender;
class Category;
class Layout;
class LogStat;
class SendSvr;

enum NameMgTag {
    NAMEMG_CATEGORY = 1,
    NAMEMG_APPENDER = 2,
    NAMEMG_LAYOUT = 3,
    NAMEMG_SENDSVR = 4,
    NAMEMG_LOGSTAT = 5,
};

class NameMg {
public:
    NameMg();
    ~NameMg();

    // Prepares the table. 0, or -1 when memory is short (recorded through the legacy logger).
    int create();
    bool created() const { return _created; }

    // The signature of the text "<tag>:<name>" (cut to 2047 characters).
    static uint64_t getKey(int tag, const char* name);

    // Registers ptr under (tag, name). -1 not created, 1 the key is present (nothing changes), 0
    // inserted. The registry owns ptr from then on.
    int set(int tag, const char* name, void* ptr);
    int set(const char* name, Category* category) { return set(NAMEMG_CATEGORY, name, category); }
    int set(const char* name, Appender* appender) { return set(NAMEMG_APPENDER, name, appender); }
    int set(const char* name, Layout* layout) { return set(NAMEMG_LAYOUT, name, layout); }
    int set(const char* name, SendSvr* sender) { return set(NAMEMG_SENDSVR, name, sender); }
    int set(const char* name, LogStat* logstat) { return set(NAMEMG_LOGSTAT, name, logstat); }

    // The object under (tag, name), or null (also when not created).
    void* get(int tag, const char* name);

    // stop() / reset() on every registered appender. 0.
    int closeAppender();
    int resetAppender();

    // Deletes every registered object once (log senders first) and empties the table; the registry
    // can be created again.
    void destroy();

private:
    struct Node {
        int type;
        std::string name;
        void* ptr;
        Node* next;
    };
    static const int kBuckets = 10241;

    std::string KeyText(int tag, const char* name) const;
    std::vector<void*> Objects(int type);

    pthread_mutex_t _lock;
    std::vector<Node*> _hash;
    std::deque<Node> _nodes;  // grows in blocks; nodes never move
    bool _created;
};

// The process's registry, made (not yet created) on first request; vexlog_del_nameMg frees it.
NameMg* vexlog_get_nameMg();
void vexlog_del_nameMg();

}  // namespace vexspace
