#include "zelno-rpc/input_messenger.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <new>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/rdma/rdma_endpoint.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

DEFINE_bool(log_connection_close, false, "Print log when remote side closes the connection");
DEFINE_bool(socket_keepalive, false, "Enable keepalive of sockets if this value is true");
DEFINE_int32(socket_keepalive_idle_s, -1,
             "Set idle time of sockets before keepalive if this value is positive");
DEFINE_int32(socket_keepalive_interval_s, -1,
             "Set interval of sockets between keepalives if this value is positive");
DEFINE_int32(socket_keepalive_count, -1,
             "Set number of keepalives of sockets before close if this value is positive");
DEFINE_bool(enable_switch_between_zelno_std_and_streaming_rpc, false,
            "Enable switch between zelno_std and streaming_rpc");

namespace {

const bool s_log_connection_close_validated =
    RegisterFlagValidatorOrDie(&FLAGS_log_connection_close, PassValidate);

// Bit 31 of a socket's _ninprocess: the end of file was read.
const uint32_t EOF_MARK = 0x80000000u;

// Read by every socket that asks whether it is a client connection.
std::atomic<InputMessenger*> g_messenger(nullptr);
pthread_once_t g_messenger_init = PTHREAD_ONCE_INIT;

void InitClientSideMessenger() {
    g_messenger.store(new InputMessenger(MAX_PROTOCOL_SIZE), std::memory_order_release);
}

bool IsValidHandler(const InputMessageHandler& handler) {
    if (handler.parse == nullptr || handler.process == nullptr || handler.name == nullptr) {
        LOG(FATAL) << "Check failed: handler.parse && handler.process && handler.name. "
                      "Invalid argument";
        return false;
    }
    return true;
}

const char* TextOfParseError(ParseError error) {
    switch (error) {
    case PARSE_ERROR_TOO_BIG_DATA:
        return "too big data";
    case PARSE_ERROR_NO_RESOURCE:
        return "no resource for the message";
    case PARSE_ERROR_ABSOLUTELY_WRONG:
        return "absolutely wrong message";
    default:
        return "unknown ParseError";
    }
}

// A peer that opens with the RDMA hello on a connection without RDMA is offered to no further
// protocol.
bool IsRdmaHelloWithoutRdma(Socket* socket, const base::IOBuf& buf) {
    if (buf.size() <= 3 || socket->rdma_state() != RDMA_OFF) {
        return false;
    }
    char head[4];
    buf.copy_to(static_cast<void*>(head), sizeof(head));
    return memcmp(head, "RDMA", 4) == 0;
}

// Starts message in a zthread of its own, queued without waking a worker (the caller flushes).
void QueueMessage(InputMessageBase* message, int* num_zthread_created,
                  zthread_keytable_pool_t* keytable_pool) {
    if (message == nullptr) {
        return;
    }
    zthread_attr_t attr = FLAGS_usercode_in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL;
    attr.flags |= ZTHREAD_NOSIGNAL;
    attr.keytable_pool = keytable_pool;
    zthread_t tid;
    if (zthread_start_background(&tid, &attr, ProcessInputMessage, message) == 0) {
        ++*num_zthread_created;
    } else {
        ProcessInputMessage(message);
    }
}

}  // namespace

void* ProcessInputMessage(void* arg) {
    InputMessageBase* const message = static_cast<InputMessageBase*>(arg);
    message->_process(message);
    return nullptr;
}

InputMessenger::InputMessageClosure::~InputMessageClosure() {
    if (_msg != nullptr) {
        ProcessInputMessage(_msg);
    }
}

void InputMessenger::InputMessageClosure::reset(InputMessageBase* message) {
    if (_msg != nullptr) {
        ProcessInputMessage(_msg);
    }
    _msg = message;
}

// --------------------------------------------------------------------------------- the table

InputMessenger::InputMessenger(size_t capacity)
    : _handlers(nullptr), _max_index(-1), _non_protocol(false), _capacity(capacity) {}

InputMessenger::~InputMessenger() {
    delete[] _handlers;
    _handlers = nullptr;
    _max_index.store(-1, std::memory_order_relaxed);
    _capacity = 0;
}

