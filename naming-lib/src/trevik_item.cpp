#include "naming-lib/src/trevik_naming.h"
#include "naming-lib/src/trevik_util.h"

namespace trevik {

InstanceInfo::InstanceInfo(const char* host_name, const char* service_name, const char* tag,
                           const char* extra, int status, int port, const char* container_id,
                           const char* deploy_path, int load, int ipint, int offset, bool stale)
    : m_host_name(host_name),
      m_host_ip(static_cast<uint32_t>(ipint)),
      m_port(port),
      m_status(status),
      m_load(load),
      m_stale(stale),
      m_offset(offset) {
    if (service_name != nullptr) m_service_name = service_name;
    if (tag != nullptr) m_tag = tag;
    if (extra != nullptr) m_extra = extra;
    if (container_id != nullptr) m_container_id = container_id;
    if (deploy_path != nullptr) m_deploy_path = deploy_path;
    m_host_ipstr = zns_hostip_pton(m_host_ip);
}

bool InstanceInfo::is_valid_hostip() const { return m_host_ipstr != "0.0.0.1"; }

bool InstanceInfo::operator<(const InstanceInfo& other) const {
    const int by_service = m_service_name.compare(other.m_service_name);
    if (by_service != 0) {
        return by_service < 0;
    }
    if (m_host_ip != other.m_host_ip) {
        return m_host_ip < other.m_host_ip;
    }
    return m_host_name.compare(other.m_host_name) < 0;
}

}  // namespace trevik
