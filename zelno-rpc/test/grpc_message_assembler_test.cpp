// gRPC messages cut out of DATA payloads that end anywhere.

#include "zelno-rpc/grpc_message_assembler.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/test/h2_test_util.h"

namespace zelno {
namespace rpc {
namespace {

std::string Prefixed(const std::string& message) {
    const uint32_t n = static_cast<uint32_t>(message.size());
    std::string s(1, '\0');
    s.push_back(static_cast<char>(n >> 24));
    s.push_back(static_cast<char>(n >> 16));
    s.push_back(static_cast<char>(n >> 8));
    s.push_back(static_cast<char>(n));
    return s + message;
}

// Feeds `stream` in pieces of the given sizes (the rest in one last piece) and gives the messages.
std::vector<std::string> Assemble(GrpcMessageAssembler* assembler, const std::string& stream,
                                  const std::vector<size_t>& piece_sizes, int* result) {
    std::vector<base::IOBuf> messages;
    size_t offset = 0;
    *result = 0;
    std::vector<size_t> sizes = piece_sizes;
    sizes.push_back(stream.size());
    for (size_t size : sizes) {
        base::IOBuf piece;
        piece.append(stream.substr(offset, size));
        offset += std::min(size, stream.size() - offset);
        if (assembler->Append(&piece, &messages) != 0) {
            *result = -1;
        }
        EXPECT_TRUE(piece.empty());
    }
    std::vector<std::string> texts;
    for (const base::IOBuf& m : messages) {
        texts.push_back(m.to_string());
    }
    return texts;
}

TEST(GrpcMessageAssemblerTest, MessagesAreCutWhereverFramesEnd) {
    const std::string big(40 * 1024, 'b');
    const std::string stream = Prefixed("one") + Prefixed("") + Prefixed(big) + Prefixed("four");
    const std::vector<std::string> expected = {"one", "", big, "four"};
    const std::vector<std::vector<size_t>> cuts = {
        {},                          // all in one frame
        {1, 1, 1, 1, 1, 1, 1, 1},    // byte by byte through the first prefixes
        {3, 5, 7, 16384, 16384},     // inside a prefix, inside a message, frames of 16 KiB
        {8, 5, 5 + 40960 + 2},       // a frame ending two bytes into the last prefix
    };
    for (const std::vector<size_t>& cut : cuts) {
        GrpcMessageAssembler assembler(1 << 20);
        int result = 0;
        EXPECT_EQ(expected, Assemble(&assembler, stream, cut, &result));
        EXPECT_EQ(0, result);
        EXPECT_FALSE(assembler.has_partial_message());
    }

    GrpcMessageAssembler assembler(1 << 20);
    int result = 0;
    EXPECT_EQ(std::vector<std::string>{"one"},
              Assemble(&assembler, Prefixed("one") + Prefixed("two").substr(0, 6), {}, &result));
    EXPECT_TRUE(assembler.has_partial_message());
}

TEST(GrpcMessageAssemblerTest, MessagesAboveTheLimitAreRefused) {
    GrpcMessageAssembler assembler(4);
    testutil::LogCapture log;
    int result = 0;
    EXPECT_EQ(std::vector<std::string>{"four"},
              Assemble(&assembler, Prefixed("four") + Prefixed("fives") + Prefixed("x"), {},
                       &result));
    EXPECT_EQ(-1, result);
    EXPECT_TRUE(log.Contains("Too large gRPC message length=5 max=4"));
    std::vector<base::IOBuf> messages;
    base::IOBuf more;
    more.append(Prefixed("y"));
    EXPECT_EQ(-1, assembler.Append(&more, &messages));
    EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
