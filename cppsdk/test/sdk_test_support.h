// Helpers of the SDK's tests: test data, header lines, and a fixture that runs the fake zobs
// store with a client pointed at it.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include <gtest/gtest.h>

#include "cppsdk/include/zcesdk/http/http_request.h"
#include "cppsdk/include/zcesdk/zobs/client.h"
#include "testing/cpp/zobs_store_fake.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// The header lines of request, in order.
std::vector<std::string> header_lines(const HttpRequest& request);

// size bytes of a pattern that differs with seed and with the position, so that a misplaced or
// repeated block shows.
std::string test_bytes(int64_t size, uint32_t seed);

// A fake store with bucket "bucket" and keys "test-ak"/"test-sk", started for each test, and a
// client of it with quick time limits.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Client options pointing at the store.
    ClientOptions store_options() const;
    // A new client with options.
    std::unique_ptr<Client> make_client(const ClientOptions& options) const;

    // The requests of op (every request when op is empty) the store has seen, oldest first, as
    // the store records them (method, op, key, query, headers, status, signature_ok).
    std::vector<Json::Value> requests_of(const std::string& op);
    int count_requests(const std::string& op) {
        return static_cast<int>(requests_of(op).size());
    }
    // The store's record of an object of "bucket", or null.
    Json::Value stored_object(const std::string& key);

    std::unique_ptr<tovra::testing::ZobsStoreFake> _store;
    std::unique_ptr<Client> _client;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
