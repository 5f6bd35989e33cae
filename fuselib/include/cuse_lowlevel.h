// Character devices in user space: a low-level session that serves one device node created by
// the kernel's CUSE device ("/dev/cuse") instead of a file system. The device's open, read,
// write, flush, release, fsync, ioctl and poll calls arrive as requests and are answered with the
// reply functions of fuse_lowlevel.h. Usable from C.

#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "fuselib/include/fuse_lowlevel.h"

#ifdef __cplusplus
extern "C" {
#endif

// A flag of cuse_info.flags: ioctls may carry arguments the kernel does not know.
#define CUSE_UNRESTRICTED_IOCTL (1 << 0)

// What the caller describes of its device.
struct cuse_info {
    unsigned dev_major;
    unsigned dev_minor;
    unsigned dev_info_argc;
    const char** dev_info_argv;  // e.g. "DEVNAME=mydev"; at most 4096 bytes with their NULs
    unsigned flags;              // passed to the kernel as they are
};

// The device's operations; a missing one is answered ENOSYS.
struct cuse_lowlevel_ops {
    void (*init)(void* userdata, struct fuse_conn_info* conn);
    void (*init_done)(void* userdata);  // after the kernel got the INIT answer
    void (*destroy)(void* userdata);
    void (*open)(fuse_req_t req, struct fuse_file_info* fi);
    void (*read)(fuse_req_t req, size_t size, off_t off, struct fuse_file_info* fi);
    void (*write)(fuse_req_t req, const char* buf, size_t size, off_t off, struct fuse_file_info* fi);
    void (*flush)(fuse_req_t req, struct fuse_file_info* fi);
    void (*release)(fuse_req_t req, struct fuse_file_info* fi);
    void (*fsync)(fuse_req_t req, int datasync, struct fuse_file_info* fi);
    void (*ioctl)(fuse_req_t req, unsigned int cmd, void* arg, struct fuse_file_info* fi, unsigned int flags,
                  const void* in_buf, size_t in_bufsz, size_t out_bufsz);
    void (*poll)(fuse_req_t req, struct fuse_file_info* fi, struct fuse_pollhandle* ph);
};

// A session for the device; its descriptor is set by the caller (cuse_lowlevel_setup() opens
// "/dev/cuse"). Returns null after logging.
struct fuse_session* cuse_lowlevel_new(struct fuse_args* args, const struct cuse_info* ci,
                                       const struct cuse_lowlevel_ops* clop, void* userdata);

// Parses the command line, creates the session, opens "/dev/cuse", installs the signal handlers
// and detaches unless -f was given. Sets *multithreaded unless -s was given. Returns null after
// logging, with nothing left open.
struct fuse_session* cuse_lowlevel_setup(int argc, char* argv[], const struct cuse_info* ci,
                                         const struct cuse_lowlevel_ops* clop, int* multithreaded, void* userdata);
// Removes the signal handlers and destroys the session.
void cuse_lowlevel_teardown(struct fuse_session* se);

// Sets up, serves and tears down. Returns 0, or 1 when set-up failed or the loop returned -1.
int cuse_lowlevel_main(int argc, char* argv[], const struct cuse_info* ci, const struct cuse_lowlevel_ops* clop,
                       void* userdata);

#ifdef __cplusplus
}
#endif
