// The namespace commands: create, update, drop, query and list.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "base/logging.h"
#include "common/rpc_call.h"
#include "common/types.h"
#include "proto/error_codes.h"
#include "tools/cursor_table.h"
#include "tools/master_client.h"
#include "tools/utils.h"

DECLARE_string(type);

namespace tovrafs {

namespace {

std::string namespace_url(const char* method) {
    return FLAGS_master_node + "/tovrafs.NamespaceManagerService/" + method;
}

// The non-empty pieces of a comma-separated list, in order, untrimmed.
std::vector<std::string> split_endpoints(const std::string& text) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > begin) {
            pieces.push_back(text.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return pieces;
}

// The flag's value, or the environment's when the flag is empty.
std::string secret_value(const std::string& flag_value, const char* variable) {
    if (!flag_value.empty()) {
        return flag_value;
    }
    const char* value = getenv(variable);
    return value != nullptr ? value : "";
}

// Fills endpoints and endpoint of a create or update request from --source_endpoint; false
// after the message when the list holds no piece.
template <typename Req>
bool set_source_endpoints(Req* request) {
    for (const std::string& piece : split_endpoints(FLAGS_source_endpoint)) {
        request->add_endpoints(piece);
    }
    if (request->endpoints_size() == 0) {
        fprintf(stdout, "empty endpoint, please check, endpoint: %s\n",
                FLAGS_source_endpoint.c_str());
        fflush(stdout);
        return false;
    }
    request->set_endpoint(request->endpoints(0));
    return true;
}

const char* namespace_type_text(int type) {
    switch (type) {
    case NAMESPACE_TYPE_ZOBS: return "zobs";
    case NAMESPACE_TYPE_S3: return "s3";
    case NAMESPACE_TYPE_QELT_STORAGE: return "qelt_storage";
    default: return "unknown";
    }
}

const char* namespace_status_text(int status) {
    switch (status) {
    case NAMESPACE_STATUS_CREATING: return "creating";
    case NAMESPACE_STATUS_IN_SERVICE: return "in service";
    case NAMESPACE_STATUS_DELETING: return "deleting";
    case NAMESPACE_STATUS_DELETED: return "deleted";
    default: return "unknown";
    }
}

}  // namespace

void print_auth_info(const AuthInfo& info) {
    const google::protobuf::EnumValueDescriptor* mode =
        AuthMode_descriptor()->FindValueByNumber(info.mode());
    fprintf(stdout, "\t{cidr:%s, mode:%s, description:%s}\n", info.cidr().c_str(),
            mode != nullptr ? mode->name().c_str() : "", info.description().c_str());
}

void print_authgroup(const AuthGroupInfo& group) {
    fprintf(stdout, "authgroup_id:%s\n", group.authgroup_id().c_str());
    fprintf(stdout, "authgroup_name:%s\n", group.authgroup_name().c_str());
    fprintf(stdout, "description:%s\n", group.description().c_str());
    fprintf(stdout, "auth_infos:\n");
    for (const AuthInfo& info : group.auth_infos()) {
        print_auth_info(info);
    }
    fprintf(stdout, "ns_names: [");
    for (int i = 0; i < group.ns_names_size(); ++i) {
        fprintf(stdout, "%s%s", i == 0 ? "" : ", ", group.ns_names(i).c_str());
    }
    fprintf(stdout, "]\n");
    const google::protobuf::EnumValueDescriptor* type =
        AuthGroupType_descriptor()->FindValueByNumber(group.authgroup_type());
    fprintf(stdout, "authgroup_type:%s\n\n", type != nullptr ? type->name().c_str() : "");
}

int MasterClient::create_zobs_namespace() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_group, "group") ||
        argument_missing(FLAGS_namespace, "namespace") ||
        argument_missing(FLAGS_source_endpoint, "source_endpoint") ||
        argument_missing(FLAGS_bucket, "bucket")) {
        return EINVAL;
    }
    if (!FLAGS_source_prefix.empty() && FLAGS_source_prefix.back() != '/') {
        fprintf(stdout, "invalid source prefix, please end with '/', prefix: %s\n",
                FLAGS_source_prefix.c_str());
        fflush(stdout);
        return EINVAL;
    }
    CreateNamespaceRequest request;
    CreateNamespaceResponse response;
    request.set_name(FLAGS_namespace);
    request.set_group(FLAGS_group);
    if (!set_source_endpoints(&request)) {
        return EINVAL;
    }
    request.set_source_prefix(FLAGS_source_prefix);
    if (FLAGS_replica_size != 0) {
        request.set_replica_size(FLAGS_replica_size);
    }
    NamespaceType type;
    if (FLAGS_type == "zobs") {
        type = NAMESPACE_TYPE_ZOBS;
    } else if (FLAGS_type == "s3") {
        type = NAMESPACE_TYPE_S3;
    } else if (FLAGS_type == "qelt_storage") {
        type = NAMESPACE_TYPE_QELT_STORAGE;
    } else {
        fprintf(stdout, "namespace type error, please check, type: %s\n", FLAGS_type.c_str());
        fflush(stdout);
        return EINVAL;
    }
    request.set_type(type);
    request.set_block_mode(FLAGS_block_mode);
    if (!FLAGS_zlb_addr.empty()) {
        request.set_zlb_addr(FLAGS_zlb_addr);
    }
    ZobsConfig* config = request.mutable_zobs_config();
    config->set_bucket_name(FLAGS_bucket);
    config->set_access_key_id(FLAGS_ak);
    config->set_access_key_secret(secret_value(FLAGS_sk, SK_ENVIRONMENT_VARIABLE));
    config->set_sts_token(secret_value(FLAGS_sts_token, STS_TOKEN_ENVIRONMENT_VARIABLE));
    config->set_import_symlink_as_file(FLAGS_import_symlink_as_file);
    if (!FLAGS_authgroup_id.empty()) {
        request.set_authgroup_id(FLAGS_authgroup_id);
    }
    return issue_http(namespace_url("create_namespace"), zelno::rpc::HTTP_METHOD_POST, request,
                      nullptr, &response, "create zobs namespace")
        .error_code();
}

