// Media records of RTMP streams: the codec vocabulary of FLV audio and video tags, the generic
// audio, video, metadata and cue-point records that RTMP messages carry, their AAC and AVC
// refinements, and the AAC AudioSpecificConfig. The tag header bytes built and parsed here are
// the same in RTMP messages and in FLV files (zelno-rpc/flv.h).
//
// Records are plain copyable values; their `data` buffers share bytes on copy. Parsers return a
// base::Status (EINVAL for bad data) and never read outside the bytes they are given.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>

#include "base/iobuf.h"
#include "base/status.h"
#include "zelno-rpc/amf.h"

namespace zelno {
namespace rpc {

enum FlvVideoFrameType {
    FLV_VIDEO_FRAME_KEYFRAME = 1,
    FLV_VIDEO_FRAME_INTERFRAME = 2,
    FLV_VIDEO_FRAME_DISPOSABLE_INTERFRAME = 3,
    FLV_VIDEO_FRAME_GENERATED_KEYFRAME = 4,
    FLV_VIDEO_FRAME_INFOFRAME = 5,
};
const char* FlvVideoFrameType2Str(FlvVideoFrameType t);

enum FlvVideoCodec {
    FLV_VIDEO_JPEG = 1,
    FLV_VIDEO_SORENSON_H263 = 2,
    FLV_VIDEO_SCREEN_VIDEO = 3,
    FLV_VIDEO_ON2_VP6 = 4,
    FLV_VIDEO_ON2_VP6_WITH_ALPHA_CHANNEL = 5,
    FLV_VIDEO_SCREEN_VIDEO_V2 = 6,
    FLV_VIDEO_AVC = 7,
    FLV_VIDEO_HEVC = 12,
};
const char* FlvVideoCodec2Str(FlvVideoCodec codec);

enum FlvAudioCodec {
    FLV_AUDIO_LINEAR_PCM_PLATFORM_ENDIAN = 0,
    FLV_AUDIO_ADPCM = 1,
    FLV_AUDIO_MP3 = 2,
    FLV_AUDIO_LINEAR_PCM_LITTLE_ENDIAN = 3,
    FLV_AUDIO_NELLYMOSER_16KHZ_MONO = 4,
    FLV_AUDIO_NELLYMOSER_8KHZ_MONO = 5,
    FLV_AUDIO_NELLYMOSER = 6,
    FLV_AUDIO_G711_ALAW_LOGARITHMIC_PCM = 7,
    FLV_AUDIO_G711_MULAW_LOGARITHMIC_PCM = 8,
    FLV_AUDIO_RESERVED = 9,
    FLV_AUDIO_AAC = 10,
    FLV_AUDIO_SPEEX = 11,
    FLV_AUDIO_MP3_8KHZ = 14,
    FLV_AUDIO_DEVICE_SPECIFIC_SOUND = 15,
};
const char* FlvAudioCodec2Str(FlvAudioCodec codec);

enum FlvSoundRate {
    FLV_SOUND_RATE_5512HZ = 0,
    FLV_SOUND_RATE_11025HZ = 1,
    FLV_SOUND_RATE_22050HZ = 2,
    FLV_SOUND_RATE_44100HZ = 3,
};
const char* FlvSoundRate2Str(FlvSoundRate rate);

enum FlvSoundBits {
    FLV_SOUND_8BIT = 0,
    FLV_SOUND_16BIT = 1,
};
const char* FlvSoundBits2Str(FlvSoundBits bits);

enum FlvSoundType {
    FLV_SOUND_MONO = 0,
    FLV_SOUND_STEREO = 1,
};
const char* FlvSoundType2Str(FlvSoundType type);

enum FlvAACPacketType {
    FLV_AAC_PACKET_SEQUENCE_HEADER = 0,
    FLV_AAC_PACKET_RAW = 1,
};

enum FlvAVCPacketType {
    FLV_AVC_PACKET_SEQUENCE_HEADER = 0,
    FLV_AVC_PACKET_NALU = 1,
    FLV_AVC_PACKET_END_OF_SEQUENCE = 2,
};

// Also the RTMP message types of audio, video and AMF0 data messages.
enum FlvTagType {
    FLV_TAG_AUDIO = 8,
    FLV_TAG_VIDEO = 9,
    FLV_TAG_SCRIPT_DATA = 18,
};

enum AACObjectType {
    AAC_OBJECT_MAIN = 1,
    AAC_OBJECT_LC = 2,
    AAC_OBJECT_SSR = 3,
    AAC_OBJECT_HE = 5,
    AAC_OBJECT_HEV2 = 29,
};

// Capability masks of the connect command.
enum RtmpAudioCodec {
    RTMP_AUDIO_NONE = 0x0001,
    RTMP_AUDIO_ADPCM = 0x0002,
    RTMP_AUDIO_MP3 = 0x0004,
    RTMP_AUDIO_INTEL = 0x0008,
    RTMP_AUDIO_UNUSED = 0x0010,
    RTMP_AUDIO_NELLY8 = 0x0020,
    RTMP_AUDIO_NELLY = 0x0040,
    RTMP_AUDIO_G711A = 0x0080,
    RTMP_AUDIO_G711U = 0x0100,
    RTMP_AUDIO_NELLY16 = 0x0200,
    RTMP_AUDIO_AAC = 0x0400,
    RTMP_AUDIO_SPEEX = 0x0800,
    RTMP_AUDIO_ALL = 0x0FFF,
};

enum RtmpVideoCodec {
    RTMP_VIDEO_UNUSED = 0x01,
    RTMP_VIDEO_JPEG = 0x02,
    RTMP_VIDEO_SORENSON = 0x04,
    RTMP_VIDEO_HOMEBREW = 0x08,
    RTMP_VIDEO_VP6 = 0x10,
    RTMP_VIDEO_VP6ALPHA = 0x20,
    RTMP_VIDEO_HOMEBREWV = 0x40,
    RTMP_VIDEO_H264 = 0x80,
    RTMP_VIDEO_ALL = 0xFF,
};

enum RtmpVideoFunction {
    RTMP_VIDEO_FUNCTION_CLIENT_SEEK = 1,
};

// Timestamps of the records are RTMP message timestamps in milliseconds.

struct RtmpAudioMessage {
    uint32_t timestamp = 0;
    FlvAudioCodec codec = FLV_AUDIO_LINEAR_PCM_PLATFORM_ENDIAN;
    FlvSoundRate rate = FLV_SOUND_RATE_5512HZ;
    FlvSoundBits bits = FLV_SOUND_8BIT;
    FlvSoundType type = FLV_SOUND_MONO;
    base::IOBuf data;  // the payload after the 1-byte audio tag header

