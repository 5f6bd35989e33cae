// Character devices in user space on top of the low-level session: the device's description,
// the answer to CUSE_INIT, the forwarding of the eight device operations, set-up and a main.

#include "fuselib/include/cuse_lowlevel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <linux/fuse.h>

#include "fuselib/lib/fuse_i.h"

// Owned by the session and freed with it.
struct cuse_data {
    struct cuse_lowlevel_ops clop;
    unsigned max_read;
    unsigned dev_major;
    unsigned dev_minor;
    unsigned flags;
    unsigned dev_info_len;
    char dev_info[];  // the information strings back to back, each with its NUL
};

namespace {

const unsigned kCuseMaxRead = 131072;
const char kCuseDevice[] = "/dev/cuse";

const struct fuse_opt kill_subtype_opts[] = {
    FUSE_OPT_KEY("subtype=", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_END,
};

struct cuse_lowlevel_ops* req_clop(fuse_req_t req) {
    return &req->se->cuse_data->clop;
}

void cuse_fll_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    req_clop(req)->open(req, fi);
}

void cuse_fll_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
    (void)ino;
    req_clop(req)->read(req, size, off, fi);
}

void cuse_fll_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                    struct fuse_file_info* fi) {
    (void)ino;
    req_clop(req)->write(req, buf, size, off, fi);
}

void cuse_fll_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    req_clop(req)->flush(req, fi);
}

void cuse_fll_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    req_clop(req)->release(req, fi);
}

void cuse_fll_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
    (void)ino;
    req_clop(req)->fsync(req, datasync, fi);
}

void cuse_fll_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void* arg, struct fuse_file_info* fi,
                    unsigned int flags, const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
    (void)ino;
    req_clop(req)->ioctl(req, cmd, arg, fi, flags, in_buf, in_bufsz, out_bufsz);
}

void cuse_fll_poll(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct fuse_pollhandle* ph) {
    (void)ino;
    req_clop(req)->poll(req, fi, ph);
}

struct cuse_data* cuse_prep_data(const struct cuse_info* ci, const struct cuse_lowlevel_ops* clop) {
    size_t dev_info_len = 0;
    for (unsigned i = 0; i < ci->dev_info_argc; i++) dev_info_len += strlen(ci->dev_info_argv[i]) + 1;
    if (dev_info_len > CUSE_INIT_INFO_MAX) {
        fuse_log(FUSE_LOG_ERR, "cuse: dev_info (%zu) too large, limit=%u\n", dev_info_len, CUSE_INIT_INFO_MAX);
        return NULL;
    }
    struct cuse_data* cd = (struct cuse_data*)calloc(1, sizeof(struct cuse_data) + dev_info_len);
    if (!cd) {
        fuse_log(FUSE_LOG_ERR, "cuse: failed to allocate cuse_data\n");
        return NULL;
    }
    memcpy(&cd->clop, clop, sizeof(cd->clop));
    cd->max_read = kCuseMaxRead;
    cd->dev_major = ci->dev_major;
    cd->dev_minor = ci->dev_minor;
    cd->dev_info_len = dev_info_len;
    cd->flags = ci->flags;
    char* p = cd->dev_info;
    for (unsigned i = 0; i < ci->dev_info_argc; i++) p = stpcpy(p, ci->dev_info_argv[i]) + 1;
    return cd;
}

}  // namespace

extern "C" struct fuse_session* cuse_lowlevel_new(struct fuse_args* args, const struct cuse_info* ci,
                                                  const struct cuse_lowlevel_ops* clop, void* userdata) {
    struct cuse_data* cd = cuse_prep_data(ci, clop);
    if (!cd) return NULL;

    struct fuse_lowlevel_ops lop;
    memset(&lop, 0, sizeof(lop));
    lop.init = clop->init;
    lop.destroy = clop->destroy;
    lop.open = clop->open ? cuse_fll_open : NULL;
    lop.read = clop->read ? cuse_fll_read : NULL;
    lop.write = clop->write ? cuse_fll_write : NULL;
    lop.flush = clop->flush ? cuse_fll_flush : NULL;
    lop.release = clop->release ? cuse_fll_release : NULL;
    lop.fsync = clop->fsync ? cuse_fll_fsync : NULL;
    lop.ioctl = clop->ioctl ? cuse_fll_ioctl : NULL;
    lop.poll = clop->poll ? cuse_fll_poll : NULL;

    struct fuse_session* se = fuse_session_new(args, &lop, sizeof(lop), userdata);
    if (!se) {
        free(cd);
        return NULL;
    }
    se->cuse_data = cd;
    return se;
}

