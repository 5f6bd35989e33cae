// ScopedEnvironment: environment variables set or removed for one test and put back as they were
// when it goes. Not thread-safe (setenv): use it while the test runs no threads that read the
// environment.

#pragma once

#include <map>
#include <string>
#include <utility>

namespace tovra {
namespace testing {

class ScopedEnvironment {
public:
    ScopedEnvironment() {}
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // Sets name to value, or removes it for a null value.
    void Set(const std::string& name, const char* value);
    // The value, or "<unset>".
    static std::string Get(const char* name);

private:
    // The first value seen of each variable touched: (was set, value).
    std::map<std::string, std::pair<bool, std::string>> _saved;
};

}  // namespace testing
}  // namespace tovra
