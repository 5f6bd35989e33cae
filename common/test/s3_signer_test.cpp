// Signature Version 4 against the examples AWS publishes for S3 (key AKIAIOSFODNN7EXAMPLE, bucket
// examplebucket, 2013-05-24), and the XML bodies of the S3 client.

#include "common/objectstore/s3/s3_signer.h"

#include <gtest/gtest.h>

#include "common/objectstore/s3/s3_xml.h"

namespace tovrafs {
namespace {

const char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char kDate[] = "20130524T000000Z";
const char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string signature_of(const std::string& authorization) {
    return authorization.substr(authorization.find("Signature=") + 10);
}

TEST(S3SignerTest, PublishedExamples) {
    const S3Signer signer("AKIAIOSFODNN7EXAMPLE", kSecret, "us-east-1");
    const std::string host = "examplebucket.s3.amazonaws.com";
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::map<std::string, std::string> parameters;
        S3HeaderMap headers;
        std::string payload_hash;
        const char* signature;
    } cases[] = {
        {"GET object",
         "GET",
         "/test.txt",
         {},
         {{"host", host},
          {"range", "bytes=0-9"},
          {"x-amz-content-sha256", kEmptyHash},
          {"x-amz-date", kDate}},
         kEmptyHash,
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object",
         "PUT",
         "/test$file.text",
         {},
         {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
          {"host", host},
          {"x-amz-content-sha256",
           "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
          {"x-amz-date", kDate},
          {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle",
         "GET",
         "/",
         {{"lifecycle", ""}},
         {{"host", host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", kDate}},
         kEmptyHash,
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET bucket listing",
         "GET",
         "/",
         {{"max-keys", "2"}, {"prefix", "J"}},
         {{"host", host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", kDate}},
         kEmptyHash,
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const Case& c : cases) {
        const std::string authorization =
            signer.authorization(c.method, c.path, c.parameters, c.headers, c.payload_hash, kDate);
        EXPECT_EQ(c.signature, signature_of(authorization)) << c.name;
    }
    const std::string authorization =
        signer.authorization("GET", "/", {}, cases[2].headers, kEmptyHash, kDate);
    EXPECT_EQ(0u, authorization.find("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/"
                                     "20130524/us-east-1/s3/aws4_request,"
                                     "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                                     "Signature="))
        << authorization;
}

TEST(S3SignerTest, CanonicalRequestEncodesAsTheTransportSends) {
    const std::string canonical = S3Signer::canonical_request(
        "GET", "/bucket/a b/ü+~", {{"prefix", "x/y z"}, {"list-type", "2"}},
        {{"host", "h"}, {"x-amz-meta-note", "  two   words "}}, "UNSIGNED-PAYLOAD");
    EXPECT_EQ(
        "GET\n"
        "/bucket/a%20b/%C3%BC%2B~\n"
        "list-type=2&prefix=x%2Fy%20z\n"
        "host:h\n"
        "x-amz-meta-note:two words\n"
        "\n"
        "host;x-amz-meta-note\n"
        "UNSIGNED-PAYLOAD",
        canonical);
    EXPECT_EQ("20130524T000000Z", S3Signer::amz_date(1369353600));
}

TEST(S3XmlTest, ResultAndErrorBodies) {
    S3ErrorBody error;
    ASSERT_TRUE(
        parse_s3_error("<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code>"
                       "<Message>gone &amp; lost</Message></Error>",
                       &error));
    EXPECT_EQ("NoSuchKey", error.code);
    EXPECT_EQ("gone & lost", error.message);
    EXPECT_FALSE(parse_s3_error("<ListBucketResult/>", &error));
    EXPECT_FALSE(parse_s3_error("not xml", &error));

    S3ListPage page;
    ASSERT_TRUE(parse_s3_list_page(
        "<ListBucketResult><IsTruncated>true</IsTruncated>"
        "<Contents><Key>a&lt;b</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
        "<ETag>&quot;fba9dede5f27731c9771645a39863328&quot;</ETag><Size>434234</Size>"
        "<StorageClass>STANDARD</StorageClass><Owner><ID>o</ID><DisplayName>n</DisplayName>"
        "</Owner></Contents><CommonPrefixes><Prefix>dir/</Prefix></CommonPrefixes>"
        "<NextContinuationToken>tok</NextContinuationToken></ListBucketResult>",
        &page));
    ASSERT_EQ(1u, page.contents.size());
    EXPECT_EQ("a<b", page.contents[0].key);
    EXPECT_EQ(1255369830, page.contents[0].last_modified);
    EXPECT_EQ("fba9dede5f27731c9771645a39863328", page.contents[0].etag);
    EXPECT_EQ(434234, page.contents[0].size);
    EXPECT_EQ("o", page.contents[0].owner_id);
    EXPECT_EQ(std::vector<std::string>{"dir/"}, page.common_prefixes);
    EXPECT_TRUE(page.is_truncated);
    EXPECT_EQ("tok", page.next_continuation_token);

    std::vector<S3DeleteError> errors;
    ASSERT_TRUE(parse_s3_delete_result(
        "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b</Key>"
        "<Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>",
        &errors));
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("b", errors[0].key);
    EXPECT_EQ("AccessDenied", errors[0].code);

    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Object><Key>x&amp;y</Key>"
        "</Object></Delete>",
        build_s3_delete_body({"x&y"}));
    EXPECT_NE(std::string::npos,
              build_s3_complete_body({{1, "\"abc\""}, {2, "def"}})
                  .find("<PartNumber>1</PartNumber><ETag>&quot;abc&quot;</ETag></Part><Part>"
                        "<PartNumber>2</PartNumber><ETag>&quot;def&quot;</ETag>"))
        << "etags go out quoted whether they came quoted or not";
    std::string etag;
    ASSERT_TRUE(parse_s3_etag_result("<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>",
                                     "CopyObjectResult", &etag));
    EXPECT_EQ("e", etag);
}

}  // namespace
}  // namespace tovrafs
