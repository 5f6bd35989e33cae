// The span database: the spans that the sample collector hands back, kept on local disk for a
// limited time so that the rpcz page can list recent calls by time and show every stored span of
// one trace.
//
// One opening is one directory "<rpcz_database_dir>/YYYYmmdd.HHMMSS.<pid>" holding two leveldb
// databases: time.db (8-byte big-endian start-time key -> BriefSpan) and id.db (16-byte
// big-endian trace id + span id -> RpczSpan with its client spans). Only root spans get keys;
// a client span chained under a server span lives inside its server span's record.
//
// Threads: the collector's single dump thread is the only writer (StoreSpan, which opens, indexes,
// purges and retires the database). Readers on any thread take a reference to the current
// database under one mutex and read outside it, so a database retired meanwhile stays valid until
// its last reader lets go. The last reference closes the databases and, unless
// rpcz_keep_span_db is set, deletes them with their directory.

#pragma once

#include <stdint.h>

#include <deque>
#include <ostream>
#include <string>

#include <gflags/gflags_declare.h>

#include "proto/zelno/rpc/span.pb.h"
#include "zelno-rpc/shared_object.h"

namespace leveldb {
class DB;
class Status;
}  // namespace leveldb

namespace zelno {
namespace rpc {

DECLARE_string(rpcz_database_dir);
DECLARE_int32(rpcz_keep_span_seconds);
DECLARE_bool(rpcz_keep_span_db);

class Span;

class SpanDB : public SharedObject {
public:
    // A new database in a new dated directory under rpcz_database_dir, or null (logged).
    static SpanDB* Open();

    // Writes the brief record into time.db and the full record into id.db. value_buf is scratch
    // space reused between calls. Dump thread only.
    leveldb::Status Index(const Span* span, std::string* value_buf);

    // Removes every span whose time key is below tm (wall-clock µs) from both databases.
    leveldb::Status RemoveSpansBefore(int64_t tm);

    leveldb::DB* id_db() const { return _id_db; }
    leveldb::DB* time_db() const { return _time_db; }
    // The dated directory of this opening.
    const std::string& dir() const { return _dir; }

protected:
    ~SpanDB() override;

private:
    SpanDB() : _id_db(nullptr), _time_db(nullptr) {}

    leveldb::DB* _id_db;
    leveldb::DB* _time_db;
    std::string _dir;
    std::string _id_db_name;
    std::string _time_db_name;
};

// The collector's store of a finished root span (installed by the global initialisation): opens a
// database on demand, indexes the span, retires the database on NotFound/Corruption/IOError and
// purges spans older than rpcz_keep_span_seconds at most every 10 seconds. Never recycles the
// span (the caller does). Dump thread only.
void StoreSpan(Span* span);

// Installs `db` as the current database (taking a reference; null retires the current one).
void ResetSpanDB(SpanDB* db);
// Ends storing for good and retires the current database; run at exit.
void RemoveSpanDB();
// Whether a database is open; a hint, read without the lock.
bool has_span_db();

// Filters the listing; Keep is called on the reading thread.
class SpanFilter {
public:
    virtual ~SpanFilter() {}
    virtual bool Keep(const BriefSpan& brief) = 0;
};

// One stored span: 0, or -1 when there is no database, no such key or the value does not parse.
int FindSpan(uint64_t trace_id, uint64_t span_id, RpczSpan* out);
// Every stored span of the trace, ordered by span id.
void FindSpans(uint64_t trace_id, std::deque<RpczSpan>* out);
// Brief records at or before starting_realtime (µs), newest first. max_scan bounds the records
// examined, not returned; filter may be null.
void ListSpans(int64_t starting_realtime, size_t max_scan, std::deque<BriefSpan>* out,
               SpanFilter* filter);
// leveldb's statistics of both databases; nothing without a database.
void DescribeSpanDB(std::ostream& os);

}  // namespace rpc
}  // namespace zelno
