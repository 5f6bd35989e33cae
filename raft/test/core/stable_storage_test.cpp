// The stable storages of terms and votes: the single file, the merged leveldb database shared by
// many groups with its batched writes, and the mixed storage that keeps both and repairs the one
// that lags. What a restart, a power cut and outside readers (plyvel, protoc) find.

#include <errno.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "proto/raft/local_storage.pb.h"
#include "raft/batch_counters.h"
#include "raft/merged_stable.h"
#include "raft/mixed_stable.h"
#include "raft/protobuf_file.h"
#include "raft/stable.h"
#include "raft/test/core/core_test_util.h"

namespace raft {
namespace {

const char kVote[] = "10.0.0.5:8100:0";
const char kOtherVote[] = "10.0.0.6:8100:0";
const char kNoVote[] = "0.0.0.0:0:0";

// A term and vote as text: "<term> <vote>", or the failure "error <code> <text>".
std::string pair_text(const base::Status& status, int64_t term, const PeerId& vote) {
    if (!status.ok()) {
        return "error " + std::to_string(status.error_code()) + " " + status.error_str();
    }
    return std::to_string(term) + " " + vote.to_string();
}

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

class StableStorageTest : public testing::StorageTest {
protected:
    // Runs the stable writer; its output (standard output and the log) and exit status.
    int run_writer(const std::string& scheme, const std::string& path, const std::string& write,
                   const std::string& read, const std::string& env, std::string* output) {
        const std::string command = env + " " + TOVRA_RAFT_STABLE_WRITER + " --scheme=" + scheme +
                                    " --path=" + testing::shell_quote(path) +
                                    " --write=" + testing::shell_quote(write) +
                                    " --read=" + testing::shell_quote(read);
        return testing::run_command(command, output);
    }

    // "read <group> ..." lines of a writer's output, in order.
    static std::vector<std::string> reads(const std::string& output) {
        std::istringstream lines(output);
        std::vector<std::string> result;
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, 5, "read ") == 0 || line.compare(0, 6, "error ") == 0) {
                result.push_back(line);
            }
        }
        return result;
    }

    std::string shim_env(const std::string& dir, const std::string& shadow) const {
        return std::string("LD_PRELOAD=") + TOVRA_POWER_LOSS_SHIM + " POWER_LOSS_DIR=" + dir +
               " POWER_LOSS_SHADOW=" + shadow;
    }

    // Writes a "stable_meta" in dir with any votedfor text.
    void write_meta(const std::string& dir, int64_t term, const std::string& votedfor) {
        mkdir(dir.c_str(), 0755);
        StablePBMeta meta;
        meta.set_term(term);
        meta.set_votedfor(votedfor);
        ProtoBufFile file(dir + "/stable_meta");
        ASSERT_EQ(0, file.save(&meta, false));
    }

    // The term and vote a fresh single-file storage on dir loads.
    std::string single_pair(const std::string& dir) {
        FileBasedSingleStableStorage storage(dir);
        base::Status status = storage.init();
        int64_t term = 0;
        PeerId vote;
        if (status.ok()) {
            status = storage.get_term_and_votedfor(&term, &vote, "");
        }
        return pair_text(status, term, vote);
    }

    std::string merged_pair(KVBasedMergedStableStorageImpl* db, const std::string& group) {
        int64_t term = 0;
        PeerId vote;
        const base::Status status = db->get_term_and_votedfor(&term, &vote, group);
        return pair_text(status, term, vote);
    }

    static base::Status merged_write(KVBasedMergedStableStorageImpl* db, const std::string& group,
                                     int64_t term, const std::string& vote) {
        StableMetaClosure done(term, PeerId(vote), group, "test");
        db->set_term_and_votedfor(term, PeerId(vote), group, &done);
        done.wait();
        return done.status();
    }

    // An opened database in the process-wide registry, at a path of this test.
    scoped_refptr<KVBasedMergedStableStorageImpl> open_database(const std::string& relative) {
        scoped_refptr<KVBasedMergedStableStorageImpl> db =
            StableStorageManager::GetInstance()->register_stable_storage(path(relative));
        EXPECT_TRUE(db->init().ok());
        return db;
    }
};

