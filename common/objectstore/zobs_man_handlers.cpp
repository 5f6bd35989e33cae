// The executor's 24 operation handlers: one attempt of a request on a pool thread. Each checks
// that the request is still wanted and well formed, picks the object client, runs the caller's
// preparation, makes the one blocking ObjectClient call, logs and counts it, and hands its status
// to the attempt completion in a new zthread. A handler never retries and never maps codes; after
// starting done it touches neither the controller nor its record.

#include <errno.h>

#include <list>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/logging.h"
#include "common/objectstore/labelled_metric_sink.h"
#include "common/objectstore/zobs_client.h"
#include "common/objectstore/zobs_man.h"
#include "common/objectstore/zobs_man_metrics.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

typedef ZOBSController C;

void finish(raft::Closure* done, const base::Status& status) {
    done->status() = status;
    raft::run_closure_in_zthread(done, false);
}

// Steps shared by every handler before its call: the caller's task is still there, the record
// fits the handler, an object client serves the namespace (*client, unless already given), and the
// caller's preparation has run. Null after completing done with the refusal.
template <typename Options>
Options* begin_attempt(ZOBSMan* man, ZOBSController* cntl, raft::Closure* done,
                       ObjectClient** client) {
    if (is_task_canceled(cntl->id)) {
        finish(done, base::Status(ECANCELED, "request canceled"));
        return nullptr;
    }
    Options* options = dynamic_cast<Options*>(cntl->options);
    if (options == nullptr) {
        finish(done, base::Status(EINVAL, "invalid options"));
        return nullptr;
    }
    if (*client == nullptr) {
        *client = man->get_object_client(cntl->nsid);
        if (*client == nullptr) {
            finish(done, base::Status(EINVAL, "get object client failed"));
            return nullptr;
        }
    }
    cntl->prepare();
    return options;
}

// Times one object-client call and keeps `amount` in the in-flight gauge while it runs.
template <typename Call>
base::Status timed_call(zvar::Adder<int64_t>* running, int64_t amount, int64_t* time_used_us,
                        Call call) {
    if (running != nullptr) {
        *running << amount;
    }
    const int64_t start_us = base::cpuwide_time_us();
    base::Status st = call();
    *time_used_us = base::cpuwide_time_us() - start_us;
    if (running != nullptr) {
        *running << -amount;
    }
    return st;
}

// The labelled families of one attempt: labels ("ret_code", "nsid") = (the result code, the
// namespace id).
class LabelledAttempt {
public:
    LabelledAttempt(const base::Status& st, uint64_t nsid)
        : _sink(labelled_metric_sink()),
          _values({std::to_string(st.error_code()), std::to_string(nsid)}) {}

    void add(const char* window_name, int64_t value) {
        if (_sink != nullptr) {
            _sink->add_to_window(window_name, label_names(), _values, value);
        }
    }
    void record(const char* recorder_name, int64_t time_used_us) {
        if (_sink != nullptr) {
            _sink->record_latency(recorder_name, label_names(), _values, time_used_us);
        }
    }

private:
    static const std::list<std::string>& label_names() {
        static const std::list<std::string>* names = new std::list<std::string>{"ret_code", "nsid"};
        return *names;
    }

    std::shared_ptr<LabelledMetricSink> _sink;
    std::list<std::string> _values;
};

// The batch rule of delete, copy and rename batches: a partial failure counts its failed and its
// successful elements apart, any other failure counts the whole batch as failed.
void record_batch(ZobsOpMetrics* metrics, const base::Status& st, int64_t count,
                  int64_t failed_count, int64_t time_used_us) {
    if (st.ok()) {
        metrics->count << count;
        metrics->latency_us << time_used_us;
        return;
    }
    if (st.error_code() == EPARTIALSUCCESS) {
        metrics->fail_count << failed_count;
        metrics->count << count - failed_count;
    } else {
        metrics->fail_count << count;
    }
    metrics->fail_latency_us << time_used_us;
}