    // AAC with a first data byte of 0.
    bool IsAACSequenceHeader() const;
};

struct RtmpVideoMessage {
    uint32_t timestamp = 0;
    FlvVideoFrameType frame_type = FLV_VIDEO_FRAME_KEYFRAME;
    FlvVideoCodec codec = FLV_VIDEO_JPEG;
    base::IOBuf data;  // the payload after the 1-byte video tag header

    // AVC (HEVC) keyframe with a first data byte of 0.
    bool IsAVCSequenceHeader() const;
    bool IsHEVCSequenceHeader() const;
};

struct RtmpAACMessage {
    uint32_t timestamp = 0;
    FlvSoundRate rate = FLV_SOUND_RATE_5512HZ;
    FlvSoundBits bits = FLV_SOUND_8BIT;
    FlvSoundType type = FLV_SOUND_MONO;
    FlvAACPacketType packet_type = FLV_AAC_PACKET_SEQUENCE_HEADER;
    base::IOBuf data;  // raw AAC frame or AudioSpecificConfig, after the 2 header bytes

    // From an audio record of codec AAC; shares its bytes. EINVAL on another codec, an empty
    // payload or a packet type above 1.
    base::Status Create(const RtmpAudioMessage& msg);
};

struct RtmpAVCMessage {
    uint32_t timestamp = 0;
    FlvVideoFrameType frame_type = FLV_VIDEO_FRAME_KEYFRAME;
    FlvAVCPacketType packet_type = FLV_AVC_PACKET_SEQUENCE_HEADER;
    // A signed 24-bit value on the wire (-8388608 to 8388607).
    int32_t composition_time = 0;
    base::IOBuf data;  // NAL units or a decoder configuration record, after the 5 header bytes

    // From a video record of codec AVC; shares its bytes. EINVAL on another codec, fewer than 4
    // data bytes or a packet type above 2.
    base::Status Create(const RtmpVideoMessage& msg);
};

struct RtmpMetaData {
    uint32_t timestamp = 0;
    AMFObject data;
};

struct RtmpCuePoint {
    uint32_t timestamp = 0;
    AMFObject data;
};

// Shared-object messages are not decoded.
struct RtmpSharedObjectMessage {};

// The first two bytes of an MPEG-4 AudioSpecificConfig.
struct AudioSpecificConfig {
    AACObjectType aac_object = (AACObjectType)0;
    uint8_t aac_sample_rate = 0;  // the 4-bit sampling-frequency index, not a rate in Hz
    uint8_t aac_channels = 0;     // the 4-bit channel configuration

    // EINVAL when fewer than 2 bytes are given or the object type is 0 (the fields are stored
    // before that check).
    base::Status Create(const base::IOBuf& buf);
    base::Status Create(const void* data, size_t len);
};

// ---- tag header bytes ----

// Bits 7-4 codec, 3-2 rate, 1 bits, 0 type.
uint8_t MakeAudioTagHeader(FlvAudioCodec codec, FlvSoundRate rate, FlvSoundBits bits,
                           FlvSoundType type);
// Bits 7-4 frame type, 3-0 codec.
uint8_t MakeVideoTagHeader(FlvVideoFrameType frame_type, FlvVideoCodec codec);
// The 2 header bytes of an AAC message (0xA? and the packet type).
void MakeAACTagHeader(const RtmpAACMessage& msg, char out[2]);
// The 5 header bytes of an AVC message: frame type and codec 7, packet type, composition time as
// signed 24-bit big-endian. False, with nothing written, when the composition time does not fit
// in 24 signed bits.
bool MakeAVCTagHeader(const RtmpAVCMessage& msg, char out[5]);
// Decodes one header byte into a record (the inverse of the functions above).
void ParseAudioTagHeader(uint8_t byte, RtmpAudioMessage* msg);
void ParseVideoTagHeader(uint8_t byte, RtmpVideoMessage* msg);

// "AudioMessage{timestamp=... codec=... rate=... bits=... type=... data=...}" and
// "VideoMessage{timestamp=... type=... codec=... data=...}", data shown up to 64 bytes.
std::ostream& operator<<(std::ostream& os, const RtmpAudioMessage& msg);
std::ostream& operator<<(std::ostream& os, const RtmpVideoMessage& msg);

}  // namespace rpc
}  // namespace zelno
