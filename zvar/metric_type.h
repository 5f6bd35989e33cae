// The Prometheus type names a variable gives dump_comment. Each unit that includes this header
// holds its own copies, made before main.

#pragma once

#include <string>

namespace zvar {

const std::string METRIC_TYPE_COUNTER = "counter";
const std::string METRIC_TYPE_SUMMARY = "summary";
const std::string METRIC_TYPE_HISTOGRAM = "histogram";
const std::string METRIC_TYPE_GAUGE = "gauge";

}  // namespace zvar
