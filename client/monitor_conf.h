// The mount client's labelled metric families: their names and label lists, kept in one place for
// the code that records into them, and the set-up call that registers them with the process's
// registry (common/zvar_monitor.h) together with the object-store executor's families and the
// version gauge (common/monitor_conf.h).

#pragma once

#include <list>
#include <string>

#include "common/monitor_conf.h"

namespace tovrafs {

// Label names, in the order their values are given: the decimal result code of the operation
// and, for reads, where the data came from.
const std::list<std::string> client_write_labels = {"ret_code"};
const std::list<std::string> client_read_labels = {"ret_code", "source"};
const std::list<std::string> client_flush_labels = {"ret_code"};

// Latency families of the client's data operations. The names carry no "_latency" ending: the
// metric library appends its own endings when it dumps a latency recorder.
const std::string tovrafs_client_write_latency = "tovrafs_client_write";
const std::string tovrafs_client_read_latency = "tovrafs_client_read";
const std::string tovrafs_client_flush_latency = "tovrafs_client_flush";

// 60-second window families of the client's data operations: counts and bytes.
const std::string tovrafs_client_write_minute = "tovrafs_client_write_minute";
const std::string tovrafs_client_read_minute = "tovrafs_client_read_minute";
const std::string tovrafs_client_flush_minute = "tovrafs_client_flush_minute";
const std::string tovrafs_client_write_bytes_minute = "tovrafs_client_write_bytes_minute";
const std::string tovrafs_client_read_bytes_minute = "tovrafs_client_read_bytes_minute";

namespace client {

// The client's metric set-up, called once at client start after logging and the node endpoint
// are set up and before anything records. Sets --tovrafs_service_module to "client"; installs the
// metric report's two dump options (the plain metrics and the labelled families the report
// sends, without the 99.9 and 99.99 percentiles) unless both are already set; adds the client's
// families to the registry's configuration containers (a name already there keeps its entry);
// initialises the registry; and sets the version gauge of this build and kernel to 1.
// Runs on the start-up thread only; a second call keeps every existing family and metric.
void init_zvar_monitor_variables();

}  // namespace client
}  // namespace tovrafs
