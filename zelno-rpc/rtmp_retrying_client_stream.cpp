#include "zelno-rpc/rtmp_retrying_client_stream.h"

#include <errno.h>

#include <mutex>

#include "base/clock.h"
#include "base/logging.h"
#include "zelno-rpc/errno.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

RtmpRetryAction DecideRtmpRetry(const RtmpRetryingClientStreamOptions& options,
                                const RtmpStoppedSubStream& stopped, int64_t now_us,
                                RtmpRetryState* state, int64_t* wait_us) {
    if (stopped.is_server_accepted) {
        state->is_server_accepted_ever = true;
    }
    if (options.max_retry_duration_ms == 0) {
        return RTMP_GIVE_UP;
    }
    const bool is_player = !options.play_name.empty();
    const bool is_publisher = !options.publish_name.empty();
    const int64_t interval_us = (int64_t)options.retry_interval_ms * 1000;
    // A sub stream that worked starts a new retry period; fast retries come back only when the
    // previous period began long enough ago, so a stream that keeps breaking soon after working
    // does not hammer the server.
    if ((stopped.has_data_ever && is_player) || (stopped.is_server_accepted && is_publisher)) {
        if (now_us >= state->last_retry_start_time_us + 3 * interval_us) {
            state->num_fast_retries = 0;
        }
        state->last_retry_start_time_us = now_us;
    }
    if (options.max_retry_duration_ms > 0 &&
        now_us > state->last_retry_start_time_us + (int64_t)options.max_retry_duration_ms * 1000) {
        return RTMP_GIVE_UP;
    }
    if (state->num_fast_retries < options.fast_retry_count) {
        ++state->num_fast_retries;
        return RTMP_RETRY_NOW;
    }
    if (options.quit_when_no_data_ever &&
        ((is_player && !stopped.parent_has_data_ever) ||
         (is_publisher && !state->is_server_accepted_ever))) {
        return RTMP_GIVE_UP;
    }
    const int64_t wait = state->last_creation_time_us + interval_us - now_us;
    if (wait <= 0) {
        return RTMP_RETRY_NOW;
    }
    *wait_us = wait;
    return RTMP_RETRY_LATER;
}

// Passes one sub stream's messages to the retrying stream, through the base's serialising
// wrappers. Holds the retrying stream while it lives.
class RetryingClientMessageHandler : public RtmpMessageHandler {
public:
    explicit RetryingClientMessageHandler(RtmpRetryingClientStream* parent) : _parent(parent) {}

    void OnPlayable() override { _parent->OnPlayable(); }
    void OnUserData(void* msg) override { _parent->CallOnUserData(msg); }
    void OnCuePoint(RtmpCuePoint* cuepoint) override { _parent->CallOnCuePoint(cuepoint); }
    void OnMetaData(RtmpMetaData* metadata, const base::StringPiece& name) override {
        _parent->CallOnMetaData(metadata, name);
    }
    void OnAudioMessage(RtmpAudioMessage* msg) override { _parent->CallOnAudioMessage(msg); }
    void OnVideoMessage(RtmpVideoMessage* msg) override { _parent->CallOnVideoMessage(msg); }
    void OnSharedObjectMessage(RtmpSharedObjectMessage* msg) override {
        _parent->CallOnSharedObjectMessage(msg);
    }
    void OnSubStreamStop(RtmpStreamBase* sub_stream) override {
        _parent->OnSubStreamStop(sub_stream);
    }

private:
    boost::intrusive_ptr<RtmpRetryingClientStream> _parent;
};

RtmpRetryingClientStream::RtmpRetryingClientStream()
    : RtmpStreamBase(true),
      _destroying(false),
      _called_on_stop(false),
      _changed_stream(false),
      _has_timer_ever(false),
      _create_timer_id(0),
      _sub_stream_creator(nullptr) {
    get_rtmp_zvars()->retrying_client_stream_count << 1;
    _self_ref.reset(this);
}

RtmpRetryingClientStream::~RtmpRetryingClientStream() {
    delete _sub_stream_creator;
    get_rtmp_zvars()->retrying_client_stream_count << -1;
}

