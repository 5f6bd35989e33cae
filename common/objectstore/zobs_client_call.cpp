#include "common/objectstore/zobs_client_call.h"

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/objectstore/zobs_client.h"

namespace tovrafs {

bool PooledCall::open(uint64_t nsid, const std::string& hash_name) {
    const uint64_t hash_id = zobs_client_hash_id_by_name(hash_name);
    _client = get_zobs_client(nsid, hash_id, &_config);
    if (_client == nullptr) {
        LOG(ERROR) << "fail to get client for nsid:" << nsid << ", hash_id:" << hash_id;
        return false;
    }
    return true;
}

base::Status sdk_status(int ret, const zelno::zobs::cppsdk::ZceResponse& response) {
    if (ret == 0) {
        return base::Status();
    }
    return base::Status(ret, response.error().message());
}

base::Status mock_not_found_if_set(const base::Status& st) {
    if (st.ok() || !FLAGS_zobs_client_mock_not_found_if_upload_failed) {
        return st;
    }
    return base::Status(404, st.error_str());
}

RequestBatch::RequestBatch(size_t capacity)
    : _contexts(new zelno::zobs::cppsdk::ZceRequestContext[capacity]) {
    _keys.reserve(capacity);
    _indexes.reserve(capacity);
}

void RequestBatch::add(zelno::zobs::cppsdk::ZceRequest* request,
                       zelno::zobs::cppsdk::ZceResponse* response, const std::string& key,
                       int index) {
    zelno::zobs::cppsdk::ZceRequestContext& context = _contexts[_count++];
    context.request = request;
    context.response = response;
    context.is_own = true;
    _keys.push_back(key);
    _indexes.push_back(index);
}

bool RequestBatch::send(zelno::zobs::cppsdk::Client* client, const char* error_message,
                        const char* log_text, bool is_warning, base::Status* status) {
    const int ret = client->send_request(static_cast<int>(_count), _contexts.get(), 0, nullptr);
    if (ret == 0) {
        return true;
    }
    *status = base::Status(ret, error_message);
    LOG_IF(WARNING, is_warning) << log_text << ret;
    LOG_IF(INFO, !is_warning) << log_text << ret;
    return false;
}

void RequestBatch::record_failures(const char* label, FailStatusMap* fail_statuses) const {
    for (size_t i = 0; i < _count; ++i) {
        const zelno::zobs::cppsdk::ZceResponse& response = *_contexts[i].response;
        if (!response.is_fail()) {
            continue;
        }
        LOG(WARNING) << label << _keys[i] << " failed, "
                     << " status_code: " << response.status_code()
                     << " reason: " << response.error().message()
                     << " zobs_request_id: " << response.request_id()
                     << " zobs_debug_id: " << response.debug_id();
        (*fail_statuses)[_indexes[i]] =
            base::Status(response.status_code(), response.error().message());
    }
}

base::Status batch_verdict(const FailStatusMap& fail_statuses, const char* message) {
    if (fail_statuses.empty()) {
        return base::Status();
    }
    return base::Status(100007, message);
}

}  // namespace tovrafs
