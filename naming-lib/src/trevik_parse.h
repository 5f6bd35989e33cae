// The naming library's answer parsers and instance order, shared by its queries (and its tests).
// Each parser reads one answer body and returns a code of _TREVIK_RET_ERROR_T.

#pragma once

#include <list>
#include <string>

#include "naming-lib/src/trevik_naming.h"

namespace trevik {

// Whether every constraint (key, value) equals one whole item of the tags text ("k:v" items
// separated by ","; trimmed at the ends only). An empty list is always satisfied.
bool is_tag_constrain_ok(std::string tags, const std::list<KvPair>& tag_constrain);
// By service name, then address (unsigned), then host name.
bool ins_compare(const ZnsInstance& a, const ZnsInstance& b);
// A stable sort of output's instances into sorted_output (may be the same); false for a null one.
bool quick_ins_sort(const ZnsOutput* output, ZnsOutput* sorted_output);

// A LocalNamingResponse into output: -11 gives 0, -16 gives the instances and -16, another
// retcode is returned; instances are filtered, added and all sorted.
int parse_service(const std::string& body, const std::list<KvPair>& constraints,
                  ZnsOutput* output);
// The same into records; *threshold is taken before the retcode is looked at.
int parse_service(const std::string& body, const std::list<KvPair>& constraints,
                  std::list<InstanceInfo>* hostlist, int* threshold);
int parse_auth(const std::string& body, std::list<InstanceInfo>* hostlist);
int parse_service_list(const std::string& body, const std::list<std::string>& request_list,
                       std::list<InstanceInfo>* hostlist,
                       std::list<std::string>* no_host_service_list,
                       std::list<std::string>* uncertain_service_list);
int parse_auth_list(const std::string& body, const std::list<std::string>& request_list,
                    std::list<InstanceInfo>* hostlist,
                    std::list<std::string>* no_host_service_list,
                    std::list<std::string>* uncertain_service_list);
// The configuration exchange shared by the configuration field queries.
int __get_service_conf_recvstr(const char* service_name, std::string* conf_recv_str,
                               unsigned timeout, bool cache, time_t key_expire);

}  // namespace trevik
