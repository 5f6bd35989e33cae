// The /channels page over the process-wide channel map: filters by id expression and mesh mode,
// escaping of ids, and refusal of bad or overlong expressions.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "zelno-rpc/builtin/channels_service.h"
#include "zelno-rpc/channel_base.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"

namespace zelno {
namespace rpc {
namespace {

class FakeChannel : public MeshChannelBase {
public:
    explicit FakeChannel(zelno::rpc::MeshState state) : _state(state) {}
    void CallMethod(const google::protobuf::MethodDescriptor*, google::protobuf::RpcController*,
                    const google::protobuf::Message*, google::protobuf::Message*,
                    google::protobuf::Closure*) override {}
    int Weight() override { return 1; }
    int CheckHealth() override { return 0; }
    zelno::rpc::MeshState MeshState() override { return _state; }
    void Describe(std::ostream& os, const DescribeOptions&) const override {
        os << "FakeChannel{state=" << static_cast<int>(_state) << "}";
    }

private:
    zelno::rpc::MeshState _state;
};

// The page's body for a query, and whether it answered JSON.
std::string Page(const std::string& query, bool* is_json) {
    ChannelsService page;
    Controller cntl;
    cntl.http_request().uri().set_path("/channels");
    for (size_t start = 0; start < query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equal = pair.find('=');
        cntl.http_request().uri().SetQuery(pair.substr(0, equal), pair.substr(equal + 1));
        start = end + 1;
    }
    page.default_method(&cntl, nullptr, nullptr, nullptr);
    *is_json = cntl.http_response().content_type() == "application/json";
    return cntl.response_attachment().to_string();
}

// The ids listed by a JSON answer, in the answer's order.
std::vector<std::string> Ids(const std::string& body) {
    rapidjson::Document document;
    document.Parse(body.c_str());
    std::vector<std::string> ids;
    if (!document.IsObject() || !document.HasMember("channels")) return {"<not json>"};
    for (const auto& channel : document["channels"].GetArray()) {
        ids.push_back(channel["id"].GetString());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(ChannelsPageTest, FiltersEscapesAndRefuses) {
    bool is_json = false;
    EXPECT_EQ("{\"channels\": []}", Page("", &is_json));
    EXPECT_TRUE(is_json);

    FakeChannel echo(MESH_STATE_OFF);
    FakeChannel mesh(MESH_STATE_MESH);
    FakeChannel quoted(MESH_STATE_OFF);
    ExposeChannel("echo_service", &echo);
    ExposeChannel("echo_again", &echo);  // the first id stays
    ExposeChannel("mesh_service", &mesh);
    ExposeChannel("odd\"id\n", &quoted);

    const struct {
        const char* query;
        std::vector<std::string> ids;
    } cases[] = {
        {"", {"echo_service", "mesh_service", "odd\"id\n"}},
        {"channel=ECHO", {"echo_service"}},
        {"channel_type=MESH", {"mesh_service"}},
        {"channel_type=none", {"echo_service", "odd\"id\n"}},
        {"channel=service&channel_type=all", {"echo_service", "mesh_service"}},
    };
    for (const auto& c : cases) {
        const std::string body = Page(c.query, &is_json);
        EXPECT_TRUE(is_json) << c.query;
        EXPECT_EQ(c.ids, Ids(body)) << c.query << ": " << body;
    }

    const std::string invalid = Page("channel=[", &is_json);
    EXPECT_FALSE(is_json);
    EXPECT_EQ(0u, invalid.find("Channel id regex is invalid:[ reason:")) << invalid;
    const std::string overlong = Page("channel=" + std::string(1000, 'a'), &is_json);
    EXPECT_FALSE(is_json);
    EXPECT_EQ(0u, overlong.find("Channel id regex is invalid")) << overlong;

    HideChannel(&echo);
    HideChannel(&mesh);
    HideChannel(&quoted);
    HideChannel(&quoted);  // not in the map: ignored
    EXPECT_EQ("{\"channels\": []}", Page("", &is_json));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