bool InputMessenger::PrepareTable(bool non_protocol) {
    if (_handlers == nullptr) {
        _handlers = new (std::nothrow) InputMessageHandler[_capacity];
        if (_handlers == nullptr) {
            LOG(FATAL) << "Fail to new array of InputMessageHandler";
            return false;
        }
        memset(static_cast<void*>(_handlers), 0, sizeof(*_handlers) * _capacity);
        _non_protocol = non_protocol;
    }
    if (_non_protocol != non_protocol) {
        LOG(FATAL) << (non_protocol ? "Check failed: _non_protocol. AddHandler was invoked"
                                    : "Check failed: !_non_protocol. AddNonProtocolHandler was "
                                      "invoked");
        return false;
    }
    return true;
}

int InputMessenger::AddHandler(const InputMessageHandler& handler) {
    if (!IsValidHandler(handler)) {
        return -1;
    }
    base::AutoLock guard(_add_handler_mutex);
    if (!PrepareTable(false)) {
        return -1;
    }
    std::vector<std::pair<ProtocolType, Protocol>> protocols;
    ListProtocols(&protocols);
    int index = -1;
    for (const std::pair<ProtocolType, Protocol>& entry : protocols) {
        const Protocol& protocol = entry.second;
        if (protocol.parse == handler.parse &&
            (protocol.process_request == handler.process ||
             protocol.process_response == handler.process) &&
            protocol.name != nullptr && strcmp(protocol.name, handler.name) == 0) {
            index = entry.first;
            break;
        }
    }
    if (index <= 0) {
        LOG(FATAL) << "Check failed: index > 0. Adding a handler which doesn't belong to any "
                      "protocol";
        return -1;
    }
    if (static_cast<size_t>(index) >= _capacity) {
        LOG(FATAL) << "Can't add more handlers than " << _capacity;
        return -1;
    }
    InputMessageHandler& slot = _handlers[index];
    if (slot.parse == nullptr) {
        slot = handler;
    } else if (slot.parse != handler.parse || slot.process != handler.process) {
        if (slot.parse != handler.parse) {
            LOG(FATAL) << "Check failed: _handlers[index].parse == handler.parse. ";
        }
        if (slot.process != handler.process) {
            LOG(FATAL) << "Check failed: _handlers[index].process == handler.process. ";
        }
        return -1;
    }
    if (index > _max_index.load(std::memory_order_relaxed)) {
        _max_index.store(index, std::memory_order_release);
    }
    return 0;
}

int InputMessenger::AddNonProtocolHandler(const InputMessageHandler& handler) {
    if (!IsValidHandler(handler)) {
        return -1;
    }
    base::AutoLock guard(_add_handler_mutex);
    if (!PrepareTable(true)) {
        return -1;
    }
    const int index = _max_index.load(std::memory_order_relaxed) + 1;
    if (static_cast<size_t>(index) >= _capacity) {
        LOG(FATAL) << "Can't add more handlers than " << _capacity;
        return -1;
    }
    _handlers[index] = handler;
    _max_index.store(index, std::memory_order_release);
    return 0;
}

int InputMessenger::FindProtocolIndex(const char* name) const {
    const int max_index = _max_index.load(std::memory_order_acquire);
    for (int i = 0; i <= max_index; ++i) {
        if (_handlers[i].parse != nullptr && strcmp(name, _handlers[i].name) == 0) {
            return i;
        }
    }
    return -1;
}

int InputMessenger::FindProtocolIndex(ProtocolType type) const {
    if (!_non_protocol) {
        return static_cast<int>(type);
    }
    const Protocol* protocol = FindProtocol(type);
    return protocol != nullptr && protocol->name != nullptr ? FindProtocolIndex(protocol->name)
                                                            : -1;
}

const char* InputMessenger::NameOfProtocol(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= _capacity || _handlers == nullptr ||
        _handlers[index].parse == nullptr) {
        return "unknown";
    }
    return _handlers[index].name;
}

// ------------------------------------------------------------------------------------ cutting

ParseResult InputMessenger::ParseWith(size_t i, Socket* m, bool read_eof) {
    ParseResult result = _handlers[i].parse(&m->_read_buf, m, read_eof, _handlers[i].arg);
    if (result.error() == PARSE_ERROR_TOO_BIG_DATA) {
        LOG(ERROR) << "A message from " << m->remote_side() << "(protocol=" << _handlers[i].name
                   << ") is bigger than " << FLAGS_max_body_size
                   << " bytes, the connection will be closed. Set max_body_size to allow "
                      "bigger messages";
    }
    return result;
}

