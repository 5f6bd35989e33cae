// JsonResponse: the base of the responses whose successful body is a JSON document. The body is
// collected in the response's own buffer, parsed, and handed to the subclass's deserialize().

#pragma once

#include <string>

#include "cppsdk/include/zcesdk/io/memory_stream.h"
#include "cppsdk/include/zcesdk/model/zce_response.h"

namespace Json {
class Value;
}

namespace zelno {
namespace zobs {
namespace cppsdk {

class JsonResponse : public ZceResponse {
public:
    JsonResponse();

    // The body of the last successful reply.
    const std::string& body() const { return _buffer; }

protected:
    // An empty body is a success without deserialize(); a body that does not parse, or whose top
    // level is not an object, or whose members have unexpected types (jsoncpp throws while a
    // subclass reads them), fails the response with 1000.
    void do_handle_chain(HttpResponse& response) override;
    virtual int deserialize(Json::Value& root) = 0;
    virtual int deserialize_header(HttpResponse& response) { return 0; }

private:
    std::string _buffer;
    StringOutputStream _str_output_stream;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
