#include "zelno-rpc/web_escape.h"

namespace zelno {
namespace rpc {

void WebEscape(const std::string& source, std::string* output) {
    output->reserve(output->size() + source.size() + 10);
    for (char c : source) {
        switch (c) {
        case '"':
            output->append("&quot;");
            break;
        case '&':
            output->append("&amp;");
            break;
        case '\'':
            output->append("&apos;");
            break;
        case '<':
            output->append("&lt;");
            break;
        case '>':
            output->append("&gt;");
            break;
        default:
            output->push_back(c);
            break;
        }
    }
}

std::string WebEscape(const std::string& source) {
    std::string output;
    WebEscape(source, &output);
    return output;
}

}  // namespace rpc
}  // namespace zelno
