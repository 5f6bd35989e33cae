// FLV files over a byte buffer: FlvWriter appends tags (with the file header before the first),
// FlvReader takes them off the front. The caller owns the buffer, which must outlive the reader or
// writer; one thread at a time uses either.
//
// Results: OK; EINVAL for bad data or a record that cannot be written; EAGAIN "Fail to read, not
// enough data" when a whole tag has not arrived yet, in which case nothing is consumed and the
// same call can be repeated once more bytes are appended.

#pragma once

#include <stdint.h>

#include <string>

#include "base/iobuf.h"
#include "base/status.h"
#include "zelno-rpc/rtmp_media.h"

namespace zelno {
namespace rpc {

class FlvWriter {
public:
    explicit FlvWriter(base::IOBuf* buf) : _write_header(false), _buf(buf) {}

    // Each appends one tag carrying the record. Audio and video records go in with their 1-byte
    // tag header followed by `data` as it is (AAC and AVC payloads already hold their extra
    // header bytes). Metadata is written as "onMetaData" and the object; a cue point as
    // "@setDataFrame", "onCuePoint" and the object. A record whose tag would exceed 0xFFFFFF data
    // bytes, or whose object cannot be encoded, is refused with EINVAL and nothing is appended.
    base::Status Write(const RtmpVideoMessage& msg);
    base::Status Write(const RtmpAudioMessage& msg);
    base::Status Write(const RtmpMetaData& msg);
    base::Status Write(const RtmpCuePoint& msg);

private:
    base::Status WriteTag(FlvTagType type, uint32_t timestamp, const void* head, size_t head_size,
                          const base::IOBuf& body);
    base::Status WriteScriptData(const base::IOBuf& payload, uint32_t timestamp);

    bool _write_header;
    base::IOBuf* _buf;
};

class FlvReader {
public:
    explicit FlvReader(base::IOBuf* buf) : _read_header(false), _buf(buf) {}

    // Call before each tag: the type of the next tag, consuming nothing of it (the first call
    // also consumes the 13-byte file header). EINVAL for a bad header or an unknown tag type.
    // `type` may be null.
    base::Status PeekMessageType(FlvTagType* type);
    // Take the next tag, which must be of the matching type (else EINVAL, nothing consumed). An
    // audio or video tag without room for its 1-byte tag header is consumed and refused with
    // EINVAL.
    base::Status Read(RtmpVideoMessage* msg);
    base::Status Read(RtmpAudioMessage* msg);
    // A script-data tag: the name (e.g. "onMetaData") and an object, ECMA array or null. The tag
    // is consumed before decoding, so a tag that fails to decode is gone.
    base::Status Read(RtmpMetaData* msg, std::string* name);

private:
    base::Status ReadHeader();
    // Checks the tag at the front: its type and that all of it has arrived. Fills the data size
    // and the timestamp.
    base::Status CheckTag(FlvTagType expected, const char* error, uint32_t* data_size,
                          uint32_t* timestamp);
    // Takes an audio or video tag: its 1-byte tag header, the data after it and the timestamp.
    base::Status ReadMediaTag(FlvTagType type, const char* error, uint8_t* tag_header,
                              base::IOBuf* data, uint32_t* timestamp);

    bool _read_header;
    base::IOBuf* _buf;
};

}  // namespace rpc
}  // namespace zelno
