// The dataset prefix of warm-up, eviction and statistics requests (`base_path` of the data
// service): a directory of the namespace written as an object-key prefix. Data belongs to the
// dataset when its object key begins with the prefix.

#pragma once

#include <string>
#include <string_view>

namespace tovrafs {

// The prefix of `directory`: no leading "/", every run of "/" reduced to one, exactly one "/" at
// the end, and the empty string for the namespace's root ("/", "//", ""). "/a//b/" and "a/b" both
// give "a/b/". Other components ("." included) are kept as they are.
std::string dataset_prefix(std::string_view directory);

}  // namespace tovrafs
