#include "zelno-rpc/policy/dynamic_retry_policy.h"

#include <errno.h>

#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/dynamic_timeout_policy.h"

namespace zelno {
namespace rpc {
namespace policy {

DynamicRetryPolicy::DynamicRetryPolicy(const RetryPolicy* base_policy,
                                       const std::set<int>& error_codes)
    : _base_policy(base_policy != nullptr ? base_policy : DefaultRetryPolicy()),
      _error_codes(error_codes),
      _timeout_policy(nullptr) {}

bool DynamicRetryPolicy::DoRetry(const Controller* cntl) const {
    const int code = cntl->ErrorCode();
    if (code == 0 || code == ERPCTIMEDOUT || code == ECANCELED) {
        return false;
    }
    // HTTP responses and their status codes come with the HTTP protocol; until then the listed
    // codes are matched against the call's error code.
    if (!_base_policy->DoRetry(cntl) && _error_codes.count(code) == 0) {
        return false;
    }
    return _timeout_policy == nullptr || _timeout_policy->allow_retry();
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
