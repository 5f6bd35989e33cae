// ScopedTimeZone: sets the process's time zone (TZ) for the life of a scope and puts the old
// setting back, so that tests of local-time code do not depend on the machine's zone. Changes
// process-wide state: tests that use it must not run local-time code on other threads meanwhile.

#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

namespace base {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        _had_zone = old != nullptr;
        if (_had_zone) {
            _old_zone = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (_had_zone) {
            setenv("TZ", _old_zone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool _had_zone;
    std::string _old_zone;
};

}  // namespace base
