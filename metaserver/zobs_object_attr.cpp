#include "metaserver/zobs_object_attr.h"

#include <stdint.h>
#include <stdlib.h>

#include "common/types.h"

namespace tovrafs {
namespace {

const uint64_t kDirectoryMode = 040777;
const uint64_t kFileMode = 0100777;
const uint64_t kFileTypeMask = 0xF000;

// Sets one half of a time record from a user-metadata value; absent or empty leaves it alone.
void set_time_part(const ObjectMetaData& meta, const char* key, Timespec* time,
                   bool is_seconds) {
    const std::string& value = meta.user_meta(key);
    if (value.empty()) {
        return;
    }
    const int64_t number = strtoll(value.c_str(), nullptr, 10);
    if (is_seconds) {
        time->set_tv_sec(number);
    } else {
        time->set_tv_nsec(number);
    }
    // Both halves are required on the wire: the other one reads 0 until set.
    if (!time->has_tv_sec()) {
        time->set_tv_sec(0);
    }
    if (!time->has_tv_nsec()) {
        time->set_tv_nsec(0);
    }
}

void set_time(const ObjectMetaData& meta, const char* sec_key, const char* nsec_key,
              InodeAttr* attr, Timespec* (InodeAttr::*time)()) {
    if (meta.user_meta(sec_key).empty() && meta.user_meta(nsec_key).empty()) {
        return;  // the record stays absent when it was
    }
    set_time_part(meta, sec_key, (attr->*time)(), true);
    set_time_part(meta, nsec_key, (attr->*time)(), false);
}

// A user-metadata value of decimal digits only, at most max; false otherwise.
bool parse_stored_number(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = uint64_t(c - '0');
        if (number > (max - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
    }
    *value = number;
    return true;
}

// The mode, uid and gid a client stored with the object, each only when valid: a mode whose
// file type is none or the name's, a uid and gid of 32 bits.
void set_stored_owner_and_mode(const ObjectMetaData& meta, bool is_directory, InodeAttr* attr) {
    uint64_t value = 0;
    if (parse_stored_number(meta.user_meta(USER_META_MODE), 0177777, &value)) {
        const uint64_t type = value & kFileTypeMask;
        const uint64_t expected = is_directory ? (kDirectoryMode & kFileTypeMask)
                                               : (kFileMode & kFileTypeMask);
        if (type == 0 || type == expected) {
            attr->set_mode(expected | (value & 07777));
        }
    }
    if (parse_stored_number(meta.user_meta(USER_META_UID), UINT32_MAX, &value)) {
        attr->set_uid(value);
    }
    if (parse_stored_number(meta.user_meta(USER_META_GID), UINT32_MAX, &value)) {
        attr->set_gid(value);
    }
}

}  // namespace

void update_attr_from_zobs_objectmetadata(const std::string& name, const ObjectMetaData& meta,
                                          InodeAttr* attr) {
    if (name.empty()) {
        return;
    }
    const bool is_directory = name.back() == '/';
    attr->set_mode(is_directory ? kDirectoryMode : kFileMode);
    attr->set_size(static_cast<uint64_t>(meta.content_length()));
    if (!meta.user_meta().empty()) {
        set_time(meta, "ctime_sec", "ctime_nsec", attr, &InodeAttr::mutable_ctime);
        set_time(meta, "mtime_sec", "mtime_nsec", attr, &InodeAttr::mutable_mtime);
        set_time(meta, "atime_sec", "atime_nsec", attr, &InodeAttr::mutable_atime);
        set_stored_owner_and_mode(meta, is_directory, attr);
    }
    if (!is_directory) {
        attr->set_etag(meta.etag());
    }
    if (meta.object_type() == "Appendable") {
        attr->set_object_type(OBJECT_TYPE_NORMAL_APPENDABLE);
    }
}

bool is_object_same_type(const InodeAttr& l, const InodeAttr& r) {
    const uint64_t type = l.mode() & kFileTypeMask;
    switch (type) {
    case 0x1000:
    case 0x2000:
    case 0x4000:
    case 0x6000:
    case 0x8000:
    case 0xA000:
    case 0xC000:
        return (r.mode() & kFileTypeMask) == type;
    default:
        return false;
    }
}

}  // namespace tovrafs
