// The client side of one call inside its controller: issuing each try, telling stale completions
// from current ones, retries and backup requests, and the single end of the call.

#include <inttypes.h>

#include <new>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/adaptive_connection_type.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/daza_rododurod.h"
#include "zelno-rpc/excluded_servers.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/timeout_policy.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/retry_policy.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/socket_message.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/stream_creator.h"
#include "zthread/id.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

namespace {

// Sends that fail before any byte leaves stop retrying after this many tries, whatever max_retry
// says: a call that cannot even be written must not spin.
const int MAX_SEND_FAILURE_RETRIES = 30;

void UnlockOrLog(zthread_id_t id) {
    if (zthread_id_unlock(id) != 0) {
        LOG(FATAL) << "Check failed: 0 == zthread_id_unlock(cid). ";
    }
}

// Fails the main connection of a server after a connection-level error, so that its health check
// takes over; only when the balancer has another server to send to instead.
void MaybeBlockServer(int error_code, Controller* cntl, SharedLoadBalancer* lb, SocketId sock) {
    if (cntl->is_disable_default_circuit_breaker() || cntl->is_use_mesh() || lb == nullptr) {
        return;
    }
    if (error_code != EINVAL && error_code != ENETUNREACH && error_code != ECONNREFUSED &&
        error_code != EHOSTUNREACH) {
        return;
    }
    ExcludedServers* excluded = ExcludedServers::Create(1);
    if (excluded == nullptr) {
        return;
    }
    excluded->Add(sock);
    SocketUniquePtr chosen;
    LoadBalancer::SelectIn in;
    in.begin_time_us = 0;
    in.changable_weights = false;
    in.has_request_code = cntl->has_request_code();
    in.request_code = cntl->request_code();
    in.excluded = excluded;
    in.request_type = LoadBalancer::SelectIn::NORMAL_REQUEST;
    in.controller = cntl;
    LoadBalancer::SelectOut out(&chosen);
    if (lb->SelectServer(in, &out) == 0 && chosen->id() != sock) {
        Socket::SetFailed(sock);
    }
    // The balancer may have swapped in a set of its own.
    if (in.excluded != excluded) {
        ExcludedServers::Destroy(in.excluded);
    }
    ExcludedServers::Destroy(excluded);
}

// The description of a balancer in the text of a failed selection.
std::string DescribeForFailure(SharedLoadBalancer* lb) {
    DescribeOptions options;
    options.verbose = false;
    options.verbose_level = 5;
    options.show_class_type = true;
    std::ostringstream os;
    lb->Describe(os, options);
    return os.str();
}

}  // namespace

// ------------------------------------------------------------------------------- cancel and join

void StartCancel(CallId id) { zthread_id_error(id, ECANCELED); }

void Join(CallId id) { zthread_id_join(id); }

void JoinResponse(CallId id) { zthread_id_join(id); }

// ------------------------------------------------------------------------------------- timers

void Controller::HandleTimeout(void* arg) {
    const zthread_id_t id = {reinterpret_cast<uint64_t>(arg)};
    zthread_id_error(id, ERPCTIMEDOUT);
}

void Controller::HandleBackupRequest(void* arg) {
    const zthread_id_t id = {reinterpret_cast<uint64_t>(arg)};
    zthread_id_error(id, EBACKUPREQUEST);
}

int Controller::ArmTimeoutTimer() {
    return zthread_timer_add(&_timeout_id, base::microseconds_to_timespec(_abstime_us),
                             HandleTimeout, reinterpret_cast<void*>(_correlation_id.value));
}

// ------------------------------------------------------------------------------------- one try

