#include "protobuf-json/src/detail/json_number.h"

#include <strings.h>

#include <limits>

namespace protobuf_json {

namespace {

bool EqualsIgnoringCase(const base::StringPiece& text, const char* word, size_t word_size) {
    return text.size() == word_size && strncasecmp(text.data(), word, word_size) == 0;
}

}  // namespace

bool ParseSpecialDouble(const base::StringPiece& text, double* value) {
    if (EqualsIgnoringCase(text, kNaNText, sizeof(kNaNText) - 1)) {
        *value = std::numeric_limits<double>::quiet_NaN();
    } else if (EqualsIgnoringCase(text, kInfinityText, sizeof(kInfinityText) - 1)) {
        *value = std::numeric_limits<double>::infinity();
    } else if (EqualsIgnoringCase(text, kNegativeInfinityText, sizeof(kNegativeInfinityText) - 1)) {
        *value = -std::numeric_limits<double>::infinity();
    } else {
        return false;
    }
    return true;
}

}  // namespace protobuf_json
