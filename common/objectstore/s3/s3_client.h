// S3Client: the object client for namespaces of type NAMESPACE_TYPE_S3, over our S3 layer
// (S3HttpClient). The executor makes exactly one and calls it from its pool threads.
//
// Every operation takes the namespace's configuration snapshot and the namespace's cached S3
// client (one per namespace, rebuilt when the configuration version changes), forms the key as
// the namespace's source_prefix followed by the name, sends one S3 request (a batch is a loop of
// requests or one multi-object delete) and returns base::Status(the reply's HTTP status, or -1
// when no reply came; the service's error code text). (22, "Invalid nsid") when the namespace's
// configuration cannot be had. ETags are given without quotes in every result. Listed keys keep
// the source prefix.
//
// Operations S3 does not offer here answer at once: append (5, "not support"), multi-object
// copies, symlinks and part listings (95 with their texts); head_bucket succeeds without a
// request.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "common/objectstore/namespace_config_source.h"
#include "common/objectstore/object_client.h"
#include "common/objectstore/s3/s3_http_client.h"

DECLARE_int32(s3_sdk_log_level);
DECLARE_int32(s3_op_timeout_s);
DECLARE_int32(s3_connect_timeout_s);

namespace tovrafs {

// One cached S3 client of a namespace.
struct S3ClientWithVersion : public base::RefCountedThreadSafe<S3ClientWithVersion> {
    S3ClientWithVersion(std::unique_ptr<S3HttpClient> client_in, uint64_t version_in)
        : client(std::move(client_in)), version(version_in) {}

    const std::unique_ptr<S3HttpClient> client;
    const uint64_t version;  // of the configuration the client was built from

private:
    friend class base::RefCountedThreadSafe<S3ClientWithVersion>;
    ~S3ClientWithVersion() {}
};

typedef scoped_refptr<S3ClientWithVersion> S3ClientWithVersionPtr;

class S3Client : public ObjectClient {
public:
    // Sets the S3 layer's log detail from s3_sdk_log_level, once.
    S3Client();
    ~S3Client() override;

