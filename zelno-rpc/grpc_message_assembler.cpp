#include "zelno-rpc/grpc_message_assembler.h"

#include "base/logging.h"

namespace zelno {
namespace rpc {

int GrpcMessageAssembler::Append(base::IOBuf* data, std::vector<base::IOBuf>* messages) {
    if (_is_failed) {
        data->clear();
        return -1;
    }
    _pending.append(*data);
    data->clear();
    while (true) {
        if (!_has_prefix) {
            if (_pending.size() < GRPC_MESSAGE_PREFIX_SIZE) {
                return 0;
            }
            uint8_t prefix[GRPC_MESSAGE_PREFIX_SIZE];
            _pending.cutn(prefix, sizeof(prefix));
            _message_size = (uint32_t(prefix[1]) << 24) | (uint32_t(prefix[2]) << 16) |
                            (uint32_t(prefix[3]) << 8) | prefix[4];
            _has_prefix = true;
            if (_message_size > _max_message_size) {
                LOG(ERROR) << "Too large gRPC message length=" << _message_size
                           << " max=" << _max_message_size;
                _is_failed = true;
                _pending.clear();
                return -1;
            }
        }
        if (_pending.size() < _message_size) {
            return 0;
        }
        messages->emplace_back();
        _pending.cutn(&messages->back(), _message_size);
        _has_prefix = false;
    }
}

}  // namespace rpc
}  // namespace zelno
