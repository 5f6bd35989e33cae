// S3Client and the S3 layer against an S3-compatible server (s3rver) that checks every request's
// Signature Version 4: every operation, ETags, batches, renames through the executor, the
// endpoint's scheme and the failures that reach callers.

#include "common/objectstore/s3/s3_client.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/objectstore/iobuf_streams.h"
#include "common/objectstore/zobs_man.h"
#include "common/test/objectstore_test_support.h"
#include "cppsdk/include/zcesdk/io/memory_stream.h"

namespace tovrafs {
namespace {

typedef ZOBSController C;

class S3ClientTest : public S3ServerTest {
protected:
    base::Status put(uint64_t nsid, const std::string& name, const std::string& body,
                     std::string* etag = nullptr, ObjectMetaData* meta = nullptr) {
        base::IOBuf data;
        data.append(body);
        std::string ignored;
        return _client.put_object(nsid, name, data, -1, 0, 0, etag ? etag : &ignored, meta);
    }
    std::string get(uint64_t nsid, const std::string& name) {
        base::IOBuf data;
        const base::Status st = _client.get_object(nsid, name, &data, 0, 0, nullptr);
        return st.ok() ? data.to_string() : "<" + std::to_string(st.error_code()) + ">";
    }

    gflags::FlagSaver _saver;
    S3Client _client;
};

TEST_F(S3ClientTest, PutGetHeadDeleteWithOneEtagForm) {
    ObjectMetaData meta;
    meta.set_user_meta("mode", "420");
    std::string etag;
    ASSERT_TRUE(put(2, "dir/a b+c=d&é", "hello s3", &etag, &meta).ok());
    EXPECT_EQ(32u, etag.size()) << "unquoted: " << etag;

    base::IOBuf data;
    ObjectMetaData got;
    ASSERT_TRUE(_client.get_object(2, "dir/a b+c=d&é", &data, 0, 0, &got).ok());
    EXPECT_EQ("hello s3", data.to_string());
    EXPECT_EQ(etag, got.etag());
    EXPECT_EQ("420", got.user_meta("mode"));
    EXPECT_EQ(8, got.content_length());
    EXPECT_GT(got.last_modified(), 1600000000);

    ASSERT_TRUE(_client.get_object(2, "dir/a b+c=d&é", &data, 6, 2, nullptr).ok());
    EXPECT_EQ("s3", data.to_string());
    ObjectMetaData head;
    head.set_user_meta("kept", "1");
    ASSERT_TRUE(_client.head_object(2, "dir/a b+c=d&é", &head).ok());
    EXPECT_EQ(etag, head.etag());
    EXPECT_EQ("1", head.user_meta("kept")) << "user metadata is added to what the record holds";

    std::vector<ObjectSummary> objects;
    std::vector<std::string> prefixes;
    bool is_truncated = true;
    std::string next;
    ASSERT_TRUE(
        _client.list_objects(2, "dir/", "", "", 100, &objects, &prefixes, &is_truncated, &next)
            .ok());
    ASSERT_EQ(1u, objects.size());
    EXPECT_EQ(etag, objects[0].etag);
    EXPECT_EQ(8, objects[0].size);

    ASSERT_TRUE(put(2, "empty", "").ok());
    EXPECT_EQ("", get(2, "empty"));
    ASSERT_TRUE(_client.delete_object(2, "dir/a b+c=d&é").ok());
    EXPECT_EQ(404, _client.head_object(2, "dir/a b+c=d&é", nullptr).error_code());
    const base::Status missing = _client.get_object(2, "dir/a b+c=d&é", &data, 0, 0, nullptr);
    EXPECT_EQ(404, missing.error_code());
    EXPECT_EQ("NoSuchKey", missing.error_str());
}

TEST_F(S3ClientTest, BodiesFromFileRanges) {
    const std::string content = pattern(8192, 5);
    TempFile file(content);
    base::IOBuf unused;
    std::string etag;
    ASSERT_TRUE(_client.put_object(2, "ranged", unused, file.fd(), 4096, 10, &etag, nullptr).ok());
    EXPECT_EQ(content.substr(4096, 10), get(2, "ranged"));
    EXPECT_EQ(0, fcntl(file.fd(), F_GETFD) < 0 ? -1 : 0) << "the descriptor stays open";
    const base::Status st =
        _client.put_object(2, "beyond", unused, file.fd(), 8190, 10, &etag, nullptr);
    EXPECT_EQ(EIO, st.error_code());
    EXPECT_EQ("<404>", get(2, "beyond"));
}

TEST_F(S3ClientTest, ListingPagesKeepTheSourcePrefix) {
    _table->put(make_namespace(3, NAMESPACE_TYPE_S3, _server->endpoint(), "data/"));
    for (const char* name : {"a/x", "a/y", "a/b/z", "c"}) {
        ASSERT_TRUE(put(3, name, name).ok());
    }
    EXPECT_EQ("a/x", get(3, "a/x"));
    std::vector<ObjectSummary> objects;
    std::vector<std::string> prefixes;
    bool is_truncated = false;
    std::string next;
    ASSERT_TRUE(
        _client.list_objects(3, "a/", "", "/", 1, &objects, &prefixes, &is_truncated, &next).ok());
    EXPECT_TRUE(is_truncated);
    std::set<std::string> seen;
    for (const ObjectSummary& object : objects)
        seen.insert(object.key);
    for (const std::string& prefix : prefixes)
        seen.insert(prefix);
    while (is_truncated) {
        ASSERT_TRUE(
            _client.list_objects(3, "a/", next, "/", 1, &objects, &prefixes, &is_truncated, &next)
                .ok());
        for (const ObjectSummary& object : objects)
            seen.insert(object.key);
        for (const std::string& prefix : prefixes)
            seen.insert(prefix);
    }
    EXPECT_EQ((std::set<std::string>{"data/a/b/", "data/a/x", "data/a/y"}), seen);
}

TEST_F(S3ClientTest, BatchesReportFailuresByIndex) {
    ASSERT_TRUE(put(2, "h0", "0").ok());
    ASSERT_TRUE(put(2, "h2", "22").ok());
    std::map<std::string, ObjectMetaData> metas;
    FailStatusMap failures;
    base::Status st = _client.head_multi_objects(2, {"h0", "missing", "h2"}, &metas, &failures);
    EXPECT_EQ(100007, st.error_code());
    EXPECT_EQ("Fail to head multi objects", st.error_str());
    EXPECT_EQ(404, failures[1].error_code());
    EXPECT_EQ(2, metas["h2"].content_length());
    EXPECT_EQ(2u, metas.size());

    std::vector<std::string> names = {"h0", "h2"};
    for (int i = 0; i < 1000; ++i) {
        names.push_back("never-" + std::to_string(i));
    }
    FailStatusMap none;
    ASSERT_TRUE(_client.delete_multi_objects(2, names, &none).ok());
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(2u, requests_of("POST").size()) << "1002 keys go out in two requests";
    EXPECT_EQ(404, _client.head_object(2, "h2", nullptr).error_code());

    ASSERT_TRUE(_server->AddFault("POST", "", 500, "InternalError", 1));
    st = _client.delete_multi_objects(2, {"x"}, &none);
    EXPECT_EQ(500, st.error_code());
    EXPECT_TRUE(none.empty());
}

TEST_F(S3ClientTest, CopyAndRename) {
    ObjectMetaData meta;
    meta.set_user_meta("uid", "7");
    ASSERT_TRUE(put(2, "src", "payload", nullptr, &meta).ok());
    ASSERT_TRUE(_client.copy_object(2, 2, "src", "kept", nullptr, nullptr).ok());
    ObjectMetaData replaced;
    replaced.set_user_meta("uid", "8");
    std::string etag;
    ASSERT_TRUE(_client.copy_object(2, 2, "src", "replaced", &replaced, &etag).ok());
    ObjectMetaData head;
    ASSERT_TRUE(_client.head_object(2, "kept", &head).ok());
    EXPECT_EQ("7", head.user_meta("uid"));
    ObjectMetaData head2;
    ASSERT_TRUE(_client.head_object(2, "replaced", &head2).ok());
    EXPECT_EQ("8", head2.user_meta("uid"));
    EXPECT_FALSE(etag.empty());
    EXPECT_EQ(head2.etag(), etag) << "the copy's etag, unquoted";
    EXPECT_EQ(22, _client.copy_object(2, 99, "src", "x", nullptr, nullptr).error_code());

    _table->put(make_namespace(4, NAMESPACE_TYPE_S3, _server->endpoint(), "other/"));
    ASSERT_TRUE(_client.copy_object(2, 4, "src", "copy", nullptr, nullptr).ok());
    EXPECT_EQ("payload", get(4, "copy")) << "a copy lands under the destination's prefix";

    ASSERT_TRUE(_client.rename_object(2, "kept", "moved").ok());
    EXPECT_EQ("payload", get(2, "moved"));
    EXPECT_EQ("<404>", get(2, "kept"));
    EXPECT_EQ(404, _client.rename_object(2, "kept", "again").error_code());
}

TEST_F(S3ClientTest, BatchRenameThroughTheExecutorAndOnAPoolThread) {
    for (const char* name : {"r0", "r1", "r2"}) {
        ASSERT_TRUE(put(2, name, name).ok());
    }
    FailStatusMap failures;
    EXPECT_EQ(22, _client.rename_multi_objects(2, {"r0"}, {}, &failures).error_code());
    // From this thread the pairs go through the executor, at once.
    base::Status st =
        _client.rename_multi_objects(2, {"r0", "missing", "r1"}, {"s0", "x", "s1"}, &failures);
    EXPECT_EQ(100007, st.error_code());
    EXPECT_EQ("Fail to rename multi objects", st.error_str());
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(404, failures[1].error_code());
    EXPECT_EQ("r1", get(2, "s1"));

    // As an executor request it runs on a pool thread, one pair after the other.
    C::RenameObjectsOptions renames;
    renames.src_object_names = {"s0", "r2"};
    renames.dst_object_names = {"t0", "t2"};
    ZOBSController cntl(2, TaskId{0});
    cntl.options = &renames;
    cntl.priority = ThreadPool::MEDIUM_PRIORITY;
    ASSERT_TRUE(run_request(&cntl).ok());
    EXPECT_EQ("r0", get(2, "t0"));
    EXPECT_EQ("r2", get(2, "t2"));
}

TEST_F(S3ClientTest, MultipartUploadWithFilePartsAndCopiedRanges) {
    ASSERT_TRUE(put(2, "source", "0123456789abcdef").ok());
    const std::string first = pattern(5 * 1024 * 1024, 9);
    TempFile file(first);
    std::string upload_id;
    ASSERT_TRUE(_client.init_multipart(2, "big", &upload_id).ok());
    std::string etag1;
    std::string etag2;
    ASSERT_TRUE(
        _client.upload_part(2, "big", upload_id, 1, file.fd(), 0, first.size(), &etag1).ok());
    ASSERT_TRUE(_client.copy_part(2, 2, "source", "big", upload_id, 2, 10, 5, &etag2).ok());
    EXPECT_EQ(32u, etag1.size());
    EXPECT_EQ(32u, etag2.size());
    std::string etag;
    ASSERT_TRUE(
        _client.complete_multipart(2, "big", upload_id, {{1, etag1}, {2, etag2}}, &etag).ok());
    EXPECT_EQ(std::string::npos, etag.find('"'));
    EXPECT_EQ(first + "abcde", get(2, "big"));

    ASSERT_TRUE(_client.init_multipart(2, "dropped", &upload_id).ok());
    ASSERT_TRUE(_client.abort_multipart(2, "dropped", upload_id).ok());
    EXPECT_EQ(404, _client.abort_multipart(2, "dropped", upload_id).error_code());
}

TEST_F(S3ClientTest, OperationsS3DoesNotOffer) {
    base::IOBuf data;
    std::string text;
    int64_t offset = 0;
    FailStatusMap failures;
    std::map<std::string, std::string> targets;
    std::vector<PartSummary> parts;
    int next = 0;
    bool is_truncated = false;
    base::Status st = _client.append_object(2, "x", data, -1, 0, 0, &text, &offset, nullptr);
    EXPECT_EQ(5, st.error_code());
    EXPECT_EQ("not support", st.error_str());
    EXPECT_EQ("Not support get symlink", _client.get_symlink(2, "x", &text).error_str());
    EXPECT_EQ("Not support get multi symlinks",
              _client.get_multi_symlinks(2, {"x"}, &targets, &failures).error_str());
    EXPECT_EQ("Not support put symlink", _client.put_symlink(2, "x", "y", true).error_str());
    EXPECT_EQ("Not support put symlinks",
              _client.put_multi_symlinks(2, {"x"}, {"y"}, true, &failures).error_str());
    EXPECT_EQ(95, _client.copy_multi_objects(2, 2, {"a"}, {"b"}, &failures).error_code());
    EXPECT_EQ(95,
              _client.list_parts(2, 0, &next, 10, &parts, &is_truncated, "x", "u").error_code());
    ZOBSBucketStats stats;
    EXPECT_EQ(95, _client.get_bucket_stats(2, &stats).error_code());
    EXPECT_TRUE(_client.head_bucket(ZobsConfig(), "").ok());
    EXPECT_TRUE(requests_of("").empty()) << "none of these sends a request";
    EXPECT_EQ(22, _client.head_object(42, "x", nullptr).error_code());
}

TEST_F(S3ClientTest, FailuresThatReachCallers) {
    NamespaceConfig wrong_key = make_namespace(5, NAMESPACE_TYPE_S3, _server->endpoint());
    wrong_key.mutable_zobs_config()->set_access_key_secret("not-the-secret");
    _table->put(wrong_key);
    base::Status st = put(5, "x", "y");
    EXPECT_EQ(403, st.error_code());
    EXPECT_EQ("SignatureDoesNotMatch", st.error_str());

    _table->put(make_namespace(6, NAMESPACE_TYPE_S3, "http://127.0.0.1:1"));
    EXPECT_EQ(-1, put(6, "x", "y").error_code()) << "no reply";

    ASSERT_TRUE(_server->AddFault("GET", "flaky", 503, "SlowDown", 1));
    ASSERT_TRUE(put(2, "flaky", "body").ok());
    C::GetOptions get;
    get.object_name = "flaky";
    ZOBSController cntl(2, TaskId{0});
    cntl.options = &get;
    ASSERT_TRUE(run_request(&cntl).ok()) << "the executor retries a 503";
    EXPECT_EQ(1, get.retry_times);
    EXPECT_EQ("body", get.data.to_string());
}

TEST_F(S3ClientTest, ClientIsRebuiltWhenTheConfigurationChanges) {
    NamespaceConfigSnapshot config;
    S3ClientWithVersionPtr first = S3Client::get_s3_client(2, &config);
    ASSERT_NE(nullptr, first.get());
    EXPECT_EQ(first.get(), S3Client::get_s3_client(2, &config).get());
    _table->put(make_namespace(2, NAMESPACE_TYPE_S3, _server->endpoint()));
    EXPECT_NE(first.get(), S3Client::get_s3_client(2, &config).get());
    _table->fail(2, base::Status(EINVAL, "namespace config invalid"));
    EXPECT_EQ(nullptr, S3Client::get_s3_client(2, &config).get());
}

TEST(S3RangeTest, RangeText) {
    EXPECT_EQ("bytes=100-149", query_range(100, 50));
    EXPECT_EQ("bytes=0-0", query_range(0, 1));
    EXPECT_EQ("bkt/a/b", copy_source("bkt", "a/b"));
}

// A self-signed certificate for 127.0.0.1 in a temporary folder.
class TlsFiles {
public:
    TlsFiles() {
        char directory[] = "/tmp/tovra-tls-XXXXXX";
        _directory = mkdtemp(directory);
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
            key() + " -out " + cert() + " >/dev/null 2>&1";
        _is_made = system(command.c_str()) == 0;
    }
    ~TlsFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(_directory, ignored);
    }
    bool is_made() const { return _is_made; }
    std::string key() const { return _directory + "/key.pem"; }
    std::string cert() const { return _directory + "/cert.pem"; }

private:
    std::string _directory;
    bool _is_made = false;
};

TEST(S3SchemeTest, TheEndpointSchemeDecidesTheProtocol) {
    std::string reason;
    if (!tovra::testing::S3ServerFake::Available(&reason)) {
        GTEST_SKIP() << reason;
    }
    TlsFiles tls;
    if (!tls.is_made()) {
        GTEST_SKIP() << "openssl cannot make a certificate here";
    }
    tovra::testing::S3ServerFake::Options options;
    options.tls_key_file = tls.key();
    options.tls_cert_file = tls.cert();
    std::unique_ptr<tovra::testing::S3ServerFake> server =
        tovra::testing::S3ServerFake::Start(options, &reason);
    ASSERT_NE(nullptr, server) << reason;
    ASSERT_EQ(0u, server->endpoint().find("https://"));

    S3ClientConfiguration configuration;
    configuration.endpoint = server->endpoint();
    configuration.access_key_id = "test-ak";
    configuration.secret_access_key = "test-sk";
    configuration.ca_file = tls.cert();
    std::string etag;
    zelno::zobs::cppsdk::MemoryInputStream body("secret bytes", 12);
    S3HttpClient https_client(configuration);
    S3Outcome outcome = https_client.put_object("bucket", "over-tls", &body, {}, &etag);
    ASSERT_TRUE(outcome.ok()) << outcome.response_code << " " << outcome.error_code;
    base::IOBuf data;
    IOBufOutputStream sink(&data);
    ASSERT_TRUE(https_client.get_object("bucket", "over-tls", "", &sink, nullptr).ok());
    EXPECT_EQ("secret bytes", data.to_string());

    configuration.ca_file.clear();
    S3HttpClient untrusting_client(configuration);
    EXPECT_EQ(-1, untrusting_client.head_object("bucket", "over-tls", nullptr).response_code)
        << "the server's certificate is checked";

    configuration.endpoint = "http://127.0.0.1:" + std::to_string(server->port());
    S3HttpClient plain_client(configuration);
    EXPECT_FALSE(plain_client.head_object("bucket", "over-tls", nullptr).ok());
}

}  // namespace
}  // namespace tovrafs
