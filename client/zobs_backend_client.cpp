// ZobsBackendClient: set-up, lookups, directory counting and listings.

#include "client/zobs_backend_client.h"

#include <errno.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <utility>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "client/uploader.h"
#include "client/zobs_backend_call.h"
#include "common/namespace_config.h"
#include "common/text_helpers.h"

DEFINE_string(zobs_bucket_name, "", "bucket name for zobs backend");
DEFINE_string(zobs_access_key_id, "", "access_key_id for zobs backend");
DEFINE_string(zobs_access_key_secret, "", "access_key_secret for zobs backend");
DEFINE_string(zobs_endpoint, "", "endpoint for zobs backend");
// Belongs to the administration client's master commands; defined here while the mount client
// links no administration code. The administration client must declare it, not define it again.
DEFINE_string(type, "zobs", "namespace typezobs/s3/qelt_storage");

DECLARE_int64(tovrafs_max_file_size);

namespace tovrafs {

namespace {

constexpr uint64_t LIST_PAGE_KEYS = 1024;

bool ends_with_slash(const std::string& text) { return !text.empty() && text.back() == '/'; }

bool str2ns_type(const std::string& text, NamespaceType* type) {
    if (text == "zobs") {
        *type = NAMESPACE_TYPE_ZOBS;
    } else if (text == "s3") {
        *type = NAMESPACE_TYPE_S3;
    } else if (text == "qelt_storage") {
        *type = NAMESPACE_TYPE_QELT_STORAGE;
    } else {
        return false;
    }
    return true;
}

// The prefix of a directory's listing: "" for the root, else its marker's name.
std::string listing_prefix(const std::string& rpath) {
    return rpath == "/" ? std::string() : path_to_object_name(OBJECT_TYPE_DIR, rpath);
}

// A fresh directory record as a lookup reports one that exists without attributes of its own.
Attribute directory_attribute(const std::string& rpath) {
    Attribute attr(true, OBJECT_TYPE_DIR);
    attr.nlink = 2;
    attr.ino = ZobsBackendClient::inode_of(rpath);
    return attr;
}

// The entry name of a listed name below prefix: without the prefix and one trailing "/".
std::string entry_name(const std::string& prefix, const std::string& name) {
    std::string entry = name.substr(prefix.size());
    if (ends_with_slash(entry)) {
        entry.pop_back();
    }
    return entry;
}

TovraRequestKey child_key(const TovraRequestKey& dir, const std::string& entry) {
    TovraRequestKey key;
    key.rpath = dir.rpath == "/" ? "/" + entry : dir.rpath + "/" + entry;
    key.nsid = 0;
    key.log_id = dir.log_id;
    return key;
}

std::shared_ptr<ZobsBackendCall<ZOBSController::ListOptions>> new_listing(
    const std::string& rpath, const std::string& delimiter) {
    auto call = new_zobs_backend_call<ZOBSController::ListOptions>();
    call->options.prefix = listing_prefix(rpath);
    call->options.delimiter = delimiter;
    call->options.max_count = LIST_PAGE_KEYS;
    return call;
}

// Prepares the next page of a truncated listing. A store that leaves out the next marker gets
// the last name of the page instead; false when the listing would not move forward (it would
// then repeat the same page for ever).
bool advance_listing(ZOBSController::ListOptions* options) {
    std::string next = options->next_marker;
    if (next.empty()) {
        if (!options->object_summaries.empty()) {
            next = options->object_summaries.back().key;
        }
        if (!options->common_prefixes.empty() && options->common_prefixes.back() > next) {
            next = options->common_prefixes.back();
        }
    }
    if (next.empty() || next <= options->marker) {
        return false;
    }
    options->object_summaries.clear();
    options->common_prefixes.clear();
    options->is_truncated = false;
    options->marker = next;
    options->next_marker.clear();
    return true;
}

base::Status stalled_listing(const ZOBSController::ListOptions& options) {
    return base::Status(EIO, "listing of prefix %s does not advance past marker %s",
                        options.prefix.c_str(), options.marker.c_str());
}

}  // namespace

bool log_listing_page(const char* what, const TovraRequestKey& req_key,
                      const ZOBSController::ListOptions& options, const base::Status& st) {
    if (!st.ok()) {
        LOG(INFO) << what << " failed" << ", req_key: " << req_key << ", prefix: " << options.prefix
                  << ", marker: " << options.marker << ", st: " << StatusText(st);
        return false;
    }
    LOG(INFO) << what << " success" << ", req_key: " << req_key << ", prefix: " << options.prefix
              << ", marker: " << options.marker
              << ", is_truncated: " << (options.is_truncated ? 1 : 0)
              << ", obj_size: " << options.object_summaries.size()
              << ", common_prefixes: " << options.common_prefixes.size()
              << ", st: " << StatusText(st);
    return true;
}

// --- set-up ---

ZobsBackendClient* ZobsBackendClient::GetInstance() {
    return Singleton<ZobsBackendClient>::get();
}

NamespaceConfig ZobsBackendClient::local_namespace_config() {
    NamespaceConfig config;
    config.set_nsid(0);
    NamespaceType ns_type = NAMESPACE_TYPE_ZOBS;
    CHECK(str2ns_type(FLAGS_type, &ns_type)) << "invalid type: " << FLAGS_type;
    config.set_type(ns_type);
    config.set_version(1);
    config.set_source_endpoint(FLAGS_zobs_endpoint);
    config.set_namespace_endpoint("namespace");
    config.set_group(1);
    config.set_inode_range(1);
    config.set_status(NAMESPACE_STATUS_IN_SERVICE);
    config.set_revalidation_disabled(true);
    ZobsConfig* zobs = config.mutable_zobs_config();
    zobs->set_bucket_name(FLAGS_zobs_bucket_name);
    zobs->set_access_key_id(FLAGS_zobs_access_key_id);
    zobs->set_access_key_secret(FLAGS_zobs_access_key_secret);
    return config;
}

ZobsBackendClient::ZobsBackendClient() {
    // Every request of this backend names namespace 0; the executor finds the bucket there.
    NamespaceConfigCache::GetInstance()->put(local_namespace_config());
    LOG(INFO) << "use zobs backend client";
}

int64_t ZobsBackendClient::inode_of(const std::string& rpath) {
    if (rpath == "/") {
        return 1;
    }
    uint64_t hash[2] = {0, 0};
    base::MurmurHash3_x64_128(rpath.data(), static_cast<int>(rpath.size()), 0, hash);
    // 0 marks a missing entry and 1 is the root.
    const int64_t ino = static_cast<int64_t>(hash[0] & 0x7fffffffffffffffULL);
    return ino < 2 ? ino + 2 : ino;
}

bool ZobsBackendClient::is_valid_entry_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

base::Status ZobsBackendClient::get_location(const TovraRequestKey& /*req_key*/, off_t /*off*/,
                                             size_t /*len*/, std::vector<TovraBlock>* blocks) {
    TovraBlock block;
    block.off = 0;
    block.len = FLAGS_tovrafs_max_file_size;
    block.hosts.push_back("localhost");
    block.names.push_back("localhost:" + std::to_string(FLAGS_tovrafs_data_transfer_port));
    blocks->push_back(std::move(block));
    return base::Status();
}

// --- lookups ---

struct ZobsBackendClient::HeadStep {
    TovraRequestKey key;
    Attribute* attr = nullptr;
    raft::Closure* done = nullptr;
    bool is_dir_hint = false;
    std::shared_ptr<ZobsBackendCall<ZOBSController::HeadOptions>> call;
    std::string symlink_target;
};

void ZobsBackendClient::get_attr(const TovraRequestKey& req_key, Attribute* attr,
                                 raft::Closure* done) {
    if (req_key.rpath == "/") {
        *attr = directory_attribute("/");
        finish_zobs_backend_op_in_zthread(done, base::Status());
        return;
    }
    auto step = std::make_shared<HeadStep>();
    step->key = req_key;
    step->attr = attr;
    step->done = done;
    step->is_dir_hint = attr->type == OBJECT_TYPE_DIR;
    step->call = new_zobs_backend_call<ZOBSController::HeadOptions>();
    step->call->options.object_name = path_to_object_name(
        step->is_dir_hint ? OBJECT_TYPE_DIR : OBJECT_TYPE_NORMAL, req_key.rpath);
    step->call->options.meta = &step->call->meta;
    issue_head(step);
}

void ZobsBackendClient::issue_head(const std::shared_ptr<HeadStep>& step) {
    issue_zobs_backend_call(step->call, [this, step](base::Status& st) { on_head(step, st); });
}

void ZobsBackendClient::on_head(const std::shared_ptr<HeadStep>& step, base::Status& st) {
    const std::string& object_name = step->call->options.object_name;
    const bool is_marker = ends_with_slash(object_name);
    if (!st.ok()) {
        if (st.error_code() == 404 && !is_marker) {
            step->call->options.object_name += '/';
            issue_head(step);
            return;
        }
        if (st.error_code() == 404 && step->is_dir_hint) {
            // Objects below a prefix make a directory without a marker of its own.
            *step->attr = directory_attribute(step->key.rpath);
            get_dir_link_and_size(step->key, step->attr, step->done);
            return;
        }
        LOG(WARNING) << "get_attr failed" << ", req_key: " << step->key
                     << ", object_name: " << object_name << ", st: " << StatusText(st);
        finish_zobs_backend_op(step->done, zobs_backend_failure(st));
        return;
    }
    Attribute* attr = step->attr;
    const ObjectMetaData& meta = step->call->meta;
    attr->deserialize(meta);
    if (is_marker) {
        if (attr->type != OBJECT_TYPE_DIR) {
            Attribute dir(false, OBJECT_TYPE_DIR);
            dir.init(*attr);
            dir.size = meta.content_length() > 0 ? meta.content_length() : 0;
            *attr = dir;
        }
        // A marker written by another tool has no mode: it must still stat as a directory.
        attr->mode = S_IFDIR | (attr->mode & 07777);
    } else if (attr->type == OBJECT_TYPE_DIR) {
        // Only a marker is a directory; an object of a plain name that claims to be one is read
        // as the file it is, so that its later changes name the same object.
        Attribute file(false, OBJECT_TYPE_NORMAL);
        file.init(*attr);
        file.size = meta.content_length() > 0 ? meta.content_length() : 0;
        file.mode = S_IFREG | (file.mode & 07777);
        *attr = file;
    } else if (!attr->is_symlink() && meta.object_type() == "Symlink") {
        // A symlink object of the store keeps its target in its own header, not in the user
        // metadata: read it, or the link would show as an empty file.
        read_symlink_target(step);
        return;
    }
    finish_lookup(step);
}

void ZobsBackendClient::read_symlink_target(const std::shared_ptr<HeadStep>& step) {
    auto call = new_zobs_backend_call<ZOBSController::GetSymlinkOptions>();
    call->options.object = step->call->options.object_name;
    call->options.target = &step->symlink_target;
    issue_zobs_backend_call(call, [this, step, call](base::Status& st) {
        if (!st.ok()) {
            LOG(WARNING) << "get_attr failed" << ", req_key: " << step->key
                         << ", object_name: " << call->options.object
                         << ", st: " << StatusText(st);
            finish_zobs_backend_op(step->done, zobs_backend_failure(st));
            return;
        }
        Attribute* attr = step->attr;
        attr->set_symlink_target(step->symlink_target);
        attr->mode = S_IFLNK | (attr->mode & 07777);
        finish_lookup(step);
    });
}

void ZobsBackendClient::finish_lookup(const std::shared_ptr<HeadStep>& step) {
    Attribute* attr = step->attr;
    attr->ino = inode_of(step->key.rpath);
    LOG(INFO) << "get_attr success" << ", req_key: " << step->key
              << ", object_name: " << step->call->options.object_name << ", attr: " << *attr
              << ", st: " << StatusText(base::Status());
    if (attr->type == OBJECT_TYPE_DIR) {
        attr->nlink = 2;
        get_dir_link_and_size(step->key, attr, step->done);
        return;
    }
    attr->nlink = 1;
    finish_zobs_backend_op(step->done, base::Status());
}

// --- directory counting ---

struct ZobsBackendClient::ListStep {
    TovraRequestKey key;
    Attribute* attr = nullptr;
    raft::Closure* done = nullptr;
    std::shared_ptr<ZobsBackendCall<ZOBSController::ListOptions>> call;
};

void ZobsBackendClient::get_dir_link_and_size(const TovraRequestKey& req_key, Attribute* attr,
                                              raft::Closure* done) {
    auto step = std::make_shared<ListStep>();
    step->key = req_key;
    step->attr = attr;
    step->done = done;
    step->call = new_listing(req_key.rpath, "/");
    issue_dir_count(step);
}

void ZobsBackendClient::issue_dir_count(const std::shared_ptr<ListStep>& step) {
    issue_zobs_backend_call(step->call, [this, step](base::Status& st) {
        ZOBSController::ListOptions& options = step->call->options;
        if (!log_listing_page("get_dir_link_and_size", step->key, options, st)) {
            finish_zobs_backend_op(step->done, zobs_backend_failure(st));
            return;
        }
        Attribute* attr = step->attr;
        for (const std::string& name : options.common_prefixes) {
            if (is_valid_entry_name(entry_name(options.prefix, name))) {
                ++attr->nlink;
            }
        }
        for (const ObjectSummary& summary : options.object_summaries) {
            if (summary.key == options.prefix ||
                !is_valid_entry_name(entry_name(options.prefix, summary.key))) {
                continue;
            }
            if (ends_with_slash(summary.key)) {
                ++attr->nlink;
            }
            attr->size += static_cast<int64_t>(summary.key.size());
        }
        if (!options.is_truncated) {
            finish_zobs_backend_op(step->done, base::Status());
        } else if (!advance_listing(&options)) {
            finish_zobs_backend_op(step->done, stalled_listing(options));
        } else {
            issue_dir_count(step);
        }
    });
}

// --- listings ---

struct ZobsBackendClient::ReaddirStep {
    TovraRequestKey key;
    std::map<std::string, Attribute>* attr_map = nullptr;
    raft::Closure* done = nullptr;
    std::shared_ptr<ZobsBackendCall<ZOBSController::ListOptions>> call;
    // Serialises the changes of *attr_map: the page's insertions and the removals of entries that
    // vanished before their lookup, which run in the lookups' completions.
    std::mutex map_mutex;
};

void ZobsBackendClient::readdir(const TovraRequestKey& req_key, ReaddirPage* page,
                                raft::Closure* done) {
    page->eof = true;
    readdir(req_key, &page->attr_map, done);
}

void ZobsBackendClient::readdir(const TovraRequestKey& req_key,
                                std::map<std::string, Attribute>* attr_map, raft::Closure* done) {
    auto step = std::make_shared<ReaddirStep>();
    step->key = req_key;
    step->attr_map = attr_map;
    step->done = done;
    step->call = new_listing(req_key.rpath, "/");
    issue_readdir_page(step);
}

void ZobsBackendClient::issue_readdir_page(const std::shared_ptr<ReaddirStep>& step) {
    issue_zobs_backend_call(step->call,
                            [this, step](base::Status& st) { on_readdir_page(step, st); });
}

void ZobsBackendClient::on_readdir_page(const std::shared_ptr<ReaddirStep>& step,
                                        base::Status& st) {
    ZOBSController::ListOptions& options = step->call->options;
    if (!log_listing_page("readdir", step->key, options, st)) {
        finish_zobs_backend_op(step->done, zobs_backend_failure(st));
        return;
    }

    struct Child {
        std::string entry;
        Attribute* attr;
    };
    std::vector<Child> children;
    {
        std::lock_guard<std::mutex> guard(step->map_mutex);
        for_each_listed_name(options, [&](const std::string& name, bool is_object) {
            if (name == options.prefix) {
                return;  // the directory's own marker
            }
            const std::string entry = entry_name(options.prefix, name);
            if (!is_valid_entry_name(entry)) {
                LOG(WARNING) << "skip object that names no valid path, req_key: " << step->key
                             << ", object_name: " << name;
                return;
            }
            // Objects come before common prefixes: a file and a directory of one name show as
            // the file.
            auto inserted = step->attr_map->emplace(
                entry, Attribute(true, is_object ? OBJECT_TYPE_NORMAL : OBJECT_TYPE_DIR));
            if (inserted.second) {
                children.push_back({entry, &inserted.first->second});
            }
        });
    }

    raft::Closure* page_done = create_closure([this, step](base::Status& page_st) {
        ZOBSController::ListOptions& page_options = step->call->options;
        if (!page_st.ok() || !page_options.is_truncated) {
            finish_zobs_backend_op(step->done, page_st);
        } else if (!advance_listing(&page_options)) {
            finish_zobs_backend_op(step->done, stalled_listing(page_options));
        } else {
            issue_readdir_page(step);
        }
    });
    if (children.empty()) {
        page_done->Run();
        return;
    }
    // The lookups of one page run at once; the next page waits for all of them.
    auto* group = new ClosureGroup<true, 4>(children.size(), page_done);
    for (size_t i = 0; i < children.size(); ++i) {
        raft::Closure* sub = group->sub_done(i);
        const std::string entry = children[i].entry;
        get_attr(child_key(step->key, entry), children[i].attr,
                 create_closure([step, entry, sub](base::Status& lookup_st) {
                     if (lookup_st.error_code() == ENOENT) {
                         // Deleted between the listing and its lookup: not an entry any more.
                         std::lock_guard<std::mutex> guard(step->map_mutex);
                         std::map<std::string, Attribute>* attr_map = step->attr_map;
                         auto it = attr_map->find(entry);
                         CHECK(it != attr_map->end());
                         if (it != attr_map->end()) {
                             attr_map->erase(it);
                         }
                     } else {
                         sub->status() = lookup_st;
                     }
                     sub->Run();
                 }));
    }
}

}  // namespace tovrafs
