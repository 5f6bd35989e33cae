// Server nodes, the entry grammar of the list and file sources, and the file source's watch.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zelno-rpc/naming_revisor.h"
#include "zelno-rpc/naming_service.h"
#include "zelno-rpc/policy/file_naming_service.h"
#include "zelno-rpc/policy/list_naming_service.h"
#include "zthread/zthread.h"

DECLARE_string(list_naming_splitter);

namespace zelno {
namespace rpc {
namespace {

ServerNode Node(const char* address, const std::string& tag = std::string()) {
    base::EndPoint point;
    EXPECT_EQ(0, base::str2endpoint(address, &point)) << address;
    return ServerNode(point, tag);
}

std::string Text(const std::vector<ServerNode>& servers) {
    std::string text;
    for (const ServerNode& node : servers) {
        if (!text.empty()) {
            text += ' ';
        }
        text += base::endpoint2str(node.addr).c_str();
        if (!node.tag.empty()) {
            text += "[" + node.tag + "]";
        }
    }
    return text;
}

TEST(ServerNodeTest, TagDecidesOnlyOnEqualAddress) {
    const ServerNode plain = Node("10.0.0.1:80");
    const ServerNode weighted = Node("10.0.0.1:80", "w=2");
    EXPECT_NE(plain, weighted);
    EXPECT_TRUE(plain < weighted);
    EXPECT_FALSE(weighted < plain);

    // The stored word decides before the port; on little-endian the last octet weighs most.
    EXPECT_TRUE(Node("10.0.0.1:90") < Node("10.0.0.2:80"));
    EXPECT_TRUE(Node("10.0.0.2:80") < Node("9.0.0.3:80"));

    ServerNode other = plain;
    other.offset = 7;
    other.use_rdma = true;
    EXPECT_EQ(plain, other);
    EXPECT_FALSE(plain < other);
    EXPECT_FALSE(other < plain);

    EXPECT_TRUE(Node("10.0.0.1:80", "ab") < Node("10.0.0.1:80", "abc"));
    EXPECT_TRUE(Node("10.0.0.1:80", "ab\x01") < Node("10.0.0.1:80", "ab\xff"));
}

TEST(ServerNodeTest, DescribeWritesClassName) {
    policy::FileNamingService file;
    std::ostringstream os;
    file.Describe(os, DescribeOptions());
    EXPECT_EQ("file", os.str());
}

TEST(SplitIntoServerAndTagTest, EntryGrammar) {
    struct Case {
        const char* entry;
        bool is_entry;
        const char* server;
        const char* tag;
    };
    const Case cases[] = {
        {"1.1.1.1:80", true, "1.1.1.1:80", ""},
        {"  1.1.1.1:80 gold medal", true, "1.1.1.1:80", "gold medal"},
        {"1.1.1.1:80 gold   # main", true, "1.1.1.1:80", "gold"},
        {"1.1.1.1:80   # main", true, "1.1.1.1:80", ""},
        {"1.1.1.1:80#main", true, "1.1.1.1:80#main", ""},
        {"1.1.1.1:80 gold\r", true, "1.1.1.1:80", "gold"},
        {"1.1.1.1:80 \r", true, "1.1.1.1:80", ""},
        {"   # all comment", false, "", ""},
        {"", false, "", ""},
        {" \t ", false, "", ""},
    };
    for (const Case& c : cases) {
        base::StringPiece server;
        base::StringPiece tag;
        EXPECT_EQ(c.is_entry, policy::SplitIntoServerAndTag(c.entry, &server, &tag)) << c.entry;
        EXPECT_EQ(c.server, server.as_string()) << c.entry;
        EXPECT_EQ(c.tag, tag.as_string()) << c.entry;
    }
}

TEST(ListNamingServiceTest, FieldsTagsAndDuplicates) {
    struct Case {
        const char* splitter;
        const char* url_name;
        const char* expected;
    };
    const Case cases[] = {
        {"", "1.1.1.1:80,2.2.2.2:80", "1.1.1.1:80 2.2.2.2:80"},
        {"", ",1.1.1.1:80,,2.2.2.2:80,", "1.1.1.1:80 2.2.2.2:80"},
        {"", "", ""},
        {"", "1.1.1.1:80 gold, 2.2.2.2:80", "1.1.1.1:80[gold] 2.2.2.2:80"},
        {"", "#1.1.1.1:80,2.2.2.2:80", "2.2.2.2:80"},
        {"", "1.1.1.1:80 a,1.1.1.1:80 a,1.1.1.1:80 b", "1.1.1.1:80[a] 1.1.1.1:80[b]"},
        {"", "1.1.1.1,1.1.1.1:65536,3.3.3.3:1", "3.3.3.3:1"},
        {";", "1.1.1.1:80;2.2.2.2:80", "1.1.1.1:80 2.2.2.2:80"},
        {";", "1.1.1.1:80 a,b;2.2.2.2:80", "1.1.1.1:80[a,b] 2.2.2.2:80"},
        {";;", "1.1.1.1:80;2.2.2.2:80", "1.1.1.1:80 2.2.2.2:80"},
        {"", "localhost:8000", "127.0.0.1:8000"},
    };
    policy::ListNamingService list;
    for (const Case& c : cases) {
        FLAGS_list_naming_splitter = c.splitter;
        std::vector<ServerNode> servers;
        EXPECT_EQ(0, list.GetServers(c.url_name, &servers));
        EXPECT_EQ(c.expected, Text(servers)) << c.url_name;
    }
    FLAGS_list_naming_splitter = "";
    std::vector<ServerNode> servers(1);
    EXPECT_EQ(-1, list.GetServers(nullptr, &servers));
    EXPECT_TRUE(servers.empty());
}

// A sink recording every list it is given.
class RecordingActions : public NamingServiceActions {
public:
    void AddServers(const std::vector<ServerNode>&) override { abort(); }
    void RemoveServers(const std::vector<ServerNode>&) override { abort(); }
    void ResetServers(const std::vector<ServerNode>& servers) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _lists.push_back(Text(servers));
    }
    std::vector<std::string> lists() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _lists;
    }
    // Waits, bounded, for a list equal to `text` after the first `after` lists.
    bool WaitForList(const std::string& text, size_t after, int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> seen = lists();
            if (seen.size() > after && seen.back() == text) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _lists;
};

TEST(ListNamingServiceTest, RunResetsOnceAndReturnsQuickly) {
    policy::ListNamingService list;
    EXPECT_TRUE(list.RunNamingServiceReturnsQuickly());
    RecordingActions actions;
    EXPECT_EQ(0, list.RunNamingService("1.1.1.1:80", &actions));
    EXPECT_EQ(0, list.RunNamingService(nullptr, &actions));
    EXPECT_EQ((std::vector<std::string>{"1.1.1.1:80", ""}), actions.lists());
}

class FileNamingServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/file_ns_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
        _path = _dir + "/servers";
    }
    void TearDown() override {
        StopRun();
        ASSERT_EQ(0, system(("rm -rf " + _dir).c_str()));
    }
    void Write(const std::string& path, const std::string& content) {
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, file);
        fwrite(content.data(), 1, content.size(), file);
        fclose(file);
    }
    std::string Shell(const std::string& command) {
        return "cd " + _dir + " && " + command;
    }
    static void* Run(void* arg) {
        FileNamingServiceTest* test = static_cast<FileNamingServiceTest*>(arg);
        test->_run_result = test->_source.RunNamingService(test->_path.c_str(), &test->_actions);
        return nullptr;
    }
    void StartRun() { ASSERT_EQ(0, zthread_start_background(&_tid, nullptr, Run, this)); }
    void StopRun() {
        if (_tid != 0) {
            zthread_stop(_tid);
            zthread_join(_tid, nullptr);
            _tid = 0;
        }
    }

    std::string _dir;
    std::string _path;
    policy::FileNamingService _source;
    RecordingActions _actions;
    zthread_t _tid = 0;
    std::atomic<int> _run_result{12345};
};

