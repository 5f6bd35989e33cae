#include "zelno-rpc/builtin/config_dump_service.h"

#include "base/logging.h"
#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/xds/xds_manager.h"
#include "zelno-rpc/xds/xds_util.h"

namespace zelno {
namespace rpc {

void ConfigDumpService::default_method(::google::protobuf::RpcController* cntl_base,
                                       const ConfigDumpRequest*, ConfigDumpResponse*,
                                       ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    xds::XdsManager* manager = xds::XdsManager::Instance();
    if (manager == nullptr) {
        LOG(WARNING) << "[xds] xds manager instance is null";
        cntl->SetFailed(EXDSERROR, "xds manager instance is null");
        return;
    }
    envoy::admin::v2alpha::ConfigDump dump;
    manager->Describe(&dump);
    std::string json;
    if (!xds::ProtobufMessageToJson(dump, json)) {
        LOG(WARNING) << "[xds] Fail to ProtobufMessageToJson";
    }
    if (json.empty()) {
        cntl->SetFailed(EXDSERROR, "Fail to find any xds proto");
        return;
    }
    cntl->http_response().set_content_type("application/json");
    cntl->response_attachment().append(json);
}

}  // namespace rpc
}  // namespace zelno
