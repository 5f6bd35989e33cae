#include "zelno-rpc/span_db.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include <boost/intrusive_ptr.hpp>
#include <gflags/gflags.h>
#include <leveldb/db.h>
#include <leveldb/options.h>

#include "base/clock.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "zelno-rpc/details/private_dir.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/span.h"

namespace zelno {
namespace rpc {

DEFINE_string(rpcz_database_dir, "log/rpc_data/rpcz",
              "For storing requests/contexts collected by rpcz.");
DEFINE_int32(rpcz_keep_span_seconds, 3600, "Keep spans for at most so many seconds");
static const bool s_keep_span_seconds_validator =
    RegisterFlagValidatorOrDie(&FLAGS_rpcz_keep_span_seconds, PositiveInteger);
DEFINE_bool(rpcz_keep_span_db, false, "Don't remove DB of rpcz at program's exit");

namespace {

const int64_t kPurgeIntervalUs = 10 * 1000000L;

pthread_mutex_t g_span_db_mutex = PTHREAD_MUTEX_INITIALIZER;
SpanDB* g_span_db = nullptr;  // holds one reference
bool g_span_ending = false;
// Written by the dump thread only.
int64_t g_last_time_key = 0;
int64_t g_last_delete_tm = 0;
pthread_once_t g_start_span_indexing_once = PTHREAD_ONCE_INIT;

typedef boost::intrusive_ptr<SpanDB> SpanDBRef;

SpanDBRef CurrentSpanDB() {
    pthread_mutex_lock(&g_span_db_mutex);
    SpanDBRef db(g_span_db);
    pthread_mutex_unlock(&g_span_db_mutex);
    return db;
}

void PutBigEndian64(char* out, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
}

uint64_t GetBigEndian64(const char* in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | static_cast<unsigned char>(in[i]);
    }
    return v;
}

void MakeIdKey(char key[16], uint64_t trace_id, uint64_t span_id) {
    PutBigEndian64(key, trace_id);
    PutBigEndian64(key + 8, span_id);
}

void StartSpanIndexing() { atexit(RemoveSpanDB); }

bool RetiresDatabase(const leveldb::Status& st) {
    return st.IsNotFound() || st.IsCorruption() || st.IsIOError();
}

void DescribeOne(std::ostream& os, leveldb::DB* db, const std::string& name) {
    if (db == nullptr) {
        return;
    }
    std::string value;
    if (db->GetProperty("leveldb.stats", &value)) {
        os << "[ " << name << " ]\n" << value;
    }
    if (db->GetProperty("leveldb.sstables", &value)) {
        os << '\n' << value;
    }
}

}  // namespace

SpanDB* SpanDB::Open() {
    char suffix[64];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const size_t n = strftime(suffix, sizeof(suffix), "/%Y%m%d.%H%M%S", &local);
    snprintf(suffix + n, sizeof(suffix) - n, ".%d", static_cast<int>(getpid()));
    // A failed opening destroys what it built, which deletes what was created.
    struct Destroy {
        void operator()(SpanDB* partial) const { delete partial; }
    };
    std::unique_ptr<SpanDB, Destroy> db(new SpanDB);
    db->_dir = FLAGS_rpcz_database_dir + suffix;
    if (CreatePrivateDirectories(db->_dir) != 0) {
        LOG(ERROR) << "Fail to create directory=`" << db->_dir << ", " << errno;
        db->_dir.clear();
        return nullptr;
    }
    leveldb::Options options;
    options.create_if_missing = true;
    options.error_if_exists = true;
    db->_id_db_name = db->_dir + "/id.db";
    leveldb::Status st = leveldb::DB::Open(options, db->_id_db_name, &db->_id_db);
    if (!st.ok()) {
        LOG(ERROR) << "Fail to open id_db: " << st.ToString();
        return nullptr;
    }
    db->_time_db_name = db->_dir + "/time.db";
    st = leveldb::DB::Open(options, db->_time_db_name, &db->_time_db);
    if (!st.ok()) {
        LOG(ERROR) << "Fail to open time_db: " << st.ToString();
        return nullptr;
    }
    LOG(INFO) << "Opened " << db->_id_db_name << " and " << db->_time_db_name;
    return db.release();
}

SpanDB::~SpanDB() {
    delete _id_db;
    delete _time_db;
    if (FLAGS_rpcz_keep_span_db) {
        return;
    }
    for (const std::string* name : {&_id_db_name, &_time_db_name}) {
        if (!name->empty()) {
            base::DeleteFile(base::FilePath(*name), true);
        }
    }
    // The dated directory held only the two databases.
    if (!_dir.empty()) {
        rmdir(_dir.c_str());
    }
}

leveldb::Status SpanDB::Index(const Span* span, std::string* value_buf) {
    BriefSpan brief;
    brief.set_trace_id(span->trace_id());
    brief.set_span_id(span->span_id());
    brief.set_log_id(span->log_id());
    brief.set_type(span->type());
    brief.set_error_code(span->error_code());
    brief.set_request_size(span->request_size());
    brief.set_response_size(span->response_size());
    const int64_t start_us = span->GetStartRealTimeUs();
    brief.set_start_real_us(start_us);
    brief.set_latency_us(span->GetEndRealTimeUs() - start_us);
    brief.set_full_method_name(span->full_method_name());
    value_buf->clear();
    if (!brief.SerializeToString(value_buf)) {
        return leveldb::Status::InvalidArgument(leveldb::Slice("Fail to serialize BriefSpan"));
    }
    // Unique and increasing within the process, across reopened databases too.
    const int64_t time_key = start_us > g_last_time_key ? start_us : g_last_time_key + 1;
    g_last_time_key = time_key;
    char key[16];
    PutBigEndian64(key, static_cast<uint64_t>(time_key));
    leveldb::WriteOptions write_options;
    leveldb::Status st =
        _time_db->Put(write_options, leveldb::Slice(key, 8), leveldb::Slice(*value_buf));
    if (!st.ok()) {
        return st;
    }
    RpczSpan full;
    span->ToRpczSpan(&full);
    value_buf->clear();
    if (!full.SerializeToString(value_buf)) {
        return leveldb::Status::InvalidArgument(leveldb::Slice("Fail to serialize RpczSpan"));
    }
    MakeIdKey(key, span->trace_id(), span->span_id());
    return _id_db->Put(write_options, leveldb::Slice(key, 16), leveldb::Slice(*value_buf));
}

leveldb::Status SpanDB::RemoveSpansBefore(int64_t tm) {
    if (_id_db == nullptr || _time_db == nullptr) {
        return leveldb::Status::InvalidArgument(leveldb::Slice("NULL param"));
    }
    std::unique_ptr<leveldb::Iterator> it(_time_db->NewIterator(leveldb::ReadOptions()));
    leveldb::WriteOptions write_options;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const leveldb::Slice key = it->key();
        if (key.size() != 8) {
            LOG(ERROR) << "Invalid key size: " << key.size();
            continue;
        }
        if (static_cast<int64_t>(GetBigEndian64(key.data())) >= tm) {
            break;
        }
        BriefSpan brief;
        if (brief.ParseFromArray(it->value().data(), static_cast<int>(it->value().size()))) {
            char id_key[16];
            MakeIdKey(id_key, brief.trace_id(), brief.span_id());
            const leveldb::Status st = _id_db->Delete(write_options, leveldb::Slice(id_key, 16));
            if (!st.ok()) {
                LOG(ERROR) << "Fail to delete from id_db";
                return st;
            }
        } else {
            LOG(ERROR) << "Fail to parse from value";
        }
        const leveldb::Status st = _time_db->Delete(write_options, key);
        if (!st.ok()) {
            LOG(ERROR) << "Fail to delete from time_db";
            return st;
        }
    }
    return leveldb::Status::OK();
}

