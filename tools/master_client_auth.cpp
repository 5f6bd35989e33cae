// The access-group and access-rule commands of the master's AuthorizationService.

#include <errno.h>
#include <stdio.h>

#include "base/logging.h"
#include "proto/authorization.pb.h"
#include "proto/cidr.h"
#include "tools/master_client.h"
#include "tools/utils.h"

namespace tovrafs {

namespace {

std::string auth_url(const char* method) {
    return FLAGS_master_node + "/tovrafs.AuthorizationService/" + method;
}

bool cidr_valid(const std::string& text) {
    CidrRange range;
    const base::Status st = parse_cidr(text, &range);
    if (!st.ok()) {
        fprintf(stderr, "invalid cidr: %s, msg:%s", text.c_str(), st.error_cstr());
        fflush(stderr);
        return false;
    }
    return true;
}

// The rules of --auth_infos, each CIDR checked; false after the message on any fault.
bool read_auth_infos(AuthInfoList* list) {
    base::IOBuf text;
    text.append(FLAGS_auth_infos);
    if (!json2pb(text, list) || list->auth_infos_size() == 0) {
        fprintf(stderr, "fail to parse invalid auth_infos:%s", FLAGS_auth_infos.c_str());
        fflush(stderr);
        return false;
    }
    for (const AuthInfo& info : list->auth_infos()) {
        if (!cidr_valid(info.cidr())) {
            return false;
        }
    }
    return true;
}

// The CIDR texts of --cidr_infos, each checked; false after the message on any fault.
bool read_cidr_infos(CidrList* list) {
    base::IOBuf text;
    text.append(FLAGS_cidr_infos);
    if (!json2pb(text, list) || list->cidr_infos_size() == 0) {
        fprintf(stderr, "invalid cidr_infos:%s, parse failed", FLAGS_cidr_infos.c_str());
        fflush(stderr);
        return false;
    }
    for (const std::string& cidr : list->cidr_infos()) {
        if (!cidr_valid(cidr)) {
            return false;
        }
    }
    return true;
}

// Prints the reply in the protobuf or JSON form when asked; true when it did.
bool print_switched(const google::protobuf::Message& response, bool print_protobuf,
                    bool print_json) {
    if (print_protobuf) {
        fprintf(stdout, "%s\n", response.ShortDebugString().c_str());
        fflush(stdout);
        return true;
    }
    if (print_json) {
        std::string json_str;
        CHECK(pb2json(response, &json_str));
        fprintf(stdout, "%s\n", json_str.c_str());
        fflush(stdout);
        return true;
    }
    return false;
}

}  // namespace

int MasterClient::create_authgroup() {
    if (argument_missing(FLAGS_authgroup_id, "authgroup_id")) {
        return EINVAL;
    }
    if (FLAGS_authgroup_name.empty()) {
        FLAGS_authgroup_name = FLAGS_authgroup_id;
    }
    if (FLAGS_description.empty()) {
        FLAGS_description = FLAGS_authgroup_id;
    }
    AuthInfoList rules;
    if (!FLAGS_auth_infos.empty() && !read_auth_infos(&rules)) {
        return EINVAL;
    }
    CreateAuthGroupRequest request;
    CreateAuthGroupResponse response;
    AuthGroupInfo* info = request.mutable_info();
    info->set_authgroup_id(FLAGS_authgroup_id);
    info->set_authgroup_name(FLAGS_authgroup_name);
    info->set_description(FLAGS_description);
    info->mutable_auth_infos()->Swap(rules.mutable_auth_infos());
    info->set_authgroup_type(AUTHGROUP_TYPE_CUSTOM);
    const base::Status st = issue_http(auth_url("create_authgroup"), zelno::rpc::HTTP_METHOD_POST,
                                       request, nullptr, &response, "create auth group");
    print_switched(response, _print_protobuf, false);
    return st.error_code();
}

int MasterClient::update_authgroup() {
    if (argument_missing(FLAGS_authgroup_id, "authgroup_id")) {
        return EINVAL;
    }
    if (FLAGS_authgroup_name.empty() && FLAGS_description.empty() && FLAGS_auth_infos.empty()) {
        fprintf(stderr, "one of authgroup_name, description, auth_infos should not be empty");
        fflush(stderr);
        return EINVAL;
    }
    AuthInfoList rules;
    if (!FLAGS_auth_infos.empty() && !read_auth_infos(&rules)) {
        return EINVAL;
    }
    UpdateAuthGroupRequest request;
    UpdateAuthGroupResponse response;
    UpdateAuthGroupInfo* info = request.mutable_info();
    info->set_authgroup_id(FLAGS_authgroup_id);
    if (!FLAGS_authgroup_name.empty()) {
        info->set_authgroup_name(FLAGS_authgroup_name);
    }
    if (!FLAGS_description.empty()) {
        info->set_description(FLAGS_description);
    }
    info->mutable_auth_infos()->Swap(rules.mutable_auth_infos());
    const base::Status st = issue_http(auth_url("update_authgroup"), zelno::rpc::HTTP_METHOD_POST,
                                       request, nullptr, &response, "update auth group");
    print_switched(response, _print_protobuf, false);
    return st.error_code();
}

int MasterClient::query_authgroup() {
    QueryAuthGroupRequest request;
    QueryAuthGroupResponse response;
    if (!FLAGS_authgroup_id.empty()) {
        request.mutable_info()->set_authgroup_id(FLAGS_authgroup_id);
    }
    const base::Status st = issue_http(auth_url("query_authgroup"), zelno::rpc::HTTP_METHOD_POST,
                                       request, nullptr, &response, "query auth group");
    if (!print_switched(response, _print_protobuf, _print_json) && st.ok()) {
        fprintf(stdout, "get %u authgroups:\n", static_cast<unsigned>(response.authgroups_size()));
        for (const AuthGroupInfo& group : response.authgroups()) {
            print_authgroup(group);
        }
        fflush(stdout);
    }
    return st.error_code();
}

int MasterClient::delete_authgroup() {
    if (argument_missing(FLAGS_authgroup_id, "authgroup_id")) {
        return EINVAL;
    }
    DeleteAuthGroupRequest request;
    DeleteAuthGroupResponse response;
    request.mutable_info()->set_authgroup_id(FLAGS_authgroup_id);
    const base::Status st = issue_http(auth_url("delete_authgroup"), zelno::rpc::HTTP_METHOD_POST,
                                       request, nullptr, &response, "delete auth group");
    print_switched(response, _print_protobuf, _print_json);
    return st.error_code();
}

namespace {

template <typename Req, typename Resp>
int change_auth(const char* method, const char* desc, bool print_protobuf, bool print_json) {
    if (argument_missing(FLAGS_authgroup_id, "authgroup_id")) {
        return EINVAL;
    }
    if (FLAGS_auth_infos.empty()) {
        fprintf(stderr, "empty auth_infos");
        fflush(stderr);
        return EINVAL;
    }
    AuthInfoList rules;
    if (!read_auth_infos(&rules)) {
        return EINVAL;
    }
    Req request;
    Resp response;
    request.mutable_info()->set_authgroup_id(FLAGS_authgroup_id);
    request.mutable_info()->mutable_auth_infos()->Swap(rules.mutable_auth_infos());
    const base::Status st = issue_http(auth_url(method), zelno::rpc::HTTP_METHOD_POST, request,
                                       nullptr, &response, desc);
    print_switched(response, print_protobuf, print_json);
    return st.error_code();
}

// The request of query_auth or delete_auth; false after the message on a bad CIDR list.
template <typename Req>
bool fill_cidr_request(Req* request) {
    request->mutable_info()->set_authgroup_id(FLAGS_authgroup_id);
    if (FLAGS_cidr_infos.empty()) {
        return true;
    }
    CidrList list;
    if (!read_cidr_infos(&list)) {
        return false;
    }
    request->mutable_info()->mutable_cidr_infos()->Swap(list.mutable_cidr_infos());
    return true;
}

}  // namespace

int MasterClient::create_auth() {
    return change_auth<CreateAuthRequest, CreateAuthResponse>("create_auth", "create auth",
                                                              _print_protobuf, _print_json);
}

int MasterClient::update_auth() {
    return change_auth<UpdateAuthRequest, UpdateAuthResponse>("update_auth", "update auth",
                                                              _print_protobuf, _print_json);
}

int MasterClient::query_auth() {
    if (argument_missing(FLAGS_authgroup_id, "authgroup_id")) {
        return EINVAL;
    }
    QueryAuthRequest request;
    QueryAuthResponse response;
    if (!fill_cidr_request(&request)) {
        return EINVAL;
    }
    const base::Status st = issue_http(auth_url("query_auth"), zelno::rpc::HTTP_METHOD_POST,
                                       request, nullptr, &response, "query auth");
    if (!print_switched(response, _print_protobuf, _print_json) && st.ok()) {
        fprintf(stdout, "%s get %u auths:\n", FLAGS_authgroup_id.c_str(),
                static_cast<unsigned>(response.auth_infos_size()));
        for (const AuthInfo& info : response.auth_infos()) {
            print_auth_info(info);
        }
        fflush(stdout);
    }
    return st.error_code();
}

int MasterClient::delete_auth() {
    if (argument_missing(FLAGS_authgroup_id, "authgroup_id")) {
        return EINVAL;
    }
    DeleteAuthRequest request;
    DeleteAuthResponse response;
    if (!fill_cidr_request(&request)) {
        return EINVAL;
    }
    const base::Status st = issue_http(auth_url("delete_auth"), zelno::rpc::HTTP_METHOD_POST,
                                       request, nullptr, &response, "delete auth");
    print_switched(response, _print_protobuf, _print_json);
    return st.error_code();
}

}  // namespace tovrafs
