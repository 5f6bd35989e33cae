#include "metaserver/zobs_prefix_ops.h"

#include <errno.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <gflags/gflags.h>

#include "common/closure_helper.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "metaserver/namespace.h"
#include "metaserver/subtree_iterator.h"
#include "metaserver/zobs_double_check.h"
#include "metaserver/zobs_executor.h"

namespace {

bool validate_batch_size(const char*, int32_t value) { return value > 0; }

}  // namespace

DEFINE_int32(tovrafs_namespace_zobs_executor_batch_size, 1024,
             "the batch size to process objects for a namespace job");
DEFINE_validator(tovrafs_namespace_zobs_executor_batch_size, validate_batch_size);

namespace tovrafs {
namespace {

// Ends an operation: the source (and what it holds, such as an open walk) goes before the
// caller's closure runs.
template <typename Context>
void finish(Context* context, const base::Status& st) {
    raft::Closure* done = context->done;
    delete context;
    done->status() = st;
    done->Run();
}

base::Status check_prefix(const std::string& prefix) {
    if (prefix.empty()) {
        return base::Status(EINVAL, "Empty object prefix");
    }
    if (!is_safe_object_name(prefix)) {
        return base::Status(EINVAL, "Invalid object prefix: %s", prefix.c_str());
    }
    return base::Status();
}

// Lists the next batch into the context; OK with the batch to send, or the status that ends the
// operation (an empty batch ends it with success).
template <typename Context>
base::Status list_batch(Context* context, const std::string& prefix, bool* is_empty) {
    const size_t max_count =
        static_cast<size_t>(FLAGS_tovrafs_namespace_zobs_executor_batch_size);
    base::Status st = context->source(max_count, &context->objects, &context->eof);
    if (!st.ok()) {
        LOG(WARNING) << "task " << static_cast<uint64_t>(context->tid.value)
                     << " fails to list the objects of " << prefix << ", error "
                     << StatusText(st);
        return st;
    }
    if (is_task_canceled(context->tid)) {
        return base::Status(ECANCELED, "Task canceled");
    }
    *is_empty = context->objects.empty();
    return base::Status();
}

void delete_or_rename_step(DeleteObjectsContext* context) { delete_objects(context); }
void delete_or_rename_step(RenameObjectsContext* context) { rename_objects(context); }

void send_next_wave(DeleteObjectsContext* context);
void send_next_wave(RenameObjectsContext* context);

// The completion of one request: ends the operation, sends the batch's next request, or lists
// the next batch, in this thread.
template <typename Context>
raft::Closure* wave_callback(Context* context) {
    return create_closure([context](const base::Status& st) {
        if (!st.ok()) {
            return finish(context, st);
        }
        if (is_task_canceled(context->tid)) {
            return finish(context, base::Status(ECANCELED, "Task canceled"));
        }
        if (!context->waves.empty()) {
            return send_next_wave(context);
        }
        if (context->eof) {
            return finish(context, base::Status());
        }
        context->objects.clear();
        delete_or_rename_step(context);
    });
}

std::vector<std::string> take_first_wave(std::vector<std::vector<std::string>>* waves) {
    std::vector<std::string> wave = std::move(waves->front());
    waves->erase(waves->begin());
    return wave;
}

void send_next_wave(DeleteObjectsContext* context) {
    delete_objects(context->tid, context->nsid, take_first_wave(&context->waves),
                   wave_callback(context));
}

void send_next_wave(RenameObjectsContext* context) {
    std::vector<std::string> src_objects = take_first_wave(&context->waves);
    std::vector<std::string> dst_objects;
    dst_objects.reserve(src_objects.size());
    const size_t src_length = context->src_prefix.size();
    for (const std::string& name : src_objects) {
        dst_objects.push_back(context->dst_prefix + name.substr(src_length));
    }
    rename_objects(context->tid, context->nsid, std::move(src_objects), std::move(dst_objects),
                   wave_callback(context));
}

// An open walk of the namespace's tree below path; OK with *walk, or the open's failure.
base::Status open_walk(Namespace* ns, const std::string& path, bool enable_iterator_refresh,
                       std::shared_ptr<SubtreeIterator>* walk) {
    SubtreeIterator::Options options;
    options.type = SubtreeIterator::UNORDERED_LOCAL;
    options.ns = ns;
    options.path = path;
    options.enable_iterator_refresh = enable_iterator_refresh;
    options.mode = SubtreeIterator::ITERATE_ALL;
    SubtreeIterator* iterator = nullptr;
    const base::Status st = SubtreeIterator::open(options, &iterator);
    if (st.ok()) {
        walk->reset(iterator);
    }
    return st;
}

// The names of a walk under a normalised prefix; the source shares the walk, which goes with the
// operation's context.
ObjectNameSource walk_source(std::shared_ptr<SubtreeIterator> walk, const std::string& prefix) {
    return [walk, prefix](size_t max_count, std::vector<std::string>* objects, bool* eof) {
        return list_objects(walk.get(), max_count, prefix, objects, eof);
    };
}

}  // namespace

base::Status list_objects(SubtreeIterator* dir_iterator, size_t max_count,
                          const std::string& prefix, std::vector<std::string>* objects,
                          bool* eof) {
    return collect_object_names(dir_iterator, max_count, prefix, objects, eof);
}

void delete_objects(TaskId tid, Namespace* ns, const std::string& prefix, raft::Closure* done) {
    std::shared_ptr<SubtreeIterator> walk;
    const base::Status st = open_walk(ns, prefix, false, &walk);
    if (!st.ok()) {
        done->status() = st;
        done->Run();
        return;
    }
    delete_objects(tid, ns->nsid(), prefix, walk_source(walk, normalize_object_prefix(prefix)),
                   done);
}

void rename_objects(TaskId tid, Namespace* ns, const std::string& src_prefix,
                    const std::string& dst_prefix, raft::Closure* done) {
    std::shared_ptr<SubtreeIterator> walk;
    const base::Status st = open_walk(ns, src_prefix, true, &walk);
    if (!st.ok()) {
        done->status() = st;
        done->Run();
        return;
    }
    rename_objects(tid, ns->nsid(), src_prefix, dst_prefix,
                   walk_source(walk, normalize_object_prefix(src_prefix)), done);
}

std::vector<std::vector<std::string>> split_into_waves(std::vector<std::string>&& objects) {
    std::vector<std::string> files;
    std::map<uint32_t, std::vector<std::string>, std::greater<uint32_t>> markers_by_depth;
    for (std::string& name : objects) {
        if (!name.empty() && name.back() == '/') {
            markers_by_depth[path_depth(name)].push_back(std::move(name));
        } else {
            files.push_back(std::move(name));
        }
    }
    objects.clear();
    std::vector<std::vector<std::string>> waves;
    if (!files.empty()) {
        waves.push_back(std::move(files));
    }
    for (auto& entry : markers_by_depth) {
        waves.push_back(std::move(entry.second));
    }
    return waves;
}

void delete_objects(DeleteObjectsContext* context) {
    bool is_empty = false;
    const base::Status st = list_batch(context, context->prefix, &is_empty);
    if (!st.ok() || is_empty) {
        return finish(context, st);
    }
    context->waves = split_into_waves(std::move(context->objects));
    send_next_wave(context);
}

void rename_objects(RenameObjectsContext* context) {
    bool is_empty = false;
    const base::Status st = list_batch(context, context->src_prefix, &is_empty);
    if (!st.ok() || is_empty) {
        return finish(context, st);
    }
    for (const std::string& name : context->objects) {
        if (name.compare(0, context->src_prefix.size(), context->src_prefix) != 0) {
            return finish(context, base::Status(EINVAL, "Object %s is not under %s",
                                                name.c_str(), context->src_prefix.c_str()));
        }
    }
    context->waves = split_into_waves(std::move(context->objects));
    send_next_wave(context);
}

void delete_objects(TaskId tid, uint64_t nsid, const std::string& prefix,
                    ObjectNameSource source, raft::Closure* done) {
    auto* context = new DeleteObjectsContext;
    context->nsid = nsid;
    context->tid = tid;
    context->prefix = normalize_object_prefix(prefix);
    context->source = std::move(source);
    context->done = done;
    const base::Status st = check_prefix(context->prefix);
    if (!st.ok()) {
        return run_in_zthread([context, st]() { finish(context, st); });
    }
    run_in_zthread([context]() { delete_objects(context); });
}

void rename_objects(TaskId tid, uint64_t nsid, const std::string& src_prefix,
                    const std::string& dst_prefix, ObjectNameSource source, raft::Closure* done) {
    auto* context = new RenameObjectsContext;
    context->nsid = nsid;
    context->tid = tid;
    context->src_prefix = normalize_object_prefix(src_prefix);
    context->dst_prefix = normalize_object_prefix(dst_prefix);
    context->source = std::move(source);
    context->done = done;
    base::Status st = check_prefix(context->src_prefix);
    if (st.ok()) {
        st = check_prefix(context->dst_prefix);
    }
    // Renaming an object onto itself may copy it and then delete the only copy.
    if (st.ok() && context->src_prefix == context->dst_prefix) {
        st.set_error(EINVAL, "Rename of %s onto itself", context->src_prefix.c_str());
    }
    if (!st.ok()) {
        return run_in_zthread([context, st]() { finish(context, st); });
    }
    run_in_zthread([context]() { rename_objects(context); });
}

}  // namespace tovrafs
