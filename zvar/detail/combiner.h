// zvar::detail::AgentCombiner: one metric's view over the per-thread agents of its writers.
//
// A writer touches only its own agent (get_or_create_tls_agent(), then the agent's element); a
// reader folds every attached agent into the global result under the combiner's lock without
// stopping the writers. When a thread exits, its agents fold their values into their combiners'
// global results, so nothing recorded is lost.
//
// Lock order: the combiner's lock before an element's mutex. An element operation that needs the
// global result goes through GlobalValue, which gives up the element's mutex first.
//
// A combiner must outlive every write to it; it may be destroyed while threads that wrote to it
// are still alive or exiting.

#pragma once

#include <pthread.h>

#include <atomic>
#include <type_traits>

#include "base/logging.h"
#include "zvar/detail/agent_group.h"
#include "base/containers/linked_list.h"

namespace zvar {
namespace detail {

template <typename Combiner>
class GlobalValue;

// One thread's partial value. Integral values are one atomic word updated by compare-and-swap;
// every other type is guarded by a mutex of its own.
template <typename T, typename Enabler = void>
class ElementContainer {
    template <typename>
    friend class GlobalValue;

public:
    ElementContainer() : _value() { pthread_mutex_init(&_lock, nullptr); }
    ~ElementContainer() { pthread_mutex_destroy(&_lock); }

    void load(T* out) {
        pthread_mutex_lock(&_lock);
        *out = _value;
        pthread_mutex_unlock(&_lock);
    }
    void store(const T& new_value) {
        pthread_mutex_lock(&_lock);
        _value = new_value;
        pthread_mutex_unlock(&_lock);
    }
    void exchange(T* previous, const T& new_value) {
        pthread_mutex_lock(&_lock);
        *previous = _value;
        _value = new_value;
        pthread_mutex_unlock(&_lock);
    }
    template <typename Op, typename T1>
    void modify(const Op& op, const T1& value2) {
        pthread_mutex_lock(&_lock);
        op(_value, value2);
        pthread_mutex_unlock(&_lock);
    }
    // op(global_value, value) under the element's mutex; op may call global_value.lock().
    template <typename Op, typename Global>
    void merge_global(const Op& op, Global& global_value) {
        pthread_mutex_lock(&_lock);
        op(global_value, _value);
        pthread_mutex_unlock(&_lock);
    }

private:
    T _value;
    pthread_mutex_t _lock;
};

template <typename T>
class ElementContainer<T, typename std::enable_if<std::is_integral<T>::value>::type> {
public:
    ElementContainer() : _value(T()) {}

    void load(T* out) { *out = _value.load(std::memory_order_relaxed); }
    void store(T new_value) { _value.store(new_value, std::memory_order_relaxed); }
    void exchange(T* previous, T new_value) {
        *previous = _value.exchange(new_value, std::memory_order_relaxed);
    }
    // A racing exchange (a reset) makes the swap fail; the write is then redone on the fresh
    // value and lands in the next period.
    template <typename Op, typename T1>
    void modify(const Op& op, const T1& value2) {
        T old_value = _value.load(std::memory_order_relaxed);
        T new_value = old_value;
        op(new_value, value2);
        while (!_value.compare_exchange_weak(old_value, new_value, std::memory_order_relaxed)) {
            new_value = old_value;
            op(new_value, value2);
        }
    }
    bool compare_exchange_weak(T& expected, T new_value) {
        return _value.compare_exchange_weak(expected, new_value, std::memory_order_relaxed);
    }

private:
    std::atomic<T> _value;
};

// One thread's running sum of an integral counter, written only by its owning thread with a plain
// load and store: a locked instruction would cost the writer several times the add itself. No one
// else writes the owner's word (it wraps modulo 2^bits); what resets have already taken out is
// kept apart in `_taken`, which readers write under the combiner's lock. The element's value is
// the difference, so a write racing with a reset lands in exactly one period: before the reset's
// load it is in the value taken, after it in the next one.
//
// A write from a signal handler that interrupts its own thread's write may be lost.
template <typename T>
class SumElement {
    typedef typename std::make_unsigned<T>::type Word;

public:
    SumElement() : _value(0), _taken(0) {}

