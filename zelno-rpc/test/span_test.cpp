#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/pindra_tracer.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/test/server_test_support.h"
#include "zelno-rpc/tracer.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace {

const int64_t kBaseRealUs = 1000000;

// Runs fn in a zthread of its own, where the current span lives, and waits for it.
void InZthread(const std::function<void()>& fn) {
    struct Arg {
        const std::function<void()>* fn;
    } arg{&fn};
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(
                     &tid, nullptr,
                     [](void* p) -> void* {
                         (*static_cast<Arg*>(p)->fn)();
                         return nullptr;
                     },
                     &arg));
    zthread_join(tid, nullptr);
}

TEST(SpanTest, IdsShareAPrefixAndCountFromOne) {
    InZthread([] {
        std::vector<uint64_t> ids;
        for (int i = 0; i < 3; ++i) {
            Span* span = Span::CreateServerSpan("m", 7, 0, 0, kBaseRealUs);
            ids.push_back(span->span_id());
            EXPECT_EQ(7u, span->trace_id());
            span->destroy();
        }
        EXPECT_EQ(ids[0] >> 16, ids[2] >> 16);
        EXPECT_EQ(ids[0] + 1, ids[1]);
        EXPECT_EQ(ids[1] + 1, ids[2]);
        EXPECT_NE(0u, ids[0] & 0xFFFF);
    });
}

TEST(SpanTest, GeneratorStartsANewPrefixAfter65535Ids) {
    InZthread([] {
        Span* first = Span::CreateServerSpan("m", 1, 0, 0, 0);
        const uint64_t low = first->span_id() & 0xFFFF;
        first->destroy();
        // Draw until the sequence wraps: at most 65535 more ids.
        uint64_t last = 0;
        for (uint64_t i = low; i < 65535 + 1; ++i) {
            Span* s = Span::CreateServerSpan("m", 1, 0, 0, 0);
            last = s->span_id();
            s->destroy();
            if ((last & 0xFFFF) == 1) {
                break;
            }
        }
        EXPECT_EQ(1u, last & 0xFFFF);
    });
}

TEST(SpanTest, ServerSpanDefaults) {
    Span* span = Span::CreateServerSpan("", 0, 0, 5, kBaseRealUs);
    EXPECT_EQ("unknown_method", span->full_method_name());
    EXPECT_NE(0u, span->trace_id());
    EXPECT_NE(0u, span->span_id());
    EXPECT_EQ(5u, span->parent_span_id());
    EXPECT_EQ(SPAN_TYPE_SERVER, span->type());
    EXPECT_EQ(-123456789, span->timeout_ms());
    EXPECT_EQ(0, span->GetEndRealTimeUs());
    span->set_received_us(10);
    EXPECT_EQ(kBaseRealUs + 10, span->received_real_us());
    EXPECT_EQ(kBaseRealUs + 10, span->GetStartRealTimeUs());
    span->ResetServerSpanName("");
    EXPECT_EQ("unknown_method", span->full_method_name());
    span->destroy();
}

TEST(SpanTest, ClientSpansHangFromTheCurrentServerSpanNewestFirst) {
    InZthread([] {
        Span* server = Span::CreateServerSpan("svc.M", 0, 0, 0, kBaseRealUs);
        server->AsParent();
        EXPECT_TRUE(CanAnnotateSpan());
        Span* a = Span::CreateClientSpan("a", kBaseRealUs);
        Span* b = Span::CreateClientSpan("b", kBaseRealUs);
        Span* c = Span::CreateClientSpan("c", kBaseRealUs);
        EXPECT_EQ(server->trace_id(), a->trace_id());
        EXPECT_EQ(server->span_id(), a->parent_span_id());
        EXPECT_EQ(server, a->local_parent());
        EXPECT_EQ(3u, server->CountClientSpans());
        EXPECT_EQ(c, server->next_client());
        EXPECT_EQ(b, c->next_client());
        EXPECT_EQ(a, b->next_client());
        // Submitting a chained span leaves it in the chain.
        Span::Submit(a, base::cpuwide_time_us());
        Span::Submit(b, base::cpuwide_time_us());
        EXPECT_EQ(3u, server->CountClientSpans());

        RpczSpan stored;
        server->ToRpczSpan(&stored);
        ASSERT_EQ(3, stored.client_spans_size());
        EXPECT_EQ("a", stored.client_spans(0).full_method_name());
        EXPECT_EQ("c", stored.client_spans(2).full_method_name());

        // The server span goes first; the call still running on c keeps writing a live span.
        server->destroy();
        EXPECT_FALSE(CanAnnotateSpan());
        EXPECT_EQ("c", c->full_method_name());  // not recycled under the running call
        c->Annotate("late %d", 1);
        c->set_response_size(10);
        EXPECT_EQ(10, c->response_size());
        Span::Submit(c, base::cpuwide_time_us());
    });
}

