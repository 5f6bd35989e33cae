#include "common/objectstore/zobs_man_metrics.h"

#include <string>

namespace tovrafs {

namespace {

const char kPrefix[] = "zobs_man";
const time_t kWindowSeconds = 60;

std::string minute(const char* name) { return std::string(name) + "_minute"; }

}  // namespace

ZobsOpMetrics::ZobsOpMetrics(const char* count_name, const char* latency_name,
                             const char* running_name, const char* fail_name,
                             const char* fail_latency_name)
    : count(kPrefix, count_name),
      count_minute(kPrefix, minute(count_name), &count, kWindowSeconds),
      latency_us(kPrefix, latency_name),
      running(kPrefix, running_name),
      fail_count(kPrefix, fail_name),
      fail_count_minute(kPrefix, minute(fail_name), &fail_count, kWindowSeconds),
      fail_latency_us(kPrefix, fail_latency_name) {}

void ZobsOpMetrics::record(bool is_success, int64_t amount, int64_t time_used_us) {
    if (is_success) {
        count << amount;
        latency_us << time_used_us;
    } else {
        fail_count << 1;
        fail_latency_us << time_used_us;
    }
}

ZOBSManMetrics::ZOBSManMetrics()
    : get("get_bytes", "get_latency_us", "running_get_num", "get_fail", "get_fail_latency_us"),
      put("put_bytes", "put_latency_us", "running_put_num", "put_fail", "put_fail_latency_us"),
      append("append_bytes", "append_latency_us", "running_append_num", "append_fail",
             "append_fail_latency_us"),
      remove("delete_count", "delete_latency_us", "running_delete_num", "delete_fail_count",
             "delete_fail_latency_us"),
      copy("copy_count", "copy_latency_us", "running_copy_num", "copy_fail_count",
           "copy_fail_latency_us"),
      head("head_count", "head_latency_us", "running_head_num", "head_fail_count",
           "head_fail_latency_us"),
      rename("rename_count", "rename_latency_us", "running_rename_num", "rename_fail_count",
             "rename_fail_latency_us"),
      get_symlink("get_symlink_count", "get_symlink_latency_us", "running_get_symlink_num",
                  "get_symlink_fail_count", "get_symlink_fail_latency_us"),
      put_symlink("put_symlink_count", "put_symlink_latency_us", "running_put_symlink_num",
                  "put_symlink_fail_count", "put_symlink_fail_latency_us"),
      init_multipart("init_multipart_count", "init_multipart_latency_us",
                     "running_init_multipart_num", "init_multipart_fail_count",
                     "init_multipart_fail_latency_us"),
      complete_multipart("complete_multipart_count", "complete_multipart_latency_us",
                         "running_complete_multipart_num", "complete_multipart_fail_count",
                         "complete_multipart_fail_latency_us"),
      abort_multipart("abort_multipart_count", "abort_multipart_latency_us",
                      "running_abort_multipart_num", "abort_multipart_fail_count",
                      "abort_multipart_fail_latency_us"),
      upload_part("upload_part_count", "upload_part_latency_us", "running_upload_part_num",
                  "upload_part_fail_count", "upload_part_fail_latency_us"),
      copy_part("copy_part_count", "copy_part_latency_us", "running_copy_part_num",
                "copy_part_fail_count", "copy_part_fail_latency_us"),
      list_parts_latency_us(kPrefix, "list_part_latency_us"),
      list_parts_fail_latency_us(kPrefix, "list_part_fail_latency_us"),
      bucket_stats("get_bucket_stats", "get_bucket_stats_latency_us",
                   "running_get_bucket_stats_num", "get_bucket_stats_fail",
                   "get_bucket_stats_fail_latency_us") {}

}  // namespace tovrafs
