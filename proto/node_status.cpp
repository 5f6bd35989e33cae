#include "proto/node_status.h"

namespace tovrafs {

const char* node_status_name(uint32_t wire_value) {
    static const char* const kNames[] = {"none",     "unstart", "normal", "disable",
                                         "dead",     "cleaning", "clean", "upbound"};
    if (wire_value >= sizeof(kNames) / sizeof(kNames[0])) {
        return "unknown";
    }
    return kNames[wire_value];
}

}  // namespace tovrafs
