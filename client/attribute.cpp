#include "client/attribute.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/logging.h"
#include "common/types.h"
#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"

namespace tovrafs {

using zelno::zobs::cppsdk::ObjectMetaData;

namespace {

// The C library's reading of decimal text: leading blanks and a sign accepted, stops at the first
// character that is not a digit, 0 without digits. Malformed values are not reported.
int64_t parse_signed(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }
uint64_t parse_unsigned(const std::string& text) { return strtoull(text.c_str(), nullptr, 10); }

timespec now_realtime() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Whole seconds carried out of the nanoseconds, so that nanoseconds lie in 0..999999999.
timespec normalized(timespec t) {
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000L;
        t.tv_sec -= 1;
    }
    return t;
}

bool same_time(const timespec& a, const timespec& b) {
    const timespec na = normalized(a);
    const timespec nb = normalized(b);
    return na.tv_sec == nb.tv_sec && na.tv_nsec == nb.tv_nsec;
}

void to_wire(const timespec& t, Timespec* out) {
    out->set_tv_sec(t.tv_sec);
    out->set_tv_nsec(t.tv_nsec);
}

timespec from_wire(const Timespec& t) {
    timespec out;
    out.tv_sec = t.tv_sec();
    out.tv_nsec = t.tv_nsec();
    return out;
}

const std::string& empty_text() {
    static const std::string* const empty = new std::string;
    return *empty;
}

void print_time(std::ostream& os, const timespec& t) {
    os << "timespec{tv_sec: " << t.tv_sec << ", tv_nsec: " << t.tv_nsec << "}";
}

}  // namespace

uint32_t attribute_type_to_stat_type(ObjectType type) {
    switch (type) {
        case OBJECT_TYPE_SYMLINK:
            return S_IFLNK;
        case OBJECT_TYPE_DIR:
            return S_IFDIR;
        case OBJECT_TYPE_CHARACTER_FILE:
            return S_IFCHR;
        case OBJECT_TYPE_BLOCK_FILE:
            return S_IFBLK;
        case OBJECT_TYPE_SOCKET_FILE:
            return S_IFSOCK;
        case OBJECT_TYPE_FIFO_FILE:
            return S_IFIFO;
        default:
            return S_IFREG;
    }
}

Attribute::Attribute() : Attribute(false, OBJECT_TYPE_NORMAL) {}

Attribute::Attribute(bool now, ObjectType tp)
    : ino(0),
      type(tp),
      mode(attribute_type_to_stat_type(tp) | 0777),
      dev(0),
      uid(0),
      gid(0),
      size(0),
      nlink(1) {
    if (tp == OBJECT_TYPE_SYMLINK) {
        tpath = nullptr;
    }
    if (now) {
        atime = mtime = ctime = now_realtime();
    } else {
        atime = mtime = ctime = timespec{0, 0};
    }
}

Attribute::Attribute(const Attribute& other) : type(other.type), size(0) {
    init(other);
    if (other.is_symlink()) {
        tpath = other.tpath == nullptr ? nullptr : new std::string(*other.tpath);
    } else {
        size = other.size;
    }
}

Attribute& Attribute::operator=(const Attribute& other) {
    if (this == &other) {
        return *this;
    }
    init(other);
    if (is_symlink() && other.is_symlink()) {
        if (other.tpath == nullptr) {
            delete tpath;
            tpath = nullptr;
        } else {
            *mutable_target() = *other.tpath;
        }
    } else if (is_symlink()) {
        drop_target();
        size = other.size;
    } else if (other.is_symlink()) {
        tpath = other.tpath == nullptr ? nullptr : new std::string(*other.tpath);
    } else {
        size = other.size;
    }
    type = other.type;
    return *this;
}

Attribute::~Attribute() {
    if (is_symlink()) {
        delete tpath;
    }
}

void Attribute::init(const Attribute& other) {
    ino = other.ino;
    mode = other.mode;
    dev = other.dev;
    uid = other.uid;
    gid = other.gid;
    nlink = other.nlink;
    atime = other.atime;
    mtime = other.mtime;
    ctime = other.ctime;
    etag = other.etag;
}

void Attribute::drop_target() {
    if (is_symlink()) {
        delete tpath;
    }
    size = 0;
}

std::string* Attribute::mutable_target() {
    if (tpath == nullptr) {
        tpath = new std::string;
    }
    return tpath;
}

void Attribute::change_type(ObjectType new_type) {
    if (is_symlink() && new_type != OBJECT_TYPE_SYMLINK) {
        drop_target();
    } else if (!is_symlink() && new_type == OBJECT_TYPE_SYMLINK) {
        tpath = nullptr;
    }
    type = new_type;
}

