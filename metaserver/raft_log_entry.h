// The product's Raft log entry as proposers build it and state machines receive it. One entry's
// bytes are a 4-byte big-endian length N of the header, the header (a RaftLogMeta naming the
// entry's category, see proto/raft_log_entry.h), then the payload up to the end of the entry.
//
// LogOptions is what a proposer fills; package_log frames it; cut_and_parse_raft_log_meta splits a
// framed entry again; the router of a replica builds one LogEntry per committed entry and hands
// batches of LogEntryAndClosure to the state machine that claims the category.
//
// The functions are reentrant. LogEntry is reference-counted with a thread-safe count.

#pragma once

#include <stdint.h>

#include <string>

#include "base/iobuf.h"
#include "base/memory/ref_counted.h"
#include "base/status.h"
#include "proto/raft.pb.h"
#include "proto/raft_log_entry.h"

namespace raft {
class Closure;
}  // namespace raft

namespace tovrafs {

// One proposal. Everything but expected_term goes into the entry.
struct LogOptions {
    uint32_t category = RAFT_LOG_CATEGORY_GENERAL;
    // Seconds since the epoch, set by the proposer.
    int64_t timestamp = 0;
    // Handed to the Raft library as the task's expected term: -1 accepts any term; another value
    // is refused unless it is the leader's current term.
    int64_t expected_term = -1;
    std::string remote_addr;
    std::string leader_addr;
    // Copied into the header as bytes.
    base::IOBuf user_meta;
    // Appended behind the header without a copy: the entry shares the buffer's blocks.
    base::IOBuf data;
};

// Appends the framed entry of options to *log_data (the replica passes it empty). OK, or the
// header's serialisation failure (EINVAL), after which *log_data is cleared and an ERROR line
// written.
base::Status package_log(const LogOptions& options, base::IOBuf* log_data);

// Removes the length prefix and the header from the front of *buffer, parsing the header into
// *log_meta; *buffer keeps the payload. 0 on success; -1 when the header does not parse (the N
// bytes stay removed, an ERROR line is written) or when fewer than 4 bytes are there (a FATAL
// check line; nothing is removed). A prefix longer than the rest consumes the rest.
int cut_and_parse_raft_log_meta(base::IOBuf* buffer, RaftLogMeta* log_meta);

// A committed entry as a state machine receives it. Made by the router with one reference; a
// machine that keeps it beyond the call that delivered it takes a reference of its own.
class LogEntry : public base::RefCountedThreadSafe<LogEntry> {
public:
    LogEntry() {}

    int64_t index = 0;
    int64_t term = 0;
    uint32_t category = RAFT_LOG_CATEGORY_GENERAL;
    int64_t timestamp = 0;
    std::string remote_addr;
    std::string leader_addr;
    base::IOBuf user_meta;
    // The payload: what followed the header in the entry.
    base::IOBuf data;

private:
    friend class base::RefCountedThreadSafe<LogEntry>;
    ~LogEntry() {}
    LogEntry(const LogEntry&) = delete;
    void operator=(const LogEntry&) = delete;
};

// One element of a batch handed to a state machine. done is the proposer's closure when this
// replica proposed the entry in the current term, else null; the machine runs a non-null done
// exactly once, after applying the entry, with the outcome in its status.
struct LogEntryAndClosure {
    LogEntry* log_entry = nullptr;
    raft::Closure* done = nullptr;
};

}  // namespace tovrafs
