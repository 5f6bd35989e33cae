#include "common/segment_rw_queue.h"

#include <mutex>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/errno.h"
#include "base/vlog.h"
#include "zthread/zthread.h"

namespace {

bool validate_positive(const char*, int32_t value) { return value > 0; }

}  // namespace

DEFINE_int32(max_running_read_segments, 1000000,
             "max concurrent io segments for read, default mean no limit");
DEFINE_validator(max_running_read_segments, validate_positive);
DEFINE_int32(max_running_write_segments, 1000000,
             "max concurrent io segments for write, default mean no limit");
DEFINE_validator(max_running_write_segments, validate_positive);

namespace tovrafs {

SegmentOp::SegmentOp(const Segment& seg, SegmentRwType type, scoped_refptr<SegmentRwQueue> queue,
                     google::protobuf::Closure* process)
    : SegmentOp(seg, type, SEGMENT_READ_MINOR_TYPE_N, std::move(queue), process) {}

SegmentOp::SegmentOp(const Segment& seg, SegmentRwType type, SegmentReadMinorType minor_type,
                     scoped_refptr<SegmentRwQueue> queue, google::protobuf::Closure* process)
    : _seg(seg), _type(type), _minor_type(minor_type),
      _queue(std::move(queue)), _process(process), _waitings(0), _next_inline(nullptr) {}

bool SegmentOp::conflicts_with(const SegmentOp& other) const {
    if (!_seg.overlaps(other._seg)) {
        return false;
    }
    if (_type == SEGMENT_RW_TYPE_WRITE || other._type == SEGMENT_RW_TYPE_WRITE) {
        return true;
    }
    return _minor_type != SEGMENT_READ_MINOR_TYPE_N && _minor_type == other._minor_type;
}

SegmentRwQueue::SegmentRwQueue() : _pending_size{0, 0}, _running_size{0, 0} {}

SegmentRwQueue::~SegmentRwQueue() { VLOG(87) << "delete SegmentRwQueue"; }

bool SegmentRwQueue::full_locked(SegmentRwType type) const {
    switch (type) {
        case SEGMENT_RW_TYPE_READ:
            return _running_size[SEGMENT_RW_TYPE_READ] >= FLAGS_max_running_read_segments;
        case SEGMENT_RW_TYPE_WRITE:
            return _running_size[SEGMENT_RW_TYPE_WRITE] >= FLAGS_max_running_write_segments;
    }
    return false;
}

bool SegmentRwQueue::full(SegmentRwType type) const {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return full_locked(type);
}

int SegmentRwQueue::pending_count(SegmentRwType type) const {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _pending_size[type];
}

int SegmentRwQueue::running_count(SegmentRwType type) const {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _running_size[type];
}

bool SegmentRwQueue::push(SegmentOp* op, bool wait) {
    SegmentOp* inline_ops = nullptr;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        const bool was_full = full_locked(op->_type);
        if (!wait && was_full) {
            return false;
        }
        int waitings = 0;
        for (base::LinkNode<SegmentOp>* p = _running_ops.head(); p != _running_ops.end();
             p = p->next()) {
            waitings += op->conflicts_with(*p->value()) ? 1 : 0;
        }
        for (base::LinkNode<SegmentOp>* p = _pending_ops.head(); p != _pending_ops.end();
             p = p->next()) {
            waitings += op->conflicts_with(*p->value()) ? 1 : 0;
        }
        op->_waitings = waitings;
        if (!wait && waitings > 0) {
            return false;
        }
        _pending_ops.Append(op);
        ++_pending_size[op->_type];
        if (!was_full && waitings == 0) {
            start_locked(op, &inline_ops);
        }
    }
    run_inline(inline_ops);
    return true;
}

void SegmentRwQueue::start_locked(SegmentOp* op, SegmentOp** inline_ops) {
    op->RemoveFromList();
    --_pending_size[op->_type];
    _running_ops.Append(op);
    ++_running_size[op->_type];
    zthread_t tid;
    const int rc = zthread_start_background(&tid, nullptr, run_op, op);
    if (rc != 0) {
        // Left pending, the operation would wait for a pop that may never come; it runs in the
        // thread at hand instead, still holding its range.
        LOG(ERROR) << "Fail to start zthread: " << berror(rc) << ", run " << *op << " inline";
        op->_next_inline = *inline_ops;
        *inline_ops = op;
    }
}

void SegmentRwQueue::pop(SegmentOp* op) {
    SegmentOp* inline_ops = nullptr;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        release_locked(op, &inline_ops);
    }
    run_inline(inline_ops);
}

void SegmentRwQueue::release_locked(SegmentOp* op, SegmentOp** inline_ops) {
    op->RemoveFromList();
    --_running_size[op->_type];
    base::LinkNode<SegmentOp>* node = _pending_ops.head();
    while (node != _pending_ops.end()) {
        SegmentOp* pdop = node->value();
        node = node->next();  // pdop may move to the running list below
        if (pdop->conflicts_with(*op)) {
            --pdop->_waitings;
        }
        if (pdop->_waitings <= 0) {
            CHECK(pdop->_waitings == 0) << "can run op: " << *pdop;
            if (!full_locked(pdop->_type)) {
                start_locked(pdop, inline_ops);
            }
        }
    }
}

void SegmentRwQueue::run_inline(SegmentOp* chain) {
    while (chain != nullptr) {
        SegmentOp* op = chain;
        chain = op->_next_inline;
        op->_next_inline = nullptr;
        op->_process->Run();
        SegmentOp* more = nullptr;
        {
            SegmentRwQueue* queue = op->_queue.get();
            std::lock_guard<zthread::Mutex> guard(queue->_mutex);
            queue->release_locked(op, &more);
        }
        delete op;  // may drop the last reference to the queue
        while (more != nullptr) {
            SegmentOp* next = more->_next_inline;
            more->_next_inline = chain;
            chain = more;
            more = next;
        }
    }
}

void* SegmentRwQueue::run_op(void* arg) {
    SegmentOp* op = static_cast<SegmentOp*>(arg);
    op->_process->Run();
    op->_queue->pop(op);
    delete op;
    return nullptr;
}

std::ostream& operator<<(std::ostream& os, const Segment& seg) {
    return os << "Segment(start: " << seg.start << ", end: " << seg.end << ")";
}

std::ostream& operator<<(std::ostream& os, const SegmentOp& op) {
    const char* type = "SEGMENT_RW_TYPE_UNKNOWN";
    if (op.type() == SEGMENT_RW_TYPE_READ) {
        type = "SEGMENT_RW_TYPE_READ";
    } else if (op.type() == SEGMENT_RW_TYPE_WRITE) {
        type = "SEGMENT_RW_TYPE_WRITE";
    }
    return os << "SegmentOp{seg: " << op.segment() << ", type: " << type
              << ", minor_type: " << static_cast<int>(op.minor_type()) << "}";
}

std::ostream& operator<<(std::ostream& os, const SegmentRwQueue& queue) {
    std::lock_guard<zthread::Mutex> guard(queue._mutex);
    return os << "SegmentRwQueue(Pending[" << queue._pending_size[SEGMENT_RW_TYPE_READ] << ", "
              << queue._pending_size[SEGMENT_RW_TYPE_WRITE] << "], Running["
              << queue._running_size[SEGMENT_RW_TYPE_READ] << ", "
              << queue._running_size[SEGMENT_RW_TYPE_WRITE] << "])";
}

}  // namespace tovrafs
