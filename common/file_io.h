// Positional file I/O on IOBufs, and single numbers kept in text files (the kernel's tunables under
// /sys, for one). Reentrant; failures are logged at WARNING and reported by the result.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "base/iobuf.h"

namespace tovrafs {

// Appends up to size bytes read from fd at offset to portal, straight into its blocks. Returns the
// bytes read (fewer than size only at end of file), 0 for a size of 0, or -1 on an error other
// than EINTR (which is retried).
ssize_t file_pread(base::IOPortal* portal, int fd, off_t offset, size_t size);

// Writes all of data to fd at offset without copying the payload; data itself is left unchanged.
// Returns data.size(), or -1 on an error other than EINTR (which is retried).
ssize_t file_pwrite(const base::IOBuf& data, int fd, off_t offset);

// Reads one unsigned decimal number from the first line of a text file (at most 127 characters,
// one trailing newline allowed). 0, or -1 when the file cannot be read or holds anything else.
int get_value_from_file(const std::string& path, uint64_t* value);

// Replaces the file's content with the decimal text of value, without a newline. 0 or -1.
int put_value_to_file(const std::string& path, uint64_t value);

}  // namespace tovrafs