const std::string& first_of(const std::vector<std::string>& names) {
    static const std::string* empty = new std::string;
    return names.empty() ? *empty : names[0];
}

}  // namespace

void ZOBSMan::do_get_object(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::GetOptions* o = begin_attempt<C::GetOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    o->data.clear();
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->get.running, 1, &used_us, [&] {
        return client->get_object(cntl->nsid, o->object_name, &o->data, o->offset, o->size,
                                  o->meta);
    });
    LabelledAttempt labelled(st, cntl->nsid);
    if (!st.ok()) {
        LOG(INFO) << "zobsman getobject key: " << o->object_name << ", offset: " << o->offset
                  << " fail: " << st << " time_used_us: " << used_us;
        _metrics->get.record(false, 0, used_us);
        labelled.add("zobs_man_ns_get_bytes_minute", static_cast<int64_t>(o->size));
    } else {
        LOG(INFO) << "zobsman getobject key: " << o->object_name << ", offset: " << o->offset
                  << " success size: " << o->data.length() << " time_used_us: " << used_us;
        _metrics->get.record(true, static_cast<int64_t>(o->data.length()), used_us);
        labelled.add("zobs_man_ns_get_bytes_minute", static_cast<int64_t>(o->data.length()));
    }
    labelled.add("zobs_man_ns_get_minute", 1);
    labelled.record("zobs_man_ns_get_object", used_us);
    finish(done, st);
}

void ZOBSMan::do_put_object(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::PutOptions* o = begin_attempt<C::PutOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->put.running, 1, &used_us, [&] {
        return client->put_object(cntl->nsid, o->object_name, o->data, o->fd, o->offset, o->size,
                                  &o->etag, o->meta);
    });
    if (!st.ok()) {
        LOG(WARNING) << "zobsman putobject key: " << o->object_name << " fail: " << st
                     << ", time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman putobject key: " << o->object_name << ", size: " << o->data.length()
                  << " success, time_used_us: " << used_us;
    }
    _metrics->put.record(st.ok(), static_cast<int64_t>(o->data.length()), used_us);
    LabelledAttempt labelled(st, cntl->nsid);
    labelled.add("zobs_man_ns_put_bytes_minute", static_cast<int64_t>(o->size));
    labelled.add("zobs_man_ns_put_minute", 1);
    labelled.record("zobs_man_ns_put_object", used_us);
    finish(done, st);
}

void ZOBSMan::do_append_object(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::AppendOptions* o = begin_attempt<C::AppendOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->append.running, 1, &used_us, [&] {
        return client->append_object(cntl->nsid, o->object_name, o->data, o->fd, o->offset, o->size,
                                     &o->etag, &o->next_append_offset, o->meta);
    });
    if (!st.ok()) {
        LOG(WARNING) << "zobsman appendobject key: " << o->object_name << " fail: " << st
                     << ", time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman appendobject key: " << o->object_name << ", size: " << o->size
                  << " success, time_used_us: " << used_us;
    }
    _metrics->append.record(st.ok(), static_cast<int64_t>(o->size), used_us);
    LabelledAttempt labelled(st, cntl->nsid);
    labelled.add("zobs_man_ns_append_bytes_minute", static_cast<int64_t>(o->size));
    labelled.add("zobs_man_ns_append_minute", 1);
    labelled.record("zobs_man_ns_append_object", used_us);
    finish(done, st);
}

void ZOBSMan::do_delete_object(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::DeleteOptions* o = begin_attempt<C::DeleteOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->remove.running, 1, &used_us, [&] {
        return client->delete_object(cntl->nsid, o->object_name);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman deleteobject key: " << o->object_name << " fail: " << st
                  << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman delete object key: " << o->object_name << " success "
                  << "time_used_us: " << used_us;
    }
    _metrics->remove.record(st.ok(), 1, used_us);
    finish(done, st);
}

