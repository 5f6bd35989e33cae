#include "zulib/zu_shm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// The segment's keys are fixed machine-wide, so test processes that run at the same time take
// turns through a file lock, and every test starts and ends without a segment.
class ShmTest : public testing::Test {
protected:
    void SetUp() override {
        lock_fd_ = open("/tmp/zulib_shm_test.lock", O_CREAT | O_RDWR, 0600);
        ASSERT_GE(lock_fd_, 0);
        ASSERT_EQ(0, flock(lock_fd_, LOCK_EX));
        zu_set_namenum(0);
        RemoveSegment();
    }
    void TearDown() override {
        zu_closeshm();
        zu_log_deattachshm();
        RemoveSegment();
        zu_set_namenum(0);
        flock(lock_fd_, LOCK_UN);
        close(lock_fd_);
    }
    static void RemoveSegment() {
        int shmid = shmget(ZU_SHM_KEY, 0, 0);
        if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
        int semid = semget(ZU_SEM_KEY, 1, 0);
        if (semid >= 0) semctl(semid, 0, IPC_RMID);
    }
    static char* Text(const char* text) { return const_cast<char*>(text); }

    int lock_fd_ = -1;
};

TEST_F(ShmTest, ItemCountAndSegmentSize) {
    EXPECT_EQ(100, zu_set_namenum(50));
    EXPECT_EQ(150, zu_set_namenum(150));
    ASSERT_EQ(0, zu_log_createshm());
    struct shmid_ds info;
    ASSERT_EQ(0, shmctl(shmget(ZU_SHM_KEY, 0, 0), IPC_STAT, &info));
    EXPECT_EQ(6328000u, info.shm_segsz);
    EXPECT_EQ(0600, info.shm_perm.mode & 0777);
}

TEST_F(ShmTest, WithoutSegmentOpeningSkipsTheTable) {
    EXPECT_EQ(0, zu_openshm("proc"));
    EXPECT_EQ(-1, zu_log_assign(Text("hits"), 0));
}

TEST_F(ShmTest, CountersAreSeenByTheMonitor) {
    ASSERT_EQ(0, zu_log_createshm());
    ASSERT_EQ(0, zu_openshm("proc"));
    ASSERT_EQ(0, zu_log_assign(Text("hits"), 5));
    ASSERT_EQ(0, zu_log_assign(Text("misses"), 0));
    EXPECT_EQ(-1, zu_log_assign(Text(std::string(32, 'n').c_str()), 0));
    EXPECT_EQ(-1, zu_log_assign(nullptr, 0));
    int hits = zu_log_getid(Text("hits"));
    ASSERT_EQ(0, hits);
    EXPECT_EQ(0, zu_log_addval(hits, 3));
    EXPECT_EQ(0, zu_log_setval(zu_log_getid(Text("misses")), 9));
    EXPECT_EQ(-1, zu_log_setval(100, 1));
    EXPECT_EQ(-1, zu_log_getid(Text("absent")));

    ASSERT_EQ(0, zu_log_monproc(Text("proc")));
    int value = 0;
    EXPECT_EQ(0, zu_log_getval(Text("hits"), &value));
    EXPECT_EQ(8, value);
    EXPECT_EQ(0, zu_log_getval(Text("misses"), &value));
    EXPECT_EQ(9, value);
    EXPECT_EQ(-1, zu_log_getval(Text("absent"), &value));
    EXPECT_EQ(-1, zu_log_monproc(Text("other")));
    char text[16];
    EXPECT_EQ(0, zu_log_getbuf(text, sizeof(text)));
    EXPECT_STREQ(ZU_SHM_FREE_TEXT, text);

    zu_log_ctrl record;
    ASSERT_EQ(0, zu_log_listproc(nullptr, nullptr));
    ASSERT_EQ(1, zu_log_listproc(nullptr, &record));
    EXPECT_STREQ("proc", record.processname);
    EXPECT_EQ(getpid(), record.processid);
    EXPECT_EQ(0, zu_log_listproc(nullptr, &record));

    ASSERT_EQ(0, zu_closeshm());
    EXPECT_EQ(-1, zu_log_getval(Text("hits"), &value));  // the process has closed
}

TEST_F(ShmTest, ReopeningUnderTheSameNameResetsTheCounters) {
    ASSERT_EQ(0, zu_log_createshm());
    ASSERT_EQ(0, zu_openshm("proc"));
    ASSERT_EQ(0, zu_log_assign(Text("hits"), 5));
    ASSERT_EQ(0, zu_openshm("proc"));
    zu_log_ctrl record;
    zu_log_listproc(nullptr, nullptr);
    ASSERT_EQ(1, zu_log_listproc(Text("proc"), &record));
    EXPECT_EQ(0, zu_log_listproc(Text("proc"), &record));  // one record, taken again

    Zu_log_item item;
    ASSERT_EQ(0, zu_log_listitem(nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(0, zu_log_listitem(Text("proc"), &item, nullptr, 0));  // every item was reset
}

TEST_F(ShmTest, ListingSkipsFreedItems) {
    ASSERT_EQ(0, zu_log_createshm());
    ASSERT_EQ(0, zu_openshm("proc"));
    ASSERT_EQ(0, zu_log_assign(Text("a"), 1));
    ASSERT_EQ(0, zu_log_assign(Text("b"), 2));
    ASSERT_EQ(0, zu_log_assign(Text("c"), 3));
    ASSERT_EQ(0, zu_log_cleanshm(Text("proc"), Text("b"), false));
    EXPECT_EQ(-1, zu_log_cleanshm(Text("proc"), Text("absent"), false));
    EXPECT_EQ(-1, zu_log_cleanshm(Text("absent"), nullptr, false));

    Zu_log_item item;
    ASSERT_EQ(0, zu_log_listitem(nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(-1, zu_log_listitem(nullptr, &item, nullptr, 0));
    ASSERT_EQ(1, zu_log_listitem(Text("proc"), &item, nullptr, 0));
    EXPECT_STREQ("a", item.name);
    ASSERT_EQ(1, zu_log_listitem(nullptr, &item, nullptr, 0));
    EXPECT_STREQ("c", item.name);
    EXPECT_EQ(3, item.value);
    EXPECT_EQ(0, zu_log_listitem(nullptr, &item, nullptr, 0));
    char text[16];
    EXPECT_EQ(0, zu_log_listitem(nullptr, nullptr, text, sizeof(text)));
}

TEST_F(ShmTest, SegmentOfAnotherModeIsNotAttached) {
    int shmid = shmget(ZU_SHM_KEY, 4528000, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(shmid, 0);
    EXPECT_EQ(-1, zu_log_attachshm());
    EXPECT_EQ(0, zu_openshm("proc"));
    EXPECT_EQ(-1, zu_log_assign(Text("hits"), 0));
}

}  // namespace
