#include "zelno-rpc/selective_channel.h"

#include <stdint.h>

#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <gflags/gflags.h>
#include <google/protobuf/message.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/dynpart_load_balancer.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/shared_load_balancer.h"
#include "zelno-rpc/socket.h"
#include "zthread/id.h"

DEFINE_int32(channel_check_interval, 1,
             "seconds between consecutive health-checking of unaccessible sub channels inside "
             "SelectiveChannel");

namespace zelno {
namespace rpc {

namespace {

// The main call of a selective channel serialises nothing: each sub channel serialises the
// request with its own protocol.
void PassSerializeRequest(base::IOBuf*, Controller*, const google::protobuf::Message*) {}

const Protocol s_pass_protocol = {
    nullptr, PassSerializeRequest, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    CONNECTION_TYPE_UNKNOWN, "pass"};

void UnlockOrLog(CallId id) {
    if (zthread_id_unlock(id) != 0) {
        LOG(FATAL) << "Check failed: 0 == zthread_id_unlock(cid). ";
    }
}

}  // namespace

namespace schan {

// The user of a sub channel's fake socket: leads from the selected socket back to the sub
// channel, health-checks a failed one and deletes an adopted one when the socket is recycled.
class SubChannel : public SocketUser {
public:
    explicit SubChannel(ChannelBase* chan2) : chan(chan2), is_adopted(false) {}

    // An adopted SubChannel deletes its sub channel and itself; before adoption (a refused
    // AddChannel) both stay with AddChannel, which deletes only this object.
    void BeforeRecycle(Socket*) override {
        if (is_adopted) {
            delete chan;
            delete this;
        }
    }
    int CheckHealth(Socket* socket) override {
        if (socket->health_check_count() == 0) {
            LOG(INFO) << "Checking " << ShortDescription();
        }
        return chan->CheckHealth();
    }
    void AfterRevived(Socket*) override { LOG(INFO) << "Revived " << ShortDescription(); }

    std::string ShortDescription() const {
        DescribeOptions options;
        options.verbose = false;
        std::ostringstream os;
        chan->Describe(os, options);
        return os.str();
    }

    ChannelBase* chan;
    // Set once AddChannel succeeded, before anything else can recycle the socket.
    bool is_adopted;
};

// The balancer of a selective channel: a shared load balancer whose servers are the fake sockets
// of the sub channels, with the map from each sub channel to its socket. Reference-counted like
// every shared balancer: the selective channel and the calls through it hold it.
class ChannelBalancer : public SharedLoadBalancer {
public:
    struct SelectOut {
        SelectOut() : need_feedback(false) {}
        ChannelBase* channel() const { return static_cast<SubChannel*>(fake_sock->user())->chan; }

        SocketUniquePtr fake_sock;
        bool need_feedback;
    };

    ChannelBalancer() {}
    ~ChannelBalancer() override;

    int AddChannel(ChannelBase* sub_channel, SelectiveChannel::ChannelHandle* handle);
    void RemoveAndDestroyChannel(SelectiveChannel::ChannelHandle handle);
    int SelectChannel(LoadBalancer::SelectIn& in, SelectOut* out);
    int CheckHealth();
    void Describe(std::ostream& os, const DescribeOptions& options) override;

private:
    // Whether the policy reads the weights of the sub channels.
    bool WeighsSubChannels() const {
        return dynamic_cast<const policy::DynPartLoadBalancer*>(_lb) != nullptr;
    }

