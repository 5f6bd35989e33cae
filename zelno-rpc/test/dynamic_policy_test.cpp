// The adaptive time-out, backup-request and retry policies of mesh channels: switches from a
// configuration, the breakers and their budgets, the rules that fit a call into the time left of
// the request being served, and retry admission.

#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/context.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/dynamic_retry_policy.h"
#include "zelno-rpc/policy/dynamic_timeout_policy.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

// A controller as the channel leaves it before asking the policy.
struct PreparedCall {
    explicit PreparedCall(int64_t timeout_ms, int64_t backup_ms = 100) {
        cntl.set_timeout_ms(timeout_ms);
        cntl.set_backup_request_ms(backup_ms);
    }
    Controller cntl;
};

TEST(DynamicTimeoutPolicyTest, BackupRatioAloneKeepsTheDelayUntilTheFirstPassThenWithdrawsIt) {
    mesh::TimeoutPolicyConfig config;
    config.set_dynamic_backup_request_ratio(0.9);
    DynamicTimeoutPolicy policy("backup_only");
    policy.UpdateConfig(&config);

    PreparedCall before(500, 100);
    EXPECT_TRUE(policy.OnRpcBegin(&before.cntl));
    EXPECT_EQ(500, before.cntl.timeout_ms());  // an unset timeout ratio means 1.0: no dynamic one
    EXPECT_EQ(100, before.cntl.backup_request_ms());

    // The breaker's boundary is 0: open from the first pass on.
    policy.RunSchedulerPassOnce();
    PreparedCall after(500, 100);
    EXPECT_TRUE(policy.OnRpcBegin(&after.cntl));
    EXPECT_EQ(-1, after.cntl.backup_request_ms());
}

TEST(DynamicTimeoutPolicyTest, BudgetsRefillFromTheCallRateWithAFloorOfThree) {
    struct Case {
        int64_t qps;
        int32_t tokens;
    } cases[] = {{500, 50}, {100, 10}, {10, 3}, {0, 3}};
    for (const Case& c : cases) {
        CircuitBreaker breaker("bp_circuit_breaker", 10, 0.5, 1000, 0.1);
        breaker.update_diversion_status("channel", c.qps);
        EXPECT_EQ(c.tokens, breaker.tokens()) << c.qps << " calls/s";
        EXPECT_FALSE(breaker.is_open());  // no samples yet
        int admitted = 0;
        while (breaker.Admit()) {
            ++admitted;
        }
        EXPECT_EQ(c.tokens, admitted);
    }
    CircuitBreaker closed_for_good("timeout_circuit_breaker", 10, 1.0, 0, 0);
    closed_for_good.update_diversion_status("channel", 0);
    EXPECT_TRUE(closed_for_good.Admit());
    CircuitBreaker open_for_good("retry_circuit_breaker", 10, 0.0, 0, 0);
    open_for_good.update_diversion_status("channel", 0);
    EXPECT_FALSE(open_for_good.Admit());
}

// A served request with `left_ms` of its deadline left and the given tag, made the thread's
// parent for the controller.
boost::intrusive_ptr<Context> ServedRequest(int64_t left_ms, const std::string& tag_key = "",
                                            const std::string& tag_value = "") {
    boost::intrusive_ptr<Context> context = Context::CreateContext();
    context->set_req_deadline_ms(base::cpuwide_time_ms() + left_ms);
    if (!tag_key.empty()) {
        PropagatedTags::Tag* tag = context->mutable_propagated_tags()->add_tags();
        tag->set_tag_key(tag_key);
        tag->set_tag_value(tag_value);
    }
    return context;
}