void RtmpRetryingClientStream::Init(SubStreamCreator* sub_stream_creator,
                                    const RtmpRetryingClientStreamOptions& options) {
    if (sub_stream_creator == nullptr) {
        LOG(ERROR) << "sub_stream_creator is NULL";
        return CallOnStopIfNeeded();
    }
    _sub_stream_creator = sub_stream_creator;
    if (_destroying.load(std::memory_order_relaxed)) {
        LOG(WARNING) << "RtmpRetryingClientStream=" << this
                     << " was already Destroy()-ed, stop Init()";
        return;
    }
    _options = options;
    // A launch must never block the thread that decides a retry.
    _options.wait_until_play_or_publish_is_sent = false;
    _retry_state.last_retry_start_time_us = base::gettimeofday_us();
    Recreate();
}

void RtmpRetryingClientStream::Recreate() {
    boost::intrusive_ptr<RtmpStreamBase> sub_stream;
    _sub_stream_creator->NewSubStream(new RetryingClientMessageHandler(this), &sub_stream);
    boost::intrusive_ptr<RtmpStreamBase> previous;
    {
        std::unique_lock<::zthread::Mutex> lock(_stream_mutex);
        // Checked under the mutex: a Destroy racing with this recreation must not miss the new
        // sub stream.
        if (_destroying.load(std::memory_order_relaxed)) {
            lock.unlock();
            sub_stream->Destroy();
            return;
        }
        previous.swap(_using_sub_stream);
        _using_sub_stream = sub_stream;
        _changed_stream = true;
    }
    if (previous != nullptr) {
        previous->Destroy();
    }
    _retry_state.last_creation_time_us = base::gettimeofday_us();
    _sub_stream_creator->LaunchSubStream(sub_stream.get(), &_options);
}

void RtmpRetryingClientStream::OnRecreateTimer(void* arg) {
    boost::intrusive_ptr<RtmpRetryingClientStream> stream(
        static_cast<RtmpRetryingClientStream*>(arg), false);
    stream->Recreate();
}

void RtmpRetryingClientStream::OnSubStreamStop(RtmpStreamBase* sub_stream) {
    {
        std::unique_lock<::zthread::Mutex> lock(_stream_mutex);
        if (sub_stream != _using_sub_stream.get()) {
            // An old sub stream, or one already replaced.
            lock.unlock();
            sub_stream->Destroy();
            return;
        }
        _using_sub_stream.reset();
    }
    if (_destroying.load(std::memory_order_relaxed) ||
        _called_on_stop.load(std::memory_order_relaxed)) {
        sub_stream->Destroy();
        return;
    }
    RtmpStoppedSubStream stopped;
    stopped.has_data_ever = sub_stream->has_data_ever();
    stopped.is_server_accepted = sub_stream->is_server_accepted();
    {
        std::lock_guard<::zthread::Mutex> guard(_call_mutex);
        stopped.parent_has_data_ever = _has_data_ever;
    }
    int64_t wait_us = 0;
    const int64_t now_us = base::gettimeofday_us();
    switch (DecideRtmpRetry(_options, stopped, now_us, &_retry_state, &wait_us)) {
    case RTMP_RETRY_NOW:
        Recreate();
        sub_stream->Destroy();
        return;
    case RTMP_RETRY_LATER: {
        // The timer's reference, adopted by OnRecreateTimer.
        AddRefManually();
        if (zthread_timer_add(&_create_timer_id, base::microseconds_to_timespec(now_us + wait_us),
                              OnRecreateTimer, this) != 0) {
            RemoveRefManually();
            LOG(ERROR) << "Fail to create timer";
            break;
        }
        _has_timer_ever = true;
        // A Destroy that ran meanwhile may have missed the timer: take it back here (whichever
        // of the two removes it drops its reference).
        if (_destroying.load() && zthread_timer_del(_create_timer_id) == 0) {
            RemoveRefManually();
        }
        sub_stream->Destroy();
        return;
    }
    case RTMP_GIVE_UP:
        break;
    }
    CallOnStopIfNeeded();
    sub_stream->Destroy();
}

int RtmpRetryingClientStream::AcquireStreamToSend(boost::intrusive_ptr<RtmpStreamBase>* ptr) {
    std::lock_guard<::zthread::Mutex> guard(_stream_mutex);
    if (_using_sub_stream == nullptr || !_using_sub_stream->is_server_accepted()) {
        errno = EPERM;
        return -1;
    }
    if (_changed_stream) {
        _changed_stream = false;
        errno = ERTMPPUBLISHABLE;
        return -1;
    }
    *ptr = _using_sub_stream;
    return 0;
}

