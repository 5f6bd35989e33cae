// The decision table of a completed attempt, the backoff arithmetic and the backup choice, without
// a network.

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common/rpc_call.h"
#include "zvar/variable.h"
#include "proto/error_codes.h"
#include "zelno-rpc/errno.h"

namespace tovrafs {
namespace {

struct Row {
    const char* name;
    int code;
    bool controller_failed;
    bool hint;
    int64_t elapsed_ms;
    bool redirect;
    bool need_retry;
    bool hostdown_retry;
    bool end_on_busy;
    bool need_fast_retry;
    AttemptOutcome expected;
};

TEST(RpcCallDecisionTest, FirstMatchingRowDecides) {
    const int accepted[] = {ENOENT};
    std::unique_ptr<ErrorPolicy> policy(error_policy_from_array(accepted, 1));
    const AttemptOutcome kS = AttemptOutcome::kSuccess, kB = AttemptOutcome::kBusy,
                         kT = AttemptOutcome::kTimeout, kRR = AttemptOutcome::kRedirectRefused,
                         kH = AttemptOutcome::kFollowHint, kO = AttemptOutcome::kOvercrowdedWait,
                         kR = AttemptOutcome::kRetry, kF = AttemptOutcome::kFail;
    const Row rows[] = {
        // name, code, cntl failed, hint, elapsed, redirect, need_retry, hostdown, busy, fast
        {"ok", 0, false, false, 0, false, true, false, false, false, kS},
        {"policy code from server", ENOENT, false, false, 0, false, true, false, false, false, kS},
        {"policy code from transport", ENOENT, true, false, 0, false, true, false, false, false,
         kF},
        {"server busy ends", EBUSY, false, false, 0, false, true, false, true, false, kB},
        {"transport busy retries", EBUSY, true, false, 0, false, true, false, true, false, kR},
        {"budget spent", zelno::rpc::ERPCTIMEDOUT, true, false, 1000, false, true, false, false, false,
         kT},
        {"not leader, redirect off", ENOTLEADER, false, true, 0, false, true, false, false, false,
         kRR},
        {"not leader, hint", ENOTLEADER, false, true, 0, true, true, false, false, false, kH},
        {"redirect, hint", EREDIRECT, false, true, 0, true, true, false, false, false, kH},
        {"not leader, no hint", ENOTLEADER, false, false, 0, true, true, false, false, false, kR},
        {"not leader, no hint, no retry", ENOTLEADER, false, false, 0, true, false, false, false,
         false, kF},
        {"overcrowded waits without retry", zelno::rpc::EOVERCROWDED, true, false, 0, false,
         false, false, false, false, kO},
        {"overcrowded fast retry fails", zelno::rpc::EOVERCROWDED, true, false, 0, false, true,
         false, false, true, kF},
        {"refused ends", ECONNREFUSED, true, false, 0, false, true, false, false, false, kF},
        {"reset ends", ECONNRESET, true, false, 0, false, true, false, false, false, kF},
        {"hostdown retried", EHOSTDOWN, true, false, 0, false, true, true, false, false, kR},
        {"refused retried", ECONNREFUSED, true, false, 0, false, true, true, false, false, kR},
        {"unreachable retried", EHOSTUNREACH, true, false, 0, false, true, false, false, false, kR},
        {"retry off", EAGAIN, true, false, 0, false, false, false, false, false, kF},
        {"duplicate retried", EDUPLICATE, false, false, 0, false, true, false, false, false, kR},
        {"thread stop retried", -20, true, false, 0, false, true, false, false, false, kR},
        {"not retryable", EINVAL, false, false, 0, false, true, false, false, false, kF},
    };
    for (const Row& row : rows) {
        RpcCallOptions options;
        options.call_total_timeout_ms = 1000;
        options.redirect = row.redirect;
        options.need_retry = row.need_retry;
        options.hostdown_retry = row.hostdown_retry;
        options.end_on_busy = row.end_on_busy;
        options.need_fast_retry = row.need_fast_retry;
        options.error_policy = policy.get();
        AttemptResult result;
        result.code = row.code;
        result.controller_failed = row.controller_failed;
        result.has_usable_hint = row.hint;
        result.elapsed_us = row.elapsed_ms * 1000;
        EXPECT_EQ(static_cast<int>(row.expected),
                  static_cast<int>(decide_attempt_outcome(options, result)))
            << row.name;
    }
}

TEST(RpcCallDecisionTest, BackupChoiceNeverReturnsToTheTargetJustLeft) {
    const base::EndPoint a(base::int2ip(0x0100007F), 1), b(base::int2ip(0x0100007F), 2),
        c(base::int2ip(0x0100007F), 3), outside(base::int2ip(0x0100007F), 9);
    std::map<int, int> picks;
    for (int i = 0; i < 400; ++i) {
        std::vector<base::EndPoint> list = {a, b, c};
        base::EndPoint target = a;
        choose_backup_target(&list, &target);
        ASSERT_EQ(3u, list.size());
        // A swapped with the last element: [C, B, A].
        EXPECT_EQ(3, list[0].port);
        EXPECT_EQ(2, list[1].port);
        EXPECT_EQ(1, list[2].port);
        picks[target.port]++;
    }
    EXPECT_EQ(0, picks[1]);
    EXPECT_GT(picks[2], 100);
    EXPECT_GT(picks[3], 100);

    std::map<int, int> from_outside;
    for (int i = 0; i < 300; ++i) {
        std::vector<base::EndPoint> list = {a, b, c};
        base::EndPoint target = outside;
        choose_backup_target(&list, &target);
        from_outside[target.port]++;
    }
    EXPECT_EQ(0u, from_outside.count(9));
    EXPECT_EQ(3u, from_outside.size());

    std::vector<base::EndPoint> only = {a};
    base::EndPoint target = a;
    choose_backup_target(&only, &target);
    EXPECT_EQ(1, target.port);
}

TEST(RpcCallDecisionTest, OptionsCopyOwnsItsBackupList) {
    RpcCallOptions options;
    options.backup_addrs = new std::vector<base::EndPoint>(2);
    RpcCallOptions copy(options);
    ASSERT_NE(options.backup_addrs, copy.backup_addrs);
    copy.backup_addrs->push_back(base::EndPoint());
    EXPECT_EQ(2u, options.backup_addrs->size());
    RpcCallOptions assigned;
    assigned = copy;
    EXPECT_EQ(3u, assigned.backup_addrs->size());
    EXPECT_EQ(static_cast<uint64_t>(-1), RpcCallOptions().log_id);
}

TEST(RpcCallDecisionTest, ErrorPolicyAndAuthenticators) {
    const int codes[] = {2, 17, 39};
    std::unique_ptr<ErrorPolicy> policy(error_policy_from_array(codes, 3));
    EXPECT_TRUE(policy->succeeds_as_well(17));
    EXPECT_FALSE(policy->succeeds_as_well(0));
    EXPECT_FALSE(policy->succeeds_as_well(5));
    std::unique_ptr<ErrorPolicy> empty(error_policy_from_array(nullptr, 0));
    EXPECT_FALSE(empty->succeeds_as_well(0));

    std::string credential = "untouched";
    EXPECT_EQ(0, FakeAuthenticator::get(4)->GenerateCredential(&credential));
    EXPECT_EQ("untouched", credential);
    // 300 connections fold onto the 256 slots; 4 give at most 4 distinct authenticators.
    std::map<const FakeAuthenticator*, int> seen;
    for (int i = 0; i < 400; ++i) {
        seen[FakeAuthenticator::get(4)]++;
    }
    EXPECT_EQ(4u, seen.size());
    const FakeAuthenticator* first = FakeAuthenticator::get(1);
    EXPECT_EQ(first, FakeAuthenticator::get(1));
    for (int i = 0; i < 100; ++i) {
        EXPECT_NE(nullptr, FakeAuthenticator::get(300));
    }
}

}  // namespace
}  // namespace tovrafs

