// The page /flags: the process's gflags with current and default values, and the change of one
// reloadable flag (one with a validator). A change needs POST and either the operator token
// (header X-Operator-Token, flag -flags_operator_token) or a loopback peer on the server's
// internal port; -immutable_flags refuses every change. Values of secret flags (names with key,
// secret, token or password) are masked. Created and owned by its server; calls may run at once.

#pragma once

#include <ostream>

#include <gflags/gflags.h>

#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/builtin/tabbed.h"

namespace zelno {
namespace rpc {

class Controller;

DECLARE_bool(immutable_flags);

class FlagsService : public flags, public Tabbed {
public:
    void default_method(::google::protobuf::RpcController* cntl_base, const FlagsRequest* request,
                        FlagsResponse* response, ::google::protobuf::Closure* done) override;
    void GetTabInfo(TabInfoList* info_list) const override;

private:
    // The HTML form asking for a new value of the flag the path names; runs done.
    void set_value_page(Controller* cntl, ::google::protobuf::Closure* done);
};

}  // namespace rpc
}  // namespace zelno
