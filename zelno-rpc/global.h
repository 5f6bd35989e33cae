// The framework's one-time preparation of the process, and the registries it fills.
//
// GlobalInitializeOrDie runs, once per process, on the first use of a channel, a server, a
// protocol-name conversion or a composite channel; concurrent first callers wait for the one run
// and later callers return at once. It makes broken connections harmless (SIGPIPE is ignored
// unless the program installed a handler), sends protobuf's own log messages to the framework's
// log, initialises OpenSSL, creates and registers every built-in naming service, load balancer,
// naming revisor, compressor and protocol, and starts what runs beside the calls. A refused
// registration ends the process with exit status 1. Nothing is unregistered afterwards.

#pragma once

#include "zelno-rpc/extension.h"

namespace zelno {
namespace rpc {

class LoadBalancer;
class NamingService;

void GlobalInitializeOrDie();

// The registry of naming-service prototypes by URL scheme.
Extension<const NamingService>* NamingServiceExtension();
// The registry of load-balancer prototypes by policy name.
Extension<const LoadBalancer>* LoadBalancerExtension();

// The one object that owns the built-in prototypes, allocated by the global initialisation and
// never freed; null before it.
struct GlobalExtensions;
extern GlobalExtensions* g_ext;

}  // namespace rpc
}  // namespace zelno
