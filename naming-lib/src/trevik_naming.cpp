#include "naming-lib/src/trevik_naming.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "naming-lib/src/trevik_cache.h"
#include "naming-lib/src/trevik_env.h"
#include "naming-lib/src/trevik_interact.h"
#include "naming-lib/src/trevik_parse.h"
#include "naming-lib/src/trevik_util.h"
#include "proto/naminglib.pb.h"

namespace trevik {
namespace {

// Off, and nothing turns it on: every query asks the agent. The cache path stays for the day it
// is switched on.
const bool G_CACHE_DEFAULT = false;
size_t G_CACHE_UPDATE_INTERVAL_MS_MIN = 100;
const time_t kDefaultKeyExpireS = 172800;
const size_t G_MAX_REQUEST_NUMBER = 20;

// The operators' contact address closing two of the texts; none is built in.
#define TREVIK_CONTACT_ADDRESS ""

const char* const trevik_naming_errstr[] = {
    "get msg from naming-agent success",
    "service not exist",
    "input wrong param",
    "interact error in recv msg have wrong length",
    "interact error in write process",
    "interact error in read process",
    "interact error in read head process",
    "interact error in write head process",
    "interact error in magicnum check process",
    "interact error in connect to naming-agent process",
    "parse msg from naming-agent error, pls alert to " TREVIK_CONTACT_ADDRESS,
    "recv msg from naming-agent, length equal to 0",
    "create request msg to naming-agent error",
    "interact with naming-agent timeout",
    "unknown error, pls alert to " TREVIK_CONTACT_ADDRESS,
    "this service have no configuration",
    "the instance number is less than thrshold,pls pay attention",
    "service version error",
    "internal error",
    "interact error in setsockopt(SO_REUSEADDR)",
    "local naming cache key expired",
    "dns resolve error",
    "unknown error 22",
    "unknown error 23",
    "unknown error 24",
    "unknown error 25",
    "unknown error 26",
    "unknown error 27",
    "unknown error 28",
    "unknown error 29",
    "smartzns resolve failed",
    "internal error in libc sort()",
    "internal error in libc time()",
    "internal error in cache operation",
    "no usable instance",
};
static_assert(sizeof(trevik_naming_errstr) / sizeof(trevik_naming_errstr[0]) == 35,
              "one text per code 0..-34");

// Splits a tags text into its items: trimmed, first 1023 bytes, at ",".
std::list<std::string> TagItems(const std::string& tags) {
    std::list<std::string> items;
    trevik_parse_string_with_delim(tags, &items, ",");
    return items;
}

// One exchange behind the reply cache. `parse` turns an answer body into the query's output and
// result; it may run on a stored reply instead of a fresh one.
template <typename Parse>
int CachedExchange(bool cache, const std::string& key, int request_type, int expected_type,
                   unsigned timeout, const std::string& request, time_t key_expire,
                   const Parse& parse) {
    std::string stored;
    size_t stored_ms = 0;
    bool has_stored = false;
    if (cache) {
        has_stored = get_local_cache(&key, &stored, &stored_ms) == 0;
        if (has_stored && get_timestamp_ms() - G_CACHE_UPDATE_INTERVAL_MS_MIN < stored_ms &&
            parse(stored) == 0) {
            return 0;
        }
    }
    std::string answer;
    int answer_type = -1;
    const int rc = interact_process(request_type, static_cast<int>(timeout), request, answer,
                                    &answer_type);
    if (rc == 0 && answer_type == expected_type) {
        const int parsed = parse(answer);
        if (parsed == 0 && cache) {
            set_local_cache(&key, &answer, &key_expire);
        }
        return parsed;
    }
    if (rc < 0 && has_stored) {
        return parse(stored);
    }
    return rc;
}

void FillZnsInstance(const ::InstanceInfo& info, ZnsInstance* instance) {
    const InstanceStatus& status = info.instance_status();
    instance->set_service_name(info.service_name());
    instance->set_host_name(info.host_name());
    instance->set_host_ip(zns_hostip_pton(info.host_ip()));
    instance->set_host_ip_uint(info.host_ip());
    instance->set_status(status.status());
    instance->set_port(status.port());
    instance->set_tag(status.tags());
    instance->set_load(info.instance_load().load());
    instance->set_offset(info.offset());
    instance->set_extra(status.extra());
    instance->set_multi_port(status.multi_port());
    instance->set_container_id(status.container_id());
    instance->set_deploy_path(status.deploy_path());
    if (!status.tags().empty()) {
        for (const std::string& item : TagItems(status.tags())) {
            std::string key;
            std::string value;
            // An item without ":" carries no pair.
            if (trevik_get_kv_from_string(item, ":", &key, &value) != 0) {
                continue;
            }
            ZnsKvPair* pair = instance->add_tag_kv_pair_format();
            pair->set_key(key);
            pair->set_value(value);
        }
    }
}

InstanceInfo RecordOf(const ::InstanceInfo& info, bool stale) {
    const InstanceStatus& status = info.instance_status();
    return InstanceInfo(info.host_name().c_str(), info.service_name().c_str(),
                        status.tags().c_str(), status.extra().c_str(), status.status(),
                        status.port(), status.container_id().c_str(),
                        status.deploy_path().c_str(), info.instance_load().load(),
                        static_cast<int>(info.host_ip()), info.offset(), stale);
}

InstanceInfo TrustedRecordOf(const HostIpPair& pair, const std::string& service_name) {
    return InstanceInfo(pair.host_name().c_str(), service_name.c_str(), "", "", 0, -1, "", "",
                        -1, static_cast<int>(pair.host_ip()), 0, false);
}

std::string SerializeOrEmpty(const google::protobuf::Message& message, bool* ok) {
    std::string bytes;
    *ok = message.SerializeToString(&bytes);
    return bytes;
}

// What an instance answer's retcode makes of the query: none, or -16, lets the instances be read
// (*go_on true, the result 0 or -16); -11 ends it with 0; any other code ends it with that code.
int ResultOfRetcode(const LocalNamingResponse& response, bool* go_on) {
    *go_on = false;
    if (!response.has_retcode()) {
        *go_on = true;
        return 0;
    }
    if (response.retcode() == TREVIK_RECV_ZERO_BODY) {
        return 0;
    }
    if (response.retcode() == TREVIK_SERVICE_BEYOND_THRSHOLD) {
        *go_on = true;
    }
    return response.retcode();
}

// The argument checks and the emptying shared by the list queries: 0, or -2.
int StartListQuery(const std::list<std::string>& request_list, std::list<InstanceInfo>* hostlist,
                   std::list<std::string>* no_host_service_list,
                   std::list<std::string>* uncertain_service_list, int timeout) {
    if (request_list.empty() || request_list.size() > G_MAX_REQUEST_NUMBER ||
        hostlist == nullptr || no_host_service_list == nullptr ||
        uncertain_service_list == nullptr || timeout <= 0) {
        return TREVIK_INPUT_ERROR_PARAM;
    }
    return 0;
}

void EmptyListOutputs(std::list<InstanceInfo>* hostlist,
                      std::list<std::string>* no_host_service_list,
                      std::list<std::string>* uncertain_service_list) {
    hostlist->clear();
    no_host_service_list->clear();
    uncertain_service_list->clear();
}

// One exchange whose answer is parsed only when it has the expected type.
template <typename Parse>
int PlainExchange(int request_type, int expected_type, int timeout,
                  const google::protobuf::Message& request, const Parse& parse) {
    std::string request_bytes;
    if (!request.SerializeToString(&request_bytes)) {
        return TREVIK_CREATE_REQUEST_ERROR;
    }
    std::string answer;
    int answer_type = -1;
    const int rc = interact_process(request_type, timeout, request_bytes, answer, &answer_type);
    if (rc == 0 && answer_type == expected_type) {
        return parse(answer);
    }
    return rc;
}

}  // namespace

bool is_tag_constrain_ok(std::string tags, const std::list<KvPair>& tag_constrain) {
    if (tag_constrain.empty()) {
        return true;
    }
    const std::list<std::string> items = TagItems(tags);
    for (const KvPair& constraint : tag_constrain) {
        const std::string wanted = constraint.key + ":" + constraint.value;
        if (std::find(items.begin(), items.end(), wanted) == items.end()) {
            return false;
        }
    }
    return true;
}

bool ins_compare(const ZnsInstance& a, const ZnsInstance& b) {
    const int by_service = a.service_name().compare(b.service_name());
    if (by_service != 0) {
        return by_service < 0;
    }
    if (a.host_ip_uint() != b.host_ip_uint()) {
        return a.host_ip_uint() < b.host_ip_uint();
    }
    return a.host_name().compare(b.host_name()) < 0;
}

bool quick_ins_sort(const ZnsOutput* output, ZnsOutput* sorted_output) {
    if (output == nullptr || sorted_output == nullptr) {
        return false;
    }
    std::vector<ZnsInstance> instances(output->instance().begin(), output->instance().end());
    std::stable_sort(instances.begin(), instances.end(), ins_compare);
    ZnsOutput sorted;
    sorted.set_service_name(output->service_name());
    for (ZnsInstance& instance : instances) {
        sorted.add_instance()->Swap(&instance);
    }
    sorted_output->Swap(&sorted);
    return true;
}

int parse_service(const std::string& body, const std::list<KvPair>& constraints,
                  ZnsOutput* output) {
    LocalNamingResponse response;
    if (!response.ParseFromString(body)) {
        return TREVIK_PARSE_RECVDATA_ERROR;
    }
    bool go_on = false;
    const int result = ResultOfRetcode(response, &go_on);
    if (!go_on) {
        return result;
    }
    output->set_service_name(response.service_name());
    if (response.instance_info_size() == 0) {
        return result;
    }
    for (const ::InstanceInfo& info : response.instance_info()) {
        if (!constraints.empty() && !is_tag_constrain_ok(info.instance_status().tags(), constraints)) {
            continue;
        }
        FillZnsInstance(info, output->add_instance());
    }
    if (!quick_ins_sort(output, output)) {
        return TREVIK_INTERNAL_ERROR_LIBC_SORT;
    }
    return result;
}

int parse_service(const std::string& body, const std::list<KvPair>& constraints,
                  std::list<InstanceInfo>* hostlist, int* threshold) {
    LocalNamingResponse response;
    if (!response.ParseFromString(body)) {
        return TREVIK_PARSE_RECVDATA_ERROR;
    }
    *threshold = response.threshold();
    bool go_on = false;
    const int result = ResultOfRetcode(response, &go_on);
    if (!go_on) {
        return result;
    }
    if (response.instance_info_size() == 0) {
        return result;
    }
    const bool stale = response.stale();
    for (const ::InstanceInfo& info : response.instance_info()) {
        InstanceInfo record = RecordOf(info, stale);
        if (is_tag_constrain_ok(record.tag(), constraints)) {
            hostlist->push_back(record);
        }
    }
    hostlist->sort();
    return result;
}

int parse_auth(const std::string& body, std::list<InstanceInfo>* hostlist) {
    LocalNamingAuthResponse response;
    if (!response.ParseFromString(body)) {
        return TREVIK_PARSE_RECVDATA_ERROR;
    }
    if (response.has_retcode()) {
        return response.retcode() == TREVIK_RECV_ZERO_BODY ? 0 : response.retcode();
    }
    for (const ServiceHostList& service : response.trusted_services()) {
        for (const HostIpPair& pair : service.host_ip_pair()) {
            hostlist->push_back(TrustedRecordOf(pair, service.service_name()));
        }
    }
    return 0;
}

int get_instance_by_service(const ZnsInput& input, ZnsOutput* output, bool is_real) {
    return get_instance_by_service(input, output, is_real, G_CACHE_DEFAULT, kDefaultKeyExpireS);
}

int get_instance_by_service(const ZnsInput& input, ZnsOutput* output, bool is_real,
                            bool /*cache*/, time_t key_expire) {
    const bool cache = G_CACHE_DEFAULT;
    if (output == nullptr || !is_service_name_legal(input.service_name()) ||
        input.timeout_ms() == 0) {
        return TREVIK_INPUT_ERROR_PARAM;
    }
    std::string host_name;
    if (!get_host_name(&host_name)) {
        return TREVIK_RET_UNKNOWN;
    }
    __parse_env();
    const std::string name = get_mesh_service_name(input.service_name());
    const std::string key =
        "serv_" + std::string(is_real ? "real_" : "") + std::to_string(input.type()) + "_" + name;
    std::list<KvPair> constraints;
    for (const ZnsKvPair& pair : input.tag_constrain()) {
        constraints.emplace_back(pair.key(), pair.value());
    }
    LocalNamingRequest request;
    request.set_service_name(name);
    request.set_type(input.type() == 0 ? 0 : 1);
    request.set_pid(getpid());
    request.set_host_name(host_name);
    __sync_naming_options(&request);
    request.mutable_client_info()->CopyFrom(*__get_client_info());
    std::string request_bytes;
    if (!request.SerializeToString(&request_bytes)) {
        return TREVIK_CREATE_REQUEST_ERROR;
    }
    return CachedExchange(cache, key, is_real ? TREVIK_REQ_REAL_SERVICE : TREVIK_REQ_SERVICE,
                          TREVIK_RES_SERVICE, input.timeout_ms(), request_bytes, key_expire,
                          [&](const std::string& body) {
                              return parse_service(body, constraints, output);
                          });
}

int get_instance_by_service_safe(const ZnsInput& input, ZnsOutput* output, bool is_real) {
    ZnsInput copy(input);
    copy.set_type(0);
    ZnsOutput kind0;
    const int rc0 = get_instance_by_service(copy, &kind0, is_real);
    if (rc0 != 0 && rc0 != TREVIK_SERVICE_BEYOND_THRSHOLD) {
        return rc0;
    }
    copy.set_type(1);
    ZnsOutput kind1;
    const int rc1 = get_instance_by_service(copy, &kind1, is_real);
    if (rc1 != 0 && rc1 != TREVIK_SERVICE_BEYOND_THRSHOLD) {
        return rc1;
    }
    if (kind0.instance_size() == 0 && kind1.instance_size() == 0) {
        return TREVIK_NO_INSTANCE;
    }
    if (output == nullptr) {
        return TREVIK_INPUT_ERROR_PARAM;
    }
    if (input.type() == 0) {
        output->CopyFrom(kind0);
        return rc0;
    }
    output->CopyFrom(kind1);
    return rc1;
}

int get_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                            unsigned timeout_ms) {
    return get_instance_by_service(service_name, hostlist, timeout_ms, G_CACHE_DEFAULT,
                                   kDefaultKeyExpireS);
}

