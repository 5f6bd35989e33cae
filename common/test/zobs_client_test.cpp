// ZOBSClient against the fake zobs store: every operation, its keys under the source prefix, its
// batch verdicts and failure maps, and the pool of SDK clients.

#include "common/objectstore/zobs_client.h"

#include <errno.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "common/objectstore/iobuf_streams.h"
#include "common/objectstore/zobs_client_pool.h"
#include "common/test/objectstore_test_support.h"

namespace tovrafs {
namespace {

class ZOBSClientTest : public ZobsStoreTest {
protected:
    // A second namespace of the same bucket whose keys carry the prefix "p/".
    void add_prefixed_namespace(uint64_t nsid, NamespaceType type = NAMESPACE_TYPE_ZOBS) {
        _table->put(make_namespace(nsid, type, "http://" + _store->endpoint(), "p/"));
    }
    base::Status put(uint64_t nsid, const std::string& name, const std::string& body,
                     ObjectMetaData* meta = nullptr) {
        base::IOBuf data;
        data.append(body);
        std::string etag;
        return _client.put_object(nsid, name, data, -1, 0, 0, &etag, meta);
    }
    std::string get(uint64_t nsid, const std::string& name) {
        base::IOBuf data;
        const base::Status st = _client.get_object(nsid, name, &data, 0, 0, nullptr);
        return st.ok() ? data.to_string() : "<" + std::to_string(st.error_code()) + ">";
    }
    bool exists(const std::string& key) { return !stored_object(key).isNull(); }

