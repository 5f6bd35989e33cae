// The bucket listing iterator against the fake zobs store (namespace 1): relative keys, dropped
// keys, the shadowing of a file by a same-name directory marker, batching over listing pages,
// records and stamps, and the end of a queue whose reader stopped.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/objectstore/zobs_man.h"
#include "common/test/objectstore_test_support.h"
#include "metaserver/namespace.h"
#include "metaserver/ordered_zobs_iterator.h"
#include "metaserver/test/subtree_iterator/memory_kv_storage.h"
#include "metaserver/zobs_executor.h"
#include "raft/util.h"

namespace tovrafs {
namespace {

const uint8_t kAll = SubtreeIterator::ITERATE_ALL;
const uint8_t kFiles = SubtreeIterator::ITERATE_FILE;

// The relative keys the iterator yields; it must end with status OK.
std::vector<std::string> keys_of(SubtreeIterator* it) {
    std::vector<std::string> keys;
    for (; it->status().ok() && it->valid(); it->next()) {
        keys.push_back(it->full_path());
    }
    EXPECT_TRUE(it->status().ok()) << it->status();
    return keys;
}

class OrderedZobsIteratorTest : public ZobsStoreTest {
protected:
    // Stores objects directly, keys no client could send included.
    void put(const std::vector<std::string>& keys, const std::string& data = "") {
        std::string list;
        for (const std::string& key : keys) {
            list += (list.empty() ? "" : ",") + tovra::testing::ZobsStoreFake::Quote(key);
        }
        std::string reply;
        ASSERT_TRUE(_store->Command("{\"cmd\": \"put\", \"bucket\": \"bucket\", \"keys\": [" +
                                        list + "], \"data\": " +
                                        tovra::testing::ZobsStoreFake::Quote(data) + "}",
                                    &reply));
        ASSERT_NE(std::string::npos, reply.find("\"ok\": true")) << reply;
    }
    static std::vector<std::string> walk(SubtreeIterator* it) { return keys_of(it); }
    std::vector<std::string> walk(const std::string& prefix, uint8_t mode) {
        OrderedZobsIterator it(1, prefix, mode);
        return keys_of(&it);
    }
    void fault(const std::string& action, int status, int delay_ms, int times) {
        tovra::testing::ZobsFault f;
        f.op = "list_objects";
        f.action = action;
        f.status = status;
        f.delay_ms = delay_ms;
        f.times = times;
        ASSERT_TRUE(_store->AddFault(f));
    }
    static bool wait_until_alone(ZobsObjectsQueue* queue) {
        const int64_t deadline_ms = base::monotonic_time_ms() + 30000;
        while (!queue->HasOneRef()) {
            if (base::monotonic_time_ms() > deadline_ms) {
                return false;
            }
            usleep(10000);
        }
        return true;
    }
};

typedef std::vector<std::string> Keys;

TEST_F(OrderedZobsIteratorTest, KeysThatNameNoPathBelowThePrefixAreDropped) {
    put({"p/", "p/a", "p/b/", "p/b/c", "p//y", "p/a//b", "p/./c", "p/../d", "p/e/../f",
         "p/g/./", "p/h/..", std::string("p/n\0ul", 6), "q/outside", "p0"});
    EXPECT_EQ((Keys{"a", "b/", "b/c"}), walk("p/", kAll));
    // The prefix is taken in any spelling of the same directory.
    EXPECT_EQ((Keys{"a", "b/", "b/c"}), walk("/p", kAll));
    EXPECT_EQ((Keys{"a", "b/c"}), walk("p/", kFiles));
    // Opened through the factory: the namespace's bucket, the path as the prefix.
    MemoryKVStorage store({FILE_ENTRY_TABLE});
    scoped_refptr<Namespace> ns(new Namespace(1, 1, false, &store, nullptr));
    SubtreeIterator::Options options;
    options.type = SubtreeIterator::ORDERED_ZOBS_REMOTE;
    options.ns = ns.get();
    options.path = "p/b/";
    options.mode = kAll;
    SubtreeIterator* opened = nullptr;
    ASSERT_TRUE(SubtreeIterator::open(options, &opened).ok());
    std::unique_ptr<SubtreeIterator> owner(opened);
    EXPECT_EQ((Keys{"c"}), walk(opened));
    // The whole bucket: relative keys are the keys.
    const Keys all = walk("", kAll);
    EXPECT_EQ((Keys{"p/", "p/a", "p/b/", "p/b/c", "p0", "q/outside"}), all);
}

TEST_F(OrderedZobsIteratorTest, ADirectoryMarkerShadowsTheFileOfItsName) {
    put({"p/x", "p/x.txt", "p/x/", "p/x/in", "p/y"});
    struct Case {
        bool check;
        uint8_t mode;
        Keys expected;
    };
    const Case cases[] = {
        {true, kAll, {"x.txt", "x/", "x/in", "y"}},
        {false, kAll, {"x", "x.txt", "x/", "x/in", "y"}},
        {true, kFiles, {"x", "x.txt", "x/in", "y"}},
    };
    for (const Case& c : cases) {
        gflags::FlagSaver saver;
        FLAGS_tovrafs_check_zobs_same_path_file_and_dir = c.check;
        EXPECT_EQ(c.expected, walk("p/", c.mode)) << c.check << " " << int(c.mode);
    }
    // The file comes to the front before its marker is filed when the pages are small: it is
    // then handed out.
    gflags::FlagSaver saver;
    FLAGS_tovrafs_zobs_list_objects_batch_size = 1;
    EXPECT_EQ((Keys{"x", "x.txt", "x/", "x/in", "y"}), walk("p/", kAll));
}

TEST_F(OrderedZobsIteratorTest, PagesAreListedBatchByBatchInKeyOrder) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_zobs_list_objects_batch_size = 2;
    Keys keys;
    std::vector<std::string> objects;
    for (int i = 0; i < 7; ++i) {
        keys.push_back("k" + std::to_string(i));
        objects.push_back("p/k" + std::to_string(i));
    }
    // Pages of nothing but dropped keys do not end the listing.
    for (const char* bad : {"p/k3//a", "p/k3//b", "p/k3//c", "p/k3//d"}) {
        objects.push_back(bad);
    }
    put(objects, "hello");
    ASSERT_TRUE(_store->ClearRequests());
    OrderedZobsIterator it(1, "p/", kAll);
    ASSERT_TRUE(it.valid());
    const int64_t first_stamp = it.timestamp();
    EXPECT_GT(first_stamp, 0);
    EXPECT_EQ("k0", it.full_path());
    EXPECT_TRUE(it.is_file());
    const InodeAttr& attr = it.attr();
    EXPECT_EQ(33279u, attr.mode());
    EXPECT_EQ(5u, attr.size());
    EXPECT_FALSE(attr.etag().empty());
    EXPECT_EQ(0u, attr.inode());
    EXPECT_EQ(attr.mtime().tv_sec(), attr.ctime().tv_sec());
    EXPECT_EQ(attr.atime().tv_sec(), attr.ctime().tv_sec());
    EXPECT_GT(attr.mtime().tv_sec(), 0);
    EXPECT_EQ(keys, walk(&it));
    EXPECT_GE(it.timestamp(), first_stamp);
    it.next();  // after the end: stays ended
    EXPECT_FALSE(it.valid());
    EXPECT_TRUE(it.status().ok());
    // 11 keys in pages of 2 (the last page's next marker is empty).
    EXPECT_EQ(6u, requests_of("list_objects").size());
}

TEST_F(OrderedZobsIteratorTest, AnEmptyPrefixEndsAtOnceWithoutAStamp) {
    put({"other"});
    OrderedZobsIterator it(1, "none/", kAll);
    EXPECT_FALSE(it.valid());
    EXPECT_TRUE(it.status().ok());
    EXPECT_EQ(-1, it.timestamp());
    EXPECT_EQ(nullptr, it.base_directory());
}

TEST_F(OrderedZobsIteratorTest, RecordsOfMarkersAndFiles) {
    ZOBSObjectSummary summary;
    summary.key = "d/f";
    summary.size = 5;
    summary.etag = "e1";
    summary.last_modified = 1000;
    InodeAttr attr;
    attr.set_inode(9);
    fill_attr_from_zobs_summary(summary, &attr);
    EXPECT_EQ(9u, attr.inode());  // untouched
    EXPECT_EQ(33279u, attr.mode());
    EXPECT_EQ(5u, attr.size());
    EXPECT_EQ("e1", attr.etag());
    for (const Timespec& time : {attr.ctime(), attr.mtime(), attr.atime()}) {
        EXPECT_EQ(1000, time.tv_sec());
        EXPECT_EQ(0, time.tv_nsec());
    }
    InodeAttr marker;
    summary.key = "d/";
    fill_attr_from_zobs_summary(summary, &marker);
    EXPECT_EQ(16895u, marker.mode());
    EXPECT_FALSE(marker.has_etag());
    InodeAttr none;
    summary.key.clear();
    fill_attr_from_zobs_summary(summary, &none);
    EXPECT_FALSE(none.has_mode());
}

// Several readers of one queue wait for batches at once: each entry reaches exactly one of
// them, and each sees its own entries in key order.
TEST_F(OrderedZobsIteratorTest, ConcurrentReadersShareTheEntriesOnce) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_zobs_list_objects_batch_size = 3;
    const int count = getenv("TOVRA_STRESS") != nullptr ? 2000 : 60;
    std::vector<std::string> objects;
    for (int i = 0; i < count; ++i) {
        char name[16];
        snprintf(name, sizeof(name), "p/%05d", i);
        objects.push_back(name);
    }
    put(objects);
    scoped_refptr<ZobsObjectsQueue> queue(new ZobsObjectsQueue(1, "p/", kAll));
    queue->get_objects_from_zobs();
    std::vector<std::vector<std::string>> seen(4);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < seen.size(); ++r) {
        readers.emplace_back([&queue, &seen, r] {
            ZOBSObjectSummary* object = new ZOBSObjectSummary;
            while (queue->get_object(object).ok() && object != nullptr) {
                seen[r].push_back(object->key);
            }
            delete object;
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    std::vector<std::string> all;
    for (const std::vector<std::string>& keys : seen) {
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        all.insert(all.end(), keys.begin(), keys.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(static_cast<size_t>(count), all.size());
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(objects[i].substr(2), all[i]);
    }
}

// A listing that ends in failure (here the reader stopping the queue): the entries still
// buffered are not handed out, and every later call answers the failure.
TEST_F(OrderedZobsIteratorTest, AFailedBatchEndsTheQueueBeforeItsBufferedEntries) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_zobs_list_objects_batch_size = 2;
    put({"p/a", "p/b", "p/c", "p/d"});
    fault("delay", 200, 500, -1);
    scoped_refptr<ZobsObjectsQueue> queue(new ZobsObjectsQueue(1, "p/", kAll));
    queue->get_objects_from_zobs();
    ZOBSObjectSummary* object = new ZOBSObjectSummary;
    ASSERT_TRUE(queue->get_object(object).ok());
    ASSERT_NE(nullptr, object);
    EXPECT_EQ("a", object->key);  // "b" stays buffered; the second page is on its way
    queue->stop();
    ASSERT_TRUE(wait_until_alone(queue.get()));
    EXPECT_EQ(ECANCELED, queue->get_object(object).error_code());
    EXPECT_EQ(nullptr, object);
    object = new ZOBSObjectSummary;
    EXPECT_EQ(ECANCELED, queue->get_object(object).error_code());
    EXPECT_EQ(nullptr, object);
}

// A store that refuses every listing keeps a batch retrying; once the reader is gone the batch
// is cancelled and lets the queue go.
TEST_F(OrderedZobsIteratorTest, AStoppedQueueEndsItsRetryingBatch) {
    fault("error", 503, 0, -1);
    scoped_refptr<ZobsObjectsQueue> queue(new ZobsObjectsQueue(1, "p/", kAll));
    queue->get_objects_from_zobs();
    usleep(200000);
    EXPECT_FALSE(queue->HasOneRef());  // still retrying
    queue->stop();
    EXPECT_TRUE(wait_until_alone(queue.get()));
}

// The listing over an S3 bucket (namespace 2), whose pages continue by token.
class OrderedS3IteratorTest : public S3ServerTest {
protected:
    void put(const std::string& key) {
        raft::SynchronizedClosure* done = new raft::SynchronizedClosure;
        create_object(TaskId{0}, 2, key, done);
        ASSERT_EQ(0, done->timed_wait(base::microseconds_from_now(60 * 1000000L)));
        EXPECT_TRUE(done->status().ok()) << done->status();
        delete done;
    }
};

// (s3rver lists a marker such as "x/" ahead of "x" and "x.txt", unlike a real store, so the
// shadowing rule is shown against the zobs fake only.)
TEST_F(OrderedS3IteratorTest, PagesOfAnS3BucketAreListedInKeyOrder) {
    for (const char* key : {"q", "r/a", "r/a.txt", "r/b/", "r/c", "r/d/e"}) {
        put(key);
    }
    gflags::FlagSaver saver;
    FLAGS_tovrafs_zobs_list_objects_batch_size = 2;
    OrderedZobsIterator it(2, "r/", kAll);
    EXPECT_EQ((Keys{"a", "a.txt", "b/", "c", "d/e"}), keys_of(&it));
    EXPECT_EQ(3u, requests_of("GET").size());
}

}  // namespace
}  // namespace tovrafs
