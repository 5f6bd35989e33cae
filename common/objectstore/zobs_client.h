// ZOBSClient: the object client over the object-storage SDK, for namespaces of type
// NAMESPACE_TYPE_ZOBS and NAMESPACE_TYPE_QELT_STORAGE.
//
// Every operation hashes the caller's object name (a batch: its first name; a listing: its
// prefix), takes the pooled SDK client of (namespace, hash id) (zobs_client_pool.h), forms the key
// as the namespace's source_prefix followed by the name and addresses the bucket of the
// namespace's zobs_config. Its status is the SDK's result: 0, the HTTP status of a failed reply
// with the reply's error message, 1001 when no reply came, an SDK argument error (1007) or the
// codes stated below; (22, "Invalid nsid") when no pooled client can be had.
//
// The client holds no state of its own: any number of instances behave as one, and every
// operation may run on many threads at once.

#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags_declare.h>

#include "common/objectstore/object_client.h"
#include "cppsdk/include/zcesdk/zobs/client.h"

DECLARE_bool(zobs_rename_by_copy_delete);
DECLARE_bool(zobs_client_mock_not_found_if_upload_failed);

namespace tovrafs {

class ZOBSClient : public ObjectClient {
public:
    ZOBSClient() {}
    ~ZOBSClient() override {}

