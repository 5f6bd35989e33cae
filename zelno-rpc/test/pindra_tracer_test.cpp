#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zelno-rpc/policy/pindra_tracer.h"
#include "zelno-rpc/span.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace policy {

DECLARE_double(pindra_sampling_rate);
DECLARE_string(pindra_method_filters);

namespace {

typedef std::vector<std::pair<std::string, std::string>> Fields;

void Collect(void* arg, const std::string& key, const std::string& value) {
    static_cast<Fields*>(arg)->emplace_back(key, value);
}

Fields OutgoingFields(Span* span) {
    Fields fields;
    PindraGenerateRequestMetaExtField(Collect, &fields, span);
    return fields;
}

void InZthread(void (*fn)()) {
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(
                     &tid, nullptr,
                     [](void* p) -> void* {
                         reinterpret_cast<void (*)()>(p)();
                         return nullptr;
                     },
                     reinterpret_cast<void*>(fn)));
    zthread_join(tid, nullptr);
}

TEST(PindraTracerTest, SamplingRate) {
    FLAGS_pindra_sampling_rate = 0;
    EXPECT_FALSE(PindraIsTraceSampled());
    FLAGS_pindra_sampling_rate = 100;
    EXPECT_TRUE(PindraIsTraceSampled());
    FLAGS_pindra_sampling_rate = 25;
    int sampled = 0;
    for (int i = 0; i < 10000; ++i) {
        sampled += PindraIsTraceSampled();
    }
    EXPECT_GT(sampled, 2000);
    EXPECT_LT(sampled, 3000);
    FLAGS_pindra_sampling_rate = 100;
    EXPECT_FALSE(valid_percentile("pindra_sampling_rate", 100.5));
    EXPECT_FALSE(valid_percentile("pindra_sampling_rate", -1));
}

TEST(PindraTracerTest, ForcedSampling) {
    EXPECT_TRUE(PindraIsRequestMetaExtFieldTraceable("x-zl-force-sampling", "1"));
    EXPECT_FALSE(PindraIsRequestMetaExtFieldTraceable("x-zl-force-sampling", "0"));
    EXPECT_FALSE(PindraIsRequestMetaExtFieldTraceable("x-zl-force-sampling", "yes"));
    EXPECT_FALSE(PindraIsRequestMetaExtFieldTraceable("x-zl-spanid", "1"));
    EXPECT_TRUE(PindraIsStringTraceable("logid:1\nforce_sampling:1\n\n"));
    EXPECT_FALSE(PindraIsStringTraceable("force_sampling:x\n"));
    EXPECT_FALSE(PindraIsStringTraceable(nullptr));
}

TEST(PindraTracerTest, SpanIdsOfCallsMadeWhileServing) {
    InZthread([] {
        Span* server = Span::CreateServerSpan("svc.M", 0, 0, 0, 0);
        PindraOnServerSpanCreated(nullptr, server);
        PindraProcessRequestMetaExtField("x-zl-spanid", "3.2", server);
        PindraProcessRequestMetaExtField("x-b3-spanid", "b3s", server);
        PindraProcessRequestMetaExtField("x-b3-traceid", "b3t", server);
        PindraProcessRequestMetaExtField("x-zl-logid", "77", server);
        EXPECT_EQ(77u, server->log_id());
        EXPECT_EQ(1u, server->flags());
        server->AsParent();
        std::vector<std::string> ids;
        for (int i = 0; i < 2; ++i) {
            Span* client = Span::CreateClientSpan("c", 0);
            PindraOnClientSpanCreated(client);
            ids.push_back(PindraGetSpanId(client));
            if (i == 0) {
                client->set_log_id(0);
                const Fields fields = OutgoingFields(client);
                const Fields expected = {{"x-zl-spanid", "3.2.1"},
                                         {"x-b3-spanid", "b3s"},
                                         {"x-b3-traceid", "b3t"},
                                         {"x-zl-force-sampling", "1"}};
                EXPECT_EQ(expected, fields);  // no log id when it is 0
            }
        }
        EXPECT_EQ((std::vector<std::string>{"3.2.1", "3.2.2"}), ids);
        server->destroy();

        Span* lone = Span::CreateClientSpan("c", 0);
        PindraOnClientSpanCreated(lone);
        EXPECT_EQ("0.1", PindraGetSpanId(lone));
        lone->destroy();
    });
}

TEST(PindraTracerTest, ServerSpanFromATraceString) {
    Span* server = Span::CreateServerSpan("svc.M", 0, 0, 0, 0);
    char text[] = "logid:42\nspanid:1.4\nforce_sampling:1\n\n";
    PindraOnServerSpanCreated(text, server);
    EXPECT_EQ(42u, server->log_id());
    EXPECT_EQ("1.4", PindraGetSpanId(server));
    std::string out;
    int len = 0;
    PindraGenerateTraceString(out, len, server);
    EXPECT_EQ("logid:42\nspanid:1.4\nforce_sampling:1\ncontent_tracing:0\n\n", out);
    EXPECT_EQ(static_cast<int>(out.size()), len);
    PindraGenerateTraceString(out, len, nullptr);
    EXPECT_EQ("force_sampling:0\n\n", out);
    EXPECT_EQ((Fields{{"x-zl-force-sampling", "0"}}), OutgoingFields(nullptr));
    server->destroy();
}

TEST(PindraTracerTest, TraceLineEndsWithTheProtocolWhenOnlyTheSpanIdIsTagged) {
    Span* server = Span::CreateServerSpan("svc.M", 0, 0, 0, 0);
    PindraOnServerSpanCreated(nullptr, server);
    const std::string line = PindraTraceLine(server);
    EXPECT_EQ(0u, line.find("logid=0 spanid=0 force_sampling=1 method=svc.M err_no=0"));
    EXPECT_NE(std::string::npos, line.find(" client_addr=0.0.0.0:0 type=0"));
    EXPECT_EQ(line.size() - strlen(" prot=Unknown"), line.rfind(" prot=Unknown"));
    server->destroy();
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
