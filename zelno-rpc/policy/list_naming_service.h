// zelno::rpc::policy::ListNamingService ("list://"): the servers are written into the naming URL,
// separated by "," (or the first character of --list_naming_splitter). Read once, in the caller's
// thread, when the channel is set up; the list never changes afterwards.
//
// SplitIntoServerAndTag is the entry grammar shared by the list, file and remote-file sources:
//   [blanks] address [blanks [tag] [# comment]]     or     [blanks] # comment
// The address runs to the first blank; the tag runs to the next "#", trailing blanks removed.

#pragma once

#include <set>
#include <vector>

#include "base/strings/string_piece.h"
#include "zelno-rpc/naming_service.h"

namespace zelno {
namespace rpc {
namespace policy {

// False for a blank or comment entry. Otherwise true with `server` (when given) set to the
// address and `tag` (when given) to the tag or cleared. When the address runs to the end of the
// entry the tag is left untouched, so callers clear it first. Both point into `entry`.
bool SplitIntoServerAndTag(const base::StringPiece& entry, base::StringPiece* server,
                           base::StringPiece* tag);

// Parses one entry and appends its node to `servers` unless the entry is blank, a comment, has an
// invalid address (ERROR "Invalid address=`<address>'") or repeats a node in `seen`.
void AppendServerOfEntry(const base::StringPiece& entry, std::set<ServerNode>* seen,
                         std::vector<ServerNode>* servers);

class ListNamingService : public NamingService {
public:
    // 0, or -1 (FATAL "Param[service_name] is NULL", the process goes on) for a null name.
    int GetServers(const char* service_name, std::vector<ServerNode>* servers);

    // Always 0; resets the servers once (to an empty list when the name is null).
    int RunNamingService(const char* service_name, NamingServiceActions* actions) override;
    bool RunNamingServiceReturnsQuickly() override { return true; }
    void Describe(std::ostream& os, const DescribeOptions& options) const override;
    NamingService* New() const override;
    void Destroy() override;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