TEST_F(StableStorageTest, TermAndVoteSurviveARestart) {
    if (const char* reason = testing::preload_and_trace_unsupported()) {
        GTEST_SKIP() << reason;
    }
    // The writer dies right after each write returned, without closing anything, and for the
    // single file and the merged database the power goes too: only what was synced stays.
    struct Case {
        const char* scheme;
        std::string parameter;
        std::string power_cut_dir;  // empty: the process dies, the page cache stays
        std::vector<std::pair<const char*, std::string>> check;  // (scheme, parameter) read after
    };
    const Case cases[] = {
        {"local", path("single"), path("single"), {{"local", path("single")}}},
        {"local-merged", path("merged"), path("merged"), {{"local-merged", path("merged")}}},
        {"local-mixed",
         "merged_path=" + path("mixed_db") + "&&single_path=" + path("mixed_single"),
         path("mixed_single"),
         {{"local", path("mixed_single")},
          {"local-merged", path("mixed_db")},
          {"local-mixed",
           "merged_path=" + path("mixed_db") + "&&single_path=" + path("mixed_single")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        ASSERT_EQ(0, mkdir(c.power_cut_dir.c_str(), 0755));
        const std::string shadow = c.power_cut_dir + "_shadow";
        std::string output;
        ASSERT_EQ(0, run_writer(c.scheme, c.parameter, std::string("g_0:5:") + kVote, "",
                                shim_env(c.power_cut_dir, shadow), &output))
            << output;
        ASSERT_NE(std::string::npos, output.find(std::string("saved g_0 5 ") + kVote)) << output;
        testing::cut_power(c.power_cut_dir, shadow);
        for (const auto& check : c.check) {
            SCOPED_TRACE(check.first);
            ASSERT_EQ(0, run_writer(check.first, check.second, "", "g_0", "", &output)) << output;
            EXPECT_EQ(std::vector<std::string>{std::string("read g_0 5 ") + kVote}, reads(output));
        }
    }
}

TEST_F(StableStorageTest, MergedValuesAreStablePBMetaUnderTheGroupId) {
    if (std::string(TOVRA_PYTHON3).empty()) {
        GTEST_SKIP() << "Debian's python3 is not installed";
    }
    const std::string db = path("db");
    std::string output;
    // g_1 has no key: its first read stores term 1 without a vote.
    ASSERT_EQ(0, run_writer("local-merged", db, std::string("g_0:5:") + kVote, "g_1", "", &output))
        << output;
    ASSERT_EQ(std::vector<std::string>{std::string("read g_1 1 ") + kNoVote}, reads(output));
    const std::string dump =
        std::string(TOVRA_PYTHON3) +
        " -c 'import plyvel, sys\n"
        "db = plyvel.DB(sys.argv[1])\n"
        "for key in sys.argv[2:]:\n"
        "    print(key, db.get(key.encode()).hex())\n"
        "open(sys.argv[1] + \".g_0\", \"wb\").write(db.get(b\"g_0\"))' " +
        testing::shell_quote(db) + " g_0 g_1";
    ASSERT_EQ(0, testing::run_command(dump, &output)) << output;
    EXPECT_EQ("g_0 0805120f" + hex(kVote) + "\ng_1 0801120b" + hex(kNoVote) + "\n", output);
    const std::string decode = std::string(TOVRA_PROTOC) + " -I" + TOVRA_PROTO_SOURCE_DIR +
                               " --decode=raft.StablePBMeta raft/local_storage.proto < " +
                               testing::shell_quote(db + ".g_0");
    ASSERT_EQ(0, testing::run_command(decode, &output)) << output;
    EXPECT_EQ(std::string("term: 5\nvotedfor: \"") + kVote + "\"\n", output);
}

TEST_F(StableStorageTest, MergedWritesArriveInBatches) {
    scoped_refptr<KVBasedMergedStableStorageImpl> db = open_database("db");
    // The consumer's first run sees only the task that started it; the tasks queued behind it
    // make up its next run.
    struct Case {
        int batch_limit;
        int writes;
        std::vector<int64_t> batches;
    };
    const Case cases[] = {
        {128, 301, {1, 128, 128, 44}},
        {1, 4, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.batch_limit);
        FLAGS_raft_stable_meta_write_batch = c.batch_limit;
        testing::clear_recorded_counts();
        std::vector<std::unique_ptr<testing::RecordingClosure>> dones;
        {
            // The queue's consumer cannot start until every write is queued.
            testing::WorkerStall stall;
            ASSERT_TRUE(stall.engaged());
            for (int i = 0; i < c.writes; ++i) {
                dones.emplace_back(new testing::RecordingClosure);
                // Groups of 100 writes each; the later term of a group is the one kept.
                db->set_term_and_votedfor(10 + i, PeerId(kVote), "g_" + std::to_string(i % 100),
                                          dones.back().get());
            }
        }
        for (auto& done : dones) {
            ASSERT_TRUE(done->wait());
            EXPECT_TRUE(done->seen_status().ok()) << done->seen_status();
        }
        EXPECT_EQ(c.batches, testing::recorded_counts(g_save_kv_stable_meta_batch_counter));
        EXPECT_EQ(std::to_string(10 + c.writes - 1) + " " + kVote,
                  merged_pair(db.get(), "g_" + std::to_string((c.writes - 1) % 100)));
    }
}

TEST_F(StableStorageTest, MergedDatabaseIsSharedByPath) {
    KVBasedMergedStableStorage first(path("db"));
    KVBasedMergedStableStorage second(path("db"));
    KVBasedMergedStableStorage other_text(path("db") + "/");
    ASSERT_TRUE(first.init().ok());
    ASSERT_TRUE(second.init().ok());
    ASSERT_TRUE(first.set_term_and_votedfor(3, PeerId(kVote), "g_0").ok());
    int64_t term = 0;
    PeerId vote;
    ASSERT_TRUE(second.get_term_and_votedfor(&term, &vote, "g_0").ok());
    EXPECT_EQ(std::string("3 ") + kVote, pair_text(base::Status(), term, vote));
    StableStorageManager* manager = StableStorageManager::GetInstance();
    EXPECT_EQ(manager->get_stable_storage(path("db")), manager->register_stable_storage(path("db")));
    // Another text of the same directory is another registry entry; it was never opened.
    EXPECT_NE(manager->get_stable_storage(path("db")), manager->get_stable_storage(path("db") + "/"));
    EXPECT_EQ(EINVAL, other_text.get_term_and_votedfor(&term, &vote, "g_0").error_code());
    // gc removes the key only; a path nobody registered has nothing to remove.
    EXPECT_TRUE(KVBasedMergedStableStorage().gc_instance(path("db"), "g_0").ok());
    EXPECT_TRUE(KVBasedMergedStableStorage().gc_instance(path("nowhere"), "g_0").ok());
    const base::Status unopened = KVBasedMergedStableStorage().gc_instance(path("db") + "/", "g_0");
    EXPECT_EQ(EIO, unopened.error_code());
    EXPECT_EQ("Group g_0 failed to gc kv in path: " + path("db") + "/", unopened.error_str());
    EXPECT_EQ(std::string("1 ") + kNoVote, merged_pair(manager->get_stable_storage(path("db")).get(),
                                                       "g_0"));
    EXPECT_TRUE(first.delete_meta("never_written").ok());
}

TEST_F(StableStorageTest, MergedFailuresTable) {
    // Values that do not decode, put into the database before the storage opens it.
    {
        leveldb::Options options;
        options.create_if_missing = true;
        leveldb::DB* raw = nullptr;
        ASSERT_TRUE(leveldb::DB::Open(options, path("db"), &raw).ok());
        StablePBMeta bad_vote;
        bad_vote.set_term(4);
        bad_vote.set_votedfor("none");
        ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "bad_vote", bad_vote.SerializeAsString()).ok());
        ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "not_a_message", "\xff\xff").ok());
        delete raw;
    }
    scoped_refptr<KVBasedMergedStableStorageImpl> unopened =
        StableStorageManager::GetInstance()->register_stable_storage(path("unopened"));
    scoped_refptr<KVBasedMergedStableStorageImpl> db = open_database("db");
    const std::string not_init = "MergedStableStorage of group g_0 not init, path: " +
                                 path("unopened");
    EXPECT_EQ("error 22 " + not_init, merged_pair(unopened.get(), "g_0"));
    EXPECT_EQ("error 22 " + not_init, pair_text(merged_write(unopened.get(), "g_0", 2, kVote), 0,
                                                PeerId()));
    EXPECT_EQ(EINVAL, unopened->delete_meta("g_0").error_code());
    for (const char* group : {"bad_vote", "not_a_message"}) {
        int64_t term = 0;
        PeerId vote(kVote);
        const base::Status status = db->get_term_and_votedfor(&term, &vote, group);
        EXPECT_EQ(std::string("MergedStableStorage of group ") + group +
                      " failed to parse votedfor when loading meta from db, path: " + path("db"),
                  status.error_str());
        EXPECT_EQ(EINVAL, status.error_code());
        EXPECT_TRUE(vote.is_empty());
    }
    // A directory that cannot be made: its parent is a file.
    write_file("file", "x");
    KVBasedMergedStableStorage under_a_file(path("file/db"));
    EXPECT_LT(under_a_file.init().error_code(), 0);
}

