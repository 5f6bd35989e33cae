// The framework's request tracer "pindra": samples requests at random (pindra_sampling_rate),
// carries the trace identity (log id and hierarchical span id "0.1.2") from a served request into
// the calls it makes through request-meta fields or headers ("x-zl-spanid", "x-zl-logid",
// "x-zl-force-sampling", "x-b3-spanid", "x-b3-traceid"), and writes one trace line per traced span
// when the span is destroyed. Registered by the global initialisation; used only while
// enable_tracer is on. Every function runs in the zthread of the call it serves.

#pragma once

#include <string>

#include "zelno-rpc/tracer.h"

namespace zelno {
namespace rpc {
namespace policy {

bool PindraIsTraceSampled();
void PindraOnClientSpanCreated(Span* span);
void PindraOnSubmitSpan(Span* span);
void PindraOnDestroySpan(Span* span);
void PindraGenerateTraceString(std::string& out, int& out_len, Span* span);
bool PindraIsStringTraceable(const char* text);
void PindraOnServerSpanCreated(const char* text, Span* span);
bool PindraIsRequestMetaExtFieldTraceable(const std::string& key, const std::string& value);
void PindraProcessRequestMetaExtField(const std::string& key, const std::string& value,
                                      Span* span);
void PindraGenerateRequestMetaExtField(
    void (*add)(void* arg, const std::string& key, const std::string& value), void* arg,
    Span* span);
// The span's "pindra_spanid" tag when present and not empty, else "0".
const std::string& PindraGetSpanId(Span* span);
// The trace line PindraOnDestroySpan writes for a span (no filtering).
std::string PindraTraceLine(Span* span);
// The tracer record with every hook but on_try.
Tracer PindraTracer();

bool valid_percentile(const char* flag_name, double value);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
