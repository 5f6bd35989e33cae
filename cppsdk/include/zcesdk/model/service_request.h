// ServiceRequest: the progress callback that requests with a body and every response carry.

#pragma once

#include "cppsdk/include/zcesdk/http/http_request.h"
#include "cppsdk/include/zcesdk/http/http_service_data.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class ServiceRequest {
public:
    virtual ~ServiceRequest() {}

    // callback may be null; data is handed back to it.
    void set_transfer_progress_cb(TransferProgressCb callback, void* data) {
        _transfer_progress_cb = callback;
        _transfer_progress_data = data;
    }
    TransferProgressCb transfer_progress_cb() const { return _transfer_progress_cb; }
    void* transfer_progress_data() const { return _transfer_progress_data; }

    // Copies the callback and its data into the HTTP request when one is set; returns 0.
    int fill_http_request(HttpRequest* request);

protected:
    TransferProgressCb _transfer_progress_cb = nullptr;
    void* _transfer_progress_data = nullptr;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
