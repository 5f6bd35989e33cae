#include "raft/remote_file_copier.h"

#include <errno.h>
#include <inttypes.h>

#include <mutex>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "raft/util.h"
#include "zelno-rpc/reloadable_flags.h"

namespace raft {

DEFINE_int32(raft_max_byte_count_per_rpc, 1024 * 128, "Maximum of block size per RPC");
static const bool registered_max_byte_count = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_max_byte_count_per_rpc, zelno::rpc::PositiveInteger);
DEFINE_bool(raft_allow_read_partly_when_install_snapshot, true,
            "Whether allowing read snapshot data partly");
DEFINE_bool(raft_enable_throttle_when_install_snapshot, true,
            "enable throttle when install snapshot, for both leader and follower");
DEFINE_int32(raft_copy_remote_file_timeout_ms, 10000,
             "timeout of copying remote file when install_snapshot");
static const bool registered_copy_timeout = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_copy_remote_file_timeout_ms, zelno::rpc::PositiveInteger);

namespace {
const char kRemotePrefix[] = "remote://";
}  // namespace

CopyOptions::CopyOptions()
    : max_retry(3), retry_interval_ms(1000), timeout_ms(FLAGS_raft_copy_remote_file_timeout_ms) {}

RemoteFileCopier::RemoteFileCopier() : _reader_id(0) {}

int RemoteFileCopier::init(const std::string& uri, FileSystemAdaptor* fs,
                           SnapshotThrottle* throttle) {
    const size_t prefix_size = sizeof(kRemotePrefix) - 1;
    if (uri.size() <= prefix_size - 1 || uri.compare(0, prefix_size, kRemotePrefix) != 0) {
        LOG(ERROR) << "Invalid uri=" << uri;
        return -1;
    }
    const std::string rest = uri.substr(prefix_size);
    const size_t slash = rest.find('/');
    const std::string addr = slash == std::string::npos ? std::string() : rest.substr(0, slash);
    const std::string id_text = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (!base::StringToInt64(id_text, &_reader_id) || slash == std::string::npos) {
        LOG(ERROR) << "Invalid reader_id_format=" << id_text << " in " << uri;
        return -1;
    }
    if (_channel.Init(addr.c_str(), nullptr) != 0) {
        LOG(ERROR) << "Fail to init Channel to " << addr;
        return -1;
    }
    _fs = fs;
    _throttle = throttle;
    return 0;
}

int RemoteFileCopier::copy_to_file(const std::string& source, const std::string& dest_path,
                                   const CopyOptions* options) {
    scoped_refptr<Session> session = start_to_copy_to_file(source, dest_path, options);
    if (session == nullptr) {
        return -1;
    }
    session->join();
    return session->status().error_code();
}

int RemoteFileCopier::copy_to_iobuf(const std::string& source, base::IOBuf* dest,
                                    const CopyOptions* options) {
    scoped_refptr<Session> session = start_to_copy_to_iobuf(source, dest, options);
    session->join();
    return session->status().error_code();
}

scoped_refptr<RemoteFileCopier::Session> RemoteFileCopier::start_to_copy_to_file(
    const std::string& source, const std::string& dest_path, const CopyOptions* options) {
    base::File::Error e = base::File::FILE_OK;
    FileAdaptor* file = _fs->open(dest_path, O_TRUNC | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                  nullptr, &e);
    if (file == nullptr) {
        LOG(ERROR) << "Fail to open " << dest_path << ", " << base::File::ErrorToString(e);
        return nullptr;
    }
    scoped_refptr<Session> session(new Session());
    session->_dest_path = dest_path;
    session->_file = file;
    session->_request.set_filename(source);
    session->_request.set_reader_id(_reader_id);
    session->_channel = &_channel;
    if (options != nullptr) {
        session->_options = *options;
    }
    session->_throttle = _throttle;
    session->send_next_rpc();
    return session;
}

scoped_refptr<RemoteFileCopier::Session> RemoteFileCopier::start_to_copy_to_iobuf(
    const std::string& source, base::IOBuf* dest, const CopyOptions* options) {
    dest->clear();
    scoped_refptr<Session> session(new Session());
    session->_file = nullptr;
    session->_buf = dest;
    session->_request.set_filename(source);
    session->_request.set_reader_id(_reader_id);
    session->_channel = &_channel;
    if (options != nullptr) {
        session->_options = *options;
    }
    session->send_next_rpc();
    return session;
}

