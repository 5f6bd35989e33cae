#include "common/text_helpers.h"

#include <ctype.h>

#include <sstream>

#include "base/guid.h"
#include "base/strings/percent_encoding.h"

namespace tovrafs {

std::string url_encode(const std::string& src, bool encode_slash) {
    return base::PercentEncode(src, !encode_slash);
}

std::string url_decode(const std::string& src) { return base::PercentDecode(src); }

std::string uuid_gen() {
    std::string id = base::GenerateGUID();
    for (char& c : id) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

std::string status2str(const base::Status& status) {
    std::ostringstream os;
    os << StatusText(status);
    return os.str();
}

logging::LogStream& operator<<(logging::LogStream& os, const base::Status& status) {
    os << StatusText(status);
    return os;
}

std::ostream& operator<<(std::ostream& os, const StatusText& text) {
    return os << "{ errcode: " << text.status.error_code()
              << ", errmsg: " << text.status.error_cstr() << " }";
}

}  // namespace tovrafs
