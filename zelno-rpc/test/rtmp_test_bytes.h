// Byte strings written as lists of numbers, for the tests of the RTMP wire formats.

#pragma once

#include <initializer_list>
#include <string>

namespace zelno {
namespace rpc {

inline std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s.push_back((char)v);
    }
    return s;
}

}  // namespace rpc
}  // namespace zelno