int get_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                            unsigned timeout_ms, bool cache, time_t key_expire) {
    int threshold = 0;
    return get_instance_by_service(service_name, hostlist, &threshold, std::list<KvPair>(),
                                   timeout_ms, cache, key_expire);
}

int get_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                            int* threshold, std::list<KvPair> tag_constrain, unsigned timeout) {
    return get_instance_by_service(service_name, hostlist, threshold, std::move(tag_constrain),
                                   timeout, G_CACHE_DEFAULT, kDefaultKeyExpireS);
}

int get_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                            int* threshold, std::list<KvPair> tag_constrain, unsigned timeout,
                            bool /*cache*/, time_t key_expire) {
    const bool cache = G_CACHE_DEFAULT;
    __parse_env();
    if (service_name == nullptr || hostlist == nullptr || threshold == nullptr || timeout == 0 ||
        !is_service_name_legal(service_name)) {
        return TREVIK_INPUT_ERROR_PARAM;
    }
    std::string host_name;
    if (!get_host_name(&host_name)) {
        return TREVIK_RET_UNKNOWN;
    }
    hostlist->clear();
    *threshold = 0;
    const std::string name = get_mesh_service_name(service_name);
    LocalNamingRequest request;
    request.set_service_name(name);
    request.set_all(true);
    request.set_pid(getpid());
    request.set_host_name(host_name);
    __sync_naming_options(&request);
    request.mutable_client_info()->CopyFrom(*__get_client_info());
    std::string request_bytes;
    if (!request.SerializeToString(&request_bytes)) {
        return TREVIK_CREATE_REQUEST_ERROR;
    }
    return CachedExchange(cache, "serv_" + name, TREVIK_REQ_SERVICE, TREVIK_RES_SERVICE, timeout,
                          request_bytes, key_expire, [&](const std::string& body) {
                              return parse_service(body, tag_constrain, hostlist, threshold);
                          });
}