    std::mutex _mutex;
    // Each entry holds one reference on its socket.
    std::map<ChannelBase*, SocketUniquePtr> _chan_map;
};

ChannelBalancer::~ChannelBalancer() {
    std::lock_guard<std::mutex> guard(_mutex);
    for (auto& entry : _chan_map) {
        entry.second->ReleaseAdditionalReference();
    }
    _chan_map.clear();
}

int ChannelBalancer::AddChannel(ChannelBase* sub_channel,
                                SelectiveChannel::ChannelHandle* handle) {
    if (sub_channel == nullptr) {
        LOG(ERROR) << "Parameter[sub_channel] is NULL";
        return -1;
    }
    if (WeighsSubChannels() && sub_channel->Weight() < 0) {
        LOG(ERROR) << "Refused sub_channel=" << sub_channel << ": policy " << _lb->Name()
                   << " weighs sub channels and this one has no weight";
        return -1;
    }
    std::lock_guard<std::mutex> guard(_mutex);
    if (_chan_map.count(sub_channel) != 0) {
        LOG(ERROR) << "Duplicated sub_channel=" << sub_channel;
        return -1;
    }
    SubChannel* sub = new (std::nothrow) SubChannel(sub_channel);
    if (sub == nullptr) {
        LOG(FATAL) << "Fail to to new SubChannel";
        return -1;
    }
    SocketOptions options;
    options.user = sub;
    options.health_check_interval_s = FLAGS_channel_check_interval;
    SocketId sock_id = INVALID_SOCKET_ID;
    if (Socket::Create(options, &sock_id) != 0) {
        // A socket that failed half-made was recycled already; an unadopted user stays here.
        delete sub;
        LOG(ERROR) << "Fail to create fake socket for sub channel";
        return -1;
    }
    SocketUniquePtr ptr;
    if (Socket::Address(sock_id, &ptr) != 0) {
        LOG(FATAL) << "Check failed: 0 == Socket::Address(sock_id, &ptr). ";
        delete sub;
        return -1;
    }
    if (!AddServer(ServerId(sock_id))) {
        LOG(ERROR) << "Duplicated sub_channel=" << sub_channel;
        // Recycled without a health check as soon as the reference goes; the sub channel stays
        // with the caller.
        ptr->ReleaseAdditionalReference();
        ptr.reset();
        delete sub;
        return -1;
    }
    sub->is_adopted = true;
    _chan_map.emplace(sub_channel, std::move(ptr));
    if (handle != nullptr) {
        *handle = sock_id;
    }
    return 0;
}

void ChannelBalancer::RemoveAndDestroyChannel(SelectiveChannel::ChannelHandle handle) {
    if (!RemoveServer(ServerId(handle))) {
        return;
    }
    SocketUniquePtr ptr;
    const int rc = Socket::AddressFailedAsWell(handle, &ptr);
    if (rc < 0) {
        return;
    }
    SocketUniquePtr map_reference;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        auto it = _chan_map.find(static_cast<SubChannel*>(ptr->user())->chan);
        if (it == _chan_map.end()) {
            LOG(FATAL) << "Check failed: 1 == _chan_map.erase(sub->chan). ";
        } else {
            map_reference = std::move(it->second);
            _chan_map.erase(it);
        }
    }
    // A failed socket's additional reference belongs to its health check.
    if (rc == 0) {
        ptr->ReleaseAdditionalReference();
    }
}

int ChannelBalancer::SelectChannel(LoadBalancer::SelectIn& in, SelectOut* out) {
    LoadBalancer::SelectOut select_out(&out->fake_sock);
    const int rc = SelectServer(in, &select_out);
    if (rc != 0) {
        return rc;
    }
    out->need_feedback = select_out.need_feedback;
    return 0;
}

int ChannelBalancer::CheckHealth() {
    std::lock_guard<std::mutex> guard(_mutex);
    for (auto& entry : _chan_map) {
        if (!entry.second->Failed() && entry.first->CheckHealth() == 0) {
            return 0;
        }
    }
    return -1;
}

void ChannelBalancer::Describe(std::ostream& os, const DescribeOptions& options) {
    std::lock_guard<std::mutex> guard(_mutex);
    if (!options.verbose) {
        os << _chan_map.size();
        return;
    }
    os << "{ChannelBalancer chans=[";
    bool is_first = true;
    for (auto& entry : _chan_map) {
        if (!is_first) {
            os << ' ';
        }
        is_first = false;
        entry.first->Describe(os, options);
    }
    os << "]}";
}

int GetSubChannelWeight(SocketUser* user) {
    SubChannel* sub = dynamic_cast<SubChannel*>(user);
    return sub != nullptr ? sub->chan->Weight() : 0;
}

class Sender;

// The completion of one sub-call: hands its result to the main call under the main call's lock.
class SubDone : public google::protobuf::Closure {
public:
    explicit SubDone(Sender* owner) : _owner(owner), _cid(INVALID_ZTHREAD_ID),
                                      _peer_id(INVALID_SOCKET_ID) {}
    void Run() override;

    Sender* _owner;
    // The versioned id of the main call's try this sub-call serves.
    CallId _cid;
    // The fake socket the sub-call went through.
    SocketId _peer_id;
    Controller _cntl;
};

// The state of one selective call: issues every try through a sub channel and ends the main
// call once it is over and every sub-call is back. At most two sub-calls are out at once (the
// first try and one backup), each with a record of its own: record 0 answers into the caller's
// response, record 1 into a response of its own. Owned by the main controller; its state is
// guarded by the main call id's lock.
class Sender : public RPCSender, public google::protobuf::Closure {
public:
    struct Resource {
        google::protobuf::Message* response = nullptr;
        SubDone* sub_done = nullptr;
    };