// The CUSE_INIT handler, reached through the dispatcher's weak reference.
extern "C" void cuse_lowlevel_init(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    (void)nodeid;
    const struct cuse_init_in* arg = (const struct cuse_init_in*)inarg;
    struct fuse_session* se = req->se;
    struct cuse_data* cd = se->cuse_data;
    size_t bufsize = se->bufsize;

    if (se->debug) {
        fuse_log(FUSE_LOG_DEBUG, "CUSE_INIT: %u.%u\n", arg->major, arg->minor);
        fuse_log(FUSE_LOG_DEBUG, "flags=0x%08x\n", arg->flags);
    }
    se->conn.proto_major = arg->major;
    __atomic_store_n(&se->conn.proto_minor, arg->minor, __ATOMIC_RELAXED);
    se->conn.capable = 0;
    __atomic_store_n(&se->conn.want, 0, __ATOMIC_RELAXED);

    if (arg->major < 7) {
        fuse_log(FUSE_LOG_ERR, "cuse: unsupported protocol version: %u.%u\n", arg->major, arg->minor);
        fuse_reply_err(req, EPROTO);
        return;
    }
    if (bufsize < FUSE_MIN_READ_BUFFER) {
        fuse_log(FUSE_LOG_ERR, "cuse: warning: buffer size too small: %zu\n", bufsize);
        bufsize = FUSE_MIN_READ_BUFFER;
        __atomic_store_n(&se->bufsize, bufsize, __ATOMIC_RELAXED);
    }
    if (se->conn.max_write > bufsize - FUSE_BUFFER_HEADER_SIZE) se->conn.max_write = bufsize - FUSE_BUFFER_HEADER_SIZE;

    se->got_init = 1;
    if (cd->clop.init) cd->clop.init(se->userdata, &se->conn);

    struct cuse_init_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    outarg.major = FUSE_KERNEL_VERSION;
    outarg.minor = FUSE_LL_KERNEL_MINOR_VERSION;
    outarg.flags = cd->flags;
    outarg.max_read = cd->max_read;
    outarg.max_write = se->conn.max_write;
    outarg.dev_major = cd->dev_major;
    outarg.dev_minor = cd->dev_minor;

    if (se->debug) {
        fuse_log(FUSE_LOG_DEBUG, "   CUSE_INIT: %u.%u\n", outarg.major, outarg.minor);
        fuse_log(FUSE_LOG_DEBUG, "   flags=0x%08x\n", outarg.flags);
        fuse_log(FUSE_LOG_DEBUG, "   max_read=0x%08x\n", outarg.max_read);
        fuse_log(FUSE_LOG_DEBUG, "   max_write=0x%08x\n", outarg.max_write);
        fuse_log(FUSE_LOG_DEBUG, "   dev_major=%u\n", outarg.dev_major);
        fuse_log(FUSE_LOG_DEBUG, "   dev_minor=%u\n", outarg.dev_minor);
        fuse_log(FUSE_LOG_DEBUG, "   dev_info: %.*s\n", (int)cd->dev_info_len, cd->dev_info);
    }

    struct iovec iov[2];
    iov[0].iov_base = &outarg;
    iov[0].iov_len = sizeof(outarg);
    iov[1].iov_base = cd->dev_info;
    iov[1].iov_len = cd->dev_info_len;
    // The answer ends the request; init_done comes after the kernel has it.
    fuse_reply_iov(req, iov, cd->dev_info_len ? 2 : 1);
    if (cd->clop.init_done) cd->clop.init_done(se->userdata);
}

extern "C" struct fuse_session* cuse_lowlevel_setup(int argc, char* argv[], const struct cuse_info* ci,
                                                    const struct cuse_lowlevel_ops* clop, int* multithreaded,
                                                    void* userdata) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    struct fuse_cmdline_opts opts;
    struct fuse_session* se;
    int fd;

    if (fuse_parse_cmdline(&args, &opts) == -1) return NULL;
    *multithreaded = !opts.singlethread;
    if (fuse_opt_parse(&args, NULL, kill_subtype_opts, NULL) == -1) goto out;

    // Descriptors 0, 1 and 2 must be open, or the device could land on one of them.
    do {
        fd = open("/dev/null", O_RDWR);
        if (fd > 2) close(fd);
    } while (fd >= 0 && fd <= 2);

    se = cuse_lowlevel_new(&args, ci, clop, userdata);
    if (se == NULL) goto out;

    fd = open(kCuseDevice, O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        if (errno == ENODEV || errno == ENOENT) {
            fuse_log(FUSE_LOG_ERR, "cuse: device not found, try 'modprobe cuse' first\n");
        } else {
            fuse_log(FUSE_LOG_ERR, "cuse: failed to open %s: %s\n", kCuseDevice, strerror(errno));
        }
        goto err_se;
    }
    se->fd = fd;

    if (fuse_set_signal_handlers(se) == -1) goto err_se;
    if (fuse_daemonize(opts.foreground) == -1) goto err_sig;

    free(opts.mountpoint);
    fuse_opt_free_args(&args);
    return se;

err_sig:
    fuse_remove_signal_handlers(se);
err_se:
    fuse_session_destroy(se);
out:
    free(opts.mountpoint);
    fuse_opt_free_args(&args);
    return NULL;
}

extern "C" void cuse_lowlevel_teardown(struct fuse_session* se) {
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
}

extern "C" int cuse_lowlevel_main(int argc, char* argv[], const struct cuse_info* ci,
                                  const struct cuse_lowlevel_ops* clop, void* userdata) {
    int multithreaded;
    struct fuse_session* se = cuse_lowlevel_setup(argc, argv, ci, clop, &multithreaded, userdata);
    if (se == NULL) return 1;
    int res;
    if (multithreaded) {
        struct fuse_loop_config config;
        config.clone_fd = 0;
        config.max_idle_threads = 10;
        res = fuse_session_loop_mt_32(se, &config);
    } else {
        res = fuse_session_loop(se);
    }
    cuse_lowlevel_teardown(se);
    return res == -1 ? 1 : 0;
}
