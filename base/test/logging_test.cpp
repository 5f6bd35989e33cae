#include "base/logging.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/errno.h"
#include "base/zthread_seam.h"

namespace {

struct Record {
    int severity;
    std::string file;
    int line;
    std::string content;
};

// Keeps every message it is given; answers with `accept`.
class RecordingSink : public logging::LogSink {
public:
    explicit RecordingSink(bool accept = true) : _accept(accept) {}

    bool OnLogMessage(int severity, const char* file, int line,
                      const base::StringPiece& content) override {
        // The front end promises a NUL just past the content.
        EXPECT_EQ('\0', content.data()[content.size()]);
        std::lock_guard<std::mutex> guard(_mutex);
        _records.push_back(Record{severity, file, line, content.as_string()});
        errno = EBADF;  // a sink that disturbs errno must not leak it to the caller
        return _accept;
    }

    std::vector<Record> records() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _records;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _records.size();
    }

private:
    const bool _accept;
    std::mutex _mutex;
    std::vector<Record> _records;
};

class LoggingTest : public testing::Test {
protected:
    void SetUp() override { _previous = logging::SetLogSink(&_sink); }
    void TearDown() override {
        logging::SetLogSink(_previous);
        logging::SetMinLogLevel(0);
    }

    std::vector<Record> Messages() { return _sink.records(); }

    RecordingSink _sink;
    logging::LogSink* _previous = nullptr;
};

TEST_F(LoggingTest, StatementCarriesSeverityPositionAndText) {
    const int line = __LINE__ + 1;
    LOG(WARNING) << "value " << 42 << ' ' << base::StringPiece("piece");
    const std::vector<Record> messages = Messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(logging::ZLOG_WARNING, messages[0].severity);
    EXPECT_EQ(__FILE__, messages[0].file);
    EXPECT_EQ(line, messages[0].line);
    EXPECT_EQ("value 42 piece", messages[0].content);
}

TEST_F(LoggingTest, EmptyStatementReachesNoSink) {
    LOG(INFO);
    LOG(ERROR) << "";
    EXPECT_EQ(0u, _sink.count());
}

TEST_F(LoggingTest, NoflushJoinsStatementsOfTheSameSeverity) {
    const int first_line = __LINE__ + 1;
    LOG(INFO) << "a" << logging::noflush;
    LOG(WARNING) << "other slot";
    LOG(INFO) << "b";
    const std::vector<Record> messages = Messages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ("other slot", messages[0].content);
    EXPECT_EQ("ab", messages[1].content);
    EXPECT_EQ(first_line, messages[1].line);
    // The join is over: the next statement stands alone at its own line.
    const int next_line = __LINE__ + 1;
    LOG(INFO) << "c";
    ASSERT_EQ(3u, _sink.count());
    EXPECT_EQ("c", Messages()[2].content);
    EXPECT_EQ(next_line, Messages()[2].line);
}

// Nothing names a severity above FATAL, but LogMessage takes any int: such statements share one
// stream of their own, so they neither run off the thread's table nor disturb FATAL's stream.
TEST_F(LoggingTest, SeveritiesAboveFatalShareOneStream) {
    LOG(FATAL) << "fatal pending" << logging::noflush;
    const int first_line = __LINE__ + 1;
    logging::LogMessage(__FILE__, first_line, 5).stream() << "five " << logging::noflush;
    logging::LogMessage(__FILE__, __LINE__, 6).stream() << "six";
    logging::LogMessage(__FILE__, __LINE__, 100).stream() << "hundred";
    logging::LogMessage(__FILE__, __LINE__, INT_MAX).stream() << "max";
    LOG(FATAL) << " done";
    const std::vector<Record> messages = Messages();
    ASSERT_EQ(4u, messages.size());
    EXPECT_EQ("five six", messages[0].content);
    EXPECT_EQ(5, messages[0].severity);
    EXPECT_EQ(first_line, messages[0].line);
    EXPECT_EQ("hundred", messages[1].content);
    EXPECT_EQ(100, messages[1].severity);
    EXPECT_EQ("max", messages[2].content);
    EXPECT_EQ(INT_MAX, messages[2].severity);
    EXPECT_EQ("fatal pending done", messages[3].content);
    EXPECT_EQ(logging::ZLOG_FATAL, messages[3].severity);
}

