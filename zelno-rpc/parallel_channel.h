// zelno::rpc::ParallelChannel: sends one call to all of its sub channels at once and answers the
// caller once, after every issued sub-call has ended or the call as a whole was cut short (time-out
// or cancel). A per-sub-channel CallMapper may rewrite or skip a sub-call before it is issued; the
// responses of the successful sub-calls are merged into the caller's response by a per-sub-channel
// ResponseMerger or by the response's own MergeFrom. The call fails when the failed sub-calls
// reach the fail limit, with one code summing up theirs (ETOOMANYFAILS when they differ) and a
// text listing every failed sub-call.
//
// Configuration (Init, AddChannel, Reset) takes no lock and must not run while calls are in
// flight; CallMethod runs on any number of threads at once. The call's record (the sub-call
// controllers and responses) lives until the caller resets or destroys its controller, so
// Controller::sub(i) stays readable after the call.

#pragma once

#include <stdint.h>

#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include "zelno-rpc/channel_base.h"
#include "zelno-rpc/shared_object.h"

namespace zelno {
namespace rpc {

class Controller;

struct ParallelChannelOptions {
    // The time-out of the whole call when the caller's controller has none; negative: none.
    int32_t timeout_ms = 500;
    // Failed sub-calls at which the call fails: negative means all issued ones, 0 counts as 1,
    // more than the issued ones is lowered to their number.
    int fail_limit = -1;
};

enum ChannelOwnership {
    OWNS_CHANNEL = 0,
    DOESNT_OWN_CHANNEL = 1,
};

// One sub-call as a CallMapper makes it.
struct SubCall {
    static const int DELETE_REQUEST = 1;
    static const int DELETE_RESPONSE = 2;
    static const int SKIP_SUB_CHANNEL = 4;

    SubCall() : method(nullptr), request(nullptr), response(nullptr), flags(0) {}
    SubCall(const google::protobuf::MethodDescriptor* method2,
            const google::protobuf::Message* request2, google::protobuf::Message* response2,
            int flags2)
        : method(method2), request(request2), response(response2), flags(flags2) {}

    static SubCall Skip() { return SubCall(nullptr, nullptr, nullptr, SKIP_SUB_CHANNEL); }
    static SubCall Bad() { return SubCall(); }

    bool is_skip() const { return (flags & SKIP_SUB_CHANNEL) != 0; }
    // Tested after is_skip: a skipped sub-call is never bad.
    bool is_bad() const { return request == nullptr || response == nullptr; }

    const google::protobuf::MethodDescriptor* method;
    const google::protobuf::Message* request;
    google::protobuf::Message* response;
    int flags;
};

// Rewrites the call for one sub channel; shared by reference count.
class CallMapper : public SharedObject {
public:
    virtual SubCall Map(int channel_index, const google::protobuf::MethodDescriptor* method,
                        const google::protobuf::Message* request,
                        google::protobuf::Message* response) = 0;
};

// Merges one successful sub-response into the caller's response; shared by reference count.
class ResponseMerger : public SharedObject {
public:
    enum Result {
        MERGED = 0,
        // The sub-call counts as failed.
        FAIL = 1,
        // The whole call fails with ERESPONSE.
        FAIL_ALL = 2,
    };
    static const Result IGNORED = FAIL;
    static const Result CALL_FAILED = FAIL_ALL;

    virtual Result Merge(google::protobuf::Message* response,
                         const google::protobuf::Message* sub_response) = 0;
};

class ParallelChannel : public ChannelBase {
public:
    ParallelChannel() {}
    ~ParallelChannel() override;

    // Copies *options when not null; 0.
    int Init(const ParallelChannelOptions* options);
    // Appends a sub channel (the same one may come several times) with an optional mapper and
    // merger, of which it takes a reference. -1 (logged) for a null sub_channel.
    int AddChannel(ChannelBase* sub_channel, ChannelOwnership ownership, CallMapper* call_mapper,
                   ResponseMerger* merger);
    size_t channel_count() const { return _chans.size(); }
    // Removes every sub channel, deleting each owned one once.
    void Reset();

    // Without done: returns after the call has ended. With done: returns at once and done runs
    // exactly once.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request,
                    google::protobuf::Message* response, google::protobuf::Closure* done) override;

    // The smallest Weight() of the sub channels; 0 without any.
    int Weight() override;
    // 0 when enough sub channels are healthy for a call to succeed under the fail limit.
    int CheckHealth() override;
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

private:
    struct SubChan {
        ChannelBase* chan;
        ChannelOwnership ownership;
        boost::intrusive_ptr<CallMapper> call_mapper;
        boost::intrusive_ptr<ResponseMerger> merger;
    };

    ParallelChannelOptions _options;
    std::vector<SubChan> _chans;
};

// For the controller: destroys a parallel call's record (null: nothing), and gives the controller
// of sub channel i of it (null for a skipped or unknown index).
void DestroyParallelChannelDone(google::protobuf::Closure* done);
const Controller* GetSubControllerOfParallelChannel(const google::protobuf::Closure* done,
                                                    int index);

}  // namespace rpc
}  // namespace zelno
