// Turns one exported metric variable into the record of a metrics report.
//
// A name such as `total{x=1, y="a"}` has a label part: the record's `key` is the text before the
// first "{" and every label item becomes a dimension, in order. The namespace label "nsid" is
// added last when a namespace is mounted and the labels do not already carry one.

#pragma once

#include <cstdint>
#include <string_view>

#include "proto/metrics.pb.h"

namespace tovrafs {

// Fills *record (cleared first) for the variable `name` whose value prints as `value_text`.
// `key_labels` is the whole name. The name has a label part when it ends with "}" and its first
// "{" is not its first character; the text between that "{" and the final "}" is split at commas,
// empty items are skipped and each item is trimmed of white space. An item whose first "=" is
// neither its first nor its last character gives the dimension (text before, text after); a value
// that starts and ends with a double quote is sent without the two quotes. Other items give
// nothing. `nsid` 0 means no namespace: no "nsid" dimension is added.
void fill_metric_record(std::string_view name, std::string_view value_text, uint64_t nsid,
                        tovfsprod::agent::proto::MetricRecord* record);

}  // namespace tovrafs
