// The controller's settings with their limits, its reset state, failure texts over tries, the call
// id and its versions, and the copies of settings between controllers.

#include "zelno-rpc/controller.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/details/server_identity.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/retry_policy.h"
#include "zelno-rpc/web_escape.h"
#include "zvar/variable.h"

namespace zelno {
namespace rpc {

// Reads the call state that has no accessor.
class ControllerTestPeer {
public:
    explicit ControllerTestPeer(Controller* cntl) : _cntl(cntl) {}
    int fail_limit() const { return _cntl->_fail_limit; }
    int64_t real_timeout_ms() const { return _cntl->_real_timeout_ms; }
    int preferred_index() const { return _cntl->_preferred_index; }
    SocketId single_server_id() const { return _cntl->_single_server_id; }
    int64_t idl_result() const { return _cntl->_idl_result; }
    void set_nretry(int nretry) { _cntl->_current_call.nretry = nretry; }
    void set_server(const Server* server) { _cntl->_server = server; }

private:
    Controller* _cntl;
};

namespace {

// Puts every setting off its reset value.
void Dirty(Controller* cntl) {
    cntl->set_timeout_ms(10);
    cntl->set_backup_request_ms(5);
    cntl->set_connect_timeout_ms(3);
    cntl->set_max_retry(2);
    cntl->set_log_id(99);
    cntl->set_request_code(7);
    cntl->set_fail_limit(1);
    cntl->set_span_tag("k", "v");
    cntl->request_attachment().append("abc");
    cntl->request_ext_fields()->emplace("a", "b");
    cntl->SetFailed(EINVAL, "bad");
    ControllerTestPeer(cntl).set_nretry(2);
}

TEST(ControllerTest, ConstructionAndResetGiveTheUnsetState) {
    Controller fresh;
    Controller reused;
    Dirty(&reused);
    reused.Reset();
    for (Controller* cntl : {&fresh, &reused}) {
        ControllerTestPeer peer(cntl);
        EXPECT_EQ(UNSET_MAGIC_NUM, cntl->timeout_ms());
        EXPECT_EQ(UNSET_MAGIC_NUM, cntl->connect_timeout_ms());
        EXPECT_EQ(UNSET_MAGIC_NUM, cntl->backup_request_ms());
        EXPECT_EQ(UNSET_MAGIC_NUM, cntl->max_retry());
        EXPECT_EQ(UNSET_MAGIC_NUM, peer.fail_limit());
        EXPECT_EQ(UNSET_MAGIC_NUM, peer.real_timeout_ms());
        EXPECT_EQ(-1, cntl->abstime_us());
        EXPECT_EQ(-1, peer.preferred_index());
        EXPECT_EQ(~0ULL, peer.single_server_id());
        EXPECT_EQ(IDL_VOID_RESULT, peer.idl_result());
        EXPECT_STREQ("req", cntl->idl_names().request_name);
        EXPECT_STREQ("res", cntl->idl_names().response_name);
        EXPECT_FALSE(cntl->Failed());
        EXPECT_EQ(0, cntl->ErrorCode());
        EXPECT_EQ("", cntl->ErrorText());
        EXPECT_FALSE(cntl->has_log_id());
        EXPECT_FALSE(cntl->has_request_code());
        EXPECT_EQ(0u, cntl->log_id());
        EXPECT_EQ(nullptr, cntl->span_tag("k"));
        EXPECT_TRUE(cntl->request_attachment().empty());
        EXPECT_EQ(nullptr, static_cast<const Controller*>(cntl)->request_ext_fields());
        EXPECT_EQ(PROTOCOL_UNKNOWN, cntl->request_protocol());
        EXPECT_EQ(CONNECTION_TYPE_UNKNOWN, cntl->connection_type());
        EXPECT_EQ(COMPRESS_TYPE_NONE, cntl->request_compress_type());
        EXPECT_EQ(INVALID_STREAM_ID, cntl->request_stream());
        EXPECT_EQ(INVALID_STREAM_ID, cntl->response_stream());
        EXPECT_EQ(nullptr, cntl->retry_policy());
    }
}

TEST(ControllerTest, TimeoutsAreClippedAt0x7fffffff) {
    struct Case {
        int64_t given_ms;
        int32_t timeout_ms;
        int64_t real_timeout_ms;  // the time left stays as it was on a clipped value
        bool warns;
    } cases[] = {
        {500, 500, 500, false},
        {-1, -1, -1, false},
        {0x7fffffff, 0x7fffffff, 0x7fffffff, false},
        {0x80000000LL, 0x7fffffff, UNSET_MAGIC_NUM, true},
        {1LL << 40, 0x7fffffff, UNSET_MAGIC_NUM, true},
    };
    for (const Case& c : cases) {
        base::LogCapture log;
        Controller cntl;
        cntl.set_timeout_ms(c.given_ms);
        EXPECT_EQ(c.timeout_ms, cntl.timeout_ms()) << c.given_ms;
        EXPECT_EQ(c.real_timeout_ms, ControllerTestPeer(&cntl).real_timeout_ms()) << c.given_ms;
        EXPECT_EQ(c.warns, log.contains("timeout_ms is limited to 0x7fffffff (roughly 24 days)"));

        cntl.set_backup_request_ms(c.given_ms);
        EXPECT_EQ(c.timeout_ms, cntl.backup_request_ms()) << c.given_ms;
        EXPECT_EQ(c.warns,
                  log.contains("backup_request_ms is limited to 0x7fffffff (roughly 24 days)"));
    }
}

TEST(ControllerTest, MaxRetryIsClippedAt1000) {
    struct Case {
        int given;
        int kept;
        bool warns;
    } cases[] = {{3, 3, false}, {1000, 1000, false}, {1001, 1000, true}, {-5, -5, false}};
    for (const Case& c : cases) {
        base::LogCapture log;
        Controller cntl;
        cntl.set_max_retry(c.given);
        EXPECT_EQ(c.kept, cntl.max_retry());
        EXPECT_EQ(c.warns, log.contains("Retry count can't be larger than 1000, round it to 1000"));
    }
}

TEST(ControllerTest, FailureTextsGrowOverTries) {
    Controller cntl;
    cntl.SetFailed(ENOENT, "no %s", "file");
    EXPECT_EQ(ENOENT, cntl.ErrorCode());
    EXPECT_EQ("[E2]no file", cntl.ErrorText());

    ControllerTestPeer(&cntl).set_nretry(1);
    cntl.SetFailed(ERPCTIMEDOUT, "late");
    EXPECT_EQ(ERPCTIMEDOUT, cntl.ErrorCode());
    EXPECT_EQ("[E2]no file [R1][E1008]late", cntl.ErrorText());
}

TEST(ControllerTest, TextOnlyFailureHasCodeMinusOneAndNoCodeMark) {
    Controller cntl;
    cntl.SetFailed(std::string("boom"));
    EXPECT_EQ(-1, cntl.ErrorCode());
    EXPECT_EQ("boom", cntl.ErrorText());
    cntl.SetFailed(std::string("again"));
    EXPECT_EQ("boom again", cntl.ErrorText());
}

TEST(ControllerTest, CodeZeroIsAMisuseRecordedAsMinusOne) {
    base::LogCapture log;
    Controller cntl;
    cntl.SetFailed(0, "oops");
    EXPECT_EQ(-1, cntl.ErrorCode());
    EXPECT_EQ("oops", cntl.ErrorText());
    EXPECT_TRUE(log.contains("Check failed: false. error_code is 0"));
}

TEST(ControllerTest, CloseConnectionKeepsAnEarlierCode) {
    Controller fresh;
    fresh.CloseConnection("bye");
    EXPECT_EQ(ECLOSE, fresh.ErrorCode());
    EXPECT_TRUE(fresh.IsCloseConnection());
    EXPECT_EQ("[E2005]bye", fresh.ErrorText());

    Controller failed;
    failed.SetFailed(EREQUEST, "bad");
    failed.CloseConnection("bye");
    EXPECT_EQ(EREQUEST, failed.ErrorCode());
    EXPECT_TRUE(failed.IsCloseConnection());
    EXPECT_EQ("[E1003]bad [E1003]bye", failed.ErrorText());
}

TEST(ControllerTest, ServerIdentityIsPlainOrHashedLowNibbleFirst) {
    std::string plain = "x";
    AppendServerIdentity("1.2.3.4", 5, false, &plain);
    EXPECT_EQ("x[1.2.3.4:5]", plain);

    // MD5("1.2.3.4:5") is B9752200F16963A74A9C865B64E842BF in the usual notation.
    std::string hashed;
    AppendServerIdentity("1.2.3.4", 5, true, &hashed);
    EXPECT_EQ("[9B5722001F96367AA4C968B5468E24FB]", hashed);
}

TEST(ControllerTest, CallIdIsCreatedOnceAndTriesUseTheVersionsAfterIt) {
    Controller cntl;
    const zthread_id_t id = cntl.call_id();
    ASSERT_NE(INVALID_ZTHREAD_ID, id);
    EXPECT_EQ(id, cntl.call_id());
    EXPECT_EQ(id.value + 1, cntl.current_id().value);
    ControllerTestPeer(&cntl).set_nretry(1);
    EXPECT_EQ(id.value + 2, cntl.current_id().value);
}

TEST(ControllerTest, AnErrorBeforeTheCallStartsFailsTheController) {
    Controller cntl;
    const zthread_id_t id = cntl.call_id();
    ASSERT_EQ(0, zthread_id_error(id, ECANCELED));
    EXPECT_EQ(ECANCELED, cntl.ErrorCode());
    EXPECT_EQ("[E125]Cancel call_id=" + std::to_string(static_cast<long>(id.value)) +
                  " before CallMethod()",
              cntl.ErrorText());
    // The id was unlocked again: the clean-up cancels it without complaint.
    base::LogCapture log;
    cntl.Reset();
    EXPECT_FALSE(log.contains("Check failed"));
}

class CountingClosure : public google::protobuf::Closure {
public:
    void Run() override { ++runs; }
    int runs = 0;
};

TEST(ControllerTest, CancelCallbackOfAGoneClientRunsOnceAtOnce) {
    CountingClosure callback;
    {
        Controller cntl;
        cntl.NotifyOnCancel(&callback);
        EXPECT_EQ(1, callback.runs);
    }
    EXPECT_EQ(1, callback.runs);
}

TEST(ControllerTest, StartCancelOnTheControllerOnlyLogs) {
    base::LogCapture log;
    Controller cntl;
    cntl.StartCancel();
    EXPECT_FALSE(cntl.Failed());
    EXPECT_TRUE(log.contains("You must call zelno::rpc::StartCancel(id) instead!"));
}

TEST(ControllerTest, SecondAuthContextIsRefused) {
    base::LogCapture log;
    Controller cntl;
    const AuthContext* first = reinterpret_cast<const AuthContext*>(0x1000);
    const AuthContext* second = reinterpret_cast<const AuthContext*>(0x2000);
    cntl.set_auth_context(first);
    cntl.set_auth_context(second);
    EXPECT_EQ(first, cntl.auth_context());
    EXPECT_TRUE(log.contains("supposed to be called only once"));
}

TEST(ControllerTest, AppliedSettingsFollowTheSavedOnes) {
    Controller source;
    source.set_timeout_ms(300);
    source.set_backup_request_ms(20);
    source.set_max_retry(2);
    source.set_log_id(42);
    source.set_request_compress_type(COMPRESS_TYPE_GZIP);
    source.set_retry_policy(DefaultRetryPolicy());
    source.set_disable_default_circuit_breaker(true);
    Controller::ClientSettings settings;
    source.SaveClientSettings(&settings);
    EXPECT_FALSE(settings.has_request_code);

    Controller target;
    target.set_request_code(5);
    target.ApplyClientSettings(settings);
    EXPECT_EQ(300, target.timeout_ms());
    EXPECT_EQ(300, ControllerTestPeer(&target).real_timeout_ms());
    EXPECT_EQ(20, target.backup_request_ms());
    EXPECT_EQ(2, target.max_retry());
    EXPECT_EQ(42u, target.log_id());
    EXPECT_TRUE(target.has_log_id());
    EXPECT_FALSE(target.has_request_code());
    EXPECT_EQ(COMPRESS_TYPE_GZIP, target.request_compress_type());
    EXPECT_EQ(DefaultRetryPolicy(), target.retry_policy());
    EXPECT_TRUE(target.is_disable_default_circuit_breaker());
    EXPECT_FALSE(target.is_simple_options_applied());
}

TEST(ControllerTest, CopiedRequestSharesContextAndAttachment) {
    Controller source;
    source.request_attachment().append("payload");
    boost::intrusive_ptr<Context> context = Context::CreateContext();
    source.set_context(context.get());

    Controller copy;
    copy.CopyRequestFrom(source, true);
    EXPECT_EQ("payload", copy.request_attachment().to_string());
    EXPECT_EQ(context.get(), copy.context().get());
}

TEST(ControllerTest, ContextFallsBackToTheThreadParent) {
    Controller cntl;
    EXPECT_EQ(nullptr, cntl.context());
    boost::intrusive_ptr<Context> parent = Context::CreateContext();
    parent->AsParent();
    EXPECT_EQ(parent.get(), cntl.context().get());
    parent->EndAsParent();
    EXPECT_EQ(nullptr, cntl.context());
}

TEST(ControllerTest, LiveControllersAreCounted) {
    Controller first;
    const std::string before = zvar::Variable::describe_exposed("rpc_controller_count");
    {
        Controller second;
        EXPECT_EQ(std::to_string(std::stoll(before) + 1),
                  zvar::Variable::describe_exposed("rpc_controller_count"));
    }
    EXPECT_EQ(before, zvar::Variable::describe_exposed("rpc_controller_count"));
}

TEST(ControllerTest, DoNothingIsOneSharedClosure) {
    ASSERT_NE(nullptr, DoNothing());
    EXPECT_EQ(DoNothing(), DoNothing());
    DoNothing()->Run();
}

TEST(WebEscapeTest, ReplacesTheFiveSpecialCharactersOnly) {
    EXPECT_EQ("a&quot;b&amp;c&apos;d&lt;e&gt;f\ng", WebEscape("a\"b&c'd<e>f\ng"));
    std::string out = "x";
    WebEscape("<", &out);
    EXPECT_EQ("x&lt;", out);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
