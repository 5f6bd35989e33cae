#include "base/iobuf_snappy.h"

#include <string>

#include <gtest/gtest.h>
#include <snappy.h>

namespace {

using base::IOBuf;

// Compressible text of about n bytes: repeated words with a changing number.
std::string Text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) {
        s += "block " + std::to_string(i % 977) + " of the zero-copy buffer; ";
    }
    return s;
}

TEST(IOBufSnappyTest, RoundTripThroughTheAdapters) {
    for (size_t size : {0, 1, 5000, 3 * 1024 * 1024}) {
        const std::string plain = Text(size).substr(0, size);
        IOBuf input;
        input.append(plain);

        IOBuf compressed;
        {
            base::IOBufAsSnappySource source(input);
            base::IOBufAsSnappySink sink(compressed);
            snappy::Compress(&source, &sink);
        }
        // Our compressed form is snappy's.
        std::string flat;
        ASSERT_TRUE(snappy::Uncompress(compressed.to_string().data(), compressed.length(), &flat));
        EXPECT_EQ(plain, flat);

        IOBuf output;
        {
            base::IOBufAsSnappySource source(compressed);
            base::IOBufAsSnappySink sink(output);
            ASSERT_TRUE(snappy::Uncompress(&source, &sink)) << size;
        }
        EXPECT_EQ(plain.size(), output.length());
        EXPECT_TRUE(output.equals(plain)) << size;
    }
}

TEST(IOBufSnappyTest, SinkServesLargeRequestsFromScratch) {
    IOBuf buf;
    base::IOBufAsSnappySink sink(buf);
    char scratch[9000];
    char* window = sink.GetAppendBuffer(8001, scratch);
    EXPECT_EQ(scratch, window);
    memset(window, 's', 8001);
    sink.Append(window, 8001);
    EXPECT_EQ(std::string(8001, 's'), buf.to_string());

    window = sink.GetAppendBuffer(10, scratch);
    ASSERT_NE(scratch, window);
    memcpy(window, "zero-copy", 9);
    sink.Append(window, 9);
    EXPECT_EQ(std::string(8001, 's') + "zero-copy", buf.to_string());

    // A window asked for and then left unused adds nothing.
    window = sink.GetAppendBuffer(10, scratch);
    sink.Append("other", 5);
    EXPECT_EQ(std::string(8001, 's') + "zero-copyother", buf.to_string());
}

TEST(IOBufSnappyTest, SourcePeeksWithoutConsuming) {
    IOBuf buf;
    buf.append(std::string(10000, 'p'));
    base::IOBufAsSnappySource source(buf);
    EXPECT_EQ(10000u, source.Available());
    size_t len = 0;
    const char* first = source.Peek(&len);
    EXPECT_EQ(buf.backing_block(0).size(), len);
    EXPECT_EQ(buf.backing_block(0).data(), first);
    EXPECT_EQ(first, source.Peek(&len));
    source.Skip(100);
    EXPECT_EQ(first + 100, source.Peek(&len));
    EXPECT_EQ(9900u, source.Available());
    source.Skip(9900);
    EXPECT_EQ(0u, source.Available());
    EXPECT_EQ(nullptr, source.Peek(&len));
    EXPECT_EQ(0u, len);
}

}  // namespace