int get_auth_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                                 unsigned timeout) {
    return get_auth_instance_by_service(service_name, hostlist, timeout, G_CACHE_DEFAULT,
                                        kDefaultKeyExpireS);
}

int get_auth_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                                 unsigned timeout, bool /*cache*/, time_t key_expire) {
    const bool cache = G_CACHE_DEFAULT;
    if (service_name == nullptr || hostlist == nullptr || timeout == 0) {
        return TREVIK_INPUT_ERROR_PARAM;
    }
    hostlist->clear();
    LocalNamingAuthRequest request;
    request.set_service_name(service_name);
    request.set_all(true);
    request.set_pid(getpid());
    request.mutable_client_info()->CopyFrom(*__get_client_info());
    std::string request_bytes;
    if (!request.SerializeToString(&request_bytes)) {
        return TREVIK_CREATE_REQUEST_ERROR;
    }
    return CachedExchange(cache, std::string("auth_") + service_name, TREVIK_REQ_AUTH_SERVICE,
                          TREVIK_RES_AUTH_SERVICE, timeout, request_bytes, key_expire,
                          [&](const std::string& body) { return parse_auth(body, hostlist); });
}

namespace {

// The names the entries left in no group, appended to the uncertain list in request order.
void AppendUnaccounted(const std::list<std::string>& request_list,
                       const std::set<std::string>& accounted,
                       std::list<std::string>* uncertain_service_list) {
    for (const std::string& name : request_list) {
        if (accounted.count(name) == 0) {
            uncertain_service_list->push_back(name);
        }
    }
}

}  // namespace