TEST(SpanTest, ClientSpanWithoutParentStartsATrace) {
    InZthread([] {
        Span* span = Span::CreateClientSpan("m", kBaseRealUs);
        EXPECT_EQ(nullptr, span->local_parent());
        EXPECT_EQ(0u, span->parent_span_id());
        EXPECT_NE(0u, span->trace_id());
        EXPECT_EQ(SPAN_TYPE_CLIENT, span->type());
        span->destroy();
    });
}

TEST(SpanTest, AttemptsAndAnnotations) {
    Span* span = Span::CreateClientSpan("m", kBaseRealUs);
    base::EndPoint peer;
    base::str2endpoint("127.0.0.1:80", &peer);
    Span::Call* call = span->on_call_begin(peer, 500);
    EXPECT_EQ(500, call->begin_time_us());
    EXPECT_EQ(500, call->end_time_us());
    span->on_call_end(0, 20, 1008);
    span->on_call_end(5, 20, 1);  // no such attempt
    ASSERT_EQ(1u, span->calls().size());
    EXPECT_EQ(1008, span->calls()[0].error_code());
    EXPECT_EQ(kBaseRealUs + 20, span->calls()[0].end_time_us());

    span->AnnotateCStr("one", 0);
    span->Annotate("two %s", "x");
    SpanInfoExtractor extractor(span->info().c_str());
    int64_t t = 0;
    std::string text;
    ASSERT_TRUE(extractor.PopAnnotation(INT64_MAX, &t, &text));
    EXPECT_EQ("one", text);
    EXPECT_GE(t, kBaseRealUs);
    // A record timed exactly at the bound stays for a later call.
    const std::string info = "\x01" "100 first\x01" "200 second";
    SpanInfoExtractor bounded(info.c_str());
    ASSERT_TRUE(bounded.PopAnnotation(150, &t, &text));
    EXPECT_EQ("first", text);
    EXPECT_FALSE(bounded.PopAnnotation(200, &t, &text));
    ASSERT_TRUE(bounded.PopAnnotation(201, &t, &text));
    EXPECT_EQ(200, t);
    EXPECT_EQ("second", text);
    span->destroy();
}

TEST(SpanTest, MalformedAnnotationsAreSkipped) {
    const std::string info = "\x01" "abc\x01" "12x\x01" "300 ok";
    SpanInfoExtractor extractor(info.c_str());
    r4test::LogCapture log;
    int64_t t = 0;
    std::string text;
    ASSERT_TRUE(extractor.PopAnnotation(INT64_MAX, &t, &text));
    EXPECT_EQ("ok", text);
    EXPECT_TRUE(log.Contains("Unknown annotation: abc"));
}

TEST(TracerTest, UnknownTracerTypeDisablesTracingOnce) {
    GlobalInitializeOrDie();
    FLAGS_tracer_type = "nonexistent";  // bypasses the validator, as a stale setting would
    FLAGS_enable_tracer = true;
    r4test::LogCapture log;
    EXPECT_EQ(nullptr, GetTracer());
    EXPECT_TRUE(log.Contains("Didn't find tracer_type('nonexistent'). Tracer will be disabled."));
    EXPECT_FALSE(FLAGS_enable_tracer);
    EXPECT_EQ(nullptr, GetTracer());
    EXPECT_FALSE(ValidateTracerType("tracer_type", "nonexistent"));
    EXPECT_TRUE(ValidateTracerType("tracer_type", "pindra"));
    FLAGS_tracer_type = "pindra";
}

TEST(TracerTest, PindraIsRegisteredAndFound) {
    GlobalInitializeOrDie();
    FLAGS_tracer_type = "pindra";
    FLAGS_enable_tracer = true;
    Tracer* tracer = GetTracer();
    ASSERT_NE(nullptr, tracer);
    EXPECT_EQ(&policy::PindraIsTraceSampled, tracer->is_trace_sampled);
    EXPECT_EQ(nullptr, tracer->on_try);
    FLAGS_enable_tracer = false;
    EXPECT_EQ(nullptr, GetTracer());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
