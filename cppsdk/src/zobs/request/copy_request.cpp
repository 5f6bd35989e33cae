#include "cppsdk/include/zcesdk/zobs/request/copy_request.h"

#include "cppsdk/include/zcesdk/util/string_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

int CopyRequest::fill_http_request(HttpRequest* request) const {
    std::string source = "/" + _source_bucket_name + "/" + _source_object_name;
    if (!_source_version_id.empty()) {
        source.append("?versionId=").append(_source_version_id);
    }
    request->append_header("x-zce-copy-source", StringUtil::url_encode(source, false));
    if (!_if_match.empty()) {
        request->append_header("x-zce-copy-source-if-match", _if_match);
    }
    if (!_if_none_match.empty()) {
        request->append_header("x-zce-copy-source-if-none-match", _if_none_match);
    }
    if (!_if_unmodifed_since.empty()) {
        request->append_header("x-zce-copy-source-if-unmodified-since", _if_unmodifed_since);
    }
    if (!_if_modified_since.empty()) {
        request->append_header("x-zce-copy-source-if-modified-since", _if_modified_since);
    }
    if (_traffic_limit != 0) {
        request->append_header("x-zce-traffic-limit", static_cast<long long>(_traffic_limit));
    }
    return 0;
}

CopyObjectRequest::CopyObjectRequest(const std::string& bucket, const std::string& object,
                                     const std::string& source_bucket,
                                     const std::string& source_object,
                                     const std::string& source_version_id)
    : ObjectMetaRequest(bucket, object) {
    set_source_bucket_name(source_bucket);
    set_source_object_name(source_object);
    set_source_version_id(source_version_id);
}

int CopyObjectRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_PUT);
    if (!_directive.empty()) {
        request->append_header("x-zce-metadata-directive", _directive);
    }
    CopyRequest::fill_http_request(request);
    append_all_meta_to(request);
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
