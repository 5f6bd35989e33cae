#include "zelno-rpc/rtmp_avc.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "base/iobuf_bytes_iterator.h"
#include "base/logging.h"
#include "zelno-rpc/details/rtmp_utils.h"

namespace zelno {
namespace rpc {

const char* AVCProfile2Str(AVCProfile profile) {
    switch (profile) {
    case AVC_PROFILE_BASELINE:
        return "Baseline";
    case AVC_PROFILE_CONSTRAINED_BASELINE:
        return "ConstrainedBaseline";
    case AVC_PROFILE_MAIN:
        return "Main";
    case AVC_PROFILE_EXTENDED:
        return "Extended";
    case AVC_PROFILE_HIGH:
        return "High";
    case AVC_PROFILE_HIGH10:
        return "High10";
    case AVC_PROFILE_HIGH10_INTRA:
        return "High10Intra";
    case AVC_PROFILE_HIGH422:
        return "High422";
    case AVC_PROFILE_HIGH422_INTRA:
        return "High422Intra";
    case AVC_PROFILE_HIGH444:
        return "High444";
    case AVC_PROFILE_HIGH444_PREDICTIVE:
        return "High444Predictive";
    case AVC_PROFILE_HIGH444_INTRA:
        return "High444Intra";
    }
    return "Unknown";
}

base::Status AVCDecoderConfigurationRecord::Create(const base::IOBuf& buf) {
    const std::string bytes = buf.to_string();
    return Create(bytes.data(), bytes.size());
}

namespace {

uint16_t ReadU16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

// Reads one element of the SPS or fails the parse with its name.
#define READ_SPS_ELEMENT(reader, stream, value, name)                \
    do {                                                             \
        if (reader(stream, value) != 0) {                            \
            return base::Status(EINVAL, "Fail to read " name);       \
        }                                                            \
    } while (0)

// Skips one scaling list of the given size (its values do not matter for the picture size).
base::Status SkipScalingList(BitStream* stream, int size) {
    int32_t last_scale = 8;
    int32_t next_scale = 8;
    for (int j = 0; j < size; ++j) {
        if (next_scale != 0) {
            int32_t delta_scale = 0;
            READ_SPS_ELEMENT(avc_nalu_read_sev, stream, &delta_scale, "delta_scale");
            next_scale = (last_scale + delta_scale + 256) % 256;
        }
        last_scale = next_scale == 0 ? last_scale : next_scale;
    }
    return base::Status::OK();
}

}  // namespace

base::Status AVCDecoderConfigurationRecord::Create(const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (len < 6) {
        return base::Status(EINVAL, "Length=%lu is not long enough", (unsigned long)len);
    }
    avc_profile = (AVCProfile)p[1];
    avc_level = (AVCLevel)p[3];
    length_size_minus1 = (int8_t)(p[4] & 0x03);
    if (length_size_minus1 == 2) {
        return base::Status(EINVAL, "lengthSizeMinusOne should never be 2");
    }
    const int sps_count = p[5] & 0x1F;
    size_t pos = 6;
    sps_list.clear();
    for (int i = 0; i < sps_count; ++i) {
        if (len - pos < 2) {
            return base::Status(EINVAL, "Not enough data to decode SPS-length");
        }
        const uint16_t sps_length = ReadU16(p + pos);
        if (len - pos < (size_t)sps_length + 2) {
            return base::Status(EINVAL, "Not enough data to decode SPS");
        }
        if (sps_length > 0) {
            const base::StringPiece sps((const char*)p + pos + 2, sps_length);
            base::Status st = ParseSPS(sps, sps_length);
            if (!st.ok()) {
                return st;
            }
            sps_list.push_back(sps.as_string());
        }
        pos += sps_length + 2;
    }
    pps_list.clear();
    if (pos >= len) {
        return base::Status(EINVAL, "Not enough data to decode PPS");
    }
    const int pps_count = p[pos++];
    for (int i = 0; i < pps_count; ++i) {
        if (len - pos < 2) {
            return base::Status(EINVAL, "Not enough data to decode PPS-length");
        }
        const uint16_t pps_length = ReadU16(p + pos);
        if (len - pos < (size_t)pps_length + 2) {
            return base::Status(EINVAL, "Not enough data to decode PPS");
        }
        if (pps_length > 0) {
            pps_list.emplace_back((const char*)p + pos + 2, pps_length);
        }
        pos += pps_length + 2;
    }
    return base::Status::OK();
}

base::Status AVCDecoderConfigurationRecord::ParseSPS(const base::StringPiece& sps,
                                                     size_t sps_length) {
    if (sps_length == 0) {
        return base::Status(EINVAL, "SPS is empty");
    }
    const uint8_t* unit = (const uint8_t*)sps.data();
    const uint8_t header = unit[0];
    if (header & 0x80) {
        return base::Status(EINVAL, "forbidden_zero_bit shall equal 0");
    }
    if (((header >> 5) & 3) == 0) {
        return base::Status(EINVAL, "nal_ref_idc is 0");
    }
    if ((header & 0x1F) != AVC_NALU_SPS) {
        return base::Status(EINVAL, "nal_unit_type is not %d", (int)AVC_NALU_SPS);
    }
    std::string rbsp;
    rbsp.reserve(sps_length);
    for (size_t i = 1; i < sps_length; ++i) {
        if (unit[i] == 0x03 && i >= 2 && unit[i - 1] == 0 && unit[i - 2] == 0) {
            continue;  // emulation prevention byte
        }
        rbsp.push_back((char)unit[i]);
    }
    if (rbsp.size() < 3) {
        return base::Status(EINVAL, "rbsp must be at least 3 bytes");
    }
    const uint8_t profile_idc = (uint8_t)rbsp[0];
    if (profile_idc == 0) {
        return base::Status(EINVAL, "profile_idc is 0");
    }
    const int8_t flags = (int8_t)rbsp[1];
    if (flags & 0x03) {
        return base::Status(EINVAL, "Invalid flags=%d", (int)flags);
    }
    if (rbsp[2] == 0) {
        return base::Status(EINVAL, "level_idc is 0");
    }
    BitStream stream(rbsp.data() + 3, rbsp.size() - 3);
    int32_t value = 0;
    int8_t bit = 0;
    READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &value, "seq_parameter_set_id");
    int32_t chroma_format_idc = 1;  // 4:2:0 unless the profile says otherwise
    int8_t separate_colour_plane_flag = 0;
    switch (profile_idc) {
    case 44:
    case 83:
    case 86:
    case 100:
    case 110:
    case 118:
    case 122:
    case 128:
    case 244: {
        READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &chroma_format_idc, "chroma_format_idc");
        if (chroma_format_idc == 3) {
            READ_SPS_ELEMENT(avc_nalu_read_bit, &stream, &separate_colour_plane_flag,
                             "separate_colour_plane_flag");
        }
        READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &value, "bit_depth_luma_minus8");
        READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &value, "bit_depth_chroma_minus8");
        READ_SPS_ELEMENT(avc_nalu_read_bit, &stream, &bit, "qpprime_y_zero_transform_bypass_flag");
        int8_t scaling_matrix_present = 0;
        READ_SPS_ELEMENT(avc_nalu_read_bit, &stream, &scaling_matrix_present,
                         "seq_scaling_matrix_present_flag");
        if (scaling_matrix_present) {
            const int nb_scmpfs = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < nb_scmpfs; ++i) {
                int8_t list_present = 0;
                if (avc_nalu_read_bit(&stream, &list_present) != 0) {
                    return base::Status(EINVAL, "Fail to read seq_scaling_matrix_present_flag[%d]",
                                        i);
                }
                if (list_present) {
                    base::Status st = SkipScalingList(&stream, i < 6 ? 16 : 64);
                    if (!st.ok()) {
                        return st;
                    }
                }
            }
        }
        break;
    }
    default:
        break;
    }
    READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &value, "log2_max_frame_num_minus4");
    int32_t pic_order_cnt_type = 0;
    READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &pic_order_cnt_type, "pic_order_cnt_type");
    if (pic_order_cnt_type == 0) {
        READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &value, "log2_max_pic_order_cnt_lsb_minus4");
    } else if (pic_order_cnt_type == 1) {
        READ_SPS_ELEMENT(avc_nalu_read_bit, &stream, &bit, "delta_pic_order_always_zero_flag");
        READ_SPS_ELEMENT(avc_nalu_read_sev, &stream, &value, "offset_for_non_ref_pic");
        READ_SPS_ELEMENT(avc_nalu_read_sev, &stream, &value, "offset_for_top_to_bottom_field");
        int32_t cycle = 0;
        READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &cycle,
                         "num_ref_frames_in_pic_order_cnt_cycle");
        if (cycle > 255) {
            return base::Status(EINVAL, "Invalid num_ref_frames_in_pic_order_cnt_cycle=%d", cycle);
        }
        for (int32_t i = 0; i < cycle; ++i) {
            READ_SPS_ELEMENT(avc_nalu_read_sev, &stream, &value, "offset_for_ref_frame");
        }
    }
    READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &value, "max_num_ref_frames");
    READ_SPS_ELEMENT(avc_nalu_read_bit, &stream, &bit, "gaps_in_frame_num_value_allowed_flag");
    int32_t width_in_mbs_minus1 = 0;
    int32_t height_in_map_units_minus1 = 0;
    READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &width_in_mbs_minus1, "pic_width_in_mbs_minus1");
    READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &height_in_map_units_minus1,
                     "pic_height_in_map_units_minus1");
    int8_t frame_mbs_only_flag = 0;
    READ_SPS_ELEMENT(avc_nalu_read_bit, &stream, &frame_mbs_only_flag, "frame_mbs_only_flag");
    if (!frame_mbs_only_flag) {
        READ_SPS_ELEMENT(avc_nalu_read_bit, &stream, &bit, "mb_adaptive_frame_field_flag");
    }
    READ_SPS_ELEMENT(avc_nalu_read_bit, &stream, &bit, "direct_8x8_inference_flag");
    int8_t frame_cropping_flag = 0;
    READ_SPS_ELEMENT(avc_nalu_read_bit, &stream, &frame_cropping_flag, "frame_cropping_flag");
    int32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    if (frame_cropping_flag) {
        READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &crop[0], "frame_crop_left_offset");
        READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &crop[1], "frame_crop_right_offset");
        READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &crop[2], "frame_crop_top_offset");
        READ_SPS_ELEMENT(avc_nalu_read_uev, &stream, &crop[3], "frame_crop_bottom_offset");
    }
    // Crop offsets count in chroma samples (and in field pairs for field-coded streams).
    const int frame_height_factor = 2 - frame_mbs_only_flag;
    int64_t crop_unit_x = 1;
    int64_t crop_unit_y = frame_height_factor;
    if (!separate_colour_plane_flag && chroma_format_idc != 0) {
        crop_unit_x = chroma_format_idc == 3 ? 1 : 2;
        crop_unit_y = (chroma_format_idc == 1 ? 2 : 1) * frame_height_factor;
    }
    const int64_t full_width = ((int64_t)width_in_mbs_minus1 + 1) * 16;
    const int64_t full_height =
        ((int64_t)height_in_map_units_minus1 + 1) * 16 * frame_height_factor;
    const int64_t cropped_width = full_width - crop_unit_x * ((int64_t)crop[0] + crop[1]);
    const int64_t cropped_height = full_height - crop_unit_y * ((int64_t)crop[2] + crop[3]);
    if (cropped_width <= 0 || cropped_height <= 0 || cropped_width > INT_MAX ||
        cropped_height > INT_MAX) {
        return base::Status(EINVAL, "Invalid picture size %lldx%lld", (long long)cropped_width,
                            (long long)cropped_height);
    }
    width = (int)cropped_width;
    height = (int)cropped_height;
    return base::Status::OK();
}

