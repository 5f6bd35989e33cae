#include "proto/redacted_text.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/namespace_config.pb.h"
#include "proto/namespace_manager.pb.h"
#include "proto/test/captured_log.h"

namespace {

TEST(RedactedTextTest, HidesSecretsAtAnyDepth) {
    tovrafs::QueryNamespaceResponse response;
    response.mutable_status()->set_errcode(0);
    auto* config = response.mutable_config();
    config->set_nsid(5);
    config->set_status(tovrafs::NAMESPACE_STATUS_IN_SERVICE);
    auto* zobs = config->mutable_zobs_config();
    zobs->set_bucket_name("bucket");
    zobs->set_access_key_id("AKID");
    zobs->set_access_key_secret("very-secret");
    zobs->set_sts_token("token-secret");

    const std::string text = tovrafs::redacted_short_text(response);
    EXPECT_EQ("status { errcode: 0 } config { nsid: 5 status: NAMESPACE_STATUS_IN_SERVICE "
              "zobs_config { bucket_name: \"bucket\" access_key_id: \"AKID\" access_key_secret: "
              "\"<redacted>\" sts_token: \"<redacted>\" } }",
              text);
}

TEST(RedactedTextTest, MatchesTheShortTextFormOtherwise) {
    tovrafs::UpdateNamespaceRequest request;
    request.mutable_req_id()->mutable_node()->set_ip(1);
    request.mutable_req_id()->mutable_node()->set_port(2);
    request.mutable_req_id()->set_log_id(3);
    request.set_name("ns");
    request.add_endpoints("e1");
    request.add_endpoints("e2");
    request.set_access_key_secret("");
    EXPECT_EQ(request.ShortDebugString(), tovrafs::redacted_short_text(request));

    request.set_sts_token("s");
    request.set_access_key_secret("k");
    const std::string text = tovrafs::redacted_short_text(request);
    EXPECT_EQ(std::string::npos, text.find("\"s\"")) << text;
    EXPECT_EQ(std::string::npos, text.find("\"k\"")) << text;
    EXPECT_NE(std::string::npos, text.find("name: \"ns\"")) << text;
}

TEST(RedactedTextTest, WorksFromManyThreads) {
    tovrafs::UpdateNamespaceLog log;
    log.set_name("ns");
    log.set_access_key_secret("hidden");
    std::vector<std::thread> threads;
    std::vector<std::string> texts(8);
    for (size_t i = 0; i < texts.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 100; ++n) {
                texts[i] = tovrafs::redacted_short_text(log);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const std::string& text : texts) {
        EXPECT_EQ("name: \"ns\" access_key_secret: \"<redacted>\"", text);
    }
}

// Every way a statement can reach a message: first on the log stream, after other values (the
// stream is then a plain std::ostream), and from code whose own namespace declares other stream
// operators.
TEST(RedactedTextTest, LoggedMessagesAreRedacted) {
    tovrafs::UpdateNamespaceRequest request;
    request.set_name("ns");
    request.set_access_key_secret("the-key");
    request.set_sts_token("the-token");
    const std::string redacted = tovrafs::redacted_short_text(request);

    proto_test::CapturedLog log;
    LOG(INFO) << request;
    LOG(WARNING) << "request " << 7 << ": " << request << " (end)";
    std::ostringstream plain;
    plain << request;
    const std::vector<proto_test::CapturedLog::Line> lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(redacted, lines[0].text);
    EXPECT_EQ("request 7: " + redacted + " (end)", lines[1].text);
    EXPECT_EQ(redacted, plain.str());
    for (const std::string& text : {lines[0].text, lines[1].text, plain.str()}) {
        EXPECT_EQ(std::string::npos, text.find("the-")) << text;
    }
}

}  // namespace

namespace tovrafs {
namespace {

struct Unrelated {};
std::ostream& operator<<(std::ostream& os, const Unrelated&) { return os << "unrelated"; }

TEST(RedactedTextTest, FoundBesideOtherOperatorsOfTheCallersNamespace) {
    ZobsConfig config;
    config.set_access_key_secret("key-secret");
    proto_test::CapturedLog log;
    LOG(ERROR) << Unrelated() << " " << config;
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("unrelated access_key_secret: \"<redacted>\"", log.lines()[0].text);
}

}  // namespace
}  // namespace tovrafs