void Controller::Call::OnComplete(Controller* c, int error_code, bool responded,
                                  bool end_of_rpc) {
    completed_nretry = nretry;
    if (stream_user_data != nullptr) {
        StreamUserData* const data = stream_user_data;
        stream_user_data = nullptr;
        data->DestroyStreamUserData(sending_sock, c, error_code, end_of_rpc);
    }
    switch (c->_connection_type) {
    case CONNECTION_TYPE_POOLED:
        if (sending_sock == nullptr) {
            MaybeBlockServer(error_code, c, c->_lb.get(), peer_id);
        } else if (sending_sock->is_read_progressive()) {
            sending_sock->OnProgressiveReadCompleted();
        } else if (error_code == 0 || responded) {
            sending_sock->ReturnToPool();
        } else {
            if (c->_stream_creator == nullptr) {
                // A late answer on this connection must never reach its next user.
                sending_sock->SetFailed();
            }
            MaybeBlockServer(error_code, c, c->_lb.get(), peer_id);
        }
        break;
    case CONNECTION_TYPE_SHORT:
        if (sending_sock != nullptr) {
            if (sending_sock->is_read_progressive()) {
                sending_sock->OnProgressiveReadCompleted();
            } else if (c->_stream_creator == nullptr) {
                sending_sock->SetFailed(EUNUSED, "Short connection of a finished call");
            }
        }
        MaybeBlockServer(error_code, c, c->_lb.get(), peer_id);
        break;
    default:
        if (c->_stream_creator != nullptr &&
            (sending_sock == nullptr || sending_sock->id() != peer_id)) {
            MaybeBlockServer(error_code, c, c->_lb.get(), peer_id);
        }
        break;
    }
    if (error_code == ELOGOFF && !c->is_use_mesh()) {
        SocketUniquePtr main_socket;
        if (Socket::Address(peer_id, &main_socket) == 0 && !main_socket->IsLogOff()) {
            main_socket->SetLogOff();
            if (main_socket->fd() < 0) {
                main_socket->SetFailed(ELOGOFF, "The server at %s is stopping",
                                       base::endpoint2str(main_socket->remote_side()).c_str());
            }
        }
    }
    if (need_feedback && c->_lb != nullptr) {
        const LoadBalancer::CallInfo info = {begin_time_us, peer_id, error_code, c};
        c->_lb->Feedback(info);
    }
    if (c->_span != nullptr) {
        c->_span->on_call_end(static_cast<uint32_t>(nretry), base::cpuwide_time_us(), error_code);
    }
    sending_sock.reset();
}

