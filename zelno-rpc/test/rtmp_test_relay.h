// A relay service for RTMP tests and benchmarks: a publisher's media, metadata and video
// sequence header go to every player of the server (one stream name per server), and a player
// that joins late first gets the metadata and the sequence header so that it can decode.

#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <google/protobuf/stubs/callback.h>

#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/rtmp.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace rtmp_test {

class RelayService;

// One stream of the relay: a publisher forwards what it receives to the players of its name.
class RelayStream : public RtmpServerStream {
public:
    explicit RelayStream(RelayService* relay) : _relay(relay) {}
    void OnPlay(const RtmpPlayOptions& opt, base::Status* status,
                google::protobuf::Closure* done) override;
    void OnPublish(const std::string& name, RtmpPublishType type, base::Status* status,
                   google::protobuf::Closure* done) override;
    void OnMetaData(RtmpMetaData* metadata, const base::StringPiece& name) override;
    void OnAudioMessage(RtmpAudioMessage* msg) override;
    void OnVideoMessage(RtmpVideoMessage* msg) override;
    void OnStop() override;

private:
    RelayService* _relay;
};

// Keeps the publisher's metadata and sequence headers so that a player joining late can decode.
class RelayService : public RtmpService {
public:
    RtmpServerStream* NewStream(const RtmpConnectRequest&) override {
        return new RelayStream(this);
    }

    void AddPlayer(RelayStream* player) {
        std::lock_guard<std::mutex> guard(mutex);
        if (has_metadata) {
            player->SendMetaData(metadata, "onMetaData");
        }
        if (has_video_header) {
            player->SendVideoMessage(video_header);
        }
        players.emplace_back(player);
    }
    void RemovePlayer(RelayStream* player) {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto it = players.begin(); it != players.end(); ++it) {
            if (it->get() == player) {
                players.erase(it);
                return;
            }
        }
    }
    template <typename Send>
    void Forward(const Send& send) {
        std::lock_guard<std::mutex> guard(mutex);
        for (const boost::intrusive_ptr<RelayStream>& player : players) {
            send(player.get());
        }
    }

    std::mutex mutex;
    std::vector<boost::intrusive_ptr<RelayStream>> players;
    bool has_metadata = false;
    RtmpMetaData metadata;
    bool has_video_header = false;
    RtmpVideoMessage video_header;
    std::atomic<int> published_video{0};
};

inline void RelayStream::OnPlay(const RtmpPlayOptions&, base::Status*,
                                google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    _relay->AddPlayer(this);
}

inline void RelayStream::OnPublish(const std::string&, RtmpPublishType, base::Status*,
                                   google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
}

inline void RelayStream::OnMetaData(RtmpMetaData* metadata, const base::StringPiece&) {
    {
        std::lock_guard<std::mutex> guard(_relay->mutex);
        _relay->metadata = *metadata;
        _relay->has_metadata = true;
    }
    _relay->Forward([&](RelayStream* player) { player->SendMetaData(*metadata, "onMetaData"); });
}

inline void RelayStream::OnAudioMessage(RtmpAudioMessage* msg) {
    _relay->Forward([&](RelayStream* player) { player->SendAudioMessage(*msg); });
}

inline void RelayStream::OnVideoMessage(RtmpVideoMessage* msg) {
    if (msg->IsAVCSequenceHeader()) {
        std::lock_guard<std::mutex> guard(_relay->mutex);
        _relay->video_header = *msg;
        _relay->has_video_header = true;
    }
    ++_relay->published_video;
    _relay->Forward([&](RelayStream* player) { player->SendVideoMessage(*msg); });
}

inline void RelayStream::OnStop() { _relay->RemovePlayer(this); }

}  // namespace rtmp_test
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