    void load(T* out) const {
        *out = static_cast<T>(_value.load(std::memory_order_relaxed) -
                              _taken.load(std::memory_order_relaxed));
    }
    void store(T new_value) {
        _taken.store(0, std::memory_order_relaxed);
        _value.store(static_cast<Word>(new_value), std::memory_order_relaxed);
    }
    void exchange(T* previous, T new_value) {
        const Word value = _value.load(std::memory_order_relaxed);
        *previous = static_cast<T>(value - _taken.load(std::memory_order_relaxed));
        _taken.store(value - static_cast<Word>(new_value), std::memory_order_relaxed);
    }
    // Adds value2. Only the thread that owns the element may call it; op is the sum.
    template <typename Op>
    void modify(const Op&, T value2) {
        _value.store(_value.load(std::memory_order_relaxed) + static_cast<Word>(value2),
                     std::memory_order_relaxed);
    }

private:
    std::atomic<Word> _value;
    std::atomic<Word> _taken;
};

// Element is the storage of one thread's partial value: ElementContainer, or SumElement for
// counters whose only writer of an agent is its thread.
template <typename ResultTp, typename ElementTp, typename BinaryOp,
          typename Element = ElementContainer<ElementTp>>
class AgentCombiner {
public:
    typedef ResultTp result_type;
    typedef ElementTp element_type;
    typedef AgentCombiner<ResultTp, ElementTp, BinaryOp, Element> self_type;
    friend class GlobalValue<self_type>;

    struct Agent : public base::LinkNode<Agent> {
        Agent() : combiner(nullptr) {}
        // Runs when the owning thread exits.
        ~Agent() {
            self_type* const owner = combiner.load(std::memory_order_relaxed);
            if (owner != nullptr) {
                owner->commit_and_erase(this);
            }
        }
        // Element operation that needs the global result (see GlobalValue).
        template <typename Op>
        void merge_global(const Op& op, self_type* owner) {
            GlobalValue<self_type> global_value(this, owner);
            element.merge_global(op, global_value);
        }

        // Null while the agent is free.
        std::atomic<self_type*> combiner;
        Element element;
    };

    typedef detail::AgentGroup<Agent> AgentGroup;

    explicit AgentCombiner(const ResultTp result_identity = ResultTp(),
                           const ElementTp element_identity = ElementTp(),
                           const BinaryOp& op = BinaryOp())
        : _id(AgentGroup::create_new_agent()), _op(op), _global_result(result_identity),
          _result_identity(result_identity), _element_identity(element_identity) {
        pthread_mutex_init(&_lock, nullptr);
    }

    ~AgentCombiner() {
        if (_id >= 0) {
            pthread_mutex_lock(AgentGroup::exit_mutex());
            clear_all_agents();
            pthread_mutex_unlock(AgentGroup::exit_mutex());
            AgentGroup::destroy_agent(_id);
            _id = -1;
        }
        pthread_mutex_destroy(&_lock);
    }

    // The combined value; writers go on meanwhile.
    ResultTp combine_agents() const {
        ElementTp tls_value;
        pthread_mutex_lock(&_lock);
        ResultTp ret = _global_result;
        for (base::LinkNode<Agent>* node = _agents.head(); node != _agents.end(); node = node->next()) {
            node->value()->element.load(&tls_value);
            _op(ret, tls_value);
        }
        pthread_mutex_unlock(&_lock);
        return ret;
    }

    // The combined value, leaving the combiner and every agent at their identities.
    ResultTp reset_all_agents() {
        ElementTp previous;
        pthread_mutex_lock(&_lock);
        ResultTp ret = _global_result;
        _global_result = _result_identity;
        for (base::LinkNode<Agent>* node = _agents.head(); node != _agents.end(); node = node->next()) {
            node->value()->element.exchange(&previous, _element_identity);
            _op(ret, previous);
        }
        pthread_mutex_unlock(&_lock);
        return ret;
    }