TEST_F(LoggingTest, PendingTextIsWrittenWhenItsThreadEnds) {
    std::thread([] { LOG(NOTICE) << "left pending" << logging::noflush; }).join();
    const std::vector<Record> messages = Messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("left pending", messages[0].content);
    EXPECT_EQ(logging::ZLOG_NOTICE, messages[0].severity);
}

TEST_F(LoggingTest, LongMessagesAreDeliveredWhole) {
    for (size_t length : {63u, 64u, 1000u, 100000u}) {
        const std::string text(length, 'x');
        LOG(INFO) << text;
        ASSERT_EQ(text, Messages().back().content) << length;
    }
}

TEST_F(LoggingTest, FailedCheckEqPrintsBothValuesAndAStack) {
    int evaluations = 0;
    auto counted = [&evaluations](int value) {
        ++evaluations;
        return value;
    };
    const int ret2 = 1;
    const int ret = 2;
    CHECK_EQ(counted(ret2), ret) << "extra";
    EXPECT_EQ(1, evaluations);  // the operands are evaluated once, the process goes on

    const std::vector<Record> messages = Messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(logging::ZLOG_FATAL, messages[0].severity);
    const std::string& text = messages[0].content;
    const std::string head = "Check failed: counted(ret2) == ret (1 vs 2). extra\n";
    ASSERT_EQ(head, text.substr(0, head.size()));
    // The trace starts at the failing statement, not inside the logging code.
    std::smatch first_frame;
    const std::string trace = text.substr(head.size());
    ASSERT_TRUE(std::regex_search(trace, first_frame, std::regex("^#0 0x[0-9a-f]{12,} (.*)\n")))
        << trace;
    EXPECT_NE(std::string::npos, first_frame[1].str().find("TestBody")) << trace;
}

TEST_F(LoggingTest, CheckMessagesOfEveryComparison) {
    const int one = 1;
    const int two = 2;
    CHECK_EQ(one, one) << "not printed";
    CHECK_NE(one, one);
    CHECK_LE(two, one);
    CHECK_LT(two, two);
    CHECK_GE(one, two);
    CHECK_GT(one, one);
    CHECK(one + one == 3) << "sum";
    CHECK(one == 1) << "not printed";

    const std::vector<std::string> expected = {
        "Check failed: one != one (1 vs 1). ", "Check failed: two <= one (2 vs 1). ",
        "Check failed: two < two (2 vs 2). ",  "Check failed: one >= two (1 vs 2). ",
        "Check failed: one > one (1 vs 1). ",  "Check failed: one + one == 3. sum",
    };
    const std::vector<Record> messages = Messages();
    ASSERT_EQ(expected.size(), messages.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(0u, messages[i].content.find(expected[i])) << messages[i].content;
        EXPECT_EQ(logging::ZLOG_FATAL, messages[i].severity);
    }
}

TEST_F(LoggingTest, CheckWithoutStackWhenDisabled) {
    gflags::FlagSaver saver;
    logging::FLAGS_print_stack_on_check = false;
    CHECK_EQ(std::string("a"), std::string("b")) << "!";
    ASSERT_EQ(1u, _sink.count());
    EXPECT_EQ("Check failed: std::string(\"a\") == std::string(\"b\") (a vs b). !",
              Messages()[0].content);
}

TEST_F(LoggingTest, CheckEqKeepsTheCallersElse) {
    bool else_ran = false;
    if (false)
        CHECK_EQ(1, 2);
    else
        else_ran = true;
    EXPECT_TRUE(else_ran);
    EXPECT_EQ(0u, _sink.count());
}

TEST_F(LoggingTest, DebugChecksRunOnlyInDebugBuilds) {
    int evaluations = 0;
    auto counted = [&evaluations](int value) {
        ++evaluations;
        return value;
    };
    DCHECK(counted(0) == 1) << "debug";
    DCHECK_EQ(counted(1), 2);
    const int expected = DCHECK_IS_ON() ? 2 : 0;
    EXPECT_EQ(expected, evaluations);
    ASSERT_EQ(static_cast<size_t>(expected), _sink.count());
    if (DCHECK_IS_ON()) {
        EXPECT_EQ(0u, Messages()[0].content.find("Check failed: counted(0) == 1. debug\n"));
        EXPECT_EQ(0u, Messages()[1].content.find("Check failed: counted(1) == 2 (1 vs 2). "));
    }
}