#undef READ_SPS_ELEMENT

std::ostream& operator<<(std::ostream& os, const AVCDecoderConfigurationRecord& record) {
    os << "{profile=" << AVCProfile2Str(record.avc_profile) << " level=" << (int)record.avc_level
       << " length_size_minus1=" << (int)record.length_size_minus1 << " width=" << record.width
       << " height=" << record.height << " sps=[";
    for (size_t i = 0; i < record.sps_list.size(); ++i) {
        os << (i ? " " : "") << record.sps_list[i].size();
    }
    os << "] pps=[";
    for (size_t i = 0; i < record.pps_list.size(); ++i) {
        os << (i ? " " : "") << record.pps_list[i].size();
    }
    return os << "]}";
}

// ---------------------------------------------------------------- NAL units

AVCNaluIterator::AVCNaluIterator(base::IOBuf* data, uint32_t length_size_minus1,
                                 AVCNaluFormat* format)
    : _data(data),
      _format(format),
      _length_size_minus1(length_size_minus1),
      _nalu_type(AVC_NALU_EMPTY) {
    if (_data != nullptr) {
        ++*this;
    }
}

void AVCNaluIterator::operator++() {
    if (_data == nullptr) {
        return;
    }
    bool found = false;
    if (*_format == AVC_NALU_FORMAT_ANNEXB) {
        found = NextAsAnnexB();
    } else if (*_format == AVC_NALU_FORMAT_IBMF) {
        found = NextAsLengthPrefixed();
    } else {
        size_t zeros = 0;
        base::IOBufBytesIterator it(*_data);
        while (it.bytes_left() > 0 && *it == 0) {
            ++zeros;
            ++it;
        }
        // A start code needs a unit after it: 00 00 01 alone is not taken for Annex B.
        if (zeros >= 2 && it.bytes_left() > 1 && *it == 1) {
            _data->pop_front(zeros + 1);
            *_format = AVC_NALU_FORMAT_ANNEXB;
            found = NextAsAnnexB();
        } else if (NextAsLengthPrefixed()) {
            *_format = AVC_NALU_FORMAT_IBMF;
            found = true;
        }
    }
    if (!found) {
        _data = nullptr;
    }
}

