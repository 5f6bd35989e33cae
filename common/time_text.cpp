#include "common/time_text.h"

#include <time.h>

#include "base/logging.h"

namespace tovrafs {

namespace {

std::string ZeroTimeText(char connector) {
    std::string text = "0000-00-00";
    text.push_back(connector);
    text.append("00:00:00");
    return text;
}

}  // namespace

std::string unix_time_to_string(uint64_t time_s, char connector) {
    if (time_s == 0) {
        return ZeroTimeText(connector);
    }
    const time_t t = static_cast<time_t>(time_s);
    struct tm local_time;
    char text[64];
    size_t length = 0;
    if (localtime_r(&t, &local_time) != nullptr) {
        // A '%' connector would start a conversion of its own.
        const std::string format = connector == '%' ? std::string("%Y-%m-%d%%%H:%M:%S")
                                                    : std::string("%Y-%m-%d") + connector +
                                                          "%H:%M:%S";
        length = strftime(text, sizeof(text), format.c_str(), &local_time);
    }
    if (length == 0) {
        LOG(ERROR) << "fail to strftime from " << time_s;
        return ZeroTimeText(connector);
    }
    return std::string(text, length);
}

}  // namespace tovrafs
