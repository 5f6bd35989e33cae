// Every way of writing an object reads back byte for byte, at sizes around the store's 5 MiB
// part minimum and well above it.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "cppsdk/include/zcesdk/io/memory_stream.h"
#include "cppsdk/test/sdk_test_support.h"

namespace zelno {
namespace zobs {
namespace cppsdk {
namespace {

const int64_t kMiB = 1024 * 1024;
const int64_t kPartBytes = 5 * kMiB;

class RoundTripTest : public StoreTest, public ::testing::WithParamInterface<int64_t> {
protected:
    int put(const std::string& key, const std::string& data) {
        BufferInputStream body(data.data(), static_cast<int64_t>(data.size()));
        PutObjectRequest request("bucket", key, &body);
        PutObjectResponse response;
        return _client->put_object(request, &response);
    }

    // The object's content, or "<status>" when the get failed.
    std::string get(const std::string& key) {
        std::string content;
        GetObjectRequest request("bucket", key);
        GetObjectResponse response(&content);
        int rc = _client->get_object(request, &response);
        return rc == 0 ? content : "<" + std::to_string(rc) + ">";
    }

    int append_in_two(const std::string& key, const std::string& data) {
        uint64_t offset = 0;
        size_t half = data.size() / 2;
        for (auto piece : {std::make_pair(size_t(0), half),
                           std::make_pair(half, data.size() - half)}) {
            BufferInputStream body(data.data() + piece.first,
                                     static_cast<int64_t>(piece.second));
            AppendObjectRequest request("bucket", key, &body);
            request.set_offset(static_cast<int64_t>(offset));
            AppendObjectResponse response;
            int rc = _client->append_object(request, &response);
            if (rc != 0) {
                return rc;
            }
            offset = response.next_append_offset();
        }
        EXPECT_EQ(data.size(), offset);
        return 0;
    }

    int multipart(const std::string& key, const std::string& data) {
        InitMultiUploadRequest init("bucket", key);
        InitMultiUploadResponse started;
        int rc = _client->init_multipart_upload(init, &started);
        if (rc != 0) {
            return rc;
        }
        CompleteMultipartUploadRequest complete("bucket", key, started.upload_id());
        int64_t size = static_cast<int64_t>(data.size());
        int32_t number = 1;
        for (int64_t offset = 0; offset < size || number == 1; offset += kPartBytes, ++number) {
            int64_t length = std::min(kPartBytes, size - offset);
            BufferInputStream body(data.data() + offset, length);
            UploadPartRequest request("bucket", key, &body, number, started.upload_id());
            UploadPartResponse response;
            rc = _client->upload_part(request, &response);
            if (rc != 0) {
                return rc;
            }
            EXPECT_EQ(0, complete.add_part(number, response.etag()));
        }
        ListPartsRequest list("bucket", key, started.upload_id());
        ListPartsResponse parts;
        EXPECT_EQ(0, _client->list_parts(list, &parts));
        EXPECT_EQ(complete.parts().size(), parts.parts().size());
        CompleteMultipartUploadResponse completed;
        return _client->complete_multipart_upload(complete, &completed);
    }
};

TEST_P(RoundTripTest, EveryWritePathReadsBackByteIdentical) {
    const int64_t size = GetParam();
    const std::string data = test_bytes(size, static_cast<uint32_t>(size % 997) + 1);
    const std::string prefix = "round trip/" + std::to_string(size) + "/";

    ASSERT_EQ(0, put(prefix + "put", data));
    EXPECT_TRUE(get(prefix + "put") == data);
    HeadObjectRequest head("bucket", prefix + "put");
    HeadObjectResponse head_response;
    ASSERT_EQ(0, _client->head_object(head, &head_response));
    EXPECT_EQ(size, head_response.meta().content_length());
    EXPECT_EQ(32u, head_response.meta().etag().size());

    CopyObjectRequest copy("bucket", prefix + "copy", "bucket", prefix + "put");
    CopyObjectResponse copied;
    ASSERT_EQ(0, _client->copy_object(copy, &copied));
    EXPECT_EQ(head_response.meta().etag(), copied.etag());
    EXPECT_TRUE(get(prefix + "copy") == data);

    ASSERT_EQ(0, append_in_two(prefix + "append", data));
    EXPECT_TRUE(get(prefix + "append") == data);

    ASSERT_EQ(0, multipart(prefix + "multipart", data));
    EXPECT_TRUE(get(prefix + "multipart") == data);

    ListObjectsRequest list("bucket");
    list.set_prefix(prefix);
    ListObjectsResponse listed;
    ASSERT_EQ(0, _client->list_objects(list, &listed));
    ASSERT_EQ(4u, listed.contents().size());
    for (const ObjectSummary& summary : listed.contents()) {
        EXPECT_EQ(size, summary.size) << summary.key;
        EXPECT_EQ(0, _client->delete_object("bucket", summary.key)) << summary.key;
    }
    EXPECT_EQ("<404>", get(prefix + "put"));
    ListObjectsResponse emptied;
    ASSERT_EQ(0, _client->list_objects(list, &emptied));
    EXPECT_TRUE(emptied.contents().empty());
}

// Object keys are names, not paths: a key with dot segments must reach the store as written, never
// folded into another key (a delete of "dots/a/../b" must not remove "dots/b").
TEST_F(RoundTripTest, KeysWithDotSegmentsAreSentAsWritten) {
    ASSERT_EQ(0, put("dots/b", "other"));
    for (const std::string key : {"dots/a/../b", "dots/./c", "dots/a/.."}) {
        ASSERT_EQ(0, put(key, "dotted")) << key;
        EXPECT_EQ("dotted", get(key)) << key;
    }
    EXPECT_EQ("other", get("dots/b"));
    EXPECT_EQ("<404>", get("dots/c"));
    EXPECT_EQ(0, _client->delete_object("bucket", "dots/a/../b"));
    EXPECT_EQ("other", get("dots/b"));
    EXPECT_EQ("<404>", get("dots/a/../b"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTripTest,
                         ::testing::Values(0, 1, kPartBytes - 1, kPartBytes, 64 * kMiB + 3),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                             return "Bytes" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
