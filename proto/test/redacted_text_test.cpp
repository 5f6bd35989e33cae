#include "proto/redacted_text.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/namespace_config.pb.h"
#include "proto/namespace_manager.pb.h"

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

}  // namespace
