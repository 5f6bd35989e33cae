#include "zthread/execution_queue.h"

#include <errno.h>
#include <sched.h>

#include "base/logging.h"
#include "base/object_pool.h"
#include "base/resource_pool.h"
#include "zthread/processor.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"
#include "zvar/reducer.h"

namespace zthread {

const TaskOptions TASK_OPTIONS_NORMAL(false, false);
const TaskOptions TASK_OPTIONS_URGENT(true, false);
const TaskOptions TASK_OPTIONS_INPLACE(false, true);

TaskNode* const TaskNode::UNCONNECTED = reinterpret_cast<TaskNode*>(-1L);

namespace {

// Per-thread counters: producers of different threads never share a cache line here.
struct ExecutionQueueVars {
    zvar::Adder<int64_t> running_task_count{"zthread_execq_running_task_count"};
    zvar::Adder<int64_t> execq_count{"zthread_execq_count"};
    zvar::Adder<int64_t> execq_active_count{"zthread_execq_active_count"};
};

ExecutionQueueVars& vars() {
    static ExecutionQueueVars* const s_vars = new ExecutionQueueVars;
    return *s_vars;
}

inline uint32_t version_of_id(uint64_t id) { return static_cast<uint32_t>(id >> 32); }
inline base::ResourceId<ExecutionQueueBase> slot_of_id(uint64_t id) {
    return base::ResourceId<ExecutionQueueBase>{id & 0xFFFFFFFFul};
}
inline uint64_t make_id(uint32_t version, base::ResourceId<ExecutionQueueBase> slot) {
    return (static_cast<uint64_t>(version) << 32) | slot.value;
}
inline uint32_t version_of_vref(uint64_t vref) { return static_cast<uint32_t>(vref >> 32); }
inline int32_t nref_of_vref(uint64_t vref) { return static_cast<int32_t>(vref & 0xFFFFFFFFul); }
inline uint64_t make_vref(uint32_t version, int32_t nref) {
    return (static_cast<uint64_t>(version) << 32) | static_cast<uint32_t>(nref);
}

inline TaskNode* load_next(TaskNode* node) { return __atomic_load_n(&node->next, __ATOMIC_ACQUIRE); }
inline void store_next(TaskNode* node, TaskNode* next) {
    __atomic_store_n(&node->next, next, __ATOMIC_RELEASE);
}

}  // namespace

int64_t execution_queue_running_task_count() { return vars().running_task_count.get_value(); }
int64_t execution_queue_count() { return vars().execq_count.get_value(); }
int64_t execution_queue_active_count() { return vars().execq_active_count.get_value(); }

ExecutionQueueOptions::ExecutionQueueOptions()
    : zthread_attr(ZTHREAD_ATTR_NORMAL), urgent(false), max_tasks_size(1) {}

TaskNode::TaskNode()
    : version(0),
      status(UNEXECUTED),
      stop_task(false),
      iterated(false),
      high_priority(false),
      next(UNCONNECTED),
      q(nullptr) {}

bool TaskNode::peek_to_execute() {
    // The queue's one consumer is the only claimant: no other thread moves the status between
    // the look and the store.
    if (status.load(std::memory_order_relaxed) != UNEXECUTED) {
        return false;
    }
    status.store(EXECUTING, std::memory_order_relaxed);
    return true;
}

void TaskNode::set_executed() { status.store(EXECUTED, std::memory_order_release); }

TaskIteratorBase::TaskIteratorBase(TaskNode* head, ExecutionQueueBase* q, bool is_stopped,
                                   bool high_priority)
    : _cur_node(head),
      _head(head),
      _q(q),
      _is_stopped(is_stopped),
      _high_priority(high_priority),
      _should_break(false),
      _num_iterated(0) {
    operator++();
}

TaskIteratorBase::~TaskIteratorBase() {
    // The nodes passed were marked as the iterator left them (operator++).
    if (_is_stopped) {
        return;
    }
    if (_should_break && _cur_node != nullptr && _cur_node->high_priority == _high_priority &&
        _cur_node->iterated) {
        _cur_node->set_executed();
    }
}

TaskIteratorBase::operator bool() const {
    return !_is_stopped && !_should_break && _cur_node != nullptr && !_cur_node->stop_task;
}

void TaskIteratorBase::operator++() {
    if (_is_stopped || _should_break || _cur_node == nullptr || _cur_node->stop_task) {
        return;
    }
    if (_cur_node->iterated) {
        // Passing a task of this class ends it: what the destructor would mark, marked in the
        // same pass over the nodes.
        if (_cur_node->high_priority == _high_priority) {
            _cur_node->set_executed();
        }
        _cur_node = _cur_node->next;
    }
    // A high-priority task waits at most for the normal task under way.
    if (!_high_priority && _q->_high_priority_tasks.load(std::memory_order_acquire) > 0) {
        _should_break = true;
        return;
    }
    while (_cur_node != nullptr && !_cur_node->stop_task) {
        if (_cur_node->high_priority == _high_priority) {
            if (!_cur_node->iterated && _cur_node->peek_to_execute()) {
                ++_num_iterated;
                _cur_node->iterated = true;
                return;
            }
            if (!_cur_node->iterated) {
                ++_num_iterated;
                _cur_node->iterated = true;
            }
            _cur_node->set_executed();
        }
        _cur_node = _cur_node->next;
    }
}

ExecutionQueueBase::ExecutionQueueBase()
    : _head(nullptr),
      _versioned_ref(0),
      _stopped(false),
      _this_id(0),
      _high_priority_tasks(0),
      _meta(nullptr),
      _type_specific_function(nullptr),
      _execute_func(nullptr),
      _clear_func(nullptr),
      _join_zutex(static_cast<std::atomic<int>*>(zutex_create())) {
    if (_join_zutex != nullptr) {
        _join_zutex->store(0, std::memory_order_relaxed);
    }
}

int ExecutionQueueBase::create(uint64_t* id, const ExecutionQueueOptions* options,
                               execute_func_t execute_func, clear_task_mem_t clear_func,
                               void* meta, void* type_specific_function) {
    if (execute_func == nullptr || clear_func == nullptr) {
        return EINVAL;
    }
    base::ResourceId<ExecutionQueueBase> slot;
    ExecutionQueueBase* const m = base::get_resource<ExecutionQueueBase>(&slot);
    if (m == nullptr || m->_join_zutex == nullptr) {
        return ENOMEM;
    }
    m->_execute_func = execute_func;
    m->_clear_func = clear_func;
    m->_meta = meta;
    m->_type_specific_function = type_specific_function;
    CHECK(m->_head.load(std::memory_order_relaxed) == nullptr);
    CHECK_EQ(0, m->_high_priority_tasks.load(std::memory_order_relaxed));
    m->_options = options != nullptr ? *options : ExecutionQueueOptions();
    m->_stopped.store(false, std::memory_order_relaxed);
    const uint64_t vref = m->_versioned_ref.fetch_add(1, std::memory_order_release);
    m->_this_id = make_id(version_of_vref(vref), slot);
    *id = m->_this_id;
    vars().execq_count << 1;
    return 0;
}

ExecutionQueueBase::scoped_ptr_t ExecutionQueueBase::address(uint64_t id) {
    ExecutionQueueBase* const m = base::address_resource(slot_of_id(id));
    if (m == nullptr) {
        return scoped_ptr_t();
    }
    const uint64_t vref1 = m->_versioned_ref.fetch_add(1, std::memory_order_acquire);
    const uint32_t ver1 = version_of_vref(vref1);
    if (ver1 == version_of_id(id)) {
        return scoped_ptr_t(m);
    }
    const uint64_t vref2 = m->_versioned_ref.fetch_sub(1, std::memory_order_release);
    const int32_t nref = nref_of_vref(vref2);
    if (nref == 1) {
        const uint32_t ver2 = version_of_vref(vref2);
        if (ver2 & 1) {
            // A stopped life whose last reference was this probe's: end it.
            if (ver1 == ver2 || ver1 + 1 == ver2) {
                uint64_t expected = vref2 - 1;
                if (m->_versioned_ref.compare_exchange_strong(expected, make_vref(ver2 + 1, 0),
                                                              std::memory_order_acquire,
                                                              std::memory_order_relaxed)) {
                    m->_on_recycle();
                }
            } else {
                CHECK(false) << "ref-version=" << ver1 << " unref-version=" << ver2;
            }
        } else {
            CHECK_EQ(ver1, ver2);
        }
    } else if (nref < 1) {
        LOG(FATAL) << "Over dereferenced id=" << id;
    }
    return scoped_ptr_t();
}

int ExecutionQueueBase::dereference() { return drop_references(1); }

int ExecutionQueueBase::drop_references(int32_t count) {
    const uint64_t vref = _versioned_ref.fetch_sub(count, std::memory_order_release);
    const int32_t nref = nref_of_vref(vref);
    const uint32_t ver = version_of_vref(vref);
    const uint32_t id_ver = version_of_id(_this_id);
    if (nref > count) {
        return 0;
    }
    if (nref < count) {
        LOG(FATAL) << "Over dereferenced id=" << _this_id;
        return -1;
    }
    if (ver != id_ver && ver != id_ver + 1) {
        LOG(FATAL) << "Invalid id=" << _this_id;
        return -1;
    }
    uint64_t expected = vref - count;
    if (_versioned_ref.compare_exchange_strong(expected, make_vref(id_ver + 2, 0),
                                               std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        _on_recycle();
    }
    return 0;
}

int ExecutionQueueBase::stop() {
    const uint32_t id_ver = version_of_id(_this_id);
    uint64_t vref = _versioned_ref.load(std::memory_order_relaxed);
    while (version_of_vref(vref) == id_ver) {
        if (_versioned_ref.compare_exchange_strong(vref, make_vref(id_ver + 1, nref_of_vref(vref)),
                                                   std::memory_order_release,
                                                   std::memory_order_relaxed)) {
            _stopped.store(true, std::memory_order_release);
            // The creator's reference.
            dereference();
            return 0;
        }
    }
    return EINVAL;
}

int ExecutionQueueBase::join(uint64_t id) {
    ExecutionQueueBase* const m = base::address_resource(slot_of_id(id));
    if (m == nullptr || m->_join_zutex == nullptr) {
        return EINVAL;
    }
    const int expected = static_cast<int>(version_of_id(id));
    while (m->_join_zutex->load(std::memory_order_acquire) == expected) {
        if (zutex_wait(m->_join_zutex, expected, nullptr) < 0 && errno != EWOULDBLOCK &&
            errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

TaskNode* ExecutionQueueBase::allocate_node() {
    vars().running_task_count << 1;
    TaskNode* const node = base::get_object<TaskNode>();
    if (node == nullptr) {
        vars().running_task_count << -1;
    }
    return node;
}

void ExecutionQueueBase::return_task_node(TaskNode* node) {
    if (!node->stop_task) {
        _clear_func(node);
        CHECK(node->iterated);
    }
    node->q = nullptr;
    ++node->version;
    const int saved_status = node->status.load(std::memory_order_relaxed);
    node->status.store(UNEXECUTED, std::memory_order_relaxed);
    CHECK_NE(static_cast<int>(UNEXECUTED), saved_status);
    LOG_IF(WARNING, saved_status == EXECUTING)
        << "Return a executing node, did you return before iterator reached the end?";
    base::return_object(node);
}

void ExecutionQueueBase::_on_recycle() {
    TaskNode* node = nullptr;
    // The stop marker cannot be refused: without it the queue never ends.
    while ((node = allocate_node()) == nullptr) {
        PLOG(FATAL) << "Fail to create task_node_t";
        zthread_usleep(1000);
    }
    node->stop_task = true;
    node->high_priority = false;
    start_execute(node, false, nullptr, nullptr);
}

void ExecutionQueueBase::start_execute(TaskNode* node, bool in_place, void (*prepare)(void*),
                                       void* prepare_arg) {
    node->next = TaskNode::UNCONNECTED;
    node->status.store(UNEXECUTED, std::memory_order_relaxed);
    node->iterated = false;
    if (node->high_priority) {
        // Counted before the node is visible, so the consumer never misses it.
        _high_priority_tasks.fetch_add(1, std::memory_order_relaxed);
    }
    TaskNode* const prev_head = _head.exchange(node, std::memory_order_release);
    if (prev_head != nullptr) {
        store_next(node, prev_head);
        return;
    }
    // This push owns the consumer.
    node->next = nullptr;
    node->q = this;
    vars().execq_active_count << 1;
    if (in_place) {
        if (prepare != nullptr) {
            prepare(prepare_arg);
        }
        int niterated = 0;
        _execute(node, node->high_priority, &niterated);
        if (node->high_priority) {
            _high_priority_tasks.fetch_sub(niterated, std::memory_order_relaxed);
        }
        TaskNode* tail = node;
        if (!_more_tasks(node, &tail, !node->iterated)) {
            vars().execq_active_count << -1;
            const bool carries_reference = !node->stop_task;
            return_task_node(node);
            vars().running_task_count << -1;
            if (carries_reference) {
                dereference();
            }
            return;
        }
    }
    zthread_t tid;
    const int rc = _options.urgent
                       ? zthread_start_urgent(&tid, &_options.zthread_attr, _execute_tasks, node)
                       : zthread_start_background(&tid, &_options.zthread_attr, _execute_tasks,
                                                  node);
    if (rc != 0) {
        errno = rc;
        PLOG(FATAL) << "Fail to start zthread";
        _execute_tasks(node);
    }
}

int ExecutionQueueBase::_execute(TaskNode* head, bool high_priority, int* niterated) {
    if (head != nullptr && head->stop_task) {
        CHECK(head->next == nullptr);
        head->iterated = true;
        head->status.store(EXECUTED, std::memory_order_relaxed);
        TaskIteratorBase iter(nullptr, this, true, false);
        _execute_func(_meta, _type_specific_function, iter);
        if (niterated != nullptr) {
            *niterated = 1;
        }
        return ESTOP;
    }
    TaskIteratorBase iter(head, this, false, high_priority);
    if (iter) {
        _execute_func(_meta, _type_specific_function, iter);
    }
    if (niterated != nullptr) {
        *niterated = iter.num_iterated();
    }
    return 0;
}

bool ExecutionQueueBase::_more_tasks(TaskNode* old_head, TaskNode** new_tail,
                                     bool has_uniterated) {
    CHECK(old_head->next == nullptr);
    TaskNode* new_head = old_head;
    TaskNode* const desired = has_uniterated ? old_head : nullptr;
    if (_head.compare_exchange_strong(new_head, desired, std::memory_order_acquire)) {
        return has_uniterated;
    }
    CHECK(new_head != old_head);
    *new_tail = new_head;
    // Pushes form a stack headed by _head: reverse the new part onto old_head.
    TaskNode* tail = nullptr;
    TaskNode* p = new_head;
    do {
        TaskNode* saved_next;
        // The producer has exchanged but not linked yet: a few instructions away, unless it
        // was preempted in between.
        SpinWait spin;
        while ((saved_next = load_next(p)) == TaskNode::UNCONNECTED) {
            spin.once();
        }
        p->next = tail;
        tail = p;
        p = saved_next;
        CHECK(p != nullptr);
    } while (p != old_head && p != nullptr);
    old_head->next = tail;
    return true;
}

void* ExecutionQueueBase::_execute_tasks(void* arg) {
    TaskNode* head = static_cast<TaskNode*>(arg);
    ExecutionQueueBase* const m = head->q;
    TaskNode* cur_tail = nullptr;
    bool destroy_queue = false;
    // Nodes given back and not yet taken out of the counter, and the references their tasks
    // carried: one update of each per batch.
    int64_t nreturned = 0;
    int32_t nreference = 0;
    auto give_back = [m, &nreturned, &nreference](TaskNode* node) {
        nreference += node->stop_task ? 0 : 1;
        m->return_task_node(node);
        ++nreturned;
    };
    for (;;) {
        if (head->iterated) {
            CHECK(head->next != nullptr);
            TaskNode* const saved_head = head;
            head = head->next;
            give_back(saved_head);
        }
        int rc = 0;
        if (m->_high_priority_tasks.load(std::memory_order_relaxed) > 0) {
            int nexecuted = 0;
            rc = m->_execute(head, true, &nexecuted);
            if (nexecuted > 0) {
                m->_high_priority_tasks.fetch_sub(nexecuted, std::memory_order_relaxed);
            } else {
                // The counted task is not linked in yet.
                sched_yield();
            }
        } else {
            rc = m->_execute(head, false, nullptr);
        }
        if (rc == ESTOP) {
            destroy_queue = true;
        }
        while (head->next != nullptr && head->iterated) {
            TaskNode* const saved_head = head;
            head = head->next;
            give_back(saved_head);
        }
        vars().running_task_count << -nreturned;
        nreturned = 0;
        if (nreference > 0) {
            // Never the last reference: the tail, still held, keeps one (a stop marker as the
            // tail means the references were gone before).
            m->drop_references(nreference);
            nreference = 0;
        }
        if (cur_tail == nullptr) {
            for (cur_tail = head; cur_tail->next != nullptr; cur_tail = cur_tail->next) {
            }
        }
        if (!m->_more_tasks(cur_tail, &cur_tail, !head->iterated)) {
            CHECK(cur_tail == head);
            CHECK(head->iterated);
            give_back(head);
            vars().running_task_count << -nreturned;
            if (nreference > 0) {
                // May be the last reference: the stop marker then goes to a new consumer.
                m->drop_references(nreference);
            }
            break;
        }
    }
    if (destroy_queue) {
        CHECK(m->_head.load(std::memory_order_relaxed) == nullptr);
        CHECK(m->_stopped.load(std::memory_order_relaxed));
        // Counted out before joiners wake, so that a joiner sees the queue gone everywhere.
        vars().execq_count << -1;
        m->_join_zutex->fetch_add(2, std::memory_order_release);
        zutex_wake_all(m->_join_zutex);
        base::return_resource(slot_of_id(m->_this_id));
    }
    vars().execq_active_count << -1;
    return nullptr;
}

}  // namespace zthread