    // size 0 reads the whole object; a body shorter than announced is (5, "io failed").
    base::Status get_object(uint64_t nsid, const std::string& object_name,
                            base::IOBuf* object_value, off_t offset, uint64_t size,
                            ObjectMetaData* meta) const override;
    // From data when fd is negative, else size bytes of fd from off (a range past the end of the
    // file is (5, "file range beyond end of file")); only meta's user metadata is sent.
    base::Status put_object(uint64_t nsid, const std::string& object_name, const base::IOBuf& data,
                            int fd, off_t off, uint64_t size, std::string* etag,
                            ObjectMetaData* meta) const override;
    base::Status append_object(uint64_t nsid, const std::string& object_name,
                               const base::IOBuf& data, int fd, off_t off, uint64_t size,
                               std::string* etag, int64_t* next_append_offset,
                               ObjectMetaData* meta) const override;
    base::Status delete_object(uint64_t nsid, const std::string& object_name) const override;
    // Keys that could not be removed get (5, the service's code text); sent in requests of at
    // most 1000 keys.
    base::Status delete_multi_objects(uint64_t nsid, const std::vector<std::string>& object_names,
                                      FailStatusMap* fail_statuses) const override;
    base::Status head_object(uint64_t nsid, const std::string& object_name,
                             ObjectMetaData* meta) const override;
    base::Status head_multi_objects(uint64_t nsid, const std::vector<std::string>& object_names,
                                    std::map<std::string, ObjectMetaData>* metas,
                                    FailStatusMap* fail_statuses) const override;
    // marker is the continuation token of the page before; an empty prefix lists the whole
    // bucket (the source prefix is not applied then).
    base::Status list_objects(uint64_t nsid, const std::string& prefix, const std::string& marker,
                              const std::string& delimiter, uint64_t max_count,
                              std::vector<ObjectSummary>* object_summaries,
                              std::vector<std::string>* common_prefixes, bool* is_truncated,
                              std::string* next_marker) const override;
    // The destination key is dst_object_name under the destination namespace's prefix, in its
    // bucket; (22, "Invalid dst nsid") when its configuration cannot be had. With meta, only its
    // user metadata is sent (directive REPLACE).
    base::Status copy_object(uint64_t nsid, uint64_t dst_nsid, const std::string& src_object_name,
                             const std::string& dst_object_name, ObjectMetaData* meta,
                             std::string* etag) const override;
    base::Status copy_multi_objects(uint64_t nsid, uint64_t dst_nsid,
                                    const std::vector<std::string>& src_object_names,
                                    const std::vector<std::string>& dst_object_names,
                                    FailStatusMap* fail_statuses) const override;
    // Copy, then delete; a failed delete leaves both objects.
    base::Status rename_object(uint64_t nsid, const std::string& src_object_name,
                               const std::string& dst_object_name) const override;
    // One rename per pair: on a pool thread one after the other in this thread (waiting there for
    // jobs of the same pool could starve it), elsewhere all at once through the executor at
    // MEDIUM_PRIORITY, waiting for every pair.
    base::Status rename_multi_objects(uint64_t nsid,
                                      const std::vector<std::string>& src_object_names,
                                      const std::vector<std::string>& dst_object_names,
                                      FailStatusMap* fail_statuses) const override;
    base::Status get_symlink(uint64_t nsid, const std::string& object_name,
                             std::string* target) const override;
    base::Status get_multi_symlinks(uint64_t nsid, const std::vector<std::string>& object_names,
                                    std::map<std::string, std::string>* targets,
                                    FailStatusMap* fail_statuses) const override;
    base::Status put_symlink(uint64_t nsid, const std::string& object_name,
                             const std::string& target, bool fix_source_prefix) const override;
    base::Status put_multi_symlinks(uint64_t nsid, const std::vector<std::string>& object_names,
                                    const std::vector<std::string>& targets, bool fix_source_prefix,
                                    FailStatusMap* fail_statuses) const override;
    base::Status init_multipart(uint64_t nsid, const std::string& object_name,
                                std::string* upload_id) const override;
    base::Status upload_part(uint64_t nsid, const std::string& object_name,
                             const std::string& upload_id, int part_number, int fd, off_t off,
                             uint64_t size, std::string* etag) const override;
    base::Status complete_multipart(uint64_t nsid, const std::string& object_name,
                                    const std::string& upload_id,
                                    std::vector<std::pair<int, std::string>> part_list,
                                    std::string* etag) const override;
    // The part goes to the upload of dst_object_name in the destination namespace's bucket,
    // under its prefix.
    base::Status copy_part(uint64_t nsid, uint64_t dst_nsid, const std::string& src_object_name,
                           const std::string& dst_object_name, const std::string& upload_id,
                           int part_number, off_t off, uint64_t size,
                           std::string* etag) const override;
    base::Status list_parts(uint64_t nsid, int marker, int* next_marker, int max_parts,
                            std::vector<PartSummary>* part_summaries, bool* is_truncated,
                            const std::string& object_name,
                            const std::string& upload_id) const override;
    base::Status abort_multipart(uint64_t nsid, const std::string& object_name,
                                 const std::string& upload_id) const override;
    base::Status head_bucket(const ZobsConfig& zobs_config,
                             const std::string& source_endpoint) const override;

    // The namespace's cached client, built or rebuilt when needed; null when its configuration
    // cannot be had (the entry is dropped when the namespace is missing or deleted).
    static S3ClientWithVersionPtr get_s3_client(uint64_t nsid, NamespaceConfigSnapshot* config);
};

// "bytes=<off>-<off + size - 1>"; size must be positive (a failed check is logged for 0).
std::string query_range(off_t off, size_t size);
// bkt "/" obj, as they are.
std::string copy_source(const std::string& bkt, const std::string& obj);
// Fills meta from what a head or a get told: content type, last-modified seconds, content length,
// the unquoted etag and the user metadata (added to what meta holds).
void init_zobs_meta(ObjectMetaData* meta, const S3ObjectInfo& result);

}  // namespace tovrafs
