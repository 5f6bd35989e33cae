#include "testing/cpp/scoped_environment.h"

#include <stdlib.h>

namespace tovra {
namespace testing {

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& saved : _saved) {
        if (saved.second.first) {
            setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
        } else {
            unsetenv(saved.first.c_str());
        }
    }
}

void ScopedEnvironment::Set(const std::string& name, const char* value) {
    if (_saved.count(name) == 0) {
        const char* old = getenv(name.c_str());
        _saved[name] = {old != nullptr, old != nullptr ? old : ""};
    }
    if (value == nullptr) {
        unsetenv(name.c_str());
    } else {
        setenv(name.c_str(), value, 1);
    }
}

std::string ScopedEnvironment::Get(const char* name) {
    const char* value = getenv(name);
    return value == nullptr ? "<unset>" : value;
}

}  // namespace testing
}  // namespace tovra
