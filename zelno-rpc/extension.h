// zelno::rpc::Extension<T>: a process-wide registry of prototype objects by name, compared without
// regard to letter case: naming services by URL scheme, load balancers by policy name, naming
// revisors. A user looks a prototype up by name and makes its own instance from it.
//
// One registry per T, created on first use and never destroyed. The global initialisation
// registers the built-in prototypes; registration and lookup are guarded by the registry's mutex
// and may run on any thread. Registered objects are not owned and must live for the whole
// process. Names that begin with "_" are for the framework's own use and are never listed.

#pragma once

#include <stdlib.h>

#include <mutex>
#include <ostream>
#include <string>

#include "base/containers/case_ignored_flat_map.h"
#include "base/logging.h"

namespace zelno {
namespace rpc {

template <typename T>
class Extension {
public:
    static Extension<T>* instance() {
        static Extension<T>* const registry = new Extension<T>;
        return registry;
    }

    // Registers `object` under `name` (kept with its letter case). 0, or -1 with an ERROR line:
    // `instance to "<name>" is NULL` for a null object, `"<name>" was registered` when the name
    // exists in any letter case.
    int Register(const std::string& name, T* object) {
        if (object == nullptr) {
            LOG(ERROR) << "instance to \"" << name << "\" is NULL";
            return -1;
        }
        std::lock_guard<std::mutex> guard(_map_mutex);
        if (_instance_map.seek(name) != nullptr) {
            LOG(ERROR) << "\"" << name << "\" was registered";
            return -1;
        }
        _instance_map[name] = object;
        return 0;
    }

    // Register, ending the process with status 1 on a refusal.
    void RegisterOrDie(const std::string& name, T* object) {
        if (Register(name, object) != 0) {
            exit(1);
        }
    }

    // The object registered under `name` in any letter case; null for a null or unknown name.
    T* Find(const char* name) {
        if (name == nullptr) {
            return nullptr;
        }
        std::lock_guard<std::mutex> guard(_map_mutex);
        T** object = _instance_map.seek(std::string(name));
        return object != nullptr ? *object : nullptr;
    }

    // Writes the registered names, separated by `separator`, leaving out names that begin with "_".
    void List(std::ostream& os, char separator) {
        std::lock_guard<std::mutex> guard(_map_mutex);
        bool is_first = true;
        for (auto it = _instance_map.begin(); it != _instance_map.end(); ++it) {
            const std::string& name = it->first;
            if (!name.empty() && name[0] == '_') {
                continue;
            }
            if (!is_first) {
                os << separator;
            }
            is_first = false;
            os << name;
        }
    }

private:
    Extension() { _instance_map.init(29, 80); }

    base::CaseIgnoredFlatMap<T*> _instance_map;
    std::mutex _map_mutex;
};

}  // namespace rpc
}  // namespace zelno
