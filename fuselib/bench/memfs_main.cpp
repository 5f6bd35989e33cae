// The in-memory test file system as a program, for benchmarks that need a real mount:
// fuselib_memfs [FUSE options] <mountpoint>.

#include "fuselib/include/fuse.h"
#include "fuselib/test/memory_filesystem.h"

int main(int argc, char* argv[]) {
    fuselib_test::MemoryFilesystem fs;
    struct fuse_operations op = fs.operations();
    return fuse_main_real(argc, argv, &op, sizeof(op), &fs);
}
