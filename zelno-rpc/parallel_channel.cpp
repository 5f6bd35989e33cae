#include "zelno-rpc/parallel_channel.h"

#include <inttypes.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <string>

#include "base/clock.h"
#include "base/logging.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

namespace {

const uint32_t kParentEnded = 0x80000000u;
const uint32_t kDoneCountMask = 0x7fffffffu;
// Sub-call arrays up to this size live on the stack.
const int kStackSubCalls = 64;

}  // namespace

// The record of one parallel call: one heap block holding this object, its SubDones and, when
// sub channels were skipped, the map from channel index to SubDone index. The caller's controller
// owns it from CallMethod until it is reset or destroyed.
class ParallelChannelDone : public google::protobuf::Closure {
public:
    // The completion of one sub-call.
    class SubDone : public google::protobuf::Closure {
    public:
        SubDone() : shared_data(nullptr) {}
        ~SubDone() override {
            if ((ap.flags & SubCall::DELETE_REQUEST) != 0) {
                delete ap.request;
            }
            if ((ap.flags & SubCall::DELETE_RESPONSE) != 0) {
                delete ap.response;
            }
        }
        void Run() override { shared_data->OnSubDoneRun(this); }

        ParallelChannelDone* shared_data;
        boost::intrusive_ptr<ResponseMerger> merger;
        SubCall ap;
        Controller cntl;
    };

    // Null when memory is short.
    static ParallelChannelDone* Create(int fail_limit, int ndone, const SubCall* aps, int nchan,
                                       Controller* cntl, google::protobuf::Closure* user_done) {
        const size_t map_size = ndone != nchan ? sizeof(int) * nchan : 0;
        const size_t size = sizeof(ParallelChannelDone) + sizeof(SubDone) * ndone + map_size;
        void* block = malloc(size);
        if (block == nullptr) {
            return nullptr;
        }
        ParallelChannelDone* d = new (block) ParallelChannelDone(fail_limit, ndone, nchan,
                                                                 static_cast<int>(size), cntl,
                                                                 user_done);
        Controller::ClientSettings settings;
        cntl->SaveClientSettings(&settings);
        // The parallel call keeps the only timer.
        settings.timeout_ms = -1;
        for (int i = 0; i < ndone; ++i) {
            SubDone* sub = new (d->sub_done(i)) SubDone;
            sub->shared_data = d;
            sub->cntl.ApplyClientSettings(settings);
            sub->cntl.set_parallel_channel_mode(true);
            sub->cntl.set_allow_done_to_run_in_place(true);
        }
        if (ndone != nchan) {
            int next = 0;
            for (int i = 0; i < nchan; ++i) {
                d->sub_done_map()[i] = aps[i].is_skip() ? -1 : next++;
            }
            if (next != ndone) {
                LOG(FATAL) << "Check failed: " << next << " issued sub-calls vs " << ndone;
            }
        }
        return d;
    }

    static void Destroy(ParallelChannelDone* d) {
        if (d == nullptr) {
            return;
        }
        for (int i = 0; i < d->_ndone; ++i) {
            d->sub_done(i)->~SubDone();
        }
        d->~ParallelChannelDone();
        free(d);
    }

    SubDone* sub_done(int i) {
        return reinterpret_cast<SubDone*>(reinterpret_cast<char*>(this) +
                                          sizeof(ParallelChannelDone)) +
               i;
    }
    int* sub_done_map() { return reinterpret_cast<int*>(sub_done(_ndone)); }
    int sub_done_size() const { return _ndone; }
    int sub_channel_size() const { return _nchan; }
    const Controller* sub_channel_controller(int i) {
        if (i < 0 || i >= _nchan) {
            return nullptr;
        }
        if (_ndone == _nchan) {
            return &sub_done(i)->cntl;
        }
        const int index = sub_done_map()[i];
        return index < 0 ? nullptr : &sub_done(index)->cntl;
    }

    void set_callmethod_thread() {
        _callmethod_zthread = zthread_self();
        if (_callmethod_zthread == 0) {
            _callmethod_pthread = pthread_self();
        }
    }

