#include "vexlog/appender/appender.h"

#include <string.h>

#include "vexlog/appender/async_file_appender.h"
#include "vexlog/appender/file_appender.h"
#include "vexlog/appender/net_appender.h"
#include "vexlog/appender/tty_appender.h"
#include "vexlog/appender/zulog_appender.h"
#include "vexlog/layout.h"
#include "vexlog/name_mg.h"
#include "vexlog/vexlog_level.h"
#include "vexlog/xthread.h"

namespace vexspace {
namespace {

pthread_mutex_t g_factory_lock = PTHREAD_MUTEX_INITIALIZER;

void RepairDevice(vex_device_t* dev) {
    if (dev->log_size <= 0) dev->log_size = 2018;
    if (static_cast<unsigned int>(dev->cuttime) > 10000000u) dev->cuttime = 10000000;
    dev->host[sizeof(dev->host) - 1] = '\0';
    dev->file[sizeof(dev->file) - 1] = '\0';
    dev->auth[sizeof(dev->auth) - 1] = '\0';
    dev->type[sizeof(dev->type) - 1] = '\0';
    dev->reserved1[sizeof(dev->reserved1) - 1] = '\0';
    dev->reserved2[sizeof(dev->reserved2) - 1] = '\0';
    dev->reserved3[sizeof(dev->reserved3) - 1] = '\0';
    dev->reserved4[sizeof(dev->reserved4) - 1] = '\0';
}

}  // namespace

AppenderList* AppenderFactory::_head = nullptr;
AppenderList* AppenderFactory::_tail = nullptr;

// Made at start-up, before main, so every type is known before anyone opens the library.
static AppenderFactory g_appender_factory;

Appender::Appender()
    : _id(-1), _open(1), _layout(vexlog_get_def_layout()), _mask(VEXLOG_SYSTEM_LEVEL_MASK), _bkappender(nullptr) {
    pthread_mutex_init(&_lock, nullptr);
}

Appender::~Appender() { pthread_mutex_destroy(&_lock); }

int Appender::setLayout(Layout* layout) {
    if (layout != nullptr) _layout = layout;
    return 0;
}

int Appender::setDeviceInfo(const vex_device_t* dev) {
    _device = *dev;
    _mask.store(dev->log_mask, std::memory_order_relaxed);
    return 0;
}

int Appender::resetMask() {
    _mask.store(VEXLOG_SYSTEM_LEVEL_MASK, std::memory_order_relaxed);
    return 0;
}

int Appender::emptyMask() {
    _mask.store(0, std::memory_order_relaxed);
    return 0;
}

int Appender::addMask(int id) {
    _mask.fetch_or(1ULL << (static_cast<unsigned int>(id) % 64), std::memory_order_relaxed);
    return 0;
}

int Appender::delMask(int id) {
    _mask.fetch_and(~(1ULL << (static_cast<unsigned int>(id) % 64)), std::memory_order_relaxed);
    return 0;
}

AppenderFactory::AppenderFactory() {
    registAppender("FILE", FileAppender::getAppender, FileAppender::tryAppender);
    registAppender("AFILE", AsyncFileAppender::getAppender, AsyncFileAppender::tryAppender);
    registAppender("TTY", TtyAppender::getAppender, TtyAppender::tryAppender);
    registAppender("ZULOG", ZulogAppender::getAppender, ZulogAppender::tryAppender);
    registAppender("ZUNET", ZulogAppender::getAppender, ZulogAppender::tryAppender);
    registAppender("NET", NetAppender::getAppender, NetAppender::tryAppender);
}

AppenderFactory::~AppenderFactory() {
    while (_head != nullptr) {
        AppenderList* next = _head->next;
        delete _head;
        _head = next;
    }
    _tail = nullptr;
}

int AppenderFactory::registAppender(const char* name, AppenderMaker getAppender, AppenderMaker tryAppender) {
    if (name == nullptr || strlen(name) > 15 || searchAppender(name) != nullptr) return -1;
    AppenderList* node = new (std::nothrow) AppenderList();
    if (node == nullptr) return -1;
    snprintf(node->name, sizeof(node->name), "%s", name);
    node->getAppender = getAppender;
    node->tryAppender = tryAppender;
    node->next = nullptr;
    if (_tail == nullptr) {
        _head = _tail = node;
    } else {
        _tail->next = node;
        _tail = node;
    }
    return 0;
}

AppenderList* AppenderFactory::searchAppender(const char* name) {
    if (name == nullptr) return nullptr;
    for (AppenderList* node = _head; node != nullptr; node = node->next) {
        if (strcmp(node->name, name) == 0) return node;
    }
    return nullptr;
}

bool AppenderFactory::isAppender(const char* name) {
    return name != nullptr && strlen(name) <= 15 && searchAppender(name) != nullptr;
}

Appender* AppenderFactory::getAppender(vex_device_t* dev) {
    if (dev == nullptr) return nullptr;
    xAutoLock guard(&g_factory_lock);
    RepairDevice(dev);
    AppenderList* node = searchAppender(dev->type);
    if (node == nullptr || node->getAppender == nullptr) return nullptr;
    Appender* appender = node->getAppender(dev);
    if (appender == nullptr) return nullptr;
    appender->setLayout(dev->layout);
    if (dev->layout != nullptr && dev->layout != vexlog_get_def_layout()) {
        vexlog_get_nameMg()->set(dev->name, dev->layout);
    }
    appender->set_open(dev->open);
    return appender;
}

Appender* AppenderFactory::tryAppender(vex_device_t* dev) {
    if (dev == nullptr) return nullptr;
    xAutoLock guard(&g_factory_lock);
    AppenderList* node = searchAppender(dev->type);
    if (node == nullptr || node->tryAppender == nullptr) return nullptr;
    return node->tryAppender(dev);
}

}  // namespace vexspace
