// The version report: a process that runs a server tells the report service named by
// -trackme_server which revision of the framework it runs and where it serves, at most once per
// interval (30 s unless the service asks for another, 30..600 s). The service may answer that the
// revision is affected by a known problem, which is logged once per change.
//
// -trackme_server is empty by default, which turns the report off: no channel, no request.
//
// Every function is thread-safe.

#pragma once

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"

namespace zelno {
namespace rpc {

DECLARE_string(trackme_server);

// Records the address this process serves at (IPv4 only); the first call wins. A port mapped to
// the host by the PaaS environment file is recorded as the host port.
void SetTrackMeAddress(base::EndPoint point);

// Called once a second by the background task: sends a report when one is due.
void TrackMe();

// The host port published for `container_port` by "$HOME/quenda_run/logs/env.log" (a line
// "QUENDA_HOST_PORT_<port>=<host port>"), or -1.
int ReadQuendaHostPort(int container_port);

namespace details {
// For tests: the next TrackMe() call finds a report due, and the interval now in force.
void MakeTrackMeDue();
int TrackMeInterval();
}  // namespace details

}  // namespace rpc
}  // namespace zelno
