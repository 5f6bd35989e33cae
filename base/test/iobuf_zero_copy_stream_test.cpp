#include "base/iobuf_zero_copy_stream.h"

#include <stdlib.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "base/iobuf_appender.h"
#include "base/iobuf_builder.h"
#include "base/iobuf_bytes_iterator.h"

namespace {

using base::IOBuf;

template <typename Body>
void RunInFreshThread(Body body) {
    std::thread t(body);
    t.join();
}

IOBuf PiecesAsBuffer(const std::vector<std::string>& pieces) {
    IOBuf buf;
    for (const std::string& piece : pieces) {
        void* copy = malloc(piece.size());
        memcpy(copy, piece.data(), piece.size());
        buf.append_user_data(copy, piece.size(), nullptr);
    }
    return buf;
}

// A message of some tens of kilobytes, so that it spans several blocks.
google::protobuf::FileDescriptorProto LargeMessage() {
    google::protobuf::FileDescriptorProto file;
    file.set_name("sample/large.proto");
    file.set_package("sample.large");
    for (int m = 0; m < 300; ++m) {
        google::protobuf::DescriptorProto* message = file.add_message_type();
        message->set_name("Message" + std::to_string(m));
        for (int f = 0; f < 5; ++f) {
            google::protobuf::FieldDescriptorProto* field = message->add_field();
            field->set_name("field_with_a_longish_name_" + std::to_string(f));
            field->set_number(f + 1);
            field->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
        }
    }
    return file;
}

TEST(IOBufZeroCopyStreamTest, ProtobufMessageRoundTrips) {
    const google::protobuf::FileDescriptorProto message = LargeMessage();
    const std::string expected = message.SerializeAsString();
    ASSERT_GT(expected.size(), 4 * IOBuf::DEFAULT_PAYLOAD);
    for (uint32_t block_size : {0u, 33u + 1000u, 65536u}) {
        IOBuf buf;
        {
            base::IOBufAsZeroCopyOutputStream output = block_size == 0
                ? base::IOBufAsZeroCopyOutputStream(&buf)
                : base::IOBufAsZeroCopyOutputStream(&buf, block_size);
            ASSERT_TRUE(message.SerializeToZeroCopyStream(&output));
            EXPECT_EQ(static_cast<int64_t>(expected.size()), output.ByteCount());
        }
        EXPECT_EQ(expected.size(), buf.length()) << block_size;
        EXPECT_TRUE(buf.equals(expected)) << block_size;

        base::IOBufAsZeroCopyInputStream input(buf);
        google::protobuf::FileDescriptorProto parsed;
        ASSERT_TRUE(parsed.ParseFromZeroCopyStream(&input)) << block_size;
        EXPECT_EQ(expected, parsed.SerializeAsString());
        EXPECT_EQ(static_cast<int64_t>(expected.size()), input.ByteCount());
    }
}

TEST(IOBufZeroCopyStreamTest, BlockGivenBackIsReusedByTheNextAppend) {
    RunInFreshThread([] {
        google::protobuf::FileDescriptorProto small;
        small.set_name("tiny");
        IOBuf buf;
        {
            base::IOBufAsZeroCopyOutputStream output(&buf);
            ASSERT_TRUE(small.SerializeToZeroCopyStream(&output));
        }
        EXPECT_EQ(small.ByteSizeLong(), buf.length());
        IOBuf next;
        next.append("more");
        // The append lands right behind the serialised bytes, in the same block.
        EXPECT_EQ(buf.backing_block(0).data() + buf.length(), next.backing_block(0).data());
    });
}

TEST(IOBufZeroCopyStreamTest, BackUpSpansSeveralWindows) {
    IOBuf buf;
    base::IOBufAsZeroCopyOutputStream output(&buf, 100);  // windows of 68 bytes
    void* data = nullptr;
    int size = 0;
    ASSERT_TRUE(output.Next(&data, &size));
    EXPECT_EQ(68, size);
    memset(data, 'a', size);
    ASSERT_TRUE(output.Next(&data, &size));
    EXPECT_EQ(68, size);
    memset(data, 'b', size);
    output.BackUp(100);  // all of the second window and 32 bytes of the first
    EXPECT_EQ(36, output.ByteCount());
    EXPECT_EQ(std::string(36, 'a'), buf.to_string());
    // The first block takes the next bytes again, right behind the kept ones.
    ASSERT_TRUE(output.Next(&data, &size));
    EXPECT_EQ(32, size);
    memset(data, 'c', size);
    EXPECT_EQ(std::string(36, 'a') + std::string(32, 'c'), buf.to_string());
    EXPECT_EQ(1u, buf.backing_block_num());
}

TEST(IOBufZeroCopyStreamTest, BackUpIntoSharedBlockOnlyPops) {
    IOBuf buf;
    base::IOBufAsZeroCopyOutputStream output(&buf, 100);
    void* data = nullptr;
    int size = 0;
    ASSERT_TRUE(output.Next(&data, &size));
    memset(data, 'a', size);
    ASSERT_TRUE(output.Next(&data, &size));
    memset(data, 'b', size);
    output.BackUp(size);  // the second block goes away, the stream holds none now
    // Someone shares the first block and keeps bytes behind what the buffer will keep.
    IOBuf shared(buf);
    buf.pop_back(10);
    output.BackUp(8);
    EXPECT_EQ(50u, buf.length());
    EXPECT_EQ(60, output.ByteCount());  // the 10 bytes popped by hand were never backed up
    EXPECT_EQ(std::string(68, 'a'), shared.to_string());
}

TEST(IOBufZeroCopyStreamTest, BlockSizeMustExceedTheHeader) {
    IOBuf buf;
    EXPECT_THROW(base::IOBufAsZeroCopyOutputStream(&buf, 32), std::invalid_argument);
    base::IOBufAsZeroCopyOutputStream output(&buf, 33);
    void* data = nullptr;
    int size = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(output.Next(&data, &size));
        EXPECT_EQ(1, size);
        *static_cast<char*>(data) = static_cast<char>('x' + i);
    }
    EXPECT_EQ("xyz", buf.to_string());
}

