#include "zelno-rpc/grpc.h"

#include <ctype.h>
#include <errno.h>

#include "base/strings/percent_encoding.h"
#include "zelno-rpc/errno.h"

namespace zelno {
namespace rpc {

namespace {

struct GrpcStatusInfo {
    const char* name;
    int error_code;
};

const GrpcStatusInfo s_grpc_statuses[] = {
    {"GRPC_OK", 0},
    {"GRPC_CANCELED", ECANCELED},
    {"GRPC_UNKNOWN", EINTERNAL},
    {"GRPC_INVALIDARGUMENT", EINVAL},
    {"GRPC_DEADLINEEXCEEDED", ERPCTIMEDOUT},
    {"GRPC_NOTFOUND", EINTERNAL},
    {"GRPC_ALREADYEXISTS", EEXIST},
    {"GRPC_PERMISSIONDENIED", EPERM},
    {"GRPC_RESOURCEEXHAUSTED", ELIMIT},
    {"GRPC_FAILEDPRECONDITION", EINTERNAL},
    {"GRPC_ABORTED", EINTERNAL},
    {"GRPC_OUTOFRANGE", EINTERNAL},
    {"GRPC_UNIMPLEMENTED", ENOMETHOD},
    {"GRPC_INTERNAL", EINTERNAL},
    {"GRPC_UNAVAILABLE", EINTERNAL},
    {"GRPC_DATALOSS", EINTERNAL},
    {"GRPC_UNAUTHENTICATED", EAUTH},
    {"GRPC_MAX", EINTERNAL},
};

const GrpcStatusInfo* FindGrpcStatus(GrpcStatus s) {
    const unsigned value = static_cast<unsigned>(s);
    return value < sizeof(s_grpc_statuses) / sizeof(s_grpc_statuses[0]) ? &s_grpc_statuses[value]
                                                                         : nullptr;
}

// The gRPC protocol allows at most 8 digits, which keeps every unit far from overflowing.
const int MAX_GRPC_TIMEOUT_DIGITS = 8;

}  // namespace

const char* GrpcStatusToString(GrpcStatus s) {
    const GrpcStatusInfo* info = FindGrpcStatus(s);
    return info ? info->name : "Unknown-GrpcStatus";
}

int GrpcStatusToErrorCode(GrpcStatus s) {
    const GrpcStatusInfo* info = FindGrpcStatus(s);
    return info ? info->error_code : EINTERNAL;
}

GrpcStatus ErrorCodeToGrpcStatus(int error_code) {
    switch (error_code) {
    case 0:
        return GRPC_OK;
    case EPERM:
        return GRPC_PERMISSIONDENIED;
    case EINVAL:
    case EREQUEST:
        return GRPC_INVALIDARGUMENT;
    case ECANCELED:
        return GRPC_CANCELED;
    case ENOSERVICE:
    case ENOMETHOD:
        return GRPC_UNIMPLEMENTED;
    case EAUTH:
        return GRPC_UNAUTHENTICATED;
    case ERPCTIMEDOUT:
        return GRPC_DEADLINEEXCEEDED;
    case ELOGOFF:
        return GRPC_UNAVAILABLE;
    case ELIMIT:
        return GRPC_RESOURCEEXHAUSTED;
    default:
        return GRPC_INTERNAL;
    }
}

int64_t ConvertGrpcTimeoutToUS(const std::string* grpc_timeout) {
    if (grpc_timeout == nullptr || grpc_timeout->empty()) {
        return -1;
    }
    const char* p = grpc_timeout->data();
    const char* const end = p + grpc_timeout->size();
    while (p < end && isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    int64_t value = 0;
    for (int digits = 0; p < end && isdigit(static_cast<unsigned char>(*p)); ++p) {
        if (++digits > MAX_GRPC_TIMEOUT_DIGITS) {
            return -1;
        }
        value = value * 10 + (*p - '0');
    }
    if (end - p != 1) {
        return -1;
    }
    switch (*p) {
    case 'H':
        return value * 3600000000LL;
    case 'M':
        return value * 60000000LL;
    case 'S':
        return value * 1000000LL;
    case 'm':
        return value * 1000LL;
    case 'u':
        return value;
    case 'n': {
        const int64_t us = (value + 500) / 1000;
        return us == 0 ? 1 : us;
    }
    default:
        return -1;
    }
}

void PercentEncode(const std::string& in, std::string* out) {
    static const char hex_digits[] = "0123456789abcdef";
    std::string encoded;
    encoded.reserve(in.size());
    for (char c : in) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            encoded.push_back(c);
        } else {
            const unsigned char byte = static_cast<unsigned char>(c);
            encoded.push_back('%');
            encoded.push_back(hex_digits[byte >> 4]);
            encoded.push_back(hex_digits[byte & 0xf]);
        }
    }
    out->swap(encoded);
}

void PercentDecode(const std::string& in, std::string* out) { *out = base::PercentDecode(in); }

}  // namespace rpc
}  // namespace zelno
