#include "tools/utils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>

#include <memory>

#include "base/endpoint.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "common/config.h"
#include "common/http_stub.h"
#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/src/pb_to_json.h"

namespace tovrafs {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

const char* const SECRET_MASK = "******";

bool is_secret_field(const FieldDescriptor* field) {
    return field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !field->is_repeated() &&
           (field->name() == "access_key_secret" || field->name() == "sts_token");
}

// Visits every non-empty secret field of `message` at any depth; with `mask` set, overwrites it.
bool walk_secrets(Message* message, bool mask) {
    const Reflection* reflection = message->GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(*message, &fields);
    bool found = false;
    for (const FieldDescriptor* field : fields) {
        if (is_secret_field(field)) {
            if (!reflection->GetString(*message, field).empty()) {
                found = true;
                if (mask) {
                    reflection->SetString(message, field, SECRET_MASK);
                }
            }
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
                    found |= walk_secrets(reflection->MutableRepeatedMessage(message, field, i),
                                          mask);
                }
            } else {
                found |= walk_secrets(reflection->MutableMessage(message, field), mask);
            }
        }
        if (found && !mask) {
            return true;
        }
    }
    return found;
}

// The host part of a URL ("http://h:p/x", "h:p/x"); empty when there is none.
std::string host_of(const std::string& uri) {
    size_t begin = uri.find("://");
    begin = (begin == std::string::npos) ? 0 : begin + 3;
    size_t end = uri.find_first_of(":/", begin);
    return uri.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") {
        return true;
    }
    in_addr address;
    return inet_pton(AF_INET, host.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

Status* status_of(Message* response) {
    const FieldDescriptor* field = response->GetDescriptor()->FindFieldByName("status");
    CHECK(field != nullptr && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
        << response->GetDescriptor()->full_name() << " has no status";
    return static_cast<Status*>(response->GetReflection()->MutableMessage(response, field));
}

}  // namespace

bool pb2json(const Message& pb, bool pretty, std::string* json, base::Status* error) {
    Pb2JsonOptions options;
    options.pretty_json = pretty;
    std::string text;
    if (!ProtoMessageToJson(pb, json, options, &text)) {
        if (error != nullptr) {
            error->set_error(EINVAL, text);
        }
        return false;
    }
    return true;
}

bool pb2json(const Message& pb, std::string* json, base::Status* error) {
    return pb2json(pb, false, json, error);
}

bool pb2json(const Message& pb, bool pretty, base::IOBuf* json, base::Status* error) {
    std::string text;
    if (!pb2json(pb, pretty, &text, error)) {
        return false;
    }
    json->append(text);
    return true;
}

bool pb2json(const Message& pb, base::IOBuf* json, base::Status* error) {
    return pb2json(pb, false, json, error);
}

bool json2pb(const base::IOBuf& json, Message* pb, base::Status* error) {
    Json2PbOptions options;
    options.base64_to_bytes = false;
    std::string text;
    if (!JsonToProtoMessage(json.to_string(), pb, options, &text)) {
        if (error != nullptr) {
            error->set_error(EINVAL, text);
        }
        return false;
    }
    return true;
}

void stamp_request_id(RequestId* req_id) {
    const base::EndPoint local = get_local_addr();
    req_id->mutable_node()->set_ip(local.ip.s_addr);
    req_id->mutable_node()->set_port(local.port);
    req_id->set_log_id(base::fast_rand());
}

std::string node2str(const NodeId& node) {
    base::EndPoint endpoint;
    endpoint.ip.s_addr = node.ip();
    endpoint.port = node.port();
    return std::string(base::endpoint2str(endpoint).c_str());
}

std::string masked_json(const Message& message) {
    std::unique_ptr<Message> copy(message.New());
    copy->CopyFrom(message);
    walk_secrets(copy.get(), true);
    Pb2JsonOptions options;
    options.disable_check_required_field = true;
    std::string json;
    std::string error;
    ProtoMessageToJson(*copy, &json, options, &error);
    return json;
}

bool carries_secret(const Message& message) {
    return walk_secrets(const_cast<Message*>(&message), false);
}

namespace detail {

base::Status issue_http_message(const std::string& uri, zelno::rpc::HttpMethod method,
                                RequestId* req_id, const Message& request,
                                const ErrorPolicy* error_policy, Message* response,
                                const char* desc) {
    stamp_request_id(req_id);

    SimpleHttpCall::Options options;
    options.uri = uri;
    // A bucket secret never crosses the network in the clear.
    options.tls = carries_secret(request) && !is_loopback_host(host_of(uri));
    SimpleHttpCall call;
    call.set_header("User-Agent", "tovrafs").init(options);

    base::IOBuf request_buf;
    CHECK(pb2json(request, &request_buf));
    base::IOBuf response_buf;
    const base::Status st = call.call(method, request_buf, &response_buf);
    VLOG(87) << "send request to " << uri << " with request " << masked_json(request)
             << " response " << response_buf.to_string();

    if (!st.ok()) {
        Status* status = status_of(response);
        status->set_errcode(st.error_code());
        status->set_errmsg(st.error_str());
        fprintf(stderr, "fail to request %s, error %d (%s)\n", desc, st.error_code(),
                st.error_cstr());
        fflush(stderr);
        return st;
    }
    CHECK(json2pb(response_buf, response));
    const FieldDescriptor* status_field = response->GetDescriptor()->FindFieldByName("status");
    const bool has_status = response->GetReflection()->HasField(*response, status_field);
    const Status* status = status_of(response);
    const int rc = has_status ? status->errcode() : 0;
    if (rc == 0) {
        fprintf(stdout, "succeed to %s\n", desc);
        fflush(stdout);
        return base::Status::OK();
    }
    if (error_policy != nullptr && error_policy->succeeds_as_well(rc)) {
        fprintf(stdout, "succeed to %s, %s\n", desc, status->errmsg().c_str());
        fflush(stdout);
        return base::Status::OK();
    }
    fprintf(stdout, "succeed to request but fail to %s, error %d (%s)\n", desc, rc,
            status->errmsg().c_str());
    fflush(stdout);
    return base::Status(rc, "%s", status->errmsg().c_str());
}

}  // namespace detail

}  // namespace tovrafs
