// The velpack tests check the lines that faults log: every fault logs, none is held back by the
// rate limit.

#include "velpack2pb/velpack/fault_log.h"

namespace {

const bool s_log_every_fault = (velpack::internal::set_fault_log_interval_us(0), true);

}  // namespace
