// zelno::rpc::SerializedResponse: a response kept in the encoded form in which it arrived
// (serialized_data()), without parsing or decompressing it, for example to forward it.
//
// The protocols' response processing recognises it (SerializedResponse::IsInstance) and moves the
// received payload into its buffer exactly as it came. Protobuf's own encoding of it is empty.
// Copying or merging one into another is not supported (FATAL log, data unchanged). Not
// synchronised: one thread at a time, like any message.

#pragma once

#include "zelno-rpc/details/serialized_message.h"

namespace zelno {
namespace rpc {

class SerializedResponse : public SerializedMessage<SerializedResponse> {};

}  // namespace rpc
}  // namespace zelno
