#include "cppsdk/include/zcesdk/model/service_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

int ServiceRequest::fill_http_request(HttpRequest* request) {
    if (_transfer_progress_cb != nullptr) {
        request->trans_progress_cb = _transfer_progress_cb;
        request->trans_progress_data = _transfer_progress_data;
    }
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
