// ObjectClient: the synchronous operations through which the executor's handlers reach an object
// store, one implementation per kind of store: ZOBSClient over the object-storage SDK (zobs and
// qelt namespaces) and S3Client over S3 (S3 namespaces).
//
// Operations name a namespace by its id and objects by their names inside it; an implementation
// finds the bucket, key prefix, endpoint and credentials itself. Every operation blocks its thread
// until the store has answered or been given up on, and returns a base::Status:
//   0; an HTTP status of the store (400, 403, 404, 409, 416, 429, other 4xx and 5xx); 1001 (SDK)
//   or -1 (S3) when no answer came; 100007 (EPARTIALSUCCESS) for a batch with failed elements;
//   22 when the implementation cannot serve the namespace or the arguments; 95 (or 5 for the S3
//   append) for an operation it does not offer.
// Written arguments are filled on success only unless the implementation says otherwise.
//
// Batches take fail_statuses, owned by the caller and passed in empty: for each failed element an
// entry at the element's index (for pairs: the index in the source list). The result is success
// when every element succeeded, 100007 when at least one failed (all of them included), or the
// failure of the whole send, with no entries.
//
// Every operation is const and an instance serves any number of threads at once.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/iobuf.h"
#include "base/status.h"
#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"
#include "cppsdk/include/zcesdk/zobs/model/summaries.h"
#include "proto/namespace_config.pb.h"

namespace tovrafs {

typedef zelno::zobs::cppsdk::ObjectMetaData ZOBSObjectMetaData;
typedef zelno::zobs::cppsdk::ObjectMetaData ObjectMetaData;
typedef zelno::zobs::cppsdk::ObjectSummary ObjectSummary;
typedef zelno::zobs::cppsdk::PartSummary PartSummary;

// Failures of the object store as they reach callers.
enum ZOBSError : int {
    ZOBS_KEY_NOT_EXIST = 404,
    ZOBS_BAD_REQ = 400,
    ZOBS_FORBIDDEN = 403,
    ZOBS_CONFLICT = 409,
    ZOBS_RANGE_NOT_SATISFIED = 416,
    ZOBS_TOO_MANY_REQUESTS = 429,
    ZOBS_RPC_FAIL = 1001,  // no answer at all
};

// Statistics of a namespace's bucket; sizes in units of 1024 bytes.
struct ZOBSBucketStats {
    std::string name;
    std::string owner;
    int64_t used_size = 0;
    int64_t num_objects = 0;
    bool quota_enabled = false;
    int64_t max_size = 0;     // meaningful when quota_enabled
    int64_t max_objects = 0;  // meaningful when quota_enabled
    int64_t pool_free_size = 0;
};

typedef std::map<int, base::Status> FailStatusMap;

class ObjectClient {
public:
    ObjectClient() {}
    virtual ~ObjectClient() {}

