#include "cppsdk/include/zcesdk/zobs/request/object_request.h"

#include "cppsdk/include/zcesdk/util/time_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

std::string ObjectRequest::get_uri(bool cname_enabled) const {
    return cname_enabled ? "/" + _object_name : "/" + bucket_name() + "/" + _object_name;
}

ObjectMetaData* ObjectMetaRequest::mutable_meta() {
    if (_meta == nullptr) {
        set_allocated_meta(new ObjectMetaData());
    }
    return _meta;
}

void ObjectMetaRequest::release_meta() {
    if (_is_meta_own) {
        delete _meta;
    }
    _meta = nullptr;
    _is_meta_own = false;
}

int ObjectMetaRequest::build_command_specific(HttpRequest* request) {
    append_all_meta_to(request);
    return 0;
}

void ObjectMetaRequest::append_basic_meta_to(HttpRequest* request) const {
    if (_meta == nullptr) {
        return;
    }
    if (_meta->has_content_type()) {
        request->append_header("Content-Type", _meta->content_type());
    }
    if (_meta->has_content_disposition()) {
        request->append_header("Content-Disposition", _meta->content_disposition());
    }
    if (_meta->has_content_encoding()) {
        request->append_header("Content-Encoding", _meta->content_encoding());
    }
    if (_meta->has_cache_control()) {
        request->append_header("Cache-Control", _meta->cache_control());
    }
    if (_meta->has_expires()) {
        request->append_header("Expires", DateUtil::format_rfc822_date(_meta->expires()));
    }
    if (_meta->has_storage_class()) {
        request->append_header("x-zce-storage-class", _meta->storage_class());
    }
    if (_meta->has_process()) {
        request->append_header("x-zce-process", _meta->process());
    }
}

void ObjectMetaRequest::append_user_meta_to(HttpRequest* request) const {
    if (_meta == nullptr) {
        return;
    }
    for (const auto& pair : _meta->user_meta()) {
        request->append_header("x-zce-meta-" + pair.first, pair.second);
    }
}

void ObjectMetaRequest::append_all_meta_to(HttpRequest* request) const {
    append_basic_meta_to(request);
    append_user_meta_to(request);
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
