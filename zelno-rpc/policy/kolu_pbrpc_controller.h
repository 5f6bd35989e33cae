// zelno::rpc::policy::KoluController: a Controller with the fields only the kolu protocol carries,
// a caller-defined source address and opaque user data, one of each per direction.
//
// A client passes one to a kolu call when it wants to send or read these fields; the kolu server
// creates one for every request it serves. Used by one thread at a time, like any controller.

#pragma once

#include <stdint.h>

#include <string>

#include "zelno-rpc/controller.h"

namespace zelno {
namespace rpc {
namespace policy {

class KoluController : public Controller {
public:
    KoluController() = default;
    ~KoluController() override;

    // Both addresses 0, both strings empty, then the controller's own reset.
    void Reset() override;
    // The request part of the controller, and of a KoluController its request address and data.
    void CopyRequestFrom(const Controller& controller, bool serialized) override;

    // Client: sent when not 0. Server: what the request carried.
    int64_t request_source_addr() const { return _request_source_addr; }
    void set_request_source_addr(int64_t addr) { _request_source_addr = addr; }
    // Server: sent when not 0. Client: what the response carried.
    int64_t response_source_addr() const { return _response_source_addr; }
    void set_response_source_addr(int64_t addr) { _response_source_addr = addr; }
    // Client: sent when not empty. Server: what the request carried.
    const std::string& request_user_data() const { return _request_user_data; }
    void set_request_user_data(const std::string& data) { _request_user_data = data; }
    // Server: sent when not empty. Client: what the response carried.
    const std::string& response_user_data() const { return _response_user_data; }
    void set_response_user_data(const std::string& data) { _response_user_data = data; }

private:
    int64_t _request_source_addr = 0;
    int64_t _response_source_addr = 0;
    std::string _request_user_data;
    std::string _response_user_data;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
