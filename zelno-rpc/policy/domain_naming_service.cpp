#include "zelno-rpc/policy/domain_naming_service.h"

#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "base/endpoint.h"
#include "base/errno.h"
#include "base/logging.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// Hosts of 127 characters or more do not fit.
const size_t kMaxHostSize = 128;
const size_t kFirstBufferSize = 1024;

}  // namespace

int DomainNamingService::GetServers(const char* dns_name, std::vector<ServerNode>* servers) {
    servers->clear();
    if (dns_name == nullptr) {
        LOG(ERROR) << "dns_name is NULL";
        return -1;
    }
    char host[kMaxHostSize];
    size_t i = 0;
    for (; i < kMaxHostSize - 1 && dns_name[i] != '\0' && dns_name[i] != ':' &&
           dns_name[i] != '/';
         ++i) {
        host[i] = dns_name[i];
    }
    // The end of the host must come within the first 127 characters.
    if (i == kMaxHostSize - 1) {
        LOG(ERROR) << "dns_name=`" << dns_name << "' is too long";
        return -1;
    }
    host[i] = '\0';
    long port = 80;
    if (dns_name[i] == ':') {
        const char* digits = dns_name + i + 1;
        char* end = nullptr;
        errno = 0;
        port = strtol(digits, &end, 10);
        if (end == digits) {
            LOG(ERROR) << "No port after colon in `" << dns_name << "'";
            return -1;
        }
        if (*end != '\0') {
            if (*end != '/') {
                LOG(ERROR) << "Invalid content=`" << end << "' after port=" << port << " in `"
                           << dns_name << "'";
                return -1;
            }
            VLOG(99) << "Drop content=`" << end << "' after port=" << port << " in `" << dns_name
                     << "'";
        }
        if (port < 0 || port > 65535 || errno == ERANGE) {
            LOG(ERROR) << "Invalid port=" << port << " in `" << dns_name << "'";
            return -1;
        }
    }
    if (_aux_buf == nullptr) {
        _aux_buf_len = kFirstBufferSize;
        _aux_buf.reset(new char[_aux_buf_len]);
    }
    struct hostent entry;
    struct hostent* result = nullptr;
    int herror = 0;
    for (;;) {
        const int rc = gethostbyname_r(host, &entry, _aux_buf.get(), _aux_buf_len, &result,
                                       &herror);
        if (rc == 0) {
            break;
        }
        if (rc == ERANGE) {
            _aux_buf_len *= 2;
            _aux_buf.reset(new char[_aux_buf_len]);
            VLOG(99) << "Resized _aux_buf to " << _aux_buf_len << ", dns_name=" << dns_name;
            continue;
        }
        LOG(WARNING) << "Can't resolve `" << host << "', return=`" << berror(rc) << "' herror=`"
                     << hstrerror(herror) << "'";
        return -1;
    }
    if (result == nullptr) {
        LOG(WARNING) << "result of gethostbyname_r is NULL";
        return -1;
    }
    for (int k = 0; result->h_addr_list[k] != nullptr; ++k) {
        if (result->h_addrtype != AF_INET) {
            LOG(WARNING) << "Found address of unsupported protocol=" << result->h_addrtype;
            continue;
        }
        base::ip_t ip;
        memcpy(&ip, result->h_addr_list[k], sizeof(ip));
        servers->push_back(ServerNode(ip, static_cast<int>(port)));
    }
    return 0;
}

void DomainNamingService::Describe(std::ostream& os, const DescribeOptions&) const {
    os << "http";
}

NamingService* DomainNamingService::New() const { return new DomainNamingService; }

void DomainNamingService::Destroy() { delete this; }

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
