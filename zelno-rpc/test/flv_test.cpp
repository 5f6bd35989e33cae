// Media records and FLV files: tag header bits, the AAC and AVC refinements, AudioSpecificConfig,
// the exact bytes the writer produces, partial reads, and files exchanged with ffmpeg (read back
// what ffmpeg wrote, and have ffprobe accept what we wrote).

#include "zelno-rpc/flv.h"
#include "zelno-rpc/rtmp_media.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/files/file_util.h"
#include "base/files/file_operations.h"
#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "zelno-rpc/test/rtmp_test_bytes.h"

namespace zelno {
namespace rpc {
namespace {

TEST(RtmpMediaTest, TagHeaderBits) {
    RtmpAudioMessage audio;
    ParseAudioTagHeader(0xAF, &audio);
    EXPECT_EQ(FLV_AUDIO_AAC, audio.codec);
    EXPECT_EQ(FLV_SOUND_RATE_44100HZ, audio.rate);
    EXPECT_EQ(FLV_SOUND_16BIT, audio.bits);
    EXPECT_EQ(FLV_SOUND_STEREO, audio.type);
    EXPECT_EQ(0xAF, MakeAudioTagHeader(audio.codec, audio.rate, audio.bits, audio.type));

    RtmpVideoMessage video;
    ParseVideoTagHeader(0x17, &video);
    EXPECT_EQ(FLV_VIDEO_FRAME_KEYFRAME, video.frame_type);
    EXPECT_EQ(FLV_VIDEO_AVC, video.codec);
    EXPECT_FALSE(video.IsAVCSequenceHeader());
    video.data.append(Bytes({0, 1}));
    EXPECT_TRUE(video.IsAVCSequenceHeader());

    RtmpAACMessage aac;
    aac.rate = FLV_SOUND_RATE_44100HZ;
    aac.bits = FLV_SOUND_16BIT;
    aac.type = FLV_SOUND_STEREO;
    aac.packet_type = FLV_AAC_PACKET_RAW;
    char aac_header[2];
    MakeAACTagHeader(aac, aac_header);
    EXPECT_EQ(Bytes({0xAF, 0x01}), std::string(aac_header, 2));

    std::ostringstream os;
    audio.timestamp = 5;
    audio.data.append("ab");
    os << audio;
    EXPECT_EQ("AudioMessage{timestamp=5 codec=AAC rate=44100 bits=16 type=stereo data=ab}",
              os.str());
}

// Composition time is a signed 24-bit number both ways.
TEST(RtmpMediaTest, AVCCompositionTimeIsSigned) {
    const struct {
        std::string data;
        int32_t composition_time;
    } cases[] = {{Bytes({1, 0x00, 0x01, 0x02}), 0x102},
                 {Bytes({1, 0xFF, 0xFF, 0xFF}), -1},
                 {Bytes({1, 0x80, 0x00, 0x00}), -8388608},
                 {Bytes({1, 0x7F, 0xFF, 0xFF}), 8388607}};
    for (const auto& c : cases) {
        RtmpVideoMessage video;
        video.codec = FLV_VIDEO_AVC;
        video.data.append(c.data);
        video.data.append("nal");
        RtmpAVCMessage avc;
        ASSERT_TRUE(avc.Create(video).ok());
        EXPECT_EQ(c.composition_time, avc.composition_time);
        EXPECT_EQ("nal", avc.data.to_string());
        char header[5];
        ASSERT_TRUE(MakeAVCTagHeader(avc, header));
        EXPECT_EQ(Bytes({0x17}) + c.data, std::string(header, 5));
    }
    RtmpAVCMessage too_big;
    char header[5];
    too_big.composition_time = 8388608;
    EXPECT_FALSE(MakeAVCTagHeader(too_big, header));
    too_big.composition_time = -8388609;
    EXPECT_FALSE(MakeAVCTagHeader(too_big, header));
}

TEST(RtmpMediaTest, RefinementsRefuseBadRecords) {
    RtmpAudioMessage audio;
    RtmpAACMessage aac;
    EXPECT_EQ("codec=Linear PCM, platform endian is not AAC", aac.Create(audio).error_str());
    audio.codec = FLV_AUDIO_AAC;
    EXPECT_EQ("Not enough data in AudioMessage", aac.Create(audio).error_str());
    audio.data.append(Bytes({2}));
    EXPECT_EQ("Invalid AAC packet_type=2", aac.Create(audio).error_str());

    RtmpVideoMessage video;
    video.codec = FLV_VIDEO_AVC;
    video.data.append(Bytes({1, 0, 0}));
    RtmpAVCMessage avc;
    EXPECT_EQ(EINVAL, avc.Create(video).error_code());
    video.data.clear();
    video.data.append(Bytes({3, 0, 0, 0}));
    EXPECT_EQ("Invalid AVC packet_type=3", avc.Create(video).error_str());

    AudioSpecificConfig config;
    ASSERT_TRUE(config.Create(Bytes({0x12, 0x10}).data(), 2).ok());
    EXPECT_EQ(AAC_OBJECT_LC, config.aac_object);
    EXPECT_EQ(4, config.aac_sample_rate);
    EXPECT_EQ(2, config.aac_channels);
    base::IOBuf one_byte;
    one_byte.push_back(0x12);
    EXPECT_EQ("data_size=1 is too short", config.Create(one_byte).error_str());
    EXPECT_EQ("Invalid object type", config.Create(Bytes({0x00, 0x10}).data(), 2).error_str());
}

TEST(FlvTest, WriterBytesAndReadBack) {
    base::IOBuf buf;
    FlvWriter writer(&buf);
    RtmpVideoMessage video;
    video.timestamp = 0x01020304;
    video.frame_type = FLV_VIDEO_FRAME_KEYFRAME;
    video.codec = FLV_VIDEO_AVC;
    video.data.append("abc");
    ASSERT_TRUE(writer.Write(video).ok());
    EXPECT_EQ(std::string("FLV") + Bytes({1, 5, 0, 0, 0, 9, 0, 0, 0, 0, 9, 0, 0, 4, 2, 3, 4, 1,
                                          0, 0, 0, 0x17}) +
                  "abc" + Bytes({0, 0, 0, 0x0F}),
              buf.to_string());

    FlvReader reader(&buf);
    FlvTagType type;
    ASSERT_TRUE(reader.PeekMessageType(&type).ok());
    EXPECT_EQ(FLV_TAG_VIDEO, type);
    EXPECT_EQ(19u, buf.size());  // only the file header was consumed
    RtmpAudioMessage wrong;
    EXPECT_EQ("Fail to parse RtmpAudioMessage", reader.Read(&wrong).error_str());
    RtmpVideoMessage back;
    ASSERT_TRUE(reader.Read(&back).ok());
    EXPECT_EQ(0x01020304u, back.timestamp);
    EXPECT_EQ(FLV_VIDEO_FRAME_KEYFRAME, back.frame_type);
    EXPECT_EQ(FLV_VIDEO_AVC, back.codec);
    EXPECT_EQ("abc", back.data.to_string());
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(EAGAIN, reader.PeekMessageType(&type).error_code());
}

TEST(FlvTest, PartialTagsWaitForTheirBytes) {
    base::IOBuf whole;
    FlvWriter writer(&whole);
    RtmpAudioMessage audio;
    audio.data.append(std::string(99, 'a'));
    ASSERT_TRUE(writer.Write(audio).ok());

    base::IOBuf buf;
    whole.cutn(&buf, 13 + 11 + 50);
    FlvReader reader(&buf);
    ASSERT_TRUE(reader.PeekMessageType(nullptr).ok());
    RtmpAudioMessage back;
    base::Status st = reader.Read(&back);
    EXPECT_EQ(EAGAIN, st.error_code());
    EXPECT_EQ("Fail to read, not enough data", st.error_str());
    EXPECT_EQ(61u, buf.size());
    buf.append(whole);
    ASSERT_TRUE(reader.Read(&back).ok());
    EXPECT_EQ(std::string(99, 'a'), back.data.to_string());

    base::IOBuf bad;
    bad.append("FLX" + std::string(10, '\0'));
    FlvReader bad_reader(&bad);
    EXPECT_EQ("Fail to parse FLV header", bad_reader.PeekMessageType(nullptr).error_str());

    // An audio tag whose DataSize leaves no room for the tag header.
    base::IOBuf empty_tag;
    empty_tag.append(std::string("FLV") + Bytes({1, 5, 0, 0, 0, 9, 0, 0, 0, 0}) +
                     Bytes({8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11}));
    FlvReader empty_reader(&empty_tag);
    ASSERT_TRUE(empty_reader.PeekMessageType(nullptr).ok());
    EXPECT_EQ(EINVAL, empty_reader.Read(&back).error_code());
    EXPECT_TRUE(empty_tag.empty());
}

TEST(FlvTest, ScriptData) {
    base::IOBuf buf;
    FlvWriter writer(&buf);
    RtmpMetaData meta;
    meta.timestamp = 7;
    meta.data.SetNumber("width", 160);
    meta.data.SetString("encoder", "ours");
    ASSERT_TRUE(writer.Write(meta).ok());
    RtmpCuePoint cue;
    cue.data.SetString("name", "c");
    ASSERT_TRUE(writer.Write(cue).ok());

    FlvReader reader(&buf);
    FlvTagType type;
    ASSERT_TRUE(reader.PeekMessageType(&type).ok());
    EXPECT_EQ(FLV_TAG_SCRIPT_DATA, type);
    RtmpMetaData back;
    std::string name;
    ASSERT_TRUE(reader.Read(&back, &name).ok());
    EXPECT_EQ("onMetaData", name);
    EXPECT_EQ(7u, back.timestamp);
    EXPECT_EQ(160, back.data.Find("width")->AsNumber());
    ASSERT_TRUE(reader.PeekMessageType(&type).ok());
    RtmpMetaData cue_back;
    EXPECT_EQ("Fail to read AMF object", reader.Read(&cue_back, &name).error_str());
    EXPECT_EQ("@setDataFrame", name);
    EXPECT_TRUE(buf.empty());
}

TEST(FlvTest, OversizedTagIsRefused) {
    base::IOBuf buf;
    FlvWriter writer(&buf);
    RtmpVideoMessage video;
    video.data.resize(0xFFFFFF);  // with the tag header byte one more than fits
    EXPECT_EQ(EINVAL, writer.Write(video).error_code());
    EXPECT_TRUE(buf.empty());
    video.data.pop_back(1);
    EXPECT_TRUE(writer.Write(video).ok());
}

// ---- files exchanged with ffmpeg ----

class FlvFfmpegTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") !=
            0) {
            GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
        }
        ASSERT_TRUE(base::CreateNewTempDirectory("flv_test", &_dir));
    }

