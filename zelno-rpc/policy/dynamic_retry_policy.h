// DynamicRetryPolicy: the retry policy of a mesh channel: retries what the framework's default
// policy retries, plus the error codes (or HTTP status codes) a route lists, never a time-out or a
// cancel, and only while the channel's dynamic time-out policy admits retries. Stateless per call;
// DoRetry runs from many calls' zthreads at once.

#pragma once

#include <set>

#include "zelno-rpc/retry_policy.h"

namespace zelno {
namespace rpc {
namespace policy {

class DynamicTimeoutPolicy;

class DynamicRetryPolicy : public RetryPolicy {
public:
    // `base_policy` (not owned, usually DefaultRetryPolicy()) decides first; `error_codes` are
    // retried besides.
    DynamicRetryPolicy(const RetryPolicy* base_policy, const std::set<int>& error_codes);
    bool DoRetry(const Controller* controller) const override;

    // The time-out policy of the calls' load balancer, asked whether a retry is admitted; null
    // (no such policy) admits every retry. Not owned.
    void set_timeout_policy(DynamicTimeoutPolicy* policy) { _timeout_policy = policy; }

private:
    const RetryPolicy* _base_policy;
    std::set<int> _error_codes;
    DynamicTimeoutPolicy* _timeout_policy;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
