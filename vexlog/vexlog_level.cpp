#include "vexlog/vexlog_level.h"

#include <string.h>

#include <atomic>
#include <string>

namespace vexspace {
namespace {

pthread_mutex_t g_level_lock = PTHREAD_MUTEX_INITIALIZER;

// Names are written once under the level lock and never freed, so readers need no lock.
std::atomic<const char*> g_level_names[VEXLOG_LEVEL_NUM];
std::atomic<int> g_next_self_level{VEXLOG_SELF_LEVEL_BASE};

struct PresetNames {
    PresetNames() {
        g_level_names[VEXLOG_FATAL].store("FATAL");
        g_level_names[VEXLOG_WARNING].store("WARNING");
        g_level_names[VEXLOG_NOTICE].store("NOTICE");
        g_level_names[VEXLOG_TRACE].store("TRACE");
        g_level_names[VEXLOG_DEBUG].store("DEBUG");
    }
} g_preset_names;

int FindLevel(const char* name, int limit) {
    for (int id = 0; id < limit; ++id) {
        const char* level_name = g_level_names[id].load(std::memory_order_acquire);
        if (level_name != nullptr && strcmp(level_name, name) == 0) return id;
    }
    return 0;
}

}  // namespace

const char* getLogName(unsigned int id) {
    const char* name = g_level_names[id % VEXLOG_LEVEL_NUM].load(std::memory_order_acquire);
    return name == nullptr ? "" : name;
}

int getLogId(const char* name) {
    if (name == nullptr) return 0;
    return FindLevel(name, g_next_self_level.load(std::memory_order_acquire));
}

int createSelfLog(const char* name) {
    if (name == nullptr) return 0;
    std::string cut(name, strnlen(name, VEXLOG_LEVEL_NAME_SIZE - 1));
    pthread_mutex_lock(&g_level_lock);
    int id = FindLevel(cut.c_str(), VEXLOG_LEVEL_NUM);
    if (id == 0) {
        int next = g_next_self_level.load(std::memory_order_relaxed);
        if (next < VEXLOG_LEVEL_NUM) {
            g_level_names[next].store(strdup(cut.c_str()), std::memory_order_release);
            g_next_self_level.store(next + 1, std::memory_order_release);
            id = next;
        }
    }
    pthread_mutex_unlock(&g_level_lock);
    return id;
}

uint64_t vexlog_get_lower_syslevel(int sysevents) {
    uint64_t mask = 0;
    for (int level : {VEXLOG_FATAL, VEXLOG_WARNING, VEXLOG_NOTICE, VEXLOG_TRACE, VEXLOG_DEBUG}) {
        if (level <= sysevents) mask |= 1ULL << level;
    }
    return mask;
}

pthread_mutex_t* vexlog_level_lock() { return &g_level_lock; }

int vexlog_split_level_names(const char* names, void (*fn)(const char* name, void* arg), void* arg) {
    if (names == nullptr) return 0;
    int count = 0;
    const char* p = names;
    while (*p != '\0' && count < 32) {
        p += strspn(p, " ,");
        size_t len = strcspn(p, " ,");
        if (len == 0) break;
        std::string name(p, len < VEXLOG_LEVEL_NAME_SIZE - 1 ? len : VEXLOG_LEVEL_NAME_SIZE - 1);
        fn(name.c_str(), arg);
        ++count;
        p += len;
    }
    return count;
}

}  // namespace vexspace
