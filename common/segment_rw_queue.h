// Byte-range ordering of one open file's work. Each piece of work on a byte range (reading or
// flushing a block, syncing a slice, truncating...) is wrapped in a SegmentOp and pushed into the
// file's SegmentRwQueue. An operation starts at once, in its own zthread, when no earlier
// operation on an overlapping range conflicts with it; otherwise it waits until every earlier
// conflicting operation has finished. Conflicting operations thus run one after another in push
// order; disjoint ranges and shareable reads run in parallel.
//
// Conflict: the ranges overlap (inclusive ends) and at least one side is a write, or both are
// reads of the same non-zero minor type.
//
//   scoped_refptr<SegmentRwQueue> queue(new SegmentRwQueue);
//   queue->push(new SegmentOp(Segment(0, 4095), SEGMENT_RW_TYPE_WRITE, queue, done), true);
//
// Any thread may push. Every list and count change happens under the queue's zthread mutex; the
// work itself runs outside it. The range stays held for the whole of the work closure's Run(); work
// that Run() hands on to other threads is no longer covered once Run() returns.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <ostream>

#include <gflags/gflags_declare.h>
#include <google/protobuf/stubs/callback.h>

#include "base/containers/linked_list.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "zthread/mutex.h"

DECLARE_int32(max_running_read_segments);   // running reads per queue (1000000: no limit)
DECLARE_int32(max_running_write_segments);  // running writes per queue (1000000: no limit)

namespace tovrafs {

// A byte range of a file; end is the offset of the last byte, inclusive.
struct Segment {
    Segment() : start(0), end(-1) {}
    Segment(off_t start_offset, off_t end_offset) : start(start_offset), end(end_offset) {}

    off_t size() const { return end - start + 1; }
    bool overlaps(const Segment& other) const { return end >= other.start && other.end >= start; }

    off_t start;
    off_t end;
};

enum SegmentRwType : uint8_t {
    SEGMENT_RW_TYPE_READ = 0,
    SEGMENT_RW_TYPE_WRITE = 1,
};

// Reads of one non-zero class must not overlap one another; class N reads share freely.
enum SegmentReadMinorType : int32_t {
    SEGMENT_READ_MINOR_TYPE_N = 0,
    SEGMENT_READ_MINOR_TYPE_1 = 1,
    SEGMENT_READ_MINOR_TYPE_2 = 2,
    SEGMENT_READ_MINOR_TYPE_3 = 3,
};

class SegmentRwQueue;

// One queued operation; its own list node, so queuing allocates nothing. Created by the caller
// with new; once pushed, the queue owns it and deletes it after its work ran. The work closure is
// run exactly once and is not deleted by the operation (a self-deleting closure frees itself).
class SegmentOp : public base::LinkNode<SegmentOp> {
public:
    SegmentOp(const Segment& seg, SegmentRwType type, scoped_refptr<SegmentRwQueue> queue,
              google::protobuf::Closure* process);
    SegmentOp(const Segment& seg, SegmentRwType type, SegmentReadMinorType minor_type,
              scoped_refptr<SegmentRwQueue> queue, google::protobuf::Closure* process);

    const Segment& segment() const { return _seg; }
    SegmentRwType type() const { return _type; }
    SegmentReadMinorType minor_type() const { return _minor_type; }

    // Whether this operation and other may not run at the same time.
    bool conflicts_with(const SegmentOp& other) const;

private:
    friend class SegmentRwQueue;

    SegmentOp(const SegmentOp&) = delete;
    SegmentOp& operator=(const SegmentOp&) = delete;

    Segment _seg;
    SegmentRwType _type;
    SegmentReadMinorType _minor_type;
    scoped_refptr<SegmentRwQueue> _queue;  // keeps the queue alive while the operation exists
    google::protobuf::Closure* _process;
    int _waitings;  // earlier conflicting operations not finished yet
    // Chains operations whose zthread could not be started, to be run by the thread at hand.
    SegmentOp* _next_inline;
};

// The per-file queue. Reference-counted: held by the file handle and by every operation in it.
class SegmentRwQueue : public base::RefCountedThreadSafe<SegmentRwQueue> {
public:
    SegmentRwQueue();

    // Queues op. With wait false, refuses (returns false, op stays the caller's) when op's type is
    // at its cap or op conflicts with an earlier operation. Otherwise returns true and owns op,
    // starting it at once when nothing holds it back. Should no zthread be available, the
    // operation runs in the calling thread before push returns.
    bool push(SegmentOp* op, bool wait);

    // Whether the running operations of type have reached their cap; false for an unknown type.
    bool full(SegmentRwType type) const;

    // Called by op's zthread once its work is done: releases op's range and starts the pending
    // operations that no longer wait. The caller deletes op afterwards.
    void pop(SegmentOp* op);

    // Counts by type, read under the mutex.
    int pending_count(SegmentRwType type) const;
    int running_count(SegmentRwType type) const;

    // "SegmentRwQueue(Pending[r, w], Running[r, w])".
    friend std::ostream& operator<<(std::ostream& os, const SegmentRwQueue& queue);

private:
    friend class base::RefCountedThreadSafe<SegmentRwQueue>;
    ~SegmentRwQueue();

    // Under _mutex: moves op from pending to running and starts its zthread. When the zthread
    // cannot be started, op stays counted as running and is chained to *inline_ops instead.
    void start_locked(SegmentOp* op, SegmentOp** inline_ops);
    // Under _mutex: unlinks op and starts or chains the pending operations it released.
    void release_locked(SegmentOp* op, SegmentOp** inline_ops);
    // Runs a chain of operations in the calling thread, each followed by its release, until no
    // operation is left to run here.
    static void run_inline(SegmentOp* chain);
    static void* run_op(void* arg);
    bool full_locked(SegmentRwType type) const;

    int _pending_size[2];
    int _running_size[2];
    base::LinkedList<SegmentOp> _pending_ops;  // oldest first
    base::LinkedList<SegmentOp> _running_ops;  // oldest first
    mutable zthread::Mutex _mutex;
};

// "Segment(start: S, end: E)".
std::ostream& operator<<(std::ostream& os, const Segment& seg);
// "SegmentOp{seg: Segment(...), type: SEGMENT_RW_TYPE_READ, minor_type: N}".
std::ostream& operator<<(std::ostream& os, const SegmentOp& op);

}  // namespace tovrafs
