#include "metaserver/raft_log_entry.h"

#include <arpa/inet.h>

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "common/text_helpers.h"

namespace tovrafs {

base::Status package_log(const LogOptions& options, base::IOBuf* log_data) {
    RaftLogMeta meta;
    meta.set_category(static_cast<int32_t>(options.category));
    meta.set_timestamp(options.timestamp);
    meta.set_remote_addr(options.remote_addr);
    meta.set_leader_addr(options.leader_addr);
    meta.set_user_meta(options.user_meta.to_string());

    const uint32_t header_size = htonl(static_cast<uint32_t>(meta.ByteSizeLong()));
    log_data->append(&header_size, sizeof(header_size));
    base::Status status;
    if (!serialize_message_to_iobuf(&meta, log_data, &status)) {
        LOG(ERROR) << "serialize raft log meta fail, error " << status;
        log_data->clear();
        return status;
    }
    log_data->append(options.data);
    return base::Status::OK();
}

int cut_and_parse_raft_log_meta(base::IOBuf* buffer, RaftLogMeta* log_meta) {
    CHECK(buffer->length() >= sizeof(uint32_t));
    if (buffer->length() < sizeof(uint32_t)) {
        return -1;
    }
    uint32_t header_size = 0;
    buffer->cutn(&header_size, sizeof(header_size));
    header_size = ntohl(header_size);
    base::IOBuf header;
    buffer->cutn(&header, header_size);
    base::Status status;
    if (!parse_message_from_iobuf(log_meta, header, &status)) {
        LOG(ERROR) << "fail to parse message, err: " << status;
        return -1;
    }
    return 0;
}

}  // namespace tovrafs