void ZOBSMan::do_delete_multi_objects(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::DeleteObjectsOptions* o = begin_attempt<C::DeleteObjectsOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    const int64_t count = static_cast<int64_t>(o->object_names.size());
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->remove.running, count, &used_us, [&] {
        return client->delete_multi_objects(cntl->nsid, o->object_names, &cntl->fail_statuses);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman delete multi objects fail: " << st << " count: " << count
                  << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman delete multi objects succes"
                  << " count: " << count << " time_used_us: " << used_us;
    }
    record_batch(&_metrics->remove, st, count, static_cast<int64_t>(cntl->fail_statuses.size()),
                 used_us);
    finish(done, st);
}

void ZOBSMan::do_head_object(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::HeadOptions* o = begin_attempt<C::HeadOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->head.running, 1, &used_us, [&] {
        return client->head_object(cntl->nsid, o->object_name, o->meta);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman head object object_name: " << o->object_name << " fail: " << st;
    } else {
        LOG(INFO) << "zobsman head object key: " << o->object_name
                  << " success time_used_us: " << used_us;
    }
    _metrics->head.record(st.ok(), 1, used_us);
    LabelledAttempt(st, cntl->nsid).add("zobs_man_head_objects_num_minute", 1);
    finish(done, st);
}

void ZOBSMan::do_head_multi_objects(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::HeadObjectsOptions* o = begin_attempt<C::HeadObjectsOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    const int64_t count = static_cast<int64_t>(o->object_names.size());
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->head.running, 1, &used_us, [&] {
        return client->head_multi_objects(cntl->nsid, o->object_names, o->metas,
                                          &cntl->fail_statuses);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman head object key num: " << count
                  << ", first object key: " << first_of(o->object_names) << " fail: " << st;
    } else {
        LOG(INFO) << "zobsman head object key num: " << count
                  << ", first object key: " << first_of(o->object_names)
                  << " success time_used_us: " << used_us;
    }
    _metrics->head.record(st.ok(), 1, used_us);
    LabelledAttempt labelled(st, cntl->nsid);
    labelled.add("zobs_man_head_objects_minute", 1);
    labelled.add("zobs_man_head_objects_num_minute", count);
    labelled.record("zobs_man_head_objects", used_us);
    finish(done, st);
}

void ZOBSMan::do_list_objects(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::ListOptions* o = begin_attempt<C::ListOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(nullptr, 0, &used_us, [&] {
        return client->list_objects(cntl->nsid, o->prefix, o->marker, o->delimiter, o->max_count,
                                    &o->object_summaries, &o->common_prefixes, &o->is_truncated,
                                    &o->next_marker);
    });
    if (!st.ok()) {
        LOG(WARNING) << "zobsman list object"
                     << " fail: " << st << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman list objects successfully, prefix: " << o->prefix
                  << " time_used_us: " << used_us;
    }
    LabelledAttempt labelled(st, cntl->nsid);
    labelled.add("zobs_man_list_objects_minute", 1);
    labelled.record("zobs_man_list_objects", used_us);
    finish(done, st);
}

void ZOBSMan::do_copy_object(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::CopyOptions* o = begin_attempt<C::CopyOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->copy.running, 1, &used_us, [&] {
        return client->copy_object(cntl->nsid, o->dst_nsid, o->src_object_name, o->dst_object_name,
                                   o->meta, &o->etag);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman copy object src_object_name: " << o->src_object_name
                  << " dst_object_name: " << o->dst_object_name << " fail: " << st
                  << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman copy object src_object_name: " << o->src_object_name
                  << " dst_obejct_name: " << o->dst_object_name
                  << " success time_used_us: " << used_us;
    }
    _metrics->copy.record(st.ok(), 1, used_us);
    finish(done, st);
}

