// The compression registry and its two entry points. Test handlers use numbers no built-in
// compressor takes.

#include "zelno-rpc/compress.h"

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "proto/zelno/rpc/policy/streaming_rpc_meta.pb.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {
namespace {

// A "compression" that stores the plain encoding backwards, so that a parse that skips the
// handler fails.
bool ReverseCompress(const google::protobuf::Message& message, base::IOBuf* output) {
    std::string bytes = message.SerializeAsString();
    output->append(std::string(bytes.rbegin(), bytes.rend()));
    return true;
}

bool ReverseDecompress(const base::IOBuf& input, google::protobuf::Message* message) {
    const std::string bytes = input.to_string();
    return ParsePbFromString(message, std::string(bytes.rbegin(), bytes.rend()));
}

const CompressType kReverse = static_cast<CompressType>(900);

void EnsureReverseRegistered() {
    static const int registered =
        RegisterCompressHandler(kReverse, {ReverseCompress, ReverseDecompress, "rev"});
    ASSERT_EQ(0, registered);
}

class CompressTest : public ::testing::Test {
protected:
    void SetUp() override { GlobalInitializeOrDie(); }
};

TEST_F(CompressTest, NamesOfTypes) {
    EXPECT_STREQ("none", CompressTypeToCStr(COMPRESS_TYPE_NONE));
    EXPECT_STREQ("unknown", CompressTypeToCStr(COMPRESS_TYPE_LZ4));
    base::LogCapture log;
    EXPECT_STREQ("unknown", CompressTypeToCStr(static_cast<CompressType>(1024)));
    EXPECT_TRUE(log.contains("CompressType=1024 is out of range"));
}

TEST_F(CompressTest, RegistrationChecksFunctionsRangeAndDuplicates) {
    base::LogCapture log;
    EXPECT_EQ(-1, RegisterCompressHandler(static_cast<CompressType>(901),
                                          {ReverseCompress, nullptr, "half"}));
    EXPECT_TRUE(log.contains("Invalid parameter: handler function is NULL"));
    EXPECT_EQ(-1, RegisterCompressHandler(static_cast<CompressType>(1024),
                                          {ReverseCompress, ReverseDecompress, "far"}));
    EXPECT_TRUE(log.contains("CompressType=1024 is out of range"));

    EnsureReverseRegistered();
    EXPECT_EQ(-1, RegisterCompressHandler(kReverse, {ReverseCompress, ReverseDecompress, "other"}));
    EXPECT_TRUE(log.contains("CompressType=900 was registered"));
    EXPECT_STREQ("rev", CompressTypeToCStr(kReverse));
    EXPECT_EQ(nullptr, FindCompressHandler(static_cast<CompressType>(901)));

    std::vector<CompressHandler> handlers;
    ListCompressHandler(&handlers);
    ASSERT_FALSE(handlers.empty());
    EXPECT_STREQ("rev", handlers.back().name);  // the highest number comes last
}

TEST_F(CompressTest, MessagesRoundTripThroughTheirCompression) {
    EnsureReverseRegistered();
    StreamSettings message;
    message.set_stream_id(77);
    message.set_need_feedback(true);
    for (CompressType type : {COMPRESS_TYPE_NONE, kReverse}) {
        base::IOBuf buf;
        ASSERT_TRUE(SerializeAsCompressedData(message, &buf, type));
        StreamSettings parsed;
        ASSERT_TRUE(ParseFromCompressedData(buf, &parsed, type)) << type;
        EXPECT_EQ(message.SerializeAsString(), parsed.SerializeAsString());
    }
}

TEST_F(CompressTest, UnknownTypeWritesNothing) {
    StreamSettings message;
    message.set_stream_id(1);
    base::IOBuf buf;
    buf.append("kept");
    EXPECT_FALSE(SerializeAsCompressedData(message, &buf, COMPRESS_TYPE_LZ4));
    EXPECT_EQ("kept", buf.to_string());
    StreamSettings parsed;
    EXPECT_FALSE(ParseFromCompressedData(buf, &parsed, COMPRESS_TYPE_LZ4));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
