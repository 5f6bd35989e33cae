// The page /rpc_metrics: the process's metric variables in the Prometheus text exposition
// format. Plain variables become gauges, except the server's method latency recorders (folded
// into one summary each) and the channels' gold indicators (folded into fixed families); then
// every multi-dimension variable. /rpc_metrics/mzvar_stats exports the multi-dimension variables
// alone, /rpc_metrics/xds_stats those of the mesh statistics. Each family is written once, with
// one HELP and one TYPE line and all its samples together. Stateless; calls may run at once.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zvar/variable.h"

namespace base {
class IOBuf;
}  // namespace base

namespace zelno {
namespace rpc {

class URI;

class PrometheusMetricsService : public rpc_metrics {
public:
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const MetricsRequest* request, MetricsResponse* response,
                        ::google::protobuf::Closure* done) override;
    void xds_stats(::google::protobuf::RpcController* cntl_base, const MetricsRequest* request,
                   MetricsResponse* response, ::google::protobuf::Closure* done) override;
    void mzvar_stats(::google::protobuf::RpcController* cntl_base, const MetricsRequest* request,
                     MetricsResponse* response, ::google::protobuf::Closure* done) override;
};

// The exposition of every plain and multi-dimension variable the options let through into
// *output (replacing it). 0, or -1 with *output untouched.
int DumpPrometheusMetricsToIOBuf(base::IOBuf* output, const zvar::DumpOptions* options);
// The same for the multi-dimension variables alone.
int DumpMzvarPrometheusMetricsToIOBufImpl(base::IOBuf* output, const zvar::DumpOptions& options);
// The multi-dimension variables of the mesh statistics ("envoy_*"), quantiles 80, 99 and 99.9
// labelled "level".
int DumpXdsPrometheusMetricsToIOBuf(base::IOBuf* output);
// Options from the query keys latency_recorder_quantile_name, white_wildcards,
// latency_recorder_quantile_list and latency_recorder_mask (values URL-decoded).
zvar::DumpOptions ConstructDumpOptionsFromUri(const URI& uri);

}  // namespace rpc
}  // namespace zelno