ParseResult InputMessenger::TryOtherProtocols(Socket* m, size_t* index, bool read_eof,
                                              int skipped, bool stop_at_rdma_hello) {
    const int max_index = _max_index.load(std::memory_order_acquire);
    for (int i = 0; i <= max_index; ++i) {
        if (i == skipped || _handlers[i].parse == nullptr) {
            continue;
        }
        ParseResult result = ParseWith(i, m, read_eof);
        if (result.is_ok() || result.error() == PARSE_ERROR_NOT_ENOUGH_DATA) {
            m->set_preferred_index(i);
            *index = i;
            return result;
        }
        if (result.error() != PARSE_ERROR_TRY_OTHERS) {
            return result;
        }
        if (stop_at_rdma_hello && IsRdmaHelloWithoutRdma(m, m->_read_buf)) {
            return MakeParseError(PARSE_ERROR_TRY_OTHERS);
        }
        // The context belongs to the protocol that gave up on the bytes.
        m->reset_parsing_context(nullptr);
    }
    return MakeParseError(PARSE_ERROR_TRY_OTHERS);
}

ParseResult InputMessenger::CutInputMessageLegacy(Socket* m, size_t* index, bool read_eof) {
    const int preferred = m->preferred_index();
    const int max_index = _max_index.load(std::memory_order_acquire);
    if (preferred >= 0 && preferred <= max_index && _handlers[preferred].parse != nullptr) {
        ParseResult result = ParseWith(preferred, m, read_eof);
        if (result.is_ok() || result.error() == PARSE_ERROR_NOT_ENOUGH_DATA) {
            *index = preferred;
            return result;
        }
        if (result.error() != PARSE_ERROR_TRY_OTHERS) {
            return result;
        }
        // Native answers and stream frames share a client connection in any order; any other
        // protocol's connection never switches.
        if (m->CreatedByConnect() && preferred != PROTOCOL_ZELNO_STD &&
            preferred != PROTOCOL_STREAMING_RPC) {
            LOG(WARNING) << "Fail to parse response from " << m->remote_side() << " by "
                         << _handlers[preferred].name << " at client-side";
            return MakeParseError(PARSE_ERROR_ABSOLUTELY_WRONG);
        }
        m->reset_parsing_context(nullptr);
        m->set_preferred_index(-1);
    }
    return TryOtherProtocols(m, index, read_eof, preferred, true);
}

ParseResult InputMessenger::CutInputMessageEnableSwitchBetweenZelnoStdAndStreamingRpc(
    Socket* m, size_t* index, bool read_eof) {
    const int preferred = m->preferred_index();
    const int max_index = _max_index.load(std::memory_order_acquire);
    if (preferred >= 0 && preferred <= max_index && _handlers[preferred].parse != nullptr) {
        int current = preferred;
        while (true) {
            ParseResult result = ParseWith(current, m, read_eof);
            if (result.is_ok() || result.error() == PARSE_ERROR_NOT_ENOUGH_DATA) {
                m->set_preferred_index(current);
                *index = current;
                return result;
            }
            if (result.error() != PARSE_ERROR_TRY_OTHERS) {
                return result;
            }
            if (IsRdmaHelloWithoutRdma(m, m->_read_buf)) {
                return MakeParseError(PARSE_ERROR_TRY_OTHERS);
            }
            if (!m->CreatedByConnect()) {
                m->reset_parsing_context(nullptr);
                m->set_preferred_index(-1);
                break;
            }
            // One switch each way between the native protocol and streaming RPC, whose frames
            // share a connection.
            int other = -1;
            if (current == preferred && preferred == PROTOCOL_ZELNO_STD) {
                other = PROTOCOL_STREAMING_RPC;
            } else if (current == preferred && preferred == PROTOCOL_STREAMING_RPC) {
                other = PROTOCOL_ZELNO_STD;
            }
            if (other >= 0 && other <= max_index && _handlers[other].parse != nullptr) {
                current = other;
                continue;
            }
            LOG(ERROR) << "Fail to parse response from " << m->remote_side() << " by "
                       << _handlers[preferred].name << " at client-side";
            return MakeParseError(PARSE_ERROR_ABSOLUTELY_WRONG);
        }
    }
    return TryOtherProtocols(m, index, read_eof, preferred, false);
}

ParseResult InputMessenger::CutInputMessage(Socket* m, size_t* index, bool read_eof) {
    if (_handlers == nullptr) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    if (FLAGS_enable_switch_between_zelno_std_and_streaming_rpc) {
        return CutInputMessageEnableSwitchBetweenZelnoStdAndStreamingRpc(m, index, read_eof);
    }
    return CutInputMessageLegacy(m, index, read_eof);
}

