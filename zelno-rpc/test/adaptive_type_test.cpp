// Connection and protocol types given as names or numbers.

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/adaptive_connection_type.h"
#include "zelno-rpc/adaptive_protocol_type.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {
namespace {

TEST(ConnectionTypeTest, NamesAreExactIgnoringCase) {
    struct Case {
        const char* name;
        ConnectionType type;
    } cases[] = {
        {"SINGLE", CONNECTION_TYPE_SINGLE}, {"Pooled", CONNECTION_TYPE_POOLED},
        {"short", CONNECTION_TYPE_SHORT},   {" single", CONNECTION_TYPE_UNKNOWN},
        {"singles", CONNECTION_TYPE_UNKNOWN}, {"", CONNECTION_TYPE_UNKNOWN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.type, StringToConnectionType(c.name, false)) << c.name;
    }
    EXPECT_STREQ("single", ConnectionTypeToString(CONNECTION_TYPE_SINGLE));
    EXPECT_STREQ("pooled", ConnectionTypeToString(CONNECTION_TYPE_POOLED));
    EXPECT_STREQ("short", ConnectionTypeToString(CONNECTION_TYPE_SHORT));
    EXPECT_STREQ("unknown", ConnectionTypeToString(static_cast<ConnectionType>(3)));
}

TEST(ConnectionTypeTest, AdaptiveTypeRemembersABadName) {
    AdaptiveConnectionType type;
    {
        base::LogCapture log;
        type = "";
        EXPECT_EQ(CONNECTION_TYPE_UNKNOWN, type);
        EXPECT_FALSE(type.has_error());
        EXPECT_EQ("", log.text());
    }
    base::LogCapture log;
    type = "long";
    EXPECT_EQ(CONNECTION_TYPE_UNKNOWN, type);
    EXPECT_TRUE(type.has_error());
    EXPECT_TRUE(log.contains("Unknown connection_type `long', supported types: single pooled short"));
    type = "pooled";
    EXPECT_EQ(CONNECTION_TYPE_POOLED, type);
    EXPECT_FALSE(type.has_error());
    EXPECT_STREQ("pooled", type.name());
}

TEST(ProtocolTypeTest, DisplayNameIsTheGivenOrTheRegisteredOne) {
    GlobalInitializeOrDie();
    Protocol protocol = {};
    protocol.process_request = [](InputMessageBase*) {};
    protocol.name = "test_proto";
    ASSERT_EQ(0, RegisterProtocol(PROTOCOL_RESERVED_15, protocol));

    AdaptiveProtocolType type;
    EXPECT_EQ(PROTOCOL_ZELNO_STD, type);
    type = PROTOCOL_RESERVED_15;
    EXPECT_STREQ("test_proto", type.name());
    type = "TEST_PROTO";
    EXPECT_EQ(PROTOCOL_RESERVED_15, type);
    EXPECT_STREQ("TEST_PROTO", type.name());
    type.set_param("method");
    EXPECT_EQ("method", type.param());
    type = PROTOCOL_ZHEAD_CLIENT;
    EXPECT_STREQ("unknown", type.name());
    EXPECT_EQ("", type.param());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
