#include "proto/dataset_prefix.h"

namespace tovrafs {

std::string dataset_prefix(std::string_view directory) {
    std::string prefix;
    prefix.reserve(directory.size() + 1);
    size_t pos = 0;
    while (pos < directory.size()) {
        if (directory[pos] == '/') {
            ++pos;
            continue;
        }
        const size_t end = directory.find('/', pos);
        const size_t stop = end == std::string_view::npos ? directory.size() : end;
        prefix.append(directory.data() + pos, stop - pos);
        prefix.push_back('/');
        pos = stop;
    }
    return prefix;
}

}  // namespace tovrafs
