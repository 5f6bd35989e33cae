#include "base/class_name.h"

#include <cxxabi.h>
#include <stdlib.h>

namespace base {

std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (readable == nullptr) {
        return name;
    }
    std::string result = status == 0 ? readable : name;
    free(readable);
    return result;
}

}  // namespace base
