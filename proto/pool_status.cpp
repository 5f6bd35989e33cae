#include "proto/pool_status.h"

namespace tovrafs {

const char* pool_status_name(uint32_t wire_value) {
    static const char* const kNames[] = {"none",     "create", "rebuilding", "normal",
                                         "abnormal", "drop",   "upbound"};
    if (wire_value >= sizeof(kNames) / sizeof(kNames[0])) {
        return "unknown";
    }
    return kNames[wire_value];
}

}  // namespace tovrafs