int MasterClient::update_namespace() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_namespace, "namespace")) {
        return EINVAL;
    }
    UpdateNamespaceRequest request;
    UpdateNamespaceResponse response;
    request.set_name(FLAGS_namespace);
    if (!FLAGS_source_endpoint.empty() && !set_source_endpoints(&request)) {
        return EINVAL;
    }
    if (!FLAGS_ak.empty()) {
        request.set_access_key_id(FLAGS_ak);
    }
    const std::string sk = secret_value(FLAGS_sk, SK_ENVIRONMENT_VARIABLE);
    if (!sk.empty()) {
        request.set_access_key_secret(sk);
    }
    if (FLAGS_replica_size != 0) {
        request.set_replica_size(FLAGS_replica_size);
    }
    const std::string sts_token = secret_value(FLAGS_sts_token, STS_TOKEN_ENVIRONMENT_VARIABLE);
    if (!sts_token.empty()) {
        request.set_sts_token(sts_token);
    }
    if (FLAGS_update_import_symlink_as_file != -1) {
        request.set_import_symlink_as_file(FLAGS_update_import_symlink_as_file != 0);
    }
    if (!FLAGS_zlb_addr.empty()) {
        request.set_zlb_addr(FLAGS_zlb_addr);
    }
    if (!FLAGS_authgroup_id.empty()) {
        request.set_authgroup_id(FLAGS_authgroup_id);
    }
    return issue_http(namespace_url("update_namespace"), zelno::rpc::HTTP_METHOD_POST, request,
                      nullptr, &response, "update namespace")
        .error_code();
}

int MasterClient::drop_namespace() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_namespace, "namespace")) {
        return EINVAL;
    }
    DeleteNamespaceRequest request;
    DeleteNamespaceResponse response;
    request.set_name(FLAGS_namespace);
    request.set_force(FLAGS_force);
    static const int error_codes[] = {EINPROGRESS};
    static const ErrorPolicy* const error_policy = error_policy_from_array(error_codes, 1);
    return issue_http(namespace_url("delete_namespace"), zelno::rpc::HTTP_METHOD_POST, request,
                      error_policy, &response, "drop namespace")
        .error_code();
}

