#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/server_id.h"
#include "zelno-rpc/test/server_test_support.h"

namespace zelno {
namespace rpc {
namespace {

TEST(ServerIdMapperTest, CountsReferencesPerSocket) {
    ServerId2SocketIdMapper mapper;
    EXPECT_TRUE(mapper.AddServer(ServerId(5, "a")));
    EXPECT_FALSE(mapper.AddServer(ServerId(5, "b")));
    EXPECT_FALSE(mapper.RemoveServer(ServerId(5, "a")));
    EXPECT_TRUE(mapper.RemoveServer(ServerId(5, "b")));
    std::vector<SocketId> ids;
    mapper.ExportSocketIds(&ids);
    EXPECT_TRUE(ids.empty());
    r4test::LogCapture log;
    EXPECT_FALSE(mapper.RemoveServer(ServerId(9)));
    EXPECT_TRUE(log.Contains("Unexist SocketId=9"));
}

TEST(ServerIdMapperTest, BatchesReportEachSocketOncePerDirection) {
    ServerId2SocketIdMapper mapper;
    const std::vector<ServerId> servers = {ServerId(5, "a"), ServerId(5, "b"), ServerId(6)};
    EXPECT_EQ((std::vector<SocketId>{5, 6}), mapper.AddServers(servers));
    EXPECT_EQ((std::vector<SocketId>{5, 6}), mapper.RemoveServers(servers));
}

TEST(ServerIdMapperTest, VerboseTextOfAGoneSocket) {
    std::ostringstream os;
    PrintVerbose(os, ServerId(42));
    EXPECT_EQ("{ServerId id=42 error=-1}", os.str());
    std::ostringstream tagged;
    PrintVerbose(tagged, ServerId(42, "t"));
    EXPECT_EQ("{ServerId id=42 error=-1 tag=t}", tagged.str());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