void Attribute::set_symlink_target(const std::string& target) {
    change_type(OBJECT_TYPE_SYMLINK);
    *mutable_target() = target;
}

const std::string& Attribute::symlink_target() const {
    return is_symlink() && tpath != nullptr ? *tpath : empty_text();
}

bool Attribute::operator==(const Attribute& other) const {
    if (type != other.type || ino != other.ino || uid != other.uid || gid != other.gid ||
        mode != other.mode || !same_time(atime, other.atime) || !same_time(ctime, other.ctime) ||
        !same_time(mtime, other.mtime)) {
        return false;
    }
    if (is_symlink()) {
        if ((tpath == nullptr) != (other.tpath == nullptr)) {
            return false;
        }
        if (tpath != nullptr && *tpath != *other.tpath) {
            return false;
        }
    } else if (size != other.size) {
        return false;
    }
    return etag == other.etag;
}

base::Status Attribute::check_access(int tuid, int tgid, int mask) const {
    VLOG(87) << "check_access, uid: " << tuid << ", gid: " << tgid << ", mask: " << mask
             << ", attribute: " << *this;
    // Only the super-user bypasses the bits: a caller in group 0 is judged like any other.
    if (tuid == 0) {
        return base::Status();
    }
    uint32_t wanted = static_cast<uint32_t>(mask) & 07;
    if (static_cast<uint32_t>(tuid) == uid) {
        wanted <<= 6;
    } else if (static_cast<uint32_t>(tgid) == gid) {
        wanted <<= 3;
    }
    if ((mode & wanted) == wanted) {
        return base::Status();
    }
    return base::Status(EACCES, "no permission");
}

base::Status Attribute::check_owner(int tuid, int tgid) const {
    VLOG(87) << "check_access, uid: " << tuid << ", gid: " << tgid << ", attribute: " << *this;
    if (tuid == 0 || static_cast<uint32_t>(tuid) == uid) {
        return base::Status();
    }
    return base::Status(EACCES, "uid not allowed");
}

void Attribute::serialize(InodeAttr* info) const {
    if (type == OBJECT_TYPE_NORMAL || type == OBJECT_TYPE_NORMAL_APPENDABLE) {
        info->set_object_type(type);
    }
    info->set_inode(static_cast<uint64_t>(ino));
    info->set_mode(mode | attribute_type_to_stat_type(type));
    if (is_symlink()) {
        info->set_path(symlink_target());
    } else {
        info->set_size(static_cast<uint64_t>(size));
    }
    info->set_uid(uid);
    info->set_gid(gid);
    to_wire(ctime, info->mutable_ctime());
    to_wire(atime, info->mutable_atime());
    to_wire(mtime, info->mutable_mtime());
    info->set_nlinks(static_cast<uint64_t>(static_cast<int64_t>(nlink)));
    info->set_etag(etag);
    // Character and block devices alone: 0020000 and 0060000 both leave 0020000 under this mask.
    if ((mode & 0130000) == 0020000) {
        info->set_dev(dev);
    }
}

void Attribute::deserialize_common(const InodeAttr& info) {
    ino = static_cast<int64_t>(info.inode());
    mode = static_cast<uint32_t>(info.mode());
    uid = static_cast<uint32_t>(info.uid());
    gid = static_cast<uint32_t>(info.gid());
    nlink = static_cast<int32_t>(info.nlinks());
    const int64_t wire_size = static_cast<int64_t>(info.size());
    switch (mode & S_IFMT) {
        case S_IFDIR:
            change_type(OBJECT_TYPE_DIR);
            size = wire_size;
            break;
        case S_IFLNK:
            set_symlink_target(info.path());
            break;
        case S_IFCHR:
            change_type(OBJECT_TYPE_CHARACTER_FILE);
            size = wire_size;
            dev = info.dev();
            break;
        case S_IFBLK:
            change_type(OBJECT_TYPE_BLOCK_FILE);
            size = wire_size;
            dev = info.dev();
            break;
        case S_IFIFO:
            change_type(OBJECT_TYPE_FIFO_FILE);
            size = wire_size;
            break;
        case S_IFSOCK:
            change_type(OBJECT_TYPE_SOCKET_FILE);
            size = wire_size;
            break;
        default:
            change_type(info.has_object_type() ? info.object_type() : OBJECT_TYPE_NORMAL);
            size = wire_size;
            break;
    }
    atime = from_wire(info.atime());
    ctime = from_wire(info.ctime());
    mtime = from_wire(info.mtime());
}