TEST_F(LoggingTest, ConditionalStatements) {
    int evaluations = 0;
    auto counted = [&evaluations]() {
        ++evaluations;
        return "evaluated";
    };
    LOG_IF(WARNING, false) << counted();
    PLOG_IF(ERROR, false) << counted();
    EXPECT_EQ(0, evaluations);
    LOG_IF(WARNING, true) << counted();
    errno = EINVAL;
    PLOG_IF(ERROR, true) << counted();
    EXPECT_EQ(2, evaluations);
    const std::vector<Record> messages = Messages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ("evaluated", messages[0].content);
    EXPECT_EQ(std::string("evaluated: ") + berror(EINVAL), messages[1].content);
}

enum class Color { kRed = 7 };

TEST(CheckOpStringTest, ValuesAndNames) {
    std::unique_ptr<std::string> text(logging::MakeCheckOpString(Color::kRed, 'c', "x == y"));
    EXPECT_EQ("x == y (7 vs c). ", *text);
    text.reset(logging::MakeCheckOpString(1, 2, nullptr));
    EXPECT_EQ("", *text);
}

TEST_F(LoggingTest, PlogAppendsTheErrorTextAndKeepsErrno) {
    errno = ENOENT;
    PLOG(ERROR) << "open";
    EXPECT_EQ(ENOENT, errno);
    ASSERT_EQ(1u, _sink.count());
    EXPECT_EQ(std::string("open: ") + berror(ENOENT), Messages()[0].content);
    EXPECT_EQ(logging::ZLOG_ERROR, Messages()[0].severity);

    // The sink sets errno as well; no statement may pass that on.
    errno = EAGAIN;
    LOG(INFO) << "plain";
    EXPECT_EQ(EAGAIN, errno);
}

int evaluations_below_level = 0;

std::string Evaluated() {
    ++evaluations_below_level;
    return "evaluated";
}

TEST_F(LoggingTest, MinimumLevelSkipsStatementsAndTheirArguments) {
    evaluations_below_level = 0;
    logging::SetMinLogLevel(logging::ZLOG_WARNING);
    LOG(INFO) << Evaluated();
    PLOG(NOTICE) << Evaluated();
    EXPECT_EQ(0, evaluations_below_level);
    EXPECT_EQ(0u, _sink.count());
    LOG(WARNING) << Evaluated();
    CHECK(false) << "checks are never gated";
    EXPECT_EQ(1, evaluations_below_level);
    EXPECT_EQ(2u, _sink.count());

    logging::SetMinLogLevel(7);
    EXPECT_EQ(logging::ZLOG_FATAL, logging::GetMinLogLevel());
    EXPECT_EQ("", gflags::SetCommandLineOption("min_log_level", "-1"));
    EXPECT_EQ(logging::ZLOG_FATAL, logging::GetMinLogLevel());
    EXPECT_NE("", gflags::SetCommandLineOption("min_log_level", "0"));
    EXPECT_EQ(0, logging::GetMinLogLevel());
}

TEST_F(LoggingTest, WideStringsAreWrittenAsUtf8) {
    LOG(INFO) << L"caf\u00e9";
    ASSERT_EQ(1u, _sink.count());
    EXPECT_EQ("caf\xc3\xa9", Messages()[0].content);
    const wchar_t* null_text = nullptr;
    EXPECT_THROW(LOG(INFO) << null_text, std::logic_error);
}

// The fallback sink: what the vexlog sink is to the front end.
RecordingSink* fallback_sink = nullptr;
logging::LogSink* GetFallbackSink() {
    return fallback_sink;
}

class FallbackTest : public testing::Test {
protected:
    void SetUp() override {
        fallback_sink = new RecordingSink(true);
        logging::SetFallbackLogSinkGetter(&GetFallbackSink);
    }
    void TearDown() override {
        logging::SetLogSink(nullptr);
        logging::SetFallbackLogSinkGetter(nullptr);
        delete fallback_sink;
        fallback_sink = nullptr;
    }
};

TEST_F(FallbackTest, WithoutASinkMessagesGoToTheFallback) {
    LOG(INFO) << "early";
    ASSERT_EQ(1u, fallback_sink->count());
    EXPECT_EQ("early", fallback_sink->records()[0].content);
}