    // The parent call id received an error (EPCHANFINISH, ERPCTIMEDOUT or ECANCELED); runs with
    // that id locked, which stays locked until OnComplete destroys it.
    void Run() override {
        const int ec = _cntl->ErrorCode();
        if (ec == EPCHANFINISH) {
            ControllerPrivateAccessor(_cntl).clear_error();
        } else if (ec != ECANCELED && ec != ERPCTIMEDOUT) {
            LOG(FATAL) << "Check failed: ECANCELED == ec || ERPCTIMEDOUT == ec. ec=" << ec;
        }
        const int ndone = _ndone;
        if ((_current_done.load(std::memory_order_acquire) & kDoneCountMask) !=
            static_cast<uint32_t>(ndone)) {
            CancelSubCalls(nullptr);
        }
        uint32_t saved = _current_done.load(std::memory_order_relaxed);
        while (!_current_done.compare_exchange_weak(saved, saved | kParentEnded,
                                                    std::memory_order_acq_rel)) {
        }
        if ((saved & kDoneCountMask) == static_cast<uint32_t>(ndone)) {
            CompleteFromHere();
        }
    }

private:
    ParallelChannelDone(int fail_limit, int ndone, int nchan, int memsize, Controller* cntl,
                        google::protobuf::Closure* user_done)
        : _fail_limit(fail_limit),
          _ndone(ndone),
          _nchan(nchan),
          _memsize(memsize),
          _current_fail(0),
          _current_done(0),
          _cntl(cntl),
          _user_done(user_done),
          _callmethod_zthread(0),
          _callmethod_pthread(0) {}

    void CancelSubCalls(const SubDone* except) {
        for (int i = 0; i < _ndone; ++i) {
            SubDone* sub = sub_done(i);
            if (sub != except) {
                zthread_id_error(sub->cntl.call_id(), ECANCELED);
            }
        }
    }

    void OnSubDoneRun(SubDone* sub) {
        if (sub->cntl.Failed()) {
            if (_current_fail.fetch_add(1, std::memory_order_relaxed) + 1 == _fail_limit) {
                CancelSubCalls(sub);
            }
        }
        // Past the add another thread may destroy this record: read what is needed first.
        const uint32_t ndone = static_cast<uint32_t>(_ndone);
        const CallId parent = _cntl->call_id();
        const uint32_t saved = _current_done.fetch_add(1, std::memory_order_acq_rel);
        if ((saved & kDoneCountMask) + 1 != ndone) {
            return;
        }
        if ((saved & kParentEnded) == 0) {
            zthread_id_error(parent, EPCHANFINISH);
            return;
        }
        CompleteFromHere();
    }

    // Runs OnComplete here unless this is the thread still inside CallMethod (which walks the
    // record) and the caller did not allow that.
    void CompleteFromHere() {
        const zthread_t self = zthread_self();
        const bool in_callmethod = _callmethod_zthread != 0
                                       ? self == _callmethod_zthread
                                       : (self == 0 && pthread_equal(pthread_self(),
                                                                     _callmethod_pthread));
        if (_cntl->is_allow_done_to_run_in_place() || !in_callmethod) {
            OnComplete();
            return;
        }
        zthread_t tid;
        const zthread_attr_t attr =
            FLAGS_usercode_in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL;
        if (zthread_start_background(&tid, &attr, RunOnComplete, this) != 0) {
            LOG(FATAL) << "Fail to start zthread";
            OnComplete();
        }
    }

    static void* RunOnComplete(void* arg) {
        static_cast<ParallelChannelDone*>(arg)->OnComplete();
        return nullptr;
    }