TEST(IOBufZeroCopyStreamTest, InputStreamNextBackUpAndSkip) {
    const IOBuf buf = PiecesAsBuffer({"abc", "defg", "hi"});
    base::IOBufAsZeroCopyInputStream input(buf);
    const void* data = nullptr;
    int size = 0;
    ASSERT_TRUE(input.Next(&data, &size));
    EXPECT_EQ("abc", std::string(static_cast<const char*>(data), size));
    input.BackUp(1);
    ASSERT_TRUE(input.Next(&data, &size));
    EXPECT_EQ("c", std::string(static_cast<const char*>(data), size));
    EXPECT_TRUE(input.Skip(2));  // into the middle of "defg"
    ASSERT_TRUE(input.Next(&data, &size));
    EXPECT_EQ("fg", std::string(static_cast<const char*>(data), size));
    EXPECT_EQ(7, input.ByteCount());

    struct Case {
        int skip;
        bool result;
        int64_t count;
    };
    const Case cases[] = {{8, true, 8}, {9, false, 9}, {0, true, 0}, {100, false, 9}};
    for (const Case& c : cases) {
        base::IOBufAsZeroCopyInputStream fresh(buf);
        EXPECT_EQ(c.result, fresh.Skip(c.skip)) << c.skip;
        EXPECT_EQ(c.count, fresh.ByteCount()) << c.skip;
    }
    base::IOBufAsZeroCopyInputStream at_end(buf);
    EXPECT_FALSE(at_end.Skip(9));
    EXPECT_FALSE(at_end.Next(&data, &size));
}

TEST(IOBufZeroCopyStreamTest, AppenderPacksSmallPieces) {
    base::IOBufAppender appender;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const std::string piece = std::to_string(i) + ",";
        ASSERT_EQ(0, appender.append(piece));
        ASSERT_EQ(0, appender.push_back(';'));
        expected += piece + ";";
    }
    EXPECT_EQ(expected, appender.buf().to_string());
    ASSERT_EQ(0, appender.append("end", 3));
    IOBuf target;
    target.append("stale");
    appender.move_to(target);
    EXPECT_EQ(expected + "end", target.to_string());
    EXPECT_TRUE(appender.buf().empty());
    ASSERT_EQ(0, appender.append("again", 5));
    EXPECT_EQ("again", appender.buf().to_string());
}

TEST(IOBufZeroCopyStreamTest, BuilderWritesFormattedText) {
    base::IOBufBuilder builder;
    builder << "abc";
    EXPECT_EQ(3, builder.tellp());
    builder << ' ' << 42 << ' ' << 1.5;
    EXPECT_EQ("abc 42 1.5", builder.buf().to_string());
    const std::string long_text(20000, 'L');
    builder << long_text;
    IOBuf target;
    builder.move_to(target);
    EXPECT_EQ("abc 42 1.5" + long_text, target.to_string());
    EXPECT_TRUE(builder.buf().empty());
    builder << "next";
    EXPECT_EQ("next", builder.buf().to_string());
}

TEST(IOBufZeroCopyStreamTest, BytesIteratorWalksAcrossReferences) {
    const IOBuf buf = PiecesAsBuffer({"ab", "cde", "f", "ghij"});
    base::IOBufBytesIterator it(buf);
    std::string walked;
    while (it.bytes_left() > 0) {
        walked.push_back(*it);
        ++it;
    }
    EXPECT_EQ("abcdefghij", walked);

    base::IOBufBytesIterator it2(buf);
    EXPECT_EQ(1u, it2.forward(1));
    char copied[4];
    EXPECT_EQ(4u, it2.copy_and_forward(copied, 4));
    EXPECT_EQ("bcde", std::string(copied, 4));
    IOBuf shared;
    EXPECT_EQ(3u, it2.append_and_forward(&shared, 3));
    EXPECT_EQ("fgh", shared.to_string());
    EXPECT_EQ(buf.backing_block(3).data(), shared.backing_block(1).data());  // not copied
    std::string rest;
    EXPECT_EQ(2u, it2.copy_and_forward(&rest, 10));
    EXPECT_EQ("ij", rest);
    EXPECT_EQ(0u, it2.forward(5));

    base::IOBufBytesIterator it3(buf);
    it3.forward(1);
    base::IOBufBytesIterator limited(it3, 5);  // "bcdef"
    const void* data = nullptr;
    size_t size = 0;
    std::string blocks;
    while (limited.forward_one_block(&data, &size)) {
        blocks += std::string(static_cast<const char*>(data), size) + "|";
    }
    EXPECT_EQ("b|cde|f|", blocks);
    EXPECT_EQ(9u, it3.bytes_left());
}

}  // namespace