    gflags::FlagSaver _saver;
    ZOBSClient _client;
};

TEST_F(ZOBSClientTest, PutGetHeadDeleteRoundTrip) {
    ObjectMetaData meta;
    meta.set_content_type("text/plain");
    meta.set_user_meta("mode", "420");
    base::IOBuf data;
    data.append("hello object store");
    std::string etag;
    ASSERT_TRUE(_client.put_object(1, "dir/a", data, -1, 0, 0, &etag, &meta).ok());
    EXPECT_EQ(stored_object("dir/a")["etag"].asString(), etag);
    EXPECT_EQ(std::string::npos, etag.find('"'));

    base::IOBuf read;
    ObjectMetaData read_meta;
    ASSERT_TRUE(_client.get_object(1, "dir/a", &read, 0, 0, &read_meta).ok());
    EXPECT_EQ("hello object store", read.to_string());
    EXPECT_EQ("420", read_meta.user_meta("mode"));
    EXPECT_EQ(18, read_meta.content_length());

    ASSERT_TRUE(_client.get_object(1, "dir/a", &read, 6, 6, nullptr).ok());
    EXPECT_EQ("object", read.to_string());
    ObjectMetaData head;
    ASSERT_TRUE(_client.head_object(1, "dir/a", &head).ok());
    EXPECT_EQ("text/plain", head.content_type());
    EXPECT_EQ(etag, head.etag());

    ASSERT_TRUE(_client.delete_object(1, "dir/a").ok());
    const base::Status missing = _client.delete_object(1, "dir/a");
    EXPECT_EQ(404, missing.error_code());
    EXPECT_EQ("", missing.error_str());
    EXPECT_EQ(404, _client.head_object(1, "dir/a", nullptr).error_code());
    EXPECT_EQ(404, _client.get_object(1, "dir/a", &read, 0, 0, nullptr).error_code());
}

TEST_F(ZOBSClientTest, PutFromFileRangeAndEmptySizeTakesBuffer) {
    const std::string content = pattern(8192, 7);
    TempFile file(content);
    base::IOBuf unused;
    unused.append("from the buffer");
    std::string etag;
    ASSERT_TRUE(_client.put_object(1, "ranged", unused, file.fd(), 4096, 10, &etag, nullptr).ok());
    EXPECT_EQ(content.substr(4096, 10), get(1, "ranged"));
    ASSERT_TRUE(_client.put_object(1, "buffer", unused, file.fd(), 0, 0, &etag, nullptr).ok());
    EXPECT_EQ("from the buffer", get(1, "buffer"));
    ASSERT_TRUE(_client
                    .put_object(1, "rest", unused, file.fd(), 8000, static_cast<uint64_t>(-1),
                                &etag, nullptr)
                    .ok());
    EXPECT_EQ(content.substr(8000), get(1, "rest"));
}

TEST_F(ZOBSClientTest, RangePastTheEndReturns416WithTheRealLength) {
    ASSERT_TRUE(put(1, "short", "12345").ok());
    base::IOBuf read;
    ObjectMetaData meta;
    const base::Status st = _client.get_object(1, "short", &read, 100, 10, &meta);
    EXPECT_EQ(416, st.error_code());
    EXPECT_EQ(5, meta.content_length());
    EXPECT_EQ(1007, _client.get_object(1, "/", &read, 0, 0, nullptr).error_code());
}

TEST_F(ZOBSClientTest, AppendFollowsTheStoreOffsetAndRecoversFromMismatch) {
    base::IOBuf part;
    part.append("abc");
    std::string etag;
    int64_t next = 0;
    ASSERT_TRUE(_client.append_object(1, "log", part, -1, 0, 3, &etag, &next, nullptr).ok());
    EXPECT_EQ(3, next);
    ASSERT_TRUE(_client.append_object(1, "log", part, -1, 0, 3, &etag, &next, nullptr).ok());
    EXPECT_EQ(6, next);
    EXPECT_TRUE(requests_of("append_object")[0]["query"].toStyledString().find("offset") !=
                std::string::npos)
        << "an append at 0 still names its offset";

    int64_t stale = 3;
    std::string stale_etag;
    const base::Status st =
        _client.append_object(1, "log", part, -1, 0, 3, &stale_etag, &stale, nullptr);
    EXPECT_EQ(409, st.error_code());
    EXPECT_EQ(6, stale) << "the next offset comes from a head of the object";
    EXPECT_FALSE(stale_etag.empty());
    EXPECT_EQ("abcabc", get(1, "log"));
}

TEST_F(ZOBSClientTest, MockNotFoundTurnsUploadFailuresInto404) {
    FLAGS_zobs_client_mock_not_found_if_upload_failed = true;
    tovra::testing::ZobsFault fault;
    fault.op = "put_object";
    fault.status = 500;
    fault.code = "InternalError";
    ASSERT_TRUE(_store->AddFault(fault));
    EXPECT_EQ(404, put(1, "x", "body").error_code());
}

TEST_F(ZOBSClientTest, BatchDeleteAndHeadReportFailedElementsByIndex) {
    for (const char* name : {"k0", "k1", "k2"}) {
        ASSERT_TRUE(put(1, name, name).ok());
    }
    FailStatusMap empty;
    EXPECT_TRUE(_client.delete_multi_objects(99, {}, &empty).ok()) << "no client needed";

    std::map<std::string, ObjectMetaData> metas;
    FailStatusMap head_failures;
    base::Status st =
        _client.head_multi_objects(1, {"k0", "missing", "k2"}, &metas, &head_failures);
    EXPECT_EQ(100007, st.error_code());
    EXPECT_EQ("Fail to head multi objects", st.error_str());
    ASSERT_EQ(1u, head_failures.size());
    EXPECT_EQ(404, head_failures[1].error_code());
    EXPECT_EQ(2u, metas.size());
    EXPECT_EQ(2, metas["k2"].content_length());

    tovra::testing::ZobsFault fault;
    fault.op = "delete_object";
    fault.key = "k1";
    fault.status = 403;
    fault.code = "AccessDenied";
    ASSERT_TRUE(_store->AddFault(fault));
    FailStatusMap delete_failures;
    st = _client.delete_multi_objects(1, {"k0", "k1", "k2"}, &delete_failures);
    EXPECT_EQ(100007, st.error_code());
    EXPECT_EQ("Fail to delete multi objects", st.error_str());
    ASSERT_EQ(1u, delete_failures.size());
    EXPECT_EQ(403, delete_failures[1].error_code());
    EXPECT_FALSE(exists("k0"));
    EXPECT_TRUE(exists("k1"));
    FailStatusMap none;
    EXPECT_TRUE(_client.delete_multi_objects(1, {"k1"}, &none).ok());
    EXPECT_TRUE(none.empty());
}

TEST_F(ZOBSClientTest, ListingStripsTheSourcePrefixFromKeysOnly) {
    add_prefixed_namespace(3);
    ASSERT_TRUE(put(1, "p/", "the prefix itself").ok());
    ASSERT_TRUE(put(3, "a/x", "1").ok());
    ASSERT_TRUE(put(3, "a/b/y", "2").ok());
    ASSERT_TRUE(put(3, "a/c", "3").ok());
    std::vector<ObjectSummary> objects;
    std::vector<std::string> prefixes;
    bool is_truncated = false;
    std::string next_marker;
    ASSERT_TRUE(
        _client
            .list_objects(3, "a/", "", "/", 1000, &objects, &prefixes, &is_truncated, &next_marker)
            .ok());
    ASSERT_EQ(2u, objects.size());
    EXPECT_EQ("a/c", objects[0].key);
    EXPECT_EQ("a/x", objects[1].key);
    EXPECT_EQ(std::vector<std::string>{"p/a/b/"}, prefixes);
    EXPECT_FALSE(is_truncated);

    ASSERT_TRUE(
        _client.list_objects(3, "", "", "", 1, &objects, &prefixes, &is_truncated, &next_marker)
            .ok());
    EXPECT_TRUE(is_truncated);
    EXPECT_TRUE(objects.empty()) << "the object named by the prefix itself is left out";
    ASSERT_TRUE(_client
                    .list_objects(3, "", next_marker, "", 1000, &objects, &prefixes, &is_truncated,
                                  &next_marker)
                    .ok());
    EXPECT_EQ(3u, objects.size());
    EXPECT_EQ("1", get(3, "a/x"));
    EXPECT_TRUE(exists("p/a/x"));
}

TEST_F(ZOBSClientTest, CopyKeepsOrReplacesMetadata) {
    ObjectMetaData meta;
    meta.set_user_meta("uid", "7");
    ASSERT_TRUE(put(1, "src", "copied bytes", &meta).ok());
    ASSERT_TRUE(_client.copy_object(1, 1, "src", "plain", nullptr, nullptr).ok());
    EXPECT_EQ("7", stored_object("plain")["user_meta"]["uid"].asString());
    ObjectMetaData replaced;
    replaced.set_user_meta("uid", "8");
    std::string etag;
    ASSERT_TRUE(_client.copy_object(1, 1, "src", "replaced", &replaced, &etag).ok());
    EXPECT_EQ("8", stored_object("replaced")["user_meta"]["uid"].asString());
    EXPECT_EQ(stored_object("replaced")["etag"].asString(), etag) << "the copy's etag, unquoted";
    EXPECT_EQ("8", replaced.user_meta("uid")) << "the caller's record is borrowed, not freed";
    EXPECT_EQ("copied bytes", get(1, "replaced"));
    EXPECT_EQ(22, _client.copy_object(1, 77, "src", "x", nullptr, nullptr).error_code());
    EXPECT_EQ(404, _client.copy_object(1, 1, "missing", "x", nullptr, nullptr).error_code());

    FailStatusMap failures;
    EXPECT_EQ(22, _client.copy_multi_objects(1, 1, {"src"}, {}, &failures).error_code());
    const base::Status st =
        _client.copy_multi_objects(1, 1, {"src", "missing", "src"}, {"c0", "c1", "c2"}, &failures);
    EXPECT_EQ(100007, st.error_code());
    EXPECT_EQ("Fail to copy multi objects", st.error_str());
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(404, failures[1].error_code());
    EXPECT_TRUE(exists("c0") && exists("c2"));
}

TEST_F(ZOBSClientTest, RenameByStoreRenameOrByCopyAndDelete) {
    add_prefixed_namespace(3, NAMESPACE_TYPE_QELT_STORAGE);
    _table->put(make_namespace(4, NAMESPACE_TYPE_S3, "http://" + _store->endpoint()));
    ASSERT_TRUE(put(1, "r1", "one").ok());
    ASSERT_TRUE(_client.rename_object(1, "r1", "r2").ok());
    EXPECT_EQ(1u, requests_of("rename_object").size());
    EXPECT_FALSE(exists("r1"));
    EXPECT_EQ("one", get(1, "r2"));

    ASSERT_TRUE(put(3, "q1", "two").ok());
    ASSERT_TRUE(_client.rename_object(3, "q1", "q2").ok());
    EXPECT_EQ(1u, requests_of("rename_object").size()) << "qelt renames by copy and delete";
    EXPECT_FALSE(exists("p/q1"));
    EXPECT_TRUE(exists("p/q2"));

    EXPECT_EQ(22, _client.rename_object(4, "r2", "r3").error_code());
    EXPECT_EQ("one", get(1, "r2"));

    tovra::testing::ZobsFault fault;
    fault.op = "delete_object";
    fault.status = 500;
    fault.code = "InternalError";
    ASSERT_TRUE(_store->AddFault(fault));
    FLAGS_zobs_rename_by_copy_delete = true;
    const base::Status st = _client.rename_object(1, "r2", "r4");
    EXPECT_EQ(500, st.error_code());
    EXPECT_EQ("rename failed due to delete object failed", st.error_str());
    EXPECT_TRUE(exists("r2") && exists("r4")) << "nothing is undone";
    EXPECT_EQ(404, _client.rename_object(1, "missing", "x").error_code());
}

TEST_F(ZOBSClientTest, BatchRenamesReportFailedPairs) {
    for (const char* name : {"a", "b", "c"}) {
        ASSERT_TRUE(put(1, name, name).ok());
    }
    FailStatusMap failures;
    EXPECT_EQ(22, _client.rename_multi_objects(1, {}, {}, &failures).error_code());
    base::Status st =
        _client.rename_multi_objects(1, {"a", "missing", "b"}, {"a2", "x", "b2"}, &failures);
    EXPECT_EQ(100007, st.error_code());
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(404, failures[1].error_code());
    EXPECT_TRUE(exists("a2") && exists("b2") && !exists("a"));

    FLAGS_zobs_rename_by_copy_delete = true;
    tovra::testing::ZobsFault fault;
    fault.op = "delete_object";
    fault.key = "c";
    fault.status = 500;
    fault.code = "InternalError";
    ASSERT_TRUE(_store->AddFault(fault));
    failures.clear();
    st = _client.rename_multi_objects(1, {"missing", "a2", "c"}, {"m", "a3", "c2"}, &failures);
    EXPECT_EQ(100007, st.error_code());
    EXPECT_EQ("Fail to rename multi objects", st.error_str());
    ASSERT_EQ(2u, failures.size());
    EXPECT_EQ(404, failures[0].error_code()) << "copy failure";
    EXPECT_EQ(500, failures[2].error_code()) << "delete failure";
    EXPECT_TRUE(exists("a3") && !exists("a2") && exists("c") && exists("c2"));

    failures.clear();
    st = _client.rename_multi_objects(1, {"none1", "none2"}, {"x", "y"}, &failures);
    EXPECT_EQ("Fail to rename multi objects internal", st.error_str());
    EXPECT_EQ(2u, failures.size());
}

TEST_F(ZOBSClientTest, SymlinksCarryAndLoseTheSourcePrefix) {
    add_prefixed_namespace(3);
    ASSERT_TRUE(_client.put_symlink(3, "link", "x/y", true).ok());
    EXPECT_EQ("p/x/y", stored_object("p/link")["symlink_target"].asString());
    std::string target;
    ASSERT_TRUE(_client.get_symlink(3, "link", &target).ok());
    EXPECT_EQ("x/y", target);
    ASSERT_TRUE(_client.put_symlink(3, "plain", "q/z", false).ok());
    ASSERT_TRUE(_client.get_symlink(3, "plain", &target).ok());
    EXPECT_EQ("q/z", target);
    ASSERT_TRUE(_client.put_symlink(3, "bare", "p/", false).ok());
    base::Status st = _client.get_symlink(3, "bare", &target);
    EXPECT_EQ(400, st.error_code());
    EXPECT_EQ("Empty symlink target", st.error_str());

    std::map<std::string, std::string> targets;
    FailStatusMap failures;
    st = _client.get_multi_symlinks(3, {"link", "missing", "bare"}, &targets, &failures);
    EXPECT_EQ(100007, st.error_code());
    EXPECT_EQ((std::map<std::string, std::string>{{"link", "x/y"}}), targets);
    EXPECT_EQ(404, failures[1].error_code());
    EXPECT_EQ(400, failures[2].error_code());

    failures.clear();
    ASSERT_TRUE(_client.put_multi_symlinks(1, {"l1", "l2"}, {"t1", "t2"}, true, &failures).ok());
    EXPECT_EQ("t2", stored_object("l2")["symlink_target"].asString());
    EXPECT_EQ(22,
              _client.put_multi_symlinks(1, {"l1", "l2"}, {"t1"}, true, &failures).error_code());
}

TEST_F(ZOBSClientTest, MultipartUploadByFilePartsAndCopiedRanges) {
    const int64_t part_size = 5 * 1024 * 1024;
    const std::string first = pattern(part_size, 1);
    TempFile file(first);
    ASSERT_TRUE(put(1, "source", "0123456789abcdef").ok());

    std::string upload_id;
    ASSERT_TRUE(_client.init_multipart(1, "big", &upload_id).ok());
    ASSERT_FALSE(upload_id.empty());
    std::string etag1;
    std::string etag2;
    ASSERT_TRUE(_client.upload_part(1, "big", upload_id, 1, file.fd(), 0, part_size, &etag1).ok());
    ASSERT_TRUE(_client.copy_part(1, 1, "source", "big", upload_id, 2, 10, 5, &etag2).ok());

    int next_marker = 0;
    bool is_truncated = true;
    std::vector<PartSummary> parts = {PartSummary()};
    ASSERT_TRUE(
        _client.list_parts(1, 0, &next_marker, -1, &parts, &is_truncated, "big", upload_id).ok());
    ASSERT_EQ(2u, parts.size());
    EXPECT_EQ(etag1, parts[0].etag);
    EXPECT_FALSE(is_truncated);
    ASSERT_TRUE(
        _client.list_parts(1, 0, &next_marker, 1, &parts, &is_truncated, "big", upload_id).ok());
    EXPECT_EQ(1u, parts.size());
    EXPECT_TRUE(is_truncated);
    EXPECT_EQ(1, next_marker);

    std::string etag;
    base::Status st =
        _client.complete_multipart(1, "big", upload_id, {{1, etag1}, {10001, etag2}}, &etag);
    EXPECT_EQ(1007, st.error_code());
    EXPECT_EQ("add multiparts over limit", st.error_str());
    ASSERT_TRUE(
        _client.complete_multipart(1, "big", upload_id, {{1, etag1}, {2, etag2}}, &etag).ok());
    EXPECT_FALSE(etag.empty());
    EXPECT_EQ(first + "abcde", get(1, "big"));

    ASSERT_TRUE(_client.init_multipart(1, "abandoned", &upload_id).ok());
    ASSERT_TRUE(_client.abort_multipart(1, "abandoned", upload_id).ok());
    EXPECT_EQ(404, _client.abort_multipart(1, "abandoned", upload_id).error_code());
    EXPECT_EQ(22,
              _client.copy_part(1, 77, "source", "big", upload_id, 1, 0, 1, &etag).error_code());
}

TEST_F(ZOBSClientTest, BucketProbeAndStatistics) {
    ZobsConfig config;
    config.set_bucket_name("bucket");
    config.set_access_key_id("test-ak");
    config.set_access_key_secret("test-sk");
    EXPECT_TRUE(_client.head_bucket(config, "http://" + _store->endpoint()).ok());
    config.set_bucket_name("nobucket");
    EXPECT_EQ(404, _client.head_bucket(config, "http://" + _store->endpoint()).error_code());

    ZOBSBucketStats stats;
    stats.name = "kept";
    const base::Status st = _client.get_bucket_stats(1, &stats);
    EXPECT_EQ(95, st.error_code());
    EXPECT_EQ("not support", st.error_str());
    EXPECT_EQ("kept", stats.name);
}

TEST_F(ZOBSClientTest, UnknownNamespaceIsInvalid) {
    base::IOBuf read;
    const base::Status st = _client.get_object(42, "x", &read, 0, 0, nullptr);
    EXPECT_EQ(22, st.error_code());
    EXPECT_EQ("Invalid nsid", st.error_str());
}

TEST_F(ZOBSClientTest, PoolSharesClientsUntilTheVersionChanges) {
    EXPECT_EQ(0u, zobs_client_hash_id_by_name(""));
    FLAGS_zobs_max_client_num_per_ns = 0;
    EXPECT_EQ(0u, zobs_client_hash_id_by_name("anything"));
    FLAGS_zobs_max_client_num_per_ns = 2;
    EXPECT_LT(zobs_client_hash_id_by_name("anything"), 2u);

    NamespaceConfigSnapshot config;
    ZobsClientWithVersionPtr first = get_zobs_client(1, 0, &config);
    ASSERT_NE(nullptr, first.get());
    EXPECT_EQ(first.get(), get_zobs_client(1, 0, &config).get());
    EXPECT_NE(first.get(), get_zobs_client(1, 1, &config).get());

    base::LogCapture capture;
    const uint64_t first_version = first->version;
    _table->put(make_namespace(1, NAMESPACE_TYPE_ZOBS, "http://" + _store->endpoint()));
    ZobsClientWithVersionPtr renewed = get_zobs_client(1, 0, &config);
    EXPECT_NE(first.get(), renewed.get());
    EXPECT_EQ(config->version(), renewed->version);
    EXPECT_NE(first_version, renewed->version);
    EXPECT_TRUE(capture.contains(", previous_endpoint:none")) << capture.text();
    EXPECT_EQ(first_version, first->version) << "a replaced client lives on while it is held";

    _table->fail(1, base::Status(ENOENT, "gone"));
    EXPECT_EQ(nullptr, get_zobs_client(1, 0, &config).get());
}

TEST_F(ZOBSClientTest, UnreachableClientSwitchesToAnotherEndpoint) {
    NamespaceConfig conf = make_namespace(5, NAMESPACE_TYPE_ZOBS, "");
    conf.add_source_endpoints("http://127.0.0.1:1");
    conf.add_source_endpoints("http://" + _store->endpoint());
    _table->put(conf);
    NamespaceConfigSnapshot config;
    ZobsClientWithVersionPtr client = get_zobs_client(5, 0, &config);
    ASSERT_NE(nullptr, client.get());
    client->unreachable_count = 2;
    EXPECT_EQ(client.get(), get_zobs_client(5, 0, &config).get());
    client->unreachable_count = 3;  // the connect threshold, before any success
    base::LogCapture capture;
    ZobsClientWithVersionPtr switched = get_zobs_client(5, 0, &config);
    EXPECT_NE(client->endpoint, switched->endpoint);
    EXPECT_TRUE(capture.contains("previous_endpoint:" + client->endpoint)) << capture.text();

    switched->connect_success = true;
    switched->unreachable_count = 9;
    EXPECT_EQ(switched.get(), get_zobs_client(5, 0, &config).get());
    switched->unreachable_count = 10;  // the request threshold once a call succeeded
    EXPECT_NE(switched.get(), get_zobs_client(5, 0, &config).get());

    {
        ZobsResponseStatus outcome(switched);
        outcome.status = base::Status(1001, "no reply");
    }
    EXPECT_EQ(11u, switched->unreachable_count.load());
}

TEST(IOBufStreamTest, InputSeeksWithinItsSizeOnly) {
    base::IOBuf data;
    data.append("12345");
    IOBufInputStream input(&data);
    char buffer[8];
    EXPECT_EQ(3, input.read(buffer, 3));
    EXPECT_EQ(3, input.tell());
    EXPECT_EQ(5, input.seek(5));
    EXPECT_EQ(0, input.read(buffer, 8));
    EXPECT_EQ(-1, input.seek(6));
    EXPECT_EQ(1, input.seek(1));
    EXPECT_EQ(4, input.read(buffer, 8));
    EXPECT_EQ("2345", std::string(buffer, 4));
    EXPECT_EQ(5, input.get_size());
}

TEST(IOBufStreamTest, OutputSeekCutsOrPads) {
    base::IOBuf data;
    IOBufOutputStream output(&data);
    EXPECT_EQ(4, output.write("abcd", 4));
    EXPECT_EQ(0, output.seek(0));
    EXPECT_EQ(0u, data.length());
    EXPECT_EQ(3, output.seek(3));
    EXPECT_EQ(std::string(3, '\0'), data.to_string());
    EXPECT_EQ(-1, output.seek(-1));
    EXPECT_EQ(0, output.reserve(100));
}

}  // namespace
}  // namespace tovrafs