// -------------------------------------------------------------------------------- dispatching

int InputMessenger::ProcessNewMessage(Socket* m, ssize_t bytes, bool read_eof,
                                      uint64_t received_us, uint64_t base_realtime,
                                      InputMessageClosure& last_msg) {
    m->AddInputBytes(bytes);
    m->_last_readtime_us.store(received_us, std::memory_order_relaxed);
    size_t last_size = m->_read_buf.length();
    int num_zthread_created = 0;
    while (true) {
        size_t index = 0;
        ParseResult result = CutInputMessage(m, &index, read_eof);
        if (!result.is_ok()) {
            if (result.error() == PARSE_ERROR_NOT_ENOUGH_DATA) {
                // Some protocols consume bytes before a message is complete.
                m->_last_msg_size += static_cast<uint32_t>(last_size - m->_read_buf.length());
                if (!m->_read_buf.empty() && m->_incomplete_msg_read_begin_time_us == 0) {
                    m->_incomplete_msg_read_begin_time_us = received_us + base_realtime;
                }
                break;
            }
            if (result.error() == PARSE_ERROR_TRY_OTHERS) {
                LOG(WARNING) << "Close " << *m << " due to unknown message: "
                             << base::PrintedAsBinary(m->_read_buf, 64);
                m->SetFailed(EINVAL, "Close %s due to unknown message", m->description().c_str());
                return -1;
            }
            const char* text = result.error_description() != nullptr
                                   ? result.error_description()
                                   : TextOfParseError(result.error());
            LOG(WARNING) << "Close " << *m << ": " << text;
            m->SetFailed(EINVAL, "Close %s: %s", m->description().c_str(), text);
            return -1;
        }

        m->AddInputMessages(1);
        if (m->_read_buf.empty()) {
            m->_read_buf.return_cached_blocks();
        }
        const size_t current_size = m->_read_buf.length();
        const uint32_t message_size =
            m->_last_msg_size + static_cast<uint32_t>(last_size - current_size);
        m->_avg_msg_size = m->_avg_msg_size == 0 ? message_size
                                                 : (m->_avg_msg_size * 9 + message_size) / 10;
        m->_last_msg_size = 0;
        last_size = current_size;

        InputMessageBase* message = result.message();
        if (message == nullptr) {
            // The protocol consumed bytes that carry no message.
            m->_incomplete_msg_read_begin_time_us = 0;
            continue;
        }
        message->_received_us = static_cast<int64_t>(received_us);
        message->_base_real_us = static_cast<int64_t>(base_realtime);
        if (m->_incomplete_msg_read_begin_time_us != 0) {
            message->_read_begin_time_us = m->_incomplete_msg_read_begin_time_us;
            m->_incomplete_msg_read_begin_time_us = 0;
        } else {
            message->_read_begin_time_us = static_cast<int64_t>(received_us + base_realtime);
        }
        // Every complete message but the last of this read gets a zthread of its own.
        QueueMessage(last_msg.release(), &num_zthread_created, m->_keytable_pool);
        const InputMessageHandler& handler = _handlers[index];
        if (handler.process == nullptr) {
            LOG(ERROR) << "process of index=" << index << " is NULL";
            message->Destroy();
            continue;
        }
        m->ReAddress(&message->_socket);
        if (m->CreatedByConnect()) {
            m->_ninprocess.fetch_add(1, std::memory_order_relaxed);
        }
        message->_process = handler.process;
        message->_arg = handler.arg;
        if (handler.verify != nullptr) {
            int auth_error = 0;
            if (m->FightAuthentication(&auth_error) == 0) {
                if (!handler.verify(message)) {
                    // Fails the socket with EAUTH.
                    m->SetAuthentication(EAUTH);
                    LOG(WARNING) << "Fail to authenticate " << *m;
                    message->Destroy();
                    return -1;
                }
                m->SetAuthentication(0);
            } else if (auth_error != 0) {
                // The connection failed its authentication: nothing of it is processed.
                LOG(WARNING) << "Drop a message of " << *m << " which failed authentication";
                m->SetFailed(auth_error, "Fail to authenticate %s", m->description().c_str());
                message->Destroy();
                return -1;
            }
        }
        if (m->is_read_progressive()) {
            QueueMessage(message, &num_zthread_created, m->_keytable_pool);
            zthread_flush();
            num_zthread_created = 0;
        } else {
            last_msg.reset(message);
        }
    }
    if (num_zthread_created != 0) {
        zthread_flush();
    }
    return 0;
}

