#include "zvar/detail/exposed_name.h"

#include "zvar/variable.h"

namespace zvar {
namespace detail {

void make_exposed_name(const base::StringPiece& prefix, const base::StringPiece& name,
                       std::string* out) {
    const NameNormalizationFunc normalize = name_normalization_func();
    out->clear();
    out->reserve((prefix.size() + name.size()) * 5 / 4);
    if (!prefix.empty()) {
        normalize(out, prefix);
        if (!out->empty() && out->back() != '_') {
            out->push_back('_');
        }
    }
    normalize(out, name);
}

}  // namespace detail
}  // namespace zvar
