// The compression registry: the process-wide table that maps a CompressType number to the pair of
// functions that serialize a message into compressed bytes and parse it back, and the two entry
// points the protocols call for every compressed body.
//
// The global initialisation registers the built-in handlers ("gzip" 2, "zlib" 3, "snappy" 1)
// once, before any call is made; afterwards the table is only read, from any thread, without a
// lock. Number 0 (COMPRESS_TYPE_NONE) is the plain protobuf encoding, handled by the entry points
// themselves.

#pragma once

#include <vector>

#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "proto/zelno/rpc/options.pb.h"

namespace zelno {
namespace rpc {

struct CompressHandler {
    // Appends the compressed serialization of the message to the buffer; true on success.
    bool (*Compress)(const google::protobuf::Message& message, base::IOBuf* output);
    // Parses the message from the compressed input; true on success.
    bool (*Decompress)(const base::IOBuf& input, google::protobuf::Message* message);
    // Static text naming the compression.
    const char* name;
};

// Slots of the table: valid compress types are 0..1023.
const int MAX_HANDLER_SIZE = 1024;

// Stores `handler` under `type`. 0, or -1 with an ERROR line: "Invalid parameter: handler
// function is NULL" when either function is null, "CompressType=<n> is out of range" for 1024 and
// above, "CompressType=<n> was registered" when the slot is taken (the first handler stays). Not
// thread-safe: call it only while the process is set up (the global initialisation does).
int RegisterCompressHandler(CompressType type, CompressHandler handler);

// The handler of `type`, or null: for an unregistered type silently, for 1024 and above after the
// out-of-range ERROR line.
const CompressHandler* FindCompressHandler(CompressType type);

// "none" for 0, the registered name, or "unknown" (after the out-of-range line for 1024 and
// above).
const char* CompressTypeToCStr(CompressType type);

// Clears *handlers and appends every registered handler in ascending type order.
void ListCompressHandler(std::vector<CompressHandler>* handlers);

// Appends `message` compressed by `type` to *output: type 0 serializes it plainly; a registered
// type runs its Compress. False, with *output untouched, for an unregistered type and (type 0)
// for a message that lacks required fields; otherwise the serializer's result.
bool SerializeAsCompressedData(const google::protobuf::Message& message, base::IOBuf* output,
                               CompressType type);

// Parses `message` from `input` compressed by `type`: type 0 is ParsePbFromIOBuf (bounded by
// max_body_size); a registered type runs its Decompress. False for an unregistered type or a
// failed parse.
bool ParseFromCompressedData(const base::IOBuf& input, google::protobuf::Message* message,
                             CompressType type);

}  // namespace rpc
}  // namespace zelno
