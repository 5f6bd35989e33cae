#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"

#include "cppsdk/include/zcesdk/util/string_util.h"
#include "cppsdk/include/zcesdk/util/time_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

const char kUserMetaPrefix[] = "x-zce-meta-";

const std::string& empty_text() {
    static const std::string* empty = new std::string();
    return *empty;
}

// Sets field to the header's value when the header is present.
void take(const StringMap& headers, const char* name, std::optional<std::string>* field) {
    auto found = headers.find(name);
    if (found != headers.end()) {
        *field = found->second;
    }
}

// The text between the last two double quotes; with one quote the text before it (after it when
// it is the first character); with none the whole text.
std::string restore_expiry_date(const std::string& text) {
    size_t last = text.rfind('"');
    if (last == std::string::npos) {
        return text;
    }
    size_t before = last == 0 ? std::string::npos : text.rfind('"', last - 1);
    if (before != std::string::npos) {
        return text.substr(before + 1, last - before - 1);
    }
    return last == 0 ? text.substr(1) : text.substr(0, last);
}

}  // namespace

std::string unquote_etag(const std::string& etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        return etag.substr(1, etag.size() - 2);
    }
    return etag;
}

const std::string& ObjectMetaData::text(const std::optional<std::string>& field) {
    return field.has_value() ? *field : empty_text();
}

std::string ObjectMetaData::storage_class() const {
    return _storage_class.has_value() ? *_storage_class : std::string("STANDARD");
}

const std::string& ObjectMetaData::user_meta(const std::string& key) const {
    auto found = _user_meta.find(key);
    return found == _user_meta.end() ? empty_text() : found->second;
}

void ObjectMetaData::set_by_header(const StringMap& headers) {
    auto found = headers.find("content-length");
    if (found != headers.end()) {
        _content_length = StringUtil::leading_int64(found->second);
    }
    found = headers.find("last-modified");
    if (found != headers.end()) {
        _last_modified = DateUtil::parse_rfc822_date(found->second);
    }
    take(headers, "content-md5", &_content_md5);
    take(headers, "x-zce-content-sha256", &_content_sha256);
    take(headers, "content-range", &_content_range);
    take(headers, "x-zce-restore", &_restore_rep);
    if (_restore_rep.has_value()) {
        _restore.ongoing = _restore_rep->find("true") != std::string::npos;
        _restore.expiry_date = restore_expiry_date(*_restore_rep);
    }
    if (_content_range.has_value()) {
        size_t slash = _content_range->find('/');
        if (slash != std::string::npos) {
            _instance_length = StringUtil::leading_int64(_content_range->substr(slash + 1));
        }
    }
    take(headers, "etag", &_etag);
    if (_etag.has_value()) {
        _etag = unquote_etag(*_etag);
    }
    take(headers, "content-type", &_content_type);
    take(headers, "content-disposition", &_content_disposition);
    take(headers, "content-encoding", &_content_encoding);
    take(headers, "cache-control", &_cache_control);
    found = headers.find("expires");
    if (found != headers.end()) {
        _expires = DateUtil::parse_rfc822_date(found->second);
    }
    take(headers, "x-zce-storage-class", &_storage_class);
    take(headers, "x-zce-version-id", &_version_id);
    take(headers, "x-zce-object-type", &_object_type);
    found = headers.find("x-zce-next-append-offset");
    if (found != headers.end()) {
        uint64_t offset = 0;
        _next_append_offset = StringUtil::str2uint64(found->second, &offset, 10) ? offset : 0;
    }
    const size_t prefix_length = sizeof(kUserMetaPrefix) - 1;
    for (auto header = headers.lower_bound(kUserMetaPrefix);
         header != headers.end() && header->first.compare(0, prefix_length, kUserMetaPrefix) == 0;
         ++header) {
        if (header->first.size() > prefix_length) {
            _user_meta[header->first.substr(prefix_length)] = header->second;
        }
    }
}

// The optional texts that clear() removes and copy_from() and move_from() carry.
const ObjectMetaData::TextField ObjectMetaData::kCarriedTexts[] = {
    &ObjectMetaData::_content_md5,      &ObjectMetaData::_content_sha256,
    &ObjectMetaData::_etag,             &ObjectMetaData::_content_range,
    &ObjectMetaData::_content_type,     &ObjectMetaData::_content_disposition,
    &ObjectMetaData::_content_encoding, &ObjectMetaData::_cache_control,
    &ObjectMetaData::_storage_class,    &ObjectMetaData::_version_id,
    &ObjectMetaData::_object_type,
};

void ObjectMetaData::copy_numbers_from(const ObjectMetaData& other) {
    _content_length = other._content_length;
    _instance_length = other._instance_length;
    _last_modified = other._last_modified;
    _expires = other._expires;
    _next_append_offset = other._next_append_offset;
}

void ObjectMetaData::clear() {
    copy_numbers_from(ObjectMetaData());
    for (TextField field : kCarriedTexts) {
        (this->*field).reset();
    }
}

void ObjectMetaData::copy_from(const ObjectMetaData& other) {
    if (&other == this) {
        return;
    }
    copy_numbers_from(other);
    for (TextField field : kCarriedTexts) {
        this->*field = other.*field;
    }
    _user_meta = other._user_meta;
}

void ObjectMetaData::move_from(ObjectMetaData& other) {
    if (&other == this) {
        return;
    }
    copy_numbers_from(other);
    for (TextField field : kCarriedTexts) {
        this->*field = std::move(other.*field);
        (other.*field).reset();
    }
    _user_meta.clear();
    _user_meta.swap(other._user_meta);
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
