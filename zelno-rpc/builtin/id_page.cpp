#include "zelno-rpc/builtin/id_page.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include "base/iobuf_builder.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"

namespace zelno {
namespace rpc {

bool ParseIdOfPath(const std::string& path, uint64_t* id) {
    if (path.empty() || !isdigit(static_cast<unsigned char>(path[0]))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(path.c_str(), &end, 10);
    if (errno == ERANGE || (*end != '\0' && *end != '/')) {
        return false;
    }
    *id = value;
    return true;
}

void AnswerIdPage(Controller* cntl, const char* error_format, void (*usage)(std::ostream& os),
                  void (*print)(std::ostream& os, uint64_t id)) {
    cntl->http_response().set_content_type("text/plain");
    const std::string& path = cntl->http_request().unresolved_path();
    base::IOBufBuilder os;
    if (path.empty()) {
        usage(os);
    } else {
        uint64_t id = 0;
        if (!ParseIdOfPath(path, &id)) {
            cntl->SetFailed(ENOMETHOD, error_format, path.c_str());
            return;
        }
        print(os, id);
    }
    os.move_to(cntl->response_attachment());
}

}  // namespace rpc
}  // namespace zelno