    // 416 with meta given: meta is filled from a head of the object, so that the caller learns
    // its real length; the result stays 416. With
    // zobs_client_mock_not_found_if_upload_failed, failures of get, put, append, copy_part and
    // complete_multipart report 404 (keeping the message).
    base::Status get_object(uint64_t nsid, const std::string& object_name,
                            base::IOBuf* object_value, off_t offset, uint64_t size,
                            ObjectMetaData* meta) const override;
    // The body is size bytes of fd from off when fd is not negative and size is not 0 (a
    // negative signed size: the rest of the file), else data. *etag gets the etag unquoted.
    base::Status put_object(uint64_t nsid, const std::string& object_name, const base::IOBuf& data,
                            int fd, off_t off, uint64_t size, std::string* etag,
                            ObjectMetaData* meta) const override;
    // A next_append_offset of 0 sends no offset. On 409 (offset mismatch) the object is headed
    // and *next_append_offset and *etag take its current values; the result stays 409 (a failed
    // head replaces it, a head 409 becoming 403).
    base::Status append_object(uint64_t nsid, const std::string& object_name,
                               const base::IOBuf& data, int fd, off_t off, uint64_t size,
                               std::string* etag, int64_t* next_append_offset,
                               ObjectMetaData* meta) const override;
    // The status carries an empty message.
    base::Status delete_object(uint64_t nsid, const std::string& object_name) const override;
    base::Status delete_multi_objects(uint64_t nsid, const std::vector<std::string>& object_names,
                                      FailStatusMap* fail_statuses) const override;
    base::Status head_object(uint64_t nsid, const std::string& object_name,
                             ObjectMetaData* meta) const override;
    base::Status head_multi_objects(uint64_t nsid, const std::vector<std::string>& object_names,
                                    std::map<std::string, ObjectMetaData>* metas,
                                    FailStatusMap* fail_statuses) const override;
    // Listed keys lose the source prefix (the object named by the prefix itself is left out);
    // common prefixes and the next marker keep it, so the marker can be passed back as it is.
    base::Status list_objects(uint64_t nsid, const std::string& prefix, const std::string& marker,
                              const std::string& delimiter, uint64_t max_count,
                              std::vector<ObjectSummary>* object_summaries,
                              std::vector<std::string>* common_prefixes, bool* is_truncated,
                              std::string* next_marker) const override;
    // Both keys take the source namespace's prefix; dst_nsid gives only the destination bucket.
    // (22, "Invalid dst nsid") when its configuration cannot be had.
    base::Status copy_object(uint64_t nsid, uint64_t dst_nsid, const std::string& src_object_name,
                             const std::string& dst_object_name, ObjectMetaData* meta,
                             std::string* etag) const override;
    // (22, "Invalid src object size or dst object size") for empty or unequal lists.
    base::Status copy_multi_objects(uint64_t nsid, uint64_t dst_nsid,
                                    const std::vector<std::string>& src_object_names,
                                    const std::vector<std::string>& dst_object_names,
                                    FailStatusMap* fail_statuses) const override;
    // By the store's rename in zobs namespaces, by copy and delete in qelt namespaces or with
    // zobs_rename_by_copy_delete; (22, "namespace type error") for other types.
    base::Status rename_object(uint64_t nsid, const std::string& src_object_name,
                               const std::string& dst_object_name) const override;
    base::Status rename_multi_objects(uint64_t nsid,
                                      const std::vector<std::string>& src_object_names,
                                      const std::vector<std::string>& dst_object_names,
                                      FailStatusMap* fail_statuses) const override;
    // A stored target that begins with the source prefix loses it; an empty result is
    // (400, "Empty symlink target").
    base::Status get_symlink(uint64_t nsid, const std::string& object_name,
                             std::string* target) const override;
    base::Status get_multi_symlinks(uint64_t nsid, const std::vector<std::string>& object_names,
                                    std::map<std::string, std::string>* targets,
                                    FailStatusMap* fail_statuses) const override;
    base::Status put_symlink(uint64_t nsid, const std::string& object_name,
                             const std::string& target, bool fix_source_prefix) const override;
    // (22, "Invalid object size or target size") for lists of different lengths.
    base::Status put_multi_symlinks(uint64_t nsid, const std::vector<std::string>& object_names,
                                    const std::vector<std::string>& targets, bool fix_source_prefix,
                                    FailStatusMap* fail_statuses) const override;
    base::Status init_multipart(uint64_t nsid, const std::string& object_name,
                                std::string* upload_id) const override;
    base::Status upload_part(uint64_t nsid, const std::string& object_name,
                             const std::string& upload_id, int part_number, int fd, off_t off,
                             uint64_t size, std::string* etag) const override;
    // (1007, "add multiparts over limit") without a request for a part number outside 1 to
    // 10000.
    base::Status complete_multipart(uint64_t nsid, const std::string& object_name,
                                    const std::string& upload_id,
                                    std::vector<std::pair<int, std::string>> part_list,
                                    std::string* etag) const override;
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
    // With a client of its own (not pooled), made for the call.
    base::Status head_bucket(const ZobsConfig& zobs_config,
                             const std::string& source_endpoint) const override;
    base::Status get_bucket_stats(uint64_t nsid, ZOBSBucketStats* bucket_stats) const override;

    // The two ways of renaming that rename_object and rename_multi_objects choose between.
    base::Status rename_object_nocopy(uint64_t nsid, const std::string& src_object_name,
                                      const std::string& dst_object_name) const;
    // Copy, then delete of the source; nothing is undone when the delete fails.
    base::Status rename_object_internal(uint64_t nsid, const std::string& src_object_name,
                                        const std::string& dst_object_name) const;
    base::Status rename_multi_objects_internal(uint64_t nsid,
                                               const std::vector<std::string>& src_object_names,
                                               const std::vector<std::string>& dst_object_names,
                                               FailStatusMap* fail_statuses) const;

    // Reads one object's metadata (meta may be null) or bytes with a given SDK client, by full
    // key.
    static base::Status head_object_from_bucket(zelno::zobs::cppsdk::Client* client,
                                                const std::string& bucket_name,
                                                const std::string& raw_object_name,
                                                ObjectMetaData* meta);
    static base::Status get_object_from_bucket(zelno::zobs::cppsdk::Client* client,
                                               const std::string& bucket_name,
                                               const std::string& raw_object_name,
                                               base::IOBuf* object_value, int64_t offset,
                                               uint64_t size, ObjectMetaData* meta);
};

}  // namespace tovrafs
