// ReportClient: the mount's periodic report to the master. Every tovrafs_client_heartbeat_interval_s
// seconds it tells the master which namespace it serves and which build it runs; the master answers
// with the namespace's access group and the client's address as it sees it, from which the access
// mode is derived afresh (client/client_access_mode.h). A change of the namespace's access rules
// thus reaches a running mount within one period.
//
// One per process (GetInstance: made on first use over the node endpoint, never destroyed). The
// namespace lookup at mount sets the name and starts it; the client's shutdown stops it. The timer
// runs each report in a new zthread; replies run in the RPC framework's zthreads, possibly after
// stop, and never apply a reply older than one already applied.

#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include <gflags/gflags_declare.h>

#include "base/memory/singleton.h"
#include "common/repeated_timer.h"
#include "common/rpc_stub.h"
#include "proto/master.pb.h"
#include "zthread/mutex.h"

// Seconds between reports; above 0.
DECLARE_int32(tovrafs_client_heartbeat_interval_s);

namespace tovrafs {

class ReportClient {
public:
    static ReportClient* GetInstance();

    // The namespace name the reports carry.
    void set_ns_name(const std::string& name);
    // Starts the reports, the first one period from now. 0; a second start only logs.
    int start();
    // Ends the reports and waits until a report being sent has been handed to the RPC layer;
    // replies in flight still complete. Without a start it only logs.
    void stop();
    // Sends one report without waiting for the reply; nothing before start or without a name.
    void report();
    bool is_started() const { return _started.load(); }

    // Applies the reply of the report numbered sequence (reports are numbered in sending order):
    // with errcode 0 or 13, a group and an address, the mode derived from them replaces the held
    // one, unless a later report's reply has been applied already. Logs the reply.
    void handle_reply(const ClientReportResponse& response, const std::string& ns_name,
                      uint64_t rpc_log_id, uint64_t sequence);

private:
    class ReportTimer : public RepeatedTimer<ReportClient> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    friend struct DefaultSingletonTraits<ReportClient>;
    ReportClient();
    ~ReportClient() {}

    MasterStub _client_control_stub;
    zthread::Mutex _mutex;  // guards _ns_name
    std::string _ns_name;
    // Owned; present between start and stop. Only start and stop touch it.
    std::unique_ptr<ReportTimer> _report_timer;
    std::atomic<bool> _started{false};
    // Replies may come back out of order (each call retries within its own budget, longer than
    // a period): a reply applies only when no later report's reply has.
    std::atomic<uint64_t> _next_sequence{1};
    zthread::Mutex _apply_mutex;  // guards _applied_sequence and the store that follows its check
    uint64_t _applied_sequence = 0;
};

}  // namespace tovrafs
