#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/strings/string_number_conversions.h"
#include "zelno-rpc/rpc_dump.h"
#include "zelno-rpc/rpc_dump_meta.h"
#include "zelno-rpc/test/server_test_support.h"

namespace zelno {
namespace rpc {
namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out.empty() ? "-" : out;
}

// The line the Python reader prints for a request.
std::string Line(const SampledRequest& s) {
    std::ostringstream os;
    os << s.meta.service_name() << ' ' << s.meta.method_name() << ' '
       << static_cast<int>(s.meta.protocol_type()) << ' ' << s.meta.attachment_size() << ' '
       << s.meta.log_id() << ' ' << Hex(s.meta.authentication_data()) << ' '
       << Hex(s.request.to_string()) << '\n';
    return os.str();
}

class RpcDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/r4_dump_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(command.c_str()));
    }

    static SampledRequest* Sample(int i) {
        SampledRequest* s = new SampledRequest;
        s->set_service_name("r4test.EchoService");
        s->set_method_name("Echo");
        s->set_protocol_type(PROTOCOL_ZELNO_STD);
        s->set_log_id(100 + i);
        s->set_authentication_data("secret-token");
        s->set_attachment_size(2);
        s->request.append("body-" + std::to_string(i) + "AT");
        return s;
    }

    std::vector<std::string> Files(const std::string& path) {
        std::vector<std::string> names;
        DIR* d = opendir(path.c_str());
        if (d == nullptr) {
            return names;
        }
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string ReadBack(const std::string& path) {
        std::string lines;
        SampleIterator it(path);
        while (SampledRequest* s = it.Next()) {
            lines += Line(*s);
            s->destroy();
        }
        return lines;
    }

    std::string dir;
};

// Drives the dump context as the collector's dump thread does.
void DumpAll(const std::vector<SampledRequest*>& samples, size_t round) {
    for (SampledRequest* s : samples) {
        s->dump_and_destroy(round);
    }
}

TEST_F(RpcDumpTest, WrittenFilesReadBackTheSameInCppAndPython) {
    const std::string app_dir = dir + "/dumps/" + zvar::read_command_name();
    // A file of an earlier run is removed; another file is left alone.
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "/dumps' && mkdir -m 700 '" + app_dir + "' && touch '" + app_dir +
                         "/requests.20000101_000000_000001' '" + app_dir + "/keep.me'")
                            .c_str()));
    FLAGS_rpc_dump_dir = dir + "/dumps/<app>";
    FLAGS_rpc_dump_max_requests_in_one_file = 2;
    FLAGS_rpc_dump_max_files = 32;
    std::vector<SampledRequest*> samples;
    for (int i = 0; i < 3; ++i) {
        samples.push_back(Sample(i));
    }
    std::string expected;
    for (SampledRequest* s : samples) {
        SampledRequest copy;
        copy.meta = s->meta;
        copy.meta.set_authentication_data(REDACTED_AUTHENTICATION_DATA);
        copy.request = s->request;
        expected += Line(copy);
    }
    DumpAll(samples, 1);
    FlushRpcDumps();

    std::vector<std::string> files = Files(app_dir);
    ASSERT_EQ(3u, files.size());  // two dump files and keep.me
    EXPECT_EQ("keep.me", files[0]);
    struct stat st;
    ASSERT_EQ(0, stat(app_dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((app_dir + "/" + files[1]).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    ASSERT_EQ(0, unlink((app_dir + "/keep.me").c_str()));
    const std::string cpp_lines = ReadBack(app_dir);
    EXPECT_EQ(expected, cpp_lines);
    EXPECT_EQ(std::string::npos, cpp_lines.find(Hex("secret-token")));

    const std::string python_dir = dir + "/py";
    ASSERT_EQ(0, mkdir(python_dir.c_str(), 0700));
    const std::string protoc = std::string(TOVRA_PROTOC) + " --python_out=" + python_dir +
                               " -I" + TOVRA_PROTO_SOURCE_DIR +
                               " zelno/rpc/rpc_dump.proto zelno/rpc/options.proto";
    ASSERT_EQ(0, system(protoc.c_str()));
    FILE* pipe = popen((std::string(TOVRA_PYTHON3) + " " + TOVRA_RPC_DUMP_READER + " " +
                        python_dir + " " + app_dir)
                           .c_str(),
                       "r");
    ASSERT_NE(nullptr, pipe);
    std::string python_lines;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        python_lines.append(buf, n);
    }
    EXPECT_EQ(0, pclose(pipe));
    EXPECT_EQ(expected, python_lines);
}

TEST_F(RpcDumpTest, OldestFileGoesBeyondTheLimit) {
    FLAGS_rpc_dump_dir = dir;
    FLAGS_rpc_dump_max_requests_in_one_file = 1;
    FLAGS_rpc_dump_max_files = 1;
    DumpAll({Sample(0)}, 2);
    const std::vector<std::string> first = Files(dir);
    ASSERT_EQ(1u, first.size());
    DumpAll({Sample(1)}, 2);
    const std::vector<std::string> second = Files(dir);
    ASSERT_EQ(1u, second.size());
    EXPECT_NE(first[0], second[0]);
    SampleIterator it(dir);
    SampledRequest* s = it.Next();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(101u, s->meta.log_id());
    s->destroy();
    EXPECT_EQ(nullptr, it.Next());
}

TEST_F(RpcDumpTest, ReaderSkipsBrokenRecordsAndGoesOnWithTheNextFile) {
    base::IOBuf first;
    SampledRequest* a = Sample(0);
    SampledRequest* b = Sample(1);
    ASSERT_TRUE(SerializeSampledRequest(&first, *a));
    base::IOBuf second_record;
    ASSERT_TRUE(SerializeSampledRequest(&second_record, *b));
    const std::string whole = second_record.to_string();
    {
        std::ofstream f(dir + "/requests.1");
        f << first.to_string() << whole.substr(0, whole.size() - 3);  // cut short
    }
    {
        std::string bad = whole;
        bad[11] = static_cast<char>(0x7f);  // meta size above body size
        std::ofstream f(dir + "/requests.2");
        f << bad;
    }
    {
        std::ofstream f(dir + "/requests.3");
        f << "payload only";
    }
    {
        std::ofstream f(dir + "/requests.4");
        f << whole;
    }
    r4test::LogCapture log;
    SampleIterator it(dir);
    std::vector<uint64_t> log_ids;
    while (SampledRequest* s = it.Next()) {
        log_ids.push_back(s->meta.log_id());
        s->destroy();
    }
    EXPECT_EQ((std::vector<uint64_t>{100, 101}), log_ids);
    EXPECT_TRUE(log.Contains("is bigger than body_size="));
    EXPECT_TRUE(log.Contains("Unmatched magic string"));
    a->destroy();
    b->destroy();
}


TEST_F(RpcDumpTest, ALoneSampleIsWrittenByTheTimer) {
    FLAGS_rpc_dump_dir = dir;
    FLAGS_rpc_dump_max_requests_in_one_file = 1000;
    DumpAll({Sample(7)}, 3);
    std::vector<uint64_t> log_ids;
    for (int i = 0; i < 60 && log_ids.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SampleIterator it(dir);
        while (SampledRequest* s = it.Next()) {
            log_ids.push_back(s->meta.log_id());
            s->destroy();
        }
    }
    EXPECT_EQ((std::vector<uint64_t>{107}), log_ids);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