    // Folds agent into the global result and detaches it (its thread is exiting).
    void commit_and_erase(Agent* agent) {
        if (agent == nullptr) {
            return;
        }
        ElementTp local;
        pthread_mutex_lock(&_lock);
        agent->element.load(&local);
        _op(_global_result, local);
        agent->RemoveFromList();
        pthread_mutex_unlock(&_lock);
    }

    // Moves agent's value into the global result, leaving the agent at the element identity
    // (a per-thread field is about to overflow).
    void commit_and_reset(Agent* agent) {
        ElementTp previous;
        pthread_mutex_lock(&_lock);
        agent->element.exchange(&previous, _element_identity);
        _op(_global_result, previous);
        pthread_mutex_unlock(&_lock);
    }

    // Detaches every agent, dropping their values; the agents stay in their threads' blocks for
    // the next combiner that receives this id.
    void clear_all_agents() {
        pthread_mutex_lock(&_lock);
        for (base::LinkNode<Agent>* node = _agents.head(); node != _agents.end();) {
            base::LinkNode<Agent>* const saved_next = node->next();
            Agent* const agent = node->value();
            agent->combiner.store(nullptr, std::memory_order_relaxed);
            agent->element.store(ElementTp());
            node->RemoveFromList();
            node = saved_next;
        }
        pthread_mutex_unlock(&_lock);
    }

    // The calling thread's agent, attached to this combiner; null (after a FATAL line) when no
    // memory is left. Inline for the write path; the first write of a thread goes out of line.
    Agent* get_or_create_tls_agent() {
        Agent* agent = AgentGroup::get_tls_agent(_id);
        if (__builtin_expect(
                agent != nullptr && agent->combiner.load(std::memory_order_relaxed) != nullptr,
                1)) {
            return agent;
        }
        return attach_tls_agent(agent);
    }

    const BinaryOp& op() const { return _op; }
    const ElementTp& element_identity() const { return _element_identity; }
    const ResultTp& result_identity() const { return _result_identity; }
    bool valid() const { return _id >= 0; }

private:
    // The calling thread's agent (agent, when it already exists), created when missing and
    // attached to this combiner.
    __attribute__((noinline)) Agent* attach_tls_agent(Agent* agent) {
        if (agent == nullptr) {
            agent = AgentGroup::get_or_create_tls_agent(_id);
            if (agent == nullptr) {
                LOG(FATAL) << "Fail to create agent";
                return nullptr;
            }
        }
        if (agent->combiner.load(std::memory_order_relaxed) != nullptr) {
            return agent;
        }
        agent->element.store(_element_identity);
        agent->combiner.store(this, std::memory_order_relaxed);
        pthread_mutex_lock(&_lock);
        _agents.Append(agent);
        pthread_mutex_unlock(&_lock);
        return agent;
    }

    AgentId _id;
    BinaryOp _op;
    mutable pthread_mutex_t _lock;
    ResultTp _global_result;
    ResultTp _result_identity;
    ElementTp _element_identity;
    base::LinkedList<Agent> _agents;

    AgentCombiner(const AgentCombiner&) = delete;
    AgentCombiner& operator=(const AgentCombiner&) = delete;
};

// Handed to an element operation running under the agent's element mutex: lock() gives that
// mutex up and takes the combiner's lock, unlock() does the reverse, so the two are never held
// together in the wrong order.
template <typename Combiner>
class GlobalValue {
public:
    typedef typename Combiner::result_type result_type;
    typedef typename Combiner::Agent agent_type;

    GlobalValue(agent_type* agent, Combiner* combiner) : _a(agent), _c(combiner) {}

    result_type* lock() {
        pthread_mutex_unlock(&_a->element._lock);
        pthread_mutex_lock(&_c->_lock);
        return &_c->_global_result;
    }
    void unlock() {
        pthread_mutex_unlock(&_c->_lock);
        pthread_mutex_lock(&_a->element._lock);
    }

private:
    agent_type* _a;
    Combiner* _c;
};

}  // namespace detail
}  // namespace zvar
