// H.264 payloads of AVC video messages for user code: the AVC decoder configuration record of a
// sequence header (profile, level, NAL length size, SPS and PPS units, and the picture size read
// from the SPS), and iteration over the NAL units of a payload in Annex B (start codes) or
// length-prefixed form, with detection of the form. Nothing in the protocol layer uses it.
//
// Parsers return base::Status (EINVAL with a fixed text) and never read outside the given bytes.
// Values belong to one thread at a time.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/iobuf.h"
#include "base/status.h"
#include "base/strings/string_piece.h"

namespace zelno {
namespace rpc {

enum AVCProfile {
    AVC_PROFILE_BASELINE = 66,
    AVC_PROFILE_CONSTRAINED_BASELINE = 578,
    AVC_PROFILE_MAIN = 77,
    AVC_PROFILE_EXTENDED = 88,
    AVC_PROFILE_HIGH = 100,
    AVC_PROFILE_HIGH10 = 110,
    AVC_PROFILE_HIGH10_INTRA = 2158,
    AVC_PROFILE_HIGH422 = 122,
    AVC_PROFILE_HIGH422_INTRA = 2170,
    AVC_PROFILE_HIGH444 = 144,
    AVC_PROFILE_HIGH444_PREDICTIVE = 244,
    AVC_PROFILE_HIGH444_INTRA = 2192,
};
// "Baseline", "Main", ...; "Unknown" for other values.
const char* AVCProfile2Str(AVCProfile profile);

enum AVCLevel {
    AVC_LEVEL_1 = 10,
    AVC_LEVEL_11 = 11,
    AVC_LEVEL_12 = 12,
    AVC_LEVEL_13 = 13,
    AVC_LEVEL_2 = 20,
    AVC_LEVEL_21 = 21,
    AVC_LEVEL_22 = 22,
    AVC_LEVEL_3 = 30,
    AVC_LEVEL_31 = 31,
    AVC_LEVEL_32 = 32,
    AVC_LEVEL_4 = 40,
    AVC_LEVEL_41 = 41,
    AVC_LEVEL_5 = 50,
    AVC_LEVEL_51 = 51,
};

enum AVCNaluType {
    AVC_NALU_EMPTY = 0,
    AVC_NALU_NONIDR = 1,
    AVC_NALU_DATAPARTITIONA = 2,
    AVC_NALU_DATAPARTITIONB = 3,
    AVC_NALU_DATAPARTITIONC = 4,
    AVC_NALU_IDR = 5,
    AVC_NALU_SEI = 6,
    AVC_NALU_SPS = 7,
    AVC_NALU_PPS = 8,
    AVC_NALU_ACCESSUNITDELIMITER = 9,
    AVC_NALU_EOSEQUENCE = 10,
    AVC_NALU_EOSTREAM = 11,
    AVC_NALU_FILTERDATA = 12,
    AVC_NALU_SPSEXT = 13,
    AVC_NALU_PREFIXNALU = 14,
    AVC_NALU_SUBSETSPS = 15,
    AVC_NALU_LAYERWITHOUTPARTITION = 19,
    AVC_NALU_CODEDSLICEEXT = 20,
};

enum AVCNaluFormat {
    AVC_NALU_FORMAT_UNKNOWN = 0,
    AVC_NALU_FORMAT_ANNEXB = 1,
    AVC_NALU_FORMAT_IBMF = 2,
};

// What a player needs of an AVC decoder configuration record.
struct AVCDecoderConfigurationRecord {
    int width = 0;   // pixels, after cropping, of the last SPS parsed
    int height = 0;  // pixels, after cropping; field-coded streams count both fields
    AVCProfile avc_profile = (AVCProfile)0;
    AVCLevel avc_level = (AVCLevel)0;
    int8_t length_size_minus1 = -1;  // 0, 1 or 3
    std::vector<std::string> sps_list;  // whole NAL units, header byte included
    std::vector<std::string> pps_list;

    // A failure leaves the record as far as it was filled.
    base::Status Create(const base::IOBuf& buf);
    base::Status Create(const void* data, size_t len);

private:
    base::Status ParseSPS(const base::StringPiece& sps, size_t sps_length);
};

// "{profile=High level=31 length_size_minus1=3 width=1280 height=720 sps=[25] pps=[4]}".
std::ostream& operator<<(std::ostream& os, const AVCDecoderConfigurationRecord& record);

// Walks the NAL units of a payload, consuming it. A fresh iterator stands on the first unit.
// With *format AVC_NALU_FORMAT_UNKNOWN the form is detected on the first unit and written back,
// so the caller can pass it for the next payloads of the stream. The buffer and the format
// variable are the caller's and must outlive the iterator.
class AVCNaluIterator {
public:
    // length_size_minus1: 0, 1 or 3 (the record's), used by the length-prefixed form.
    AVCNaluIterator(base::IOBuf* data, uint32_t length_size_minus1, AVCNaluFormat* format);
    AVCNaluIterator(const AVCNaluIterator&) = delete;
    AVCNaluIterator& operator=(const AVCNaluIterator&) = delete;

    void operator++();
    // Non-null while a unit is available.
    operator void*() const { return _data; }
    base::IOBuf& operator*() { return _cur_nalu; }
    base::IOBuf* operator->() { return &_cur_nalu; }
    AVCNaluType nalu_type() const { return _nalu_type; }

private:
    bool NextAsAnnexB();
    bool NextAsLengthPrefixed();
    void SetCurrentType();

    base::IOBuf* _data;
    base::IOBuf _cur_nalu;
    AVCNaluFormat* _format;
    uint32_t _length_size_minus1;
    AVCNaluType _nalu_type;
};

}  // namespace rpc
}  // namespace zelno
