#include "vexlog/appender/file_registry.h"

#include <stdio.h>

#include "vexlog/appender/appender.h"
#include "vexlog/diagnostic.h"
#include "vexlog/name_mg.h"

namespace vexspace {
namespace {

bool KeyOf(const vex_device_t* dev, char* key, size_t size) {
    int n = snprintf(key, size, "FILE:%s/%s", dev->host, dev->file);
    return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace

Appender* find_or_make_file_appender(vex_device_t* dev, Appender* (*make)()) {
    char key[1400];
    if (!KeyOf(dev, key, sizeof(key))) return nullptr;
    NameMg* registry = vexlog_get_nameMg();
    Appender* found = static_cast<Appender*>(registry->get(NAMEMG_APPENDER, key));
    if (found != nullptr) return found;
    Appender* appender = make();
    appender->setDeviceInfo(dev);
    if (appender->init() != 0) {
        VEXLOG_DIAGNOSTIC("init log[%s] err %m\n", key);
        delete appender;
        return nullptr;
    }
    if (registry->set(key, appender) != 0) {
        delete appender;
        return nullptr;
    }
    return appender;
}

Appender* find_file_appender(const vex_device_t* dev) {
    char key[1400];
    if (!KeyOf(dev, key, sizeof(key))) return nullptr;
    return static_cast<Appender*>(vexlog_get_nameMg()->get(NAMEMG_APPENDER, key));
}

}  // namespace vexspace
