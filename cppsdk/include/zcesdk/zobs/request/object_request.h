// Requests addressed to one object, and those that carry the object's metadata as headers.

#pragma once

#include <string>

#include "cppsdk/include/zcesdk/model/zce_request.h"
#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class ObjectRequest : public ZceRequest {
public:
    ObjectRequest(const std::string& bucket, const std::string& object) : _object_name(object) {
        set_bucket_name(bucket);
    }

    // "/<bucket>/<object>", or "/<object>" when the host names the bucket. Not encoded here:
    // the URL percent-encodes the whole path with "/" kept.
    std::string get_uri() const override { return get_uri(false); }
    std::string get_uri(bool cname_enabled) const override;
    bool is_object_request() const override { return true; }

    void set_object_name(const std::string& object) { _object_name = object; }
    const std::string& object_name() const { return _object_name; }

private:
    std::string _object_name;
};

// An object request with an ObjectMetaData, owned or borrowed.
class ObjectMetaRequest : public ObjectRequest {
public:
    ObjectMetaRequest(const std::string& bucket, const std::string& object)
        : ObjectRequest(bucket, object) {}
    ~ObjectMetaRequest() override { release_meta(); }

    bool has_meta() const { return _meta != nullptr; }
    // Replaces the record, deleting an owned earlier one; owned when own.
    void set_meta(ObjectMetaData* meta, bool own) {
        release_meta();
        _meta = meta;
        _is_meta_own = own;
    }
    // Borrowed: meta must outlive every send of the request.
    void set_meta(ObjectMetaData* meta) { set_meta(meta, false); }
    void set_allocated_meta(ObjectMetaData* meta) { set_meta(meta, true); }
    // The record, creating an owned empty one when there is none.
    ObjectMetaData* mutable_meta();
    const ObjectMetaData* meta() const { return _meta; }

    // The basic metadata headers, then the user metadata.
    int build_command_specific(HttpRequest* request) override;
    // "Content-Type", "Content-Disposition", "Content-Encoding", "Cache-Control", "Expires" (RFC
    // 822), "x-zce-storage-class" and "x-zce-process", each only when present.
    void append_basic_meta_to(HttpRequest* request) const;
    // One "x-zce-meta-<key>" header per user-metadata pair, in key order.
    void append_user_meta_to(HttpRequest* request) const;
    void append_all_meta_to(HttpRequest* request) const;

private:
    void release_meta();

    ObjectMetaData* _meta = nullptr;
    bool _is_meta_own = false;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
