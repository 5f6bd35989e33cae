// Small records of object listings, part listings, completed parts and object tags.

#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

namespace zelno {
namespace zobs {
namespace cppsdk {

// One listed object.
struct ObjectSummary {
    std::string key;
    time_t last_modified = 0;
    std::string etag;
    int64_t size = 0;
    std::string storage_class;
    std::string owner_id;
    std::string owner_display_name;
};

// One listed part of a multipart upload.
struct PartSummary {
    int32_t part_number = 0;
    time_t last_modified = 0;
    std::string etag;
    int32_t size = 0;
};

// One part named in a multipart-complete request.
struct part_t {
    int32_t part_number = 0;
    std::string etag;
};

// One object tag.
struct TagInfo {
    std::string key;
    std::string value;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
