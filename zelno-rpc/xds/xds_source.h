// The two interfaces between the xDS manager and a configuration source, and the worker-thread
// mix-in of the sources.
//
// A source is created, initialised, started, stopped and destroyed by the manager, under the
// manager's source mutex. Its worker zthread is the only caller of the XdsConfigActions it was
// given: every delivery is the complete current set of one resource kind.

#pragma once

#include <string>
#include <vector>

#include "zelno-rpc/xds/xds_config.h"
#include "zthread/key.h"

namespace envoy {
namespace admin {
namespace v2alpha {
class ConfigDump;
}  // namespace v2alpha
}  // namespace admin
}  // namespace envoy

namespace zelno {
namespace rpc {
namespace xds {

enum XdsErrorCode {
    UNINITIALIZED = -4,
    DISABLE_XDS_MANAGER = -3,
    INIT_XDS_SOURCE_ERROR = -2,
    START_XDS_SOURCE_ERROR = -1,
    SUCCESS = 0,
};

// What a source calls on the manager, from its worker only.
class XdsConfigActions {
public:
    virtual ~XdsConfigActions() {}
    // Replace the stored set of one kind; always 0. The listener reset appends the route
    // configuration names that the given listeners use to `route_config_names`.
    virtual int ResetLdsConfigs(const LdsConfigMap& configs,
                                std::vector<std::string>& route_config_names) = 0;
    virtual int ResetRdsConfigs(const RdsConfigMap& configs) = 0;
    virtual int ResetCdsConfigs(const CdsConfigMap& configs) = 0;
    // Blocks (up to wait_istio_xds_config_timeout_ms) until EndWait ran; its code, or 110
    // (ETIMEDOUT).
    virtual int WaitForFirstXdsConfigs() = 0;
    virtual void EndWait(int code) = 0;
};

class XdsSource {
public:
    // Destroying a source stops it.
    virtual ~XdsSource() {}
    // 0 ready; -3 nothing to do (declined quietly); other values fail.
    virtual int Init(XdsConfigActions* actions) = 0;
    // Starts the worker; returns once the first-configuration wait ended. 0 running.
    virtual int Start() = 0;
    virtual int Stop() = 0;
    // Adds the source's own entries to a dump; nothing by default.
    virtual void Describe(envoy::admin::v2alpha::ConfigDump* dump) {}
    // True on the source's worker zthread.
    virtual bool IsInRunningThread() = 0;
};

// Marks the zthread that runs a source's Run(): a zthread-local one-byte flag.
template <typename Source>
class Runnable {
public:
    Runnable() { ::zthread_key_create(&tls_key, DeleteFlag); }
    ~Runnable() { ::zthread_key_delete(tls_key); }

    // Entry of the worker zthread; `object` is the Source.
    static void* RunThis(void* object) {
        Source* source = static_cast<Source*>(object);
        bool* flag = static_cast<bool*>(::zthread_getspecific(source->tls_key));
        if (flag == nullptr) {
            flag = new bool(true);
            ::zthread_setspecific(source->tls_key, flag);
        }
        *flag = true;
        source->Run();
        return nullptr;
    }

    bool InRunningThread() const {
        const bool* flag = static_cast<const bool*>(::zthread_getspecific(tls_key));
        return flag != nullptr && *flag;
    }

    zthread_key_t tls_key;

private:
    static void DeleteFlag(void* flag) { delete static_cast<bool*>(flag); }
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