void ResetSpanDB(SpanDB* db) {
    if (db != nullptr) {
        db->AddRefManually();
    }
    pthread_mutex_lock(&g_span_db_mutex);
    SpanDB* old = g_span_db;
    g_span_db = db;
    pthread_mutex_unlock(&g_span_db_mutex);
    if (old != nullptr) {
        old->RemoveRefManually();
    }
}

void RemoveSpanDB() {
    pthread_mutex_lock(&g_span_db_mutex);
    g_span_ending = true;
    SpanDB* old = g_span_db;
    g_span_db = nullptr;
    pthread_mutex_unlock(&g_span_db_mutex);
    if (old != nullptr) {
        old->RemoveRefManually();
    }
}

bool has_span_db() { return g_span_db != nullptr; }

void StoreSpan(Span* span) {
    pthread_once(&g_start_span_indexing_once, StartSpanIndexing);
    SpanDBRef db;
    pthread_mutex_lock(&g_span_db_mutex);
    db.reset(g_span_db);
    const bool is_ending = g_span_ending;
    pthread_mutex_unlock(&g_span_db_mutex);
    if (db == nullptr) {
        if (is_ending) {
            return;
        }
        SpanDB* opened = SpanDB::Open();
        if (opened == nullptr) {
            LOG(WARNING) << "Fail to open SpanDB";
            return;
        }
        ResetSpanDB(opened);
        db.reset(opened);
    }
    static std::string* value_buf = new std::string;
    leveldb::Status st = db->Index(span, value_buf);
    if (!st.ok()) {
        LOG(WARNING) << st.ToString();
        if (RetiresDatabase(st)) {
            ResetSpanDB(nullptr);
            return;
        }
    }
    const int64_t now = base::gettimeofday_us();
    if (now > g_last_delete_tm + kPurgeIntervalUs) {
        g_last_delete_tm = now;
        st = db->RemoveSpansBefore(now - static_cast<int64_t>(FLAGS_rpcz_keep_span_seconds) *
                                             1000000L);
        if (!st.ok()) {
            LOG(ERROR) << st.ToString();
            if (RetiresDatabase(st)) {
                ResetSpanDB(nullptr);
            }
        }
    }
}

