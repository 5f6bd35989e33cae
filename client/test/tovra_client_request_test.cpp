// Request keys made from kernel paths, the UTF-8 check of new names, the records' log forms and the
// run-time thresholds of the client facade.

#include <errno.h>

#include <sstream>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "client/tovra_client.h"
#include "client/tovra_client_request.h"

DECLARE_int64(tovrafs_read_high_latency_us);

namespace tovrafs {
namespace {

template <typename T>
std::string text_of(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(TovraRequestKeyTest, PathsAreNormalised) {
    struct Case {
        const char* path;
        const char* rpath;
        const char* apath;
    };
    const Case cases[] = {
        {"/", "/", "/ns1"},
        {"/a/b", "/a/b", "/ns1/a/b"},
        {"//a///b//", "/a/b", "/ns1/a/b"},
        {"/a/.../b", "/a/.../b", "/ns1/a/.../b"},
        {"/.x", "/.x", "/ns1/.x"},
        {"/a.", "/a.", "/ns1/a."},
        // White space belongs to the name: "a " and "a" are two files.
        {"/a ", "/a ", "/ns1/a "},
        {"/ a/\tb", "/ a/\tb", "/ns1/ a/\tb"},
    };
    for (const Case& c : cases) {
        TovraRequestKey key;
        base::Status st = TovraClient::check_path("ns1", c.path, &key);
        ASSERT_TRUE(st.ok()) << c.path << ": " << st;
        EXPECT_EQ(c.rpath, key.rpath) << c.path;
        EXPECT_EQ(c.apath, key.apath) << c.path;
    }
}

TEST(TovraRequestKeyTest, BadPathsAreRefusedAndLeaveTheKeyAlone) {
    struct Case {
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "empty path"}, {"", "empty path"},         {"a/b", "invalid path"},
        {"  ", "invalid path"},  {" /a", "invalid path"},    {"/a/./b", "contain ."},
        {"/a/..", "contain .."}, {"/../a", "contain .."},    {"/.", "contain ."},
    };
    for (const Case& c : cases) {
        TovraRequestKey key;
        key.rpath = "untouched";
        base::Status st = TovraClient::check_path("ns1", c.path, &key);
        EXPECT_EQ(ENODEV, st.error_code()) << (c.path ? c.path : "null");
        EXPECT_STREQ(c.message, st.error_cstr()) << (c.path ? c.path : "null");
        EXPECT_EQ("untouched", key.rpath);
        EXPECT_EQ("", key.apath);
    }
}

TEST(TovraRequestKeyTest, ParentKeys) {
    TovraRequestKey key;
    ASSERT_TRUE(TovraClient::check_path("ns", "/a/b", &key).ok());
    key.nsid = 5;
    key.log_id = 9;
    TovraRequestKey parent = parent_request_key("ns", key);
    EXPECT_EQ("/a", parent.rpath);
    EXPECT_EQ("/ns/a", parent.apath);
    EXPECT_EQ(5u, parent.nsid);
    EXPECT_EQ(9u, parent.log_id);
    for (const char* path : {"/a", "/"}) {
        ASSERT_TRUE(TovraClient::check_path("ns", path, &key).ok());
        parent = parent_request_key("ns", key);
        EXPECT_EQ("/", parent.rpath) << path;
        EXPECT_EQ("/ns", parent.apath) << path;
    }
}

TEST(TovraRequestKeyTest, Utf8Check) {
    const char* good[] = {"plain ascii", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                          "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD", ""};
    for (const char* text : good) {
        EXPECT_TRUE(check_utf8(text).ok()) << text;
    }
    const char* bad[] = {"\xC0\x80",         "\xE0\x80\x80", "\xED\xA0\x80", "\xEF\xBF\xBF",
                         "\xEF\xBF\xBE",     "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
                         "a\x80",            "ab\xC3",       "\xE2\x82",     "\xF0\x9F\x98"};
    for (const char* text : bad) {
        base::Status st = check_utf8(text);
        EXPECT_EQ(EINVAL, st.error_code()) << text;
        EXPECT_STREQ("not encoded with utf-8", st.error_cstr());
    }
}

TEST(TovraRequestRecordsTest, LogForms) {
    TovraRequestKey key;
    key.rpath = "/never/written";
    key.apath = "/ns/a";
    key.nsid = 3;
    key.log_id = 4;
    EXPECT_EQ("TovraRequestKey{nsid: 3, apath: /ns/a, log_id: 4}", text_of(key));

    TovraReaddirReq readdir;
    readdir.ns_name = "ns";
    readdir.path = "/d";
    readdir.log_id = 5;
    readdir.uid = 1;
    readdir.gid = 2;
    readdir.count = 10;
    EXPECT_EQ("TovraReaddirReq{ns_name: ns, path: /d, log_id: 5, uid: 1, gid: 2, marker: null, "
              "count: 10}",
              text_of(readdir));

    TovraMknodReq mknod;
    mknod.ns_name = "ns";
    mknod.path = "/f";
    mknod.mode = 0010644;
    mknod.dev = 7;
    EXPECT_EQ("TovraMknodeReq{ns_name: ns, path: /f, log_id: 0, uid: 0, gid: 0, mode: 4516, dev: 7}",
              text_of(mknod));

    TovraWriteReq write;
    write.ns_name = "ns";
    write.path = "/f";
    write.fd = 10001;
    write.off = -1;
    write.buf.append("12345");
    EXPECT_EQ("TovraWriteReq{ns_name: ns, path: /f, log_id: 0, fd: 10001, off: -1, write_size: 5}",
              text_of(write));

    TovraMkdirRes mkdir;
    EXPECT_EQ("TovraMkdirRes{st: OK}", text_of(mkdir));
    TovraOpenRes open;
    open.st = base::Status(ENOENT, "not found");
    open.fd = 3;
    EXPECT_EQ("TovraOpenRes{st: not found, fd: 3}", text_of(open));
    TovraReaddirRes page;
    page.attr_map["x"] = Attribute();
    page.next_marker = "x";
    page.eof = true;
    EXPECT_EQ("TovraReaddirRes{st: OK, attr_size: 1, next_marker: x, eof: 1}", text_of(page));
}

TEST(TovraRequestRecordsTest, ThresholdsFollowTheirFlags) {
    google::FlagSaver saver;
    EXPECT_EQ(100000, TovraResCommon<TovraReadRes>::high_latency_us);
    EXPECT_EQ(100000, FLAGS_tovrafs_read_high_latency_us);
    EXPECT_TRUE(google::SetCommandLineOption("tovrafs_read_high_latency_us", "-1").empty());
    EXPECT_EQ(100000, TovraResCommon<TovraReadRes>::high_latency_us);
    EXPECT_FALSE(google::SetCommandLineOption("tovrafs_read_high_latency_us", "0").empty());
    EXPECT_EQ(0, TovraResCommon<TovraReadRes>::high_latency_us);
    EXPECT_FALSE(google::SetCommandLineOption("tovrafs_read_high_latency_us", "100000").empty());
    EXPECT_EQ(100000, TovraResCommon<TovraReadRes>::high_latency_us);

    // mknod has no flag: its threshold stays.
    std::string value;
    EXPECT_FALSE(google::GetCommandLineOption("tovrafs_mknod_high_latency_us", &value));
    EXPECT_EQ(10000, TovraResCommon<TovraMknodRes>::high_latency_us);
    google::CommandLineFlagInfo info;
    ASSERT_TRUE(google::GetCommandLineFlagInfo("tovrafs_get_location_high_latency_us", &info));
    EXPECT_EQ("get_location op high latency in us", info.description);
    EXPECT_EQ("10000", info.default_value);
}

TEST(TovraClientVersionTest, PacksTheVersionText) {
    EXPECT_EQ((1ULL << 56) + (2ULL << 48) + (4ULL << 32) + 2481,
              pack_tovrafs_version("1-2-4-2481"));
    EXPECT_EQ((1ULL << 56) + (2ULL << 48), pack_tovrafs_version("1-2"));
}

}  // namespace
}  // namespace tovrafs
