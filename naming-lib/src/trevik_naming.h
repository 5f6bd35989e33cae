// trevik: the naming-service client library. It turns a service name into the service's
// instances, the hosts of the services it trusts, or fields of its configuration record, by asking
// the local naming agent (with a remote agent as fallback when one is configured) over the
// agent's 20-byte-header protocol (naming-lib/src/trevik_interact.h).
//
// Every query runs on the caller's thread and blocks it for at most its time budget plus name
// lookups; it returns 0 (a count for the batch version query) or a negative code of
// _TREVIK_RET_ERROR_T, which error_to_string turns into text. Queries log nothing. The library
// starts no thread and keeps no state besides the process-wide settings (agent endpoints, cache
// capacity and freshness window, client information), whose setters take no lock and are to be
// called before queries start. A reply cache stands in front of most queries but stays off: the
// library-wide switch G_CACHE_DEFAULT is false and no operation turns it on.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <list>
#include <map>
#include <string>

#include "proto/naming.pb.h"

namespace trevik {

enum _TREVIK_RET_ERROR_T {
    TREVIK_RET_SUCCESS = 0,
    TREVIK_SERVICE_NOTEXIST = -1,
    TREVIK_INPUT_ERROR_PARAM = -2,
    TREVIK_INTERACT_BODYLEN_ERROR = -3,
    TREVIK_INTERACT_WRITE_ERROR = -4,
    TREVIK_INTERACT_READ_ERROR = -5,
    TREVIK_INTERACT_READHEAD_ERROR = -6,
    TREVIK_INTERACT_WRITEHEAD_ERROR = -7,
    TREVIK_INTERACT_MAGICNUM_ERROR = -8,
    TREVIK_INTERACT_CONNECT_ERROR = -9,
    TREVIK_PARSE_RECVDATA_ERROR = -10,
    TREVIK_RECV_ZERO_BODY = -11,
    TREVIK_CREATE_REQUEST_ERROR = -12,
    TREVIK_INTERACT_TIMEOUT_ERROR = -13,
    TREVIK_RET_UNKNOWN = -14,
    TREVIK_SERVICE_NO_CONF = -15,
    TREVIK_SERVICE_BEYOND_THRSHOLD = -16,
    TREVIK_SERVICE_VERSION_ERROR = -17,
    TREVIK_INTERNAL_ERROR = -18,
    TREVIK_INTERACT_SETSOCK_ERROR = -19,
    TREVIK_CACHE_KEY_EXPIRED = -20,
    TREVIK_DNS_RESOLVE_ERROR = -21,
    TREVIK_FLOWCTL = -30,
    TREVIK_INTERNAL_ERROR_LIBC_SORT = -31,
    TREVIK_INTERNAL_ERROR_LIBC_TIME = -32,
    TREVIK_INTERNAL_ERROR_CACHE = -33,
    TREVIK_NO_INSTANCE = -34,
    TREVIK_LAST_ERROR = -35,
};

// One key and its value; a tag constraint of the record query.
class KvPair {
public:
    KvPair() {}
    KvPair(const KvPair& other) = default;
    KvPair(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    // A null text gives the empty text.
    KvPair(const char* k, const char* v) : key(k ? k : ""), value(v ? v : "") {}
    ~KvPair() {}

    std::string key;
    std::string value;
};

// The library's own record of one instance: built whole by the queries, read through getters,
// never changed. Distinct from the agent's wire message ::InstanceInfo.
class InstanceInfo {
public:
    // host_name must not be null; the other texts may be (they then read empty). ipint holds the
    // IPv4 address (first octet in the top byte); its 32 bits are kept unchanged.
    InstanceInfo(const char* host_name, const char* service_name, const char* tag,
                 const char* extra, int status, int port, const char* container_id,
                 const char* deploy_path, int load, int ipint, int offset, bool stale);
    InstanceInfo(const InstanceInfo& other) = default;
    ~InstanceInfo() {}

    std::string host_name() const { return m_host_name; }
    std::string host_ip_str() const { return m_host_ipstr; }
    std::string service_name() const { return m_service_name; }
    std::string tag() const { return m_tag; }
    std::string extra() const { return m_extra; }
    std::string container_id() const { return m_container_id; }
    std::string deploy_path() const { return m_deploy_path; }
    uint32_t host_ip_uint() const { return m_host_ip; }
    int port() const { return m_port; }
    int status() const { return m_status; }
    int load() const { return m_load; }
    int offset() const { return m_offset; }
    bool is_stale() const { return m_stale; }

    // False exactly for the address 0.0.0.1.
    bool is_valid_hostip() const;
    // By service name (bytewise), then address (unsigned), then host name (bytewise).
    bool operator<(const InstanceInfo& other) const;

private:
    InstanceInfo();

