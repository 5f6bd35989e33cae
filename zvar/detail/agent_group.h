// zvar::detail::AgentGroup: the per-thread storage of the agents of one agent type. Every
// combiner of that type (for example every Adder<int64_t>) owns one id; each thread keeps, for
// each id it has written to, one agent in a cache-line aligned block of its own.
//
// Ids are reused last-freed-first. A thread's blocks live from its first write until it exits;
// then every attached agent folds its value into its combiner (see combiner.h).

#pragma once

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <new>
#include <vector>

#include "base/errno.h"
#include "base/logging.h"
#include "base/thread_local.h"

namespace zvar {
namespace detail {

typedef int AgentId;

// Agent must be default-constructible; its destructor runs when its thread exits, under
// exit_mutex().
template <typename Agent>
class AgentGroup {
public:
    typedef Agent agent_type;

    static const size_t RAW_BLOCK_SIZE = 4096;
    static const size_t ELEMENTS_PER_BLOCK = (RAW_BLOCK_SIZE + sizeof(Agent) - 1) / sizeof(Agent);

    struct alignas(64) ThreadBlock {
        Agent* at(size_t offset) { return _agents + offset; }
        Agent _agents[ELEMENTS_PER_BLOCK];
    };

    // A fresh or recycled id for a new combiner.
    static AgentId create_new_agent() {
        pthread_mutex_lock(&_s_mutex);
        AgentId agent_id = 0;
        std::deque<AgentId>* free_ids = _get_free_ids();
        if (!free_ids->empty()) {
            agent_id = free_ids->back();
            free_ids->pop_back();
        } else {
            agent_id = _s_agent_kinds++;
        }
        pthread_mutex_unlock(&_s_mutex);
        return agent_id;
    }

    // Gives id back; -1 with errno EINVAL for an id that was never handed out.
    static int destroy_agent(AgentId id) {
        pthread_mutex_lock(&_s_mutex);
        if (id < 0 || id >= _s_agent_kinds) {
            pthread_mutex_unlock(&_s_mutex);
            errno = EINVAL;
            return -1;
        }
        _get_free_ids()->push_back(id);
        pthread_mutex_unlock(&_s_mutex);
        return 0;
    }

    // The calling thread's agent of id when its block exists already; never allocates.
    static Agent* get_tls_agent(AgentId id) {
        if (__builtin_expect(id >= 0, 1)) {
            std::vector<ThreadBlock*>* blocks = _s_tls_blocks;
            if (blocks != nullptr) {
                const size_t block_id = static_cast<size_t>(id) / ELEMENTS_PER_BLOCK;
                if (block_id < blocks->size()) {
                    ThreadBlock* const block = (*blocks)[block_id];
                    if (block != nullptr) {
                        return block->at(id - block_id * ELEMENTS_PER_BLOCK);
                    }
                }
            }
        }
        return nullptr;
    }

    // The calling thread's agent of id, creating the thread's block when missing; null when
    // memory runs out.
    static Agent* get_or_create_tls_agent(AgentId id) {
        if (__builtin_expect(id < 0, 0)) {
            CHECK(false) << "Invalid id=" << id;
            return nullptr;
        }
        if (_s_tls_blocks == nullptr) {
            _s_tls_blocks = new (std::nothrow) std::vector<ThreadBlock*>;
            if (__builtin_expect(_s_tls_blocks == nullptr, 0)) {
                LOG(FATAL) << "Fail to create vector, " << berror();
                return nullptr;
            }
            base::thread_atexit(_destroy_tls_blocks);
        }
        const size_t block_id = static_cast<size_t>(id) / ELEMENTS_PER_BLOCK;
        if (block_id >= _s_tls_blocks->size()) {
            _s_tls_blocks->resize(std::max(block_id + 1, static_cast<size_t>(32)));
        }
        ThreadBlock* block = (*_s_tls_blocks)[block_id];
        if (block == nullptr) {
            block = new (std::nothrow) ThreadBlock;
            if (__builtin_expect(block == nullptr, 0)) {
                return nullptr;
            }
            (*_s_tls_blocks)[block_id] = block;
        }
        return block->at(id - block_id * ELEMENTS_PER_BLOCK);
    }

    // Held while an exiting thread commits its agents and while a combiner detaches all of its
    // agents, so that an exiting thread never follows a pointer to a combiner being destroyed.
    static pthread_mutex_t* exit_mutex() { return &_s_exit_mutex; }

private:
    static void _destroy_tls_blocks() {
        std::vector<ThreadBlock*>* blocks = _s_tls_blocks;
        if (blocks == nullptr) {
            return;
        }
        _s_tls_blocks = nullptr;
        pthread_mutex_lock(&_s_exit_mutex);
        for (size_t i = 0; i < blocks->size(); ++i) {
            delete (*blocks)[i];
        }
        pthread_mutex_unlock(&_s_exit_mutex);
        delete blocks;
    }

    static std::deque<AgentId>* _get_free_ids() {
        if (__builtin_expect(_s_free_ids == nullptr, 0)) {
            _s_free_ids = new (std::nothrow) std::deque<AgentId>;
            if (_s_free_ids == nullptr) {
                abort();
            }
        }
        return _s_free_ids;
    }

    static pthread_mutex_t _s_mutex;
    static pthread_mutex_t _s_exit_mutex;
    static AgentId _s_agent_kinds;
    static std::deque<AgentId>* _s_free_ids;
    static __thread std::vector<ThreadBlock*>* _s_tls_blocks;
};

template <typename Agent>
pthread_mutex_t AgentGroup<Agent>::_s_mutex = PTHREAD_MUTEX_INITIALIZER;

template <typename Agent>
pthread_mutex_t AgentGroup<Agent>::_s_exit_mutex = PTHREAD_MUTEX_INITIALIZER;

template <typename Agent>
std::deque<AgentId>* AgentGroup<Agent>::_s_free_ids = nullptr;

template <typename Agent>
AgentId AgentGroup<Agent>::_s_agent_kinds = 0;

template <typename Agent>
__thread std::vector<typename AgentGroup<Agent>::ThreadBlock*>* AgentGroup<Agent>::_s_tls_blocks =
    nullptr;

}  // namespace detail
}  // namespace zvar
