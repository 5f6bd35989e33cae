#include "vexlog/vexlog_conf.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "vexlog/appender/appender.h"
#include "vexlog/diagnostic.h"
#include "vexlog/event.h"
#include "vexlog/layout.h"
#include "vexlog/log_stat.h"
#include "vexlog/vexlog.h"
#include "vexlog/xthread.h"
#include "zulib/zu_conf.h"

namespace vexspace {
namespace {

const int kConfItems = 4095;
const int kMaxRegistered = 1024;

struct Registered {
    LogStat* logstat;
    LogStatLoader loader;
    char path[1024];
    char file[256];
};

pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<Registered> g_registered;

struct ConfDeleter {
    void operator()(zu_confdata_t* conf) const { zu_freeconf(conf); }
};
typedef std::unique_ptr<zu_confdata_t, ConfDeleter> ConfPtr;

ConfPtr ReadConf(const char* path, const char* file) {
    ConfPtr conf(zu_initconf(kConfItems));
    if (conf == nullptr) {
        VEXLOG_DIAGNOSTIC("init conf err\n");
        return nullptr;
    }
    if (zu_readconf(path, file, conf.get()) != 1) {
        VEXLOG_DIAGNOSTIC("read conf err\n");
        return nullptr;
    }
    return conf;
}

std::string Key(const char* device, const char* word) { return std::string(device) + "_" + word; }

// Text of key into out (size bytes); false when absent.
bool GetText(const zu_confdata_t* conf, const std::string& key, char* out, size_t size) {
    return zu_getconfnstr(conf, key.c_str(), out, size) == 1;
}

bool GetRequired(const zu_confdata_t* conf, const std::string& key, char* out, size_t size) {
    if (GetText(conf, key, out, size)) return true;
    VEXLOG_DIAGNOSTIC("can't get flag[%s]\n", key.c_str());
    return false;
}

int ParseSplitType(const char* text) {
    if (strcmp(text, "TRUNCT") == 0 || strcmp(text, "0") == 0) return VEX_SPLIT_TRUNCT;
    if (strcmp(text, "SIZECUT") == 0 || strcmp(text, "1") == 0) return VEX_SPLIT_SIZECUT;
    if (strcmp(text, "DATECUT") == 0 || strcmp(text, "2") == 0) return VEX_SPLIT_DATECUT;
    return -1;
}

// Fills dev for device i. 0 or -1.
int LoadDevice(const zu_confdata_t* conf, int index, int pid, vex_device_t* dev) {
    char device_key[64];
    snprintf(device_key, sizeof(device_key), "%s%d", "VEXLOG_DEVICE", index);
    char name[256];
    if (!GetRequired(conf, device_key, name, sizeof(name))) return -1;
    std::string type_key = Key(name, "TYPE");
    if (!GetRequired(conf, type_key, dev->type, sizeof(dev->type))) return -1;
    if (!AppenderFactory::isAppender(dev->type)) {
        VEXLOG_DIAGNOSTIC("Unkown device type[%s] at flag[%s]\n", dev->type, type_key.c_str());
        return -1;
    }
    if (strcmp(dev->type, "TTY") != 0) {
        if (!GetRequired(conf, Key(name, "PATH"), dev->host, sizeof(dev->host))) return -1;
        if (!GetRequired(conf, Key(name, "NAME"), dev->file, sizeof(dev->file))) return -1;
    }
    GetText(conf, Key(name, "RESERVED1"), dev->reserved1, sizeof(dev->reserved1));
    GetText(conf, Key(name, "RESERVED2"), dev->reserved2, sizeof(dev->reserved2));
    GetText(conf, Key(name, "RESERVED3"), dev->reserved3, sizeof(dev->reserved3));
    GetText(conf, Key(name, "RESERVED4"), dev->reserved4, sizeof(dev->reserved4));

    std::string own_prefix = std::string(name) + "_";
    dev->reserved_num = 0;
    for (int i = 0; i < conf->num && dev->reserved_num < VEX_DEVICE_RESERVED_ITEMS; ++i) {
        const zu_confitem_t& item = conf->item[i];
        if (strncmp(item.name, own_prefix.c_str(), own_prefix.size()) == 0 || strncmp(item.name, "VEXLOG_DFS", 10) == 0) {
            dev->reservedext[dev->reserved_num++] = item;
        }
    }
    if (pid < 0) {
        VEXLOG_DIAGNOSTIC("Illegal para pid = %d\n", pid);
        return -1;
    }
    if (strcmp(dev->type, "MORVANE") == 0 && dev->reserved_num < VEX_DEVICE_RESERVED_ITEMS) {
        zu_confitem_t& item = dev->reservedext[dev->reserved_num++];
        snprintf(item.name, sizeof(item.name), "%s_%s", name, "DISKLOG_PATH_ID");
        snprintf(item.value, sizeof(item.value), "%d", pid);
    }
    snprintf(dev->name, sizeof(dev->name), "%s", name);
    dev->set_reservedconf();

    int value = 0;
    if (zu_getconfint(conf, Key(name, "OPEN").c_str(), &value) == 1) dev->open = static_cast<char>(value);
    char text[2048];
    std::string split_key = Key(name, "SPLITE_TYPE");
    if (GetText(conf, split_key, text, 31)) {
        int split = ParseSplitType(text);
        if (split < 0) {
            VEXLOG_DIAGNOSTIC("Error config for vexlog: %s : %s\n", split_key.c_str(), text);
        } else {
            dev->splite_type = static_cast<char>(split);
        }
    }
    if (zu_getconfint(conf, Key(name, "SIZE").c_str(), &value) == 1) dev->log_size = value;
    if (zu_getconfint(conf, Key(name, "COMPRESS").c_str(), &value) == 1) dev->compress = static_cast<char>(value);
    if (zu_getconfint(conf, Key(name, "DATA_CUTTIME").c_str(), &value) == 1 && value > 0) dev->cuttime = value;
    if (zu_getconfint(conf, Key(name, "DATA_CRONOCUT").c_str(), &value) == 1) dev->cronocut = value;
    int syslevel = 16;
    zu_getconfint(conf, Key(name, "SYSLEVEL").c_str(), &syslevel);
    if (syslevel > 31) {
        VEXLOG_DIAGNOSTIC("invalid %s = %d\n", name, syslevel);
    } else {
        dev->log_mask = 0;
        for (int level = 1; level <= syslevel; ++level) dev->log_mask |= 1ULL << level;
    }
    if (GetText(conf, Key(name, "SELFLEVEL"), text, 2047)) set_vexdevice_selflog(dev, text);
    GetText(conf, Key(name, "AUTH"), dev->auth, sizeof(dev->auth));
    if (GetText(conf, Key(name, "LAYOUT"), text, sizeof(text))) {
        Layout* layout = new Layout();
        layout->setPattern(text);
        dev->layout = layout;
    }
    if (GetText(conf, Key(name, "LAYOUT_NDC"), text, 2047)) {
        if (dev->layout == vexlog_get_def_layout()) dev->layout = new Layout();
        dev->layout->setNdcPattern(text);
    }
    return 0;
}

// The default reload: levels, then each device's OPEN item switches its existing appender.
int _def_loadconf_(vex_logstat_t* stat, const char* path, const char* file) {
    if (stat == nullptr || path == nullptr || file == nullptr) {
        VEXLOG_DIAGNOSTIC("invalid param\n");
        return -1;
    }
    ConfPtr conf = ReadConf(path, file);
    if (conf == nullptr) return -1;
    int level = 16;
    zu_getconfint(conf.get(), "VEXLOG_LEVEL", &level);
    char self_levels[1023] = "";
    zu_getconfnstr(conf.get(), "VEXLOG_SELFDEFINE", self_levels, sizeof(self_levels));
    int count = 0;
    int rc = 0;
    if (zu_getconfint(conf.get(), "VEXLOG_DEVICE_NUM", &count) != 1 || count <= 0) rc = -1;
    for (int i = 0; rc == 0 && i < count; ++i) {
        char device_key[64];
        snprintf(device_key, sizeof(device_key), "%s%d", "VEXLOG_DEVICE", i);
        char name[255];
        vex_device_t dev;
        if (!GetRequired(conf.get(), device_key, name, sizeof(name))) {
            rc = -1;
            break;
        }
        std::string type_key = Key(name, "TYPE");
        if (!GetRequired(conf.get(), type_key, dev.type, sizeof(dev.type))) {
            rc = -1;
            break;
        }
        if (!AppenderFactory::isAppender(dev.type)) {
            VEXLOG_DIAGNOSTIC("Unkown device type[%s] at flag[%s]\n", dev.type, type_key.c_str());
            rc = -1;
            break;
        }
        if (strcmp(dev.type, "TTY") != 0 && (!GetRequired(conf.get(), Key(name, "PATH"), dev.host, 1023) ||
                                             !GetRequired(conf.get(), Key(name, "NAME"), dev.file, 255))) {
            rc = -1;
            break;
        }
        int open = 1;
        zu_getconfint(conf.get(), Key(name, "OPEN").c_str(), &open);
        Appender* appender = AppenderFactory::tryAppender(&dev);
        if (appender != nullptr) appender->set_open(open);
    }
    stat->sysevents = level;
    snprintf(stat->userevents, sizeof(stat->userevents), "%s", self_levels);
    return rc;
}

}  // namespace

int reg_logstat(LogStat* ls, LogStatLoader loader, const char* path, const char* file) {
    xAutoLock guard(&g_registry_lock);
    if (static_cast<int>(g_registered.size()) >= kMaxRegistered) return -1;
    Registered entry;
    entry.logstat = ls;
    entry.loader = loader;
    snprintf(entry.path, sizeof(entry.path), "%s", path == nullptr ? "" : path);
    snprintf(entry.file, sizeof(entry.file), "%s", file == nullptr ? "" : file);
    g_registered.push_back(entry);
    return 0;
}

int reg_logstat(LogStat* ls, const char* path, const char* file) { return reg_logstat(ls, _def_loadconf_, path, file); }

int reg_deal() {
    xAutoLock guard(&g_registry_lock);
    for (const Registered& entry : g_registered) {
        vex_logstat_t stat;
        if (entry.loader(&stat, entry.path, entry.file) == -1) continue;
        vexlog_set_log_level(stat.sysevents);
        if (entry.logstat != nullptr) {
            entry.logstat->setLevel(vexlog_get_lower_syslevel(stat.sysevents),
                                    stat.userevents[0] == '\0' ? nullptr : stat.userevents);
        }
    }
    return 0;
}

}  // namespace vexspace

