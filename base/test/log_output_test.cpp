// The built-in prefix and the default outputs: standard error, the plain log file, RawLog and
// StringSink.

#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/logging.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Sends the default output into a fresh file for the length of a test.
class DefaultOutputTest : public testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/log_output_test.XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        _path = path;
        logging::LoggingSettings settings;
        settings.logging_dest = logging::LOG_TO_FILE;
        settings.log_file = _path.c_str();
        settings.delete_old = logging::DELETE_OLD_LOG_FILE;
        ASSERT_TRUE(logging::BaseInitLoggingImpl(settings));
    }
    void TearDown() override {
        logging::CloseLogFile();
        ASSERT_TRUE(logging::BaseInitLoggingImpl(logging::LoggingSettings()));
        unlink(_path.c_str());
    }

    std::string FileText() { return ReadFile(_path); }

    gflags::FlagSaver _saver;
    std::string _path;
};

TEST_F(DefaultOutputTest, LineFormat) {
    const int line = __LINE__ + 1;
    LOG(INFO) << "text";
    const std::string text = FileText();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        text, match,
        std::regex("I(\\d\\d)(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d)\\.\\d{6} ( {0,4}\\d+) "
                   "(.+):(\\d+)\\] text\\n")))
        << text;
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(local.tm_mon + 1, std::stoi(match[1]));
    EXPECT_LE(std::stoi(match[4]), 59);
    EXPECT_GE(match[6].length(), 5u);
    EXPECT_EQ(static_cast<long>(syscall(SYS_gettid)), std::stol(match[6]));
    EXPECT_EQ(__FILE__, match[7].str());
    EXPECT_EQ(line, std::stoi(match[8]));
}

TEST_F(DefaultOutputTest, OptionalPrefixFields) {
    logging::FLAGS_log_year = true;
    logging::FLAGS_log_process_id = true;
    logging::FLAGS_log_hostname = true;
    LOG(NOTICE) << "text";
    const std::string text = FileText();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        text, match,
        std::regex("N(\\d{4})\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} ( {0,4}\\d+) ( {0,4}\\d+) "
                   "(\\S*) .+:\\d+\\] text\\n")))
        << text;
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(local.tm_year + 1900, std::stoi(match[1]));
    EXPECT_EQ(getpid(), std::stoi(match[2]));
    EXPECT_EQ(static_cast<long>(syscall(SYS_gettid)), std::stol(match[3]));
    char hostname[256] = {'\0'};
    gethostname(hostname, sizeof(hostname) - 1);
    EXPECT_EQ(0u, std::string(hostname).find(match[4].str())) << hostname;
}

TEST_F(DefaultOutputTest, SeverityMarks) {
    logging::FLAGS_verbose = 3;
    VLOG(3) << "verbose";
    LOG(WARNING) << "warning";
    logging::FLAGS_verbose = 0;
    const std::string text = FileText();
    EXPECT_TRUE(std::regex_match(text, std::regex("V3 \\d{4} [^\\n]*\\] verbose\\n"
                                                  "W\\d{4} [^\\n]*\\] warning\\n")))
        << text;
    std::ostringstream prefix;
    logging::print_log_prefix(prefix, 9, "f.cpp", 1);
    EXPECT_EQ('U', prefix.str()[0]);
}

TEST_F(DefaultOutputTest, ErrorsAlsoReachStandardError) {
    testing::internal::CaptureStderr();
    LOG(INFO) << "file only";
    LOG(ERROR) << "file and stderr";
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string text = FileText();
    EXPECT_NE(std::string::npos, text.find("] file only\n"));
    EXPECT_NE(std::string::npos, text.find("] file and stderr\n"));
    EXPECT_EQ(std::string::npos, err.find("file only"));
    EXPECT_NE(std::string::npos, err.find("] file and stderr\n")) << err;
}

TEST_F(DefaultOutputTest, ClosedFileReopensForAppending) {
    LOG(INFO) << "first";
    logging::CloseLogFile();
    LOG(INFO) << "second";
    const std::string text = FileText();
    EXPECT_TRUE(std::regex_match(text, std::regex("I[^\\n]*\\] first\\nI[^\\n]*\\] second\\n")))
        << text;
}

TEST(StringSinkTest, CollectsPrefixAndTextWithoutSeparators) {
    logging::StringSink sink;
    logging::LogSink* const previous = logging::SetLogSink(&sink);
    LOG(INFO) << "one";
    LOG(ERROR) << "two";
    logging::SetLogSink(previous);
    EXPECT_TRUE(std::regex_match(
        static_cast<const std::string&>(sink),
        std::regex("I\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} +\\d+ [^ ]+:\\d+\\] one"
                   "E\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} +\\d+ [^ ]+:\\d+\\] two")))
        << static_cast<const std::string&>(sink);
}

TEST(RawLogTest, WritesLinesAboveTheMinimumLevel) {
    gflags::FlagSaver saver;
    struct Case {
        int min_level;
        int level;
        const char* message;
        const char* written;
    };
    const Case cases[] = {
        {0, logging::ZLOG_INFO, "x", "x\n"},
        {0, logging::ZLOG_INFO, "y\n", "y\n"},
        {0, logging::ZLOG_INFO, "", ""},
        {2, logging::ZLOG_INFO, "skipped", ""},
        {2, logging::ZLOG_WARNING, "kept", "kept\n"},
        {0, logging::ZLOG_FATAL, "fatal, not crashing", "fatal, not crashing\n"},
    };
    for (const Case& c : cases) {
        logging::FLAGS_min_log_level = c.min_level;
        testing::internal::CaptureStderr();
        logging::RawLog(c.level, c.message);
        EXPECT_EQ(c.written, testing::internal::GetCapturedStderr()) << c.message;
    }
}

}  // namespace