    void OnComplete() {
        ControllerPrivateAccessor accessor(_cntl);
        if (accessor.timeout_id() != 0) {
            zthread_timer_del(accessor.timeout_id());
            accessor.set_timeout_id(0);
        }
        int nfailed = _current_fail.load(std::memory_order_acquire);
        google::protobuf::Message* response = _cntl->response();
        if (nfailed < _fail_limit && response != nullptr) {
            bool merge_threw = false;
            for (int i = 0; i < _ndone && !merge_threw; ++i) {
                SubDone* sub = sub_done(i);
                if (sub->cntl.Failed() || sub->ap.response == nullptr) {
                    continue;
                }
                if (sub->merger == nullptr) {
                    try {
                        response->MergeFrom(*sub->ap.response);
                    } catch (const std::exception& e) {
                        nfailed = _ndone;
                        _cntl->SetFailed(ERESPONSE, "%s", e.what());
                        merge_threw = true;
                    }
                    continue;
                }
                switch (sub->merger->Merge(response, sub->ap.response)) {
                case ResponseMerger::MERGED:
                    break;
                case ResponseMerger::FAIL:
                    ++nfailed;
                    break;
                case ResponseMerger::FAIL_ALL:
                    nfailed = _ndone;
                    _cntl->SetFailed(ERESPONSE, "Fail to merge response of channel[%d]", i);
                    break;
                }
            }
        }
        if (nfailed < _fail_limit) {
            accessor.clear_error();
        } else if (!_cntl->Failed()) {
            int code = ECANCELED;
            for (int i = 0; i < _ndone; ++i) {
                const int sub_code = sub_done(i)->cntl.ErrorCode();
                if (sub_code == 0 || sub_code == ECANCELED) {
                    continue;
                }
                if (code == ECANCELED) {
                    code = sub_code;
                } else if (code != sub_code) {
                    code = ETOOMANYFAILS;
                    break;
                }
            }
            char head[64];
            snprintf(head, sizeof(head), "%d/%d channels failed, fail_limit=%d", nfailed, _ndone,
                     _fail_limit);
            std::string text = head;
            for (int i = 0; i < _ndone; ++i) {
                const Controller& sub = sub_done(i)->cntl;
                if (sub.Failed()) {
                    char mark[16];
                    snprintf(mark, sizeof(mark), " [C%d]", i);
                    text.append(mark);
                    text.append(sub.ErrorText());
                }
            }
            _cntl->SetFailed(code, "%s", text.c_str());
        }
        const CallId cid = _cntl->call_id();
        google::protobuf::Closure* user_done = _user_done;
        if (user_done != nullptr) {
            accessor.set_end_time_us(base::gettimeofday_us());
            // done may destroy the controller and this record with it: nothing of either is
            // touched afterwards.
            user_done->Run();
        }
        const int rc = zthread_id_unlock_and_destroy(cid);
        if (rc != 0) {
            LOG(FATAL) << "Check failed: unlock_and_destroy of call_id=" << cid.value
                       << " returned " << rc;
        }
    }

    int _fail_limit;
    int _ndone;
    int _nchan;
    int _memsize;
    std::atomic<int> _current_fail;
    // Low 31 bits: sub-calls ended; bit 31: the parent call ended (Run entered). One word, so
    // that of the last sub-call and Run exactly one sees both and completes the call.
    std::atomic<uint32_t> _current_done;
    Controller* _cntl;
    google::protobuf::Closure* _user_done;
    zthread_t _callmethod_zthread;
    pthread_t _callmethod_pthread;
};

void DestroyParallelChannelDone(google::protobuf::Closure* done) {
    ParallelChannelDone::Destroy(static_cast<ParallelChannelDone*>(done));
}

const Controller* GetSubControllerOfParallelChannel(const google::protobuf::Closure* done,
                                                    int index) {
    ParallelChannelDone* d =
        const_cast<ParallelChannelDone*>(static_cast<const ParallelChannelDone*>(done));
    return d == nullptr ? nullptr : d->sub_channel_controller(index);
}

// -------------------------------------------------------------------------- ParallelChannel

ParallelChannel::~ParallelChannel() { Reset(); }

int ParallelChannel::Init(const ParallelChannelOptions* options) {
    if (options != nullptr) {
        _options = *options;
    }
    return 0;
}

int ParallelChannel::AddChannel(ChannelBase* sub_channel, ChannelOwnership ownership,
                                CallMapper* call_mapper, ResponseMerger* merger) {
    if (sub_channel == nullptr) {
        LOG(ERROR) << "Param[sub_channel] is NULL";
        return -1;
    }
    if (_chans.capacity() == 0) {
        _chans.reserve(32);
    }
    _chans.push_back(SubChan{sub_channel, ownership, call_mapper, merger});
    return 0;
}

void ParallelChannel::Reset() {
    for (SubChan& sub : _chans) {
        sub.call_mapper.reset();
        sub.merger.reset();
    }
    std::vector<ChannelBase*> owned;
    for (const SubChan& sub : _chans) {
        if (sub.ownership == OWNS_CHANNEL) {
            owned.push_back(sub.chan);
        }
    }
    // The same channel may have been added several times: delete each once.
    std::sort(owned.begin(), owned.end());
    owned.erase(std::unique(owned.begin(), owned.end()), owned.end());
    for (ChannelBase* chan : owned) {
        delete chan;
    }
    _chans.clear();
}

