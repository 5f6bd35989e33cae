#include "velpack2pb/velpack/velpack2pb.h"

#include <endian.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <gflags/gflags.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "base/containers/flat_map.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "velpack2pb/velpack/fault_log.h"
#include "velpack2pb/velpack/field_type.h"

namespace velpack {

DEFINE_bool(velpack2pb_absent_field_is_error, false,
            "Parsing fails if the field in dunpack/velpack does not exist in protobuf");

const MessageHandler INVALID_MESSAGE_HANDLER = {nullptr, nullptr, nullptr, nullptr};

namespace {

typedef base::FlatMap<std::string, MessageHandler> HandlerMap;

HandlerMap* s_handler_map = nullptr;
pthread_once_t s_init_handler_map_once = PTHREAD_ONCE_INIT;

void init_handler_map() {
    s_handler_map = new HandlerMap;
    if (s_handler_map->init(64, 50) != 0) {
        LOG(ERROR) << "Fail to init s_handler_map";
        exit(1);
    }
}

HandlerMap* handler_map() {
    pthread_once(&s_init_handler_map_once, init_handler_map);
    return s_handler_map;
}

}  // namespace

MessageHandler find_message_handler(const std::string& full_name) {
    const MessageHandler* handler = handler_map()->seek(full_name);
    return handler == nullptr ? INVALID_MESSAGE_HANDLER : *handler;
}

void register_message_handler_or_die(const std::string& full_name, const MessageHandler& handler) {
    HandlerMap* map = handler_map();
    if (map->seek(full_name) != nullptr) {
        LOG(ERROR) << full_name << " was registered before!";
        exit(1);
    }
    (*map)[full_name] = handler;
}

bool MessageHandler::parse_from_iobuf(google::protobuf::Message* message,
                                      const base::IOBuf& buf) const {
    if (parse == nullptr) {
        LOG(ERROR) << "`parse' is NULL";
        return false;
    }
    // A document tells its own size: one that does not fill the buffer exactly is refused before
    // any of it is read, so a size claimed by its head never outgrows the bytes at hand.
    uint8_t head[FIELD_LONG_HEAD_SIZE];
    if (buf.copy_to(head, sizeof(head)) == sizeof(head)) {
        uint32_t value_size;
        memcpy(&value_size, head + 2, sizeof(value_size));
        if (static_cast<uint64_t>(le32toh(value_size)) + FIELD_LONG_HEAD_SIZE != buf.size()) {
            VELPACK_LOG_FAULT()
                << "velpack document of " << le32toh(value_size) + uint64_t(FIELD_LONG_HEAD_SIZE)
                << " bytes in a buffer of " << buf.size();
            return false;
        }
    }
    base::IOBufAsZeroCopyInputStream input(buf);
    const size_t consumed = parse(message, &input);
    return consumed != 0 && consumed == buf.size();
}

bool MessageHandler::serialize_to_iobuf(const google::protobuf::Message& message,
                                        base::IOBuf* buf, SerializationFormat format) const {
    if (serialize == nullptr) {
        LOG(ERROR) << "`serialize' is NULL";
        return false;
    }
    base::IOBufAsZeroCopyOutputStream output(buf);
    return serialize(message, &output, format);
}

size_t MessageHandler::parse_from_iobuf_prefix(google::protobuf::Message* message,
                                               const base::IOBuf& buf) const {
    if (parse == nullptr) {
        LOG(ERROR) << "`parse' is NULL";
        return 0;
    }
    base::IOBufAsZeroCopyInputStream input(buf);
    return parse(message, &input);
}

size_t MessageHandler::parse_from_array_prefix(google::protobuf::Message* message,
                                               const void* data, int size) const {
    if (parse == nullptr) {
        LOG(ERROR) << "`parse' is NULL";
        return 0;
    }
    google::protobuf::io::ArrayInputStream input(data, size);
    return parse(message, &input);
}

bool MessageHandler::parse_from_array(google::protobuf::Message* message, const void* data,
                                      int size) const {
    const size_t consumed = parse_from_array_prefix(message, data, size);
    return consumed != 0 && consumed == static_cast<size_t>(size);
}

}  // namespace velpack