int RemoteFileCopier::read_piece_of_file(base::IOBuf* out, const std::string& source,
                                         off_t offset, size_t max_count, int64_t timeout_ms,
                                         bool* is_eof) {
    FileService_Stub stub(&_channel);
    GetFileRequest request;
    request.set_reader_id(_reader_id);
    request.set_filename(source);
    request.set_count(max_count);
    request.set_offset(offset);
    GetFileResponse response;
    zelno::rpc::Controller cntl;
    cntl.set_timeout_ms(timeout_ms);
    stub.get_file(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
        LOG(WARNING) << "Fail to issue RPC, " << cntl.ErrorText();
        return cntl.ErrorCode();
    }
    *is_eof = response.eof();
    out->swap(cntl.response_attachment());
    return 0;
}

// ---- Session ----

RemoteFileCopier::Session::Session()
    : _channel(nullptr), _file(nullptr), _retry_times(0), _finished(false), _rpc_call{0},
      _buf(nullptr), _timer(0), _has_timer(false), _finish_event(1),
      _throttle_token_acquire_time_us(1), _known_length(0) {
    _done.owner = this;
}

RemoteFileCopier::Session::~Session() {
    if (_file != nullptr) {
        _file->close();
        delete _file;
        _file = nullptr;
    }
}

void RemoteFileCopier::Session::send_next_rpc() {
    _cntl.Reset();
    _response.Clear();
    int64_t max_count =
        _buf == nullptr ? FLAGS_raft_max_byte_count_per_rpc : int64_t(UINT32_MAX);
    _cntl.set_timeout_ms(_options.timeout_ms);
    _request.set_offset(_request.offset() + _request.count());
    _request.set_read_partly(FLAGS_raft_allow_read_partly_when_install_snapshot);
    std::unique_lock<zthread::Mutex> lck(_mutex);
    if (_finished) {
        return;
    }
    if (_throttle != nullptr && FLAGS_raft_enable_throttle_when_install_snapshot) {
        _throttle_token_acquire_time_us = base::cpuwide_time_us();
        max_count = _throttle->throttled_by_throughput(max_count);
        if (max_count == 0) {
            VLOG(89) << "Copy file throttled, path: " << _dest_path;
            _request.set_count(0);
            const int64_t pause_ms = _throttle->get_retry_interval_ms();
            AddRef();
            _has_timer = true;
            if (zthread_timer_add(&_timer, base::milliseconds_from_now(pause_ms), on_timer,
                                  this) != 0) {
                _has_timer = false;
                lck.unlock();
                LOG(ERROR) << "Fail to add timer";
                on_timer(this);
            }
            return;
        }
    }
    _request.set_count(max_count);
    _rpc_call = _cntl.call_id();
    FileService_Stub stub(_channel);
    AddRef();
    stub.get_file(&_cntl, &_request, &_response, &_done);
}

void RemoteFileCopier::Session::retry_after(int64_t pause_ms) {
    AddRef();
    _has_timer = true;
    if (zthread_timer_add(&_timer, base::milliseconds_from_now(pause_ms), on_timer, this) != 0) {
        _has_timer = false;
        _mutex.unlock();
        LOG(ERROR) << "Fail to add timer";
        on_timer(this);
        return;
    }
    _mutex.unlock();
}

bool RemoteFileCopier::Session::write_segment(uint64_t offset, base::IOBuf* data) {
    if (_file != nullptr) {
        const ssize_t written = _file->write(*data, offset);
        if (written < 0 || size_t(written) != data->size()) {
            LOG(WARNING) << "Fail to write into file: " << _dest_path;
            _st.set_error(EIO, "%s", berror(EIO));
            return false;
        }
        return true;
    }
    if (offset < _buf->length()) {
        LOG(ERROR) << "Check failed: (size_t)seg_offset >= _buf->length(). ";
        _buf->pop_back(_buf->length() - offset);
    }
    if (offset > _buf->length()) {
        _buf->resize(offset);
    }
    _buf->append(*data);
    return true;
}

