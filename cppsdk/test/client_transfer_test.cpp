// Whole-file and parallel transfers between local files and the fake store.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/include/zcesdk/zobs/multiple_upload_helper.h"
#include "cppsdk/test/sdk_test_support.h"

namespace zelno {
namespace zobs {
namespace cppsdk {
namespace {

const int64_t kMiB = 1024 * 1024;

// Files of a temporary folder, removed with it.
class TempFolder {
public:
    TempFolder() {
        char folder[] = "/tmp/sdk_transfer_test.XXXXXX";
        _path = mkdtemp(folder);
    }
    ~TempFolder() { system(("rm -rf " + _path).c_str()); }
    std::string write(const std::string& name, const std::string& data) const {
        std::string path = _path + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(static_cast<ssize_t>(data.size()), ::write(fd, data.data(), data.size()));
        close(fd);
        return path;
    }
    std::string read(const std::string& path) const {
        std::string data;
        int fd = open(path.c_str(), O_RDONLY);
        char buffer[1 << 16];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof(buffer))) > 0) {
            data.append(buffer, static_cast<size_t>(count));
        }
        close(fd);
        return data;
    }
    std::string path(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

class TransferTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ClientOptions options = store_options();
        options.multi_part_size = static_cast<int32_t>(5 * kMiB);
        _client = make_client(options);
    }
    std::string get(const std::string& key) {
        std::string content;
        return _client->get_object("bucket", key, &content) == 0 ? content : "<failed>";
    }

    TempFolder _folder;
};

TEST(MultipleUploadHelperTest, PartSizes) {
    EXPECT_EQ(10485760, MultipleUploadHelper::calc_part_size(1, 0));
    EXPECT_EQ(10485760, MultipleUploadHelper::calc_part_size(10000LL * 10485760, 10485760));
    EXPECT_EQ(11534336, MultipleUploadHelper::calc_part_size(10000LL * 10485760 + 1, 10485760));
    EXPECT_EQ(5242880, MultipleUploadHelper::calc_part_size(100, 5000000));
    EXPECT_EQ(22020096, MultipleUploadHelper::calc_part_size(200LL << 30, 0));
}

TEST_F(TransferTest, FilesGoUpAndComeBackWholeOrInParts) {
    const std::string data = test_bytes(11 * kMiB + 5, 3);
    const std::string source = _folder.write("source", data);
    ObjectMetaData meta;
    meta.set_content_type("application/x-test");
    meta.set_user_meta("inode", "42");

    EXPECT_EQ(0, _client->upload_super_file("bucket", "parts", source, &meta));
    EXPECT_EQ(3, count_requests("upload_part"));
    EXPECT_TRUE(get("parts") == data);
    Json::Value stored = stored_object("parts");
    EXPECT_EQ("42", stored["user_meta"]["inode"].asString());
    EXPECT_EQ("application/x-test", stored["meta"]["Content-Type"].asString());

    EXPECT_EQ(0, _client->upload_file("bucket", "whole", source, nullptr));
    EXPECT_TRUE(get("whole") == data);

    const std::string empty = _folder.write("empty", "");
    EXPECT_EQ(0, _client->upload_super_file("bucket", "empty", empty, nullptr));
    EXPECT_EQ("", get("empty"));

    std::string etag;
    std::string range;
    int64_t length = 0;
    ObjectMetaData downloaded;
    const std::string target = _folder.path("ranged");
    ASSERT_EQ(0, _client->download_file("bucket", "whole", target, 100, 1000, &downloaded, &etag,
                                        &length, &range));
    EXPECT_EQ(1000, length);
    EXPECT_EQ("bytes 100-1099/" + std::to_string(data.size()), range);
    EXPECT_FALSE(etag.empty());
    EXPECT_EQ(std::string(100, '\0') + data.substr(100, 1000), _folder.read(target));
    EXPECT_EQ(RET_ILLEGAL_ARGUMENT,
              _client->download_file("bucket", "whole", target, -1, 10, nullptr, nullptr,
                                     nullptr, nullptr));
    EXPECT_EQ(ENOENT, _client->upload_file("bucket", "x", _folder.path("missing"), nullptr));
}

TEST_F(TransferTest, ParallelDownloadWritesEveryPartInPlace) {
    const std::string data = test_bytes(12 * kMiB, 4);
    ASSERT_EQ(0, _client->put_object("bucket", "big", data));
    int fd = open(_folder.path("copy").c_str(), O_RDWR | O_CREAT, 0600);
    std::vector<std::pair<int64_t, uint64_t>> parts;
    ObjectMetaData meta;
    EXPECT_EQ(0, _client->parallel_download(
                     "bucket", "big", fd, 0, -1, &meta,
                     [&parts](int64_t first, uint64_t length) { parts.emplace_back(first, length); },
                     nullptr));
    close(fd);
    EXPECT_TRUE(_folder.read(_folder.path("copy")) == data);
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ((std::vector<std::pair<int64_t, uint64_t>>{
                  {0, 5 * kMiB}, {5 * kMiB, 5 * kMiB}, {10 * kMiB, 2 * kMiB}}),
              parts);
    EXPECT_EQ(static_cast<int64_t>(data.size()), meta.instance_length());
}

TEST_F(TransferTest, ParallelCopyCopiesPartsThatRequireTheSourceEtag) {
    const std::string data = test_bytes(11 * kMiB, 5);
    ObjectMetaData meta;
    meta.set_user_meta("mode", "644");
    PutObjectRequest put("bucket", "source", data);
    put.set_meta(&meta);
    PutObjectResponse put_response;
    ASSERT_EQ(0, _client->put_object(put, &put_response));

    EXPECT_EQ(0, _client->parallel_copy("bucket", "source", "bucket", "copy", ""));
    EXPECT_TRUE(get("copy") == data);
    std::vector<Json::Value> parts = requests_of("copy_part");
    ASSERT_EQ(3u, parts.size());
    for (const Json::Value& part : parts) {
        EXPECT_EQ(put_response.etag(),
                  part["headers"]["x-zce-copy-source-if-match"].asString());
    }
    EXPECT_EQ("644", stored_object("copy")["user_meta"]["mode"].asString());

    ASSERT_EQ(0, _client->put_object("bucket", "small", "tiny"));
    EXPECT_EQ(0, _client->parallel_copy("bucket", "small", "bucket", "small copy", ""));
    EXPECT_EQ("tiny", get("small copy"));
    EXPECT_EQ(1, count_requests("copy_object"));
}

TEST_F(TransferTest, AFailedPartFailsAndAbortsTheUpload) {
    const std::string source = _folder.write("source", test_bytes(11 * kMiB, 6));
    tovra::testing::ZobsFault refused;
    refused.op = "upload_part";
    refused.status = 400;
    refused.code = "BadPart";
    ASSERT_TRUE(_store->AddFault(refused));
    EXPECT_EQ(RET_SERVICE_ERROR, _client->upload_super_file("bucket", "parts", source, nullptr));
    EXPECT_EQ(0, count_requests("complete_multipart"));
    EXPECT_EQ(1, count_requests("abort_multipart"));
    EXPECT_TRUE(stored_object("parts").isNull());

    MultipleUploadHelper helper(_client.get());
    EXPECT_EQ(RET_CLIENT_ERROR, helper.complete());
    EXPECT_EQ("", helper.upload_id());
}

}  // namespace
}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
