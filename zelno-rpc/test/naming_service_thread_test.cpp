// The naming-service thread: one per URL, sorted and de-duplicated lists diffed into watcher
// calls, filters, the first-batch verdict and the removals reported at the end.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/details/naming_service_thread.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/list_naming_service.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/socket_map.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace {

// "scripted://<name>": reports the lists a test queues under <name>, as list-source text, one at
// a time, until the thread stops.
class ScriptedNamingService : public NamingService {
public:
    static void Push(const std::string& name, const std::string& list) {
        std::lock_guard<std::mutex> guard(mutex());
        queues()[name].push_back(list);
    }
    int RunNamingService(const char* service_name, NamingServiceActions* actions) override {
        policy::ListNamingService parser;
        for (;;) {
            std::string next;
            bool has_next = false;
            {
                std::lock_guard<std::mutex> guard(mutex());
                std::deque<std::string>& queue = queues()[service_name];
                if (!queue.empty()) {
                    next = queue.front();
                    queue.pop_front();
                    has_next = true;
                }
            }
            if (has_next) {
                std::vector<ServerNode> servers;
                parser.GetServers(next.c_str(), &servers);
                actions->ResetServers(servers);
            }
            if (zthread_usleep(2000) != 0) {
                return 0;
            }
        }
    }
    NamingService* New() const override { return new ScriptedNamingService; }
    void Destroy() override { delete this; }

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::map<std::string, std::deque<std::string>>& queues() {
        static std::map<std::string, std::deque<std::string>> instance;
        return instance;
    }
};

// Records every call as text: "-<tag>" for a removal, "+<tag>" for an addition.
class RecordingWatcher : public NamingServiceWatcher {
public:
    void OnUpdatedServers(const std::vector<ServerId>& removed,
                          const std::vector<ServerId>& added) override {
        std::lock_guard<std::mutex> guard(_mutex);
        std::string call;
        for (const ServerId& id : removed) {
            call += "-" + id.tag;
        }
        for (const ServerId& id : added) {
            call += "+" + id.tag;
        }
        _calls.push_back(call);
    }
    void OnServiceConfChanged(const std::map<std::string, std::string>&,
                              const std::vector<ServerId>& servers) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _calls.push_back("conf:" + std::to_string(servers.size()));
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _calls;
    }
    bool WaitForCalls(size_t count) {
        for (int i = 0; i < 2000 && calls().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return calls().size() >= count;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _calls;
};

class TagFilter : public NamingServiceFilter {
public:
    explicit TagFilter(const std::string& tag) : _tag(tag) {}
    bool Accept(const ServerNode& server) const override { return server.tag == _tag; }

private:
    std::string _tag;
};

class NamingServiceThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GlobalInitializeOrDie();
        static ScriptedNamingService prototype;
        NamingServiceExtension()->Register("scripted", &prototype);
    }
};

TEST_F(NamingServiceThreadTest, OneThreadPerUrlWhateverTheSchemeCase) {
    boost::intrusive_ptr<NamingServiceThread> first;
    boost::intrusive_ptr<NamingServiceThread> second;
    boost::intrusive_ptr<NamingServiceThread> third;
    ASSERT_EQ(0, GetNamingServiceThread(&first, "list://127.0.0.1:1", nullptr));
    ASSERT_EQ(0, GetNamingServiceThread(&second, "list://127.0.0.1:1", nullptr));
    ASSERT_EQ(0, GetNamingServiceThread(&third, "LIST://127.0.0.1:1", nullptr));
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first.get(), third.get());
    EXPECT_EQ("127.0.0.1:1", first->GetServiceName());
    std::ostringstream os;
    os << *first;
    EXPECT_EQ("list://127.0.0.1:1", os.str());
}

TEST_F(NamingServiceThreadTest, BadUrlsAreRefused) {
    boost::intrusive_ptr<NamingServiceThread> thread;
    const std::string protocol31(31, 'x');
    const std::string protocol32_url = std::string(32, 'x') + "://a";
    const std::string bad[] = {"list:/1.1.1.1:80", "list", "nosuch://a", "://a", protocol31,
                               protocol32_url};
    for (const std::string& url : bad) {
        EXPECT_EQ(-1, GetNamingServiceThread(&thread, url.c_str(), nullptr)) << url;
    }
    EXPECT_EQ(-1, GetNamingServiceThread(&thread, nullptr, nullptr));
    // 31 characters parse; the scheme is simply unknown.
    EXPECT_EQ(-1, GetNamingServiceThread(&thread, (protocol31 + "://a").c_str(), nullptr));
    EXPECT_EQ(nullptr, thread.get());
}

