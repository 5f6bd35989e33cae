// RtmpRetryingClientStream: a client stream for players and publishers that must outlive broken
// connections and restarted servers. It owns one sub stream at a time, made by the user's
// SubStreamCreator, passes the sub stream's messages on as its own, forwards its own sends to the
// sub stream, and when the sub stream stops decides by timing rules whether to make a new one at
// once, after a delay, or to give up (then its OnStop runs, once).
//
// User code creates it with new (usually a subclass overriding the receive callbacks and
// OnPlayable), holds it by boost::intrusive_ptr, calls Init once and Destroy once. Sends,
// StopCurrentStream and Destroy may be called from any thread; the retry decision runs in the
// thread where a sub stream stops or on the timer thread.

#pragma once

#include <stdint.h>

#include <atomic>

#include <boost/intrusive_ptr.hpp>

#include "zelno-rpc/rtmp.h"
#include "zelno-rpc/rtmp_client_stream.h"
#include "zthread/mutex.h"
#include "zthread/types.h"

namespace zelno {
namespace rpc {

struct RtmpRetryingClientStreamOptions : public RtmpClientStreamOptions {
    // Least time between two creations, for retries beyond the fast ones.
    int32_t retry_interval_ms = 1000;
    // How long after the start of the current retry period streams are still recreated;
    // negative: without limit; 0: never recreate.
    int32_t max_retry_duration_ms = -1;
    // Retries of a retry period that recreate at once.
    int32_t fast_retry_count = 2;
    // Give up (after the fast retries) when a player never received data, or a publisher was
    // never accepted, on any sub stream.
    bool quit_when_no_data_ever = true;
};

// Receives a sub stream's messages. Given to SubStreamCreator::NewSubStream, owned by the sub
// stream from then on.
class RtmpMessageHandler {
public:
    virtual void OnPlayable() = 0;
    virtual void OnUserData(void* msg) = 0;
    virtual void OnCuePoint(RtmpCuePoint* cuepoint) = 0;
    virtual void OnMetaData(RtmpMetaData* metadata, const base::StringPiece& name) = 0;
    virtual void OnAudioMessage(RtmpAudioMessage* msg) = 0;
    virtual void OnVideoMessage(RtmpVideoMessage* msg) = 0;
    virtual void OnSharedObjectMessage(RtmpSharedObjectMessage* msg) = 0;
    // The sub stream stopped; call it from the sub stream's OnStop with the sub stream itself.
    virtual void OnSubStreamStop(RtmpStreamBase* sub_stream) = 0;
    virtual ~RtmpMessageHandler() {}
};

// How user code makes sub streams. Owned by the retrying stream from Init on.
class SubStreamCreator {
public:
    // Stores a new, not yet started sub stream in *sub_stream. The sub stream takes over
    // `handler`, hands it every message it receives, calls OnPlayable when it became playable
    // and OnSubStreamStop(itself) when it stops.
    virtual void NewSubStream(RtmpMessageHandler* handler,
                              boost::intrusive_ptr<RtmpStreamBase>* sub_stream) = 0;
    // Starts the sub stream, usually RtmpClientStream::Init with a client and `options` (the
    // retrying stream's own copy).
    virtual void LaunchSubStream(RtmpStreamBase* sub_stream,
                                 RtmpRetryingClientStreamOptions* options) = 0;
    virtual ~SubStreamCreator() {}
};

// ---- the timing rules, apart from threads, timers and clocks ----

// What the rules remember between stops. Times are wall-clock microseconds.
struct RtmpRetryState {
    int32_t num_fast_retries = 0;
    int64_t last_creation_time_us = 0;
    int64_t last_retry_start_time_us = 0;
    bool is_server_accepted_ever = false;
};

// What is known of a stopped sub stream.
struct RtmpStoppedSubStream {
    bool has_data_ever = false;       // the sub stream received data
    bool is_server_accepted = false;  // the server accepted its play or publish
    bool parent_has_data_ever = false;  // the retrying stream ever received data
};

enum RtmpRetryAction {
    RTMP_RETRY_NOW = 0,
    RTMP_RETRY_LATER = 1,
    RTMP_GIVE_UP = 2,
};

// Decides what follows the stop of the current sub stream at now_us and updates *state; for
// RTMP_RETRY_LATER *wait_us is the positive delay before the next creation. The caller records
// each creation in state->last_creation_time_us.
RtmpRetryAction DecideRtmpRetry(const RtmpRetryingClientStreamOptions& options,
                                const RtmpStoppedSubStream& stopped, int64_t now_us,
                                RtmpRetryState* state, int64_t* wait_us);

class RtmpRetryingClientStream : public RtmpStreamBase {
public:
    RtmpRetryingClientStream();

    // Takes ownership of the creator and creates the first sub stream. A null creator stops
    // the stream (OnStop); after Destroy nothing starts.
    void Init(SubStreamCreator* sub_stream_creator,
              const RtmpRetryingClientStreamOptions& options);
    // Ends the stream: destroys the current sub stream, cancels a pending recreation, runs
    // OnStop once and drops the stream's reference to itself. Call once.
    void Destroy() override;

    // Forwarded to the current sub stream: -1 with EPERM while none was accepted by the server,
    // -1 with ERTMPPUBLISHABLE once after each new sub stream (send the stream headers again,
    // then media), otherwise the sub stream's result.
    int SendCuePoint(const RtmpCuePoint& cuepoint) override;
    int SendMetaData(const RtmpMetaData& metadata, const base::StringPiece& name) override;
    int SendSharedObjectMessage(const RtmpSharedObjectMessage& msg) override;
    int SendAudioMessage(const RtmpAudioMessage& msg) override;
    int SendAACMessage(const RtmpAACMessage& msg) override;
    int SendVideoMessage(const RtmpVideoMessage& msg) override;
    int SendAVCMessage(const RtmpAVCMessage& msg) override;

    // Those of the current sub stream; the zero endpoint between a stop and the next creation.
    base::EndPoint remote_side() const override;
    base::EndPoint local_side() const override;

    // Ends the current sub stream with an error; the retry rules then apply.
    void StopCurrentStream();
    // The current sub stream became playable; the default does nothing.
    virtual void OnPlayable();

    const RtmpRetryingClientStreamOptions& options() const { return _options; }

protected:
    ~RtmpRetryingClientStream() override;

private:
    friend class RetryingClientMessageHandler;

    void OnSubStreamStop(RtmpStreamBase* sub_stream);
    // 0 with a reference to the current sub stream, or -1 with errno (see the sends).
    int AcquireStreamToSend(boost::intrusive_ptr<RtmpStreamBase>* ptr);
    static void OnRecreateTimer(void* arg);
    void Recreate();
    void CallOnStopIfNeeded();

    boost::intrusive_ptr<RtmpStreamBase> _using_sub_stream;
    boost::intrusive_ptr<RtmpRetryingClientStream> _self_ref;
    mutable ::zthread::Mutex _stream_mutex;  // guards _using_sub_stream and _changed_stream
    RtmpRetryingClientStreamOptions _options;
    std::atomic<bool> _destroying;
    std::atomic<bool> _called_on_stop;
    bool _changed_stream;
    // Touched only by the one stop decision in progress (a stream has one current sub stream,
    // whose stop is the only way in), and by Destroy after it.
    bool _has_timer_ever;
    RtmpRetryState _retry_state;
    zthread_timer_t _create_timer_id;
    SubStreamCreator* _sub_stream_creator;  // owned
};

}  // namespace rpc
}  // namespace zelno
