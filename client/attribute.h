// Attribute: the client's value record of one file-system entry.
//
// It is what getattr returns, what the attribute cache holds, what an open file carries and what
// the storage backends create and update. It converts to and from the wire record InodeAttr of the
// metadata servers and the user metadata of an object in the bucket; this file is the one place
// that fixes how a record is stored as object user metadata. It also carries the permission checks
// the facade runs before an operation, and the printed form of every log line that shows a record.
//
// A record is a plain value used by one thread at a time. A record whose ino is INVALID_INODE (0)
// stands in the attribute cache for a path known not to exist.
//
// The word that holds size holds, for a symlink (type OBJECT_TYPE_SYMLINK), the record's own heap
// copy of the link's target instead; type alone says which. Whoever makes a symlink record sets its
// target at once (set_symlink_target), since copying, comparing and converting read it.

#pragma once

#include <stdint.h>
#include <time.h>

#include <ostream>
#include <string>

#include "base/status.h"
#include "proto/common.pb.h"

namespace zelno {
namespace zobs {
namespace cppsdk {
class ObjectMetaData;
}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno

namespace tovrafs {

// The file-type bits (S_IFREG, S_IFDIR, ...) of an entry type; S_IFREG for the regular kinds, for
// OBJECT_NO_FILE_TYPE and for any number outside the enumeration.
uint32_t attribute_type_to_stat_type(ObjectType type);

class Attribute {
public:
    static constexpr uint64_t INVALID_INODE = 0;

    // The default record: Attribute(false, OBJECT_TYPE_NORMAL).
    Attribute();
    // ino 0, type tp, mode = tp's type bits | 0777, dev, uid, gid and size 0, nlink 1, no etag.
    // now: the three times are one reading of the real-time clock; otherwise all zero. A symlink
    // record made here has no target yet.
    Attribute(bool now, ObjectType tp);
    Attribute(const Attribute& other);
    Attribute& operator=(const Attribute& other);
    ~Attribute();

    // Copies ino, mode, dev, uid, gid, nlink, the times and etag; leaves type and size/target.
    void init(const Attribute& other);

    // Makes the record a symlink to target (type OBJECT_TYPE_SYMLINK; mode is left alone).
    void set_symlink_target(const std::string& target);
    // The target of a symlink record; empty for other types and for a symlink without a target.
    const std::string& symlink_target() const;
    bool is_symlink() const { return type == OBJECT_TYPE_SYMLINK; }

    // Equal when type, ino, uid, gid, mode, the three times (after normalising nanoseconds into
    // 0..999999999), the target (symlinks) or size (other types), and etag are. dev and nlink are
    // not compared.
    bool operator==(const Attribute& other) const;
    bool operator!=(const Attribute& other) const { return !(*this == other); }

    // Whether caller tuid:tgid may access the entry with mask (4 read, 2 write, 1 execute, or'ed):
    // uid 0 passes everything; otherwise only the class the caller falls in is tried, owner, else
    // group, else other. Failure: 13 (EACCES) "no permission". Group 0 is not privileged.
    base::Status check_access(int tuid, int tgid, int mask) const;
    // Whether the caller owns the entry: uid 0 or the owner's uid. Failure: 13 "uid not allowed".
    base::Status check_owner(int tuid, int tgid) const;

    // To the wire record: every field but flags (object_type only for the regular kinds, dev only
    // for device entries, path only for symlinks, size for every other type).
    void serialize(InodeAttr* info) const;
    // From the wire record, all but etag: the type follows the file-type bits of info's mode.
    void deserialize_common(const InodeAttr& info);
    // deserialize_common, then the etag, taken over from info without a copy.
    void deserialize(InodeAttr&& info);
    void deserialize(const InodeAttr& info);

    // To and from object user metadata: the keys of common/types.h as decimal text. Reading never
    // fails: missing or malformed values fall back to the defaults of the layout.
    void serialize(zelno::zobs::cppsdk::ObjectMetaData* meta) const;
    void deserialize(const zelno::zobs::cppsdk::ObjectMetaData& meta);

    int64_t ino;
    ObjectType type;
    uint32_t mode;  // the full st_mode: file-type bits and permission bits
    uint32_t dev;   // device number; meaningful for character and block devices only
    uint32_t uid;
    uint32_t gid;
    union {
        int64_t size;        // every type but OBJECT_TYPE_SYMLINK
        std::string* tpath;  // OBJECT_TYPE_SYMLINK: the target, owned, null when unset
    };
    int32_t nlink;
    timespec atime;
    timespec mtime;
    timespec ctime;
    std::string etag;  // the backend's entity tag of the stored version; empty when none

private:
    // Frees the target of a symlink record and makes the word a size of 0.
    void drop_target();
    // The target text, made when the record has none.
    std::string* mutable_target();
    // Changes the type, freeing the target when the record stops being a symlink; a record that
    // becomes a symlink starts without a target.
    void change_type(ObjectType new_type);
};

// "Attribute{type: NAME, ino: ..., mode: ..., dev: ..., uid: ..., gid: ..., size: ..., nlink: ...,
// atime: timespec{tv_sec: S, tv_nsec: N}, mtime: ..., ctime: ..., etag: E}"; a symlink shows its
// target after "size: ".
std::ostream& operator<<(std::ostream& os, const Attribute& attr);

}  // namespace tovrafs
