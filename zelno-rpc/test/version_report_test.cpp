// The version report against a report service of our own on loopback: nothing goes out without
// the flag, a due report names this process's server, a problem is logged once per change, and
// the interval a reply asks for is kept within 30..600 s.

#include "zelno-rpc/version_report.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "base/logging.h"
#include "base/test/log_capture.h"
#include "proto/zelno/rpc/trackme.pb.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {
namespace {

// Answers every report with the reply a test set, and keeps the requests.
class ReportService : public TrackMeService {
public:
    void TrackMe(google::protobuf::RpcController*, const TrackMeRequest* request,
                 TrackMeResponse* response, google::protobuf::Closure* done) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _requests.push_back(*request);
        *response = _reply;
        done->Run();
    }
    void set_reply(const TrackMeResponse& reply) {
        std::lock_guard<std::mutex> guard(_mutex);
        _reply = reply;
    }
    size_t count() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _requests.size();
    }
    TrackMeRequest last() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _requests.back();
    }

private:
    mutable std::mutex _mutex;
    TrackMeResponse _reply;
    std::vector<TrackMeRequest> _requests;
};

// Sends one due report and waits (at most 10 s) until the service saw it and the reply was
// handled, which the interval or the log tells.
template <typename Handled>
bool ReportOnce(ReportService* service, Handled handled) {
    const size_t before = service->count();
    details::MakeTrackMeDue();
    TrackMe();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (service->count() > before && handled()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(VersionReportTest, ReportsNameTheServerAndRepliesSteerTheLog) {
    google::FlagSaver saver;
    ReportService service;
    Server server;
    ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
    ServerOptions options;
    options.has_builtin_services = false;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));  // records this address for the report
    const std::string address = "127.0.0.1:" + std::to_string(server.listen_address().port);

    // Off by default: an address is known, yet nothing is sent.
    ASSERT_TRUE(FLAGS_trackme_server.empty());
    details::MakeTrackMeDue();
    TrackMe();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, service.count());

    FLAGS_trackme_server = "list://" + address;
    logging::FLAGS_verbose = 99;
    base::LogCapture log;
    const std::string problem = "Your zelno-rpc (r";
    TrackMeResponse reply;
    reply.set_severity(TrackMeWarning);
    reply.set_error_text("a known fault");
    reply.set_new_interval(5);
    service.set_reply(reply);
    // The interval stays 30 (5 is clamped), so the problem's log line tells the reply was handled.
    ASSERT_TRUE(ReportOnce(&service, [&log] { return log.contains("a known fault"); }));
    EXPECT_EQ(30, details::TrackMeInterval());
    // The first server of the process recorded its address (in a full run, maybe another's).
    base::EndPoint recorded;
    EXPECT_EQ(0, base::str2endpoint(service.last().server_addr().c_str(), &recorded))
        << service.last().server_addr();
    EXPECT_NE(0, recorded.port);
    reply.set_new_interval(1000);
    service.set_reply(reply);
    ASSERT_TRUE(ReportOnce(&service, [] { return details::TrackMeInterval() == 600; }));
    EXPECT_TRUE(log.contains("Update s_trackme_interval to 600")) << log.text();

    // The same problem twice is logged once; a changed text is logged again.
    auto problems = [&log, &problem] {
        const std::string text = log.text();
        size_t n = 0;
        for (size_t at = text.find(problem); at != std::string::npos;
             at = text.find(problem, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(1u, problems()) << log.text();
    EXPECT_TRUE(log.contains(") is affected by: a known fault")) << log.text();
    reply.set_error_text("another fault");
    reply.set_severity(TrackMeFatal);
    reply.set_new_interval(30);
    service.set_reply(reply);
    ASSERT_TRUE(ReportOnce(&service, [] { return details::TrackMeInterval() == 30; }));
    EXPECT_EQ(2u, problems()) << log.text();
    EXPECT_TRUE(log.contains(") is affected by: another fault")) << log.text();

    server.Stop(0);
    server.Join();
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
