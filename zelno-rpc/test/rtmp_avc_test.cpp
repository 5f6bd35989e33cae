// AVC payloads: picture sizes from sequence parameter sets (cropping, field coding, scaling lists
// and picture-order-count cycles included), decoder configuration records, the bit readers, NAL
// unit iteration in both forms, and the SPS of a real ffmpeg 1080p stream.

#include "zelno-rpc/rtmp_avc.h"

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "zelno-rpc/details/rtmp_utils.h"
#include "zelno-rpc/flv.h"
#include "zelno-rpc/rtmp_media.h"

namespace zelno {
namespace rpc {
namespace {

// Bytes from a text of '0' and '1' (blanks ignored), padded with zero bits.
std::string Bits(const std::string& text) {
    std::string out;
    int count = 0;
    unsigned char byte = 0;
    for (char c : text) {
        if (c != '0' && c != '1') {
            continue;
        }
        byte = (unsigned char)((byte << 1) | (c == '1'));
        if (++count == 8) {
            out.push_back((char)byte);
            count = 0;
            byte = 0;
        }
    }
    if (count != 0) {
        out.push_back((char)(byte << (8 - count)));
    }
    return out;
}

// A decoder configuration record around one SPS and one 2-byte PPS.
std::string Record(const std::string& sps) {
    std::string record("\x01\x42\xC0\x1E\xFF\xE1", 6);
    record.push_back((char)(sps.size() >> 8));
    record.push_back((char)sps.size());
    record += sps;
    record += std::string("\x01\x00\x02\x68\xCE", 5);
    return record;
}

const std::string kBaseline720 = std::string("\x67\x42\xC0\x1E", 4);

TEST(AVCDecoderConfigurationRecordTest, PictureSizesFromSps) {
    const struct {
        const char* what;
        std::string sps;
        int width;
        int height;
    } cases[] = {
        {"720p", kBaseline720 + Bits("1 1 1 1 1 0 0000001010000 00000101101 1 1 0 0 1"), 1280,
         720},
        {"1080p crops 8 lines", kBaseline720 + Bits("1 1 1 1 1 0 0000001111000 0000001000100 "
                                                    "1 1 1 1 1 1 00101 0 1"),
         1920, 1080},
        {"field coding doubles", kBaseline720 + Bits("1 1 1 1 1 0 0000001010000 000010111 "
                                                     "0 0 1 0 0 1"),
         1280, 736},
        {"poc type 1 with a cycle", kBaseline720 + Bits("1 1 010 0 1 1 011 1 1 1 0 "
                                                        "0000001010000 00000101101 1 1 0 0 1"),
         1280, 720},
        // High profile: chroma 4:2:0, 8 bits, a scaling matrix with list 0 present, whose first
        // delta -8 makes the next scale 0 and ends the list.
        {"high profile with a scaling list", std::string("\x67\x64\x00\x1F", 4) +
                                                 Bits("1 010 1 1 0 1 1 000010001 0000000 "
                                                      "1 1 1 1 0 0000001010000 00000101101 "
                                                      "1 1 0 0 1"),
         1280, 720},
    };
    for (const auto& c : cases) {
        AVCDecoderConfigurationRecord record;
        const std::string bytes = Record(c.sps);
        base::Status st = record.Create(bytes.data(), bytes.size());
        ASSERT_TRUE(st.ok()) << c.what << ": " << st.error_cstr();
        EXPECT_EQ(c.width, record.width) << c.what;
        EXPECT_EQ(c.height, record.height) << c.what;
        ASSERT_EQ(1u, record.sps_list.size()) << c.what;
        EXPECT_EQ(c.sps, record.sps_list[0]) << c.what;
    }
}

TEST(AVCDecoderConfigurationRecordTest, BadRecordsAndSpsAreRefusedWithTheirReason) {
    const struct {
        std::string bytes;
        const char* error;
    } cases[] = {
        {std::string("\x01\x42\xC0", 3), "Length=3 is not long enough"},
        {std::string("\x01\x42\xC0\x1E\xFE\xE0", 6), "lengthSizeMinusOne should never be 2"},
        {std::string("\x01\x42\xC0\x1E\xFF\xE1\x00", 7), "Not enough data to decode SPS-length"},
        {std::string("\x01\x42\xC0\x1E\xFF\xE1\x00\x09\x67", 9), "Not enough data to decode SPS"},
        {std::string("\x01\x42\xC0\x1E\xFF\xE0", 6), "Not enough data to decode PPS"},
        {std::string("\x01\x42\xC0\x1E\xFF\xE0\x01\x00\x05\x68", 10),
         "Not enough data to decode PPS"},
        {Record(std::string("\xE7\x42\xC0\x1E", 4)), "forbidden_zero_bit shall equal 0"},
        {Record(std::string("\x07\x42\xC0\x1E", 4)), "nal_ref_idc is 0"},
        {Record(std::string("\x68\x42\xC0\x1E", 4)), "nal_unit_type is not 7"},
        {Record(std::string("\x67\x00\xC0\x1E", 4)), "profile_idc is 0"},
        {Record(std::string("\x67\x42\xC1\x1E", 4)), "Invalid flags=-63"},
        {Record(std::string("\x67\x42\xC0\x00", 4)), "level_idc is 0"},
        {Record(std::string("\x67\x42\xC0", 3)), "rbsp must be at least 3 bytes"},
        {Record(kBaseline720 + Bits("1 1 1 1 1 0 0000001010000")),
         "Fail to read pic_height_in_map_units_minus1"},
    };
    for (const auto& c : cases) {
        AVCDecoderConfigurationRecord record;
        base::Status st = record.Create(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(st.ok()) << c.error;
        EXPECT_STREQ(c.error, st.error_cstr());
    }
}

TEST(AVCDecoderConfigurationRecordTest, FieldsAndPrintedForm) {
    AVCDecoderConfigurationRecord record;
    const std::string bytes =
        Record(kBaseline720 + Bits("1 1 1 1 1 0 0000001010000 00000101101 1 1 0 0 1"));
    base::IOBuf buf;
    buf.append(bytes);
    ASSERT_TRUE(record.Create(buf).ok());
    EXPECT_EQ(AVC_PROFILE_BASELINE, record.avc_profile);
    EXPECT_EQ(AVC_LEVEL_3, record.avc_level);
    EXPECT_EQ(3, record.length_size_minus1);
    ASSERT_EQ(1u, record.pps_list.size());
    std::ostringstream os;
    os << record;
    EXPECT_EQ("{profile=Baseline level=30 length_size_minus1=3 width=1280 height=720 sps=[" +
                  std::to_string(record.sps_list[0].size()) + "] pps=[2]}",
              os.str());
}

TEST(RtmpBitReaderTest, ExpGolombCodes) {
    const std::string bytes = Bits("1 010 011 00100 0001000 1");
    BitStream stream(bytes.data(), bytes.size());
    const int32_t expected[] = {0, 1, 2, 3, 7, 0};
    for (int32_t e : expected) {
        int32_t v = -1;
        ASSERT_EQ(0, avc_nalu_read_uev(&stream, &v));
        EXPECT_EQ(e, v);
    }
    const std::string signed_bytes = Bits("010 011 00100 00101");
    BitStream signed_stream(signed_bytes.data(), signed_bytes.size());
    for (int32_t e : {1, -1, 2, -2}) {
        int32_t v = 0;
        ASSERT_EQ(0, avc_nalu_read_sev(&signed_stream, &v));
        EXPECT_EQ(e, v);
    }
    const std::string zeros(5, '\0');
    BitStream too_long(zeros.data(), zeros.size());
    int32_t v = 42;
    EXPECT_EQ(-1, avc_nalu_read_uev(&too_long, &v));
    EXPECT_EQ(42, v);
    BitStream empty(nullptr, 0);
    int8_t bit = 3;
    EXPECT_EQ(-1, avc_nalu_read_bit(&empty, &bit));
    EXPECT_EQ(3, bit);
}

std::vector<std::string> Units(const std::string& bytes, uint32_t length_size_minus1,
                               AVCNaluFormat* format, std::vector<int>* types = nullptr) {
    base::IOBuf data;
    data.append(bytes);
    std::vector<std::string> units;
    for (AVCNaluIterator it(&data, length_size_minus1, format); it; ++it) {
        units.push_back(it->to_string());
        if (types != nullptr) {
            types->push_back(it.nalu_type());
        }
    }
    return units;
}

TEST(AVCNaluIteratorTest, AnnexBAndLengthPrefixedUnits) {
    AVCNaluFormat format = AVC_NALU_FORMAT_UNKNOWN;
    std::vector<int> types;
    EXPECT_EQ((std::vector<std::string>{std::string("\xAA\x00\xBB", 3), "\xCC"}),
              Units(std::string("\x00\x00\x00\x01\xAA\x00\xBB\x00\x00\x01\xCC", 11), 3, &format,
                    &types));
    EXPECT_EQ(AVC_NALU_FORMAT_ANNEXB, format);
    EXPECT_EQ((std::vector<int>{10, 12}), types);

    format = AVC_NALU_FORMAT_UNKNOWN;
    types.clear();
    EXPECT_EQ((std::vector<std::string>{"\x65\x88", "\x41"}),
              Units(std::string("\x00\x00\x00\x02\x65\x88\x00\x00\x00\x01\x41", 11), 3, &format,
                    &types));
    EXPECT_EQ(AVC_NALU_FORMAT_IBMF, format);
    EXPECT_EQ((std::vector<int>{AVC_NALU_IDR, AVC_NALU_NONIDR}), types);

    format = AVC_NALU_FORMAT_IBMF;
    EXPECT_EQ((std::vector<std::string>{"\x65\x88"}),
              Units(std::string("\x00\x02\x65\x88", 4), 1, &format));
}

TEST(AVCNaluIteratorTest, ShortDataEndsWithoutConsuming) {
    AVCNaluFormat format = AVC_NALU_FORMAT_IBMF;
    base::IOBuf data;
    data.append(std::string("\x00\x00\x00\x05\x65", 5));
    AVCNaluIterator it(&data, 3, &format);
    EXPECT_FALSE(it);
    EXPECT_EQ(5u, data.size());

    format = AVC_NALU_FORMAT_UNKNOWN;
    base::IOBuf start_code_only;
    start_code_only.append(std::string("\x00\x00\x01", 3));
    AVCNaluIterator it2(&start_code_only, 3, &format);
    EXPECT_FALSE(it2);
    EXPECT_EQ(AVC_NALU_FORMAT_UNKNOWN, format);
}

TEST(AVCDecoderConfigurationRecordTest, FfmpegFullHdStreamGives1920x1080) {
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    base::FilePath dir;
    ASSERT_TRUE(base::CreateNewTempDirectory("rtmp_avc_test", &dir));
    struct Cleanup {
        base::FilePath dir;
        ~Cleanup() { base::DeleteFile(dir, true); }
    } cleanup{dir};
    const std::string flv = dir.Append("hd.flv").value();
    ASSERT_EQ(0, system(("timeout 60 ffmpeg -hide_banner -loglevel error -f lavfi -i "
                         "testsrc=size=1920x1080:rate=5 -frames:v 1 -c:v libx264 -f flv " +
                         flv + " </dev/null")
                            .c_str()));
    std::string content;
    ASSERT_TRUE(base::ReadFileToString(base::FilePath(flv), &content));
    base::IOBuf buf;
    buf.append(content);
    FlvReader reader(&buf);
    while (true) {
        FlvTagType type;
        ASSERT_TRUE(reader.PeekMessageType(&type).ok()) << "no video tag";
        if (type == FLV_TAG_VIDEO) {
            break;
        }
        if (type == FLV_TAG_AUDIO) {
            RtmpAudioMessage audio;
            ASSERT_TRUE(reader.Read(&audio).ok());
        } else {
            RtmpMetaData metadata;
            std::string name;
            ASSERT_TRUE(reader.Read(&metadata, &name).ok());
        }
    }
    RtmpVideoMessage video;
    ASSERT_TRUE(reader.Read(&video).ok());
    ASSERT_TRUE(video.IsAVCSequenceHeader());
    RtmpAVCMessage avc;
    ASSERT_TRUE(avc.Create(video).ok());
    AVCDecoderConfigurationRecord record;
    base::Status st = record.Create(avc.data);
    ASSERT_TRUE(st.ok()) << st.error_cstr();
    EXPECT_EQ(1920, record.width);
    EXPECT_EQ(1080, record.height);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