void AVCNaluIterator::SetCurrentType() {
    const void* first = _cur_nalu.fetch1();
    _nalu_type = first == nullptr ? AVC_NALU_EMPTY
                                  : (AVCNaluType)(*static_cast<const uint8_t*>(first) & 0x1F);
}

bool AVCNaluIterator::NextAsAnnexB() {
    if (_data->empty()) {
        return false;
    }
    size_t unit_length = 0;
    size_t zero_run = 0;
    for (base::IOBufBytesIterator it(*_data); it.bytes_left() > 0; ++it) {
        const uint8_t byte = (uint8_t)*it;
        if (byte == 0) {
            ++zero_run;
            continue;
        }
        if (byte == 1 && zero_run >= 2) {
            _cur_nalu.clear();
            _data->cutn(&_cur_nalu, unit_length);
            SetCurrentType();
            _data->pop_front(zero_run + 1);
            return true;
        }
        unit_length += zero_run + 1;
        zero_run = 0;
    }
    _cur_nalu.clear();
    _data->swap(_cur_nalu);
    SetCurrentType();
    return true;
}

bool AVCNaluIterator::NextAsLengthPrefixed() {
    if (_length_size_minus1 == 2 || _length_size_minus1 > 3) {
        LOG(ERROR) << "Check failed: _length_size_minus1 != 2u. length_size_minus1="
                   << _length_size_minus1;
        return false;
    }
    if (_data->empty()) {
        return false;
    }
    const size_t prefix_size = _length_size_minus1 + 1;
    uint8_t prefix[4];
    if (_data->copy_to(prefix, prefix_size) < prefix_size) {
        LOG(ERROR) << "Not enough data to decode length of NALU";
        return false;
    }
    uint32_t length = 0;
    for (size_t i = 0; i < prefix_size; ++i) {
        length = (length << 8) | prefix[i];
    }
    if (prefix_size == 4 && length >= 0x80000000u) {
        LOG(ERROR) << "Invalid nalu_length=" << (int32_t)length;
        return false;
    }
    if (_data->size() < prefix_size + length) {
        LOG(ERROR) << "Not enough data to decode NALU";
        return false;
    }
    _data->pop_front(prefix_size);
    _cur_nalu.clear();
    _data->cutn(&_cur_nalu, length);
    SetCurrentType();
    return true;
}

}  // namespace rpc
}  // namespace zelno
