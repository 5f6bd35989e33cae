// Requests that write an object's content: a whole-object put and an append.

#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "cppsdk/include/zcesdk/zobs/model/summaries.h"
#include "cppsdk/include/zcesdk/zobs/request/object_request.h"
#include "cppsdk/include/zcesdk/zobs/request/upload_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// PUT of a whole object: metadata, user metadata, an optional special header, tags, one of the
// access headers ("x-zce-acl", else "x-zce-grant-read", else "x-zce-grant-full-control"), body.
class PutObjectRequest : public ObjectMetaRequest, public UploadRequest {
public:
    // The body is the borrowed stream.
    PutObjectRequest(const std::string& bucket, const std::string& object, InputStream* stream);
    // The body is an owned copy of data.
    PutObjectRequest(const std::string& bucket, const std::string& object,
                     const std::string& data);

    void add_tag(const std::string& key, const std::string& value) {
        _tag_list.push_back(TagInfo{key, value});
    }
    void set_special_header(const std::string& name, const std::string& value) {
        _special_header = std::make_pair(name, value);
    }
    void set_object_acl(const std::string& acl) { _object_acl = acl; }
    void set_object_grant_read(const std::string& grant) { _object_grant_read = grant; }
    void set_object_grant_full_control(const std::string& grant) {
        _object_grant_full_control = grant;
    }

    int build_command_specific(HttpRequest* request) override;

private:
    std::vector<TagInfo> _tag_list;
    std::pair<std::string, std::string> _special_header;
    std::string _object_acl;
    std::string _object_grant_read;
    std::string _object_grant_full_control;
};

// POST with "append" and, when the offset is 0 or more, "offset": the store takes the body only
// when the offset equals the object's current length.
class AppendObjectRequest : public ObjectMetaRequest, public UploadRequest {
public:
    AppendObjectRequest(const std::string& bucket, const std::string& object,
                        InputStream* stream);

    void set_offset(int64_t offset) { _offset = offset; }
    int64_t offset() const { return _offset; }

    int build_command_specific(HttpRequest* request) override;

private:
    int64_t _offset = -1;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
