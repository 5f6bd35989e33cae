// Request dumps: a sample of the requests a server receives, written into files so that a tool
// can replay them later (SampleIterator reads them back). A server-side protocol that sees the flag
// rpc_dump asks the collector whether this request may be sampled (IsRpcDumpSampled), fills a
// SampledRequest and submits it; the collector's dump thread appends it to the current file of
// the directory rpc_dump_dir.
//
// File format: records of "RERO", the body size (meta + payload) and the meta size, both 32-bit
// big-endian, the RpcDumpMeta in protobuf binary form, then the payload (body then attachment).
// With rpc_dump_only_body a record is the payload alone (not readable by SampleIterator).
//
// Dumps are files that people copy around: the credential of a request never goes in (only a
// marker), the files are 0600 in a 0700 directory, only files this process made are removed,
// pending data is bounded, and pending data is written at the latest about two seconds after it
// arrived and when the process exits.

#pragma once

#include <dirent.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "base/strings/string_piece.h"
#include "proto/zelno/rpc/rpc_dump.pb.h"
#include "zelno-rpc/shared_object.h"
#include "zvar/collector.h"

namespace zelno {
namespace rpc {

DECLARE_bool(rpc_dump);
DECLARE_bool(rpc_dump_manual);
DECLARE_string(rpc_dump_dir);
DECLARE_int32(rpc_dump_max_files);
DECLARE_int32(rpc_dump_max_requests_in_one_file);
DECLARE_bool(rpc_dump_only_body);

// Whether the request being served may be dumped now: rpc_dump and the collector's sampling.
bool IsRpcDumpSampled();

class SampledRequest : public zvar::Collected, public SharedObject {
public:
    SampledRequest() {}
    ~SampledRequest() override {}

    // The request's meta; fill authentication_data only through set_authentication_data.
    RpcDumpMeta meta;
    // The payload as received: body, then attachment_size bytes of attachment.
    base::IOBuf request;

    void set_service_name(const std::string& v) { meta.set_service_name(v); }
    void set_method_name(const std::string& v) { meta.set_method_name(v); }
    void set_method_index(int v) { meta.set_method_index(v); }
    void set_compress_type(CompressType v) { meta.set_compress_type(v); }
    void set_protocol_type(ProtocolType v) { meta.set_protocol_type(v); }
    void set_attachment_size(int v) { meta.set_attachment_size(v); }
    // Stores only a marker that a credential came with the request.
    void set_authentication_data(const std::string& credential);
    void set_user_data(const std::string& v) { meta.set_user_data(v); }
    void set_zhead(const std::string& v) { meta.set_zhead(v); }
    void set_log_id(uint64_t v) { meta.set_log_id(v); }
    void set_timestamp_us(uint64_t v) { meta.set_timestamp_us(v); }
    HttpHeaderMap* add_http_header() { return meta.add_http_header(); }

    // zvar::Collected: appends the sample to the current dump file and deletes it.
    void dump_and_destroy(size_t round) override;
    void destroy() override;
    zvar::CollectorSpeedLimit* speed_limit() override;
};

// Appends one record of sample to *out; false (logged) when the meta cannot be serialized.
bool SerializeSampledRequest(base::IOBuf* out, const SampledRequest& sample);

// Writes what is pending now (the timer and the exit handler do it on their own).
void FlushRpcDumps();

// Reads every dump file directly in a directory, in name order (which is time order).
class SampleIterator {
public:
    explicit SampleIterator(const base::StringPiece& dir);
    ~SampleIterator();

    // The next dumped request, owned by the caller (release with destroy()); null when every
    // file is read.
    SampledRequest* Next();

    // Cuts one complete record from buf; null with *format_error false when more bytes are
    // needed, null with it true when the bytes are not a record.
    static SampledRequest* Pop(base::IOBuf& buf, bool* format_error);

private:
    SampleIterator(const SampleIterator&) = delete;
    SampleIterator& operator=(const SampleIterator&) = delete;

    base::IOPortal _cur_buf;
    int _cur_fd;
    bool _listed;
    std::vector<std::string> _files;
    size_t _next_file;
    std::string _dir;
};

}  // namespace rpc
}  // namespace zelno
