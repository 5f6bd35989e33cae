// The registry half of Server: services, methods, their aliases, RESTful paths, the raw-method
// table and the per-method limits. Start and stop are in server_start.cpp, certificates in
// server_ssl.cpp, metrics and built-in services in server_metrics.cpp.

#include "zelno-rpc/server.h"

#include <ctype.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include "base/logging.h"
#include "proto/idl_options.pb.h"
#include "zelno-rpc/acceptor.h"
#include "zelno-rpc/builtin/tabbed.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/restful.h"
#include "zelno-rpc/simple_data_pool.h"

namespace zelno {
namespace rpc {

namespace {

// Handed out by MaxConcurrencyOf when no method is found, so the caller's write changes nothing.
int g_default_max_concurrency_of_method = 0;

const int RAW_METHOD_SLOTS = 128;

bool HasIdlSupport(const google::protobuf::ServiceDescriptor* sd) {
    return sd->file()->options().GetExtension(idl_support);
}

base::StringPiece TrimSpaces(base::StringPiece text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

ServiceOptions::ServiceOptions()
    : ownership(SERVER_DOESNT_OWN_SERVICE),
      allow_http_body_to_pb(true),
      pb_bytes_to_base64(false),
      pb_single_repeated_to_array(false) {}

Server::MethodProperty::OpaqueParams::OpaqueParams()
    : is_tabbed(false),
      allow_http_body_to_pb(true),
      pb_bytes_to_base64(false),
      pb_single_repeated_to_array(false) {}

Server::MethodProperty::MethodProperty()
    : is_builtin_service(false),
      own_method_status(false),
      http_url(nullptr),
      service(nullptr),
      method(nullptr),
      status(nullptr) {}

const std::string& Server::ServiceProperty::service_name() const {
    static const std::string empty;
    if (service != nullptr) {
        return service->GetDescriptor()->full_name();
    }
    if (restful_map != nullptr) {
        return restful_map->service_name();
    }
    return empty;
}

const char* Server::status_str(Status status) {
    switch (status) {
    case UNINITIALIZED:
        return "UNINITIALIZED";
    case READY:
        return "READY";
    case RUNNING:
        return "RUNNING";
    case STOPPING:
        return "STOPPING";
    }
    return "UNKNOWN_STATUS";
}

int Server::InitializeOnce() {
    if (status() != UNINITIALIZED) {
        return 0;
    }
    GlobalInitializeOrDie();
    if (status() != UNINITIALIZED) {
        return 0;
    }
    if (_fullname_service_map.init(64, 80) != 0) {
        LOG(ERROR) << "Fail to init _fullname_service_map";
        return -1;
    }
    if (_service_map.init(64, 80) != 0) {
        LOG(ERROR) << "Fail to init _service_map";
        return -1;
    }
    if (_method_map.init(128, 80) != 0) {
        LOG(ERROR) << "Fail to init _method_map";
        return -1;
    }
    if (_ssl_ctx_map.init(64, 80) != 0) {
        LOG(ERROR) << "Fail to init _ssl_ctx_map";
        return -1;
    }
    _status.store(READY, std::memory_order_release);
    return 0;
}

int Server::AddService(google::protobuf::Service* service, ServiceOwnership ownership) {
    ServiceOptions options;
    options.ownership = ownership;
    return AddServiceInternal(service, false, options);
}

int Server::AddService(google::protobuf::Service* service, ServiceOwnership ownership,
                       const base::StringPiece& restful_mappings) {
    ServiceOptions options;
    options.ownership = ownership;
    options.restful_mappings.assign(restful_mappings.data(), restful_mappings.size());
    return AddServiceInternal(service, false, options);
}

int Server::AddService(google::protobuf::Service* service, const ServiceOptions& options) {
    return AddServiceInternal(service, false, options);
}

int Server::AddServiceInternal(google::protobuf::Service* service, bool is_builtin_service,
                               const ServiceOptions& options, bool* registered) {
    if (registered != nullptr) {
        *registered = false;
    }
    if (service == nullptr) {
        LOG(ERROR) << "Parameter[service] is NULL!";
        return -1;
    }
    const google::protobuf::ServiceDescriptor* sd = service->GetDescriptor();
    if (sd->method_count() == 0) {
        LOG(ERROR) << "service=" << sd->full_name() << " does not have any method.";
        return -1;
    }
    if (!options.raw_method_protocols.empty()) {
        if (sd->method_count() != 1) {
            LOG(ERROR) << "Service " << sd->full_name() << " has " << sd->method_count()
                       << " methods. When raw method enabled, only one method is allowed";
            return -1;
        }
        for (ProtocolType type : options.raw_method_protocols) {
            // The table has 128 slots: a type outside them would index past it.
            if (static_cast<int>(type) < 0 || static_cast<int>(type) >= RAW_METHOD_SLOTS) {
                LOG(ERROR) << "ProtocolType=" << static_cast<int>(type)
                           << " is out of range for a raw method of service=" << sd->full_name();
                return -1;
            }
            if (_raw_method_descriptors != nullptr && _raw_method_descriptors[type] != nullptr) {
                LOG(ERROR) << "Protocol " << static_cast<int>(type)
                           << " has raw method registered before";
                return -1;
            }
        }
    }
    if (InitializeOnce() != 0) {
        LOG(ERROR) << "Fail to initialize Server[" << _version << "]";
        return -1;
    }
    if (status() != READY) {
        LOG(ERROR) << "Can't add service=" << sd->full_name() << " to Server[" << _version
                   << "] which is " << status_str(status());
        return -1;
    }
    if (_fullname_service_map.seek(sd->full_name()) != nullptr) {
        LOG(ERROR) << "service=" << sd->full_name() << " already exists";
        return -1;
    }
    const ServiceProperty* old_ss = _service_map.seek(sd->name());
    if (old_ss != nullptr) {
        LOG(ERROR) << "Conflict service name between " << sd->full_name() << " and "
                   << old_ss->service_name();
        return -1;
    }
    const bool is_idl_support = HasIdlSupport(sd);
    Tabbed* tabbed = dynamic_cast<Tabbed*>(service);
    for (int i = 0; i < sd->method_count(); ++i) {
        const google::protobuf::MethodDescriptor* md = sd->method(i);
        MethodProperty mp;
        mp.is_builtin_service = is_builtin_service;
        mp.own_method_status = true;
        mp.params.is_tabbed = tabbed != nullptr;
        mp.params.allow_http_body_to_pb = options.allow_http_body_to_pb;
        mp.params.pb_bytes_to_base64 = options.pb_bytes_to_base64;
        mp.params.pb_single_repeated_to_array = options.pb_single_repeated_to_array;
        mp.service = service;
        mp.method = md;
        mp.status = new (std::nothrow) MethodStatus;
        _method_map[md->full_name()] = mp;
        if (is_idl_support && sd->name() != sd->full_name()) {
            const std::string alias = sd->name() + '.' + md->name();
            if (_method_map.seek(alias) != nullptr) {
                LOG(ERROR) << '`' << alias << "' already exists";
                RemoveMethodsOf(service);
                return -1;
            }
            mp.own_method_status = false;
            _method_map[alias] = mp;
        }
    }
    ServiceProperty ss;
    ss.is_builtin_service = is_builtin_service;
    ss.ownership = options.ownership;
    ss.service = service;
    ss.restful_map = nullptr;
    _fullname_service_map[sd->full_name()] = ss;
    _service_map[sd->name()] = ss;
    if (registered != nullptr) {
        *registered = true;
    }
    if (is_builtin_service) {
        ++_builtin_service_count;
    } else if (_first_service == nullptr) {
        _first_service = service;
    }

    const MethodProperty::OpaqueParams params = _method_map.seek(sd->method(0)->full_name())->params;
    if (!TrimSpaces(options.restful_mappings).empty()) {
        if (AddRestfulMappings(service, options, params) != 0) {
            RemoveService(service);
            return -1;
        }
    }
    if (tabbed != nullptr) {
        if (_tab_info_list == nullptr) {
            _tab_info_list = new TabInfoList;
        }
        const size_t last_size = _tab_info_list->size();
        tabbed->GetTabInfo(_tab_info_list);
        for (size_t i = last_size; i < _tab_info_list->size(); ++i) {
            const TabInfo& info = (*_tab_info_list)[i];
            if (!info.valid()) {
                LOG(ERROR) << "Invalid TabInfo: path=" << info.path
                           << " tab_name=" << info.tab_name;
                _tab_info_list->resize(last_size);
                RemoveService(service);
                return -1;
            }
        }
    }
    if (!options.raw_method_protocols.empty()) {
        if (_raw_method_descriptors == nullptr) {
            _raw_method_descriptors = new const google::protobuf::MethodDescriptor*[RAW_METHOD_SLOTS]();
        }
        for (ProtocolType type : options.raw_method_protocols) {
            _raw_method_descriptors[type] = sd->method(0);
        }
    }
    return 0;
}

int Server::AddRestfulMappings(google::protobuf::Service* service, const ServiceOptions& options,
                               const MethodProperty::OpaqueParams& params) {
    const google::protobuf::ServiceDescriptor* sd = service->GetDescriptor();
    const base::StringPiece text = TrimSpaces(options.restful_mappings);
    std::vector<RestfulMapping> mappings;
    if (!ParseRestfulMappings(text, &mappings)) {
        LOG(ERROR) << "Fail to parse mappings `" << text << '\'';
        return -1;
    }
    if (mappings.empty()) {
        LOG(ERROR) << "Impossible: Nothing in restful_mappings";
        return -1;
    }
    for (const RestfulMapping& mapping : mappings) {
        const std::string full_method = sd->full_name() + '.' + mapping.method_name;
        MethodProperty* mp = _method_map.seek(full_method);
        if (mp == nullptr) {
            LOG(ERROR) << "Unknown method=`" << full_method << '\'';
            return -1;
        }
        const std::string& part = mapping.path.service_name;
        if (!part.empty()) {
            ServiceProperty* sp1 = _fullname_service_map.seek(part);
            ServiceProperty* sp2 = _service_map.seek(part);
            // A real service of that name has no map to add to; the path would shadow it.
            if ((sp1 != nullptr && sp1->restful_map == nullptr) ||
                (sp2 != nullptr && sp2->restful_map == nullptr)) {
                LOG(ERROR) << "Fail to map `" << mapping.path << "' to `" << full_method
                           << "': `" << part << "' is the name of a service";
                return -1;
            }
            if ((sp1 == nullptr) != (sp2 == nullptr) ||
                (sp1 != nullptr && sp1->service != sp2->service)) {
                LOG(ERROR) << "Impossible: _fullname_service and _service_map are inconsistent "
                              "before inserting "
                           << part;
                return -1;
            }
            RestfulMap* m = sp1 != nullptr ? sp1->restful_map : new RestfulMap(part);
            if (!m->AddMethod(mapping.path, service, params, mapping.method_name, mp->status)) {
                if (sp1 == nullptr) {
                    delete m;
                }
                LOG(ERROR) << "Fail to map `" << mapping.path << "' to `" << full_method << '\'';
                return -1;
            }
            if (sp1 == nullptr) {
                ServiceProperty ss;
                ss.is_builtin_service = false;
                ss.ownership = SERVER_DOESNT_OWN_SERVICE;
                ss.service = nullptr;
                ss.restful_map = m;
                _fullname_service_map[part] = ss;
                _service_map[part] = ss;
                ++_virtual_service_count;
            }
        } else {
            if (_global_restful_map == nullptr) {
                _global_restful_map = new RestfulMap(std::string());
            }
            if (!_global_restful_map->AddMethod(mapping.path, service, params,
                                                mapping.method_name, mp->status)) {
                LOG(ERROR) << "Fail to map `" << mapping.path << "' to `" << full_method << '\'';
                return -1;
            }
        }
        if (mp->http_url == nullptr) {
            mp->http_url = new std::string(mapping.path.to_string());
        } else {
            if (!mp->http_url->empty()) {
                mp->http_url->append(" @");
            }
            mp->http_url->append(mapping.path.to_string());
        }
    }
    return 0;
}

void Server::RemoveMethodsOf(google::protobuf::Service* service) {
    const google::protobuf::ServiceDescriptor* sd = service->GetDescriptor();
    const bool is_idl_support = HasIdlSupport(sd);
    for (int i = 0; i < sd->method_count(); ++i) {
        const google::protobuf::MethodDescriptor* md = sd->method(i);
        if (is_idl_support) {
            _method_map.erase(sd->name() + '.' + md->name());
        }
        MethodProperty* mp = _method_map.seek(md->full_name());
        if (mp == nullptr) {
            LOG(ERROR) << "Fail to find method=" << md->full_name();
            continue;
        }
        if (mp->http_url != nullptr) {
            const std::string& url = *mp->http_url;
            size_t pos = 0;
            while (pos <= url.size()) {
                size_t end = url.find('@', pos);
                if (end == std::string::npos) {
                    end = url.size();
                }
                const base::StringPiece piece =
                    TrimSpaces(base::StringPiece(url.data() + pos, end - pos));
                pos = end + 1;
                if (piece.empty()) {
                    LOG(ERROR) << "Invalid http_url=" << url;
                    break;
                }
                base::StringPiece rest = piece;
                while (!rest.empty() && rest.front() == '/') {
                    rest.remove_prefix(1);
                }
                const size_t slash = rest.find('/');
                const base::StringPiece component =
                    slash == base::StringPiece::npos ? rest : rest.substr(0, slash);
                if (component.empty()) {
                    LOG(ERROR) << "Invalid http_url=" << url;
                    break;
                }
                const std::string path_text(piece.data(), piece.size());
                ServiceProperty* sp = _service_map.seek(component);
                if (sp != nullptr && sp->restful_map != nullptr) {
                    if (sp->restful_map->RemoveByPathString(path_text) == 0) {
                        LOG(ERROR) << "Fail to find path=" << path_text
                                   << " in restful_map of service=" << component;
                    }
                } else if (_global_restful_map != nullptr &&
                           _global_restful_map->RemoveByPathString(path_text) != 0) {
                } else {
                    LOG(ERROR) << "Impossible: service=" << component
                               << " for restful_map does not exist";
                    break;
                }
            }
            delete mp->http_url;
            mp->http_url = nullptr;
        }
        if (mp->own_method_status) {
            delete mp->status;
        }
        _method_map.erase(md->full_name());
    }
}

int Server::RemoveService(google::protobuf::Service* service) {
    if (service == nullptr) {
        LOG(ERROR) << "Parameter[service] is NULL";
        return -1;
    }
    const google::protobuf::ServiceDescriptor* sd = service->GetDescriptor();
    if (status() != READY) {
        LOG(ERROR) << "Can't remove service=" << sd->full_name() << " from Server[" << _version
                   << "] which is " << status_str(status());
        return -1;
    }
    ServiceProperty* ss = _fullname_service_map.seek(sd->full_name());
    if (ss == nullptr) {
        VLOG(99) << "Fail to find service=" << sd->full_name();
        return -1;
    }
    const ServiceProperty property = *ss;
    RemoveMethodsOf(service);
    _fullname_service_map.erase(sd->full_name());
    _service_map.erase(sd->name());
    if (property.is_builtin_service) {
        --_builtin_service_count;
    } else if (_first_service == service) {
        _first_service = nullptr;
    }
    if (_raw_method_descriptors != nullptr && sd->method_count() == 1) {
        for (int i = 0; i < RAW_METHOD_SLOTS; ++i) {
            if (_raw_method_descriptors[i] == sd->method(0)) {
                _raw_method_descriptors[i] = nullptr;
            }
        }
    }
    // Last: the descriptor belongs to the service.
    if (property.ownership == SERVER_OWNS_SERVICE) {
        delete service;
    }
    return 0;
}

void Server::ClearServices() {
    const Status s = status();
    if (s == UNINITIALIZED) {
        return;
    }
    if (s != READY) {
        LOG(ERROR) << "Can't clear services from Server[" << _version << "] which is "
                   << status_str(s);
        return;
    }
    for (MethodMap::iterator it = _method_map.begin(); it != _method_map.end(); ++it) {
        if (it->second.own_method_status) {
            delete it->second.status;
        }
        delete it->second.http_url;
    }
    for (ServiceMap::iterator it = _fullname_service_map.begin();
         it != _fullname_service_map.end(); ++it) {
        if (it->second.ownership == SERVER_OWNS_SERVICE) {
            delete it->second.service;
        }
        delete it->second.restful_map;
    }
    _method_map.clear();
    _fullname_service_map.clear();
    _service_map.clear();
    _builtin_service_count = 0;
    _virtual_service_count = 0;
    _first_service = nullptr;
    delete[] _raw_method_descriptors;
    _raw_method_descriptors = nullptr;
}

void Server::ListServices(std::vector<google::protobuf::Service*>* services) {
    if (services == nullptr) {
        return;
    }
    services->clear();
    if (!_fullname_service_map.initialized()) {
        return;
    }
    services->reserve(_fullname_service_map.size() - _virtual_service_count -
                      _builtin_service_count);
    for (ServiceMap::const_iterator it = _fullname_service_map.begin();
         it != _fullname_service_map.end(); ++it) {
        if (it->second.is_user_service()) {
            services->push_back(it->second.service);
        }
    }
}

google::protobuf::Service* Server::FindServiceByFullName(const base::StringPiece& name) const {
    const ServiceProperty* ss = _fullname_service_map.seek(name);
    return ss != nullptr ? ss->service : nullptr;
}

google::protobuf::Service* Server::FindServiceByName(const base::StringPiece& name) const {
    const ServiceProperty* ss = _service_map.seek(name);
    return ss != nullptr ? ss->service : nullptr;
}

const Server::ServiceProperty* Server::FindServicePropertyByFullName(
    const base::StringPiece& name) const {
    return _fullname_service_map.seek(name);
}

const Server::ServiceProperty* Server::FindServicePropertyByName(
    const base::StringPiece& name) const {
    return _service_map.seek(name);
}

const Server::MethodProperty* Server::FindMethodPropertyByFullName(
    const base::StringPiece& full_name) const {
    return _method_map.seek(full_name);
}

const Server::MethodProperty* Server::FindMethodPropertyByFullName(
    const base::StringPiece& service_name, const base::StringPiece& method_name) const {
    const size_t length = service_name.size() + 1 + method_name.size();
    if (length <= 256) {
        char buf[256];
        memcpy(buf, service_name.data(), service_name.size());
        buf[service_name.size()] = '.';
        memcpy(buf + service_name.size() + 1, method_name.data(), method_name.size());
        return _method_map.seek(base::StringPiece(buf, length));
    }
    std::string key;
    key.reserve(length);
    key.append(service_name.data(), service_name.size());
    key.push_back('.');
    key.append(method_name.data(), method_name.size());
    return _method_map.seek(key);
}

const Server::MethodProperty* Server::FindMethodPropertyByNameAndIndex(
    const base::StringPiece& service_name, int method_index) const {
    const ServiceProperty* ss = _service_map.seek(service_name);
    if (ss == nullptr || ss->service == nullptr) {
        return nullptr;
    }
    const google::protobuf::ServiceDescriptor* sd = ss->service->GetDescriptor();
    if (method_index < 0 || method_index >= sd->method_count()) {
        return nullptr;
    }
    return _method_map.seek(sd->method(method_index)->full_name());
}

const Server::MethodProperty* Server::FindRawMethodPropertyByProtocol(ProtocolType type) const {
    if (static_cast<int>(type) < 0 || static_cast<int>(type) >= RAW_METHOD_SLOTS) {
        LOG(FATAL) << "Check failed: Invalid protocol " << static_cast<int>(type);
        return nullptr;
    }
    if (_raw_method_descriptors == nullptr || _raw_method_descriptors[type] == nullptr) {
        return nullptr;
    }
    return _method_map.seek(_raw_method_descriptors[type]->full_name());
}

int& Server::MaxConcurrencyNotFound() {
    _failed_to_set_max_concurrency_of_method = true;
    return g_default_max_concurrency_of_method;
}

int& Server::MaxConcurrencyOf(MethodProperty* mp) {
    if (mp == nullptr) {
        return MaxConcurrencyNotFound();
    }
    if (mp->status == nullptr) {
        LOG(ERROR) << "method=" << mp->method->full_name() << " does not support max_concurrency";
        return MaxConcurrencyNotFound();
    }
    return mp->status->max_concurrency();
}

int& Server::MaxConcurrencyOf(const base::StringPiece& full_method_name) {
    MethodProperty* mp = _method_map.seek(full_method_name);
    if (mp == nullptr) {
        LOG(ERROR) << "Fail to find method=" << full_method_name;
        return MaxConcurrencyNotFound();
    }
    return MaxConcurrencyOf(mp);
}

int& Server::MaxConcurrencyOf(const base::StringPiece& full_service_name,
                              const base::StringPiece& method_name) {
    MethodProperty* mp =
        const_cast<MethodProperty*>(FindMethodPropertyByFullName(full_service_name, method_name));
    if (mp == nullptr) {
        LOG(ERROR) << "Fail to find method=" << full_service_name << '/' << method_name;
        return MaxConcurrencyNotFound();
    }
    return MaxConcurrencyOf(mp);
}

int& Server::MaxConcurrencyOf(google::protobuf::Service* service,
                              const base::StringPiece& method_name) {
    return MaxConcurrencyOf(service->GetDescriptor()->full_name(), method_name);
}

int Server::MaxConcurrencyOf(const MethodProperty* mp) const {
    if (mp == nullptr || mp->status == nullptr) {
        return 0;
    }
    return mp->status->max_concurrency();
}

int Server::MaxConcurrencyOf(const base::StringPiece& full_method_name) const {
    return MaxConcurrencyOf(_method_map.seek(full_method_name));
}

int Server::MaxConcurrencyOf(const base::StringPiece& full_service_name,
                             const base::StringPiece& method_name) const {
    return MaxConcurrencyOf(FindMethodPropertyByFullName(full_service_name, method_name));
}

int Server::MaxConcurrencyOf(google::protobuf::Service* service,
                             const base::StringPiece& method_name) const {
    return MaxConcurrencyOf(service->GetDescriptor()->full_name(), method_name);
}

int Server::ResetMaxConcurrency(int max_concurrency) {
    if (!IsRunning()) {
        LOG(WARNING) << "ResetMaxConcurrency is only allowd for a Running Server";
        return -1;
    }
    _options.max_concurrency = max_concurrency;
    return 0;
}

}  // namespace rpc
}  // namespace zelno
