// Flow-control windows of HTTP/2 (RFC 7540 6.9): the arithmetic on a window that one thread
// spends while another raises it, and the credit that the receiving side owes its peer.
//
// Every operation is one atomic read-modify-write and decides on the value that operation
// returned, so a concurrent change is never lost. Any thread may call any of them.

#pragma once

#include <stdint.h>

#include <atomic>

namespace zelno {
namespace rpc {
namespace policy {

// Adds `change` (negative when a SETTINGS frame shrinks the initial window) to *window. False
// when the result exceeds the protocol's largest window (2^31 - 1): a flow-control error, after
// which the connection is closed, so the new value is left in place.
bool AddWindowSize(std::atomic<int64_t>* window, int64_t change);

// Takes `size` bytes from *window when it holds that many: true then, false with the window
// unchanged otherwise. The window may be raised concurrently, never lowered by another taker.
bool MinusWindowSize(std::atomic<int64_t>* window, int64_t size);

// Bytes received and processed that are not yet given back to the peer with WINDOW_UPDATE. Given
// back in batches of at least half the window, so that a peer that keeps a window full gets one
// update per half window rather than one per frame.
class H2ReceiveCredit {
public:
    H2ReceiveCredit() : _owed(0) {}

    // Counts `received` more bytes. When the total owed reaches `threshold` it is taken and
    // returned, to be sent as the increment of one WINDOW_UPDATE; otherwise 0. `received` < 1
    // changes nothing.
    int64_t Add(int64_t received, int64_t threshold);

    // Takes whatever is owed (0 when nothing): for a WINDOW_UPDATE that rides on an outgoing
    // message, or for a stream that closed.
    int64_t TakeAll() { return _owed.exchange(0, std::memory_order_relaxed); }

    int64_t owed() const { return _owed.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> _owed;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
