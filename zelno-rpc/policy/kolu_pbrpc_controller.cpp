#include "zelno-rpc/policy/kolu_pbrpc_controller.h"

namespace zelno {
namespace rpc {
namespace policy {

KoluController::~KoluController() = default;

void KoluController::Reset() {
    _request_source_addr = 0;
    _response_source_addr = 0;
    _request_user_data.clear();
    _response_user_data.clear();
    Controller::Reset();
}

void KoluController::CopyRequestFrom(const Controller& controller, bool serialized) {
    Controller::CopyRequestFrom(controller, serialized);
    const KoluController* kolu = dynamic_cast<const KoluController*>(&controller);
    if (kolu != nullptr) {
        _request_source_addr = kolu->_request_source_addr;
        _request_user_data = kolu->_request_user_data;
    }
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