void Controller::IssueRPC(int64_t start_realtime_us) {
    _current_call.begin_time_us = start_realtime_us;
    if (_timeout_ms > 0) {
        // The time left of the whole call; never 0, so a server is always given some time.
        const int64_t left_ms = _timeout_ms - (start_realtime_us - _begin_time_us) / 1000;
        _real_timeout_ms = left_ms > 0 ? left_ms : 1;
    }
    _error_code = 0;
    const zthread_id_t cid = current_id();

    if (_sender != nullptr) {
        if (_sender->IssueRPC(start_realtime_us) != 0) {
            return HandleSendFailed(true);
        }
        UnlockOrLog(cid);
        return;
    }

    _current_call.need_feedback = false;
    SocketUniquePtr main_socket;
    if (_single_server_id != INVALID_SOCKET_ID) {
        if (Socket::Address(_single_server_id, &main_socket) != 0 || main_socket->IsLogOff()) {
            SetFailed(EHOSTDOWN, "Not connected to %s yet",
                      base::endpoint2str(_remote_side).c_str());
            return HandleSendFailed(true);
        }
        _current_call.peer_id = _single_server_id;
    } else if (_lb != nullptr) {
        LoadBalancer::SelectIn in;
        in.begin_time_us = start_realtime_us;
        in.changable_weights = true;
        in.has_request_code = has_request_code();
        in.request_code = _request_code;
        in.excluded = _accessed;
        in.request_type = has_backup_request() ? LoadBalancer::SelectIn::BACKUP_REQUEST
                          : is_probe_request() ? LoadBalancer::SelectIn::PROBE_REQUEST
                                               : LoadBalancer::SelectIn::NORMAL_REQUEST;
        in.controller = this;
        LoadBalancer::SelectOut out(&main_socket);
        const int rc = _lb->SelectServer(in, &out);
        if (_accessed == nullptr) {
            _accessed = in.excluded;
        }
        if (rc != 0) {
            SetFailed(rc, "Fail to select server from %s", DescribeForFailure(_lb.get()).c_str());
            return HandleSendFailed(true);
        }
        _current_call.need_feedback = out.need_feedback;
        _current_call.peer_id = main_socket->id();
        _remote_side = main_socket->remote_side();
    } else {
        SetFailed(EINVAL, "No server to send the call to");
        return HandleSendFailed(true);
    }

    if (_stream_creator != nullptr) {
        _current_call.stream_user_data = _stream_creator->OnCreatingStream(&main_socket, this);
        if (_error_code != 0) {
            return HandleSendFailed(true);
        }
        LOG_IF(ERROR, main_socket->remote_side() != _remote_side)
            << "Check failed: main_socket->remote_side() == _remote_side. ";
    }

    Span::Call* span_call = nullptr;
    if (_span != nullptr) {
        if (_current_call.nretry == 0) {
            _span->set_local_side(main_socket->local_side());
            _span->set_remote_side(_remote_side);
        } else {
            _span->Annotate("Retrying %s", base::endpoint2str(_remote_side).c_str());
        }
        span_call = _span->on_call_begin(_remote_side, start_realtime_us);
    }

    if (_connection_type == CONNECTION_TYPE_SINGLE || _stream_creator != nullptr) {
        _current_call.sending_sock = std::move(main_socket);
        _current_call.sending_sock->set_preferred_index(_preferred_index);
    } else if (_connection_type == CONNECTION_TYPE_POOLED ||
               _connection_type == CONNECTION_TYPE_SHORT) {
        const int rc = _connection_type == CONNECTION_TYPE_POOLED
                           ? Socket::GetPooledSocket(main_socket.get(), &_current_call.sending_sock)
                           : Socket::GetShortSocket(main_socket.get(), &_current_call.sending_sock);
        if (rc != 0) {
            SetFailed(rc, "Fail to get %s connection", ConnectionTypeToString(_connection_type));
            return HandleSendFailed(true);
        }
        _current_call.sending_sock->set_preferred_index(_preferred_index);
        if (main_socket->preferred_index() < 0) {
            main_socket->set_preferred_index(_preferred_index);
        }
    } else {
        SetFailed(EINVAL, "Invalid connection_type=%d", static_cast<int>(_connection_type));
        return HandleSendFailed(true);
    }
    Socket* const socket = _current_call.sending_sock.get();
    if (_tos > 0) {
        socket->set_type_of_service(_tos);
    }
    if (is_read_progressively()) {
        socket->read_will_be_progressive(_connection_type);
    }

    const Authenticator* using_auth = nullptr;
    if (_auth != nullptr) {
        int auth_error = 0;
        if (socket->FightAuthentication(&auth_error) == 0) {
            using_auth = _auth;
        } else if (auth_error != 0) {
            SetFailed(auth_error, "Fail to authenticate, %s", berror(auth_error));
            return HandleSendFailed(true);
        }
    }

    base::IOBuf packet;
    SocketMessage* user_packet = nullptr;
    _protocol->pack_request(&packet, &user_packet, cid.value, _method, this, _request_buf,
                            using_auth);
    if (_error_code != 0) {
        if (user_packet != nullptr) {
            SocketMessagePtr discard(user_packet);
        }
        if (using_auth != nullptr) {
            socket->SetAuthentication(_error_code);
        }
        return HandleSendFailed(true);
    }
    if (is_use_rero()) {
        base::IOBuf inner;
        inner.swap(packet);
        policy::PackOtherProtocolToReroRequest(&packet, this, inner);
    }

    timespec connect_abstime;
    Socket::WriteOptions write_options;
    if (_connect_timeout_ms > 0) {
        int64_t deadline_us = start_realtime_us + _connect_timeout_ms * 1000L;
        if (_abstime_us >= 0 && _abstime_us < deadline_us) {
            deadline_us = _abstime_us;
        }
        connect_abstime = base::microseconds_to_timespec(deadline_us);
        write_options.abstime = &connect_abstime;
    }
    write_options.id_wait = cid;
    write_options.pipelined_count = _pipelined_count;
    write_options.with_auth = is_request_with_auth();
    write_options.ignore_eovercrowded = is_ignore_eovercrowded();
    const int64_t request_size = user_packet != nullptr
                                     ? static_cast<int64_t>(user_packet->EstimatedByteSize())
                                     : static_cast<int64_t>(packet.size());
    int rc;
    if (user_packet != nullptr) {
        SocketMessagePtr message(user_packet);
        rc = socket->Write(message, &write_options);
    } else {
        rc = socket->Write(&packet, &write_options);
    }
    if (_span != nullptr) {
        if (_current_call.nretry == 0) {
            _span->set_sent_us(base::cpuwide_time_us());
            _span->set_request_size(static_cast<int>(request_size));
        } else {
            _span->Annotate("Requested(%lld) [%d]", static_cast<long long>(request_size),
                            _current_call.nretry + 1);
        }
        span_call->set_request_size(static_cast<int32_t>(request_size));
    }
    // Every failure of the write arrives on the try's id; only the credential needs the result.
    if (using_auth != nullptr) {
        socket->SetAuthentication(rc);
    }
    UnlockOrLog(cid);
}