TEST_F(NamingServiceThreadTest, EmptyFirstListFailsUnlessAccepted) {
    boost::intrusive_ptr<NamingServiceThread> thread;
    EXPECT_EQ(-1, GetNamingServiceThread(&thread, "list://", nullptr));
    GetNamingServiceThreadOptions options;
    options.succeed_without_server = true;
    ASSERT_EQ(0, GetNamingServiceThread(&thread, "list://", &options));
    // A second user gets the first user's verdict, whatever its own options.
    boost::intrusive_ptr<NamingServiceThread> second;
    EXPECT_EQ(0, GetNamingServiceThread(&second, "list://", nullptr));
}

TEST_F(NamingServiceThreadTest, ListsAreDiffedIntoWatcherCalls) {
    ScriptedNamingService::Push("diff", "127.0.0.1:2 a,127.0.0.1:3 b,127.0.0.1:4 c");
    boost::intrusive_ptr<NamingServiceThread> thread;
    ASSERT_EQ(0, GetNamingServiceThread(&thread, "scripted://diff", nullptr));
    RecordingWatcher all;
    RecordingWatcher only_b;
    TagFilter filter_b("b");
    ASSERT_EQ(0, thread->AddWatcher(&all));
    ASSERT_EQ(0, thread->AddWatcher(&only_b, &filter_b));
    EXPECT_EQ(-1, thread->AddWatcher(&all));
    EXPECT_EQ(-1, thread->AddWatcher(nullptr));
    ASSERT_EQ(2u, all.calls().size());
    std::string added = all.calls()[0];
    // Three additions, in the order of the connection ids.
    std::sort(added.begin(), added.end());
    EXPECT_EQ("+++abc", added);
    EXPECT_EQ("conf:3", all.calls()[1]);
    EXPECT_EQ((std::vector<std::string>{"+b", "conf:1"}), only_b.calls());

    // A tag change is one removal and one addition; a duplicate is dropped.
    ScriptedNamingService::Push("diff", "127.0.0.1:2 a,127.0.0.1:3 b2,127.0.0.1:4 c,127.0.0.1:4 c");
    ASSERT_TRUE(all.WaitForCalls(3));
    EXPECT_EQ("-b+b2", all.calls()[2]);
    ASSERT_TRUE(only_b.WaitForCalls(3));
    EXPECT_EQ("-", only_b.calls()[2].substr(0, 1));

    // The same list again: every watcher is called with two empty lists.
    ScriptedNamingService::Push("diff", "127.0.0.1:4 c,127.0.0.1:3 b2,127.0.0.1:2 a");
    ASSERT_TRUE(all.WaitForCalls(4));
    EXPECT_EQ("", all.calls()[3]);

    EXPECT_EQ(0, thread->RemoveWatcher(&only_b));
    EXPECT_EQ(-1, thread->RemoveWatcher(&only_b));
    // The end of the thread reports every server removed to the watchers left.
    thread.reset();
    ASSERT_EQ(5u, all.calls().size());
    std::string removed = all.calls()[4];
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ("---2abc", removed);
}

TEST_F(NamingServiceThreadTest, ConnectionsAreSharedAndGivenBack) {
    boost::intrusive_ptr<NamingServiceThread> a;
    boost::intrusive_ptr<NamingServiceThread> b;
    ASSERT_EQ(0, GetNamingServiceThread(&a, "list://127.0.0.1:5 x", nullptr));
    ASSERT_EQ(0, GetNamingServiceThread(&b, "list://127.0.0.1:5 y", nullptr));
    EXPECT_NE(a.get(), b.get());
    RecordingWatcher wa;
    RecordingWatcher wb;
    ASSERT_EQ(0, a->AddWatcher(&wa));
    ASSERT_EQ(0, b->AddWatcher(&wb));
    SocketId id = 0;
    base::EndPoint point;
    ASSERT_EQ(0, base::str2endpoint("127.0.0.1:5", &point));
    ASSERT_EQ(0, SocketMapFind(SocketMapKey(point, false, ChannelSSLOptions(), nullptr), &id));
    a.reset();
    EXPECT_EQ(0, SocketMapFind(SocketMapKey(point, false, ChannelSSLOptions(), nullptr), &id));
    b.reset();
    EXPECT_NE(0, SocketMapFind(SocketMapKey(point, false, ChannelSSLOptions(), nullptr), &id));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
