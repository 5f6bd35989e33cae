// UploadRequest: the mix-in of requests with a body (put, append, upload part): the body stream,
// owned or borrowed, the Content-MD5 switch and the traffic limit.

#pragma once

#include <stdint.h>

#include <string>

#include "cppsdk/include/zcesdk/io/stream.h"
#include "cppsdk/include/zcesdk/model/service_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class UploadRequest : public ServiceRequest {
public:
    UploadRequest() {}
    ~UploadRequest() override { release_stream(); }
    UploadRequest(const UploadRequest&) = delete;
    UploadRequest& operator=(const UploadRequest&) = delete;

    // Each releases the current stream first (deleting it when owned). The body is sent from the
    // stream's position at build time, which calculate_md5() leaves unchanged.
    void set_stream(InputStream* stream, bool own);
    void set_stream(InputStream* stream) { set_stream(stream, false); }
    void set_allocated_stream(InputStream* stream) { set_stream(stream, true); }
    // An owned in-memory copy of data.
    void set_data(const std::string& data);
    void release_stream();
    InputStream* stream() const { return _stream; }

    void set_calc_md5_on(bool calc_md5_on) { _calc_md5_on = calc_md5_on; }
    bool calc_md5_on() const { return _calc_md5_on; }
    int64_t traffic_limit() const { return _traffic_limit; }
    void set_traffic_limit(int64_t limit) { _traffic_limit = limit; }

    // Adds "Content-MD5" (base64 of the body's MD5) when the switch is on, "x-zce-traffic-limit"
    // when a limit is set, the body stream and the progress callback. 0, or 1001 when the MD5
    // could not be computed (the request then must not be sent).
    int fill_http_request(HttpRequest* request);
    // The 16 raw bytes of the body's MD5 (digest unchanged without a stream); 0 or 1001 when the
    // stream cannot be read or sought back.
    int calculate_md5(std::string* digest);
    // The body's SHA-256 as 64 lower-case hexadecimal digits; 0 or 1001.
    int calculate_sha256(std::string* digest);

private:
    InputStream* _stream = nullptr;
    bool _is_stream_owner = false;
    bool _calc_md5_on = false;
    int64_t _traffic_limit = 0;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