int parse_service_list(const std::string& body, const std::list<std::string>& request_list,
                       std::list<InstanceInfo>* hostlist,
                       std::list<std::string>* no_host_service_list,
                       std::list<std::string>* uncertain_service_list) {
    LocalNamingListResponse response;
    if (!response.ParseFromString(body)) {
        return TREVIK_PARSE_RECVDATA_ERROR;
    }
    std::set<std::string> accounted;
    for (const LocalNamingResponse& entry : response.naming_list()) {
        accounted.insert(entry.service_name());
        if (entry.has_retcode()) {
            uncertain_service_list->push_back(entry.service_name());
        } else if (entry.instance_info_size() == 0) {
            no_host_service_list->push_back(entry.service_name());
        } else {
            for (const ::InstanceInfo& info : entry.instance_info()) {
                hostlist->push_back(RecordOf(info, false));
            }
        }
    }
    AppendUnaccounted(request_list, accounted, uncertain_service_list);
    return 0;
}

int parse_auth_list(const std::string& body, const std::list<std::string>& request_list,
                    std::list<InstanceInfo>* hostlist,
                    std::list<std::string>* no_host_service_list,
                    std::list<std::string>* uncertain_service_list) {
    LocalNamingAuthListResponse response;
    if (!response.ParseFromString(body)) {
        return TREVIK_PARSE_RECVDATA_ERROR;
    }
    std::set<std::string> accounted;
    for (const LocalNamingAuthResponse& entry : response.naming_auth_list()) {
        accounted.insert(entry.service_name());
        if (entry.has_retcode()) {
            uncertain_service_list->push_back(entry.service_name());
            continue;
        }
        bool has_host = false;
        for (const ServiceHostList& service : entry.trusted_services()) {
            for (const HostIpPair& pair : service.host_ip_pair()) {
                hostlist->push_back(TrustedRecordOf(pair, service.service_name()));
                has_host = true;
            }
        }
        if (!has_host) {
            no_host_service_list->push_back(entry.service_name());
        }
    }
    AppendUnaccounted(request_list, accounted, uncertain_service_list);
    return 0;
}