    // size bytes from offset (the whole object when size is 0) into *object_value; *meta (may be
    // null) gets the object's metadata.
    virtual base::Status get_object(uint64_t nsid, const std::string& object_name,
                                    base::IOBuf* object_value, off_t offset, uint64_t size,
                                    ObjectMetaData* meta) const = 0;
    // The whole object, from size bytes of fd at off, or from data when there is no file (which
    // source is read is the implementation's rule); meta (may be null) is stored with it.
    virtual base::Status put_object(uint64_t nsid, const std::string& object_name,
                                    const base::IOBuf& data, int fd, off_t off, uint64_t size,
                                    std::string* etag, ObjectMetaData* meta) const = 0;
    // Appends at *next_append_offset; on success *next_append_offset is the offset of the next
    // append and *etag the new etag.
    virtual base::Status append_object(uint64_t nsid, const std::string& object_name,
                                       const base::IOBuf& data, int fd, off_t off, uint64_t size,
                                       std::string* etag, int64_t* next_append_offset,
                                       ObjectMetaData* meta) const = 0;
    virtual base::Status delete_object(uint64_t nsid, const std::string& object_name) const = 0;
    virtual base::Status delete_multi_objects(uint64_t nsid,
                                              const std::vector<std::string>& object_names,
                                              FailStatusMap* fail_statuses) const = 0;
    virtual base::Status head_object(uint64_t nsid, const std::string& object_name,
                                     ObjectMetaData* meta) const = 0;
    // *metas gets one entry per object that answered, under the caller's name.
    virtual base::Status head_multi_objects(uint64_t nsid,
                                            const std::vector<std::string>& object_names,
                                            std::map<std::string, ObjectMetaData>* metas,
                                            FailStatusMap* fail_statuses) const = 0;
    // One page of at most max_count entries after marker, beginning with prefix, grouped at
    // delimiter (empty: recursive). On success both sequences are replaced by the page's.
    virtual base::Status list_objects(uint64_t nsid, const std::string& prefix,
                                      const std::string& marker, const std::string& delimiter,
                                      uint64_t max_count,
                                      std::vector<ObjectSummary>* object_summaries,
                                      std::vector<std::string>* common_prefixes, bool* is_truncated,
                                      std::string* next_marker) const = 0;
    // Server-side copy from namespace nsid into the bucket of dst_nsid; with meta the copy gets
    // that metadata. On success *etag (when not null) is the copy's etag, unquoted: a store may
    // give a copy an etag of its own (even a copy onto itself), and reads that check the etag
    // must send the new one.
    virtual base::Status copy_object(uint64_t nsid, uint64_t dst_nsid,
                                     const std::string& src_object_name,
                                     const std::string& dst_object_name, ObjectMetaData* meta,
                                     std::string* etag) const = 0;
    virtual base::Status copy_multi_objects(uint64_t nsid, uint64_t dst_nsid,
                                            const std::vector<std::string>& src_object_names,
                                            const std::vector<std::string>& dst_object_names,
                                            FailStatusMap* fail_statuses) const = 0;
    virtual base::Status rename_object(uint64_t nsid, const std::string& src_object_name,
                                       const std::string& dst_object_name) const = 0;
    virtual base::Status rename_multi_objects(uint64_t nsid,
                                              const std::vector<std::string>& src_object_names,
                                              const std::vector<std::string>& dst_object_names,
                                              FailStatusMap* fail_statuses) const = 0;
    virtual base::Status get_symlink(uint64_t nsid, const std::string& object_name,
                                     std::string* target) const = 0;
    virtual base::Status get_multi_symlinks(uint64_t nsid,
                                            const std::vector<std::string>& object_names,
                                            std::map<std::string, std::string>* targets,
                                            FailStatusMap* fail_statuses) const = 0;
    // With fix_source_prefix the namespace's key prefix is put in front of target.
    virtual base::Status put_symlink(uint64_t nsid, const std::string& object_name,
                                     const std::string& target, bool fix_source_prefix) const = 0;
    virtual base::Status put_multi_symlinks(uint64_t nsid,
                                            const std::vector<std::string>& object_names,
                                            const std::vector<std::string>& targets,
                                            bool fix_source_prefix,
                                            FailStatusMap* fail_statuses) const = 0;
    virtual base::Status init_multipart(uint64_t nsid, const std::string& object_name,
                                        std::string* upload_id) const = 0;
    // size bytes of fd from off as part part_number.
    virtual base::Status upload_part(uint64_t nsid, const std::string& object_name,
                                     const std::string& upload_id, int part_number, int fd,
                                     off_t off, uint64_t size, std::string* etag) const = 0;
    // Joins the listed (part number, etag) parts, in list order.
    virtual base::Status complete_multipart(uint64_t nsid, const std::string& object_name,
                                            const std::string& upload_id,
                                            std::vector<std::pair<int, std::string>> part_list,
                                            std::string* etag) const = 0;
    // Bytes off to off + size - 1 of the source as one part of the upload of dst_object_name,
    // whose bucket is that of dst_nsid.
    virtual base::Status copy_part(uint64_t nsid, uint64_t dst_nsid,
                                   const std::string& src_object_name,
                                   const std::string& dst_object_name, const std::string& upload_id,
                                   int part_number, off_t off, uint64_t size,
                                   std::string* etag) const = 0;
    // One page of the upload's parts after part number marker.
    virtual base::Status list_parts(uint64_t nsid, int marker, int* next_marker, int max_parts,
                                    std::vector<PartSummary>* part_summaries, bool* is_truncated,
                                    const std::string& object_name,
                                    const std::string& upload_id) const = 0;
    virtual base::Status abort_multipart(uint64_t nsid, const std::string& object_name,
                                         const std::string& upload_id) const = 0;
    // Whether the bucket named in zobs_config answers at source_endpoint with its credentials.
    // Neither argument is changed.
    virtual base::Status head_bucket(const ZobsConfig& zobs_config,
                                     const std::string& source_endpoint) const = 0;
    // (95, "not support"), bucket_stats untouched.
    virtual base::Status get_bucket_stats(uint64_t nsid, ZOBSBucketStats* bucket_stats) const;

private:
    ObjectClient(const ObjectClient&) = delete;
    ObjectClient& operator=(const ObjectClient&) = delete;
};

}  // namespace tovrafs