TEST_F(StableStorageTest, SingleFileTable) {
    // A fresh directory: term 1, no vote, nothing written yet.
    FileBasedSingleStableStorage fresh(path("a/b/stable"));
    int64_t term = 0;
    PeerId vote;
    EXPECT_EQ(std::string("error 22 SingleStableStorage not init, path: ") + path("a/b/stable"),
              pair_text(fresh.set_term_and_votedfor(2, PeerId(kVote), "g"), 0, PeerId()));
    ASSERT_TRUE(fresh.init().ok());
    ASSERT_TRUE(fresh.get_term_and_votedfor(&term, &vote, "g").ok());
    EXPECT_EQ(std::string("1 ") + kNoVote, pair_text(base::Status(), term, vote));
    EXPECT_FALSE(exists("a/b/stable/stable_meta"));
    // A write is what a new instance loads, whatever the group.
    ASSERT_TRUE(fresh.set_term_and_votedfor(5, PeerId(kVote), "g").ok());
    EXPECT_EQ(std::string("5 ") + kVote, single_pair(path("a/b/stable")));
    ProtoBufFile file(path("a/b/stable/stable_meta"));
    StablePBMeta meta;
    ASSERT_EQ(0, file.load(&meta));
    EXPECT_EQ(5, meta.term());
    EXPECT_EQ(kVote, meta.votedfor());

    struct Case {
        const char* name;
        std::string file;  // raw content of stable_meta, or "" with a votedfor text below
        const char* votedfor;
        std::string expected;
    };
    const std::string load_failure = "error 5 Fail to load pb meta when init stabel storage, path: ";
    const Case cases[] = {
        {"word", "", "none", load_failure},
        {"no port", "", "10.0.0.5", load_failure},
        {"no index", "", "10.0.0.5:8100", "7 10.0.0.5:8100:0"},
        {"empty file", std::string(), nullptr, load_failure},
        {"truncated", std::string("\0\0\0\x20\x08", 5), nullptr, load_failure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = path(c.name);
        if (c.votedfor != nullptr) {
            write_meta(dir, 7, c.votedfor);
        } else {
            ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
            write_file(std::string(c.name) + "/stable_meta", c.file);
        }
        const std::string expected =
            c.expected == load_failure ? load_failure + dir : c.expected;
        EXPECT_EQ(expected, single_pair(dir));
    }

    // A missing parent is an error when parents are not to be made.
    FLAGS_raft_create_parent_directories = false;
    FileBasedSingleStableStorage orphan(path("missing/stable"));
    EXPECT_EQ(-4, orphan.init().error_code());
    EXPECT_EQ(EINVAL, orphan.get_term_and_votedfor(&term, &vote, "g").error_code());

    // A failed save still changes what is read.
    ASSERT_EQ(0, mkdir(path("a/b/stable/stable_meta.tmp").c_str(), 0755));
    const base::Status failed = fresh.set_term_and_votedfor(9, PeerId(kOtherVote), "g");
    EXPECT_EQ(EIO, failed.error_code());
    EXPECT_EQ("SingleStableStorage failed to save pb meta, path: " + path("a/b/stable"),
              failed.error_str());
    ASSERT_TRUE(fresh.get_term_and_votedfor(&term, &vote, "g").ok());
    EXPECT_EQ(std::string("9 ") + kOtherVote, pair_text(base::Status(), term, vote));
    EXPECT_EQ(std::string("5 ") + kVote, single_pair(path("a/b/stable")));

    EXPECT_TRUE(FileBasedSingleStableStorage().gc_instance(path("a"), "g").ok());
    EXPECT_FALSE(exists("a"));
    EXPECT_TRUE(FileBasedSingleStableStorage().gc_instance(path("a"), "g").ok());
}

TEST_F(StableStorageTest, MixedCatchUpTable) {
    scoped_refptr<KVBasedMergedStableStorageImpl> db = open_database("db");
    struct Side {
        int64_t term;  // 0: nothing stored
        const char* vote;
    };
    struct Case {
        const char* name;
        Side single;
        Side merged;
        std::string expected;         // what the mixed read returns
        std::string expected_single;  // what each side holds afterwards
        std::string expected_merged;
        bool has_file;                // whether "stable_meta" exists afterwards
    };
    const std::string no_vote = kNoVote;
    const std::string vote = kVote;
    const std::string other = kOtherVote;
    const std::string conflict = "error 22 Unexpected conflict";
    const Case cases[] = {
        {"fresh", {0, nullptr}, {0, nullptr}, "1 " + no_vote, "1 " + no_vote, "1 " + no_vote,
         false},
        {"same", {6, kVote}, {6, kVote}, "6 " + vote, "6 " + vote, "6 " + vote, true},
        {"file newer, no key", {7, kVote}, {0, nullptr}, "7 " + vote, "7 " + vote, "7 " + vote,
         true},
        {"database newer, no file", {0, nullptr}, {7, kVote}, "7 " + vote, "7 " + vote,
         "7 " + vote, true},
        {"database newer", {3, kOtherVote}, {9, kVote}, "9 " + vote, "9 " + vote, "9 " + vote,
         true},
        {"vote only in the file", {4, kVote}, {4, kNoVote}, "4 " + vote, "4 " + vote, "4 " + vote,
         true},
        {"vote only in the database", {4, kNoVote}, {4, kVote}, "4 " + vote, "4 " + vote,
         "4 " + vote, true},
        {"two votes", {4, kVote}, {4, kOtherVote}, conflict, "4 " + vote, "4 " + other, true},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string group = "g_" + std::to_string(number);
        const std::string single_dir = path("single_" + std::to_string(number++));
        if (c.single.term != 0) {
            write_meta(single_dir, c.single.term, c.single.vote);
        }
        if (c.merged.term != 0) {
            ASSERT_TRUE(merged_write(db.get(), group, c.merged.term, c.merged.vote).ok());
        }
        MixedStableStorage mixed("local-mixed://merged_path=" + path("db") +
                                 "&&single_path=" + single_dir);
        ASSERT_TRUE(mixed.init().ok());
        int64_t term = 0;
        PeerId peer;
        const base::Status status = mixed.get_term_and_votedfor(&term, &peer, group);
        EXPECT_EQ(c.expected, pair_text(status, term, peer));
        EXPECT_EQ(c.expected_single, single_pair(single_dir));
        EXPECT_EQ(c.expected_merged, merged_pair(db.get(), group));
        EXPECT_EQ(c.has_file, exists(single_dir.substr(dir_.size() + 1) + "/stable_meta"));
    }
}

TEST_F(StableStorageTest, MixedWritesAndFailures) {
    scoped_refptr<KVBasedMergedStableStorageImpl> db = open_database("db");
    const std::string parameter = "merged_path=" + path("db") + "&&single_path=" + path("single");
    MixedStableStorage mixed(parameter);
    int64_t term = 0;
    PeerId vote;
    EXPECT_EQ("error 22 MixedStableStorage of group g_0 not init, path: " + path("single"),
              pair_text(mixed.get_term_and_votedfor(&term, &vote, "g_0"), 0, PeerId()));
    ASSERT_TRUE(mixed.init().ok());
    ASSERT_TRUE(mixed.set_term_and_votedfor(3, PeerId(kVote), "g_0").ok());
    EXPECT_EQ(std::string("3 ") + kVote, single_pair(path("single")));
    EXPECT_EQ(std::string("3 ") + kVote, merged_pair(db.get(), "g_0"));
    // A file that cannot be written leaves the database alone.
    ASSERT_EQ(0, mkdir(path("single/stable_meta.tmp").c_str(), 0755));
    EXPECT_EQ(EIO, mixed.set_term_and_votedfor(4, PeerId(kOtherVote), "g_0").error_code());
    EXPECT_EQ(std::string("3 ") + kVote, merged_pair(db.get(), "g_0"));

    // Without "&&single_path=" the storage is bad for good.
    MixedStableStorage bad("merged_path=" + path("db"));
    EXPECT_TRUE(bad.is_bad());
    EXPECT_EQ("error 22 MixedStableStorage is bad, path ",
              pair_text(bad.init(), 0, PeerId()));
    EXPECT_EQ(EINVAL, bad.set_term_and_votedfor(1, PeerId(kVote), "g_0").error_code());
    EXPECT_EQ(EINVAL, MixedStableStorage().gc_instance("merged_path=x", "g_0").error_code());

    // gc removes the directory and the key.
    ASSERT_TRUE(MixedStableStorage().gc_instance("local-mixed://" + parameter, "g_0").ok());
    EXPECT_FALSE(exists("single"));
    EXPECT_EQ(std::string("1 ") + kNoVote, merged_pair(db.get(), "g_0"));
}

TEST_F(StableStorageTest, SchemesReachTheirStorages) {
    testing::register_stable_storages();
    struct Case {
        std::string uri;
        std::string expected;
    };
    const Case cases[] = {
        {"local://" + path("s"), "5 " + std::string(kVote)},
        {"local-merged://" + path("m"), "5 " + std::string(kVote)},
        {"local-mixed://merged_path=" + path("m") + "&&single_path=" + path("x"),
         "5 " + std::string(kVote)},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const std::string group = "g_" + std::to_string(number++);
        std::unique_ptr<StableStorage> storage(StableStorage::create(c.uri));
        ASSERT_NE(nullptr, storage);
        ASSERT_TRUE(storage->init().ok());
        int64_t term = 0;
        PeerId vote;
        ASSERT_TRUE(storage->get_term_and_votedfor(&term, &vote, group).ok());
        EXPECT_EQ(1, term);
        ASSERT_TRUE(storage->set_term_and_votedfor(5, PeerId(kVote), group).ok());
        ASSERT_TRUE(storage->get_term_and_votedfor(&term, &vote, group).ok());
        EXPECT_EQ(c.expected, pair_text(base::Status(), term, vote));
    }
}

}  // namespace
}  // namespace raft