    void TearDown() override {
        if (!_dir.empty()) {
            base::DeleteFile(_dir, true);
        }
    }

    std::string PathOf(const char* name) const { return _dir.Append(name).value(); }

    // Runs a shell command, bounded in time; its standard output, or "" with *ok false.
    static std::string Run(const std::string& command, bool* ok) {
        std::string output;
        FILE* pipe = popen(("timeout 60 " + command).c_str(), "r");
        if (pipe == nullptr) {
            *ok = false;
            return output;
        }
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            output.append(chunk, n);
        }
        *ok = pclose(pipe) == 0;
        return output;
    }

    static bool ReadFile(const std::string& path, base::IOBuf* buf) {
        std::string content;
        if (!base::ReadFileToString(base::FilePath(path), &content)) {
            return false;
        }
        buf->append(content);
        return true;
    }

    base::FilePath _dir;
};

TEST_F(FlvFfmpegTest, ReadsWhatFfmpegWritesAndFfprobeAcceptsWhatWeWrite) {
    const std::string source = PathOf("testsrc.flv");
    bool ok = false;
    Run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 "
        "-c:v libx264 -f flv " + source + " </dev/null",
        &ok);
    ASSERT_TRUE(ok) << "ffmpeg failed to make the test file";

    base::IOBuf input;
    ASSERT_TRUE(ReadFile(source, &input));
    FlvReader reader(&input);
    base::IOBuf output;
    FlvWriter writer(&output);
    int metadata_tags = 0;
    int video_tags = 0;
    int sequence_headers = 0;
    uint32_t last_timestamp = 0;
    while (true) {
        FlvTagType type;
        base::Status st = reader.PeekMessageType(&type);
        if (st.error_code() == EAGAIN) {
            break;
        }
        ASSERT_TRUE(st.ok()) << st.error_str();
        if (type == FLV_TAG_SCRIPT_DATA) {
            RtmpMetaData meta;
            std::string name;
            ASSERT_TRUE(reader.Read(&meta, &name).ok());
            EXPECT_EQ("onMetaData", name);
            const AMFField* width = meta.data.Find("width");
            ASSERT_NE(nullptr, width);
            EXPECT_EQ(160, width->AsNumber());
            ASSERT_TRUE(writer.Write(meta).ok());
            ++metadata_tags;
        } else {
            ASSERT_EQ(FLV_TAG_VIDEO, type);
            RtmpVideoMessage video;
            ASSERT_TRUE(reader.Read(&video).ok());
            EXPECT_EQ(FLV_VIDEO_AVC, video.codec);
            RtmpAVCMessage avc;
            ASSERT_TRUE(avc.Create(video).ok());
            if (video.IsAVCSequenceHeader()) {
                ++sequence_headers;
                EXPECT_EQ(FLV_AVC_PACKET_SEQUENCE_HEADER, avc.packet_type);
            } else if (avc.packet_type == FLV_AVC_PACKET_NALU) {
                ++video_tags;
                EXPECT_GE(video.timestamp, last_timestamp);
                last_timestamp = video.timestamp;
            }
            ASSERT_TRUE(writer.Write(video).ok());
        }
    }
    EXPECT_TRUE(input.empty());
    EXPECT_EQ(1, metadata_tags);
    EXPECT_EQ(1, sequence_headers);
    EXPECT_EQ(10, video_tags);

    const std::string copy = PathOf("copy.flv");
    ASSERT_TRUE(base::WriteFile(base::FilePath(copy), output.to_string().data(),
                                (int)output.size()) == (int)output.size());
    const std::string probed = Run(
        "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,"
        "nb_read_frames -of default=noprint_wrappers=1 " + copy,
        &ok);
    ASSERT_TRUE(ok) << probed;
    EXPECT_NE(std::string::npos, probed.find("codec_name=h264")) << probed;
    EXPECT_NE(std::string::npos, probed.find("width=160")) << probed;
    EXPECT_NE(std::string::npos, probed.find("nb_read_frames=10")) << probed;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