void ZOBSMan::do_copy_multi_objects(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::CopyObjectsOptions* o = begin_attempt<C::CopyObjectsOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    const int64_t count = static_cast<int64_t>(o->src_object_names.size());
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->copy.running, count, &used_us, [&] {
        return client->copy_multi_objects(cntl->nsid, o->dst_nsid, o->src_object_names,
                                          o->dst_object_names, &cntl->fail_statuses);
    });
    std::ostringstream head;
    head << "zobsman copy objects count:" << count
         << " first src_object_name: " << first_of(o->src_object_names)
         << " first dst_obejct_name: " << first_of(o->dst_object_names);
    if (!st.ok()) {
        LOG(WARNING) << head.str() << " fail: " << st << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << head.str() << " success time_used_us: " << used_us;
    }
    record_batch(&_metrics->copy, st, count, static_cast<int64_t>(cntl->fail_statuses.size()),
                 used_us);
    finish(done, st);
}

void ZOBSMan::do_rename_object(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::RenameOptions* o = begin_attempt<C::RenameOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->rename.running, 1, &used_us, [&] {
        return client->rename_object(cntl->nsid, o->src_object_name, o->dst_object_name);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman rename object src_object_name: " << o->src_object_name
                  << " dst_object_name: " << o->dst_object_name << " fail: " << st
                  << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman rename object src_object_name: " << o->src_object_name
                  << " dst_obejct_name: " << o->dst_object_name
                  << " success time_used_us: " << used_us;
    }
    _metrics->rename.record(st.ok(), 1, used_us);
    finish(done, st);
}

void ZOBSMan::do_rename_multi_objects(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::RenameObjectsOptions* o = begin_attempt<C::RenameObjectsOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    const int64_t count = static_cast<int64_t>(o->src_object_names.size());
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->rename.running, count, &used_us, [&] {
        return client->rename_multi_objects(cntl->nsid, o->src_object_names, o->dst_object_names,
                                            &cntl->fail_statuses);
    });
    std::ostringstream head;
    head << "zobsman rename objects count:" << count
         << " first src_object_name: " << first_of(o->src_object_names)
         << " first dst_obejct_name: " << first_of(o->dst_object_names);
    if (!st.ok()) {
        LOG(INFO) << head.str() << " fail: " << st << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << head.str() << " success time_used_us: " << used_us;
    }
    record_batch(&_metrics->rename, st, count, static_cast<int64_t>(cntl->fail_statuses.size()),
                 used_us);
    finish(done, st);
}

void ZOBSMan::do_get_symlink(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::GetSymlinkOptions* o = begin_attempt<C::GetSymlinkOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->get_symlink.running, 1, &used_us, [&] {
        return client->get_symlink(cntl->nsid, o->object, o->target);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman get symlink object: " << o->object << " fail: " << st
                  << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman get symlink object: " << o->object << " target: " << *o->target
                  << " success time_used_us: " << used_us;
    }
    _metrics->get_symlink.record(st.ok(), 1, used_us);
    finish(done, st);
}

void ZOBSMan::do_get_multi_symlinks(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::GetSymlinksOptions* o = begin_attempt<C::GetSymlinksOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->get_symlink.running, 1, &used_us, [&] {
        return client->get_multi_symlinks(cntl->nsid, o->objects, o->targets, &cntl->fail_statuses);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman get symlinks object: " << first_of(o->objects) << " fail: " << st
                  << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman get symlinks object: " << first_of(o->objects)
                  << " success time_used_us: " << used_us;
    }
    _metrics->get_symlink.record(st.ok(), 1, used_us);
    finish(done, st);
}

void ZOBSMan::do_put_symlink(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::PutSymlinkOptions* o = begin_attempt<C::PutSymlinkOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->put_symlink.running, 1, &used_us, [&] {
        return client->put_symlink(cntl->nsid, o->object, o->target, o->fix_source_prefix);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman put symlink object: " << o->object << " fail: " << st
                  << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman put symlink object: " << o->object << " target: " << o->target
                  << " success time_used_us: " << used_us;
    }
    _metrics->put_symlink.record(st.ok(), 1, used_us);
    finish(done, st);
}

