#include "zelno-rpc/input_message_base.h"

#include "zelno-rpc/controller.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

InputMessageBase::InputMessageBase()
    : _correlation_id(0), _handle_begin_time_us(0), _received_us(0), _base_real_us(0),
      _process(nullptr), _arg(nullptr), _read_begin_time_us(0) {}

InputMessageBase::~InputMessageBase() {}

Socket* InputMessageBase::ReleaseSocket() {
    Socket* const socket = _socket.release();
    // A message of a client connection counted in its end-of-file bookkeeping.
    if (socket != nullptr && socket->CreatedByConnect()) {
        socket->ReleaseInProcess();
    }
    return socket;
}

void InputMessageBase::AdoptSocket(SocketUniquePtr socket, int64_t received_us,
                                   int64_t base_real_us) {
    DereferenceSocket(ReleaseSocket());
    if (socket != nullptr && socket->CreatedByConnect()) {
        socket->_ninprocess.fetch_add(1, std::memory_order_relaxed);
    }
    _socket = std::move(socket);
    _received_us = received_us;
    _base_real_us = base_real_us;
    _arg = nullptr;
}

void InputMessageBase::InheritTimesAndArg(const InputMessageBase& outer) {
    _received_us = outer._received_us;
    _base_real_us = outer._base_real_us;
    _read_begin_time_us = outer._read_begin_time_us;
    _arg = outer._arg;
}

void InputMessageBase::Destroy() {
    DereferenceSocket(ReleaseSocket());
    DestroyImpl();
}

}  // namespace rpc
}  // namespace zelno
