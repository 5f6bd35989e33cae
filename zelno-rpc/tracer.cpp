#include "zelno-rpc/tracer.h"

#include <mutex>
#include <unordered_map>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "zelno-rpc/reloadable_flags.h"

namespace zelno {
namespace rpc {

DEFINE_bool(enable_tracer, false, "Enable or disable tracer.");
DEFINE_string(tracer_type, "pindra", "Use the specified tracer, availabe tracer list ['pindra'].");

namespace {

class TracerMap {
public:
    void Register(const std::string& name, const Tracer& tracer) {
        std::lock_guard<std::mutex> guard(_tracer_map_mutex);
        _tracer_map.emplace(name, tracer);
    }
    // The registered record (stable: records are never removed), or null.
    Tracer* Find(const std::string& name) {
        std::lock_guard<std::mutex> guard(_tracer_map_mutex);
        auto it = _tracer_map.find(name);
        return it == _tracer_map.end() ? nullptr : &it->second;
    }

private:
    std::mutex _tracer_map_mutex;
    std::unordered_map<std::string, Tracer> _tracer_map;
};

TracerMap* tracer_map() {
    static TracerMap* const instance = new TracerMap;
    return instance;
}

thread_local Tracer* tls_tracer = nullptr;

const bool s_enable_tracer_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_enable_tracer, PassValidate);
const bool s_tracer_type_validated =
    RegisterFlagValidatorOrDie(&FLAGS_tracer_type, ValidateTracerType);

}  // namespace

void RegisterTracer(const std::string& name, const Tracer& tracer) {
    tracer_map()->Register(name, tracer);
}

Tracer* GetTracer() {
    if (!FLAGS_enable_tracer) {
        return nullptr;
    }
    if (tls_tracer != nullptr) {
        return tls_tracer;
    }
    std::string name;
    if (!GFLAGS_NAMESPACE::GetCommandLineOption("tracer_type", &name)) {
        name = "pindra";
    }
    Tracer* tracer = tracer_map()->Find(name);
    if (tracer != nullptr) {
        tls_tracer = tracer;
        return tracer;
    }
    FLAGS_enable_tracer = false;
    LOG(ERROR) << "Didn't find tracer_type('" << name << "'). Tracer will be disabled.";
    return nullptr;
}

bool ValidateTracerType(const char*, const std::string& value) {
    return value == "pindra" || tracer_map()->Find(value) != nullptr;
}

}  // namespace rpc
}  // namespace zelno
