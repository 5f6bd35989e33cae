#include "zelno-rpc/policy/http_message_printer.h"

#include <stdio.h>

#include <iostream>

#include "base/endpoint.h"
#include "base/iobuf_builder.h"
#include "zelno-rpc/details/http_message.h"
#include "zelno-rpc/http_header.h"

namespace zelno {
namespace rpc {
namespace policy {

void PrintMessage(const base::IOBuf& inbuf, bool request_or_response, bool has_content) {
    char title[48];
    snprintf(title, sizeof(title), request_or_response ? "[HTTP REQUEST @%s]" : "[HTTP RESPONSE @%s]",
             base::my_ip_cstr());
    std::string text = title;
    base::IOBuf rest = inbuf;
    base::IOBuf line;
    for (;;) {
        text.append("\r\n> ");
        line.clear();
        if (rest.cut_until(&line, "\r\n") != 0 || line.empty()) {
            // The empty line that ends the head (or a head without one) adds no text.
            text.resize(text.size() - 2);
            break;
        }
        text.append(RedactCredentialLines(line.to_string()));
    }
    const int32_t max_body = FLAGS_http_verbose_max_body_length;
    const size_t limit = max_body > 0 ? static_cast<size_t>(max_body) : 0;
    if (has_content && rest.size() > limit) {
        const size_t skipped = rest.size() - limit;
        rest.append_to(&text, limit);
        char skipped_text[64];
        snprintf(skipped_text, sizeof(skipped_text), "\n<skipped %lu bytes>",
                 static_cast<unsigned long>(skipped));
        text.append(skipped_text);
    } else {
        rest.append_to(&text);
    }
    std::cerr << text << std::endl;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