int RtmpRetryingClientStream::SendCuePoint(const RtmpCuePoint& cuepoint) {
    boost::intrusive_ptr<RtmpStreamBase> sub_stream;
    return AcquireStreamToSend(&sub_stream) != 0 ? -1 : sub_stream->SendCuePoint(cuepoint);
}

int RtmpRetryingClientStream::SendMetaData(const RtmpMetaData& metadata,
                                           const base::StringPiece& name) {
    boost::intrusive_ptr<RtmpStreamBase> sub_stream;
    return AcquireStreamToSend(&sub_stream) != 0 ? -1 : sub_stream->SendMetaData(metadata, name);
}

int RtmpRetryingClientStream::SendSharedObjectMessage(const RtmpSharedObjectMessage& msg) {
    boost::intrusive_ptr<RtmpStreamBase> sub_stream;
    return AcquireStreamToSend(&sub_stream) != 0 ? -1 : sub_stream->SendSharedObjectMessage(msg);
}

int RtmpRetryingClientStream::SendAudioMessage(const RtmpAudioMessage& msg) {
    boost::intrusive_ptr<RtmpStreamBase> sub_stream;
    return AcquireStreamToSend(&sub_stream) != 0 ? -1 : sub_stream->SendAudioMessage(msg);
}

int RtmpRetryingClientStream::SendAACMessage(const RtmpAACMessage& msg) {
    boost::intrusive_ptr<RtmpStreamBase> sub_stream;
    return AcquireStreamToSend(&sub_stream) != 0 ? -1 : sub_stream->SendAACMessage(msg);
}

int RtmpRetryingClientStream::SendVideoMessage(const RtmpVideoMessage& msg) {
    boost::intrusive_ptr<RtmpStreamBase> sub_stream;
    return AcquireStreamToSend(&sub_stream) != 0 ? -1 : sub_stream->SendVideoMessage(msg);
}

int RtmpRetryingClientStream::SendAVCMessage(const RtmpAVCMessage& msg) {
    boost::intrusive_ptr<RtmpStreamBase> sub_stream;
    return AcquireStreamToSend(&sub_stream) != 0 ? -1 : sub_stream->SendAVCMessage(msg);
}

base::EndPoint RtmpRetryingClientStream::remote_side() const {
    std::lock_guard<::zthread::Mutex> guard(_stream_mutex);
    return _using_sub_stream != nullptr ? _using_sub_stream->remote_side() : base::EndPoint();
}

base::EndPoint RtmpRetryingClientStream::local_side() const {
    std::lock_guard<::zthread::Mutex> guard(_stream_mutex);
    return _using_sub_stream != nullptr ? _using_sub_stream->local_side() : base::EndPoint();
}

void RtmpRetryingClientStream::StopCurrentStream() {
    boost::intrusive_ptr<RtmpStreamBase> sub_stream;
    {
        std::lock_guard<::zthread::Mutex> guard(_stream_mutex);
        sub_stream = _using_sub_stream;
    }
    if (sub_stream != nullptr) {
        sub_stream->SignalError();
    }
}

void RtmpRetryingClientStream::OnPlayable() {}

void RtmpRetryingClientStream::CallOnStopIfNeeded() {
    if (!_called_on_stop.exchange(true, std::memory_order_relaxed)) {
        CallOnStop();
    }
}

void RtmpRetryingClientStream::Destroy() {
    if (_destroying.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    boost::intrusive_ptr<RtmpRetryingClientStream> self;
    self.swap(_self_ref);
    boost::intrusive_ptr<RtmpStreamBase> sub_stream;
    {
        std::lock_guard<::zthread::Mutex> guard(_stream_mutex);
        sub_stream.swap(_using_sub_stream);
    }
    if (sub_stream != nullptr) {
        sub_stream->Destroy();
    }
    // A timer removed before it ran leaves its reference to us; one that ran or is running drops
    // its own.
    if (_has_timer_ever && zthread_timer_del(_create_timer_id) == 0) {
        RemoveRefManually();
    }
    CallOnStopIfNeeded();
}

}  // namespace rpc
}  // namespace zelno
