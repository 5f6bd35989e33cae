#include "common/iobuf_user_data.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

// A caller's buffer with its own release function, counting the releases.
struct CallerBuffer {
    char bytes[64];
    std::atomic<int> releases{0};
    static void Release(void* arg) { ++static_cast<CallerBuffer*>(arg)->releases; }
};

TEST(IOBufUserDataTest, DeleterRunsOnceAfterEveryReferenceIsGone) {
    CallerBuffer buffer;
    memcpy(buffer.bytes, "zero-copy", 9);
    base::IOBuf copy;
    {
        base::IOBuf buf;
        append_user_data_to_iobuf(buf, buffer.bytes, 9, CallerBuffer::Release, &buffer);
        EXPECT_EQ(1u, buf.backing_block_num());
        EXPECT_EQ(buffer.bytes, buf.backing_block(0).data());  // referenced, not copied
        copy = buf;
        base::IOBuf tail;
        copy.cutn(&tail, 4);
        EXPECT_EQ("zero", tail.to_string());
    }
    EXPECT_EQ(0, buffer.releases.load());
    EXPECT_EQ("-copy", copy.to_string());
    copy.clear();
    EXPECT_EQ(1, buffer.releases.load());
}

TEST(IOBufUserDataTest, PointerStillRegisteredIsCopiedAndReleasedAtOnce) {
    CallerBuffer first_owner;
    CallerBuffer second_owner;
    memcpy(first_owner.bytes, "abcdef", 6);
    base::IOBuf first;
    append_user_data_to_iobuf(first, first_owner.bytes, 6, CallerBuffer::Release, &first_owner);
    base::IOBuf second;
    append_user_data_to_iobuf(second, first_owner.bytes, 3, CallerBuffer::Release, &second_owner);
    EXPECT_EQ(1, second_owner.releases.load());  // ran before the call returned
    EXPECT_NE(first_owner.bytes, second.backing_block(0).data());
    EXPECT_EQ("abc", second.to_string());
    EXPECT_EQ(0, first_owner.releases.load());
    first.clear();
    EXPECT_EQ(1, first_owner.releases.load());
    EXPECT_EQ(1, second_owner.releases.load());
}

TEST(IOBufUserDataTest, ReleasedPointerIsReferencedAgain) {
    CallerBuffer buffer;
    memcpy(buffer.bytes, "again", 5);
    for (int round = 1; round <= 2; ++round) {
        base::IOBuf buf;
        append_user_data_to_iobuf(buf, buffer.bytes, 5, CallerBuffer::Release, &buffer);
        EXPECT_EQ(buffer.bytes, buf.backing_block(0).data());
        buf.clear();
        EXPECT_EQ(round, buffer.releases.load());
    }
}

TEST(IOBufUserDataTest, RegistryRefusesASecondRegistrationAndRunsTheDeleterOnRemoval) {
    IOBufUserDataManager* manager = IOBufUserDataManager::GetInstance();
    char block[16];
    EXPECT_NE(&manager->get_shard(block), &manager->get_shard(block + 8));
    EXPECT_EQ(&manager->get_shard(block), &manager->get_shard(block));
    CallerBuffer owner;
    EXPECT_TRUE(manager->register_user_data(block, CallerBuffer::Release, &owner));
    EXPECT_FALSE(manager->register_user_data(block, CallerBuffer::Release, &owner));
    manager->unregister_user_data_and_run_deleter(block);
    EXPECT_EQ(1, owner.releases.load());
    EXPECT_TRUE(manager->register_user_data(block, CallerBuffer::Release, &owner));
    manager->unregister_user_data_and_run_deleter(block);
    EXPECT_EQ(2, owner.releases.load());
}

}  // namespace
}  // namespace tovrafs
