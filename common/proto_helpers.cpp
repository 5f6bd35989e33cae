#include "common/proto_helpers.h"

#include <errno.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "base/iobuf_zero_copy_stream.h"

namespace tovrafs {

namespace {

bool parse_failed(const google::protobuf::Message* msg, base::Status* st) {
    if (st != nullptr) {
        st->set_error(EINVAL, "Fail to parse message=%s", msg->GetTypeName().c_str());
    }
    return false;
}

}  // namespace

bool parse_message_from_iobuf(google::protobuf::Message* msg, const base::IOBuf& buf,
                              base::Status* st) {
    base::IOBufAsZeroCopyInputStream stream(buf);
    if (!msg->ParseFromZeroCopyStream(&stream)) {
        return parse_failed(msg, st);
    }
    return true;
}

bool parse_message_from_array(google::protobuf::Message* msg, const char* data, size_t size,
                              base::Status* st) {
    if (size > static_cast<size_t>(INT32_MAX) || !msg->ParseFromArray(data, static_cast<int>(size))) {
        return parse_failed(msg, st);
    }
    return true;
}

bool serialize_message_to_iobuf(const google::protobuf::Message* msg, base::IOBuf* out,
                                base::Status* st) {
    if (!msg->IsInitialized()) {
        if (st != nullptr) {
            st->set_error(EINVAL, "Missing required fields in message=%s: %s",
                          msg->GetTypeName().c_str(), msg->InitializationErrorString().c_str());
        }
        return false;
    }
    base::IOBufAsZeroCopyOutputStream stream(out);
    if (!msg->SerializeToZeroCopyStream(&stream)) {
        if (st != nullptr) {
            st->set_error(EINVAL, "Fail to serialize message=%s", msg->GetTypeName().c_str());
        }
        return false;
    }
    return true;
}

}  // namespace tovrafs
