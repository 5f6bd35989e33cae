// zelno::rpc::RetryPolicy: whether a failed try of a call is worth another one.
//
// Channel options and controllers hold a non-owning pointer to a policy; null means the default,
// DefaultRetryPolicy(). A policy is asked from the thread that ends a try, possibly many at once,
// so DoRetry must be thread-safe (the built-in one has no state).

#pragma once

namespace zelno {
namespace rpc {

class Controller;

class RetryPolicy {
public:
    virtual ~RetryPolicy() {}
    // True when the try that just failed on `controller` should be retried; read the error with
    // controller->ErrorCode().
    virtual bool DoRetry(const Controller* controller) const = 0;
};

// The default policy: retries only connection, overload and server-stopping errors (ENOENT,
// EPIPE, ENODATA, ECONNRESET, ETIMEDOUT of a connection, ECONNREFUSED, EHOSTDOWN, EFAILEDSOCKET,
// EOVERCROWDED, EEOF, ELOGOFF, ELIMIT); never a success, an answer of the service, the call's own
// time-out (ERPCTIMEDOUT) or a cancel (ECANCELED).
class RpcRetryPolicy : public RetryPolicy {
public:
    bool DoRetry(const Controller* controller) const override;
};

// The process-wide RpcRetryPolicy, created on first use and never destroyed.
const RetryPolicy* DefaultRetryPolicy();

}  // namespace rpc
}  // namespace zelno
