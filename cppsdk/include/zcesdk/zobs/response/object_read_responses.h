// Responses to reads of an object's content or metadata.

#pragma once

#include <stdint.h>

#include <string>

#include "cppsdk/include/zcesdk/model/zce_response.h"
#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// The body goes into an output stream while it arrives; the object's metadata is read from the
// reply headers.
class GetObjectResponse : public ZceResponse {
public:
    // The body goes into *buffer (which must outlive the response); on success the text holds
    // exactly the body.
    explicit GetObjectResponse(std::string* buffer);
    // The body goes into out, deleted with the response when owner.
    GetObjectResponse(OutputStream* out, bool owner);
    ~GetObjectResponse() override;

    const ObjectMetaData& meta() const { return _meta; }
    ObjectMetaData* mutable_meta() { return &_meta; }
    OutputStream* out() const { return _out; }
    // "x-zce-tagging-count", 0 without the header.
    int32_t get_tagging_count() const { return _tagging_count; }

protected:
    void do_handle_chain(HttpResponse& response) override;

private:
    OutputStream* _out;
    ObjectMetaData _meta;
    bool _owner_of_out;
    int32_t _tagging_count = 0;
    // The caller's text behind an owned string stream, so that a repeated reply leaves no stale
    // bytes of an earlier, longer partial one behind it.
    std::string* _buffer = nullptr;
};

// The object's metadata from the reply headers.
class HeadObjectResponse : public ZceResponse {
public:
    const ObjectMetaData& meta() const { return _meta; }
    ObjectMetaData* mutable_meta() { return &_meta; }

protected:
    void do_handle_chain(HttpResponse& response) override;

private:
    ObjectMetaData _meta;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