int vex_loadlog(const char* path, const char* file) { return vex_loadlog_ex(path, file, 0); }

int vex_loadlog_ex(const char* path, const char* file, int pid) {
    using namespace vexspace;
    ConfPtr conf = ReadConf(path, file);
    if (conf == nullptr) return -1;
    char procname[256] = "NoModuleName";
    zu_getconfnstr(conf.get(), "VEXLOG_PROCNAME", procname, sizeof(procname));
    if (procname[0] == '\0') snprintf(procname, sizeof(procname), "%s", "NoModuleName");
    vex_logstat_t stat;
    stat.sysevents = 16;
    stat.localtime_nolock = 0;
    zu_getconfint(conf.get(), "VEXLOG_LEVEL", &stat.sysevents);
    zu_getconfnstr(conf.get(), "VEXLOG_SELFDEFINE", stat.userevents, sizeof(stat.userevents));
    zu_getconfint(conf.get(), "VEXLOG_LOCALTIME", &stat.localtime_nolock);
    char time_format[128];
    if (zu_getconfnstr(conf.get(), "VEXLOG_TIME_FORMAT", time_format, sizeof(time_format)) == 1) {
        Layout::setTimeFormat(time_format);
    }
    int length = 0;
    if (zu_getconfint(conf.get(), "VEXLOG_LOGLENGTH", &length) == 1) Event::setMaxLogLength(length);

    int count = 0;
    zu_getconfint(conf.get(), "VEXLOG_DEVICE_NUM", &count);
    std::vector<vex_device_t> devices(count > 0 ? count : 1);
    // What is left in the devices after a failure is ours (vex_openlog's contract).
    auto fail = [&devices] {
        for (vex_device_t& dev : devices) {
            if (dev.layout != vexlog_get_def_layout()) delete dev.layout;
        }
        return -1;
    };
    for (int i = 0; i < count; ++i) {
        if (LoadDevice(conf.get(), i, pid, &devices[i]) != 0) return fail();
    }
    if (vex_openlog(procname, devices.data(), count > 0 ? count : 0, &stat) != 0) return fail();
    return 0;
}
