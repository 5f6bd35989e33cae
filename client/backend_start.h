// The choice of the process's storage backend at client start.

#pragma once

#include <gflags/gflags_declare.h>

// "tovra" (the cluster's metadata and data servers, the default) or "zobs" (one bucket alone).
DECLARE_string(tovrafs_client_backend_mode);

namespace tovrafs {

// Creates the backend that tovrafs_client_backend_mode names (exact, case-sensitive) and points
// g_backend_client at it. In mode "tovra" it then starts the data-server client (and with it the
// master tracker). 0 on success; -1, logged at ERROR, for any other mode (g_backend_client stays
// null) or when the data-server client does not start (g_backend_client stays set). Called once,
// from the start-up thread, before any file-system request.
int init_backend_client();

}  // namespace tovrafs
