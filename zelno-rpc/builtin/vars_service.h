// The page /vars: the exposed metric variables, filtered by wildcards from the URL, as HTML with
// live plots or as plain "name : value" lines, and the value series of one variable as JSON
// (/vars/<name>?series) for the plots. PutVarsHeading is the plotting machinery the status page
// reuses. Created and owned by its server; calls may run at once on any threads.

#pragma once

#include <ostream>

#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/builtin/tabbed.h"

namespace zelno {
namespace rpc {

class VarsService : public vars, public Tabbed {
public:
    void default_method(::google::protobuf::RpcController* cntl_base, const VarsRequest* request,
                        VarsResponse* response, ::google::protobuf::Closure* done) override;
    void GetTabInfo(TabInfoList* info_list) const override;
};

// Writes the scripts and styles (jQuery, flot, the tab bar) that make the paragraphs of class
// "variable" clickable into live plots; expand_all opens every plot when the page loads.
void PutVarsHeading(std::ostream& os, bool expand_all);

}  // namespace rpc
}  // namespace zelno
