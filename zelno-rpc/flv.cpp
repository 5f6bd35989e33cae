#include "zelno-rpc/flv.h"

#include <errno.h>

#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/amf_io.h"

namespace zelno {
namespace rpc {

namespace {

const size_t FLV_FILE_HEADER_SIZE = 13;  // the 9-byte header and PreviousTagSize0
const size_t FLV_TAG_HEADER_SIZE = 11;
const size_t FLV_PREVIOUS_TAG_SIZE = 4;
const uint32_t FLV_MAX_DATA_SIZE = 0xFFFFFF;

const char FLV_FILE_HEADER[FLV_FILE_HEADER_SIZE] = {'F', 'L', 'V', 0x01, 0x05, 0x00, 0x00,
                                                   0x00, 0x09, 0x00, 0x00, 0x00, 0x00};

void Put24(uint32_t v, char* p) {
    p[0] = (char)(v >> 16);
    p[1] = (char)(v >> 8);
    p[2] = (char)v;
}

void Put32(uint32_t v, char* p) {
    p[0] = (char)(v >> 24);
    Put24(v, p + 1);
}

uint32_t Get24(const unsigned char* p) {
    return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}

base::Status NotEnoughData() { return base::Status(EAGAIN, "Fail to read, not enough data"); }

}  // namespace

base::Status FlvWriter::WriteTag(FlvTagType type, uint32_t timestamp, const void* head,
                                 size_t head_size, const base::IOBuf& body) {
    const size_t data_size = head_size + body.size();
    if (data_size > FLV_MAX_DATA_SIZE) {
        return base::Status(EINVAL, "tag data of %lu bytes exceeds the FLV limit of %u",
                            (unsigned long)data_size, FLV_MAX_DATA_SIZE);
    }
    base::IOBuf tag;
    if (!_write_header) {
        tag.append(FLV_FILE_HEADER, sizeof(FLV_FILE_HEADER));
    }
    char header[FLV_TAG_HEADER_SIZE];
    header[0] = (char)type;
    Put24((uint32_t)data_size, header + 1);
    Put24(timestamp & 0xFFFFFF, header + 4);
    header[7] = (char)(timestamp >> 24);
    Put24(0, header + 8);
    tag.append(header, sizeof(header));
    if (head_size != 0) {
        tag.append(head, head_size);
    }
    tag.append(body);
    char previous[FLV_PREVIOUS_TAG_SIZE];
    Put32((uint32_t)(FLV_TAG_HEADER_SIZE + data_size), previous);
    tag.append(previous, sizeof(previous));
    _buf->append(tag.movable());
    _write_header = true;
    return base::Status::OK();
}

base::Status FlvWriter::Write(const RtmpVideoMessage& msg) {
    const char head = (char)MakeVideoTagHeader(msg.frame_type, msg.codec);
    return WriteTag(FLV_TAG_VIDEO, msg.timestamp, &head, 1, msg.data);
}

base::Status FlvWriter::Write(const RtmpAudioMessage& msg) {
    const char head = (char)MakeAudioTagHeader(msg.codec, msg.rate, msg.bits, msg.type);
    return WriteTag(FLV_TAG_AUDIO, msg.timestamp, &head, 1, msg.data);
}

base::Status FlvWriter::WriteScriptData(const base::IOBuf& payload, uint32_t timestamp) {
    return WriteTag(FLV_TAG_SCRIPT_DATA, timestamp, nullptr, 0, payload);
}

base::Status FlvWriter::Write(const RtmpMetaData& msg) {
    base::IOBuf payload;
    {
        base::IOBufAsZeroCopyOutputStream zc_stream(&payload);
        AMFOutputStream stream(&zc_stream);
        WriteAMFString("onMetaData", &stream);
        WriteAMFObject(msg.data, &stream);
        if (!stream.good()) {
            return base::Status(EINVAL, "Fail to serialize metadata");
        }
    }
    return WriteScriptData(payload, msg.timestamp);
}

base::Status FlvWriter::Write(const RtmpCuePoint& msg) {
    base::IOBuf payload;
    {
        base::IOBufAsZeroCopyOutputStream zc_stream(&payload);
        AMFOutputStream stream(&zc_stream);
        WriteAMFString("@setDataFrame", &stream);
        WriteAMFString("onCuePoint", &stream);
        WriteAMFObject(msg.data, &stream);
        if (!stream.good()) {
            return base::Status(EINVAL, "Fail to serialize cuepoint");
        }
    }
    return WriteScriptData(payload, msg.timestamp);
}

base::Status FlvReader::ReadHeader() {
    char header[FLV_FILE_HEADER_SIZE];
    if (_buf->copy_to(header, sizeof(header)) != sizeof(header)) {
        return NotEnoughData();
    }
    if (header[0] != 'F' || header[1] != 'L' || header[2] != 'V') {
        LOG(ERROR) << "Fail to parse FLV header";
        return base::Status(EINVAL, "Fail to parse FLV header");
    }
    _buf->pop_front(sizeof(header));
    _read_header = true;
    return base::Status::OK();
}

base::Status FlvReader::PeekMessageType(FlvTagType* type) {
    if (!_read_header) {
        base::Status st = ReadHeader();
        if (!st.ok()) {
            return st;
        }
    }
    const void* first = _buf->fetch1();
    if (first == nullptr) {
        return NotEnoughData();
    }
    const uint8_t byte = *(const uint8_t*)first;
    if (byte != FLV_TAG_AUDIO && byte != FLV_TAG_VIDEO && byte != FLV_TAG_SCRIPT_DATA) {
        return base::Status(EINVAL, "Fail to parse FLV tag");
    }
    if (type != nullptr) {
        *type = (FlvTagType)byte;
    }
    return base::Status::OK();
}

base::Status FlvReader::CheckTag(FlvTagType expected, const char* error, uint32_t* data_size,
                                 uint32_t* timestamp) {
    unsigned char header[FLV_TAG_HEADER_SIZE];
    if (_buf->copy_to(header, sizeof(header)) != sizeof(header)) {
        return NotEnoughData();
    }
    if (header[0] != expected) {
        return base::Status(EINVAL, "%s", error);
    }
    *data_size = Get24(header + 1);
    *timestamp = Get24(header + 4) | ((uint32_t)header[7] << 24);
    if (_buf->size() < FLV_TAG_HEADER_SIZE + *data_size + FLV_PREVIOUS_TAG_SIZE) {
        return NotEnoughData();
    }
    return base::Status::OK();
}

base::Status FlvReader::ReadMediaTag(FlvTagType type, const char* error, uint8_t* tag_header,
                                     base::IOBuf* data, uint32_t* timestamp) {
    uint32_t data_size = 0;
    uint32_t tag_timestamp = 0;
    base::Status st = CheckTag(type, error, &data_size, &tag_timestamp);
    if (!st.ok()) {
        return st;
    }
    _buf->pop_front(FLV_TAG_HEADER_SIZE);
    if (data_size == 0) {
        _buf->pop_front(FLV_PREVIOUS_TAG_SIZE);
        return base::Status(EINVAL, "%s: the tag has no room for its tag header", error);
    }
    char head = 0;
    _buf->cut1(&head);
    *tag_header = (uint8_t)head;
    data->clear();
    _buf->cutn(data, data_size - 1);
    _buf->pop_front(FLV_PREVIOUS_TAG_SIZE);
    *timestamp = tag_timestamp;
    return base::Status::OK();
}

base::Status FlvReader::Read(RtmpVideoMessage* msg) {
    uint8_t head = 0;
    base::Status st = ReadMediaTag(FLV_TAG_VIDEO, "Fail to parse RtmpVideoMessage", &head,
                                   &msg->data, &msg->timestamp);
    if (st.ok()) {
        ParseVideoTagHeader(head, msg);
    }
    return st;
}

base::Status FlvReader::Read(RtmpAudioMessage* msg) {
    uint8_t head = 0;
    base::Status st = ReadMediaTag(FLV_TAG_AUDIO, "Fail to parse RtmpAudioMessage", &head,
                                   &msg->data, &msg->timestamp);
    if (st.ok()) {
        ParseAudioTagHeader(head, msg);
    }
    return st;
}

base::Status FlvReader::Read(RtmpMetaData* msg, std::string* name) {
    uint32_t data_size = 0;
    uint32_t timestamp = 0;
    base::Status st = CheckTag(FLV_TAG_SCRIPT_DATA, "Fail to parse RtmpScriptMessage",
                               &data_size, &timestamp);
    if (!st.ok()) {
        return st;
    }
    _buf->pop_front(FLV_TAG_HEADER_SIZE);
    base::IOBuf payload;
    _buf->cutn(&payload, data_size);
    _buf->pop_front(FLV_PREVIOUS_TAG_SIZE);

    base::IOBufAsZeroCopyInputStream zc_stream(payload);
    AMFInputStream stream(&zc_stream);
    if (!ReadAMFString(name, &stream)) {
        return base::Status(EINVAL, "Fail to read AMF string");
    }
    if (!ReadAMFObject(&msg->data, &stream)) {
        return base::Status(EINVAL, "Fail to read AMF object");
    }
    msg->timestamp = timestamp;
    return base::Status::OK();
}

}  // namespace rpc
}  // namespace zelno
