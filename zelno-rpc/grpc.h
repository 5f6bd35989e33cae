// gRPC over HTTP/2: the status codes and their mapping to and from the framework's error codes,
// the "grpc-timeout" header and the percent-encoding of "grpc-message".

#pragma once

#include <stdint.h>

#include <string>

namespace zelno {
namespace rpc {

// Every integer a "grpc-status" header may carry is a value of the type, known or not.
enum GrpcStatus : int {
    GRPC_OK = 0,
    GRPC_CANCELED = 1,
    GRPC_UNKNOWN = 2,
    GRPC_INVALIDARGUMENT = 3,
    GRPC_DEADLINEEXCEEDED = 4,
    GRPC_NOTFOUND = 5,
    GRPC_ALREADYEXISTS = 6,
    GRPC_PERMISSIONDENIED = 7,
    GRPC_RESOURCEEXHAUSTED = 8,
    GRPC_FAILEDPRECONDITION = 9,
    GRPC_ABORTED = 10,
    GRPC_OUTOFRANGE = 11,
    GRPC_UNIMPLEMENTED = 12,
    GRPC_INTERNAL = 13,
    GRPC_UNAVAILABLE = 14,
    GRPC_DATALOSS = 15,
    GRPC_UNAUTHENTICATED = 16,
    GRPC_MAX = 17,
};

// The enumerator's name ("GRPC_OK", ...), "Unknown-GrpcStatus" for other values. A static text.
const char* GrpcStatusToString(GrpcStatus s);

// The framework error code a client reports for a received status (0 for GRPC_OK; EINTERNAL for
// statuses without a closer code and for unknown values).
int GrpcStatusToErrorCode(GrpcStatus s);

// The status a server sends for a framework error code (GRPC_INTERNAL for codes without a closer
// status). Not the inverse of GrpcStatusToErrorCode.
GrpcStatus ErrorCodeToGrpcStatus(int error_code);

// The "grpc-timeout" value `grpc_timeout` (a number of at most 8 decimal digits and one unit
// letter: H, M, S, m, u or n) in microseconds; nanoseconds round to the nearest microsecond but
// never to 0. -1 when the header is absent (null), empty or malformed: a sign, more than 8 digits,
// no unit, another unit or anything after it.
int64_t ConvertGrpcTimeoutToUS(const std::string* grpc_timeout);

// Replaces *out with `in` where every byte but the ASCII letters and "-", "." "_", "~" is written
// as "%" and two lower-case hexadecimal digits.
void PercentEncode(const std::string& in, std::string* out);

// Replaces *out with `in` where every "%" followed by two hexadecimal digits (either case) is
// the byte they spell. A "%" without two hexadecimal digits after it stays as written.
void PercentDecode(const std::string& in, std::string* out);

}  // namespace rpc
}  // namespace zelno
