// What the server side of every protocol needs of a Server beyond its public interface: the
// server-wide admission of a call (ServerOptions::max_concurrency or the global limiter) and the
// thread-local options handed to the zthread that runs user code.
//
// Admission of one request, in the order every protocol follows:
//   1. server not RUNNING: fail with ELOGOFF "Server is stopping";
//   2. ServerPrivateAccessor(server).AddConcurrency(cntl), false: ELIMIT with
//      "Reached server's max_concurrency=%d" (ServerPrivateAccessor::MaxConcurrency());
//   3. method status OnRequested(), false: ELIMIT "Reached %s's max_concurrency=%d";
//   4. when the answer goes out: a ScopedRemoveConcurrency (or RemoveConcurrency) gives the
//      server-wide unit back, and the method status gets OnResponded/OnError when step 3 ran.

#pragma once

#include <stdint.h>

#include "zelno-rpc/concurrency_limiter.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {

class ServerPrivateAccessor {
public:
    explicit ServerPrivateAccessor(const Server* server) : _server(const_cast<Server*>(server)) {}

    // Admits one call against the server-wide limit; an admission by the counter marks the
    // controller with FLAGS_ADDED_CONCURRENCY.
    bool AddConcurrency(Controller* controller) {
        ConcurrencyLimiter* limiter = _server->_options.global_concurrency_limiter;
        if (limiter != nullptr) {
            return limiter->OnRequested(controller);
        }
        const int limit = _server->_options.max_concurrency;
        if (limit <= 0) {
            return true;
        }
        if (_server->_concurrency.fetch_add(1, std::memory_order_relaxed) + 1 > limit) {
            _server->_concurrency.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        controller->add_flag(Controller::FLAGS_ADDED_CONCURRENCY);
        return true;
    }

    // Gives the server-wide unit of an answered call back.
    void RemoveConcurrency(const Controller* controller) {
        ConcurrencyLimiter* limiter = _server->_options.global_concurrency_limiter;
        if (limiter != nullptr) {
            limiter->OnResponded(controller);
        } else if (controller->has_flag(Controller::FLAGS_ADDED_CONCURRENCY)) {
            _server->_concurrency.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // The limit quoted when AddConcurrency refuses.
    int32_t MaxConcurrency() const {
        ConcurrencyLimiter* limiter = _server->_options.global_concurrency_limiter;
        return limiter != nullptr ? limiter->MaxConcurrency() : _server->_options.max_concurrency;
    }

    // Assigned (zthread_assign_data) to the zthread that runs user code when the server has a
    // thread-local data factory, so that Server::thread_local_data() finds it.
    const Server::ThreadLocalOptions* thread_local_options() const { return &_server->_tl_options; }

    zvar::Adder<int64_t>& nerror() { return _server->_nerror; }

private:
    Server* _server;
};

// Gives the server-wide unit back when it ends.
class ScopedRemoveConcurrency {
public:
    ScopedRemoveConcurrency(const Server* server, const Controller* controller)
        : _server(server), _controller(controller) {}
    ~ScopedRemoveConcurrency() { ServerPrivateAccessor(_server).RemoveConcurrency(_controller); }

private:
    ScopedRemoveConcurrency(const ScopedRemoveConcurrency&) = delete;
    ScopedRemoveConcurrency& operator=(const ScopedRemoveConcurrency&) = delete;
    const Server* _server;
    const Controller* _controller;
};

// Counts one error of the server (the requests that reached no method) when it ends, unless the
// request reached its method first and release() was called.
class ScopedNonServiceError {
public:
    explicit ScopedNonServiceError(const Server* server) : _server(server) {}
    ~ScopedNonServiceError() {
        if (_server != nullptr) {
            ServerPrivateAccessor(_server).nerror() << 1;
        }
    }
    void release() { _server = nullptr; }

private:
    ScopedNonServiceError(const ScopedNonServiceError&) = delete;
    ScopedNonServiceError& operator=(const ScopedNonServiceError&) = delete;
    const Server* _server;
};

}  // namespace rpc
}  // namespace zelno
