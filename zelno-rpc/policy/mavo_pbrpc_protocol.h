// The mavo protocol (mavo_pbrpc, protocol 4): a 24-byte header ("MAVO", the meta size as 32-bit,
// the data size and the message size as 64-bit, all little-endian, message = meta + data), one
// MavoRpcMeta for requests and responses alike, then the body: the serialized (and perhaps
// compressed) message and nothing else. A method is addressed by its full name; the call by the
// meta's sequence_id. No attachments, no authentication, no tunnelling.
//
// Every function is thread-safe and keeps no state between frames.

#pragma once

#include <stdint.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "proto/zelno/rpc/options.pb.h"
#include "proto/zelno/rpc/policy/mavo_pbrpc_meta.pb.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

class Authenticator;
class Controller;
class InputMessageBase;
class Socket;
class SocketMessage;

namespace policy {

// Bytes of the frame header.
const size_t MAVO_HEADER_SIZE = 24;

// Cuts one frame from the front of `source`: PARSE_OK with a MostCommonMessage; NOT_ENOUGH_DATA
// for a prefix; TRY_OTHERS for another magic or sizes that do not add up (nothing consumed);
// TOO_BIG_DATA for a data size above max_body_size (nothing consumed). `socket` (may be null)
// only names the peer in logs.
ParseResult ParseMavoMessage(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);

// Appends the 24-byte header and `meta` to `out`; the caller appends `payload_size` bytes.
void SerializeMavoHeaderAndMeta(base::IOBuf* out, const MavoRpcMeta& meta, int payload_size);

// pack_request: appends one request frame to `req_buf` (a request attachment is left out with a
// WARNING); failures go on `cntl`.
void PackMavoRequest(base::IOBuf* req_buf, SocketMessage** user_message, uint64_t correlation_id,
                     const google::protobuf::MethodDescriptor* method, Controller* cntl,
                     const base::IOBuf& req_body, const Authenticator* auth);

// process_response: owns `message`; finds the call by sequence_id and ends the try.
void ProcessMavoResponse(InputMessageBase* message);

// process_request: owns `message` (its arg() is the Server); answers with a frame that carries
// the result or the error. A meta that does not parse fails the connection with EREQUEST.
void ProcessMavoRequest(InputMessageBase* message);

// verify: mavo carries no credential, so a server with an authenticator refuses every mavo
// connection.
bool VerifyMavoRequest(const InputMessageBase* message);

// The compress numbers of mavo against the framework's (they differ); what either side cannot
// express becomes none, after an ERROR line.
CompressType Mavo2CompressType(MavoCompressType type);
MavoCompressType CompressType2Mavo(CompressType type);

// The registration record of mavo_pbrpc.
Protocol MavoPbrpcProtocol();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
