#include "vexlog/appender/zulog_appender.h"

#include <stdio.h>
#include <string.h>

#include "vexlog/diagnostic.h"
#include "vexlog/event.h"
#include "vexlog/name_mg.h"
#include "vexlog/vexlog_level.h"

namespace vexspace {
namespace {

void KeyOf(const vex_device_t* dev, char* key, size_t size) {
    snprintf(key, size, "ZULOG[%s]:%s/%s", dev->type, dev->host, dev->file);
}

// Makes one part from a copy of dev with its own file name and mask.
Appender* MakePart(const vex_device_t* dev, AppenderMaker maker, const char* suffix, uint64_t mask) {
    if (maker == nullptr) return nullptr;
    vex_device_t part = *dev;
    if (suffix[0] != '\0') {
        if (snprintf(part.file, sizeof(part.file), "%s%s", dev->file, suffix) >= static_cast<int>(sizeof(part.file))) {
            return nullptr;
        }
    }
    part.log_mask = mask;
    Appender* appender = maker(&part);
    if (appender != nullptr) appender->setLayout(dev->layout);
    return appender;
}

}  // namespace

ZulogAppender::ZulogAppender() : _wfapp(nullptr), _ntapp(nullptr), _sfapp(nullptr) {}
ZulogAppender::~ZulogAppender() {}

int ZulogAppender::print(Event* event) {
    if (unInMask(event->_log_level)) return 0;
    for (Appender* part : {_ntapp, _wfapp, _sfapp}) {
        if (part != nullptr && part->print(event) != 0) return -1;
    }
    return 0;
}

int ZulogAppender::binprint(void* buf, int size) {
    for (Appender* part : {_ntapp, _wfapp, _sfapp}) {
        if (part != nullptr && part->binprint(buf, size) != 0) return -1;
    }
    return 0;
}

Appender* ZulogAppender::getAppender(vex_device_t* dev) {
    char key[1400];
    KeyOf(dev, key, sizeof(key));
    NameMg* registry = vexlog_get_nameMg();
    Appender* found = static_cast<Appender*>(registry->get(NAMEMG_APPENDER, key));
    if (found != nullptr) return found;

    AppenderList* part_type = AppenderFactory::searchAppender(strcmp(dev->type, "ZULOG") == 0 ? "FILE" : "NET");
    AppenderMaker maker = part_type == nullptr ? nullptr : part_type->getAppender;
    ZulogAppender* appender = new ZulogAppender();
    appender->setDeviceInfo(dev);
    appender->_ntapp = MakePart(dev, maker, "", (1ULL << VEXLOG_NOTICE) | (1ULL << VEXLOG_TRACE) | (1ULL << VEXLOG_DEBUG));
    if (appender->_ntapp == nullptr) {
        delete appender;
        VEXLOG_DIAGNOSTIC("get ntapp err\n");
        return nullptr;
    }
    appender->_wfapp = MakePart(dev, maker, ".wf", (1ULL << VEXLOG_FATAL) | (1ULL << VEXLOG_WARNING));
    if (appender->_wfapp == nullptr) {
        delete appender;
        VEXLOG_DIAGNOSTIC("get wfapp error\n");
        return nullptr;
    }
    uint64_t self_levels = dev->log_mask & (~0ULL << VEXLOG_SELF_LEVEL_BASE);
    if (self_levels != 0) {
        appender->_sfapp = MakePart(dev, maker, ".sf", self_levels);
        if (appender->_sfapp == nullptr) {
            delete appender;
            VEXLOG_DIAGNOSTIC("get sfapp error\n");
            return nullptr;
        }
    }
    if (registry->set(key, static_cast<Appender*>(appender)) != 0) {
        delete appender;
        return nullptr;
    }
    return appender;
}

Appender* ZulogAppender::tryAppender(vex_device_t* dev) {
    char key[1400];
    KeyOf(dev, key, sizeof(key));
    return static_cast<Appender*>(vexlog_get_nameMg()->get(NAMEMG_APPENDER, key));
}

}  // namespace vexspace
