// The requests of a multipart upload: start it, upload or copy a part, list the parts, complete
// or abort it.
//
// The basic metadata of the object travels with the start, its user metadata with the completion.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "cppsdk/include/zcesdk/io/memory_stream.h"
#include "cppsdk/include/zcesdk/zobs/model/summaries.h"
#include "cppsdk/include/zcesdk/zobs/request/copy_request.h"
#include "cppsdk/include/zcesdk/zobs/request/object_request.h"
#include "cppsdk/include/zcesdk/zobs/request/upload_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// POST with "uploads"; the reply names the upload id.
class InitMultiUploadRequest : public ObjectMetaRequest {
public:
    InitMultiUploadRequest(const std::string& bucket, const std::string& object)
        : ObjectMetaRequest(bucket, object) {}

    int build_command_specific(HttpRequest* request) override;
};

// PUT of one part's body with "partNumber" and "uploadId".
class UploadPartRequest : public ObjectRequest, public UploadRequest {
public:
    // The body is the borrowed stream.
    UploadPartRequest(const std::string& bucket, const std::string& object, InputStream* stream,
                      int32_t part_number, const std::string& upload_id);
    // The body is set later with set_stream() and its kin.
    UploadPartRequest(const std::string& bucket, const std::string& object, int32_t part_number,
                      const std::string& upload_id);

    int build_command_specific(HttpRequest* request) override;

private:
    std::string _upload_id;
    int32_t _part_number;
};

// PUT with "partNumber" and "uploadId" that copies a byte range of another object into the part.
class CopyPartRequest : public ObjectRequest, public CopyRequest {
public:
    CopyPartRequest() : ObjectRequest(std::string(), std::string()) {}

    void set_upload_id(const std::string& upload_id) { _upload_id = upload_id; }
    void set_part_number(int32_t part_number) { _part_number = part_number; }
    // Bytes start to end of the source, both included; a negative bound is left open.
    void set_range(int64_t start, int64_t end) {
        _range_start = start;
        _range_end = end;
    }

    int build_command_specific(HttpRequest* request) override;

private:
    std::string _upload_id;
    int32_t _part_number = 0;
    int64_t _range_start = -1;
    int64_t _range_end = -1;
};

// GET with "uploadId", continuing after a part-number marker when one is set.
class ListPartsRequest : public ObjectRequest {
public:
    ListPartsRequest(const std::string& bucket, const std::string& object,
                     const std::string& upload_id)
        : ObjectRequest(bucket, object), _upload_id(upload_id) {}

    void set_marker(const std::string& marker) { _marker = marker; }
    void set_max_parts(int32_t max_parts) { _max_parts = max_parts; }

    int build_command_specific(HttpRequest* request) override;

private:
    std::string _upload_id;
    std::string _marker;
    int32_t _max_parts = -1;
};

// POST with "uploadId" whose body lists the parts: {"parts":[{"eTag":..,"partNumber":..},..]}.
class CompleteMultipartUploadRequest : public ObjectMetaRequest {
public:
    CompleteMultipartUploadRequest(const std::string& bucket, const std::string& object,
                                   const std::string& upload_id)
        : ObjectMetaRequest(bucket, object), _upload_id(upload_id) {}

    // 1007 (RET_ILLEGAL_ARGUMENT) for a number outside 1 to 10000, else appends the part and
    // returns 0.
    int add_part(int32_t part_number, const std::string& etag);
    const std::string& upload_id() const { return _upload_id; }
    const std::vector<part_t>& parts() const { return _parts; }

    // Builds the body anew for every attempt, so each sends it whole from its start.
    int build_command_specific(HttpRequest* request) override;

private:
    std::string _upload_id;
    std::vector<part_t> _parts;
    std::unique_ptr<std::string> _content;
    std::unique_ptr<MemoryInputStream> _content_stream;
};

// DELETE with "uploadId".
class AbortMultipartUploadRequest : public ObjectRequest {
public:
    AbortMultipartUploadRequest(const std::string& bucket, const std::string& object,
                                const std::string& upload_id)
        : ObjectRequest(bucket, object), _upload_id(upload_id) {}

    int build_command_specific(HttpRequest* request) override;

private:
    std::string _upload_id;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