int get_instance_list(const std::list<std::string>& request_list,
                      std::list<InstanceInfo>* hostlist,
                      std::list<std::string>* no_host_service_list,
                      std::list<std::string>* uncertain_service_list, int timeout) {
    __parse_env();
    const int checked = StartListQuery(request_list, hostlist, no_host_service_list,
                                       uncertain_service_list, timeout);
    if (checked != 0) {
        return checked;
    }
    std::string host_name;
    if (!get_host_name(&host_name)) {
        return TREVIK_RET_UNKNOWN;
    }
    EmptyListOutputs(hostlist, no_host_service_list, uncertain_service_list);
    LocalNamingListRequest request;
    request.set_pid(getpid());
    request.mutable_client_info()->CopyFrom(*__get_client_info());
    for (const std::string& name : request_list) {
        LocalNamingRequest* element = request.add_request_list();
        element->set_service_name(name);
        element->set_all(true);
        element->set_host_name(host_name);
        __sync_naming_options(element);
    }
    return PlainExchange(TREVIK_REQ_SERVICE_LIST, TREVIK_RES_SERVICE_LIST, timeout, request,
                         [&](const std::string& answer) {
                             return parse_service_list(answer, request_list, hostlist,
                                                       no_host_service_list,
                                                       uncertain_service_list);
                         });
}