namespace {

void* RunDoneAndDestroy(void* arg) {
    Controller* cntl = static_cast<Controller*>(arg);
    ControllerPrivateAccessor accessor(cntl);
    google::protobuf::Closure* done = accessor.done();
    accessor.set_done(nullptr);
    const CallId cid = cntl->call_id();
    done->Run();
    const int rc = zthread_id_unlock_and_destroy(cid);
    if (rc != 0) {
        LOG(FATAL) << "Check failed: unlock_and_destroy returned " << rc;
    }
    return nullptr;
}

void HandleParallelTimeout(void* arg) {
    zthread_id_error(zthread_id_t{reinterpret_cast<uint64_t>(arg)}, ERPCTIMEDOUT);
}

}  // namespace

void ParallelChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                 google::protobuf::RpcController* controller,
                                 const google::protobuf::Message* request,
                                 google::protobuf::Message* response,
                                 google::protobuf::Closure* done) {
    Controller* cntl = static_cast<Controller*>(controller);
    ControllerPrivateAccessor accessor(cntl);
    const int nchan = static_cast<int>(_chans.size());
    const int64_t begin_us = base::gettimeofday_us();
    accessor.set_begin_time_us(begin_us);
    accessor.set_end_time_us(begin_us);
    accessor.set_pchan_sub_count(nchan);

    const CallId cid = cntl->call_id();
    const int lock_rc = zthread_id_lock(cid, nullptr);
    if (lock_rc != 0) {
        FailCallThatCannotLock(cntl, cid, lock_rc, done);
        return;
    }
    cntl->set_used_by_rpc(true);
    SubCall stack_aps[kStackSubCalls];
    std::unique_ptr<SubCall[]> heap_aps;
    SubCall* aps = stack_aps;
    if (nchan > kStackSubCalls) {
        heap_aps.reset(new SubCall[nchan]);
        aps = heap_aps.get();
    }
    ParallelChannelDone* d = nullptr;
    int ndone = nchan;
    bool failed = cntl->Failed();
    if (!failed && nchan == 0) {
        cntl->SetFailed(EPERM, "No channels added");
        failed = true;
    }
    for (int i = 0; !failed && i < nchan; ++i) {
        const SubChan& sub = _chans[i];
        if (sub.call_mapper != nullptr) {
            aps[i] = sub.call_mapper->Map(i, method, request, response);
            if (aps[i].is_skip()) {
                --ndone;
            } else if (aps[i].is_bad()) {
                cntl->SetFailed(EREQUEST, "CallMapper of channel[%d] returns Bad()", i);
                failed = true;
            }
        } else if (response != nullptr) {
            google::protobuf::Message* sub_response = response->New();
            if (sub_response == nullptr) {
                cntl->SetFailed(ENOMEM, "Fail to new response");
                failed = true;
            } else {
                aps[i] = SubCall(method, request, sub_response, SubCall::DELETE_RESPONSE);
            }
        } else {
            aps[i] = SubCall(method, request, nullptr, 0);
        }
    }
    if (!failed && ndone <= 0) {
        cntl->SetFailed(ECANCELED, "Skipped all channels(%d)", nchan);
        failed = true;
    }
    if (!failed) {
        int fail_limit = _options.fail_limit;
        if (fail_limit < 0) {
            fail_limit = ndone;
        } else if (fail_limit == 0) {
            fail_limit = 1;
        } else {
            fail_limit = std::min(fail_limit, ndone);
        }
        d = ParallelChannelDone::Create(fail_limit, ndone, aps, nchan, cntl, done);
        if (d == nullptr) {
            cntl->SetFailed(ENOMEM, "Fail to new ParallelChannelDone");
            failed = true;
        }
    }
    if (!failed) {
        for (int i = 0, j = 0; i < nchan; ++i) {
            if (aps[i].is_skip()) {
                continue;
            }
            ParallelChannelDone::SubDone* sub = d->sub_done(j++);
            sub->ap = aps[i];
            sub->merger = _chans[i].merger;
        }
        // Sub-calls the call never made own nothing here: their SubDones took the sub-calls.
        cntl->set_destroy_cid_in_done(true);
        cntl->set_parallel_channel_mode(true);
        accessor.set_done(d);
        accessor.set_response(response);
        if (cntl->timeout_ms() == UNSET_MAGIC_NUM) {
            cntl->set_timeout_ms(_options.timeout_ms);
        }
        if (cntl->timeout_ms() < 0) {
            accessor.set_abstime_us(-1);
        } else {
            const int64_t abstime_us = begin_us + static_cast<int64_t>(cntl->timeout_ms()) * 1000;
            accessor.set_abstime_us(abstime_us);
            zthread_timer_t timer = 0;
            const int rc =
                zthread_timer_add(&timer, base::microseconds_to_timespec(abstime_us),
                                  HandleParallelTimeout, reinterpret_cast<void*>(cid.value));
            if (rc != 0) {
                cntl->SetFailed(rc, "Fail to add timer");
                accessor.set_done(nullptr);
                ParallelChannelDone::Destroy(d);
                d = nullptr;
                failed = true;
            } else {
                accessor.set_timeout_id(timer);
            }
        }
    } else {
        // Sub-calls mapped before the failure still own what the mapper made.
        for (int i = 0; i < nchan; ++i) {
            if ((aps[i].flags & SubCall::DELETE_REQUEST) != 0) {
                delete aps[i].request;
            }
            if ((aps[i].flags & SubCall::DELETE_RESPONSE) != 0) {
                delete aps[i].response;
            }
        }
    }
    if (failed) {
        if (done != nullptr) {
            if (cntl->is_allow_done_to_run_in_place()) {
                done->Run();
            } else {
                accessor.set_done(done);
                zthread_t tid;
                const zthread_attr_t attr =
                    FLAGS_usercode_in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL;
                if (zthread_start_background(&tid, &attr, RunDoneAndDestroy, cntl) == 0) {
                    return;
                }
                accessor.set_done(nullptr);
                LOG(FATAL) << "Fail to start zthread";
                done->Run();
            }
        }
        const int rc = zthread_id_unlock_and_destroy(cid);
        if (rc != 0) {
            LOG(FATAL) << "Check failed: unlock_and_destroy returned " << rc;
        }
        if (done == nullptr) {
            accessor.set_end_time_us(base::gettimeofday_us());
        }
        return;
    }
    d->set_callmethod_thread();
    if (zthread_id_unlock(cid) != 0) {
        LOG(FATAL) << "Check failed: fail to unlock call_id=" << cid.value;
    }
    // Once the last sub-call is issued the call may end and its record go: only locals and the
    // channel's own entries are read after each CallMethod.
    for (int i = 0, j = 0; i < nchan; ++i) {
        if (aps[i].is_skip()) {
            continue;
        }
        ParallelChannelDone::SubDone* sub = d->sub_done(j++);
        sub->cntl.CopyRequestFrom(*cntl, sub->ap.request == nullptr);
        _chans[i].chan->CallMethod(sub->ap.method, &sub->cntl, sub->ap.request, sub->ap.response,
                                   sub);
    }
    if (done == nullptr) {
        Join(cid);
        accessor.set_end_time_us(base::gettimeofday_us());
    }
}

