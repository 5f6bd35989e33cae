// SerializedMessage<T>: the common body of SerializedRequest and SerializedResponse, an
// unreflectable message whose only content is a buffer of encoded bytes.

#pragma once

#include "base/iobuf.h"
#include "base/logging.h"
#include "zelno-rpc/details/unreflectable_message.h"

namespace zelno {
namespace rpc {

template <typename T>
class SerializedMessage : public UnreflectableMessage<T> {
public:
    ~SerializedMessage() override { _serialized.clear(); }

    base::IOBuf& serialized_data() { return _serialized; }
    const base::IOBuf& serialized_data() const { return _serialized; }

    void Clear() override { _serialized.clear(); }

    using UnreflectableMessage<T>::MergeFrom;
    // Not supported: logs at FATAL and leaves the data as it was.
    void MergeFrom(const T&) { CHECK(false) << "You're not supposed to call " << "MergeFrom"; }

private:
    base::IOBuf _serialized;
};

}  // namespace rpc
}  // namespace zelno
