// Meta files: the format, the failure lines, and what outside readers (protoc, strace) see of
// them.

#include <errno.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory/scoped_refptr.h"
#include "base/test/log_capture.h"
#include "proto/raft/local_storage.pb.h"
#include "raft/file_system_adaptor.h"
#include "raft/protobuf_file.h"
#include "raft/test/storage/storage_test_util.h"

namespace raft {
namespace {

class ProtoBufFileTest : public testing::StorageTest {
protected:
    static StablePBMeta stable_meta(int64_t term) {
        StablePBMeta meta;
        meta.set_term(term);
        meta.set_votedfor("10.0.0.1:8100:0");
        return meta;
    }
};

TEST_F(ProtoBufFileTest, SaveThenLoad) {
    const StablePBMeta meta = stable_meta(3);
    ProtoBufFile file(path("stable_meta"));
    ASSERT_EQ(0, file.save(&meta, true));
    const std::string bytes = read_file("stable_meta");
    EXPECT_EQ(std::string("\x00\x00\x00\x13\x08\x03\x12\x0f", 8), bytes.substr(0, 8));
    EXPECT_EQ(23u, bytes.size());
    EXPECT_FALSE(exists("stable_meta.tmp"));
    StablePBMeta loaded;
    ASSERT_EQ(0, file.load(&loaded));
    EXPECT_EQ(meta.SerializeAsString(), loaded.SerializeAsString());

    LogPBMeta log_meta;
    log_meta.set_first_log_index(1);
    ASSERT_EQ(0, ProtoBufFile(path("log_meta")).save(&log_meta, false));
    EXPECT_EQ(std::string("\x00\x00\x00\x02\x08\x01", 6), read_file("log_meta"));
}

TEST_F(ProtoBufFileTest, SaveIntoAMissingDirectoryFailsWithEio) {
    base::LogCapture log;
    const StablePBMeta meta = stable_meta(1);
    EXPECT_EQ(EIO, ProtoBufFile(path("missing/stable_meta")).save(&meta, true));
    EXPECT_TRUE(log.contains("open file failed, path: " + path("missing/stable_meta") +
                             ": FILE_ERROR_NOT_FOUND"))
        << log.text();
}

TEST_F(ProtoBufFileTest, AFailedRenameKeepsTheOldFileWholeUntilALaterSave) {
    const StablePBMeta old_meta = stable_meta(1);
    ProtoBufFile file(path("stable_meta"));
    ASSERT_EQ(0, file.save(&old_meta, false));
    // A directory in the way of the rename.
    ASSERT_EQ(0, mkdir(path("blocked").c_str(), 0755));
    write_file("blocked/x", "");
    ProtoBufFile blocked(path("blocked"));
    base::LogCapture log;
    const StablePBMeta new_meta = stable_meta(2);
    EXPECT_EQ(EIO, blocked.save(&new_meta, false));
    EXPECT_TRUE(log.contains("rename failed, old: " + path("blocked.tmp"))) << log.text();
    EXPECT_TRUE(exists("blocked.tmp"));
    StablePBMeta loaded;
    ASSERT_EQ(0, file.load(&loaded));
    EXPECT_EQ(1, loaded.term());
}

TEST_F(ProtoBufFileTest, LoadFailures) {
    StablePBMeta meta = stable_meta(5);
    errno = 0;
    EXPECT_EQ(-1, ProtoBufFile(path("missing")).load(&meta));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(5, meta.term());

    const struct {
        const char* name;
        std::string bytes;
        const char* line;  // empty: fails without a line
    } cases[] = {
        {"empty", "", "read len failed, path: "},
        {"three bytes", std::string("\x00\x00\x00", 3), "read len failed, path: "},
        {"short body", std::string("\x00\x00\x00\x05\x08\x01", 6), "read body failed, path: "},
        {"top bit", std::string("\x80\x00\x00\x01\x08", 5), "read body failed, path: "},
        {"no required field", std::string("\x00\x00\x00\x00", 4), ""},
    };
    for (const auto& c : cases) {
        write_file("bad", c.bytes);
        base::LogCapture log;
        StablePBMeta loaded = stable_meta(7);
        EXPECT_EQ(-1, ProtoBufFile(path("bad")).load(&loaded)) << c.name;
        if (c.line[0] != '\0') {
            EXPECT_TRUE(log.contains(c.line + path("bad"))) << c.name << log.text();
            EXPECT_EQ(7, loaded.term()) << c.name;
        }
    }
    // Bytes after the body are ignored; an empty body suits a message without required fields.
    write_file("extra", std::string("\x00\x00\x00\x02\x08\x09trailing", 14));
    LogPBMeta log_meta;
    EXPECT_EQ(0, ProtoBufFile(path("extra")).load(&log_meta));
    EXPECT_EQ(9, log_meta.first_log_index());
    write_file("empty_body", std::string("\x00\x00\x00\x00", 4));
    LocalSnapshotPbMeta snapshot_meta;
    EXPECT_EQ(0, ProtoBufFile(path("empty_body")).load(&snapshot_meta));
}

TEST_F(ProtoBufFileTest, HoldsAReferenceOnTheAdaptor) {
    scoped_refptr<FileSystemAdaptor> fs(new PosixFileSystemAdaptor);
    EXPECT_TRUE(fs->HasOneRef());
    {
        ProtoBufFile file(path("x"), fs.get());
        EXPECT_FALSE(fs->HasOneRef());
    }
    EXPECT_TRUE(fs->HasOneRef());
}

TEST_F(ProtoBufFileTest, ProtocDecodesTheBodyOfALogMeta) {
    LogPBMeta meta;
    meta.set_first_log_index(1234567);
    ASSERT_EQ(0, ProtoBufFile(path("log_meta")).save(&meta, true));
    write_file("body", read_file("log_meta").substr(4));
    std::string output;
    const std::string command = std::string(TOVRA_PROTOC) + " -I" + TOVRA_PROTO_SOURCE_DIR +
                                " --decode=raft.LogPBMeta raft/local_storage.proto < " +
                                testing::shell_quote(path("body"));
    ASSERT_EQ(0, testing::run_command(command, &output)) << output;
    EXPECT_EQ("first_log_index: 1234567\n", output);
}

TEST_F(ProtoBufFileTest, ASyncedSaveFlushesTheFileBeforeTheRenameAndTheDirectoryAfter) {
    if (access(TOVRA_STRACE, X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    if (testing::preload_and_trace_unsupported() != nullptr) {
        GTEST_SKIP() << testing::preload_and_trace_unsupported();
    }
    std::string output;
    // One append to a new log: the start writes log_meta with a synced save.
    const std::string command = std::string(TOVRA_STRACE) +
                                " -f -y -qq -e trace=fsync,fdatasync,rename -o " +
                                testing::shell_quote(path("trace")) + " " + TOVRA_RAFT_APPENDER +
                                " --dir=" + testing::shell_quote(path("log")) + " --count=0";
    int rc = testing::run_command(command, &output);
    if (rc != 0 && output.find("PTRACE") != std::string::npos) {
        GTEST_SKIP() << "tracing is not allowed here: " << output;
    }
    ASSERT_EQ(0, rc) << output;
    // Lines look like: 4321 fsync(5</tmp/x/log/log_meta.tmp>) = 0
    std::vector<std::string> lines;
    std::istringstream trace(read_file("trace"));
    for (std::string line; std::getline(trace, line);) {
        lines.push_back(line);
    }
    const std::string meta_path = path("log/log_meta");
    auto find_line = [&lines](size_t from, const std::string& a, const std::string& b) {
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(a) != std::string::npos && lines[i].find(b) != std::string::npos) {
                return i;
            }
        }
        return lines.size();
    };
    const size_t file_sync = find_line(0, "sync(", "<" + meta_path + ".tmp>) = 0");
    const size_t rename = find_line(0, "rename(\"" + meta_path + ".tmp\"", "\"" + meta_path + "\") = 0");
    const size_t dir_sync = find_line(rename, "fsync(", "<" + path("log") + ">) = 0");
    EXPECT_LT(file_sync, rename) << read_file("trace");
    EXPECT_LT(rename, dir_sync) << read_file("trace");
    EXPECT_LT(dir_sync, lines.size()) << read_file("trace");
}

}  // namespace
}  // namespace raft
