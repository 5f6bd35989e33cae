// Requests written into HTTP requests, and replies read into responses, without a network.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cppsdk/include/zcesdk/io/memory_stream.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/test/sdk_test_support.h"
#include "cppsdk/include/zcesdk/zobs/client.h"

namespace zelno {
namespace zobs {
namespace cppsdk {
namespace {

// The header lines that build_command_specific() adds.
std::vector<std::string> built_headers(ZceRequest& request, HttpRequest* http_request) {
    EXPECT_EQ(0, request.build_command_specific(http_request));
    return header_lines(*http_request);
}

// Feeds a reply into response the way the transport does.
void reply(ZceResponse* response, const std::string& status_line,
           const std::vector<std::string>& headers, std::string body) {
    HttpResponse* http = response->mutable_http_response();
    http->write_header(status_line);
    for (const std::string& header : headers) {
        http->write_header(header);
    }
    if (!body.empty()) {
        http->write_body(&body[0], body.size());
    }
    response->handle_response(*http);
}

TEST(ZceRequestTest, BuildAddsIdPathAndCallerHeadersAndKeepsTheIdAcrossAttempts) {
    GetObjectRequest request("bucket", "dir/key");
    request.set_request_header("x-b", "2");
    request.set_request_header("x-a", "");
    HttpRequest first;
    ASSERT_EQ(0, request.build_http_request(&first, false));
    EXPECT_EQ("/bucket/dir/key", first.uri());
    std::vector<std::string> lines = header_lines(first);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(0u, lines[0].find("x-zce-request-id:"));
    EXPECT_EQ(std::string("x-zce-request-id:").size() + 36, lines[0].size());
    EXPECT_EQ("x-a;", lines[1]);
    EXPECT_EQ("x-b:2", lines[2]);
    HttpRequest second;
    ASSERT_EQ(0, request.build_http_request(&second, true));
    EXPECT_EQ("/dir/key", second.uri());
    EXPECT_EQ(lines[0], header_lines(second)[0]);
}

TEST(ZceRequestTest, HeaderValuesWithLineBreaksAreRefused) {
    PutSymlinkRequest request("bucket", "link");
    request.set_symlink_target("target\r\nx-zce-acl: public");
    HttpRequest http;
    EXPECT_EQ(RET_ILLEGAL_ARGUMENT, request.build_http_request(&http, false));
    PutObjectRequest put("bucket", "key", std::string("x"));
    put.mutable_meta()->set_user_meta("k", "v\nw");
    HttpRequest put_http;
    EXPECT_EQ(RET_ILLEGAL_ARGUMENT, put.build_http_request(&put_http, false));
}

TEST(ObjectRequestsTest, HeadersOfEachOperation) {
    {
        PutObjectRequest request("b", "k", std::string("data"));
        ObjectMetaData* meta = request.mutable_meta();
        meta->set_storage_class("COLD");
        meta->set_user_meta("b", "2");
        meta->set_user_meta("a", -5);
        request.add_tag("color", "red");
        request.add_tag("size", "big");
        request.set_object_acl("private");
        request.set_object_grant_read("someone");
        HttpRequest http;
        EXPECT_EQ((std::vector<std::string>{"x-zce-storage-class:COLD", "x-zce-meta-a:-5",
                                            "x-zce-meta-b:2",
                                            "x-zce-tagging:color=red&size=big&",
                                            "x-zce-acl:private"}),
                  built_headers(request, &http));
        EXPECT_EQ(HTTP_METHOD_PUT, http.method());
        EXPECT_EQ(4, http.get_input_stream()->get_size());
    }
    {
        GetObjectRequest request("b", "k", "v1");
        HttpRequest http;
        EXPECT_TRUE(built_headers(request, &http).empty());
        request.set_range(5, -1);
        HttpRequest ranged;
        EXPECT_EQ((std::vector<std::string>{"Range:bytes=5-"}), built_headers(request, &ranged));
        EXPECT_EQ("v1", ranged.parameters().at("versionId"));
        request.set_range(-1, 500);
        HttpRequest suffix;
        EXPECT_EQ((std::vector<std::string>{"Range:bytes=-500"}), built_headers(request, &suffix));
    }
    {
        DeleteObjectRequest request("b", "dir/");
        request.set_delete_recursive(true);
        request.set_delete_token("a/b");
        HttpRequest http;
        EXPECT_EQ((std::vector<std::string>{"x-zce-delete-recursive:true",
                                            "x-zce-delete-token:a%2Fb"}),
                  built_headers(request, &http));
        EXPECT_EQ(HTTP_METHOD_DELETE, http.method());
    }
    {
        RenameObjectRequest request("b", "new/c", "old/a b");
        HttpRequest http;
        EXPECT_EQ((std::vector<std::string>{"x-zce-rename-key:old/a%20b"}),
                  built_headers(request, &http));
        EXPECT_EQ(HTTP_METHOD_POST, http.method());
        EXPECT_EQ("/b/new/c", request.get_uri());
    }
    {
        CopyObjectRequest request("b", "dst", "src bucket", "dir/a b", "v9");
        request.set_if_match("etag1");
        HttpRequest http;
        EXPECT_EQ((std::vector<std::string>{
                      "x-zce-copy-source:/src%20bucket/dir/a%20b%3FversionId%3Dv9",
                      "x-zce-copy-source-if-match:etag1"}),
                  built_headers(request, &http));
    }
    {
        CopyPartRequest request;
        request.set_bucket_name("b");
        request.set_object_name("k");
        request.set_upload_id("u");
        request.set_part_number(3);
        request.set_source_bucket_name("sb");
        request.set_source_object_name("so");
        request.set_range(0, 99);
        HttpRequest http;
        EXPECT_EQ((std::vector<std::string>{"x-zce-copy-source-range:bytes=0-99",
                                            "x-zce-copy-source:/sb/so"}),
                  built_headers(request, &http));
        EXPECT_EQ("3", http.parameters().at("partNumber"));
        EXPECT_EQ("u", http.parameters().at("uploadId"));
    }
    {
        ObjectMetaData meta;
        meta.set_content_type("text/plain");
        meta.set_expires(1704164645);
        meta.set_user_meta("inode", "7");
        InitMultiUploadRequest init("b", "k");
        init.set_meta(&meta);
        HttpRequest init_http;
        EXPECT_EQ((std::vector<std::string>{"Content-Type:text/plain",
                                            "Expires:Tue, 02 Jan 2024 03:04:05 GMT"}),
                  built_headers(init, &init_http));
        CompleteMultipartUploadRequest complete("b", "k", "u");
        complete.set_meta(&meta);
        HttpRequest complete_http;
        EXPECT_EQ((std::vector<std::string>{"x-zce-meta-inode:7"}),
                  built_headers(complete, &complete_http));
    }
}

TEST(ObjectRequestsTest, CompleteBodyListsThePartsInOrderAndIsRebuiltEachTime) {
    CompleteMultipartUploadRequest request("b", "k", "u");
    EXPECT_EQ(RET_ILLEGAL_ARGUMENT, request.add_part(0, "x"));
    EXPECT_EQ(RET_ILLEGAL_ARGUMENT, request.add_part(10001, "x"));
    HttpRequest empty;
    ASSERT_EQ(0, request.build_command_specific(&empty));
    EXPECT_EQ(0, empty.get_input_stream()->get_size());

    ASSERT_EQ(0, request.add_part(2, "e2"));
    ASSERT_EQ(0, request.add_part(1, "e1"));
    ASSERT_EQ(0, request.add_part(10000, "e3"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        HttpRequest http;
        ASSERT_EQ(0, request.build_command_specific(&http));
        std::string body(static_cast<size_t>(http.get_input_stream()->get_size()), '\0');
        EXPECT_EQ(static_cast<int64_t>(body.size()),
                  http.get_input_stream()->read(&body[0], static_cast<int64_t>(body.size())));
        EXPECT_EQ("{\"parts\":[{\"eTag\":\"e2\",\"partNumber\":2},{\"eTag\":\"e1\",\"partNumber\":1},"
                  "{\"eTag\":\"e3\",\"partNumber\":10000}]}",
                  body);
        EXPECT_EQ(HTTP_METHOD_POST, http.method());
    }
}

TEST(ObjectRequestsTest, Md5OfTheBody) {
    PutObjectRequest request("b", "k", std::string("hello"));
    request.set_calc_md5_on(true);
    HttpRequest http;
    EXPECT_EQ((std::vector<std::string>{"Content-MD5:XUFAKrxLKna5cZ2REBfFkg=="}),
              built_headers(request, &http));
    EXPECT_EQ(0, request.stream()->tell());

    PutObjectRequest empty("b", "k", static_cast<InputStream*>(nullptr));
    empty.set_calc_md5_on(true);
    HttpRequest empty_http;
    EXPECT_EQ((std::vector<std::string>{"Content-MD5;"}), built_headers(empty, &empty_http));

    class FailingStream : public MemoryInputStream {
    public:
        FailingStream() : MemoryInputStream("x", 1) {}
        int64_t read(char*, int64_t) override { return -1; }
    } failing;
    AppendObjectRequest append("b", "k", &failing);
    append.set_calc_md5_on(true);
    HttpRequest append_http;
    EXPECT_EQ(RET_CLIENT_ERROR, append.build_command_specific(&append_http));
    EXPECT_TRUE(header_lines(append_http).empty());
}

TEST(ZceResponseTest, ErrorReplies) {
    struct Case {
        std::string status_line;
        std::string body;
        int status;
        std::string code;
        std::string message;
    } cases[] = {
        {"HTTP/1.1 500 Internal", "{\"code\":\"InternalError\",\"message\":\"m\",\"requestId\":\"r1\"}",
         500, "InternalError", "m"},
        {"HTTP/1.1 403 Forbidden", "", 403, "UnknownError", ""},
        {"HTTP/1.1 500 Internal", "<html>oops</html>", RET_SERVICE_ERROR, "MalformedJson", ""},
        {"HTTP/1.1 500 Internal", "[1]", RET_SERVICE_ERROR, "MalformedJson", ""},
        {"HTTP/1.1 404 Not Found", "{\"code\":5}", RET_SERVICE_ERROR, "MalformedJson", ""},
        {"HTTP/1.1 409 Conflict", "{\"code\":true}", 409, "true", ""},
        {"HTTP/1.1 100 Continue", "", RET_SERVICE_ERROR, "Check HTTP status error", ""},
    };
    for (const Case& c : cases) {
        ZceResponse response;
        reply(&response, c.status_line, {"x-zce-request-id: rid"}, c.body);
        EXPECT_TRUE(response.is_fail()) << c.body;
        EXPECT_EQ(c.status, response.status_code()) << c.body;
        EXPECT_EQ(c.code, response.error().code()) << c.body;
        EXPECT_EQ(c.message, response.error().message()) << c.body;
        EXPECT_EQ("rid", response.request_id());
    }
    ZceResponse ok;
    reply(&ok, "HTTP/1.1 204 No Content", {}, "");
    EXPECT_TRUE(ok.is_ok());
    EXPECT_EQ("", ok.error().code());
}

TEST(ZceResponseTest, JsonBodiesOfSuccessfulReplies) {
    ListObjectsResponse list;
    reply(&list, "HTTP/1.1 200 OK", {},
          "{\"name\":\"b\",\"isTruncated\":true,\"nextMarker\":\"n\",\"maxKeys\":2,"
          "\"commonPrefixes\":[{\"prefix\":\"d/\"}],"
          "\"contents\":[{\"key\":\"k\",\"size\":4294967296,\"eTag\":\"\\\"q\\\"\","
          "\"lastModified\":\"2024-01-02T03:04:05Z\"}]}");
    ASSERT_TRUE(list.is_ok());
    EXPECT_TRUE(list.is_truncated());
    EXPECT_EQ("n", list.next_marker());
    EXPECT_EQ((std::vector<std::string>{"d/"}), list.common_prefixes());
    ASSERT_EQ(1u, list.contents().size());
    EXPECT_EQ(4294967296LL, list.contents()[0].size);
    EXPECT_EQ("\"q\"", list.contents()[0].etag);
    EXPECT_EQ(1704164645, list.contents()[0].last_modified);
    EXPECT_EQ("", list.contents()[0].owner_id);

    ListPartsResponse parts;
    reply(&parts, "HTTP/1.1 200 OK", {}, "{\"parts\":[{\"partNumber\":1,\"size\":2147483648}]}");
    EXPECT_EQ(RET_SERVICE_ERROR, parts.status_code());
    EXPECT_EQ("InvalidContent", parts.error().code());

    InitMultiUploadResponse init;
    reply(&init, "HTTP/1.1 200 OK", {}, "");
    EXPECT_TRUE(init.is_ok());
    InitMultiUploadResponse broken;
    reply(&broken, "HTTP/1.1 200 OK", {}, "{\"uploadId\":");
    EXPECT_EQ("MalformedJson", broken.error().code());

    CopyObjectResponse copy;
    reply(&copy, "HTTP/1.1 200 OK", {"x-zce-version-id: v2"},
          "{\"code\":\"InternalError\",\"message\":\"busy\",\"requestId\":\"r\"}");
    EXPECT_EQ(500, copy.status_code());
    EXPECT_EQ("InternalError", copy.error().code());

    DeleteObjectResponse deleted;
    reply(&deleted, "HTTP/1.1 204 No Content", {"x-zce-version-id: v3"}, "");
    EXPECT_TRUE(deleted.is_ok());
    EXPECT_EQ("", deleted.deleted_version_id());
    EXPECT_EQ(-1, deleted.delete_number());
}

TEST(ZceResponseTest, HeaderReadingResponses) {
    AppendObjectResponse append;
    reply(&append, "HTTP/1.1 200 OK", {"x-zce-next-append-offset: 1048576", "ETag: \"e\""}, "");
    EXPECT_EQ(1048576u, append.next_append_offset());
    EXPECT_EQ("e", append.etag());
    AppendObjectResponse bare;
    reply(&bare, "HTTP/1.1 200 OK", {"ETag: \""}, "");
    EXPECT_EQ(0u, bare.next_append_offset());
    EXPECT_EQ("\"", bare.etag());

    std::string body;
    GetObjectResponse get(&body);
    reply(&get, "HTTP/1.1 206 Partial", {"Content-Range: bytes 0-3/1000", "x-zce-tagging-count: 3",
                                         "Content-Length: 4"},
          "data");
    EXPECT_EQ("data", body);
    EXPECT_EQ(3, get.get_tagging_count());
    EXPECT_EQ(1000, get.meta().instance_length());
    EXPECT_EQ(4, get.meta().content_length());

    GetSymlinkResponse link;
    reply(&link, "HTTP/1.1 200 OK", {"x-zce-symlink-target: dir/target"}, "");
    EXPECT_EQ("dir/target", link.symlink());
}

TEST(ObjectMetaDataTest, ReadsHeadersAndKeepsWhatIsAbsent) {
    ObjectMetaData meta;
    EXPECT_EQ(-1, meta.content_length());
    EXPECT_FALSE(meta.has_etag());
    EXPECT_EQ("STANDARD", meta.storage_class());
    EXPECT_FALSE(meta.has_storage_class());

    meta.set_user_meta("kept", "1");
    meta.set_by_header({{"etag", "\"abc\""},
                        {"content-range", "bytes 0-99/1000"},
                        {"x-zce-next-append-offset", "12a"},
                        {"x-zce-meta-inode", "7"},
                        {"x-zce-meta-", "skipped"},
                        {"x-zce-metadata-directive", "copy"},
                        {"x-zce-restore", "ongoing-request=\"true\", expiry-date=\"d1\""},
                        {"expires", "Tue, 02 Jan 2024 03:04:05 GMT"}});
    EXPECT_EQ("abc", meta.etag());
    EXPECT_EQ(1000, meta.instance_length());
    EXPECT_EQ("bytes 0-99/1000", meta.content_range());
    EXPECT_EQ(0u, meta.next_append_offset());
    EXPECT_EQ((StringMap{{"inode", "7"}, {"kept", "1"}}), meta.user_meta());
    EXPECT_TRUE(meta.restore_status().ongoing);
    EXPECT_EQ("d1", meta.restore_status().expiry_date);
    EXPECT_TRUE(meta.has_expires());

    ObjectMetaData one_quote;
    one_quote.set_by_header({{"etag", "\""}, {"content-range", "bytes 0-99"}});
    EXPECT_EQ("\"", one_quote.etag());
    EXPECT_EQ(-1, one_quote.instance_length());

    ObjectMetaData copy;
    copy.set_process("p");
    copy.copy_from(meta);
    EXPECT_EQ("abc", copy.etag());
    EXPECT_EQ("p", copy.process());
    meta.clear();
    EXPECT_FALSE(meta.has_etag());
    EXPECT_EQ(2u, meta.user_meta().size());

    ObjectMetaData moved;
    moved.move_from(copy);
    EXPECT_EQ("abc", moved.etag());
    EXPECT_FALSE(copy.has_etag());
    EXPECT_TRUE(copy.user_meta().empty());
    EXPECT_EQ("", moved.user_meta("absent"));
    EXPECT_EQ(0u, moved.user_meta().count("absent"));
}

}  // namespace
}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
