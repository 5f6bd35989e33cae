// How the client repeats failed requests, switches to the backup endpoint, signs, cancels and
// resolves "zns://" endpoints, against the fake store and its scripted faults.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "cppsdk/include/zcesdk/http/http_client.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/naming_service/zns_resolver.h"
#include "cppsdk/src/zobs/client_impl.h"
#include "cppsdk/test/sdk_test_support.h"

namespace zelno {
namespace zobs {
namespace cppsdk {
namespace {

using tovra::testing::ZobsFault;

ZobsFault fault(const std::string& op, const std::string& action, int status = 503,
                const std::string& code = "ServiceUnavailable", int times = 1) {
    ZobsFault fault;
    fault.op = op;
    fault.action = action;
    fault.status = status;
    fault.code = code;
    fault.times = times;
    return fault;
}

// A loopback port that refuses connections: bound, never listening, held for the test's life.
class RefusingPort {
public:
    RefusingPort() : _fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
    }
    ~RefusingPort() { close(_fd); }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(_port); }

private:
    int _fd;
    int _port;
};

class ClientRetryTest : public StoreTest {
protected:
    int put(Client* client, const std::string& key, const std::string& data) {
        PutObjectRequest request("bucket", key, data);
        PutObjectResponse response;
        return client->put_object(request, &response);
    }
    int append(const std::string& key, const std::string& data, int64_t offset) {
        AppendObjectRequest request("bucket", key, nullptr);
        request.set_data(data);
        request.set_offset(offset);
        AppendObjectResponse response;
        return _client->append_object(request, &response);
    }
    std::string get(const std::string& key) {
        std::string content;
        return _client->get_object("bucket", key, &content) == 0 ? content : "<failed>";
    }
};

TEST_F(ClientRetryTest, ServerErrorsAndDroppedConnectionsAreRepeatedWithTheSameRequestId) {
    ASSERT_EQ(0, put(_client.get(), "key", "content"));
    struct Case {
        std::string op;
        std::string action;
        int status;
    } cases[] = {
        {"get_object", "error", 500}, {"get_object", "error", 502}, {"get_object", "reset", 0},
        {"put_object", "error", 503}, {"put_object", "reset", 0},
        {"put_object", "error_after_apply", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.action + " " + std::to_string(c.status));
        ASSERT_TRUE(_store->ClearRequests());
        ASSERT_TRUE(_store->AddFault(fault(c.op, c.action, c.status, "InternalError")));
        if (c.op == "get_object") {
            EXPECT_EQ("content", get("key"));
        } else {
            EXPECT_EQ(0, put(_client.get(), "key", "content"));
        }
        std::vector<Json::Value> seen = requests_of(c.op);
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ(seen[0]["headers"]["x-zce-request-id"], seen[1]["headers"]["x-zce-request-id"]);
    }
}

TEST_F(ClientRetryTest, FinalAnswersAndSpentTriesEndTheSend) {
    ASSERT_EQ(0, put(_client.get(), "key", "content"));
    struct Case {
        int status;
        int times;
        int expected_tries;
    } cases[] = {{404, 1, 1}, {403, 1, 1}, {409, 1, 1}, {501, 1, 1}, {500, -1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(_store->ClearFaults());
        ASSERT_TRUE(_store->ClearRequests());
        ASSERT_TRUE(_store->AddFault(fault("get_object", "error", c.status, "Injected", c.times)));
        std::string content;
        GetObjectRequest request("bucket", "key");
        GetObjectResponse response(&content);
        EXPECT_EQ(c.status, _client->get_object(request, &response));
        EXPECT_EQ(c.status, response.status_code());
        EXPECT_EQ("Injected", response.error().code());
        EXPECT_EQ(c.expected_tries, count_requests("get_object"));
    }
}

TEST_F(ClientRetryTest, NonIdempotentRequestsAreRepeatedOnlyWhenTheStoreProvesTheyDidNotApply) {
    // Applied, then answered 500: a repeat would append the bytes twice.
    ASSERT_TRUE(_store->AddFault(fault("append_object", "error_after_apply", 500)));
    EXPECT_EQ(500, append("log", "first", 0));
    EXPECT_EQ(1, count_requests("append_object"));
    EXPECT_EQ("first", get("log"));

    // Turned away with 503: repeated, and applied once.
    ASSERT_TRUE(_store->AddFault(fault("append_object", "error", 503)));
    EXPECT_EQ(0, append("log", "second", 5));
    EXPECT_EQ(3, count_requests("append_object"));
    EXPECT_EQ("firstsecond", get("log"));

    // Dropped without an answer: it may have applied, so it is not repeated.
    ASSERT_TRUE(_store->AddFault(fault("append_object", "reset", 0)));
    EXPECT_EQ(RET_CLIENT_ERROR, append("log", "third", 11));
    EXPECT_EQ(4, count_requests("append_object"));

    // A completion that applied before the connection dropped is not sent again.
    InitMultiUploadRequest init("bucket", "big");
    InitMultiUploadResponse started;
    ASSERT_EQ(0, _client->init_multipart_upload(init, &started));
    UploadPartRequest part("bucket", "big", nullptr, 1, started.upload_id());
    part.set_data("only part");
    UploadPartResponse uploaded;
    ASSERT_EQ(0, _client->upload_part(part, &uploaded));
    CompleteMultipartUploadRequest complete("bucket", "big", started.upload_id());
    complete.add_part(1, uploaded.etag());
    ASSERT_TRUE(_store->AddFault(fault("complete_multipart", "reset_after_apply", 0)));
    CompleteMultipartUploadResponse completed;
    EXPECT_EQ(RET_CLIENT_ERROR, _client->complete_multipart_upload(complete, &completed));
    EXPECT_EQ(1, count_requests("complete_multipart"));
    EXPECT_EQ("only part", get("big"));
}

TEST_F(ClientRetryTest, CopiesAreRepeatedOnlyForInternalErrors) {
    ASSERT_EQ(0, put(_client.get(), "source", "content"));
    ASSERT_TRUE(_store->AddFault(fault("copy_object", "copy_error_body", 200, "InternalError")));
    CopyObjectRequest copy("bucket", "copy", "bucket", "source");
    CopyObjectResponse copied;
    EXPECT_EQ(0, _client->copy_object(copy, &copied));
    EXPECT_EQ(2, count_requests("copy_object"));
    EXPECT_EQ("content", get("copy"));

    ASSERT_TRUE(_store->AddFault(fault("copy_object", "error", 503)));
    CopyObjectResponse refused;
    EXPECT_EQ(503, _client->copy_object(copy, &refused));
    EXPECT_EQ(3, count_requests("copy_object"));
    EXPECT_EQ(RET_KEY_NOT_EXIST,
              _client->copy_object("bucket", "missing", "bucket", "copy", "", nullptr));
}

TEST_F(ClientRetryTest, BackupEndpointTakesOverWhenTheMainOneRefusesConnections) {
    RefusingPort refusing;
    ClientOptions options = store_options();
    options.endpoint = refusing.endpoint();
    options.backup_endpoint = "http://" + _store->endpoint();
    options.enable_auto_switch_endpoint = true;
    std::unique_ptr<Client> client = make_client(options);
    EXPECT_EQ(0, put(client.get(), "key", "via backup"));
    EXPECT_EQ("via backup", get("key"));

    // Never reached the main endpoint: even an append may go to the backup.
    AppendObjectRequest request("bucket", "log", nullptr);
    request.set_data("appended");
    AppendObjectResponse response;
    EXPECT_EQ(0, client->append_object(request, &response));
    EXPECT_EQ(1, count_requests("append_object"));

    options.enable_auto_switch_endpoint = false;
    std::unique_ptr<Client> without_backup = make_client(options);
    PutObjectRequest put_request("bucket", "other", std::string("x"));
    PutObjectResponse put_response;
    EXPECT_EQ(RET_CLIENT_ERROR, without_backup->put_object(put_request, &put_response));
    EXPECT_EQ("HttpExecuteFailure", put_response.error().code());
}

TEST_F(ClientRetryTest, StoreRefusesWrongKeysAndAOneByteChangeOfTheSignature) {
    ClientImpl impl(Credential("test-ak", "test-sk"), store_options());
    for (bool is_tampered : {false, true}) {
        SCOPED_TRACE(is_tampered);
        HeadBucketRequest request("bucket");
        HttpRequest http_request;
        ASSERT_EQ(0, impl.build_http_request(request, &http_request, false));
        for (curl_slist* line = http_request.header_list(); line != nullptr; line = line->next) {
            std::string text = line->data;
            if (is_tampered && text.compare(0, 14, "Authorization:") == 0) {
                char& last = line->data[text.size() - 1];
                last = last == '0' ? '1' : '0';
            }
        }
        HeadBucketResponse response;
        HttpClient http_client;
        ASSERT_EQ(0, http_client.execute(http_request, response.mutable_http_response()));
        response.handle_response(*response.mutable_http_response());
        EXPECT_EQ(is_tampered ? 403 : 0, response.status_code());
    }
    std::vector<Json::Value> seen = requests_of("head_bucket");
    ASSERT_EQ(2u, seen.size());
    EXPECT_TRUE(seen[0]["signature_ok"].asBool());
    EXPECT_FALSE(seen[1]["signature_ok"].asBool());

    Client wrong_secret(Credential("test-ak", "other-sk"), store_options());
    GetObjectRequest request("bucket", "key");
    std::string content;
    GetObjectResponse response(&content);
    EXPECT_EQ(403, wrong_secret.get_object(request, &response));
    EXPECT_EQ("SignatureDoesNotMatch", response.error().code());
    for (const Json::Value& seen_request : requests_of("")) {
        EXPECT_FALSE(seen_request["headers"].isMember("authorization"));
    }
}

TEST_F(ClientRetryTest, PresignedUrlReadsTheObjectWithoutHeaders) {
    ASSERT_EQ(0, put(_client.get(), "dir/a b", "presigned"));
    std::string url = _client->generate_url("bucket", "dir/a b", 600);
    ASSERT_NE(std::string::npos, url.find("authorization=zce-auth-v1"));
    for (bool is_tampered : {false, true}) {
        std::string target = url;
        if (is_tampered) {
            char& last = target.back();
            last = last == '0' ? '1' : '0';
        }
        std::string body;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                         +[](char* data, size_t size, size_t count, void* text) {
                             static_cast<std::string*>(text)->append(data, size * count);
                             return size * count;
                         });
        ASSERT_EQ(CURLE_OK, curl_easy_perform(curl));
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        EXPECT_EQ(is_tampered ? 403 : 200, status);
        if (!is_tampered) {
            EXPECT_EQ("presigned", body);
        }
    }
}

TEST_F(ClientRetryTest, TemporaryCredentialsSendTheirToken) {
    tovra::testing::ZobsStoreFake::Options store_options_with_token;
    store_options_with_token.sts_token = "session/token";
    std::string error;
    std::unique_ptr<tovra::testing::ZobsStoreFake> store =
        tovra::testing::ZobsStoreFake::Start(store_options_with_token, &error);
    ASSERT_NE(nullptr, store) << error;
    ClientOptions options = store_options();
    options.endpoint = store->endpoint();
    Client with_token(Credential("test-ak", "test-sk", "session/token"), options);
    EXPECT_EQ(0, put(&with_token, "key", "x"));
    Client without_token(Credential("test-ak", "test-sk"), options);
    EXPECT_EQ(403, put(&without_token, "key", "x"));
}

TEST_F(ClientRetryTest, BatchSendRunsEveryEntryAndRepeatsServerErrors) {
    const int n = 25;
    std::unique_ptr<ZceRequestContext[]> entries(new ZceRequestContext[n]);
    for (int i = 0; i < n; ++i) {
        entries[i].request = new PutObjectRequest("bucket", "batch/" + std::to_string(i),
                                                  std::string(i, 'x'));
        entries[i].response = new PutObjectResponse();
        entries[i].is_own = true;
    }
    ZobsFault server_error = fault("put_object", "error", 500);
    server_error.key = "batch/7";
    ASSERT_TRUE(_store->AddFault(server_error));
    ZobsFault slow = fault("put_object", "delay");
    slow.delay_ms = 200;
    slow.times = 5;
    ASSERT_TRUE(_store->AddFault(slow));
    EXPECT_EQ(0, _client->send_request(n, entries.get(), 0, nullptr));
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(entries[i].response->is_ok()) << i;
        EXPECT_EQ(std::string(i, 'x'), get("batch/" + std::to_string(i)));
    }
    EXPECT_EQ(n + 1, count_requests("put_object"));

