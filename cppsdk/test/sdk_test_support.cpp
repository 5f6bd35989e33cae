#include "cppsdk/test/sdk_test_support.h"

#include <string.h>

#include <algorithm>

#include <curl/curl.h>

#include "cppsdk/include/zcesdk/util/log_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

// The SDK logs at DEBUG by default; the tests keep warnings and worse.
class QuietSdkLog : public ::testing::Environment {
public:
    void SetUp() override { sdk_set_log_level(SDK_LOG_WARN); }
};

const ::testing::Environment* const quiet_sdk_log =
    ::testing::AddGlobalTestEnvironment(new QuietSdkLog());

}  // namespace

std::vector<std::string> header_lines(const HttpRequest& request) {
    std::vector<std::string> lines;
    for (const curl_slist* line = request.header_list(); line != nullptr; line = line->next) {
        lines.push_back(line->data);
    }
    return lines;
}

std::string test_bytes(int64_t size, uint32_t seed) {
    std::string data(static_cast<size_t>(size), '\0');
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (int64_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(&data[i], &state, static_cast<size_t>(std::min<int64_t>(8, size - i)));
    }
    return data;
}

void StoreTest::SetUp() {
    std::string error;
    _store = tovra::testing::ZobsStoreFake::Start({}, &error);
    ASSERT_NE(nullptr, _store) << error;
    _client = make_client(store_options());
}

ClientOptions StoreTest::store_options() const {
    ClientOptions options;
    options.endpoint = "http://" + _store->endpoint();
    options.timeout = 30;
    options.connect_timeout_ms = 2000;
    return options;
}

std::unique_ptr<Client> StoreTest::make_client(const ClientOptions& options) const {
    return std::unique_ptr<Client>(new Client(Credential("test-ak", "test-sk"), options));
}

namespace {

Json::Value parse_reply(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    return root;
}

}  // namespace

std::vector<Json::Value> StoreTest::requests_of(const std::string& op) {
    std::vector<Json::Value> found;
    const Json::Value reply = parse_reply(_store->Requests());
    for (const Json::Value& request : reply["requests"]) {
        if (op.empty() || request["op"].asString() == op) {
            found.push_back(request);
        }
    }
    return found;
}

Json::Value StoreTest::stored_object(const std::string& key) {
    return parse_reply(_store->State())["state"]["buckets"]["bucket"][key];
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
