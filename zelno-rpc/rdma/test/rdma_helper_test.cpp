// The process-wide RDMA set-up against the emulated verbs library. The set-up runs once per
// process and redirects every IOBuf block, so each case runs it in a child process (death-test
// style) and checks the child's exit status and log.

#include "zelno-rpc/rdma/rdma_helper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/rdma/block_pool.h"
#include "zelno-rpc/rdma/qp_pool.h"
#include "zelno-rpc/rdma/rdma_iobuf.h"
#include "zelno-rpc/socket.h"

DECLARE_string(rdma_verbs_library);
DECLARE_string(rdma_device);
DECLARE_int32(rdma_gid_index);
DECLARE_int32(rdma_max_sge);
DECLARE_int32(rdma_memory_pool_initial_size_mb);
DECLARE_int32(rdma_memory_pool_increase_size_mb);
DECLARE_int32(rdma_memory_pool_buckets);
DECLARE_int32(rdma_prepared_qp_cnt);
DECLARE_int32(rdma_prepared_qp_size);
DECLARE_string(rdma_recv_block_type);

namespace zelno {
namespace rpc {
namespace rdma {
namespace {

struct SetUpCase {
    const char* devices;
    const char* gids;
    const char* faults;
    const char* device_flag;
    int gid_index;
    int max_sge_flag;
};

// Prepares the child: the emulated library, a small pool and the case's environment and flags.
void Configure(const SetUpCase& c) {
    FLAGS_rdma_verbs_library = TOVRA_FAKE_VERBS_LIBRARY;
    FLAGS_rdma_memory_pool_initial_size_mb = 32;
    FLAGS_rdma_memory_pool_increase_size_mb = 32;
    FLAGS_rdma_prepared_qp_cnt = 8;
    setenv("TOVRA_FAKE_VERBS_DEVICES", c.devices, 1);
    setenv("TOVRA_FAKE_VERBS_GIDS", c.gids, 1);
    setenv("TOVRA_FAKE_VERBS_FAIL", c.faults, 1);
    FLAGS_rdma_device = c.device_flag;
    FLAGS_rdma_gid_index = c.gid_index;
    FLAGS_rdma_max_sge = c.max_sge_flag;
}

// A check inside the child: a failure leaves with status 2 and says why.
void Require(bool condition, const std::string& what) {
    if (!condition) {
        fprintf(stderr, "child check failed: %s\n", what.c_str());
        fflush(stderr);
        _exit(2);
    }
}

template <typename T>
T ControlOf(const char* name) {
    void* handle = dlopen(TOVRA_FAKE_VERBS_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    return handle != nullptr ? reinterpret_cast<T>(dlsym(handle, name)) : nullptr;
}

// Polls `condition` for up to two seconds.
template <typename F>
bool Eventually(F condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class RdmaSetUpTest : public ::testing::Test {
protected:
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST(RdmaProtocolsTest, OnlyTheNativeAndZheadProtocolsRunOverRdma) {
    struct Case {
        const char* name;
        bool is_supported;
    } cases[] = {{"zelno_std", true}, {"zhead", true},  {"zhead_ext", true},
                 {"redis", false},    {"http", false},  {"", false}};
    for (const Case& c : cases) EXPECT_EQ(SupportedByRdma(c.name), c.is_supported) << c.name;
}

TEST(RdmaBeforeSetUpTest, NothingIsAvailableOrRegistered) {
    EXPECT_FALSE(IsRdmaAvailable());
    EXPECT_EQ(GetRdmaCompVector(), 0);
    char buf[64];
    errno = 0;
    EXPECT_EQ(RegisterMemoryForRdma(buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EINVAL);
    DeregisterMemoryForRdma(buf);
    EXPECT_EQ(GetLKey(buf), 0u);
}

TEST_F(RdmaSetUpTest, MissingVerbsLibraryEndsTheProcess) {
    EXPECT_EXIT(
        {
            FLAGS_rdma_verbs_library = "/nonexistent/libibverbs.so";
            GlobalRdmaInitializeOrDie();
        },
        ::testing::ExitedWithCode(1),
        "Fail to load /nonexistent/libibverbs.so due to .*Fail to load rdma dynamic lib");
}

TEST_F(RdmaSetUpTest, FailuresEndTheProcessWithTheirCause) {
    struct Case {
        SetUpCase set_up;
        const char* message;
    } cases[] = {
        {{"", "11", "", "", -1, 0}, "Fail to find rdma device"},
        {{"d0:down,d1:down", "11", "", "", -1, 0}, "Fail to find available RDMA device"},
        {{"d0:down", "11", "", "d0", -1, 0}, "Fail to find available RDMA device d0"},
        {{"d0:queryfail,d1:active", "11", "", "d0", -1, 0}, "Fail to query port 1 on d0"},
        {{"d0:active", "101", "", "", 1, 0}, "Fail to find available RDMA GID"},
        {{"d0:active", "00", "", "", -1, 0}, "Fail to find available RDMA GID"},
        {{"d0:active", "11", "fork_init", "", -1, 0}, "Fail to ibv_fork_init"},
        {{"d0:active", "11", "alloc_pd", "", -1, 0}, "Fail to allocate protection domain"},
        {{"d0:active", "11", "query_device", "", -1, 0}, "Fail to get the device information"},
        {{"d0:active", "11", "reg_mr", "", -1, 0},
         "Fail to register memory.*Fail to initialize RDMA memory pool"},
        {{"d0:active", "11", "create_qp", "", -1, 0},
         "Fail to create QP.*rdma_recv_block_type incorrect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(
            {
                Configure(c.set_up);
                GlobalRdmaInitializeOrDie();
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(RdmaSetUpTest, ChoosesDeviceGidAndSge) {
    struct Case {
        SetUpCase set_up;
        const char* device;
        int gid_index;
        int max_sge;
        const char* log;
    } cases[] = {
        {{"d0:active,d1:active", "11", "", "", -1, 0}, "d0", 1, 30,
         "more than one available RDMA device. Only the first one \\(d0\\) will be used"},
        {{"d0:down,d1:queryfail,d2:active", "1101", "", "", -1, 4}, "d2", 3, 4,
         "RDMA device: d2"},
        {{"d0:active,d1:active", "1110", "", "d1", 0, 64}, "d1", 0, 30, "RDMA GID Index: 0"},
        {{"d0:active", "1110", "", "", -1, 0}, "d0", 2, 30, "RDMA LID: 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EXIT(
            {
                Configure(c.set_up);
                GlobalRdmaInitializeOrDie();
                Require(IsRdmaAvailable(), "available");
                Require(std::string(GetRdmaContext()->device->name) == c.device, "device");
                Require(GetRdmaGidIndex() == c.gid_index, "gid index");
                Require(GetRdmaGid().global.interface_id == 0x1000u + c.gid_index, "gid");
                Require(GetRdmaMaxSge() == c.max_sge, "max sge");
                Require(GetRdmaPortNum() == 1 && GetRdmaLid() == 7, "port and lid");
                Require(GetRdmaPd() != nullptr, "pd");
                int first = GetRdmaCompVector();
                Require(GetRdmaCompVector() == (first + 1) % 4, "completion vectors rotate");
                _exit(0);
            },
            ::testing::ExitedWithCode(0), c.log);
    }
}

TEST_F(RdmaSetUpTest, BuffersAreRegisteredAndKeyed) {
    EXPECT_EXIT(
        {
            Configure({"d0:active", "11", "", "", -1, 0});
            // A block made before the set-up goes back to the heap afterwards.
            base::IOBuf* before = new base::IOBuf;
            before->append(std::string(5000, 'b'));
            GlobalRdmaInitializeOrDie();
            delete before;

            // A thread's cached block may predate the set-up: build on a fresh thread.
            std::thread([] {
                base::IOBuf buf;
                buf.append(std::string(20000, 'x'));
                Require(buf.backing_block_num() > 1, "several blocks");
                for (size_t i = 0; i < buf.backing_block_num(); ++i) {
                    Require(GetLKey(buf.backing_block(i).data()) != 0, "block from the pool");
                }
            }).join();

            auto live_mrs = ControlOf<int (*)()>("tovra_fake_verbs_live_mrs");
            Require(live_mrs != nullptr, "control");
            int pool_mrs = live_mrs();
            std::vector<char> user(4096);
            Require(GetLKey(user.data()) == 0, "unregistered");
            Require(RegisterMemoryForRdma(user.data(), user.size()) == 0, "register");
            Require(GetLKey(user.data()) != 0, "registered start");
            Require(GetLKey(user.data() + 1) == 0, "inside, not at the start");
            Require(live_mrs() == pool_mrs + 1, "one more region");
            DeregisterMemoryForRdma(user.data());
            DeregisterMemoryForRdma(user.data() + 8);  // unknown: ignored
            Require(GetLKey(user.data()) == 0, "deregistered");
            Require(live_mrs() == pool_mrs, "region released");

            ControlOf<void (*)(const char*, int)>("tovra_fake_verbs_set_fail")("reg_mr", 1);
            Require(RegisterMemoryForRdma(user.data(), user.size()) == -1, "refused");
            Require(GetLKey(user.data()) == 0, "nothing left behind");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RdmaSetUpTest, AsyncEventsAreHandled) {
    EXPECT_EXIT(
        {
            Configure({"d0:active", "11", "", "", -1, 0});
            GlobalRdmaInitializeOrDie();
            auto post = ControlOf<void (*)(int, void*)>("tovra_fake_verbs_post_async_event");
            Require(post != nullptr, "control");

            // A queue-pair error fails the socket named in the queue pair's context.
            int fds[2];
            Require(pipe(fds) == 0, "pipe");
            SocketOptions options;
            options.fd = fds[0];
            SocketId id = 0;
            Require(Socket::Create(options, &id) == 0, "socket");
            post(IBV_EVENT_QP_FATAL, reinterpret_cast<void*>(id));
            Require(Eventually([id] {
                        SocketUniquePtr s;
                        return Socket::Address(id, &s) != 0;
                    }),
                    "socket failed");

            // A device-fatal event switches RDMA off, once.
            post(IBV_EVENT_DEVICE_FATAL, nullptr);
            Require(Eventually([] { return !IsRdmaAvailable(); }), "disabled");
            GlobalDisableRdma();
            close(fds[1]);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "rdma async event: local work queue catastrophic error.*Receive a QP fatal error on "
        ".*RDMA is disabled due to some unrecoverable problem");
}

TEST_F(RdmaSetUpTest, QueuePairsArePreparedPerReceiveBlockType) {
    EXPECT_EXIT(
        {
            Configure({"d0:active", "11", "", "", -1, 0});
            FLAGS_rdma_recv_block_type = "tiny";
            GlobalRdmaInitializeOrDie();
        },
        ::testing::ExitedWithCode(1), "rdma_recv_block_type incorrect \\(valid value: default/large/huge\\)");
    struct Case {
        const char* type;
        int block_type;
        uint16_t block_size;
    } cases[] = {{"default", BLOCK_DEFAULT, 8160}, {"large", BLOCK_LARGE, 65504},
                 {"huge", BLOCK_HUGE, 65504}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EXIT(
            {
                Configure({"d0:active", "11", "", "", -1, 0});
                FLAGS_rdma_recv_block_type = c.type;
                GlobalRdmaInitializeOrDie();
                Require(GetRecvBlockType() == c.block_type, "block type");
                Require(GetRecvBlockSize() == c.block_size, "block size");
                auto live = ControlOf<int (*)()>("tovra_fake_verbs_live_resources");
                Require(live() == 3 * 8, "eight prepared queue pairs with queue and channel");
                // Prepared ones first, then new ones; sizes beyond the prepared size get new ones.
                std::vector<RdmaResource*> taken;
                for (int i = 0; i < 9; ++i) taken.push_back(TakePreparedResource(128, 128));
                Require(live() == 3 * 9, "the ninth is created");
                taken.push_back(TakePreparedResource(256, 16));
                Require(live() == 3 * 10, "larger queues get a new one");
                for (RdmaResource* r : taken) {
                    Require(r != nullptr && r->qp != nullptr && r->next == nullptr, "resource");
                    Require(r->qp->send_cq == r->cq && r->cq->channel == r->comp_channel, "wired");
                    Require((fcntl(r->comp_channel->fd, F_GETFL) & O_NONBLOCK) != 0, "non-blocking");
                    delete r;
                }
                Require(live() == 0, "all destroyed");
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The release registered for exit deregisters every region, destroys the prepared queue pairs and
// frees the protection domain and the device before the device list goes.
TEST_F(RdmaSetUpTest, ReleaseAtExitFreesEverything) {
    EXPECT_EXIT(
        {
            Configure({"d0:active", "11", "", "", -1, 0});
            GlobalRdmaInitializeOrDie();
            Require(RegisterRdmaAtExit() == 0, "atexit");
            static char user[4096];
            Require(RegisterMemoryForRdma(user, sizeof(user)) == 0, "register");
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "device list freed with 0 regions, 0 resources, 0 pds, 0 open devices");
}

// Cutting buffers into scatter-gather entries: pieces bounded by the peer's receive size and the
// entry count, entries pointing at the buffers' own blocks, unregistered memory refused.
TEST_F(RdmaSetUpTest, BuffersAreCutIntoScatterGatherWithoutCopies) {
    EXPECT_EXIT(
        {
            Configure({"d0:active", "11", "", "", -1, 0});
            GlobalRdmaInitializeOrDie();
            std::thread([] {
                ibv_sge sglist[30];
                base::IOBuf payload;
                payload.append(std::string(20000, 'p'));
                const size_t sizes[] = {8160, 8160, 3680};
                for (size_t expected : sizes) {
                    size_t sge_index = 0;
                    base::IOBuf sent;
                    ssize_t n = static_cast<RdmaIOBuf&>(payload).cut_into_sglist_and_iobuf(
                        sglist, &sge_index, &sent, 30, 8160);
                    Require(n == static_cast<ssize_t>(expected), "send size " + std::to_string(n));
                    Require(sent.size() == expected, "kept bytes");
                    size_t total = 0;
                    for (size_t i = 0; i < sge_index; ++i) {
                        Require(sglist[i].addr ==
                                    reinterpret_cast<uint64_t>(sent.backing_block(i).data()),
                                "entry points at the kept block");
                        Require(sglist[i].lkey != 0, "entry keyed");
                        total += sglist[i].length;
                    }
                    Require(total == expected, "entries cover the send");
                }
                Require(payload.empty(), "all sent");

                // Three small buffers share one send; the entry limit stops the gathering.
                base::IOBuf small[3];
                for (base::IOBuf& b : small) b.append(std::string(100, 's'));
                size_t sge_index = 0;
                size_t total = 0;
                base::IOBuf sent;
                for (base::IOBuf& b : small) {
                    total += static_cast<RdmaIOBuf&>(b).cut_into_sglist_and_iobuf(
                        sglist, &sge_index, &sent, 3, 8160 - total);
                }
                Require(total == 300 && sge_index == 3, "one send of three entries");
                base::IOBuf more;
                more.append(std::string(10, 'm'));
                Require(static_cast<RdmaIOBuf&>(more).cut_into_sglist_and_iobuf(
                            sglist, &sge_index, &sent, 3, 100) == 0,
                        "no entry left");

                // User memory must be registered first.
                static char user[4096];
                base::IOBuf foreign;
                foreign.append_user_data(user, sizeof(user), [](void*) {});
                sge_index = 0;
                errno = 0;
                Require(static_cast<RdmaIOBuf&>(foreign).cut_into_sglist_and_iobuf(
                            sglist, &sge_index, &sent, 3, 8160) == -1 &&
                            errno == ERDMAMEM,
                        "unregistered memory refused");
                Require(RegisterMemoryForRdma(user, sizeof(user)) == 0, "register");
                Require(static_cast<RdmaIOBuf&>(foreign).cut_into_sglist_and_iobuf(
                            sglist, &sge_index, &sent, 3, 8160) == 4096 &&
                            sglist[0].lkey == GetLKey(user),
                        "registered memory sent");
            }).join();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "Memory not registered for rdma. Is this iobuf allocated");
}

}  // namespace
}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