void InputMessenger::OnNewMessages(Socket* m) {
    InputMessenger* const messenger = static_cast<InputMessenger*>(m->user());
    int progress = Socket::PROGRESS_INIT;
    // Runs the last message of the reads in this zthread when the handler ends.
    InputMessageClosure last_msg;
    bool read_eof = false;
    while (!read_eof) {
        const int64_t received_us = base::cpuwide_time_us();
        const int64_t base_realtime = base::gettimeofday_us() - received_us;
        size_t once_read = static_cast<size_t>(m->_avg_msg_size) * 16;
        if (once_read > MAX_ONCE_READ) {
            once_read = MAX_ONCE_READ;
        }
        if (once_read < MIN_ONCE_READ) {
            once_read = MIN_ONCE_READ;
        }
        const ssize_t nr = m->DoRead(once_read);
        if (nr == 0) {
            LOG_IF(WARNING, FLAGS_log_connection_close) << "Remote side of " << *m
                                                        << " was closed";
            // A protocol may finish a message at the end of file.
            read_eof = true;
        } else if (nr < 0) {
            if (errno == EAGAIN) {
                if (!m->MoreReadEvents(&progress)) {
                    return;
                }
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            const int saved_errno = errno;
            PLOG(WARNING) << "Fail to read from " << *m;
            m->SetFailed(saved_errno, "Fail to read from %s: %s", m->description().c_str(),
                         berror(saved_errno));
            return;
        }
        if (messenger->ProcessNewMessage(m, nr, read_eof, received_us, base_realtime, last_msg) <
            0) {
            return;
        }
    }
    // The reading side gives its count back once; the socket fails when every message cut
    // before the end of file is done (at once on a server connection, whose messages don't count).
    if ((m->_ninprocess.fetch_or(EOF_MARK, std::memory_order_relaxed) & EOF_MARK) == 0) {
        m->ReleaseInProcess();
    }
}

// ------------------------------------------------------------------------ client connections

int InputMessenger::Create(SocketOptions options, SocketId* id) {
    options.user = this;
    if (options.use_rdma) {
        // The handshake runs after the TCP connect; its TCP input goes to the endpoint first.
        options.on_edge_triggered_events = rdma::RdmaEndpoint::OnNewDataFromTcp;
        options.app_connect = new rdma::RdmaConnect;
    } else {
        options.on_edge_triggered_events = OnNewMessages;
    }
    if (options.keepalive_options) {
        // A copy: the caller's record may be shared with other sockets.
        std::shared_ptr<SocketKeepaliveOptions> completed =
            std::make_shared<SocketKeepaliveOptions>(*options.keepalive_options);
        if (completed->keepalive_idle_s <= 0) {
            completed->keepalive_idle_s = FLAGS_socket_keepalive_idle_s;
        }
        if (completed->keepalive_interval_s <= 0) {
            completed->keepalive_interval_s = FLAGS_socket_keepalive_interval_s;
        }
        if (completed->keepalive_count <= 0) {
            completed->keepalive_count = FLAGS_socket_keepalive_count;
        }
        options.keepalive_options = completed;
    } else if (FLAGS_socket_keepalive) {
        std::shared_ptr<SocketKeepaliveOptions> from_flags =
            std::make_shared<SocketKeepaliveOptions>();
        from_flags->keepalive_idle_s = FLAGS_socket_keepalive_idle_s;
        from_flags->keepalive_interval_s = FLAGS_socket_keepalive_interval_s;
        from_flags->keepalive_count = FLAGS_socket_keepalive_count;
        options.keepalive_options = from_flags;
    }
    return Socket::Create(options, id);
}

int InputMessenger::Create(const base::EndPoint& remote_side, time_t health_check_interval_s,
                           SocketId* id) {
    SocketOptions options;
    options.remote_side = remote_side;
    options.health_check_interval_s = static_cast<int>(health_check_interval_s);
    return Create(options, id);
}

InputMessenger* get_or_new_client_side_messenger() {
    pthread_once(&g_messenger_init, InitClientSideMessenger);
    return g_messenger.load(std::memory_order_acquire);
}

InputMessenger* get_client_side_messenger() {
    return g_messenger.load(std::memory_order_acquire);
}

}  // namespace rpc
}  // namespace zelno
