#include "raft/builtin_service_impl.h"

#include <string>
#include <vector>

#include "base/iobuf_builder.h"
#include "base/logging.h"
#include "raft/admin_access.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"

namespace raft {

void RaftStatImpl::GetTabInfo(zelno::rpc::TabInfoList* info_list) const {
    info_list->add("raft", "/raft_stat");
}

void RaftStatImpl::default_method(google::protobuf::RpcController* controller,
                                  const IndexRequest*, IndexResponse*,
                                  google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    if (!is_admin_call(cntl)) {
        LOG(WARNING) << "Refused the raft status page to " << cntl->remote_side()
                     << ": neither loopback nor authenticated";
        cntl->SetFailed(EPERM, "raft_stat is served only to loopback or authenticated callers");
        return;
    }
    const std::string group = cntl->http_request().unresolved_path();
    std::vector<scoped_refptr<NodeImpl>> nodes;
    if (group.empty()) {
        NodeManager::GetInstance()->get_all_nodes(&nodes);
    } else {
        NodeManager::GetInstance()->get_nodes_by_group_id(group, &nodes);
    }
    const bool use_html = zelno::rpc::UseHTML(cntl->http_request());
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    base::IOBufBuilder os;
    if (use_html) {
        os << "<!DOCTYPE html><html><head>\n"
           << "<script language=\"javascript\" type=\"text/javascript\" "
              "src=\"/js/jquery_min\"></script>\n"
           << zelno::rpc::TabsHead() << "</head><body>";
        if (cntl->server() != nullptr) {
            cntl->server()->PrintTabsBody(os, "raft");
        }
    }
    const char* const newline = use_html ? "<br>" : "\r\n";
    std::string last_group;
    for (const scoped_refptr<NodeImpl>& node : nodes) {
        const GroupId& group_id = node->group_id();
        if (group_id != last_group) {
            if (use_html) {
                os << "<h1>" << html_escape(group_id) << "</h1>";
            } else {
                os << '[' << group_id << ']' << newline;
            }
            last_group = group_id;
        }
        node->describe(os, use_html);
        os << newline;
    }
    if (use_html) {
        os << "</body></html>";
    }
    os.move_to(cntl->response_attachment());
}

}  // namespace raft
