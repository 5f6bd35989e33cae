#include "vexlog/vexlog.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "vexlog/diagnostic.h"
#include "vexlog/layout.h"
#include "vexlog/log_stat.h"
#include "vexlog/name_mg.h"
#include "vexlog/sendsvr/check_svr.h"
#include "vexlog/vexlog_conf.h"
#include "vexlog/xthread.h"
#include "vexlog/xtime.h"
#include "zulib/zu_log.h"
#include "zulib/zu_log_switch.h"

namespace vexspace {
namespace {

const char kOpenMarker[] = "--------------------------------------------------------------- open log ------------";
const char kOpenWfMarker[] = "--------------------------------------------------------------- open log.wf ------------";
const int kCloseWaitRounds = 10;
const long kCloseWaitStepMs = 1000;

char g_procname[256] = "Default";
std::atomic<int> g_global_level{16};
pthread_mutex_t g_closing_lock = PTHREAD_MUTEX_INITIALIZER;
int g_closing = 0;
pthread_mutex_t g_counter_lock = PTHREAD_MUTEX_INITIALIZER;
int g_open_handles = 0;
std::atomic<Category*> g_main_category{nullptr};
bool g_initialised = false;  // under the level lock

// Every close or reset starts a new generation; a thread record of an older one names categories
// that no longer exist and is cleared before use.
std::atomic<unsigned long> g_generation{1};

struct ThreadState {
    vex_thread_data_t data;
    unsigned long generation;
    bool opened;  // the thread has an open handle (counted in g_open_handles)
};

pthread_key_t g_thread_key;
pthread_once_t g_thread_key_once = PTHREAD_ONCE_INIT;

void FreeThreadState(void* state) { delete static_cast<ThreadState*>(state); }
void CreateThreadKey() { pthread_key_create(&g_thread_key, FreeThreadState); }

ThreadState* CurrentState(bool create) {
    pthread_once(&g_thread_key_once, CreateThreadKey);
    ThreadState* state = static_cast<ThreadState*>(pthread_getspecific(g_thread_key));
    unsigned long generation = g_generation.load(std::memory_order_acquire);
    if (state == nullptr) {
        if (!create) return nullptr;
        state = new ThreadState{{nullptr, nullptr}, generation, false};
        pthread_setspecific(g_thread_key, state);
    } else if (state->generation != generation) {
        state->data.category = nullptr;
        state->data.event = nullptr;
        state->opened = false;
        state->generation = generation;
    }
    if (state->data.event == nullptr) {
        state->data.event = Event::getEvent();
        if (state->data.event != nullptr) {
            xstrcpy(state->data.event->_proc_name, sizeof(state->data.event->_proc_name), g_procname);
        }
    }
    return state;
}

int AddCounter(int delta) {
    xAutoLock guard(&g_counter_lock);
    g_open_handles += delta;
    return g_open_handles;
}

void SetCounter(int value) {
    xAutoLock guard(&g_counter_lock);
    g_open_handles = value;
}

int VexlogEnabledForZulog(int level) { return vex_log_enabled(level); }
int VexlogCloseForZulog(int wait_ms) { return vex_closelog(wait_ms); }

const zulib::VexlogEntryPoints kEntryPoints = {vex_writelog_args, vex_openlog_r, VexlogCloseForZulog,
                                               vex_closelog_r, VexlogEnabledForZulog};

Appender* MakeDefaultTty() {
    vex_device_t dev;
    snprintf(dev.type, sizeof(dev.type), "%s", "TTY");
    dev.log_mask = VEXLOG_SYSTEM_LEVEL_MASK;
    return AppenderFactory::getAppender(&dev);
}

// The calling thread's category, opening its handle when needed; null when none can be had.
Category* GetHandle() {
    if (zulib::log_switch() == ZU_LOG_SWITCH_NONE) vex_set_log_switcher(ZU_LOG_SWITCH_VEXLOG);
    ThreadState* state = CurrentState(true);
    if (state->data.category != nullptr) return state->data.category;
    init_log();
    if (vex_openlog_r() != 0 && state->data.category == nullptr) {
        VEXLOG_DIAGNOSTIC("vex_openlog_r default err\n");
        return nullptr;
    }
    return state->data.category;
}

void CloseOnFailure() {
    fflush(stderr);
    int saved = zulib::log_switch();
    vex_set_log_switcher(ZU_LOG_SWITCH_VEXLOG);
    vex_closelog(1000);
    zulib::set_log_switch(saved);
}

void WriteMarkers(Category* category, const char* normal, const char* wf) {
    category->print(VEXLOG_NOTICE, "%s", normal);
    category->print(VEXLOG_WARNING, "%s", wf);
}

}  // namespace

int vex_get_log_switcher() { return zulib::log_switch(); }

void vex_set_log_switcher(int value) {
    // The legacy logger may hand calls over as soon as it reads the new value.
    if (value == ZU_LOG_SWITCH_VEXLOG) zulib::set_vexlog_entry_points(&kEntryPoints);
    zulib::set_log_switch(value);
}

int vexlog_get_log_level() { return g_global_level.load(std::memory_order_relaxed); }
void vexlog_set_log_level(int level) { g_global_level.store(level, std::memory_order_relaxed); }

int init_log() {
    xAutoLock guard(vexlog_level_lock());
    if (g_initialised) return 0;
    NameMg* registry = vexlog_get_nameMg();
    if (registry->create() != 0) {
        VEXLOG_DIAGNOSTIC("create name manage err\n");
        return -1;
    }
    if (vexlog_get_def_logstat() == nullptr) {
        LogStat* logstat = LogStat::createLogStat();
        if (logstat == nullptr) {
            VEXLOG_DIAGNOSTIC("create def logstat err\n");
            registry->destroy();
            return -1;
        }
        vexlog_set_def_logstat(logstat);
    }
    g_initialised = true;
    return 0;
}

int close_log(int wait_ms) {
    {
        xAutoLock guard(vexlog_level_lock());
        g_main_category.store(nullptr);
        vexlog_get_nameMg()->destroy();
        g_initialised = false;
        vexlog_set_def_logstat(nullptr);
        g_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    ThreadState* state = CurrentState(false);
    if (state != nullptr) {
        pthread_setspecific(g_thread_key, nullptr);
        delete state;
    }
    return 0;
}

int reset_log() {
    xAutoLock guard(vexlog_level_lock());
    g_main_category.store(nullptr);
    vexlog_get_nameMg()->destroy();
    vexlog_del_nameMg();
    g_initialised = false;
    vexlog_set_def_logstat(nullptr);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

// No network sender is built into this library, so there is nothing to drain.
int vex_wait_close(int wait_ms) { return vexlog_wait_senders(wait_ms); }

int vex_close_appender() {
    NameMg* registry = vexlog_get_nameMg();
    return registry->created() ? registry->closeAppender() : 0;
}

int vex_reset_appender() {
    NameMg* registry = vexlog_get_nameMg();
    return registry->created() ? registry->resetAppender() : 0;
}

}  // namespace vexspace

using namespace vexspace;

int vex_openlog(const char* procname, vex_device_t* dev, int dev_num, vex_logstat_t* stat) {
    if (zulib::log_switch() != ZU_LOG_SWITCH_NONE) {
        VEXLOG_DIAGNOSTIC("Log is open....\n");
        return -1;
    }
    if (dev == nullptr || dev_num < 0) return -1;
    snprintf(g_procname, sizeof(g_procname), "%s", procname == nullptr ? "" : procname);
    if (init_log() != 0) {
        VEXLOG_DIAGNOSTIC("init log err\n");
        CloseOnFailure();
        return -1;
    }
    Category* main_category = Category::getInstance("MAIN");
    if (main_category == nullptr) {
        VEXLOG_DIAGNOSTIC("get %s category err\n", "MAIN");
        CloseOnFailure();
        return -1;
    }
    ThreadState* state = CurrentState(true);
    state->data.category = main_category;
    main_category->_event = state->data.event;
    main_category->setLogStat(vexlog_get_def_logstat());
    if (stat != nullptr) {
        zu_set_log_level(stat->sysevents);
        vexlog_set_log_level(stat->sysevents);
        if (stat->localtime_nolock > 0) vexlog_enable_nolock_localtime();
        vexlog_get_def_logstat()->setLevel(vexlog_get_lower_syslevel(stat->sysevents),
                                           stat->userevents[0] == '\0' ? nullptr : stat->userevents);
    }
    for (int i = 0; i < dev_num; ++i) {
        Appender* appender = AppenderFactory::getAppender(&dev[i]);
        if (appender == nullptr) {
            VEXLOG_DIAGNOSTIC("create appender %s:%s err\n", dev[i].host, dev[i].file);
            CloseOnFailure();
            // The layouts of the appenders made so far went with the library; the caller keeps
            // the rest and must not see the deleted ones.
            for (int j = 0; j < i; ++j) dev[j].layout = vexlog_get_def_layout();
            return -1;
        }
        main_category->addAppender(appender);
    }
    if (dev_num == 0) {
        Appender* appender = MakeDefaultTty();
        if (appender == nullptr) {
            VEXLOG_DIAGNOSTIC("create appender default TTY err\n");
            CloseOnFailure();
            return -1;
        }
        main_category->addAppender(appender);
    }
    g_main_category.store(main_category);
    vex_set_log_switcher(ZU_LOG_SWITCH_VEXLOG);
    SetCounter(0);
    AddCounter(1);
    WriteMarkers(main_category, kOpenMarker, kOpenWfMarker);
    return 0;
}

int vex_closelog(int wait_ms) {
    if (zulib::log_switch() != ZU_LOG_SWITCH_VEXLOG) return zu_closelog(0);
    {
        xAutoLock guard(&g_closing_lock);
        g_closing = 1;
    }
    vex_wait_close(wait_ms);
    AddCounter(-1);
    vex_close_appender();
    int remaining = AddCounter(0);
    for (int round = 0; round < kCloseWaitRounds && remaining > 0; ++round) {
        VEXLOG_DIAGNOSTIC("Closelog: Waiting for other thread......\n");
        safe_msleep(kCloseWaitStepMs);
        remaining = AddCounter(0);
    }
    for (int i = 0; i < remaining; ++i) {
        VEXLOG_DIAGNOSTIC("Did you forget to call vex_closelog_r in some threads?.....\n");
    }
    int rc = close_log(wait_ms);
    zulib::set_log_switch(ZU_LOG_SWITCH_NONE);
    SetCounter(0);
    xAutoLock guard(&g_closing_lock);
    g_closing = 0;
    return rc;
}

int vex_openlog_r() {
    if (zulib::log_switch() != ZU_LOG_SWITCH_VEXLOG) {
        zu_logstat_t legacy = {zu_get_log_level(), 1, ZU_LOG_SPEC_STDERR};
        return zu_openlog_r(nullptr, &legacy, nullptr);
    }
    ThreadState* state = CurrentState(true);
    if (state->opened) return -1;
    xAutoLock guard(&g_closing_lock);
    if (g_closing == 1) return -1;
    char name[64];
    snprintf(name, sizeof(name), "%s.%lu", "MAIN", static_cast<unsigned long>(pthread_self()));
    Category* category = Category::getInstance(name);
    if (category == nullptr) {
        VEXLOG_DIAGNOSTIC("what's wrong, cate[%s] create err\n", name);
        return -1;
    }
    state->data.category = category;
    category->_event = state->data.event;
    if (g_main_category.load() == nullptr && category->appender_num() == 0) {
        Appender* tty = MakeDefaultTty();
        if (tty != nullptr) category->addAppender(tty);
    }
    unsigned int thread_id = static_cast<unsigned int>(pthread_self());
    category->print(VEXLOG_NOTICE, "--------------------------------------------------------------- open log_r.%u ------------",
                    thread_id);
    category->print(VEXLOG_WARNING,
                    "--------------------------------------------------------------- open log_r.%u.wf ------------",
                    thread_id);
    AddCounter(1);
    state->opened = true;
    return 0;
}

int vex_closelog_r() {
    if (zulib::log_switch() != ZU_LOG_SWITCH_VEXLOG) return zu_closelog_r(0);
    ThreadState* state = CurrentState(false);
    if (state == nullptr || !state->opened || state->data.category == nullptr) return -1;
    unsigned int thread_id = static_cast<unsigned int>(pthread_self());
    state->data.category->print(
        VEXLOG_NOTICE, "--------------------------------------------------------------- close log_r.%u ------------",
        thread_id);
    state->data.category->print(
        VEXLOG_WARNING, "--------------------------------------------------------------- close log_r.%u.wf ------------",
        thread_id);
    AddCounter(-1);
    state->opened = false;
    return 0;
}

int vex_writelog_args(int level, const char* fmt, va_list args) {
    if (zulib::log_switch() != ZU_LOG_SWITCH_VEXLOG) return zu_writelog_args(level, fmt, args);
    Category* category = GetHandle();
    if (category == nullptr) {
        VEXLOG_DIAGNOSTIC("gethandle error\n");
        return -1;
    }
    return category->print(level, fmt, args);
}

int vex_writelog(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int rc = vex_writelog_args(level, fmt, args);
    va_end(args);
    return rc;
}

// The thread's category and, in *id, the level called level_name; null (with a diagnostic) when
// either is missing.
static Category* HandleForLevelName(const char* level_name, int* id) {
    Category* category = GetHandle();
    if (category == nullptr) {
        VEXLOG_DIAGNOSTIC("gethandler error\n");
        return nullptr;
    }
    *id = getLogId(level_name);
    if (*id == 0) {
        VEXLOG_DIAGNOSTIC("get logiderr[%s]\n", level_name == nullptr ? "" : level_name);
        return nullptr;
    }
    return category;
}

int vex_writelog(const char* level_name, const char* fmt, ...) {
    int id = 0;
    Category* category = HandleForLevelName(level_name, &id);
    if (category == nullptr) return -1;
    va_list args;
    va_start(args, fmt);
    int rc = category->print(id, fmt, args);
    va_end(args);
    return rc;
}

static int WriteVersioned(Category* category, int id, int version, const char* type, const char* fmt, va_list args) {
    if (version < 0) {
        VEXLOG_DIAGNOSTIC("log version=%d should >= 0\n", version);
        return -1;
    }
    if (type == nullptr || type[0] == '\0') {
        VEXLOG_DIAGNOSTIC("log type should not be NULL\n");
        return -1;
    }
    Event* event = category->_event != nullptr ? category->_event : Event::getEvent();
    if (event == nullptr) return -1;
    event->setLogVersion(version);
    event->setLogType(type);
    return category->print(id, fmt, args);
}

int vex_writelog_ex(int level, int version, const char* type, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int rc;
    if (zulib::log_switch() != ZU_LOG_SWITCH_VEXLOG) {
        rc = zu_writelog_args(level, fmt, args);
    } else if (Category* category = GetHandle()) {
        rc = WriteVersioned(category, level, version, type, fmt, args);
    } else {
        VEXLOG_DIAGNOSTIC("gethandle error\n");
        rc = -1;
    }
    va_end(args);
    return rc;
}

int vex_writelog_ex(const char* level_name, int version, const char* type, const char* fmt, ...) {
    int id = 0;
    Category* category = HandleForLevelName(level_name, &id);
    if (category == nullptr) return -1;
    va_list args;
    va_start(args, fmt);
    int rc = WriteVersioned(category, id, version, type, fmt, args);
    va_end(args);
    return rc;
}

Category* vex_writelog_stream(unsigned int level) {
    Category* category = GetHandle();
    if (category == nullptr) return nullptr;
    category->setLogInfo(level);
    return category;
}

int vex_log_enabled(int level) {
    if (zulib::log_switch() != ZU_LOG_SWITCH_VEXLOG) return zu_log_enabled(level);
    Category* category = GetHandle();
    if (category == nullptr) return 0;
    LogStat* logstat = category->logstat() != nullptr ? category->logstat() : vexlog_get_def_logstat();
    return logstat != nullptr && logstat->accepts(level) ? 1 : 0;
}

int vex_log_enabled(const char* level_name) {
    int id = getLogId(level_name);
    return id == 0 ? 0 : vex_log_enabled(id);
}

int vex_logstatus() {
    switch (zulib::log_switch()) {
    case ZU_LOG_SWITCH_VEXLOG: return 1;
    case ZU_LOG_SWITCH_ZULOG: return 2;
    default: return 0;
    }
}

Category* vex_getcategory() {
    if (zulib::log_switch() == ZU_LOG_SWITCH_ZULOG) {
        VEXLOG_DIAGNOSTIC("[vex_getcategory]Error: Using zulog now....\n");
        return nullptr;
    }
    return GetHandle();
}

Event* vex_getevent() {
    vex_thread_data_t* data = vex_getthreaddata();
    return data == nullptr ? nullptr : data->event;
}

vex_thread_data_t* vex_getthreaddata() {
    if (GetHandle() == nullptr) return nullptr;
    ThreadState* state = CurrentState(false);
    return state == nullptr ? nullptr : &state->data;
}

int vex_setdevices(vex_device_t* dev, int nums, const char* selflog) {
    if (dev == nullptr || nums <= 0) return -1;
    Category* category = GetHandle();
    if (category == nullptr) {
        VEXLOG_DIAGNOSTIC("get handle err\n");
        return -1;
    }
    for (int i = 0; i < nums; ++i) {
        Appender* appender = AppenderFactory::getAppender(&dev[i]);
        if (appender == nullptr) continue;
        if (selflog != nullptr) {
            int id = createSelfLog(selflog);
            if (id == 0) {
                VEXLOG_DIAGNOSTIC("create selflog %s err\n", selflog);
                return -1;
            }
            appender->addMask(id);
        }
        category->addAppender(appender);
    }
    return 0;
}

int vex_setappendermask(const char* type) {
    if (type == nullptr) return 0;
    if (zulib::log_switch() != ZU_LOG_SWITCH_VEXLOG) {
        VEXLOG_DIAGNOSTIC("vex_openlog not called!\n");
        return -1;
    }
    Category* category = GetHandle();
    if (category == nullptr) {
        VEXLOG_DIAGNOSTIC("gethandle error\n");
        return -1;
    }
    category->addAppenderMask(type);
    return 0;
}

int vex_changelogstat(vex_logstat_t* stat) {
    if (stat == nullptr) return -1;
    vexlog_set_log_level(stat->sysevents);
    Category* category = GetHandle();
    if (category == nullptr) return -1;
    LogStat* logstat = category->logstat() != nullptr ? category->logstat() : vexlog_get_def_logstat();
    if (logstat == nullptr) return -1;
    return logstat->setLevel(vexlog_get_lower_syslevel(stat->sysevents), stat->userevents);
}

int vex_changelogstat() { return reg_deal(); }

int vex_reglogstat(const char* path, const char* file) {
    Category* category = GetHandle();
    if (category == nullptr) return -1;
    return reg_logstat(category->logstat(), path, file);
}

int vex_registappender(const char* name, AppenderMaker getAppender, AppenderMaker tryAppender) {
    return AppenderFactory::registAppender(name, getAppender, tryAppender);
}

int vex_getlogid(const char* level_name) { return level_name == nullptr ? 0 : getLogId(level_name); }

int vex_resetlog() {
    if (zulib::log_switch() != ZU_LOG_SWITCH_VEXLOG) return 0;
    int rc = vex_reset_appender();
    reset_log();
    Event::reset_event_key();
    zulib::set_log_switch(ZU_LOG_SWITCH_NONE);
    SetCounter(0);
    xAutoLock guard(&g_closing_lock);
    g_closing = 0;
    return rc;
}
