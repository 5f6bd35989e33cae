// The common runtime's small shared helpers, gathered under one header: protobuf helpers,
// positional file I/O, host addresses and endpoint lists, text helpers, the zthread runners, the
// free-memory releaser, the crash handler, the super-namespace configuration and the packed
// version number.

#pragma once

#include <stdint.h>

#include <string>

#include <gflags/gflags_declare.h>

#include "common/crash_handler.h"
#include "common/file_io.h"
#include "common/free_memory_cleaner.h"
#include "common/host_address.h"
#include "common/proto_helpers.h"
#include "common/super_namespace_config.h"
#include "common/text_helpers.h"
#include "common/types.h"
#include "common/zthread_runner.h"
#include "proto/redacted_text.h"  // messages in log lines print redacted

DECLARE_int32(tovrafs_max_size_for_desc_pb);  // one-line message descriptions are cut to this
DECLARE_bool(tovrafs_enable_check_etag);      // remote reads compare object etags

namespace tovrafs {

// A version number "major-minor-build-revision" packed into 64 bits, major on top.
class TovraFSVersion {
public:
    static const int MAJOR_BITS = 8;
    static const int MINOR_BITS = 8;
    static const int BUILD_BITS = 16;
    static const int REVISION_BITS = 32;

    explicit TovraFSVersion(uint64_t value) : _value(value) {}
    // Reads the text with "%hhu-%hhu-%hu-%u"; parts that do not read are 0 (logged at ERROR).
    explicit TovraFSVersion(const std::string& text);

    uint64_t value() const { return _value; }
    uint32_t major() const { return _value >> (MINOR_BITS + BUILD_BITS + REVISION_BITS); }
    uint32_t minor() const { return (_value >> (BUILD_BITS + REVISION_BITS)) & 0xFF; }
    uint32_t build() const { return (_value >> REVISION_BITS) & 0xFFFF; }
    uint32_t revision() const { return _value & 0xFFFFFFFFu; }

private:
    uint64_t _value;
};

}  // namespace tovrafs