    std::atomic<bool> cancel(true);
    EXPECT_EQ(RET_PARALLEL_COPY_EXIT, _client->send_request(n, entries.get(), 3, &cancel));
}

TEST_F(ClientRetryTest, CancellingStopsATransferInFlight) {
    ASSERT_EQ(0, put(_client.get(), "key", "content"));
    ZobsFault slow = fault("get_object", "delay", 0, "", -1);
    slow.delay_ms = 5000;
    ASSERT_TRUE(_store->AddFault(slow));
    ClientOptions options = store_options();
    options.client_enable_cancel = true;
    std::unique_ptr<Client> client = make_client(options);
    GetObjectRequest request("bucket", "key");
    request.set_request_iscancelable(true);
    std::string content;
    GetObjectResponse response(&content);
    auto started = std::chrono::steady_clock::now();
    std::thread canceller([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client->cancel_request(request);
    });
    EXPECT_EQ(RET_CLIENT_ERROR, client->get_object(request, &response));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
}

TEST_F(ClientRetryTest, TimeLimitEndsASlowReply) {
    ZobsFault slow = fault("head_bucket", "delay", 0, "", -1);
    slow.delay_ms = 4000;
    ASSERT_TRUE(_store->AddFault(slow));
    ClientOptions options = store_options();
    options.timeout = 1;
    options.retry = 0;
    std::unique_ptr<Client> client = make_client(options);
    HeadBucketRequest request("bucket");
    HeadBucketResponse response;
    EXPECT_EQ(RET_CLIENT_ERROR, client->head_bucket(request, &response));
}

TEST_F(ClientRetryTest, CommonHeadersAndArgumentChecks) {
    ClientOptions options = store_options();
    options.calc_md5_on = true;
    std::unique_ptr<Client> client = make_client(options);
    ASSERT_EQ(0, put(client.get(), "key", "content"));
    Json::Value seen = requests_of("put_object").back();
    EXPECT_EQ(sdk_package_string(), seen["headers"]["user-agent"].asString());
    EXPECT_EQ(20u, seen["headers"]["x-zce-date"].asString().size());
    EXPECT_FALSE(seen["headers"]["content-md5"].asString().empty());

    for (const char* name : {"", "/", "///"}) {
        GetObjectRequest request("bucket", name);
        std::string content;
        GetObjectResponse response(&content);
        EXPECT_EQ(RET_ILLEGAL_ARGUMENT, _client->get_object(request, &response)) << name;
    }
    EXPECT_EQ(0, count_requests("get_object"));
}

// A naming agent that knows one service: the fake store.
class OneServiceResolver : public ZnsResolver {
public:
    explicit OneServiceResolver(int port) : _port(port) {}
    int get_instance_by_service(const std::string& service_name,
                                std::vector<ZnsInstanceAddress>* instances) override {
        if (service_name != "zobs-test") {
            return -5;
        }
        instances->push_back(ZnsInstanceAddress{"127.0.0.1", _port, 0});
        return 0;
    }
    std::string error_to_string(int code) override { return "no such service"; }

private:
    int _port;
};

TEST_F(ClientRetryTest, ZnsEndpointsResolveThroughTheNamingAgent) {
    set_zns_resolver(std::make_shared<OneServiceResolver>(_store->port()));
    ClientOptions options = store_options();
    options.endpoint = "zns://zobs-test";
    options.auto_append_zns_to_ua = true;
    std::unique_ptr<Client> client = make_client(options);
    EXPECT_EQ(0, put(client.get(), "key", "named"));
    EXPECT_EQ("named", get("key"));
    Json::Value seen = requests_of("put_object").back();
    EXPECT_EQ("zns://zobs-test", seen["headers"]["x-zce-sdk-endpoint"].asString());
    EXPECT_NE(std::string::npos, seen["headers"]["user-agent"].asString().find(" ZNS:zns://"));

    options.endpoint = "zns://unknown-service";
    std::unique_ptr<Client> unresolved = make_client(options);
    EXPECT_EQ(RET_CLIENT_ERROR, put(unresolved.get(), "other", "x"));
    EXPECT_EQ(1, count_requests("put_object"));
    set_zns_resolver(nullptr);
}

}  // namespace
}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