int MasterClient::query_namespace() {
    if (argument_missing(FLAGS_master_node, "master_node") ||
        argument_missing(FLAGS_namespace, "namespace")) {
        return EINVAL;
    }
    QueryNamespaceWithNameRequest request;
    QueryNamespaceWithNameResponse response;
    request.set_name(FLAGS_namespace);
    request.set_version(g_tovrafs_client_version.load());
    if (FLAGS_query_authgroup) {
        request.set_query_authgroup(true);
    }
    const base::Status st = issue_http(namespace_url("query_namespace"),
                                       zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                                       "query namespace");
    if (_print_protobuf) {
        fprintf(stdout, "%s\n", response.ShortDebugString().c_str());
    } else if (_print_json) {
        std::string json_str;
        CHECK(pb2json(response, &json_str));
        fprintf(stdout, "%s\n", json_str.c_str());
    } else if (st.ok()) {
        fprintf(stdout, "%s:%lu\n", FLAGS_namespace.c_str(),
                static_cast<unsigned long>(response.nsid()));
        fprintf(stdout, "type:%s\n", namespace_type_text(response.ns_type()));
        fprintf(stdout, "status:%s\n", namespace_status_text(response.ns_status()));
        fprintf(stdout, "dataset size:%lu\n", static_cast<unsigned long>(response.dataset_size()));
        fprintf(stdout, "import symlink as file:%d\n", response.import_symlink_as_file() ? 1 : 0);
        if (response.has_zlb_addr() && !response.zlb_addr().empty()) {
            fprintf(stdout, "zlb addr:%s\n", response.zlb_addr().c_str());
        }
        if (response.has_authgroup()) {
            print_authgroup(response.authgroup());
        }
    }
    fflush(stdout);
    if (!st.ok()) {
        return st.error_code();
    }
    return response.ns_status() == NAMESPACE_STATUS_IN_SERVICE ? 0 : ENOTREADY;
}

int MasterClient::list_namespace(std::vector<ListNamespaceResponse>* out) {
    if (argument_missing(FLAGS_master_node, "master_node")) {
        return EINVAL;
    }
    ListNamespaceWithNameRequest request;
    ListNamespaceWithNameResponse response;
    if (FLAGS_query_authgroup) {
        request.set_query_authgroup(true);
    }
    const base::Status st = issue_http(namespace_url("list_namespace"),
                                       zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                                       "list namespace");
    if (!st.ok()) {
        return st.error_code();
    }
    if (out != nullptr) {
        out->insert(out->end(), response.namespace_lists().begin(),
                    response.namespace_lists().end());
        return 0;
    }
    if (_print_protobuf) {
        for (const ListNamespaceResponse& entry : response.namespace_lists()) {
            fprintf(stdout, "ns_meta: %s\n", entry.ShortDebugString().c_str());
        }
        fflush(stdout);
        return 0;
    }
    CCursorTable table(true);
    table.NewRow()
        ->NewCell("ns_id")
        ->NewCell("ns_name")
        ->NewCell("ns_group")
        ->NewCell("ns_type")
        ->NewCell("ns_status")
        ->NewCell("source_endpoints")
        ->NewCell("source_bucket")
        ->NewCell("source_prefix")
        ->NewCell("import_symlink_as_file")
        ->NewCell("zlb_address");
    for (const ListNamespaceResponse& entry : response.namespace_lists()) {
        std::string endpoints;
        for (int i = 0; i < entry.source_endpoints_size(); ++i) {
            endpoints += (i == 0 ? "" : ",") + entry.source_endpoints(i);
        }
        table.NewRow()
            ->NewCell(std::to_string(entry.nsid()))
            ->NewCell(entry.ns_name())
            ->NewCell(entry.ns_group())
            ->NewCell(NamespaceType_Name(entry.ns_type()))
            ->NewCell(NamespaceStatus_Name(entry.ns_status()))
            ->NewCell(endpoints)
            ->NewCell(entry.ns_bucket())
            ->NewCell(entry.ns_source_prefix())
            ->NewCell(entry.import_symlink_as_file() ? "True" : "False")
            ->NewCell(entry.has_zlb_addr() ? entry.zlb_addr() : "NULL");
    }
    table.Paint(stdout);
    return 0;
}

}  // namespace tovrafs