    std::string m_host_name;
    std::string m_host_ipstr;
    std::string m_service_name;
    std::string m_tag;
    std::string m_extra;
    std::string m_container_id;
    std::string m_deploy_path;
    uint32_t m_host_ip;
    int m_port;
    int m_status;
    int m_load;
    bool m_stale;
    int m_offset;
};

// Instances of input.service_name (after mesh rewriting) into *output, sorted by service name,
// address and host name, filtered by input.tag_constrain. is_real asks for the agent's real view.
// 0; -16 with the instances when fewer than the service's threshold are known; -2 for a null
// output, an empty name or a zero timeout; otherwise the failure code.
int get_instance_by_service(const ZnsInput& input, ZnsOutput* output, bool is_real);
int get_instance_by_service(const ZnsInput& input, ZnsOutput* output, bool is_real, bool cache,
                            time_t key_expire);
// Runs kind 0 and kind 1; -34 when neither holds an instance, else the answer of the kind that
// input.type asks for.
int get_instance_by_service_safe(const ZnsInput& input, ZnsOutput* output, bool is_real);

// Instances as records, sorted; *threshold receives the service's instance threshold.
int get_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                            unsigned timeout_ms);
int get_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                            unsigned timeout_ms, bool cache, time_t key_expire);
int get_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                            int* threshold, std::list<KvPair> tag_constrain, unsigned timeout);
int get_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                            int* threshold, std::list<KvPair> tag_constrain, unsigned timeout,
                            bool cache, time_t key_expire);

// The hosts of the services that service_name trusts, in the agent's order.
int get_auth_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                                 unsigned timeout);
int get_auth_instance_by_service(const char* service_name, std::list<InstanceInfo>* hostlist,
                                 unsigned timeout, bool cache, time_t key_expire);

// Up to G_MAX_REQUEST_NUMBER services in one exchange. Every requested name ends in exactly one
// of: answered (its instances in hostlist), no_host_service_list, uncertain_service_list.
int get_instance_list(const std::list<std::string>& request_list,
                      std::list<InstanceInfo>* hostlist,
                      std::list<std::string>* no_host_service_list,
                      std::list<std::string>* uncertain_service_list, int timeout);
int get_auth_instance_list(const std::list<std::string>& request_list,
                           std::list<InstanceInfo>* hostlist,
                           std::list<std::string>* no_host_service_list,
                           std::list<std::string>* uncertain_service_list, int timeout);

// Fields of the configuration record. Output pointers must not be null.
int get_service_conf(const char* service_name, std::string* service_conf, unsigned timeout);
int get_service_conf(const char* service_name, std::string* service_conf, unsigned timeout,
                     bool cache, time_t key_expire);
int get_flowctlconf(const char* service_name, std::string* flowctlconf, unsigned timeout);
int get_flowctlconf(const char* service_name, std::string* flowctlconf, unsigned timeout,
                    bool cache, time_t key_expire);
// *su_type is written only when the record carries it.
int get_service_su_type(const char* service_name, int* su_type, unsigned timeout);
int get_tarsi_service_user(const char* service_name, std::string* tarsi_info, unsigned timeout);
int get_service_version(const char* service_name, std::string* version, unsigned timeout);
int get_service_version(const char* service_name, std::string* version, unsigned timeout,
                        bool cache, time_t key_expire);
// The number of services whose version was obtained (each into *versions), or a negative code;
// results (may be null) receives every service's own result.
int mget_services_version(const std::list<std::string>* service_names,
                          std::map<std::string, std::string>* versions, unsigned timeout,
                          std::map<std::string, int>* results);
int mget_services_version(const std::list<std::string>* service_names,
                          std::map<std::string, std::string>* versions, unsigned timeout,
                          bool cache, time_t key_expire, std::map<std::string, int>* results);

// True when both serialise and their bytes are equal.
bool zns_instance_diff(const ZnsOutput& r, const ZnsOutput& l);
// The text of a code 0..-34, else "input wrong erro_num".
const char* error_to_string(int erro_num);

// The reply cache's capacity (at least 1; 0 is taken as 1); returns the entries evicted to fit.
int set_local_cache_capacity(size_t cap);
// The window, in ms, within which a stored reply is used without asking the agent.
void set_local_cache_update_interval_ms_min(size_t interval);

// Agent endpoints. An address is a dotted IPv4 text or a host name; the setters copy it (0, or -1
// when the copy cannot be made: the earlier setting stays). Ports default to 793.
int set_local_pelmar_address(const char* addr);
int set_remote_pelmar_address(const char* addr);
int set_local_pelmar_port(int port);
int set_remote_pelmar_port(int port);
// The local address an exchange starting now would use (remembering an environment value).
const char* get_local_pelmar_address();
// The custom remote address, else the built-in one (empty: no remote agent is asked).
const char* get_remote_pelmar_address();

// The identity sent in every request: -1 for a type outside 0..511 (nothing changes); a null
// name or description keeps the earlier value.
int set_client_info(int client_type, const char* client_name, const char* desc);

}  // namespace trevik