int get_auth_instance_list(const std::list<std::string>& request_list,
                           std::list<InstanceInfo>* hostlist,
                           std::list<std::string>* no_host_service_list,
                           std::list<std::string>* uncertain_service_list, int timeout) {
    const int checked = StartListQuery(request_list, hostlist, no_host_service_list,
                                       uncertain_service_list, timeout);
    if (checked != 0) {
        return checked;
    }
    EmptyListOutputs(hostlist, no_host_service_list, uncertain_service_list);
    LocalNamingAuthListRequest request;
    request.set_pid(getpid());
    request.mutable_client_info()->CopyFrom(*__get_client_info());
    for (const std::string& name : request_list) {
        LocalNamingAuthRequest* element = request.add_request_list();
        element->set_service_name(name);
        element->set_all(true);
    }
    return PlainExchange(TREVIK_REQ_AUTH_SERVICE_LIST, TREVIK_RES_AUTH_SERVICE_LIST, timeout,
                         request, [&](const std::string& answer) {
                             return parse_auth_list(answer, request_list, hostlist,
                                                    no_host_service_list, uncertain_service_list);
                         });
}

namespace {

LocalServiceConfRequest ConfRequest(const std::string& name) {
    LocalServiceConfRequest request;
    request.set_service_name(name);
    request.set_pid(getpid());
    request.mutable_client_info()->CopyFrom(*__get_client_info());
    return request;
}

// Parses a configuration answer: a retcode of -15 gives 0 with nothing read (*has_record false),
// another retcode is returned.
int ParseConf(const std::string& body, LocalServiceConfResponse* response, bool* has_record) {
    *has_record = false;
    if (!response->ParseFromString(body)) {
        return TREVIK_PARSE_RECVDATA_ERROR;
    }
    if (response->has_retcode()) {
        return response->retcode() == TREVIK_SERVICE_NO_CONF ? 0 : response->retcode();
    }
    *has_record = true;
    return 0;
}

}  // namespace

