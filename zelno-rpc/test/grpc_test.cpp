// gRPC statuses, grpc-timeout and the percent-encoding of grpc-message.

#include "zelno-rpc/grpc.h"

#include <gtest/gtest.h>

#include "zelno-rpc/errno.h"

namespace zelno {
namespace rpc {
namespace {

TEST(GrpcTest, StatusesMapToErrorCodesBothWays) {
    EXPECT_EQ(GRPC_UNAVAILABLE, ErrorCodeToGrpcStatus(ELOGOFF));
    EXPECT_EQ(EINTERNAL, GrpcStatusToErrorCode(GRPC_UNAVAILABLE));
    // Not inverse of each other.
    EXPECT_EQ(GRPC_INTERNAL, ErrorCodeToGrpcStatus(EEXIST));
    EXPECT_EQ(EEXIST, GrpcStatusToErrorCode(GRPC_ALREADYEXISTS));

    struct Sent {
        int error_code;
        GrpcStatus status;
    } sent[] = {
        {0, GRPC_OK},          {EPERM, GRPC_PERMISSIONDENIED}, {EINVAL, GRPC_INVALIDARGUMENT},
        {ECANCELED, GRPC_CANCELED}, {ENOSERVICE, GRPC_UNIMPLEMENTED},
        {ENOMETHOD, GRPC_UNIMPLEMENTED}, {EREQUEST, GRPC_INVALIDARGUMENT},
        {EAUTH, GRPC_UNAUTHENTICATED}, {ERPCTIMEDOUT, GRPC_DEADLINEEXCEEDED},
        {ELIMIT, GRPC_RESOURCEEXHAUSTED}, {ENOENT, GRPC_INTERNAL}, {-1, GRPC_INTERNAL},
    };
    for (const Sent& s : sent) {
        EXPECT_EQ(s.status, ErrorCodeToGrpcStatus(s.error_code)) << s.error_code;
    }
    struct Received {
        int status;
        const char* name;
        int error_code;
    } received[] = {
        {0, "GRPC_OK", 0},
        {1, "GRPC_CANCELED", ECANCELED},
        {3, "GRPC_INVALIDARGUMENT", EINVAL},
        {4, "GRPC_DEADLINEEXCEEDED", ERPCTIMEDOUT},
        {7, "GRPC_PERMISSIONDENIED", EPERM},
        {8, "GRPC_RESOURCEEXHAUSTED", ELIMIT},
        {12, "GRPC_UNIMPLEMENTED", ENOMETHOD},
        {14, "GRPC_UNAVAILABLE", EINTERNAL},
        {16, "GRPC_UNAUTHENTICATED", EAUTH},
        {17, "GRPC_MAX", EINTERNAL},
        {42, "Unknown-GrpcStatus", EINTERNAL},
        {-3, "Unknown-GrpcStatus", EINTERNAL},
    };
    for (const Received& r : received) {
        const GrpcStatus status = static_cast<GrpcStatus>(r.status);
        EXPECT_STREQ(r.name, GrpcStatusToString(status)) << r.status;
        EXPECT_EQ(r.error_code, GrpcStatusToErrorCode(status)) << r.status;
    }
}

TEST(GrpcTest, TimeoutsInMicroseconds) {
    struct Case {
        const char* text;
        int64_t us;
    } cases[] = {
        {"1S", 1000000},
        {"2H", 7200000000LL},
        {"3M", 180000000},
        {"250m", 250000},
        {"7u", 7},
        {"1499n", 1},
        {"1500n", 2},
        {"1n", 1},
        {"0n", 1},
        {"99999999H", 99999999LL * 3600000000LL},
        {" 5S", 5000000},
        {"S", 0},
        // Malformed.
        {"", -1},
        {"10", -1},
        {"5s", -1},
        {"5SS", -1},
        {"5S ", -1},
        {"-5S", -1},
        {"+5S", -1},
        {"123456789S", -1},
        {"99999999999999999999H", -1},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(c.us, ConvertGrpcTimeoutToUS(&text)) << '`' << c.text << '\'';
    }
    EXPECT_EQ(-1, ConvertGrpcTimeoutToUS(nullptr));
    const std::string with_nul("5\0S", 3);
    EXPECT_EQ(-1, ConvertGrpcTimeoutToUS(&with_nul));
}

TEST(GrpcTest, PercentEncodingOfMessages) {
    struct Case {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"a b", "a%20b"},
        {"Az-._~", "Az-._~"},
        {"/1", "%2f%31"},
        {"", ""},
        {std::string("\0\xff", 2), "%00%ff"},
    };
    for (const Case& c : cases) {
        std::string encoded = "stale";
        PercentEncode(c.text, &encoded);
        EXPECT_EQ(c.encoded, encoded);
        std::string decoded = "stale";
        PercentDecode(encoded, &decoded);
        EXPECT_EQ(c.text, decoded);
    }
    struct Decoded {
        const char* text;
        std::string decoded;
    } decodes[] = {
        {"%4", "%4"},
        {"%", "%"},
        {"%zz", "%zz"},       // an invalid escape stays as written
        {"%4g%41", "%4gA"},
        {"%E2%82%ac", "\xe2\x82\xac"},
        {"100%", "100%"},
        {"a+b", "a+b"},
    };
    for (const Decoded& d : decodes) {
        std::string decoded;
        PercentDecode(d.text, &decoded);
        EXPECT_EQ(d.decoded, decoded) << d.text;
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
