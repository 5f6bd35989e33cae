// Responses of a multipart upload: its start, an uploaded part, the list of parts, its
// completion and its abort. (Copied parts: copy_responses.h.)

#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "cppsdk/include/zcesdk/model/json_response.h"
#include "cppsdk/include/zcesdk/zobs/model/summaries.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class InitMultiUploadResponse : public JsonResponse {
public:
    const std::string& bucket() const { return _bucket; }
    const std::string& key() const { return _key; }
    const std::string& upload_id() const { return _upload_id; }

protected:
    int deserialize(Json::Value& root) override;

private:
    std::string _bucket;
    std::string _key;
    std::string _upload_id;
};

// The part's etag, from the "etag" header without its enclosing double quotes.
class UploadPartResponse : public ZceResponse {
public:
    const std::string& etag() const { return _etag; }

protected:
    void do_handle_chain(HttpResponse& response) override;

private:
    std::string _etag;
};

class ListPartsResponse : public JsonResponse {
public:
    const std::string& bucket() const { return _bucket; }
    const std::string& key() const { return _key; }
    const std::string& upload_id() const { return _upload_id; }
    time_t initiated() const { return _initiated; }
    int32_t marker() const { return _marker; }
    int32_t next_marker() const { return _next_marker; }
    int32_t max_parts() const { return _max_parts; }
    bool is_truncated() const { return _is_truncated; }
    const std::string& owner_id() const { return _owner_id; }
    const std::string& owner_display_name() const { return _owner_display_name; }
    const std::string& storage_class() const { return _storage_class; }
    const std::vector<PartSummary>& parts() const { return _parts; }

protected:
    int deserialize(Json::Value& root) override;

private:
    std::string _bucket;
    std::string _key;
    std::string _upload_id;
    time_t _initiated = 0;
    int32_t _marker = 0;
    int32_t _next_marker = 0;
    int32_t _max_parts = 0;
    bool _is_truncated = false;
    std::string _owner_id;
    std::string _owner_display_name;
    std::string _storage_class;
    std::vector<PartSummary> _parts;
};

class CompleteMultipartUploadResponse : public JsonResponse {
public:
    const std::string& location() const { return _location; }
    const std::string& bucket() const { return _bucket; }
    const std::string& key() const { return _key; }
    const std::string& etag() const { return _etag; }

protected:
    int deserialize(Json::Value& root) override;

private:
    std::string _location;
    std::string _bucket;
    std::string _key;
    std::string _etag;
};

class AbortMultipartUploadResponse : public ZceResponse {};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
