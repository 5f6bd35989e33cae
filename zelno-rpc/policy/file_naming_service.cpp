#include "zelno-rpc/policy/file_naming_service.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>

#include "base/files/file_watcher.h"
#include "base/logging.h"
#include "zelno-rpc/policy/list_naming_service.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {
const uint64_t kPollIntervalUs = 100000;
}  // namespace

int FileNamingService::GetServers(const char* path, std::vector<ServerNode>* servers) {
    servers->clear();
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        const int error = errno;
        PLOG(ERROR) << "Fail to open `" << path << '\'';
        return error;
    }
    std::set<ServerNode> seen;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    while ((length = getline(&line, &capacity, file)) != -1) {
        if (length > 0 && line[length - 1] == '\n') {
            --length;
        }
        AppendServerOfEntry(base::StringPiece(line, length), &seen, servers);
    }
    VLOG(99) << "Got " << servers->size() << (servers->size() > 1 ? " servers" : " server");
    free(line);
    fclose(file);
    return 0;
}

int FileNamingService::RunNamingService(const char* path, NamingServiceActions* actions) {
    base::FileWatcher watcher;
    if (path == nullptr || watcher.init(path) != 0) {
        LOG(ERROR) << "Fail to init FileWatcher on `" << (path != nullptr ? path : "") << '\'';
        return -1;
    }
    std::vector<ServerNode> servers;
    bool has_reported = false;
    bool needs_read = true;
    for (;;) {
        if (needs_read) {
            const int rc = GetServers(path, &servers);
            if (rc == 0) {
                actions->ResetServers(servers);
                has_reported = true;
            } else if (!has_reported) {
                return rc;
            }
            // A failed later read was logged by GetServers; the last list stays in force and
            // the next change of the file is read again.
            needs_read = false;
        }
        const base::FileWatcher::Change change = watcher.check_and_consume();
        if (change > 0) {
            needs_read = true;
            continue;
        }
        if (change < 0) {
            LOG(ERROR) << '`' << path << "' was deleted";
        }
        if (zthread_usleep(kPollIntervalUs) != 0) {
            if (errno == ESTOP) {
                return 0;
            }
            PLOG(ERROR) << "Fail to sleep";
            return -1;
        }
    }
}

void FileNamingService::Describe(std::ostream& os, const DescribeOptions&) const { os << "file"; }

NamingService* FileNamingService::New() const { return new FileNamingService; }

void FileNamingService::Destroy() { delete this; }

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
