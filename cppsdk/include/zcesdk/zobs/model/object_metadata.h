// ObjectMetaData: one object's system metadata and user metadata.
//
// Requests that create or change an object send it as headers; the get-object and head-object
// responses fill it from the reply headers with set_by_header(). Optional texts are absent or
// present (a present text may be empty); reading an absent one gives an empty text. A record is
// used by one thread at a time.

#pragma once

#include <stdint.h>
#include <time.h>

#include <optional>
#include <string>

#include "cppsdk/include/zcesdk/common.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// The restore state of an archived object, decoded from "x-zce-restore".
struct RestoreStatus {
    bool ongoing = false;
    std::string expiry_date;
};

class ObjectMetaData {
public:
    ObjectMetaData() {}

    // Fills the record from reply headers (lower-case names, trimmed values): every header that is
    // present overwrites its field, an absent one leaves it; "x-zce-meta-<key>" headers add user
    // metadata under <key>. Never fails: malformed numbers read as their leading digits or 0.
    void set_by_header(const StringMap& headers);

    // Lengths and times back to their empty values, and the optional texts other than process and
    // the restore state made absent; user metadata stays.
    void clear();
    // Copies the lengths, times, next append offset, the texts clear() removes and the user
    // metadata; not process and the restore state.
    void copy_from(const ObjectMetaData& other);
    // As copy_from(), taking other's texts (absent there afterwards) and user metadata (empty
    // there afterwards).
    void move_from(ObjectMetaData& other);

    int64_t content_length() const { return _content_length; }
    int64_t instance_length() const { return _instance_length; }
    time_t last_modified() const { return _last_modified; }
    time_t expires() const { return _expires; }
    uint64_t next_append_offset() const { return _next_append_offset; }
    const std::string& content_md5() const { return text(_content_md5); }
    const std::string& zce_content_sha256() const { return text(_content_sha256); }
    const std::string& content_range() const { return text(_content_range); }
    const std::string& etag() const { return text(_etag); }
    const std::string& content_type() const { return text(_content_type); }
    const std::string& content_disposition() const { return text(_content_disposition); }
    const std::string& content_encoding() const { return text(_content_encoding); }
    const std::string& cache_control() const { return text(_cache_control); }
    const std::string& process() const { return text(_process); }
    const std::string& version_id() const { return text(_version_id); }
    const std::string& object_type() const { return text(_object_type); }
    // "STANDARD" when absent.
    std::string storage_class() const;
    const RestoreStatus& restore_status() const { return _restore; }

    bool has_etag() const { return _etag.has_value(); }
    bool has_content_range() const { return _content_range.has_value(); }
    bool has_content_type() const { return _content_type.has_value(); }
    bool has_content_disposition() const { return _content_disposition.has_value(); }
    bool has_content_encoding() const { return _content_encoding.has_value(); }
    bool has_cache_control() const { return _cache_control.has_value(); }
    bool has_process() const { return _process.has_value(); }
    bool has_storage_class() const { return _storage_class.has_value(); }
    bool has_object_type() const { return _object_type.has_value(); }
    // True only for an expiry time after the epoch.
    bool has_expires() const { return _expires > 0; }

    void set_content_length(int64_t length) { _content_length = length; }
    void set_content_type(const std::string& value) { _content_type = value; }
    void set_content_disposition(const std::string& value) { _content_disposition = value; }
    void set_content_encoding(const std::string& value) { _content_encoding = value; }
    void set_cache_control(const std::string& value) { _cache_control = value; }
    void set_process(const std::string& value) { _process = value; }
    void set_storage_class(const std::string& value) { _storage_class = value; }
    void set_expires(time_t expires) { _expires = expires; }

    // Inserts the pair or replaces the value of an existing key.
    void set_user_meta(const std::string& key, const std::string& value) {
        _user_meta[key] = value;
    }
    // Stores the decimal text of value.
    void set_user_meta(const std::string& key, int value) {
        _user_meta[key] = std::to_string(value);
    }
    // The value, or an empty text when the key is absent (nothing is inserted).
    const std::string& user_meta(const std::string& key) const;
    const StringMap& user_meta() const { return _user_meta; }
    StringMap* mutable_user_meta() { return &_user_meta; }

private:
    typedef std::optional<std::string> ObjectMetaData::*TextField;
    static const TextField kCarriedTexts[];

    static const std::string& text(const std::optional<std::string>& field);
    void copy_numbers_from(const ObjectMetaData& other);

    int64_t _content_length = -1;
    int64_t _instance_length = -1;
    time_t _last_modified = 0;
    std::optional<std::string> _content_md5;
    std::optional<std::string> _content_sha256;
    std::optional<std::string> _content_range;
    std::optional<std::string> _etag;
    std::optional<std::string> _content_type;
    std::optional<std::string> _content_disposition;
    std::optional<std::string> _content_encoding;
    std::optional<std::string> _cache_control;
    std::optional<std::string> _process;
    time_t _expires = 0;
    std::optional<std::string> _storage_class;
    std::optional<std::string> _version_id;
    StringMap _user_meta;
    uint64_t _next_append_offset = 0;
    std::optional<std::string> _object_type;
    std::optional<std::string> _restore_rep;
    RestoreStatus _restore;
};

// The text of an etag header without its enclosing double quotes, when it has both; otherwise
// unchanged.
std::string unquote_etag(const std::string& etag);

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
