// SimpleHttpCall::call against Python's own HTTP server on loopback.

#include <errno.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/http_stub.h"
#include "testing/cpp/fake_process.h"
#include "zelno-rpc/errno.h"

namespace tovrafs {
namespace {

TEST(SimpleHttpCallTest, CallsCarryQueriesHeadersAndBodies) {
    tovra::testing::FakeProcess::Options peer_options;
    std::string error;
    std::unique_ptr<tovra::testing::FakeProcess> peer =
        tovra::testing::FakeProcess::Start("http_peer.py", peer_options, &error);
    ASSERT_TRUE(peer != nullptr) << error;
    const std::string base = "http://127.0.0.1:" + std::to_string(peer->port());
    SimpleHttpCall::Options options;
    options.timeout_ms = 3000;
    options.max_retry = 0;

    options.uri = base + "/hello";
    std::string body;
    base::Status st = SimpleHttpCall().init(options).call(zelno::rpc::HTTP_METHOD_GET, "", &body);
    ASSERT_TRUE(st.ok()) << st.error_str();
    EXPECT_EQ("hello", body);

    options.uri = base + "/echo";
    st = SimpleHttpCall()
             .init(options)
             .set_header("Content-Type", "text/x-test")
             .call(zelno::rpc::HTTP_METHOD_POST, "round trip", &body);
    ASSERT_TRUE(st.ok()) << st.error_str();
    EXPECT_EQ("round trip", body);

    // The query goes onto the URI: the peer knows no such path.
    options.uri = base + "/hello";
    st = SimpleHttpCall().init(options).set_query("a", "1").call(zelno::rpc::HTTP_METHOD_GET, "",
                                                                  &body);
    EXPECT_EQ(404, st.error_code());
    EXPECT_EQ("Http call error", st.error_str());

    options.uri = "http://bad host/x";
    st = SimpleHttpCall().init(options).call(zelno::rpc::HTTP_METHOD_GET, "", &body);
    EXPECT_EQ(EINVAL, st.error_code());
    EXPECT_EQ("Fail to init channel", st.error_str());
}

}  // namespace
}  // namespace tovrafs