void ZOBSMan::do_put_multi_symlinks(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::PutSymlinksOptions* o = begin_attempt<C::PutSymlinksOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->put_symlink.running, 1, &used_us, [&] {
        return client->put_multi_symlinks(cntl->nsid, o->objects, o->targets, o->fix_source_prefix,
                                          &cntl->fail_statuses);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman put symlinks object: " << first_of(o->objects) << " fail: " << st
                  << " time_used_us: " << used_us;
    } else {
        LOG(INFO) << "zobsman put symlinks object: " << first_of(o->objects)
                  << " target: " << first_of(o->targets) << " success time_used_us: " << used_us;
    }
    _metrics->put_symlink.record(st.ok(), 1, used_us);
    finish(done, st);
}

void ZOBSMan::do_init_multipart(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::InitMultipartOptions* o = begin_attempt<C::InitMultipartOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->init_multipart.running, 1, &used_us, [&] {
        return client->init_multipart(cntl->nsid, o->object_name, &o->upload_id);
    });
    LOG(INFO) << "init_multipart object_name: " << o->object_name << " upload_id: " << o->upload_id
              << (st.ok() ? " success" : " fail: ") << (st.ok() ? std::string() : status2str(st))
              << " time_used_us: " << used_us;
    _metrics->init_multipart.record(st.ok(), 1, used_us);
    LabelledAttempt labelled(st, cntl->nsid);
    labelled.add("zobs_man_ns_init_multipart_minute", 1);
    labelled.record("zobs_man_ns_init_multipart", used_us);
    finish(done, st);
}

void ZOBSMan::do_upload_part(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::UploadPartOptions* o = begin_attempt<C::UploadPartOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->upload_part.running, 1, &used_us, [&] {
        return client->upload_part(cntl->nsid, o->object_name, o->upload_id, o->part_number, o->fd,
                                   o->off, o->size, &o->etag);
    });
    LOG(INFO) << "upload_part object_name: " << o->object_name << " upload_id: " << o->upload_id
              << " part_number: " << o->part_number << (st.ok() ? " success" : " fail: ")
              << (st.ok() ? std::string() : status2str(st)) << " time_used_us: " << used_us;
    _metrics->upload_part.record(st.ok(), 1, used_us);
    LabelledAttempt labelled(st, cntl->nsid);
    labelled.add("zobs_man_ns_put_bytes_minute", static_cast<int64_t>(o->size));
    labelled.add("zobs_man_ns_put_minute", 1);
    labelled.record("zobs_man_ns_put_object", used_us);
    finish(done, st);
}

void ZOBSMan::do_complete_multipart(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::CompleteMultipartOptions* o =
        begin_attempt<C::CompleteMultipartOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->complete_multipart.running, 1, &used_us, [&] {
        return client->complete_multipart(cntl->nsid, o->object_name, o->upload_id, o->part_list,
                                          &o->etag);
    });
    LOG(INFO) << "complete_multipart object_name: " << o->object_name
              << " upload_id: " << o->upload_id << (st.ok() ? " success" : " fail: ")
              << (st.ok() ? std::string() : status2str(st)) << " time_used_us: " << used_us;
    _metrics->complete_multipart.record(st.ok(), 1, used_us);
    LabelledAttempt labelled(st, cntl->nsid);
    labelled.add("zobs_man_ns_complete_multipart_minute", 1);
    labelled.record("zobs_man_ns_complete_multipart", used_us);
    finish(done, st);
}

