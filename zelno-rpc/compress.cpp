#include "zelno-rpc/compress.h"

#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

namespace {

// Filled during the one-time initialisation, read without a lock afterwards. A slot is registered
// when its Compress is set.
CompressHandler s_handler_map[MAX_HANDLER_SIZE] = {};

bool IsInRange(CompressType type) {
    if (static_cast<int>(type) < 0 || static_cast<int>(type) >= MAX_HANDLER_SIZE) {
        LOG(ERROR) << "CompressType=" << static_cast<int>(type) << " is out of range";
        return false;
    }
    return true;
}

}  // namespace

int RegisterCompressHandler(CompressType type, CompressHandler handler) {
    if (handler.Compress == nullptr || handler.Decompress == nullptr) {
        LOG(ERROR) << "Invalid parameter: handler function is NULL";
        return -1;
    }
    if (!IsInRange(type)) {
        return -1;
    }
    CompressHandler& slot = s_handler_map[type];
    if (slot.Compress != nullptr) {
        LOG(ERROR) << "CompressType=" << static_cast<int>(type) << " was registered";
        return -1;
    }
    slot = handler;
    return 0;
}

const CompressHandler* FindCompressHandler(CompressType type) {
    if (!IsInRange(type)) {
        return nullptr;
    }
    const CompressHandler& slot = s_handler_map[type];
    return slot.Compress != nullptr ? &slot : nullptr;
}

const char* CompressTypeToCStr(CompressType type) {
    if (type == COMPRESS_TYPE_NONE) {
        return "none";
    }
    const CompressHandler* handler = FindCompressHandler(type);
    return handler != nullptr ? handler->name : "unknown";
}

void ListCompressHandler(std::vector<CompressHandler>* handlers) {
    handlers->clear();
    for (const CompressHandler& slot : s_handler_map) {
        if (slot.Compress != nullptr) {
            handlers->push_back(slot);
        }
    }
}

bool SerializeAsCompressedData(const google::protobuf::Message& message, base::IOBuf* output,
                               CompressType type) {
    if (type == COMPRESS_TYPE_NONE) {
        // Protobuf treats serializing an incomplete message as a programming error and stops the
        // process; a caller here gets false instead.
        if (!message.IsInitialized()) {
            return false;
        }
        base::IOBufAsZeroCopyOutputStream stream(output);
        return message.SerializeToZeroCopyStream(&stream);
    }
    const CompressHandler* handler = FindCompressHandler(type);
    return handler != nullptr && handler->Compress(message, output);
}

bool ParseFromCompressedData(const base::IOBuf& input, google::protobuf::Message* message,
                             CompressType type) {
    if (type == COMPRESS_TYPE_NONE) {
        return ParsePbFromIOBuf(message, input);
    }
    const CompressHandler* handler = FindCompressHandler(type);
    return handler != nullptr && handler->Decompress(input, message);
}

}  // namespace rpc
}  // namespace zelno
