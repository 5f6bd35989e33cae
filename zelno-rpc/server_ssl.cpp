// Server: TLS certificates chosen by SNI. Every connection starts its handshake on the default
// certificate's context; the server-name callback switches it to the context that serves the name
// the client sent. The host-name tables live in a DoublyBufferedData, so handshakes read them
// without contention while certificates are added, removed or replaced.

#include <string.h>

#include <openssl/ssl.h>

#include "base/logging.h"
#include "zelno-rpc/details/ssl_helper.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {

namespace {

std::string CertKey(const CertInfo& cert) { return cert.certificate + cert.private_key; }

bool InitCertMapsIfNeeded(Server::CertMaps& maps) {
    if (!maps.cert_map.initialized() && maps.cert_map.init(64, 80) != 0) {
        LOG(ERROR) << "Fail to init _cert_map";
        return false;
    }
    if (!maps.wildcard_cert_map.initialized() && maps.wildcard_cert_map.init(64, 80) != 0) {
        LOG(ERROR) << "Fail to init _wildcard_cert_map";
        return false;
    }
    return true;
}

void MapFilters(Server::CertMaps& maps, const Server::SSLContext& ssl_ctx) {
    for (const std::string& filter : ssl_ctx.filters) {
        const bool is_wildcard = filter.size() >= 2 && filter.compare(0, 2, "*.") == 0;
        Server::CertMap& map = is_wildcard ? maps.wildcard_cert_map : maps.cert_map;
        const std::string name = is_wildcard ? filter.substr(2) : filter;
        if (map.seek(name) != nullptr) {
            LOG(WARNING) << "Duplicate certificate hostname=" << name;
            continue;
        }
        map[name] = ssl_ctx.ctx;
    }
}

bool AddCertMapping(Server::CertMaps& maps, const Server::SSLContext& ssl_ctx) {
    if (!InitCertMapsIfNeeded(maps)) {
        return false;
    }
    MapFilters(maps, ssl_ctx);
    return true;
}

bool RemoveCertMapping(Server::CertMaps& maps, const Server::SSLContext& ssl_ctx) {
    for (const std::string& filter : ssl_ctx.filters) {
        const bool is_wildcard = filter.size() >= 2 && filter.compare(0, 2, "*.") == 0;
        Server::CertMap& map = is_wildcard ? maps.wildcard_cert_map : maps.cert_map;
        const std::string name = is_wildcard ? filter.substr(2) : filter;
        SSL_CTX** found = map.seek(name);
        if (found != nullptr && *found == ssl_ctx.ctx) {
            map.erase(name);
        }
    }
    return true;
}

bool ResetCertMappings(Server::CertMaps& maps, const Server::SSLContextMap& ctx_map) {
    if (!InitCertMapsIfNeeded(maps)) {
        return false;
    }
    maps.cert_map.clear();
    maps.wildcard_cert_map.clear();
    for (Server::SSLContextMap::const_iterator it = ctx_map.begin(); it != ctx_map.end(); ++it) {
        MapFilters(maps, it->second);
    }
    return true;
}

bool ClearCertMapping(Server::CertMaps& maps) {
    maps.cert_map.clear();
    maps.wildcard_cert_map.clear();
    return true;
}

}  // namespace

int Server::SSLSwitchCTXByHostname(SSL* ssl, int* /*al*/, void* arg) {
    Server* server = static_cast<Server*>(arg);
    const bool strict_sni = server->_options.ssl_options.strict_sni;
    const char* hostname = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (hostname == nullptr) {
        return strict_sni ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
    }
    base::DoublyBufferedData<CertMaps>::ScopedPtr maps;
    if (server->_reload_cert_maps.Read(&maps) != 0) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    SSL_CTX** ctx = maps->cert_map.initialized() ? maps->cert_map.seek(hostname) : nullptr;
    if (ctx == nullptr) {
        const char* dot = strchr(hostname, '.');
        if (dot != nullptr && dot[1] != '\0' && maps->wildcard_cert_map.initialized()) {
            ctx = maps->wildcard_cert_map.seek(dot + 1);
        }
    }
    if (ctx != nullptr) {
        SSL_set_SSL_CTX(ssl, *ctx);
        return SSL_TLSEXT_ERR_OK;
    }
    return strict_sni ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_OK;
}