void Attribute::deserialize(InodeAttr&& info) {
    deserialize_common(info);
    etag.swap(*info.mutable_etag());
}

void Attribute::deserialize(const InodeAttr& info) {
    deserialize_common(info);
    etag = info.etag();
}

void Attribute::serialize(ObjectMetaData* meta) const {
    meta->set_user_meta(USER_META_INODE, std::to_string(ino));
    meta->set_user_meta(USER_META_TYPE, std::to_string(static_cast<int32_t>(type)));
    meta->set_user_meta(USER_META_UID, std::to_string(uid));
    meta->set_user_meta(USER_META_GID, std::to_string(gid));
    meta->set_user_meta(USER_META_MODE, std::to_string(mode));
    if (is_symlink()) {
        CHECK(tpath != nullptr) << "invalid tpath";
        // Without a target the entry is still written: it reads back as a symlink to "".
        if (tpath != nullptr) {
            meta->set_user_meta(USER_META_TARGET_PATH, *tpath);
        }
    }
    meta->set_user_meta(USER_META_CTIME_SEC, std::to_string(ctime.tv_sec));
    meta->set_user_meta(USER_META_CTIME_NSEC, std::to_string(ctime.tv_nsec));
    meta->set_user_meta(USER_META_MTIME_SEC, std::to_string(mtime.tv_sec));
    meta->set_user_meta(USER_META_MTIME_NSEC, std::to_string(mtime.tv_nsec));
    meta->set_user_meta(USER_META_ATIME_SEC, std::to_string(atime.tv_sec));
    meta->set_user_meta(USER_META_ATIME_NSEC, std::to_string(atime.tv_nsec));
}

void Attribute::deserialize(const ObjectMetaData& meta) {
    const std::string& inode_text = meta.user_meta(USER_META_INODE);
    ino = inode_text.empty() ? 1 : parse_signed(inode_text);
    uid = static_cast<uint32_t>(parse_unsigned(meta.user_meta(USER_META_UID)));
    gid = static_cast<uint32_t>(parse_unsigned(meta.user_meta(USER_META_GID)));

    const std::string& type_text = meta.user_meta(USER_META_TYPE);
    const std::string& target = meta.user_meta(USER_META_TARGET_PATH);
    ObjectType new_type = type;
    if (!type_text.empty()) {
        new_type = static_cast<ObjectType>(static_cast<int32_t>(parse_signed(type_text)));
    } else if (!target.empty()) {
        new_type = OBJECT_TYPE_SYMLINK;
    }
    if (new_type == OBJECT_TYPE_SYMLINK) {
        set_symlink_target(target);
    } else {
        change_type(new_type);
        size = meta.content_length();
    }

    const std::string& mode_text = meta.user_meta(USER_META_MODE);
    mode = mode_text.empty() ? (attribute_type_to_stat_type(new_type) | 0777)
                             : static_cast<uint32_t>(parse_unsigned(mode_text));

    const std::string& ctime_sec = meta.user_meta(USER_META_CTIME_SEC);
    if (!ctime_sec.empty()) {
        ctime.tv_sec = parse_signed(ctime_sec);
        ctime.tv_nsec = parse_signed(meta.user_meta(USER_META_CTIME_NSEC));
        mtime.tv_sec = parse_signed(meta.user_meta(USER_META_MTIME_SEC));
        mtime.tv_nsec = parse_signed(meta.user_meta(USER_META_MTIME_NSEC));
        atime.tv_sec = parse_signed(meta.user_meta(USER_META_ATIME_SEC));
        atime.tv_nsec = parse_signed(meta.user_meta(USER_META_ATIME_NSEC));
    } else {
        atime = mtime = ctime = now_realtime();
    }
    etag = meta.etag();
}

std::ostream& operator<<(std::ostream& os, const Attribute& attr) {
    os << "Attribute{type: " << ObjectType_Name(attr.type) << ", ino: " << attr.ino
       << ", mode: " << attr.mode << ", dev: " << attr.dev << ", uid: " << attr.uid
       << ", gid: " << attr.gid << ", size: ";
    if (attr.is_symlink()) {
        os << attr.symlink_target();
    } else {
        os << attr.size;
    }
    os << ", nlink: " << attr.nlink << ", atime: ";
    print_time(os, attr.atime);
    os << ", mtime: ";
    print_time(os, attr.mtime);
    os << ", ctime: ";
    print_time(os, attr.ctime);
    return os << ", etag: " << attr.etag << "}";
}

}  // namespace tovrafs
