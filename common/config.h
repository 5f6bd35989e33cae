// The configuration every program of the product shares: the flags of the log set-up, the node
// endpoint and the cluster's addresses; the node endpoint itself (the address by which this
// process names itself in every request to the cluster); file logging through vexlog; and the
// values the product forces onto the libraries' flags.
//
// Start-up calls init_common_gflag, then init_vexlog, then init_local_addr, once, on the starting
// thread, before any other thread reads the node endpoint or logs through the sink.

#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"

DECLARE_string(ip_and_port);
DECLARE_string(interfaces);
DECLARE_int32(init_local_addr_retry_count);
DECLARE_string(vexlog_path);
DECLARE_string(vexlog_process);
DECLARE_int32(vexlog_split_type);
DECLARE_int32(vexlog_quota_size);
DECLARE_int32(vexlog_quota_day);
DECLARE_int32(vexlog_quota_hour);
DECLARE_int32(vexlog_cut_size_mb);
DECLARE_bool(vexlog_enable_async);
DECLARE_bool(vexlog_enable_wf);
DECLARE_bool(use_vexlog);
DECLARE_string(tovrafs_master);
DECLARE_string(tovrafs_master_rg_id);
DECLARE_string(tovrafs_namespace_rg_id);
DECLARE_int32(tovrafs_dataset_job_gc_interval_s);
DECLARE_int32(tovrafs_max_connections_per_node);
DECLARE_int32(tovrafs_dataserver_block_size);
DECLARE_int32(tovrafs_lease_lifecycle_s);

namespace tovrafs {

// Derives the node endpoint from --ip_and_port: an address of 0.0.0.0 is replaced by the host's
// (--interfaces first), a port of 0 by node_port_of_process(getpid(), now), so that two processes
// of one host never name themselves alike (the metadata server keys its reply cache by the node).
// 0, or -1 after an ERROR line when the flag does not parse or no address is found.
int init_local_addr();

// A copy of the node endpoint; 0.0.0.0:0 until init_local_addr succeeds. Any thread.
base::EndPoint get_local_addr();

// Replaces the node endpoint; start-up only.
void set_local_addr(const base::EndPoint& ep);

// A node port that names one live process of the host: no two processes alive at the same time
// get the same value, since it holds the whole process id (Linux ids stay below 2^22), with the
// low 9 bits of start_time_s below it to tell a restarted process from an old one of the same id.
// Non-negative, so it fits the wire's signed 32-bit port, and never base::EXTENDED_ENDPOINT_PORT
// (the one process id and second that would give it get the neighbouring second's value).
int32_t node_port_of_process(pid_t pid, time_t start_time_s);

// Sets up file logging through the vexlog sink from the vexlog_* flags and installs the sink for
// all threads. 0, or -1 after "Fail to setup vexlog" at ERROR.
int init_vexlog();

// Forces the libraries' flags to the product's values (flags not linked into the program are
// skipped).
void init_common_gflag();

}  // namespace tovrafs
