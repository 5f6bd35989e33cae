#include "vexlog/appender/tty_appender.h"

#include <stdio.h>

#include "vexlog/event.h"
#include "vexlog/layout.h"
#include "vexlog/name_mg.h"

namespace vexspace {
namespace {

void KeyOf(const vex_device_t* dev, char* key, size_t size) {
    snprintf(key, size, "tty:tty.%lx", reinterpret_cast<unsigned long>(dev->layout));
}

}  // namespace

TtyAppender::~TtyAppender() {}

int TtyAppender::print(Event* event) {
    if (unInMask(event->_log_level)) return 0;
    if (_layout->format(event) != 0) return -1;
    fputs(event->_render_msgbuf, stderr);
    return 0;
}

int TtyAppender::binprint(void* buf, int size) {
    fwrite(buf, 1, size, stderr);
    return 0;
}

Appender* TtyAppender::getAppender(vex_device_t* dev) {
    if (dev->layout == nullptr) dev->layout = vexlog_get_def_layout();
    char key[64];
    KeyOf(dev, key, sizeof(key));
    NameMg* registry = vexlog_get_nameMg();
    Appender* found = static_cast<Appender*>(registry->get(NAMEMG_APPENDER, key));
    if (found != nullptr) return found;
    TtyAppender* appender = new TtyAppender();
    appender->setDeviceInfo(dev);
    appender->setLayout(dev->layout);
    if (registry->set(key, static_cast<Appender*>(appender)) != 0) {
        delete appender;
        return nullptr;
    }
    return appender;
}

Appender* TtyAppender::tryAppender(vex_device_t* dev) {
    char key[64];
    KeyOf(dev, key, sizeof(key));
    return static_cast<Appender*>(vexlog_get_nameMg()->get(NAMEMG_APPENDER, key));
}

}  // namespace vexspace