int ParallelChannel::Weight() {
    if (_chans.empty()) {
        return 0;
    }
    int weight = _chans[0].chan->Weight();
    for (size_t i = 1; i < _chans.size(); ++i) {
        weight = std::min(weight, _chans[i].chan->Weight());
    }
    return weight;
}

int ParallelChannel::CheckHealth() {
    const int n = static_cast<int>(_chans.size());
    if (n == 0) {
        return -1;
    }
    const int required = _options.fail_limit <= 0 ? n : n - _options.fail_limit + 1;
    if (required <= 0) {
        return 0;
    }
    int healthy = 0;
    for (const SubChan& sub : _chans) {
        if (sub.chan->CheckHealth() == 0 && ++healthy >= required) {
            return 0;
        }
    }
    return -1;
}

void ParallelChannel::Describe(std::ostream& os, const DescribeOptions& options) const {
    os << "{ParallelChannel subs=[";
    for (size_t i = 0; i < _chans.size(); ++i) {
        if (i != 0) {
            os << ' ';
        }
        os << "{SubChannel i=" << i << " weight=" << _chans[i].chan->Weight() << " chan=";
        _chans[i].chan->Describe(os, options);
        os << '}';
    }
    os << "]}";
}

}  // namespace rpc
}  // namespace zelno
