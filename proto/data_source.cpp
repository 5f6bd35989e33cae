#include "proto/data_source.h"

namespace tovrafs {

const char* data_source_label(int data_source) {
    switch (data_source) {
    case DATA_SOURCE_LOCAL:
        return "local";
    case DATA_SOURCE_FORWARD:
        return "local_forward";
    case DATA_SOURCE_ZOBS:
        return "zobs";
    default:
        return "unknown";
    }
}

}  // namespace tovrafs
