// Writes and reads terms and votes through one stable storage, then dies at once, as a crash
// would: no destructor runs and the merged database is never closed. Reports on standard output
// "saved <group> <term> <vote>" after each write returned OK and "read <group> <term> <vote>"
// after each read; "error <step> <code>" before exiting with status 3.

#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "base/strings/string_split.h"
#include "raft/merged_stable.h"
#include "raft/mixed_stable.h"
#include "raft/stable.h"

DEFINE_string(scheme, "local", "local, local-merged or local-mixed");
DEFINE_string(path, "", "The storage's URI parameter");
DEFINE_string(write, "", "group:term:vote-address:port:index to write, or empty");
DEFINE_string(read, "", "Comma-separated groups to read after the write");

namespace {

void report(const std::string& line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

[[noreturn]] void fail(const char* step, int code) {
    report(std::string("error ") + step + " " + std::to_string(code));
    _exit(3);
}

raft::StableStorage* make_storage() {
    if (FLAGS_scheme == "local") {
        return new raft::FileBasedSingleStableStorage(FLAGS_path);
    }
    if (FLAGS_scheme == "local-merged") {
        return new raft::KVBasedMergedStableStorage(FLAGS_path);
    }
    if (FLAGS_scheme == "local-mixed") {
        return new raft::MixedStableStorage(FLAGS_path);
    }
    fail("scheme", EINVAL);
}

}  // namespace

int main(int argc, char** argv) {
    google::ParseCommandLineFlags(&argc, &argv, true);
    raft::StableStorage* storage = make_storage();
    const base::Status init_status = storage->init();
    if (!init_status.ok()) {
        fail("init", init_status.error_code());
    }
    if (!FLAGS_write.empty()) {
        // The group and the term come first; the vote is the rest.
        const size_t group_end = FLAGS_write.find(':');
        const size_t term_end = FLAGS_write.find(':', group_end + 1);
        if (group_end == std::string::npos || term_end == std::string::npos) {
            fail("write_flag", EINVAL);
        }
        const std::string group = FLAGS_write.substr(0, group_end);
        const int64_t term = std::stoll(FLAGS_write.substr(group_end + 1, term_end - group_end - 1));
        raft::PeerId vote;
        if (vote.parse(FLAGS_write.substr(term_end + 1)) != 0) {
            fail("vote", EINVAL);
        }
        const base::Status status = storage->set_term_and_votedfor(term, vote, group);
        if (!status.ok()) {
            fail("write", status.error_code());
        }
        report("saved " + group + " " + std::to_string(term) + " " + vote.to_string());
    }
    std::vector<std::string> groups;
    base::SplitString(FLAGS_read, ',', &groups);
    for (const std::string& group : groups) {
        if (group.empty()) {
            continue;
        }
        int64_t term = 0;
        raft::PeerId vote;
        const base::Status status = storage->get_term_and_votedfor(&term, &vote, group);
        if (!status.ok()) {
            fail("read", status.error_code());
        }
        report("read " + group + " " + std::to_string(term) + " " + vote.to_string());
    }
    _exit(0);
}
