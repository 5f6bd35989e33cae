// The packed build version that the client sends to the master (`ClientReportRequest.version`,
// `QueryNamespaceWithNameRequest.version`): major in bits 63-56, minor in 55-48, build in 47-32 and
// revision in 31-0.

#pragma once

#include <cstdint>
#include <string>

namespace tovrafs {

// Reads a build version text of four decimal numbers joined by "-" in the order major, minor,
// build, revision ("1-2-4-2481" packs to 0x01020004000009B1), with the conversions of
// "%hhu-%hhu-%hu-%u". Parts that do not read stay 0. Stores the packed value in *packed and
// returns the number of parts read, 0 to 4; the caller reports a text that gives fewer than 4.
int pack_build_version(const std::string& text, uint64_t* packed);

}  // namespace tovrafs
