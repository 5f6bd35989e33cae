#include "zelno-rpc/rtmp_media.h"

#include <errno.h>

namespace zelno {
namespace rpc {

const char* FlvVideoFrameType2Str(FlvVideoFrameType t) {
    switch (t) {
    case FLV_VIDEO_FRAME_KEYFRAME: return "keyframe";
    case FLV_VIDEO_FRAME_INTERFRAME: return "interframe";
    case FLV_VIDEO_FRAME_DISPOSABLE_INTERFRAME: return "disposable interframe";
    case FLV_VIDEO_FRAME_GENERATED_KEYFRAME: return "generated keyframe";
    case FLV_VIDEO_FRAME_INFOFRAME: return "info/command frame";
    }
    return "Unknown FlvVideoFrameType";
}

const char* FlvVideoCodec2Str(FlvVideoCodec codec) {
    switch (codec) {
    case FLV_VIDEO_JPEG: return "JPEG";
    case FLV_VIDEO_SORENSON_H263: return "Sorenson H.263";
    case FLV_VIDEO_SCREEN_VIDEO: return "Screen video";
    case FLV_VIDEO_ON2_VP6: return "On2 VP6";
    case FLV_VIDEO_ON2_VP6_WITH_ALPHA_CHANNEL: return "On2 VP6 with alpha channel";
    case FLV_VIDEO_SCREEN_VIDEO_V2: return "Screen video version 2";
    case FLV_VIDEO_AVC: return "AVC";
    case FLV_VIDEO_HEVC: return "H.265";
    }
    return "Unknown FlvVideoCodec";
}

const char* FlvAudioCodec2Str(FlvAudioCodec codec) {
    switch (codec) {
    case FLV_AUDIO_LINEAR_PCM_PLATFORM_ENDIAN: return "Linear PCM, platform endian";
    case FLV_AUDIO_ADPCM: return "ADPCM";
    case FLV_AUDIO_MP3: return "MP3";
    case FLV_AUDIO_LINEAR_PCM_LITTLE_ENDIAN: return "Linear PCM, little endian";
    case FLV_AUDIO_NELLYMOSER_16KHZ_MONO: return "Nellymoser 16-kHz mono";
    case FLV_AUDIO_NELLYMOSER_8KHZ_MONO: return "Nellymoser 8-kHz mono";
    case FLV_AUDIO_NELLYMOSER: return "Nellymoser";
    case FLV_AUDIO_G711_ALAW_LOGARITHMIC_PCM: return "G.711 A-law logarithmic PCM";
    case FLV_AUDIO_G711_MULAW_LOGARITHMIC_PCM: return "G.711 mu-law logarithmic PCM";
    case FLV_AUDIO_RESERVED: return "reserved";
    case FLV_AUDIO_AAC: return "AAC";
    case FLV_AUDIO_SPEEX: return "Speex";
    case FLV_AUDIO_MP3_8KHZ: return "MP3 8-Khz";
    case FLV_AUDIO_DEVICE_SPECIFIC_SOUND: return "Device-specific sound";
    }
    return "Unknown FlvAudioCodec";
}

const char* FlvSoundRate2Str(FlvSoundRate rate) {
    switch (rate) {
    case FLV_SOUND_RATE_5512HZ: return "5512";
    case FLV_SOUND_RATE_11025HZ: return "11025";
    case FLV_SOUND_RATE_22050HZ: return "22050";
    case FLV_SOUND_RATE_44100HZ: return "44100";
    }
    return "Unknown FlvSoundRate";
}

const char* FlvSoundBits2Str(FlvSoundBits bits) {
    switch (bits) {
    case FLV_SOUND_8BIT: return "8";
    case FLV_SOUND_16BIT: return "16";
    }
    return "Unknown FlvSoundBits";
}

const char* FlvSoundType2Str(FlvSoundType type) {
    switch (type) {
    case FLV_SOUND_MONO: return "mono";
    case FLV_SOUND_STEREO: return "stereo";
    }
    return "Unknown FlvSoundType";
}

namespace {

bool FirstByteIsZero(const base::IOBuf& data) {
    const void* first = data.fetch1();
    return first != nullptr && *(const char*)first == 0;
}

}  // namespace

bool RtmpAudioMessage::IsAACSequenceHeader() const {
    return codec == FLV_AUDIO_AAC && FirstByteIsZero(data);
}

bool RtmpVideoMessage::IsAVCSequenceHeader() const {
    return codec == FLV_VIDEO_AVC && frame_type == FLV_VIDEO_FRAME_KEYFRAME &&
           FirstByteIsZero(data);
}

bool RtmpVideoMessage::IsHEVCSequenceHeader() const {
    return codec == FLV_VIDEO_HEVC && frame_type == FLV_VIDEO_FRAME_KEYFRAME &&
           FirstByteIsZero(data);
}

base::Status RtmpAACMessage::Create(const RtmpAudioMessage& msg) {
    if (msg.codec != FLV_AUDIO_AAC) {
        return base::Status(EINVAL, "codec=%s is not AAC", FlvAudioCodec2Str(msg.codec));
    }
    const void* first = msg.data.fetch1();
    if (first == nullptr) {
        return base::Status(EINVAL, "Not enough data in AudioMessage");
    }
    const uint8_t packet = *(const uint8_t*)first;
    if (packet > FLV_AAC_PACKET_RAW) {
        return base::Status(EINVAL, "Invalid AAC packet_type=%d", (int)packet);
    }
    timestamp = msg.timestamp;
    rate = msg.rate;
    bits = msg.bits;
    type = msg.type;
    packet_type = (FlvAACPacketType)packet;
    data.clear();
    msg.data.append_to(&data, (size_t)-1, 1);
    return base::Status::OK();
}

base::Status RtmpAVCMessage::Create(const RtmpVideoMessage& msg) {
    if (msg.codec != FLV_VIDEO_AVC) {
        return base::Status(EINVAL, "codec=%s is not AVC", FlvVideoCodec2Str(msg.codec));
    }
    uint8_t header[4];
    if (msg.data.copy_to(header, sizeof(header)) != sizeof(header)) {
        return base::Status(EINVAL, "Not enough data in VideoMessage");
    }
    if (header[0] > FLV_AVC_PACKET_END_OF_SEQUENCE) {
        return base::Status(EINVAL, "Invalid AVC packet_type=%d", (int)header[0]);
    }
    timestamp = msg.timestamp;
    frame_type = msg.frame_type;
    packet_type = (FlvAVCPacketType)header[0];
    // Composition time is signed: B-frames make it negative relative to the decode time.
    const uint32_t raw = ((uint32_t)header[1] << 16) | ((uint32_t)header[2] << 8) | header[3];
    composition_time = (int32_t)(raw << 8) >> 8;
    data.clear();
    msg.data.append_to(&data, (size_t)-1, 4);
    return base::Status::OK();
}

base::Status AudioSpecificConfig::Create(const base::IOBuf& buf) {
    uint8_t bytes[2];
    if (buf.size() < 2) {
        return base::Status(EINVAL, "data_size=%lu is too short", (unsigned long)buf.size());
    }
    buf.copy_to(bytes, 2);
    return Create(bytes, 2);
}

base::Status AudioSpecificConfig::Create(const void* data, size_t len) {
    if (len < 2) {
        return base::Status(EINVAL, "data_size=%lu is too short", (unsigned long)len);
    }
    const uint8_t b0 = ((const uint8_t*)data)[0];
    const uint8_t b1 = ((const uint8_t*)data)[1];
    aac_object = (AACObjectType)(b0 >> 3);
    aac_sample_rate = (uint8_t)(((b0 & 0x07) << 1) | (b1 >> 7));
    aac_channels = (uint8_t)((b1 >> 3) & 0x0F);
    if (aac_object == 0) {
        return base::Status(EINVAL, "Invalid object type");
    }
    return base::Status::OK();
}

uint8_t MakeAudioTagHeader(FlvAudioCodec codec, FlvSoundRate rate, FlvSoundBits bits,
                           FlvSoundType type) {
    return (uint8_t)((codec << 4) | ((rate << 2) & 0x0C) | ((bits << 1) & 0x02) | (type & 0x01));
}

uint8_t MakeVideoTagHeader(FlvVideoFrameType frame_type, FlvVideoCodec codec) {
    return (uint8_t)((frame_type << 4) | (codec & 0x0F));
}

void MakeAACTagHeader(const RtmpAACMessage& msg, char out[2]) {
    out[0] = (char)MakeAudioTagHeader(FLV_AUDIO_AAC, msg.rate, msg.bits, msg.type);
    out[1] = (char)msg.packet_type;
}

bool MakeAVCTagHeader(const RtmpAVCMessage& msg, char out[5]) {
    if (msg.composition_time < -(1 << 23) || msg.composition_time >= (1 << 23)) {
        return false;
    }
    const uint32_t raw = (uint32_t)msg.composition_time & 0xFFFFFF;
    out[0] = (char)MakeVideoTagHeader(msg.frame_type, FLV_VIDEO_AVC);
    out[1] = (char)msg.packet_type;
    out[2] = (char)(raw >> 16);
    out[3] = (char)(raw >> 8);
    out[4] = (char)raw;
    return true;
}

void ParseAudioTagHeader(uint8_t byte, RtmpAudioMessage* msg) {
    msg->codec = (FlvAudioCodec)(byte >> 4);
    msg->rate = (FlvSoundRate)((byte >> 2) & 0x03);
    msg->bits = (FlvSoundBits)((byte >> 1) & 0x01);
    msg->type = (FlvSoundType)(byte & 0x01);
}

void ParseVideoTagHeader(uint8_t byte, RtmpVideoMessage* msg) {
    msg->frame_type = (FlvVideoFrameType)(byte >> 4);
    msg->codec = (FlvVideoCodec)(byte & 0x0F);
}

std::ostream& operator<<(std::ostream& os, const RtmpAudioMessage& msg) {
    return os << "AudioMessage{timestamp=" << msg.timestamp
              << " codec=" << FlvAudioCodec2Str(msg.codec)
              << " rate=" << FlvSoundRate2Str(msg.rate) << " bits=" << FlvSoundBits2Str(msg.bits)
              << " type=" << FlvSoundType2Str(msg.type)
              << " data=" << base::PrintedAsBinary(msg.data, 64) << '}';
}

std::ostream& operator<<(std::ostream& os, const RtmpVideoMessage& msg) {
    return os << "VideoMessage{timestamp=" << msg.timestamp
              << " type=" << FlvVideoFrameType2Str(msg.frame_type)
              << " codec=" << FlvVideoCodec2Str(msg.codec)
              << " data=" << base::PrintedAsBinary(msg.data, 64) << '}';
}

}  // namespace rpc
}  // namespace zelno