int FindSpan(uint64_t trace_id, uint64_t span_id, RpczSpan* out) {
    SpanDBRef db = CurrentSpanDB();
    if (db == nullptr) {
        return -1;
    }
    char key[16];
    MakeIdKey(key, trace_id, span_id);
    std::string value;
    if (!db->id_db()->Get(leveldb::ReadOptions(), leveldb::Slice(key, 16), &value).ok()) {
        return -1;
    }
    if (!out->ParseFromString(value)) {
        LOG(ERROR) << "Fail to parse from the value";
        return -1;
    }
    return 0;
}

void FindSpans(uint64_t trace_id, std::deque<RpczSpan>* out) {
    out->clear();
    SpanDBRef db = CurrentSpanDB();
    if (db == nullptr) {
        return;
    }
    char key[16];
    MakeIdKey(key, trace_id, 0);
    std::unique_ptr<leveldb::Iterator> it(db->id_db()->NewIterator(leveldb::ReadOptions()));
    for (it->Seek(leveldb::Slice(key, 16)); it->Valid(); it->Next()) {
        if (it->key().size() != 16) {
            LOG(ERROR) << "Invalid key size: " << it->key().size();
            break;
        }
        if (GetBigEndian64(it->key().data()) != trace_id) {
            break;
        }
        RpczSpan span;
        if (span.ParseFromArray(it->value().data(), static_cast<int>(it->value().size()))) {
            out->push_back(std::move(span));
        } else {
            LOG(ERROR) << "Fail to parse from value";
        }
    }
}

void ListSpans(int64_t starting_realtime, size_t max_scan, std::deque<BriefSpan>* out,
               SpanFilter* filter) {
    out->clear();
    SpanDBRef db = CurrentSpanDB();
    if (db == nullptr) {
        return;
    }
    char key[8];
    PutBigEndian64(key, static_cast<uint64_t>(starting_realtime));
    std::unique_ptr<leveldb::Iterator> it(db->time_db()->NewIterator(leveldb::ReadOptions()));
    it->Seek(leveldb::Slice(key, 8));
    if (!it->Valid()) {
        it->SeekToLast();
    }
    size_t nscanned = 0;
    BriefSpan brief;
    for (; nscanned < max_scan && it->Valid(); it->Prev()) {
        if (it->key().size() != 8 ||
            static_cast<int64_t>(GetBigEndian64(it->key().data())) > starting_realtime) {
            continue;
        }
        if (!brief.ParseFromArray(it->value().data(), static_cast<int>(it->value().size()))) {
            LOG(ERROR) << "Fail to parse from value";
            continue;
        }
        ++nscanned;
        if (filter == nullptr || filter->Keep(brief)) {
            out->push_back(brief);
        }
    }
}

void DescribeSpanDB(std::ostream& os) {
    SpanDBRef db = CurrentSpanDB();
    if (db == nullptr) {
        return;
    }
    DescribeOne(os, db->id_db(), db->id_db() != nullptr ? db->dir() + "/id.db" : "");
    os << '\n';
    DescribeOne(os, db->time_db(), db->dir() + "/time.db");
}

}  // namespace rpc
}  // namespace zelno