namespace tovrafs {
namespace {

TEST(RpcCallSettingsTest, TimesMustBePositiveAndMetricsAreExposed) {
    gflags::FlagSaver saver;
    for (const char* flag : {"call_total_timeout_ms", "call_rpc_timeout_ms", "connect_timeout_ms",
                             "retry_interval_ms", "overcrowded_retry_interval_ms",
                             "max_retry_interval_ms", "min_fast_retry_interval_ms"}) {
        EXPECT_TRUE(gflags::SetCommandLineOption(flag, "0").empty()) << flag;
        EXPECT_TRUE(gflags::SetCommandLineOption(flag, "-5").empty()) << flag;
        EXPECT_FALSE(gflags::SetCommandLineOption(flag, "7").empty()) << flag;
    }
    EXPECT_EQ(7, FLAGS_call_total_timeout_ms);
    EXPECT_EQ(7, RpcCallOptions().call_total_timeout_ms);
    EXPECT_FALSE(gflags::SetCommandLineOption("tovrafs_enable_fixed_retry_interval", "true").empty());
    for (const char* name : {"rpc_call_succ", "rpc_call_fail_minute", "rpc_call_read_flying",
                             "rpc_call_read_avg_size_second", "rpc_call_overcrowded_minute",
                             "rpc_call_redirect", "rpc_call_retry", "rpc_call_timeout"}) {
        EXPECT_FALSE(zvar::Variable::describe_exposed(name).empty()) << name;
    }
}

}  // namespace
}  // namespace tovrafs