int __get_service_conf_recvstr(const char* service_name, std::string* conf_recv_str,
                               unsigned timeout, bool /*cache*/, time_t key_expire) {
    const bool cache = G_CACHE_DEFAULT;
    if (service_name == nullptr || conf_recv_str == nullptr || timeout == 0) {
        return TREVIK_INPUT_ERROR_PARAM;
    }
    conf_recv_str->clear();
    const std::string name = get_mesh_service_name(service_name);
    const std::string key = "conf_" + name;
    std::string stored;
    size_t stored_ms = 0;
    bool has_stored = false;
    if (cache) {
        has_stored = get_local_cache(&key, &stored, &stored_ms) == 0;
        if (has_stored && get_timestamp_ms() - G_CACHE_UPDATE_INTERVAL_MS_MIN < stored_ms) {
            *conf_recv_str = stored;
            return 0;
        }
    }
    std::string request_bytes;
    if (!ConfRequest(name).SerializeToString(&request_bytes)) {
        return TREVIK_CREATE_REQUEST_ERROR;
    }
    int answer_type = -1;
    const int rc = interact_process(TREVIK_REQ_SERVICE_CONF, static_cast<int>(timeout),
                                    request_bytes, *conf_recv_str, &answer_type);
    if (rc == 0 && answer_type == TREVIK_RES_SERVICE_CONF) {
        if (cache) {
            set_local_cache(&key, conf_recv_str, &key_expire);
        }
    } else if (rc < 0 && has_stored) {
        *conf_recv_str = stored;
        return 0;
    }
    return rc;
}

namespace {

// The configuration exchange, then `take` on the parsed record when the answer carries one.
template <typename Take>
int ConfFieldQuery(const char* service_name, unsigned timeout, bool cache, time_t key_expire,
                   const Take& take) {
    std::string body;
    const int rc = __get_service_conf_recvstr(service_name, &body, timeout, cache, key_expire);
    if (rc != 0) {
        return rc;
    }
    LocalServiceConfResponse response;
    bool has_record = false;
    const int parsed = ParseConf(body, &response, &has_record);
    if (parsed == 0 && has_record) {
        take(response);
    }
    return parsed;
}

}  // namespace

int get_service_conf(const char* service_name, std::string* service_conf, unsigned timeout) {
    return get_service_conf(service_name, service_conf, timeout, G_CACHE_DEFAULT,
                            kDefaultKeyExpireS);
}

int get_service_conf(const char* service_name, std::string* service_conf, unsigned timeout,
                     bool cache, time_t key_expire) {
    if (service_conf == nullptr) return TREVIK_INPUT_ERROR_PARAM;
    return ConfFieldQuery(service_name, timeout, cache, key_expire,
                          [&](const LocalServiceConfResponse& response) {
                              *service_conf = response.service_info().service_conf();
                          });
}

int get_flowctlconf(const char* service_name, std::string* flowctlconf, unsigned timeout) {
    return get_flowctlconf(service_name, flowctlconf, timeout, G_CACHE_DEFAULT,
                           kDefaultKeyExpireS);
}

int get_flowctlconf(const char* service_name, std::string* flowctlconf, unsigned timeout,
                    bool cache, time_t key_expire) {
    if (flowctlconf == nullptr) return TREVIK_INPUT_ERROR_PARAM;
    return ConfFieldQuery(service_name, timeout, cache, key_expire,
                          [&](const LocalServiceConfResponse& response) {
                              *flowctlconf = response.service_info().flowctlconf();
                          });
}

int get_service_su_type(const char* service_name, int* su_type, unsigned timeout) {
    if (su_type == nullptr) return TREVIK_INPUT_ERROR_PARAM;
    return ConfFieldQuery(service_name, timeout, G_CACHE_DEFAULT, kDefaultKeyExpireS,
                          [&](const LocalServiceConfResponse& response) {
                              if (response.service_info().has_su_type()) {
                                  *su_type = response.service_info().su_type();
                              }
                          });
}

int get_service_version(const char* service_name, std::string* version, unsigned timeout) {
    return get_service_version(service_name, version, timeout, G_CACHE_DEFAULT,
                               kDefaultKeyExpireS);
}

