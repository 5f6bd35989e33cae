// Names and label lists of the labelled metric families shared by the object-store executor and
// the process's version gauge (the client's own families are named with the client).

#pragma once

#include <list>
#include <string>

namespace tovrafs {

// Label names, in the order their values are given.
const std::list<std::string> common_zobs_man_labels = {"ret_code", "nsid"};
const std::list<std::string> tovrafs_module_version_labels = {"tovrafs_version",
                                                              "kernel_version"};

// Latency families of the executor's requests, per result code and namespace.
const std::string zobs_man_ns_get_object_latency = "zobs_man_ns_get_object";
const std::string zobs_man_ns_put_object_latency = "zobs_man_ns_put_object";
const std::string zobs_man_ns_append_object_latency = "zobs_man_ns_append_object";
const std::string zobs_man_ns_copy_object_latency = "zobs_man_ns_copy_object";
const std::string zobs_man_ns_init_multipart_latency = "zobs_man_ns_init_multipart";
const std::string zobs_man_ns_complete_multipart_latency = "zobs_man_ns_complete_multipart";
const std::string zobs_man_ns_abort_multipart_latency = "zobs_man_ns_abort_multipart";

// 60-second window families of the executor's requests and bytes.
const std::string zobs_man_ns_get_bytes_minute = "zobs_man_ns_get_bytes_minute";
const std::string zobs_man_ns_get_minute = "zobs_man_ns_get_minute";
const std::string zobs_man_ns_put_bytes_minute = "zobs_man_ns_put_bytes_minute";
const std::string zobs_man_ns_put_minute = "zobs_man_ns_put_minute";
const std::string zobs_man_ns_append_bytes_minute = "zobs_man_ns_append_bytes_minute";
const std::string zobs_man_ns_append_minute = "zobs_man_ns_append_minute";
const std::string zobs_man_ns_copy_bytes_minute = "zobs_man_ns_copy_bytes_minute";
const std::string zobs_man_ns_copy_minute = "zobs_man_ns_copy_minute";
const std::string zobs_man_ns_init_multipart_minute = "zobs_man_ns_init_multipart_minute";
const std::string zobs_man_ns_complete_multipart_minute = "zobs_man_ns_complete_multipart_minute";
const std::string zobs_man_ns_abort_multipart_minute = "zobs_man_ns_abort_multipart_minute";

// Recorded into by the executor but registered by no process configuration: lookups of them
// yield the registry's dummies.
const std::string zobs_man_list_objects_minute = "zobs_man_list_objects_minute";
const std::string zobs_man_list_objects_latency = "zobs_man_list_objects";
const std::string zobs_man_head_objects_minute = "zobs_man_head_objects_minute";
const std::string zobs_man_head_objects_num_minute = "zobs_man_head_objects_num_minute";
const std::string zobs_man_head_objects_latency = "zobs_man_head_objects";

// The status gauge of the running version, labelled with the product and kernel version texts.
const std::string tovrafs_module_version = "tovrafs_module_version";

}  // namespace tovrafs
