// One name per log file, shared by the synchronous and the asynchronous file appenders, so that
// a file is written by one appender whichever kind asked for it first.

#pragma once

#include "vexlog/vex_device.h"

namespace vexspace {

class Appender;

// The registered file appender of dev, or, when there is none, a new one from make() that has
// taken dev's settings, initialised and been registered. Null when dev's name is too long, the
// new appender fails to initialise or cannot be registered (it is then deleted).
Appender* find_or_make_file_appender(vex_device_t* dev, Appender* (*make)());

// The registered file appender of dev, or null.
Appender* find_file_appender(const vex_device_t* dev);

}  // namespace vexspace
