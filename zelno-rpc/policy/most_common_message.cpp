#include "zelno-rpc/policy/most_common_message.h"

#include "zelno-rpc/controller.h"

namespace zelno {
namespace rpc {
namespace policy {

void MostCommonMessage::DestroyImpl() {
    meta.clear();
    payload.clear();
    pi.reset();
    _controller.reset();
    _correlation_id = 0;
    _handle_begin_time_us = 0;
    base::return_object(this);
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