void Controller::RememberTriedServer(SocketId peer_id) {
    if (_accessed == nullptr) {
        const int capacity = _max_retry < RETRY_AVOIDANCE ? _max_retry : RETRY_AVOIDANCE;
        _accessed = ExcludedServers::Create(capacity);
        if (_accessed == nullptr) {
            return;
        }
    }
    _accessed->Add(peer_id);
}

void Controller::HandleSendFailed(bool allow_retry) {
    if (_error_code == 0) {
        SetFailed("Must be SetFailed() before calling HandleSendFailed()");
        LOG(ERROR) << _error_text;
    }
    const CompletionInfo info = {current_id(), false};
    const bool new_zthread = _done != nullptr && !is_allow_done_to_run_in_place();
    OnVersionedRPCReturned(info, new_zthread, _error_code,
                           allow_retry && _current_call.nretry < MAX_SEND_FAILURE_RETRIES);
}

bool Controller::DoRetry() const {
    const RetryPolicy* policy = _retry_policy != nullptr ? _retry_policy : DefaultRetryPolicy();
    return policy->DoRetry(this);
}

// ------------------------------------------------------------------------------ completions

void Controller::OnVersionedRPCReturned(const CompletionInfo& info, bool new_zthread,
                                        int saved_error, bool allow_retry) {
    if (_fixed_delay_ms > 0 && info.responded) {
        UnlockOrLog(info.id);
        zthread_usleep(static_cast<uint64_t>(_fixed_delay_ms) * 1000);
        void* data = nullptr;
        if (zthread_id_lock(info.id, &data) != 0) {
            return;  // the call ended meanwhile
        }
    }
    const zthread_id_t base_id = _correlation_id;
    bool ends_call = false;
    bool goes_to_success = false;
    if (info.id != base_id && info.id != current_id()) {
        if (_unfinished_call != nullptr &&
            info.id.value == base_id.value + _unfinished_call->nretry + 1) {
            if (_error_code == 0) {
                goes_to_success = true;
            } else if (is_need_wait_unfinished_when_no_retry() &&
                       _current_call.completed_nretry == _current_call.nretry) {
                ends_call = true;
            } else {
                _unfinished_call->OnComplete(this, _error_code, info.responded, false);
                delete _unfinished_call;
                _unfinished_call = nullptr;
            }
        }
        if (!goes_to_success && !ends_call) {
            // A late completion of an earlier try changes nothing.
            _error_code = saved_error;
            _response_attachment.clear();
            UnlockOrLog(info.id);
            return;
        }
    }

    bool backs_up = false;
    bool asks_policy = false;
    if (!ends_call && !goes_to_success && _error_code != 0) {
        if (_current_call.nretry < _max_retry && allow_retry) {
            if (_error_code == EBACKUPREQUEST) {
                backs_up = true;
            } else {
                asks_policy = true;
            }
        } else if (_error_code == EBACKUPREQUEST) {
            // No try is left to back up with: the running try keeps its chance until the time-out
            // instead of the call ending at the backup delay.
            _error_code = saved_error;
            if (_timeout_ms >= 0 && _abstime_us >= 0) {
                const int rc = ArmTimeoutTimer();
                if (rc != 0) {
                    SetFailed(rc, "Fail to add timer");
                    ends_call = true;
                }
            }
            if (!ends_call) {
                UnlockOrLog(info.id);
                return;
            }
        } else if (is_need_wait_unfinished_when_no_retry() && info.id != base_id &&
                   _unfinished_call != nullptr) {
            _current_call.OnComplete(this, _error_code, info.responded, false);
            _error_code = saved_error;
            UnlockOrLog(info.id);
            return;
        } else {
            ends_call = true;
        }
    } else if (!ends_call && !goes_to_success) {
        if (_retry_policy != nullptr && _current_call.nretry < _max_retry && allow_retry) {
            asks_policy = true;
        } else {
            ends_call = true;
        }
    } else if (goes_to_success) {
        ends_call = true;
    }

    if (backs_up) {
        if (_timeout_ms >= 0) {
            const int rc = ArmTimeoutTimer();
            if (rc != 0) {
                SetFailed(rc, "Fail to add timer");
                asks_policy = false;
                ends_call = true;
            }
        }
        if (!ends_call) {
            if (is_user_defined_retry_policy_manage_backup_request() && _retry_policy != nullptr &&
                !_retry_policy->DoRetry(this)) {
                _error_code = saved_error;
                UnlockOrLog(info.id);
                return;
            }
            if (_lb != nullptr) {
                RememberTriedServer(_current_call.peer_id);
            }
            if (_unfinished_call != nullptr) {
                LOG(FATAL) << "Check failed: _unfinished_call == NULL. ";
            }
            _unfinished_call = new (std::nothrow) Call(&_current_call);
            if (_unfinished_call == nullptr) {
                SetFailed(ENOMEM, "Fail to new Call");
                ends_call = true;
            } else {
                ++_current_call.nretry;
                add_flag(FLAGS_BACKUP_REQUEST);
                return IssueRPC(base::gettimeofday_us());
            }
        }
    }

    if (asks_policy) {
        if (DoRetry()) {
            if (current_id() != info.id) {
                LOG(FATAL) << "Check failed: current_id() == info.id (" << current_id().value
                           << " vs " << info.id.value << "). error_code=" << _error_code;
            }
            if (_lb != nullptr) {
                RememberTriedServer(_current_call.peer_id);
            }
            _current_call.OnComplete(this, _error_code, info.responded, false);
            ++_current_call.nretry;
            _response_attachment.clear();
            return IssueRPC(base::gettimeofday_us());
        }
        if (is_need_wait_unfinished_when_no_retry() && info.id != base_id && _error_code != 0 &&
            _unfinished_call != nullptr) {
            _current_call.OnComplete(this, _error_code, info.responded, false);
            _error_code = saved_error;
            UnlockOrLog(info.id);
            return;
        }
    }

    // The call is over.
    if (_done != nullptr && !is_destroy_cid_in_done()) {
        zthread_id_about_to_destroy(info.id);
    }
    if (!new_zthread) {
        return EndRPC(info);
    }
    _tmp_completion_info = info;
    zthread_t tid;
    const zthread_attr_t attr =
        FLAGS_usercode_in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL;
    if (_done == nullptr && !is_destroy_cid_in_done()) {
        zthread_id_about_to_destroy(info.id);
    }
    if (zthread_start_background(&tid, &attr, RunEndRPC, this) != 0) {
        LOG(FATAL) << "Fail to start zthread";
        EndRPC(info);
    }
}