TEST_F(FileNamingServiceTest, LinesLikeListFieldsWithCrlfAndComments) {
    Write(_path,
          "# servers\r\n1.1.1.1:80 gold medal\r\n2.2.2.2:80 gold   # main\r\n"
          "1.1.1.1:80 gold medal\n1.1.1.1:80#main\n\n3.3.3.3:80");
    std::vector<ServerNode> servers;
    EXPECT_EQ(0, _source.GetServers(_path.c_str(), &servers));
    EXPECT_EQ("1.1.1.1:80[gold medal] 2.2.2.2:80[gold] 3.3.3.3:80", Text(servers));
    EXPECT_EQ(ENOENT, _source.GetServers((_dir + "/missing").c_str(), &servers));
    EXPECT_TRUE(servers.empty());
}

TEST_F(FileNamingServiceTest, MissingFileEndsRunWithoutReset) {
    StartRun();
    StopRun();
    EXPECT_EQ(ENOENT, _run_result.load());
    EXPECT_TRUE(_actions.lists().empty());
}

TEST_F(FileNamingServiceTest, EditsReachTheSinkAndStopEndsTheRun) {
    Write(_path, "1.1.1.1:80\n");
    StartRun();
    ASSERT_TRUE(_actions.WaitForList("1.1.1.1:80", 0, 2000));
    // Modification times can share one tick with the first write: let it pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    size_t seen = _actions.lists().size();
    ASSERT_EQ(0, system(Shell("sed -i 's/1.1.1.1/2.2.2.2/' servers").c_str()));
    EXPECT_TRUE(_actions.WaitForList("2.2.2.2:80", seen, 2000));

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = _actions.lists().size();
    Write(_dir + "/next", "3.3.3.3:80 t\n");
    ASSERT_EQ(0, system(Shell("mv next servers").c_str()));
    EXPECT_TRUE(_actions.WaitForList("3.3.3.3:80[t]", seen, 2000));

    // A deleted file keeps the last list; its return is read again.
    seen = _actions.lists().size();
    ASSERT_EQ(0, unlink(_path.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(seen, _actions.lists().size());
    Write(_path, "4.4.4.4:80\n");
    EXPECT_TRUE(_actions.WaitForList("4.4.4.4:80", seen, 2000));

    StopRun();
    EXPECT_EQ(0, _run_result.load());
}

class NoopRevisor : public NamingRevisor {
public:
    NamingRevisor* New() const override { return new NoopRevisor; }
    int Init(const std::string&, const std::string&) override { return 0; }
};

TEST(NamingRevisorTest, RegistryIgnoresCaseAndTwoArgumentFormForwards) {
    static const NoopRevisor prototype;
    ASSERT_EQ(0, NamingRevisorExtension()->Register("noop_for_test", &prototype));
    EXPECT_EQ(-1, NamingRevisorExtension()->Register("NOOP_FOR_TEST", &prototype));
    EXPECT_EQ(&prototype, NamingRevisorExtension()->Find("Noop_For_Test"));
    NoopRevisor revisor;
    std::vector<ServerNode> servers{Node("1.1.1.1:80")};
    EXPECT_EQ(0, revisor.Revise(&servers, true));
    EXPECT_EQ(0, revisor.Revise(&servers, false));
    EXPECT_EQ(1u, servers.size());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
