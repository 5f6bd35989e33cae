// Who may use the administration services of the Raft library (the CLI service and the status
// page): they change or reveal a group's membership, so they answer only calls from this host's
// loopback or over a connection the server authenticated; resetting a node's peers by force,
// which can split a group, only an authenticated operator.

#pragma once

namespace zelno {
namespace rpc {
class Controller;
}  // namespace rpc
}  // namespace zelno

namespace raft {

// The call came from a loopback address (127.0.0.0/8) or over an authenticated connection.
bool is_admin_call(const zelno::rpc::Controller* cntl);
// The call came over a connection authenticated as a person (not a service).
bool is_authenticated_operator(const zelno::rpc::Controller* cntl);

}  // namespace raft
