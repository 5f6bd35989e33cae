#include "raft/test/storage/storage_test_util.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/strings/string_printf.h"
#include "raft/log.h"
#include "raft/memory_log.h"
#include "raft/storage.h"

namespace raft {
namespace testing {

bool remove_tree(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (base::DeleteFile(base::FilePath(path), true)) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

std::vector<std::string> StorageTest::list(const std::string& relative) const {
    std::vector<std::string> names;
    DIR* dir = opendir(relative.empty() ? dir_.c_str() : path(relative).c_str());
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

LogEntry* make_entry(int64_t index, int64_t term, const std::string& data) {
    LogEntry* entry = new LogEntry;
    entry->AddRef();
    entry->id = LogId(index, term);
    entry->type = data.empty() ? ENTRY_TYPE_NO_OP : ENTRY_TYPE_DATA;
    entry->data.append(data);
    return entry;
}

LogEntry* make_configuration_entry(int64_t index, int64_t term, const std::vector<std::string>& peers,
                                   const std::vector<std::string>& old_peers) {
    LogEntry* entry = new LogEntry;
    entry->AddRef();
    entry->id = LogId(index, term);
    entry->type = ENTRY_TYPE_CONFIGURATION;
    entry->peers = new std::vector<PeerId>;
    for (const std::string& peer : peers) {
        entry->peers->push_back(PeerId(peer));
    }
    if (!old_peers.empty()) {
        entry->old_peers = new std::vector<PeerId>;
        for (const std::string& peer : old_peers) {
            entry->old_peers->push_back(PeerId(peer));
        }
    }
    return entry;
}

std::string take_data(LogEntry* entry) {
    if (entry == nullptr) {
        return "<null>";
    }
    const std::string data = entry->data.to_string();
    entry->Release();
    return data;
}

std::string closed_segment_name(int64_t first_index, int64_t last_index) {
    return base::StringPrintf("log_%020ld_%020ld", static_cast<long>(first_index),
                              static_cast<long>(last_index));
}

std::string open_segment_name(int64_t first_index) {
    return base::StringPrintf("log_inprogress_%020ld", static_cast<long>(first_index));
}

void register_log_storages() {
    static std::once_flag once;
    std::call_once(once, [] {
        static SegmentLogStorage local_log;
        static MemoryLogStorage memory_log;
        ASSERT_EQ(0, log_storage_extension()->Register("local", &local_log));
        ASSERT_EQ(0, log_storage_extension()->Register("memory", &memory_log));
    });
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

void cut_power(const std::string& dir, const std::string& shadow) {
    std::ifstream manifest(shadow + "/manifest");
    ASSERT_TRUE(manifest.good()) << "no manifest in " << shadow;
    ASSERT_TRUE(remove_tree(dir));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    std::string generation;
    std::string inode;
    std::string name;
    while (manifest >> generation >> inode >> name) {
        std::string content;
        base::ReadFileToString(base::FilePath(shadow + "/files/" + inode + "_" + generation),
                               &content);
        const std::string target = dir + "/" + name;
        ASSERT_EQ(static_cast<int>(content.size()),
                  base::WriteFile(base::FilePath(target), content.data(),
                                  static_cast<int>(content.size())));
    }
    ASSERT_TRUE(remove_tree(shadow));
}

int run_command(const std::string& command_line, std::string* output, int timeout_s) {
    const std::string full = base::StringPrintf("timeout -s KILL %d sh -c %s 2>&1", timeout_s,
                                                shell_quote(command_line).c_str());
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    output->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        output->append(buf, n);
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testing
}  // namespace raft