    Sender(Controller* cntl, const google::protobuf::Message* request,
           google::protobuf::Message* response, google::protobuf::Closure* user_done)
        : _main_cntl(cntl), _request(request), _response(response), _user_done(user_done),
          _nfree(0), _nalloc(0), _finished(false), _sub_done0(this) {}
    ~Sender() override;

    int IssueRPC(int64_t start_realtime_us) override;
    // The main call ended; runs with the main call id locked.
    void Run() override;

    // A record for the next sub-call; an empty one (logged) when two are out already.
    Resource PopFree();
    // Gives the record of `sub_done` back. False when the main call is over: the main id was
    // then unlocked, or destroyed with the call's end when this was the last record out.
    bool PushFree(SubDone* sub_done);
    const Controller* SubController(int index) const;

private:
    // Hands a successful backup answer to the caller, runs the caller's done and destroys the
    // main call id. Nothing of this object is read after done ran.
    void Clear();
    bool IsReturned(const SubDone* sub_done) const;

    Controller* _main_cntl;
    const google::protobuf::Message* _request;
    google::protobuf::Message* _response;
    google::protobuf::Closure* _user_done;
    uint16_t _nfree;
    uint16_t _nalloc;
    bool _finished;
    // In the order of return.
    Resource _free_resources[2];
    // In the order of allocation.
    Resource _alloc_resources[2];
    SubDone _sub_done0;
};

Sender::~Sender() {
    Clear();
    if (_nalloc > 1) {
        delete _alloc_resources[1].response;
        delete _alloc_resources[1].sub_done;
    }
}

bool Sender::IsReturned(const SubDone* sub_done) const {
    for (int i = 0; i < _nfree; ++i) {
        if (_free_resources[i].sub_done == sub_done) {
            return true;
        }
    }
    return false;
}

int Sender::IssueRPC(int64_t start_realtime_us) {
    ControllerPrivateAccessor main_accessor(_main_cntl);
    main_accessor.set_need_feedback(false);
    LoadBalancer::SelectIn in;
    in.begin_time_us = start_realtime_us;
    in.changable_weights = true;
    in.has_request_code = _main_cntl->has_request_code();
    in.request_code = _main_cntl->request_code();
    in.excluded = main_accessor.accessed();
    in.request_type = LoadBalancer::SelectIn::NORMAL_REQUEST;
    in.controller = _main_cntl;
    ChannelBalancer::SelectOut selected;
    const int rc = static_cast<ChannelBalancer*>(main_accessor.lb())->SelectChannel(in, &selected);
    if (main_accessor.accessed() == nullptr) {
        main_accessor.set_accessed(in.excluded);
    }
    if (rc != 0) {
        _main_cntl->SetFailed(rc, "Fail to select channel, %s", berror(rc));
        return -1;
    }
    main_accessor.set_need_feedback(selected.need_feedback);
    main_accessor.set_peer_id(selected.fake_sock->id());

    Resource record = PopFree();
    if (record.sub_done == nullptr) {
        LOG(FATAL) << "Check failed: Impossible!";
        _main_cntl->SetFailed("Impossible happens");
        return -1;
    }
    SubDone* sub_done = record.sub_done;
    sub_done->_cid = _main_cntl->current_id();
    sub_done->_peer_id = selected.fake_sock->id();
    Controller& sub = sub_done->_cntl;
    // The main call keeps the only timer; the servers still hear how long the call may take.
    sub.set_timeout_ms(-1);
    ControllerPrivateAccessor sub_accessor(&sub);
    sub_accessor.set_real_timeout_ms(_main_cntl->timeout_ms());
    sub.set_connection_type(_main_cntl->connection_type());
    sub.set_type_of_service(main_accessor.type_of_service());
    sub.set_request_compress_type(_main_cntl->request_compress_type());
    sub.set_log_id(_main_cntl->log_id());
    sub.set_request_code(_main_cntl->request_code());
    sub.request_attachment().append(_main_cntl->request_attachment());
    selected.channel()->CallMethod(_main_cntl->method(), &sub, _request, record.response,
                                   sub_done);
    return 0;
}

Sender::Resource Sender::PopFree() {
    if (_nfree > 0) {
        Resource record = _free_resources[--_nfree];
        if (record.response != nullptr) {
            record.response->Clear();
        }
        // The tried set of the sub channel survives the reset.
        ControllerPrivateAccessor accessor(&record.sub_done->_cntl);
        ExcludedServers* const tried = accessor.accessed();
        accessor.set_accessed(nullptr);
        record.sub_done->_cntl.Reset();
        accessor.set_accessed(tried);
        return record;
    }
    Resource record;
    if (_nalloc == 0) {
        record.response = _response;
        record.sub_done = &_sub_done0;
    } else if (_nalloc == 1) {
        record.response = _response != nullptr ? _response->New() : nullptr;
        record.sub_done = new (std::nothrow) SubDone(this);
        if (record.sub_done == nullptr || (_response != nullptr && record.response == nullptr)) {
            delete record.response;
            delete record.sub_done;
            return Resource();
        }
    } else {
        LOG(FATAL) << "Check failed: nalloc=" << _nalloc;
        return Resource();
    }
    _alloc_resources[_nalloc++] = record;
    return record;
}

bool Sender::PushFree(SubDone* sub_done) {
    const CallId main_id = ControllerPrivateAccessor(_main_cntl).base_correlation_id();
    Resource record;
    for (int i = 0; i < _nalloc; ++i) {
        if (_alloc_resources[i].sub_done == sub_done) {
            record = _alloc_resources[i];
        }
    }
    if (_nfree >= 2 || record.sub_done == nullptr) {
        LOG(FATAL) << "Check failed: Impossible!";
        UnlockOrLog(main_id);
        return false;
    }
    _free_resources[_nfree++] = record;
    if (!_finished) {
        return true;
    }
    // The main call is over: a returning sub-call only gives its record back.
    if (_nfree == _nalloc) {
        Clear();
    } else {
        UnlockOrLog(main_id);
    }
    return false;
}

void Sender::Run() {
    _finished = true;
    if (_nfree == _nalloc) {
        return Clear();
    }
    const int cancel_code =
        _main_cntl->ErrorCode() == ERPCTIMEDOUT ? ERPCTIMEDOUT : ECANCELED;
    CallId outstanding[2];
    int count = 0;
    for (int i = 0; i < _nalloc; ++i) {
        if (!IsReturned(_alloc_resources[i].sub_done)) {
            ControllerPrivateAccessor accessor(&_alloc_resources[i].sub_done->_cntl);
            outstanding[count++] = accessor.base_correlation_id();
        }
    }
    // Once unlocked, the last sub-call to return ends the call and may destroy this object:
    // only locals are read below.
    UnlockOrLog(ControllerPrivateAccessor(_main_cntl).base_correlation_id());
    for (int i = 0; i < count; ++i) {
        if (outstanding[i] != INVALID_ZTHREAD_ID) {
            zthread_id_error(outstanding[i], cancel_code);
        }
    }
}

void Sender::Clear() {
    if (_main_cntl == nullptr) {
        return;
    }
    if (_nalloc > 1) {
        const Resource& backup = _alloc_resources[1];
        if (!backup.sub_done->_cntl.Failed() && backup.response != _response &&
            _response != nullptr && backup.response != nullptr) {
            _response->GetReflection()->Swap(_response, backup.response);
        }
    }
    const CallId cid = ControllerPrivateAccessor(_main_cntl).base_correlation_id();
    _main_cntl = nullptr;
    google::protobuf::Closure* const user_done = _user_done;
    if (user_done != nullptr) {
        user_done->Run();
    }
    if (zthread_id_unlock_and_destroy(cid) != 0) {
        LOG(FATAL) << "Check failed: 0 == zthread_id_unlock_and_destroy(cid). ";
    }
}

const Controller* Sender::SubController(int index) const {
    if (index != 0 || _nfree == 0) {
        return nullptr;
    }
    for (int i = 0; i < _nfree; ++i) {
        if (!_free_resources[i].sub_done->_cntl.Failed()) {
            return &_free_resources[i].sub_done->_cntl;
        }
    }
    return &_free_resources[_nfree - 1].sub_done->_cntl;
}

void SubDone::Run() {
    void* data = nullptr;
    const int rc = zthread_id_lock(_cid, &data);
    if (rc != 0) {
        LOG(ERROR) << "Fail to lock correlation_id=" << _cid.value << ": " << berror(rc);
        return;
    }
    Controller* main_cntl = static_cast<Controller*>(data);
    ControllerPrivateAccessor main_accessor(main_cntl);
    main_accessor.set_remote_side(_cntl.remote_side());
    main_cntl->set_connection_type(_cntl.connection_type());
    // Read before the record goes back: once the call is over this object may be gone.
    const CallId cid = _cid;
    const SocketId peer_id = _peer_id;
    const int sub_error = _cntl.ErrorCode();
    const std::string sub_text = sub_error != 0 ? _cntl.ErrorText() : std::string();
    if (!_owner->PushFree(this)) {
        return;
    }
    const int saved_error = main_cntl->ErrorCode();
    if (sub_error != 0) {
        if (sub_error == ENODATA || sub_error == EHOSTDOWN) {
            // Out of the selection until its health check passes.
            Socket::SetFailed(peer_id);
        }
        main_cntl->SetFailed(sub_text);
        main_accessor.set_error_code(sub_error);
    }
    main_accessor.OnVersionedRPCReturned(Controller::CompletionInfo{cid, true}, false,
                                         saved_error, true);
}

}  // namespace schan

const Controller* GetSubControllerOfSelectiveChannel(const RPCSender* sender, int index) {
    const schan::Sender* selective = dynamic_cast<const schan::Sender*>(sender);
    return selective != nullptr ? selective->SubController(index) : nullptr;
}

// ------------------------------------------------------------------------ SelectiveChannel

SelectiveChannel::SelectiveChannel() {}

SelectiveChannel::~SelectiveChannel() {}

bool SelectiveChannel::initialized() const { return _chan._lb != nullptr; }

int SelectiveChannel::Init(const char* lb_name, const ChannelOptions* options) {
    GlobalInitializeOrDie();
    if (initialized()) {
        LOG(ERROR) << "Already initialized";
        return -1;
    }
    boost::intrusive_ptr<schan::ChannelBalancer> lb(new (std::nothrow) schan::ChannelBalancer);
    if (lb == nullptr) {
        LOG(FATAL) << "Fail to new ChannelBalancer";
        return -1;
    }
    if (lb->Init(lb_name) != 0) {
        LOG(ERROR) << "Fail to init lb";
        return -1;
    }
    _chan._lb = lb;
    _chan._protocol = &s_pass_protocol;
    if (options != nullptr) {
        _chan._options = *options;
        _chan._options.connection_type = CONNECTION_TYPE_UNKNOWN;
        _chan._options.succeed_without_server = true;
        _chan._options.auth = nullptr;
    }
    _chan._options.protocol = PROTOCOL_UNKNOWN;
    return 0;
}

int SelectiveChannel::AddChannel(ChannelBase* sub_channel, ChannelHandle* handle) {
    if (!initialized()) {
        LOG(ERROR) << "You must call Init() to initialize a SelectiveChannel";
        return -1;
    }
    return static_cast<schan::ChannelBalancer*>(_chan._lb.get())->AddChannel(sub_channel, handle);
}

void SelectiveChannel::RemoveAndDestroyChannel(ChannelHandle handle) {
    if (!initialized()) {
        LOG(ERROR) << "You must call Init() to initialize a SelectiveChannel";
        return;
    }
    static_cast<schan::ChannelBalancer*>(_chan._lb.get())->RemoveAndDestroyChannel(handle);
}

void SelectiveChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                  google::protobuf::RpcController* controller_base,
                                  const google::protobuf::Message* request,
                                  google::protobuf::Message* response,
                                  google::protobuf::Closure* done) {
    Controller* cntl = static_cast<Controller*>(controller_base);
    if (cntl->is_used_by_rpc()) {
        // A controller used before and not reset: the inner channel cannot lock its call, and a
        // sender must not replace the one that call still owns.
        FailCallThatCannotLock(cntl, cntl->call_id(), EINVAL, done);
        return;
    }
    if (!initialized()) {
        cntl->SetFailed(EINVAL, "SelectiveChannel=%p is not initialized yet", this);
    }
    schan::Sender* sender = new (std::nothrow) schan::Sender(cntl, request, response, done);
    if (sender == nullptr) {
        cntl->SetFailed(ENOMEM, "Fail to new Sender");
        if (done != nullptr) {
            done->Run();
        }
        return;
    }
    cntl->add_flag(Controller::FLAGS_DESTROY_CID_IN_DONE);
    ControllerPrivateAccessor(cntl).set_sender(sender);
    const CallId cid = cntl->call_id();
    _chan.CallMethod(method, cntl, request, response, sender);
    if (done == nullptr) {
        Join(cid);
        ControllerPrivateAccessor(cntl).set_end_time_us(base::gettimeofday_us());
    }
}

int SelectiveChannel::Weight() { return -1; }

int SelectiveChannel::CheckHealth() {
    if (!initialized()) {
        return -1;
    }
    return static_cast<schan::ChannelBalancer*>(_chan._lb.get())->CheckHealth();
}

void SelectiveChannel::Describe(std::ostream& os, const DescribeOptions& options) const {
    os << "{SelectiveChannel lb=";
    if (initialized()) {
        _chan._lb->Describe(os, options);
    } else {
        os << "uninitialized";
    }
    os << '}';
}

}  // namespace rpc
}  // namespace zelno