void RemoteFileCopier::Session::on_rpc_returned() {
    scoped_refptr<Session> call_ref(this);
    Release();  // the call's reference now lives in call_ref
    _mutex.lock();
    if (_finished) {
        _mutex.unlock();
        return;
    }
    if (_cntl.Failed()) {
        const int64_t granted = _request.count();
        _request.set_count(0);
        int64_t pause_ms = _options.retry_interval_ms;
        if (_cntl.ErrorCode() == ECANCELED) {
            _st.set_error(_cntl.ErrorCode(), "%s", _cntl.ErrorText().c_str());
            on_finished(false);
            _mutex.unlock();
            return;
        }
        if (_cntl.ErrorCode() == EAGAIN) {
            if (_throttle != nullptr) {
                pause_ms = _throttle->get_retry_interval_ms();
                if (FLAGS_raft_enable_throttle_when_install_snapshot) {
                    _throttle->return_unused_throughput(
                        granted, 0, base::cpuwide_time_us() - _throttle_token_acquire_time_us);
                }
            }
        } else {
            if (_retry_times >= _options.max_retry) {
                _st.set_error(_cntl.ErrorCode(), "%s", _cntl.ErrorText().c_str());
                on_finished(false);
                _mutex.unlock();
                return;
            }
            ++_retry_times;
        }
        retry_after(pause_ms);
        return;
    }
    if (_throttle != nullptr && FLAGS_raft_enable_throttle_when_install_snapshot &&
        _cntl.response_attachment().size() < size_t(_request.count())) {
        _throttle->return_unused_throughput(
            _request.count(), _cntl.response_attachment().size(),
            base::cpuwide_time_us() - _throttle_token_acquire_time_us);
    }
    _retry_times = 0;
    const int64_t asked = _request.count();
    if (_response.has_read_size() && _response.read_size() != 0 &&
        FLAGS_raft_allow_read_partly_when_install_snapshot) {
        _request.set_count(_response.read_size());
    }
    if (_response.has_read_size() && _response.read_size() > 0) {
        _known_length = std::max(_known_length, _request.offset() + _response.read_size());
    }
    FileSegData data(_cntl.response_attachment());
    uint64_t seg_offset = 0;
    base::IOBuf seg_data;
    ssize_t len = 0;
    while ((len = data.next(&seg_offset, &seg_data)) != 0) {
        // A piece must lie in the range this call asked for; anything else is a confused or
        // hostile server, and writing it would put bytes where the file has none.
        if (len < 0 || seg_offset < uint64_t(_request.offset()) ||
            seg_offset + seg_data.size() > uint64_t(_request.offset() + asked)) {
            LOG(WARNING) << "Refused a segment outside the requested range of "
                         << _request.filename() << " offset=" << _request.offset()
                         << " count=" << asked;
            _st.set_error(EINVAL, "Segment outside the requested range");
            on_finished(false);
            _mutex.unlock();
            return;
        }
        if (!write_segment(seg_offset, &seg_data)) {
            on_finished(false);
            _mutex.unlock();
            return;
        }
        seg_data.clear();
    }
    if (_response.eof()) {
        on_finished(true);
        _mutex.unlock();
        return;
    }
    _mutex.unlock();
    send_next_rpc();
}

void* RemoteFileCopier::Session::send_next_rpc_on_timedout(void* arg) {
    Session* session = static_cast<Session*>(arg);
    session->send_next_rpc();
    session->Release();
    return nullptr;
}

void RemoteFileCopier::Session::on_timer(void* arg) {
    Session* session = static_cast<Session*>(arg);
    {
        std::lock_guard<zthread::Mutex> lck(session->_mutex);
        session->_has_timer = false;
    }
    zthread_t tid;
    if (zthread_start_background(&tid, nullptr, send_next_rpc_on_timedout, arg) != 0) {
        PLOG(ERROR) << "Fail to start zthread";
        send_next_rpc_on_timedout(arg);
    }
}

void RemoteFileCopier::Session::on_finished(bool success) {
    if (_finished) {
        return;
    }
    if (_file != nullptr) {
        if (success) {
            // Zero blocks at the very end were left out by the server: grow the file over them.
            const ssize_t size = _file->size();
            if (size >= 0 && size < _known_length) {
                base::IOBuf zero;
                zero.push_back('\0');
                if (_file->write(zero, _known_length - 1) != 1) {
                    _st.set_error(EIO, "%s", berror(EIO));
                }
            }
            if (!_file->sync() || !_file->close()) {
                _st.set_error(EIO, "%s", berror(EIO));
            }
        } else {
            _file->close();
        }
        delete _file;
        _file = nullptr;
    } else if (_buf != nullptr && success && int64_t(_buf->length()) < _known_length) {
        _buf->resize(_known_length);
    }
    _finished = true;
    _finish_event.signal();
}

void RemoteFileCopier::Session::cancel() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (_finished) {
        return;
    }
    zelno::rpc::StartCancel(_rpc_call);
    if (_has_timer && zthread_timer_del(_timer) == 0) {
        _has_timer = false;
        Release();
    }
    if (_st.ok()) {
        _st.set_error(ECANCELED, "%s", berror(ECANCELED));
    }
    on_finished(false);
}

void RemoteFileCopier::Session::join() { _finish_event.wait(); }

}  // namespace raft