int get_service_version(const char* service_name, std::string* version, unsigned timeout,
                        bool cache, time_t key_expire) {
    if (version == nullptr) return TREVIK_INPUT_ERROR_PARAM;
    std::string body;
    const int rc = __get_service_conf_recvstr(service_name, &body, timeout, cache, key_expire);
    if (rc != 0) {
        return rc;
    }
    version->clear();
    LocalServiceConfResponse response;
    bool has_record = false;
    const int parsed = ParseConf(body, &response, &has_record);
    if (parsed == 0 && has_record) {
        *version = response.server_tag_version();
    }
    return parsed;
}

int get_tarsi_service_user(const char* service_name, std::string* tarsi_info, unsigned timeout) {
    if (service_name == nullptr || tarsi_info == nullptr || timeout == 0) {
        return TREVIK_INPUT_ERROR_PARAM;
    }
    tarsi_info->clear();
    return PlainExchange(TREVIK_REQ_SERVICE_CONF, TREVIK_RES_SERVICE_CONF,
                         static_cast<int>(timeout), ConfRequest(service_name),
                         [&](const std::string& body) {
                             LocalServiceConfResponse response;
                             bool has_record = false;
                             const int parsed = ParseConf(body, &response, &has_record);
                             if (parsed == 0 && has_record) {
                                 *tarsi_info = response.service_info().tarsi_info();
                             }
                             return parsed;
                         });
}

int mget_services_version(const std::list<std::string>* service_names,
                          std::map<std::string, std::string>* versions, unsigned timeout,
                          std::map<std::string, int>* results) {
    return mget_services_version(service_names, versions, timeout, G_CACHE_DEFAULT,
                                 kDefaultKeyExpireS, results);
}

int mget_services_version(const std::list<std::string>* service_names,
                          std::map<std::string, std::string>* versions, unsigned timeout,
                          bool cache, time_t key_expire, std::map<std::string, int>* results) {
    if (service_names == nullptr || versions == nullptr || timeout == 0) {
        return TREVIK_INPUT_ERROR_PARAM;
    }
    versions->clear();
    if (results != nullptr) {
        results->clear();
    }
    unsigned left = timeout;
    int count = 0;
    for (const std::string& name : *service_names) {
        if (left == 0) {
            return TREVIK_INTERACT_TIMEOUT_ERROR;
        }
        timeval before;
        if (gettimeofday(&before, nullptr) != 0) {
            return TREVIK_INTERNAL_ERROR_LIBC_TIME;
        }
        std::string version;
        const int rc = get_service_version(name.c_str(), &version, left, cache, key_expire);
        timeval after;
        if (gettimeofday(&after, nullptr) != 0) {
            return TREVIK_INTERNAL_ERROR_LIBC_TIME;
        }
        const long long elapsed =
            (static_cast<long long>(after.tv_sec) * 1000 + after.tv_usec / 1000) -
            (static_cast<long long>(before.tv_sec) * 1000 + before.tv_usec / 1000);
        left = elapsed >= static_cast<long long>(left) ? 0 : left - static_cast<unsigned>(elapsed);
        if (results != nullptr) {
            (*results)[name] = rc;
        }
        if (rc == 0) {
            (*versions)[name] = version;
            ++count;
        }
    }
    return count;
}

bool zns_instance_diff(const ZnsOutput& r, const ZnsOutput& l) {
    bool r_ok = false;
    bool l_ok = false;
    const std::string r_bytes = SerializeOrEmpty(r, &r_ok);
    const std::string l_bytes = SerializeOrEmpty(l, &l_ok);
    return r_ok && l_ok && r_bytes == l_bytes;
}

const char* error_to_string(int erro_num) {
    if (erro_num > 0 || erro_num < -34) {
        return "input wrong erro_num";
    }
    return trevik_naming_errstr[-erro_num];
}

int set_local_cache_capacity(size_t cap) { return LocalNamingCache::instance()->set_capacity(cap); }

void set_local_cache_update_interval_ms_min(size_t interval) {
    G_CACHE_UPDATE_INTERVAL_MS_MIN = interval;
}

}  // namespace trevik
