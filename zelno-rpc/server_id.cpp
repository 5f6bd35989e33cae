#include "zelno-rpc/server_id.h"

#include "base/logging.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

ServerId2SocketIdMapper::ServerId2SocketIdMapper() {
    _tmp.reserve(128);
    if (_nref_map.init(128, 80) != 0) {
        LOG(FATAL) << "Check failed: 0 == _nref_map.init(128)";
    }
}

ServerId2SocketIdMapper::~ServerId2SocketIdMapper() {}

bool ServerId2SocketIdMapper::AddServer(const ServerId& server) {
    return (_nref_map[server.id]++) == 0;
}

bool ServerId2SocketIdMapper::RemoveServer(const ServerId& server) {
    int* nref = _nref_map.seek(server.id);
    if (nref == nullptr) {
        LOG(ERROR) << "Unexist SocketId=" << server.id;
        return false;
    }
    if (--*nref <= 0) {
        _nref_map.erase(server.id);
        return true;
    }
    return false;
}

std::vector<SocketId>& ServerId2SocketIdMapper::AddServers(const std::vector<ServerId>& servers) {
    _tmp.clear();
    for (const ServerId& server : servers) {
        if (AddServer(server)) {
            _tmp.push_back(server.id);
        }
    }
    return _tmp;
}

std::vector<SocketId>& ServerId2SocketIdMapper::RemoveServers(
    const std::vector<ServerId>& servers) {
    _tmp.clear();
    for (const ServerId& server : servers) {
        if (RemoveServer(server)) {
            _tmp.push_back(server.id);
        }
    }
    return _tmp;
}

void ServerId2SocketIdMapper::ExportSocketIds(std::vector<SocketId>* ids) const {
    ids->reserve(ids->size() + _nref_map.size());
    for (base::FlatMap<SocketId, int>::const_iterator it = _nref_map.begin();
         it != _nref_map.end(); ++it) {
        ids->push_back(it->first);
    }
}

void PrintVerbose(std::ostream& os, SocketId id) {
    os << " id=" << id;
    SocketUniquePtr ptr;
    const int rc = Socket::AddressFailedAsWell(id, &ptr);
    if (rc >= 0) {
        os << " addr=" << ptr->remote_side();
    }
    if (rc != 0) {
        os << " error=" << rc;
    }
}

void PrintVerbose(std::ostream& os, const ServerId& server) {
    os << "{ServerId";
    PrintVerbose(os, server.id);
    if (!server.tag.empty()) {
        os << " tag=" << server.tag;
    }
    os << '}';
}

}  // namespace rpc
}  // namespace zelno
