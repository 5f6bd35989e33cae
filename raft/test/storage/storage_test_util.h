// Shared by the storage tests: a fresh scratch directory per test (removed afterwards) with
// helpers that speak files, flags restored after each test, the log prototypes registered once,
// and a bounded way to run the outside tools that read what the storage wrote.

#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "raft/log_entry.h"

namespace raft {
namespace testing {

// Removes a directory tree. Segments delete their files in background zthreads, which may race
// the removal, so it is retried for up to a second.
bool remove_tree(const std::string& path);

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/raft_storage_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir_template));
        dir_ = dir_template;
    }

    void TearDown() override { EXPECT_TRUE(remove_tree(dir_)) << dir_; }

    std::string path(const std::string& relative) const { return dir_ + "/" + relative; }

    void write_file(const std::string& relative, const std::string& contents) {
        ASSERT_EQ(static_cast<int>(contents.size()),
                  base::WriteFile(base::FilePath(path(relative)), contents.data(),
                                  static_cast<int>(contents.size())))
            << relative;
    }

    std::string read_file(const std::string& relative) const {
        std::string contents;
        EXPECT_TRUE(base::ReadFileToString(base::FilePath(path(relative)), &contents)) << relative;
        return contents;
    }

    bool exists(const std::string& relative) const {
        return base::PathExists(base::FilePath(path(relative)));
    }

    // The names in the scratch directory (or a subdirectory of it), sorted.
    std::vector<std::string> list(const std::string& relative = std::string()) const;

    std::string dir_;

private:
    google::FlagSaver flag_saver_;
};

// A data entry (with its payload) or a no-op; one reference for the caller.
LogEntry* make_entry(int64_t index, int64_t term, const std::string& data);
// A configuration entry of the given peer texts; old_peers null when empty.
LogEntry* make_configuration_entry(int64_t index, int64_t term, const std::vector<std::string>& peers,
                                   const std::vector<std::string>& old_peers = {});

// The payload of an entry handed out with one reference, which it drops; "<null>" for null.
std::string take_data(LogEntry* entry);

// The name of a closed or open segment file.
std::string closed_segment_name(int64_t first_index, int64_t last_index);
std::string open_segment_name(int64_t first_index);

// Registers the "local" and "memory" log prototypes (once per process), as the library's
// initialisation does.
void register_log_storages();

// Runs a shell command line with a time limit of timeout_s; its standard output and error land in
// *output. The exit status, 124 when the limit cut it short.
int run_command(const std::string& command_line, std::string* output, int timeout_s = 120);

// Why a test that preloads a library into, or traces, a child process cannot run in this build, or
// null when it can: the sanitizers' runtimes must come first in a process and refuse to be traced.
inline const char* preload_and_trace_unsupported() {
#if defined(TOVRA_SANITIZER_ADDRESS) || defined(TOVRA_SANITIZER_THREAD)
    return "preloaded libraries and tracing do not mix with the sanitizer runtime";
#else
    return nullptr;
#endif
}

// After a process that ran with the power-loss shim (tools/power_loss_shim.c) watching dir and
// keeping its record in shadow was killed: puts back in dir what the shim recorded as durable,
// exactly the names of its manifest, each with its content as of its last sync (empty when never
// synced), and removes shadow.
void cut_power(const std::string& dir, const std::string& shadow);

// The text of what `command_line` needs quoted for the shell.
std::string shell_quote(const std::string& text);

}  // namespace testing
}  // namespace raft