int Server::AddCertificateInternal(const CertInfo& cert, SSLContext* out) {
    out->filters = cert.sni_filters;
    out->ctx = CreateServerSSLContext(cert.certificate, cert.private_key, _options.ssl_options,
                                      &out->filters);
    if (out->ctx == nullptr) {
        return -1;
    }
    SSL_CTX_set_tlsext_servername_callback(out->ctx, SSLSwitchCTXByHostname);
    SSL_CTX_set_tlsext_servername_arg(out->ctx, this);
    return 0;
}

int Server::AddCertificate(const CertInfo& cert) {
    if (!_ssl_ctx_map.initialized() && InitializeOnce() != 0) {
        return -1;
    }
    const std::string key = CertKey(cert);
    if (_ssl_ctx_map.seek(key) != nullptr) {
        LOG(WARNING) << cert << " already exists";
        return 0;
    }
    SSLContext ssl_ctx;
    if (AddCertificateInternal(cert, &ssl_ctx) != 0) {
        return -1;
    }
    if (!_reload_cert_maps.Modify(AddCertMapping, ssl_ctx)) {
        LOG(ERROR) << "Fail to add mappings into _reload_cert_maps";
        SSL_CTX_free(ssl_ctx.ctx);
        return -1;
    }
    _ssl_ctx_map[key] = ssl_ctx;
    return 0;
}

int Server::RemoveCertificate(const CertInfo& cert) {
    const std::string key = CertKey(cert);
    SSLContext* found = _ssl_ctx_map.seek(key);
    if (found == nullptr) {
        LOG(WARNING) << cert << " doesn't exist";
        return 0;
    }
    if (found->ctx == _default_ssl_ctx) {
        LOG(WARNING) << "Cannot remove: " << cert << " since it's the default certificate";
        return -1;
    }
    const SSLContext ssl_ctx = *found;
    if (!_reload_cert_maps.Modify(RemoveCertMapping, ssl_ctx)) {
        LOG(ERROR) << "Fail to remove mappings from _reload_cert_maps";
        return -1;
    }
    // Connections switched to the context hold their own reference to it.
    SSL_CTX_free(ssl_ctx.ctx);
    _ssl_ctx_map.erase(key);
    return 0;
}

int Server::ResetCertificates(const std::vector<CertInfo>& certs) {
    SSLContextMap tmp_map;
    if (tmp_map.init(64, 80) != 0) {
        LOG(ERROR) << "Fail to initialize tmp_map";
        return -1;
    }
    const std::string default_key = CertKey(_options.ssl_options.default_cert);
    SSLContext* default_entry = _ssl_ctx_map.seek(default_key);
    if (default_entry != nullptr) {
        tmp_map[default_key] = *default_entry;
    }
    for (const CertInfo& cert : certs) {
        const std::string key = CertKey(cert);
        if (tmp_map.seek(key) != nullptr) {
            LOG(WARNING) << cert << " already exists";
            FreeSSLContextMap(tmp_map, true);
            return 0;
        }
        SSLContext ssl_ctx;
        if (AddCertificateInternal(cert, &ssl_ctx) != 0) {
            FreeSSLContextMap(tmp_map, true);
            return -1;
        }
        tmp_map[key] = ssl_ctx;
    }
    if (!_reload_cert_maps.Modify(ResetCertMappings, tmp_map)) {
        FreeSSLContextMap(tmp_map, true);
        return -1;
    }
    _ssl_ctx_map.swap(tmp_map);
    FreeSSLContextMap(tmp_map, true);
    return 0;
}

void Server::FreeSSLContextMap(SSLContextMap& map, bool keep_default) {
    for (SSLContextMap::iterator it = map.begin(); it != map.end(); ++it) {
        if (keep_default && it->second.ctx == _default_ssl_ctx) {
            continue;
        }
        SSL_CTX_free(it->second.ctx);
    }
    map.clear();
}

void Server::FreeSSLContexts() {
    // The tables go first, so that no handshake reaches a context being freed.
    _reload_cert_maps.Modify(ClearCertMapping);
    FreeSSLContextMap(_ssl_ctx_map, false);
    _default_ssl_ctx = nullptr;
}

}  // namespace rpc
}  // namespace zelno
