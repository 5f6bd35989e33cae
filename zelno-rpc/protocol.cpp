#include "zelno-rpc/protocol.h"

#include <limits.h>
#include <strings.h>

#include <atomic>
#include <mutex>

#include <gflags/gflags.h>
#include <google/protobuf/io/coded_stream.h>

#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/serialized_request.h"

namespace zelno {
namespace rpc {

DEFINE_uint64(max_body_size, 64 * 1024 * 1024,
              "Maximum size of a single message body in all protocols");
DEFINE_bool(log_error_text, false,
            "Print Controller.ErrorText() when server is about to respond a failed RPC");
static const bool g_log_error_text_is_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_log_error_text, PassValidate);

namespace {

struct ProtocolEntry {
    ProtocolEntry() : valid(false) {}

    // Set last, with release ordering: a reader that sees it sees the whole record.
    std::atomic<bool> valid;
    Protocol protocol;
    ProtocolProperty property;
};

struct ProtocolMap {
    ProtocolEntry entries[MAX_PROTOCOL_SIZE];
};

// Created on first use and never destroyed, so lookups stay valid during exit.
ProtocolMap* GetProtocolMap() {
    static ProtocolMap* const map = new ProtocolMap;
    return map;
}

std::mutex s_protocol_map_mutex;

bool IsInRange(ProtocolType type) {
    if (static_cast<int>(type) < 0 || static_cast<int>(type) >= MAX_PROTOCOL_SIZE) {
        LOG(ERROR) << "ProtocolType=" << static_cast<int>(type) << " is out of range";
        return false;
    }
    return true;
}

const ProtocolEntry* FindEntry(ProtocolType type) {
    if (!IsInRange(type)) {
        return nullptr;
    }
    const ProtocolEntry& entry = GetProtocolMap()->entries[type];
    return entry.valid.load(std::memory_order_acquire) ? &entry : nullptr;
}

}  // namespace

int RegisterProtocol(ProtocolType type, const Protocol& protocol,
                     const ProtocolProperty* property) {
    if (!IsInRange(type)) {
        return -1;
    }
    if (!protocol.support_client() && !protocol.support_server()) {
        LOG(ERROR) << "ProtocolType=" << static_cast<int>(type)
                   << " neither supports client nor server";
        return -1;
    }
    ProtocolEntry& entry = GetProtocolMap()->entries[type];
    std::lock_guard<std::mutex> guard(s_protocol_map_mutex);
    if (entry.valid.load(std::memory_order_relaxed)) {
        LOG(ERROR) << "ProtocolType=" << static_cast<int>(type) << " was registered";
        return -1;
    }
    entry.protocol = protocol;
    if (property != nullptr) {
        entry.property = *property;
    }
    entry.valid.store(true, std::memory_order_release);
    return 0;
}

const Protocol* FindProtocol(ProtocolType type) {
    const ProtocolEntry* entry = FindEntry(type);
    return entry != nullptr ? &entry->protocol : nullptr;
}

const ProtocolProperty* FindProtocolProperty(ProtocolType type) {
    const ProtocolEntry* entry = FindEntry(type);
    return entry != nullptr ? &entry->property : nullptr;
}

bool IsRawMethodOfProtocol(ProtocolType type, const google::protobuf::MethodDescriptor* method) {
    const ProtocolEntry* entry = FindEntry(type);
    return entry != nullptr && entry->property.is_raw_method != nullptr &&
           entry->property.is_raw_method(method);
}

void ListProtocols(std::vector<Protocol>* protocols) {
    protocols->clear();
    const ProtocolMap* map = GetProtocolMap();
    for (const ProtocolEntry& entry : map->entries) {
        if (entry.valid.load(std::memory_order_acquire)) {
            protocols->push_back(entry.protocol);
        }
    }
}

void ListProtocols(std::vector<std::pair<ProtocolType, Protocol>>* protocols) {
    protocols->clear();
    const ProtocolMap* map = GetProtocolMap();
    for (int type = 0; type < MAX_PROTOCOL_SIZE; ++type) {
        const ProtocolEntry& entry = map->entries[type];
        if (entry.valid.load(std::memory_order_acquire)) {
            protocols->emplace_back(static_cast<ProtocolType>(type), entry.protocol);
        }
    }
}

ProtocolType StringToProtocolType(const base::StringPiece& name, bool print_log_on_unknown) {
    GlobalInitializeOrDie();
    std::vector<std::pair<ProtocolType, Protocol>> protocols;
    ListProtocols(&protocols);
    for (const auto& registered : protocols) {
        const char* registered_name = registered.second.name;
        if (registered_name != nullptr && strlen(registered_name) == name.size() &&
            strncasecmp(registered_name, name.data(), name.size()) == 0) {
            return registered.first;
        }
    }
    if (print_log_on_unknown) {
        std::string supported;
        for (const auto& registered : protocols) {
            supported.push_back(' ');
            supported.append(registered.second.name != nullptr ? registered.second.name : "");
        }
        LOG(ERROR) << "Unknown protocol `" << name << "', supported protocols:" << supported;
    }
    return PROTOCOL_UNKNOWN;
}

const char* ProtocolTypeToString(ProtocolType type) {
    GlobalInitializeOrDie();
    const Protocol* protocol = FindProtocol(type);
    return protocol != nullptr && protocol->name != nullptr ? protocol->name : "unknown";
}

bool support_pack_to_rero(ProtocolType type) {
    switch (type) {
    case PROTOCOL_KOLU_PBRPC:
    case PROTOCOL_ZHEAD_CLIENT:
    case PROTOCOL_ZHEAD:
    case PROTOCOL_ZHEAD_EXT:
        return true;
    default:
        return false;
    }
}

void SerializeRequestDefault(base::IOBuf* request_buf, Controller* controller,
                             const google::protobuf::Message* request) {
    if (request == nullptr) {
        controller->SetFailed(EREQUEST, "`request' is NULL");
        return;
    }
    if (SerializedRequest::IsInstance(*request)) {
        request_buf->append(static_cast<const SerializedRequest*>(request)->serialized_data());
        return;
    }
    if (!request->IsInitialized()) {
        controller->SetFailed(EREQUEST, "Missing required fields in request: %s",
                              request->InitializationErrorString().c_str());
        return;
    }
    if (!SerializeAsCompressedData(*request, request_buf, controller->request_compress_type())) {
        controller->SetFailed(EREQUEST, "Fail to compress request, compress_tpye=%d",
                              static_cast<int>(controller->request_compress_type()));
    }
}

void SerializeRequestDefaultButSkipRawMethod(base::IOBuf* request_buf, Controller* controller,
                                             const google::protobuf::Message* request) {
    if (controller->is_raw_method_mode()) {
        return;
    }
    SerializeRequestDefault(request_buf, controller, request);
}

namespace {

bool ParseFromCodedStream(google::protobuf::Message* message,
                          google::protobuf::io::CodedInputStream* decoder) {
    if (FLAGS_max_body_size > static_cast<uint64_t>(INT_MAX)) {
        decoder->SetTotalBytesLimit(INT_MAX);
    }
    return message->ParseFromCodedStream(decoder) && decoder->ConsumedEntireMessage();
}

}  // namespace

bool ParsePbFromZeroCopyStream(google::protobuf::Message* message,
                               google::protobuf::io::ZeroCopyInputStream* input) {
    google::protobuf::io::CodedInputStream decoder(input);
    return ParseFromCodedStream(message, &decoder);
}

bool ParsePbFromIOBuf(google::protobuf::Message* message, const base::IOBuf& input) {
    base::IOBufAsZeroCopyInputStream stream(input);
    return ParsePbFromZeroCopyStream(message, &stream);
}

bool ParsePbFromArray(google::protobuf::Message* message, const void* data, size_t size) {
    google::protobuf::io::CodedInputStream decoder(static_cast<const uint8_t*>(data),
                                                   static_cast<int>(size));
    return ParseFromCodedStream(message, &decoder);
}

bool ParsePbFromString(google::protobuf::Message* message, const std::string& input) {
    return ParsePbFromArray(message, input.data(), input.size());
}

void LogErrorTextAndDelete::operator()(Controller* controller) const {
    if (controller == nullptr) {
        return;
    }
    if (FLAGS_log_error_text && controller->ErrorCode() != 0) {
        LOG(WARNING) << (controller->ErrorCode() == ECLOSE ? "Close connection to " : "Error to ")
                     << controller->remote_side() << ": " << controller->ErrorText();
    }
    if (_delete_cntl) {
        delete controller;
    }
}

}  // namespace rpc
}  // namespace zelno
