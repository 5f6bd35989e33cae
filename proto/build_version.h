// The packed build version that the client sends to the master (`ClientReportRequest.version`,
// `QueryNamespaceWithNameRequest.version`): major in bits 63-56, minor in 55-48, build in 47-32 and
// revision in 31-0.

#pragma once

#include <cstdint>
#include <string>

namespace tovrafs {

// Packs a build version text of four decimal numbers joined by "-" in the order major, minor,
// build, revision ("1-2-4-2481" packs to 0x01020004000009B1), read with the conversions of
// "%hhu-%hhu-%hu-%u". Parts that do not read stay 0; a text that gives fewer than four parts is
// logged at ERROR with the number of parts read.
uint64_t pack_build_version(const std::string& text);

}  // namespace tovrafs