void ZOBSMan::do_copy_part(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::CopyPartOptions* o = begin_attempt<C::CopyPartOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->copy_part.running, 1, &used_us, [&] {
        return client->copy_part(cntl->nsid, o->dst_nsid, o->src_object_name, o->dst_object_name,
                                 o->upload_id, o->part_number, o->off, o->size, &o->etag);
    });
    LOG(INFO) << "copy_part src_object_name: " << o->src_object_name
              << " upload_id: " << o->upload_id << " part_number: " << o->part_number
              << (st.ok() ? " success" : " fail: ") << (st.ok() ? std::string() : status2str(st))
              << " time_used_us: " << used_us;
    _metrics->copy_part.record(st.ok(), 1, used_us);
    LabelledAttempt labelled(st, cntl->nsid);
    labelled.add("zobs_man_ns_copy_bytes_minute", static_cast<int64_t>(o->size));
    labelled.add("zobs_man_ns_copy_minute", 1);
    labelled.record("zobs_man_ns_copy_object", used_us);
    finish(done, st);
}

void ZOBSMan::do_list_parts(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::ListPartsOptions* o = begin_attempt<C::ListPartsOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(nullptr, 0, &used_us, [&] {
        return client->list_parts(cntl->nsid, o->marker, &o->next_marker, o->max_parts,
                                  &o->part_summaries, &o->is_truncated, o->object_name,
                                  o->upload_id);
    });
    if (!st.ok()) {
        LOG(WARNING) << "list parts object_name: " << o->object_name
                     << " upload_id: " << o->upload_id << " fail: " << st
                     << "time_used_us: " << used_us;
        _metrics->list_parts_fail_latency_us << used_us;
    } else {
        LOG(INFO) << "list parts object_name: " << o->object_name << " upload_id: " << o->upload_id
                  << " success time_used_us" << used_us;
        _metrics->list_parts_latency_us << used_us;
    }
    finish(done, st);
}

void ZOBSMan::do_abort_multipart(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = nullptr;
    C::AbortMultipartOptions* o =
        begin_attempt<C::AbortMultipartOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->abort_multipart.running, 1, &used_us, [&] {
        return client->abort_multipart(cntl->nsid, o->object_name, o->upload_id);
    });
    LOG(INFO) << "abort_multipart object_name: " << o->object_name << " upload_id: " << o->upload_id
              << (st.ok() ? " success" : " fail: ") << (st.ok() ? std::string() : status2str(st))
              << " time_used_us: " << used_us;
    _metrics->abort_multipart.record(st.ok(), 1, used_us);
    LabelledAttempt labelled(st, cntl->nsid);
    labelled.add("zobs_man_ns_abort_multipart_minute", 1);
    labelled.record("zobs_man_ns_abort_multipart", used_us);
    finish(done, st);
}

void ZOBSMan::do_head_bucket(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = _zobs_client.get();
    C::HeadBucketOptions* o = begin_attempt<C::HeadBucketOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->head.running, 1, &used_us, [&] {
        return client->head_bucket(o->zobs_config, o->source_endpoint);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman head bucket name: " << o->zobs_config.bucket_name()
                  << " fail: " << st;
    } else {
        LOG(INFO) << "zobsman head bucket name: " << o->zobs_config.bucket_name()
                  << " success time_used_us: " << used_us;
    }
    _metrics->head.record(st.ok(), 1, used_us);
    finish(done, st);
}

void ZOBSMan::do_get_bucket_stats(ZOBSController* cntl, raft::Closure* done) {
    ObjectClient* client = _zobs_client.get();
    C::GetBucketStatsOptions* o =
        begin_attempt<C::GetBucketStatsOptions>(this, cntl, done, &client);
    if (o == nullptr) {
        return;
    }
    int64_t used_us = 0;
    const base::Status st = timed_call(&_metrics->bucket_stats.running, 1, &used_us, [&] {
        return client->get_bucket_stats(cntl->nsid, &o->bucket_stats);
    });
    if (!st.ok()) {
        LOG(INFO) << "zobsman get bucket stats nsid: " << cntl->nsid << " fail: " << st;
    } else {
        LOG(INFO) << "zobsman get bucket stats nsid: " << cntl->nsid
                  << " success time_used_us: " << used_us;
    }
    _metrics->bucket_stats.record(st.ok(), 1, used_us);
    finish(done, st);
}

}  // namespace tovrafs
