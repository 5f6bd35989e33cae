// Access to tcmalloc's allocator extension without linking tcmalloc: the program chooses its
// allocator, and the framework only asks whether tcmalloc is there.

#pragma once

class MallocExtension;

namespace zelno {
namespace rpc {

// tcmalloc's MallocExtension::instance(): its own accessor when tcmalloc is linked into the
// program, else the one of a tcmalloc library loaded after the program (looked up once), else
// null. Thread-safe.
MallocExtension* GetTcmallocExtension();

// Hands tcmalloc's free pages back to the system. False (nothing done) without tcmalloc.
bool ReleaseTcmallocFreeMemory();

}  // namespace rpc
}  // namespace zelno
