#include "base/containers/case_ignored_flat_map.h"

namespace base {
namespace {

struct ToLowerTable {
    signed char entries[256];
};

constexpr ToLowerTable make_tolower_table() {
    ToLowerTable table{};
    for (int i = 0; i < 256; ++i) {
        const int byte = i - 128;
        const bool is_upper = byte >= 'A' && byte <= 'Z';
        table.entries[i] = static_cast<signed char>(is_upper ? byte - 'A' + 'a' : byte);
    }
    return table;
}

constexpr ToLowerTable kToLower = make_tolower_table();

}  // namespace

const signed char (&g_tolower_map_base)[256] = kToLower.entries;
const signed char* const g_tolower_map = g_tolower_map_base + 128;

}  // namespace base
