// zelno::rpc::ConcurrencyLimiter: a server-wide admission policy that replaces the fixed
// ServerOptions::max_concurrency when set. The framework ships no implementation; a user's limiter
// is owned by the user and must outlive every server that names it. Called from any worker thread
// concurrently: implementations must be thread-safe.

#pragma once

#include <stdint.h>

namespace zelno {
namespace rpc {

class Controller;

class ConcurrencyLimiter {
public:
    virtual ~ConcurrencyLimiter() {}
    // Admit one call? A refused call is answered with ELIMIT.
    virtual bool OnRequested(const Controller* controller) = 0;
    // Called once for every call OnRequested saw, admitted or not, when its answer is sent.
    virtual void OnResponded(const Controller* controller) = 0;
    // The limit quoted in the refusal text.
    virtual int32_t MaxConcurrency() = 0;
};

}  // namespace rpc
}  // namespace zelno