void* Controller::RunEndRPC(void* arg) {
    Controller* cntl = static_cast<Controller*>(arg);
    cntl->EndRPC(cntl->_tmp_completion_info);
    return nullptr;
}

// ------------------------------------------------------------------------------ end of a call

void Controller::EndRPC(const CompletionInfo& info) {
    if (_timeout_id != 0) {
        zthread_timer_del(_timeout_id);
        _timeout_id = 0;
    }
    if (info.id == _correlation_id || info.id == current_id()) {
        if (_current_call.sending_sock != nullptr) {
            if (!is_use_mesh()) {
                _remote_side = _current_call.sending_sock->remote_side();
            }
            _local_side = _current_call.sending_sock->local_side();
        }
        if (_unfinished_call != nullptr) {
            _unfinished_call->OnComplete(this, _error_code == 0 ? EBACKUPREQUEST : _error_code,
                                         false, false);
            delete _unfinished_call;
            _unfinished_call = nullptr;
        }
        HandleStreamConnection(_current_call.sending_sock.get());
        _current_call.OnComplete(this, _error_code, info.responded, true);
    } else {
        // The backed-up try ended the call.
        if (!(is_need_wait_unfinished_when_no_retry() &&
              _current_call.completed_nretry == _current_call.nretry)) {
            _current_call.OnComplete(this, ECANCELED, false, false);
        }
        if (_unfinished_call != nullptr) {
            if (_unfinished_call->sending_sock != nullptr) {
                if (!is_use_mesh()) {
                    _remote_side = _unfinished_call->sending_sock->remote_side();
                }
                _local_side = _unfinished_call->sending_sock->local_side();
            }
            HandleStreamConnection(_unfinished_call->sending_sock.get());
            if (info.id.value == _correlation_id.value + _unfinished_call->nretry + 1) {
                _unfinished_call->OnComplete(this, _error_code, info.responded, true);
            } else {
                LOG(FATAL) << "Check failed: false. A previous non-backed-up call responded";
                _unfinished_call->OnComplete(this, ECANCELED, false, true);
            }
            delete _unfinished_call;
            _unfinished_call = nullptr;
        } else {
            LOG(FATAL) << "Check failed: false. A previous non-backed-up call responded";
        }
    }
    if (_stream_creator != nullptr) {
        StreamCreator* const creator = _stream_creator;
        _stream_creator = nullptr;
        creator->DestroyStreamCreator(this);
    }
    if (_error_code == 0) {
        // Texts of tries that failed and were retried do not survive a success.
        _error_text.clear();
    }
    if (_lb != nullptr) {
        if (_lb->GetTimeoutPolicy() != nullptr) {
            _lb->GetTimeoutPolicy()->OnRpcEnd(this);
        }
        if (_lb->GetDazaRododurod() != nullptr) {
            _lb->GetDazaRododurod()->OnRpcEnd(this);
        }
        _lb.reset();
    }
    if (_span != nullptr) {
        _span->set_async(_done != nullptr);
        _span->set_ending_cid(info.id);
        _span->set_local_side(_local_side);
        if (_done != nullptr) {
            SubmitSpan();
        }
    }
    if (_dynamic_channel_callback != nullptr) {
        google::protobuf::Closure* callback = _dynamic_channel_callback;
        _dynamic_channel_callback = nullptr;
        callback->Run();
    }
    // The completion may delete this controller: nothing of it is read afterwards.
    const zthread_id_t saved_cid = _correlation_id;
    if (_done != nullptr) {
        _end_time_us = base::gettimeofday_us();
        const bool destroy_cid_in_done = is_destroy_cid_in_done();
        _done->Run();
        if (!destroy_cid_in_done) {
            zthread_about_to_quit();
            if (zthread_id_unlock_and_destroy(saved_cid) != 0) {
                LOG(FATAL) << "Check failed: 0 == zthread_id_unlock_and_destroy(saved_cid). ";
            }
        }
        return;
    }
    zthread_about_to_quit();
    if (zthread_id_unlock_and_destroy(saved_cid) != 0) {
        LOG(FATAL) << "Check failed: 0 == zthread_id_unlock_and_destroy(saved_cid). ";
    }
}

void Controller::SubmitSpan() {
    const int64_t now_us = base::cpuwide_time_us();
    _span->set_start_callback_us(now_us);
    if (_span->local_parent() != nullptr) {
        _span->local_parent()->AsParent();
    }
    Span::Submit(_span, now_us);
    _span = nullptr;
}

// ------------------------------------------------------------------------ failing in place

void Controller::FailWithInPlaceError(int error_code, const std::string& error_text,
                                      google::protobuf::Closure* done) {
    SetFailed(error_code, "%s", error_text.c_str());
    _begin_time_us = _end_time_us = base::gettimeofday_us();
    const zthread_id_t cid = call_id();
    void* data = nullptr;
    if (zthread_id_lock(cid, &data) != 0) {
        LOG(ERROR) << "Fail to lock call_id=" << cid.value;
        if (done != nullptr) {
            done->Run();
        }
        return;
    }
    add_flag(FLAGS_USED_BY_RPC);
    _done = done;
    HandleSendFailed(false);
}

}  // namespace rpc
}  // namespace zelno
