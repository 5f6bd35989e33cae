// zelno::rpc::SerializedRequest: a request whose encoded bytes the caller already holds
// (serialized_data()), sent as they are through the ordinary call interface, for example to
// forward a call.
//
// The framework's request serializers recognise it (SerializedRequest::IsInstance) and append its
// bytes to the body unchanged: no required-field check, no compression. Protobuf's own encoding of
// it is empty. Copying or merging one into another is not supported (FATAL log, data unchanged).
// Not synchronised: one thread at a time, like any message.

#pragma once

#include "zelno-rpc/details/serialized_message.h"

namespace zelno {
namespace rpc {

class SerializedRequest : public SerializedMessage<SerializedRequest> {};

}  // namespace rpc
}  // namespace zelno
