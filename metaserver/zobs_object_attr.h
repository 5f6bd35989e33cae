// Attributes of a namespace entry as the source bucket describes them: the record a meta-sync
// builds from an object's HEAD answer, and the file-type test by which it compares a local entry
// with an object. Pure functions; thread-safe.

#pragma once

#include <string>

#include "common/objectstore/object_client.h"
#include "proto/common.pb.h"

namespace tovrafs {

// Fills attr from the object's metadata; an empty name changes nothing. The mode follows from
// the name (040777 for a name ending in "/", else 0100777), the size is the content length, the
// six times come from the user metadata ("ctime_sec", "ctime_nsec", ..., each only when present
// and not empty, read as strtoll does), the etag is the object's (only for a name not ending in
// "/"), and an "Appendable" object becomes OBJECT_TYPE_NORMAL_APPENDABLE. The "mode", "uid"
// and "gid" a client stored with the object replace the permission bits, uid and gid when they
// are valid (decimal; a mode of no file type or the name's, ids of 32 bits). Every other field
// keeps what attr had.
void update_attr_from_zobs_objectmetadata(const std::string& name, const ObjectMetaData& meta,
                                          InodeAttr* attr);

// True when l's file type (mode & 0xF000) is one a meta-sync knows (FIFO, character device,
// directory, block device, regular file, symlink, socket) and r's is the same.
bool is_object_same_type(const InodeAttr& l, const InodeAttr& r);

}  // namespace tovrafs
