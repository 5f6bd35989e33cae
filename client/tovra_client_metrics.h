// The client facade's process-wide metric variables of the data path, all exposed with the prefix
// "tovrafs_client": bytes read and written (running totals and per-second rates), the average
// sizes of reads and writes (and their averages over the last minute), and the number of closes
// that failed after the facade had already answered them (asynchronous upload). Safe for any
// number of threads.

#pragma once

#include <stdint.h>

namespace tovrafs {

// A successful read that returned bytes_returned bytes.
void record_read_bytes(int64_t bytes_returned);
// A successful write of bytes_written bytes.
void record_write_bytes(int64_t bytes_written);
// A close run in the background that failed: nobody is left to hear about it but the log and this
// counter.
void record_async_close_failure();

// The running totals, for tests.
int64_t read_bytes_count();
int64_t write_bytes_count();
int64_t async_close_failure_count();

}  // namespace tovrafs