TEST_F(FallbackTest, ARefusingSinkHandsOverToTheFallback) {
    RecordingSink refusing(false);
    logging::SetLogSink(&refusing);
    LOG(INFO) << "refused";
    EXPECT_EQ(1u, refusing.count());
    ASSERT_EQ(1u, fallback_sink->count());
    EXPECT_EQ("refused", fallback_sink->records()[0].content);
}

TEST_F(FallbackTest, ARefusingFallbackIsNotAskedTwice) {
    delete fallback_sink;
    fallback_sink = new RecordingSink(false);
    logging::SetLogSink(fallback_sink);
    testing::internal::CaptureStderr();
    LOG(ERROR) << "to the default output";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, fallback_sink->count());
    EXPECT_NE(std::string::npos, err.find("] to the default output\n")) << err;
}

// Polls condition for at most 30 seconds.
template <typename Condition>
bool WaitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(SetLogSinkTest, ReturnsOnlyWhenNoThreadIsInTheOldSink) {
    RecordingSink first;
    RecordingSink second;
    logging::LogSink* const previous = logging::SetLogSink(&first);
    std::atomic<bool> stop(false);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&stop] {
            while (!stop.load()) {
                LOG(INFO) << "busy";
            }
        });
    }
    EXPECT_TRUE(WaitUntil([&first] { return first.count() >= 100; }));
    EXPECT_EQ(&first, logging::SetLogSink(&second));
    const size_t frozen = first.count();
    EXPECT_TRUE(WaitUntil([&second] { return second.count() >= 100; }));
    EXPECT_EQ(frozen, first.count());
    stop.store(true);
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(&second, logging::SetLogSink(previous));
}

TEST(FatalTest, CrashOnFatalLogAbortsAfterWriting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            logging::FLAGS_crash_on_fatal_log = true;
            LOG(FATAL) << "fatal words";
        },
        "fatal words");
}

std::string* asserted = nullptr;
void RecordAssert(const std::string& message) {
    *asserted = message;
}

TEST_F(LoggingTest, AssertHandlerDecidesInsteadOfAborting) {
    gflags::FlagSaver saver;
    std::string message;
    asserted = &message;
    logging::FLAGS_crash_on_fatal_log = true;
    logging::SetLogAssertHandler(&RecordAssert);
    LOG(FATAL) << "handled";
    logging::SetLogAssertHandler(nullptr);
    EXPECT_EQ("handled", message);
    EXPECT_EQ(1u, _sink.count());
}

// Thread services that count how logging uses them, over plain pthread keys. key_creations counts
// over the whole process: a key, once made for these services, serves every later test run.
std::atomic<int> key_creations(0);
std::atomic<int> lookups(0);

int CountingKeyCreate(uint64_t* key, void (*destructor)(void*)) {
    ++key_creations;
    pthread_key_t pthread_key;
    const int rc = pthread_key_create(&pthread_key, destructor);
    *key = pthread_key;
    return rc;
}
void* CountingGetspecific(uint64_t key) {
    ++lookups;
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}
int CountingSetspecific(uint64_t key, void* value) {
    return pthread_setspecific(static_cast<pthread_key_t>(key), value);
}

TEST_F(LoggingTest, StreamsFollowTheInstalledThreadServices) {
    const base::ZthreadServices* const plain = base::GetZthreadServices();
    static const base::ZthreadServices counting = {CountingKeyCreate, CountingGetspecific,
                                                   CountingSetspecific, plain->usleep,
                                                   plain->connect};
    lookups = 0;
    LOG(INFO) << "pending" << logging::noflush;
    base::SetZthreadServices(&counting);
    LOG(INFO) << "one";
    LOG(INFO) << "two";
    EXPECT_EQ(1, key_creations.load());
    EXPECT_EQ(2, lookups.load());
    base::SetZthreadServices(nullptr);
    EXPECT_EQ(plain, base::GetZthreadServices());
    // Back on the first services, the thread finds its first table again.
    LOG(INFO) << " three";
    base::SetZthreadServices(&counting);
    LOG(INFO) << "four";
    base::SetZthreadServices(nullptr);
    EXPECT_EQ(1, key_creations.load());
    EXPECT_EQ(3, lookups.load());
    const std::vector<Record> messages = Messages();
    ASSERT_EQ(4u, messages.size());
    EXPECT_EQ("one", messages[0].content);
    EXPECT_EQ("two", messages[1].content);
    EXPECT_EQ("pending three", messages[2].content);
    EXPECT_EQ("four", messages[3].content);
}

}  // namespace
