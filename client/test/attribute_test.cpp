#include "client/attribute.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"

namespace tovrafs {
namespace {

using zelno::zobs::cppsdk::ObjectMetaData;
using zelno::zobs::cppsdk::StringMap;

Attribute make_attr(ObjectType type, uint32_t perm, int64_t ino) {
    Attribute attr(false, type);
    attr.mode = attribute_type_to_stat_type(type) | perm;
    attr.ino = ino;
    attr.uid = 1000;
    attr.gid = 1000;
    attr.nlink = 3;
    attr.atime = {1700000001, 11};
    attr.mtime = {1700000002, 22};
    attr.ctime = {1700000003, 33};
    attr.etag = "etag-" + std::to_string(ino);
    if (type == OBJECT_TYPE_SYMLINK) {
        attr.set_symlink_target("../target");
    } else {
        attr.size = 4096 + ino;
    }
    return attr;
}

// The metadata as the store hands it back: every user entry as an "x-zce-meta-" header.
ObjectMetaData read_back(const ObjectMetaData& written, int64_t content_length,
                         const std::string& etag) {
    StringMap headers;
    for (const auto& entry : written.user_meta()) {
        headers["x-zce-meta-" + entry.first] = entry.second;
    }
    headers["content-length"] = std::to_string(content_length);
    headers["etag"] = etag;
    ObjectMetaData meta;
    meta.set_by_header(headers);
    return meta;
}

int64_t now_seconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST(AttributeTest, TypeBitsOfEveryType) {
    const struct {
        int type;
        uint32_t bits;
    } cases[] = {{0, S_IFREG}, {1, S_IFLNK}, {2, S_IFDIR},  {3, S_IFCHR}, {4, S_IFBLK},
                 {5, S_IFSOCK}, {6, S_IFIFO}, {7, S_IFREG}, {8, S_IFREG}, {9, S_IFREG}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.bits, attribute_type_to_stat_type(static_cast<ObjectType>(c.type))) << c.type;
    }
    const Attribute dir(false, OBJECT_TYPE_DIR);
    EXPECT_EQ(040777u, dir.mode);
    EXPECT_EQ(1, dir.nlink);
    EXPECT_EQ(0, dir.ctime.tv_sec);
    const Attribute now(true, OBJECT_TYPE_NORMAL);
    EXPECT_GE(now.mtime.tv_sec, now_seconds() - 5);
    EXPECT_EQ(now.mtime.tv_sec, now.atime.tv_sec);
}

TEST(AttributeTest, WireRecordRoundTripsEveryType) {
    const ObjectType types[] = {OBJECT_TYPE_NORMAL,         OBJECT_TYPE_SYMLINK,
                                OBJECT_TYPE_DIR,            OBJECT_TYPE_CHARACTER_FILE,
                                OBJECT_TYPE_BLOCK_FILE,     OBJECT_TYPE_SOCKET_FILE,
                                OBJECT_TYPE_FIFO_FILE,      OBJECT_TYPE_NORMAL_APPENDABLE};
    for (ObjectType type : types) {
        Attribute original = make_attr(type, 0640, 40 + type);
        original.dev = 0x0801;
        InodeAttr info;
        original.serialize(&info);
        EXPECT_FALSE(info.has_flags());

        // Into a record of another type, so that every field must come from the message.
        Attribute copy = make_attr(OBJECT_TYPE_SYMLINK, 0, 1);
        copy.deserialize(std::move(info));
        EXPECT_EQ(original, copy) << original << " / " << copy;
        EXPECT_EQ(original.nlink, copy.nlink);
        if (type == OBJECT_TYPE_CHARACTER_FILE || type == OBJECT_TYPE_BLOCK_FILE) {
            EXPECT_EQ(0x0801u, copy.dev);
        }
    }
}

TEST(AttributeTest, WireRecordFieldsByType) {
    InodeAttr dir;
    make_attr(OBJECT_TYPE_DIR, 0755, 5).serialize(&dir);
    EXPECT_FALSE(dir.has_object_type());
    EXPECT_FALSE(dir.has_dev());
    EXPECT_FALSE(dir.has_path());

    InodeAttr appendable;
    make_attr(OBJECT_TYPE_NORMAL_APPENDABLE, 0644, 6).serialize(&appendable);
    EXPECT_EQ(OBJECT_TYPE_NORMAL_APPENDABLE, appendable.object_type());

    Attribute device = make_attr(OBJECT_TYPE_CHARACTER_FILE, 0644, 7);
    device.dev = 77;
    InodeAttr device_info;
    device.serialize(&device_info);
    EXPECT_EQ(0020644u, device_info.mode());
    EXPECT_EQ(77u, device_info.dev());

    InodeAttr link;
    make_attr(OBJECT_TYPE_SYMLINK, 0777, 8).serialize(&link);
    EXPECT_EQ("../target", link.path());
    EXPECT_FALSE(link.has_size());

    // No file type of its own: regular bits on the wire, a normal file back.
    Attribute untyped(false, OBJECT_NO_FILE_TYPE);
    untyped.mode = 0644;
    InodeAttr untyped_info;
    untyped.serialize(&untyped_info);
    EXPECT_EQ(S_IFREG | 0644u, untyped_info.mode());
    EXPECT_FALSE(untyped_info.has_object_type());
    Attribute back;
    back.deserialize_common(untyped_info);
    EXPECT_EQ(OBJECT_TYPE_NORMAL, back.type);

    // Negative link counts travel sign-extended.
    Attribute odd(false, OBJECT_TYPE_NORMAL);
    odd.nlink = -1;
    InodeAttr odd_info;
    odd.serialize(&odd_info);
    EXPECT_EQ(~uint64_t(0), odd_info.nlinks());
}

TEST(AttributeTest, TypeChangesOwnTheTarget) {
    Attribute attr(false, OBJECT_TYPE_NORMAL);
    InodeAttr link;
    link.set_mode(S_IFLNK | 0777);
    link.set_path("a/b");
    attr.deserialize_common(link);
    EXPECT_EQ(OBJECT_TYPE_SYMLINK, attr.type);
    EXPECT_EQ("a/b", attr.symlink_target());

    InodeAttr dir;
    dir.set_mode(S_IFDIR | 0755);
    dir.set_size(4096);
    attr.deserialize_common(dir);
    EXPECT_EQ(OBJECT_TYPE_DIR, attr.type);
    EXPECT_EQ(4096, attr.size);
    EXPECT_EQ("", attr.symlink_target());

    // Every direction of assignment between symlinks and other records.
    Attribute link_attr = make_attr(OBJECT_TYPE_SYMLINK, 0777, 1);
    Attribute file_attr = make_attr(OBJECT_TYPE_NORMAL, 0644, 2);
    Attribute target = link_attr;
    target = file_attr;
    EXPECT_EQ(file_attr, target);
    target = link_attr;
    EXPECT_EQ(link_attr, target);
    Attribute other_link = make_attr(OBJECT_TYPE_SYMLINK, 0777, 1);
    other_link.set_symlink_target("elsewhere");
    target = other_link;
    EXPECT_EQ("elsewhere", target.symlink_target());
    EXPECT_EQ("../target", link_attr.symlink_target());
    target = target;
    EXPECT_EQ("elsewhere", target.symlink_target());
}

TEST(AttributeTest, EtagMovesOutOfTheWireRecord) {
    InodeAttr info;
    info.set_mode(S_IFREG | 0644);
    info.set_etag("abc");
    Attribute attr;
    attr.deserialize(static_cast<const InodeAttr&>(info));
    EXPECT_EQ("abc", attr.etag);
    attr.etag.clear();
    attr.deserialize(std::move(info));
    EXPECT_EQ("abc", attr.etag);
}

TEST(AttributeTest, ObjectMetadataKeysOfARegularFile) {
    Attribute attr = make_attr(OBJECT_TYPE_NORMAL, 0644, 42);
    ObjectMetaData meta;
    attr.serialize(&meta);
    const StringMap expected = {
        {"inode", "42"},           {"type", "0"},
        {"uid", "1000"},           {"gid", "1000"},
        {"mode", "33188"},         {"ctime_sec", "1700000003"},
        {"ctime_nsec", "33"},      {"mtime_sec", "1700000002"},
        {"mtime_nsec", "22"},      {"atime_sec", "1700000001"},
        {"atime_nsec", "11"},
    };
    EXPECT_EQ(expected, meta.user_meta());
}

TEST(AttributeTest, ObjectMetadataRoundTrips) {
    const ObjectType types[] = {OBJECT_TYPE_NORMAL, OBJECT_TYPE_DIR, OBJECT_TYPE_SYMLINK,
                                OBJECT_TYPE_NORMAL_APPENDABLE, OBJECT_TYPE_FIFO_FILE};
    for (ObjectType type : types) {
        Attribute original = make_attr(type, 0600, 9000000000LL + type);
        original.uid = 4000000000u;  // above the signed range
        ObjectMetaData written;
        original.serialize(&written);
        const int64_t length = original.is_symlink() ? 0 : original.size;
        ObjectMetaData meta = read_back(written, length, original.etag);

        Attribute copy(false, OBJECT_TYPE_NORMAL);
        copy.deserialize(meta);
        EXPECT_EQ(original, copy) << original << " / " << copy;
    }
}

TEST(AttributeTest, ObjectMetadataFallbacks) {
    {
        // Nothing at all: inode 1, owner root, the record's own type, full mode, times of now.
        Attribute attr(false, OBJECT_TYPE_NORMAL);
        attr.uid = 5;
        ObjectMetaData meta = read_back(ObjectMetaData(), 321, "e1");
        attr.deserialize(meta);
        EXPECT_EQ(1, attr.ino);
        EXPECT_EQ(0u, attr.uid);
        EXPECT_EQ(0u, attr.gid);
        EXPECT_EQ(OBJECT_TYPE_NORMAL, attr.type);
        EXPECT_EQ(0100777u, attr.mode);
        EXPECT_EQ(321, attr.size);
        EXPECT_GE(attr.ctime.tv_sec, now_seconds() - 5);
        EXPECT_EQ(attr.ctime.tv_sec, attr.mtime.tv_sec);
        EXPECT_EQ("e1", attr.etag);
    }
    {
        ObjectMetaData written;
        written.set_user_meta("x-zce-symlink-target", "dst");
        Attribute attr;
        attr.deserialize(read_back(written, 0, ""));
        EXPECT_EQ(OBJECT_TYPE_SYMLINK, attr.type);
        EXPECT_EQ("dst", attr.symlink_target());
        EXPECT_EQ(0120777u, attr.mode);
    }
    {
        ObjectMetaData written;
        written.set_user_meta("type", "2");
        Attribute attr;
        attr.deserialize(read_back(written, 17, ""));
        EXPECT_EQ(OBJECT_TYPE_DIR, attr.type);
        EXPECT_EQ(040777u, attr.mode);
        EXPECT_EQ(17, attr.size);
    }
    {
        ObjectMetaData written;
        written.set_user_meta("ctime_sec", "12");
        written.set_user_meta("mode", " 0420junk");
        written.set_user_meta("inode", "-3");
        Attribute attr;
        attr.deserialize(read_back(written, 0, ""));
        EXPECT_EQ(12, attr.ctime.tv_sec);
        EXPECT_EQ(0, attr.ctime.tv_nsec);
        EXPECT_EQ(0, attr.mtime.tv_sec);
        EXPECT_EQ(0, attr.atime.tv_sec);
        EXPECT_EQ(420u, attr.mode);  // decimal text, as written
        EXPECT_EQ(-3, attr.ino);
    }
}

TEST(AttributeTest, PermissionChecks) {
    Attribute attr(false, OBJECT_TYPE_NORMAL);
    attr.uid = 1000;
    attr.gid = 100;
    const struct {
        uint32_t perm;
        int uid, gid, mask;
        bool allowed;
    } cases[] = {
        {0600, 1000, 100, 4, true},    // owner reads
        {0600, 1000, 100, 2, true},    // owner writes
        {0600, 1000, 100, 1, false},   // owner may not execute
        {0070, 1000, 100, 4, false},   // the owner is judged by the owner bits alone
        {0060, 2000, 100, 6, true},    // group reads and writes
        {0060, 2000, 100, 1, false},
        {0004, 2000, 200, 4, true},    // other reads
        {0774, 2000, 200, 2, false},   // other may not write
        {0000, 0, 200, 7, true},       // uid 0 passes everything
        {0000, 0, 0, 7, true},
        {0000, 2000, 0, 4, false},     // gid 0 is not privileged
        {0400, 2000, 0, 4, false},
        {0004, 2000, 0, 4, true},      // gid 0 is judged as other
        {0000, 2000, 200, 0, true},    // an empty mask passes
    };
    for (const auto& c : cases) {
        attr.mode = S_IFREG | c.perm;
        base::Status st = attr.check_access(c.uid, c.gid, c.mask);
        EXPECT_EQ(c.allowed, st.ok()) << std::oct << c.perm << std::dec << " uid " << c.uid
                                      << " gid " << c.gid << " mask " << c.mask;
        if (!st.ok()) {
            EXPECT_EQ(EACCES, st.error_code());
            EXPECT_EQ("no permission", st.error_str());
        }
    }

    EXPECT_TRUE(attr.check_owner(1000, 5).ok());
    EXPECT_TRUE(attr.check_owner(0, 5).ok());
    base::Status st = attr.check_owner(2000, 0);
    EXPECT_EQ(EACCES, st.error_code());
    EXPECT_EQ("uid not allowed", st.error_str());
}

TEST(AttributeTest, EqualityNormalisesTimesAndIgnoresLinkCountAndDevice) {
    Attribute a = make_attr(OBJECT_TYPE_NORMAL, 0644, 1);
    Attribute b = a;
    b.nlink = 9;
    b.dev = 3;
    EXPECT_EQ(a, b);
    a.mtime = {1, 1000000000};
    b.mtime = {2, 0};
    EXPECT_EQ(a, b);
    b.mtime = {3, -1000000000};
    EXPECT_EQ(a, b);
    b.mtime = {2, 1};
    EXPECT_NE(a, b);
    b = a;
    b.etag = "other";
    EXPECT_NE(a, b);
    b = a;
    b.size = 0;
    EXPECT_NE(a, b);
}

TEST(AttributeTest, PrintedForm) {
    Attribute attr = make_attr(OBJECT_TYPE_NORMAL, 0644, 42);
    std::ostringstream os;
    os << attr;
    EXPECT_EQ(
        "Attribute{type: OBJECT_TYPE_NORMAL, ino: 42, mode: 33188, dev: 0, uid: 1000, "
        "gid: 1000, size: 4138, nlink: 3, atime: timespec{tv_sec: 1700000001, tv_nsec: 11}, "
        "mtime: timespec{tv_sec: 1700000002, tv_nsec: 22}, ctime: timespec{tv_sec: 1700000003, "
        "tv_nsec: 33}, etag: etag-42}",
        os.str());
    Attribute unknown(false, static_cast<ObjectType>(12));
    std::ostringstream os2;
    os2 << unknown;
    EXPECT_EQ(0u, os2.str().find("Attribute{type: , ino: 0"));
}

}  // namespace
}  // namespace tovrafs
