// zvar::PThreadGuard: the registry of the library's own pthreads (the sampler thread, the dumping
// thread), so that they can all be stopped at once.

#pragma once

#include <pthread.h>

#include <vector>

namespace zvar {

// One instance per process, created by instance() and never destroyed. Every operation takes the
// guard's mutex; any thread may call them.
class PThreadGuard {
public:
    static PThreadGuard* instance();

    // Enrols a thread (0 is ignored).
    void add_pthread(pthread_t id);
    // Removes the first enrolment of id, if any (0 is ignored); true when id was enrolled.
    bool release_pthread(pthread_t id);
    // Cancels and joins every enrolled thread in enrolment order, holding the mutex throughout,
    // then empties the list.
    void stop_and_join_pthreads();

    PThreadGuard();
    ~PThreadGuard();

private:
    pthread_mutex_t _mutex;
    std::vector<pthread_t> _pthread_ids;

    PThreadGuard(const PThreadGuard&) = delete;
    PThreadGuard& operator=(const PThreadGuard&) = delete;
};

}  // namespace zvar