TEST(DynamicTimeoutPolicyTest, PropagatedRulesFitTheCallIntoTheTimeLeft) {
    struct Case {
        const char* name;
        bool allow_drop, allow_decr, allow_incr;
        double min_ratio, max_ratio;  // 0: not set
        int64_t left_ms, timeout_ms;
        bool dropped;
        int64_t expected_timeout_low, expected_timeout_high;
    } cases[] = {
        {"deadline passed, drop", true, false, false, 0, 0, -10, 100, true, 100, 100},
        {"deadline passed, no drop but decrease", false, true, false, 0, 0, -10, 100, false, 1, 1},
        {"decrease", false, true, false, 0, 0, 30, 100, false, 25, 30},
        {"decrease with a floor", false, true, false, 0.5, 0, 30, 100, false, 50, 50},
        {"increase", false, false, true, 0, 0, 400, 100, false, 390, 395},
        {"increase with a ceiling", false, false, true, 0, 2, 400, 100, false, 200, 200},
        {"nothing allowed", false, false, false, 0, 0, 30, 100, false, 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mesh::TimeoutPolicyConfig config;
        auto* rule = config.add_propagated_timeout_policy();
        rule->set_allow_drop(c.allow_drop);
        rule->set_allow_decr(c.allow_decr);
        rule->set_allow_incr(c.allow_incr);
        if (c.min_ratio > 0) {
            rule->set_min_timeout_ratio(c.min_ratio);
        }
        if (c.max_ratio > 0) {
            rule->set_max_timeout_ratio(c.max_ratio);
        }
        DynamicTimeoutPolicy policy("rules");
        policy.UpdateConfig(&config);
        PreparedCall call(c.timeout_ms);
        call.cntl.set_context(ServedRequest(c.left_ms).get());
        EXPECT_EQ(!c.dropped, policy.OnRpcBegin(&call.cntl));
        EXPECT_GE(call.cntl.timeout_ms(), c.expected_timeout_low);
        EXPECT_LE(call.cntl.timeout_ms(), c.expected_timeout_high);
    }
}

TEST(DynamicTimeoutPolicyTest, RulesMatchByTagAndLeaveCallsWithoutDeadlineAlone) {
    mesh::TimeoutPolicyConfig config;
    auto* tagged = config.add_propagated_timeout_policy();
    tagged->mutable_match_tag()->set_key("tier");
    tagged->mutable_match_tag()->set_value("gold");
    tagged->set_allow_drop(true);
    DynamicTimeoutPolicy policy("tags");
    policy.UpdateConfig(&config);

    PreparedCall other_tier(100);
    other_tier.cntl.set_context(ServedRequest(-5, "tier", "silver").get());
    EXPECT_TRUE(policy.OnRpcBegin(&other_tier.cntl));
    PreparedCall gold(100);
    gold.cntl.set_context(ServedRequest(-5, "tier", "gold").get());
    EXPECT_FALSE(policy.OnRpcBegin(&gold.cntl));
    PreparedCall no_context(100);
    EXPECT_TRUE(policy.OnRpcBegin(&no_context.cntl));
}

TEST(DynamicRetryPolicyTest, ListedCodesAreRetriedButNeverTimeoutsOrCancels) {
    DynamicRetryPolicy with_codes(DefaultRetryPolicy(), {EINTERNAL, ERPCTIMEDOUT});
    DynamicRetryPolicy plain(DefaultRetryPolicy(), {});
    struct Case {
        int code;
        bool with_codes, plain;
    } cases[] = {
        {EINTERNAL, true, false},  {ERPCTIMEDOUT, false, false}, {ECANCELED, false, false},
        {ECONNREFUSED, true, true}, {EREQUEST, false, false},
    };
    for (const Case& c : cases) {
        Controller cntl;
        cntl.SetFailed(c.code, "failed");
        EXPECT_EQ(c.with_codes, with_codes.DoRetry(&cntl)) << c.code;
        EXPECT_EQ(c.plain, plain.DoRetry(&cntl)) << c.code;
    }
    Controller succeeded;
    EXPECT_FALSE(with_codes.DoRetry(&succeeded));
}

TEST(DynamicRetryPolicyTest, TheTimeoutPolicyAdmitsRetriesOnlyWithItsRetrySwitchOn) {
    Controller cntl;
    cntl.SetFailed(EINTERNAL, "failed");
    DynamicRetryPolicy policy(DefaultRetryPolicy(), {EINTERNAL});

    mesh::TimeoutPolicyConfig off;
    DynamicTimeoutPolicy switch_off("retry_off");
    switch_off.UpdateConfig(&off);
    policy.set_timeout_policy(&switch_off);
    EXPECT_FALSE(policy.DoRetry(&cntl));

    mesh::TimeoutPolicyConfig on;
    on.set_retry_enable(true);
    on.set_retry_circuit_breaker_boundary(0.5);
    DynamicTimeoutPolicy switch_on("retry_on");
    switch_on.UpdateConfig(&on);
    policy.set_timeout_policy(&switch_on);
    EXPECT_TRUE(policy.DoRetry(&cntl));
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
