// raft::LogFetcher: the last step of a learner's learn cycle. It reads committed entries from the
// one peer exploring chose (read_committed_logs of the Raft service), rebuilds them as LogEntry
// objects and hands them to the learner's append_entries. The learner's fetch-log timer calls
// fetch_log once per period; a fetch is synchronous.
//
// Lives for one learn cycle: created by LearnerImpl::init_log_fetcher, held by the learner and by
// each fetch in flight (reference-counted). Any error, a deadline passing without progress or a
// new configuration ends it through a FetchLogClosure. Holds a reference on its learner.

#pragma once

#include <stdint.h>

#include <vector>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "base/memory/ref_counted.h"
#include "proto/raft/raft.pb.h"
#include "raft/peer_id.h"
#include "raft/raft.h"
#include "zelno-rpc/channel.h"

namespace raft {

DECLARE_int32(raft_max_fetch_log_size);

class LearnerImpl;
class LogEntry;

class LogFetcher : public base::RefCountedThreadSafe<LogFetcher> {
public:
    // Asks from last_log_index + 1 on; the deadline is fetch_log_timeout_s from now.
    LogFetcher(const GroupId& group_id, const PeerId& peer_id, LearnerImpl* learner,
               int64_t last_log_index, int fetch_log_timeout_s);

    // 0, or -1 after an ERROR line when the channel cannot be set up.
    int init();
    // One fetch; failures end fetching through a FetchLogClosure.
    void fetch_log();

    int64_t next_index() const { return _next_index; }

    // Rebuilds the entries of a response whose first entry has index first_index, each holding
    // one reference, cutting their data from attachment in order. false (nothing in *entries)
    // when the attachment's size is not the sum of the data_len fields or a data_len is negative:
    // the entries' boundaries cannot be trusted then.
    static bool build_entries(const ReadCommittedLogsResponse& response, int64_t first_index,
                              base::IOBuf* attachment, std::vector<LogEntry*>* entries);

private:
    friend class base::RefCountedThreadSafe<LogFetcher>;
    ~LogFetcher();

    int64_t _next_index;
    GroupId _group_id;
    PeerId _peer_id;
    zelno::rpc::Channel _channel;
    LearnerImpl* _learner;
    int _fetch_log_timeout_s;
    // Wall-clock seconds; moved on only when entries were appended.
    int64_t _expire_time_s;
};

// Makes the learner drop its fetcher and learn again after its learn timer's delay. Holds a
// reference on the learner until it has run (it runs in a new zthread, after the fetch that made
// it may have let go of everything else); deletes itself.
class FetchLogClosure : public Closure {
public:
    explicit FetchLogClosure(LearnerImpl* learner);
    void Run() override;

private:
    LearnerImpl* _learner;
};

}  // namespace raft
