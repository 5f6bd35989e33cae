// The generic command line of a FUSE file system, help and version texts, detaching, the
// connection options a file system may apply in init, and a complete main for path-based file
// systems.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fuselib/include/fuse.h"
#include "fuselib/lib/fuse_i.h"
#include "fuselib/lib/mount.h"
#include "fuselib/lib/mount_util.h"

struct fuse_conn_info_opts {
    int atomic_o_trunc;
    int no_remote_posix_lock;
    int no_remote_flock;
    int splice_write;
    int splice_move;
    int splice_read;
    int no_splice_write;
    int no_splice_move;
    int no_splice_read;
    int auto_inval_data;
    int no_auto_inval_data;
    int no_readdirplus;
    int no_readdirplus_auto;
    int async_dio;
    int no_async_dio;
    int writeback_cache;
    int no_writeback_cache;
    int async_read;
    int sync_read;
    unsigned max_write;
    unsigned max_readahead;
    unsigned max_background;
    unsigned congestion_threshold;
    unsigned time_gran;
    int set_max_write;
    int set_max_readahead;
    int set_max_background;
    int set_congestion_threshold;
    int set_time_gran;
};

namespace {

#define FUSE_HELPER_OPT(t, p) { t, offsetof(struct fuse_cmdline_opts, p), 1 }

const struct fuse_opt fuse_helper_opts[] = {
    FUSE_HELPER_OPT("-h", show_help),
    FUSE_HELPER_OPT("--help", show_help),
    FUSE_HELPER_OPT("-V", show_version),
    FUSE_HELPER_OPT("--version", show_version),
    FUSE_HELPER_OPT("-d", debug),
    FUSE_HELPER_OPT("debug", debug),
    FUSE_HELPER_OPT("-d", foreground),
    FUSE_HELPER_OPT("debug", foreground),
    FUSE_OPT_KEY("-d", FUSE_OPT_KEY_KEEP),
    FUSE_OPT_KEY("debug", FUSE_OPT_KEY_KEEP),
    FUSE_HELPER_OPT("-f", foreground),
    FUSE_HELPER_OPT("-s", singlethread),
    FUSE_HELPER_OPT("fsname=", nodefault_subtype),
    FUSE_OPT_KEY("fsname=", FUSE_OPT_KEY_KEEP),
    FUSE_HELPER_OPT("subtype=", nodefault_subtype),
    FUSE_OPT_KEY("subtype=", FUSE_OPT_KEY_KEEP),
    FUSE_HELPER_OPT("clone_fd", clone_fd),
    {"max_idle_threads=%u", offsetof(struct fuse_cmdline_opts, max_idle_threads), 0},
    FUSE_OPT_END,
};

#define CONN_OPTION(t, p, v) { t, offsetof(struct fuse_conn_info_opts, p), v }

const struct fuse_opt conn_info_opt_spec[] = {
    CONN_OPTION("max_write=%u", max_write, 0),
    CONN_OPTION("max_write=", set_max_write, 1),
    CONN_OPTION("max_readahead=%u", max_readahead, 0),
    CONN_OPTION("max_readahead=", set_max_readahead, 1),
    CONN_OPTION("max_background=%u", max_background, 0),
    CONN_OPTION("max_background=", set_max_background, 1),
    CONN_OPTION("congestion_threshold=%u", congestion_threshold, 0),
    CONN_OPTION("congestion_threshold=", set_congestion_threshold, 1),
    CONN_OPTION("time_gran=%u", time_gran, 0),
    CONN_OPTION("time_gran=", set_time_gran, 1),
    CONN_OPTION("sync_read", sync_read, 1),
    CONN_OPTION("async_read", async_read, 1),
    CONN_OPTION("atomic_o_trunc", atomic_o_trunc, 1),
    CONN_OPTION("no_remote_lock", no_remote_posix_lock, 1),
    CONN_OPTION("no_remote_lock", no_remote_flock, 1),
    CONN_OPTION("no_remote_flock", no_remote_flock, 1),
    CONN_OPTION("no_remote_posix_lock", no_remote_posix_lock, 1),
    CONN_OPTION("splice_write", splice_write, 1),
    CONN_OPTION("no_splice_write", no_splice_write, 1),
    CONN_OPTION("splice_move", splice_move, 1),
    CONN_OPTION("no_splice_move", no_splice_move, 1),
    CONN_OPTION("splice_read", splice_read, 1),
    CONN_OPTION("no_splice_read", no_splice_read, 1),
    CONN_OPTION("auto_inval_data", auto_inval_data, 1),
    CONN_OPTION("no_auto_inval_data", no_auto_inval_data, 1),
    CONN_OPTION("readdirplus=no", no_readdirplus, 1),
    CONN_OPTION("readdirplus=yes", no_readdirplus, 0),
    CONN_OPTION("readdirplus=yes", no_readdirplus_auto, 1),
    CONN_OPTION("readdirplus=auto", no_readdirplus, 0),
    CONN_OPTION("readdirplus=auto", no_readdirplus_auto, 0),
    CONN_OPTION("async_dio", async_dio, 1),
    CONN_OPTION("no_async_dio", no_async_dio, 1),
    CONN_OPTION("writeback_cache", writeback_cache, 1),
    CONN_OPTION("no_writeback_cache", no_writeback_cache, 1),
    FUSE_OPT_END,
};

int fuse_helper_opt_proc(void* data, const char* arg, int key, struct fuse_args* outargs) {
    (void)outargs;
    struct fuse_cmdline_opts* opts = (struct fuse_cmdline_opts*)data;
    if (key != FUSE_OPT_KEY_NONOPT) return 1;

    if (opts->mountpoint) {
        fuse_log(FUSE_LOG_ERR, "fuse: invalid argument `%s'\n", arg);
        return -1;
    }
    if (fuse_mnt_parse_fuse_fd(arg) != -1) return fuse_opt_add_opt(&opts->mountpoint, arg);

    char mountpoint[PATH_MAX] = "";
    if (realpath(arg, mountpoint) == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse: bad mount point `%s': %s\n", arg, strerror(errno));
        return -1;
    }
    return fuse_opt_add_opt(&opts->mountpoint, mountpoint);
}

int add_default_subtype(const char* progname, struct fuse_args* args) {
    const char* basename = strrchr(progname, '/');
    if (basename == NULL) {
        basename = progname;
    } else if (basename[1] != '\0') {
        basename++;
    }
    size_t size = strlen(basename) + 64;
    char* subtype_opt = (char*)malloc(size);
    if (subtype_opt == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
        return -1;
    }
    snprintf(subtype_opt, size, "-osubtype=%s", basename);
    int res = fuse_opt_add_arg(args, subtype_opt);
    free(subtype_opt);
    return res;
}

}  // namespace

extern "C" int fuse_parse_cmdline(struct fuse_args* args, struct fuse_cmdline_opts* opts) {
    memset(opts, 0, sizeof(*opts));
    opts->max_idle_threads = 10;
    if (fuse_opt_parse(args, opts, fuse_helper_opts, fuse_helper_opt_proc) == -1) {
        free(opts->mountpoint);
        opts->mountpoint = NULL;
        return -1;
    }
    if (!opts->nodefault_subtype && args->argc > 0 && add_default_subtype(args->argv[0], args) == -1) {
        free(opts->mountpoint);
        opts->mountpoint = NULL;
        return -1;
    }
    return 0;
}

extern "C" void fuse_cmdline_help(void) {
    printf("    -h   --help            print help\n"
           "    -V   --version         print version\n"
           "    -d   -o debug          enable debug output (implies -f)\n"
           "    -f                     foreground operation\n"
           "    -s                     disable multi-threaded operation\n"
           "    -o clone_fd            use separate fuse device fd for each thread\n"
           "                           (may improve performance)\n"
           "    -o max_idle_threads    the maximum number of idle worker threads\n"
           "                           allowed (default: 10)\n");
}

extern "C" void fuse_lowlevel_help(void) {
    printf("    -o allow_other         allow access by all users\n"
           "    -o allow_root          allow access by root\n"
           "    -o auto_unmount        auto unmount on process termination\n");
}

extern "C" void fuse_lowlevel_version(void) {
    printf("using FUSE kernel interface version %i.%i\n", 7, FUSE_LL_KERNEL_MINOR_VERSION);
    fflush(stdout);
    fuse_mount_version();
}

extern "C" int fuse_daemonize(int foreground) {
    if (foreground) {
        (void)!chdir("/");
        return 0;
    }

    int waiter[2];
    if (pipe(waiter)) {
        perror("fuse_daemonize: pipe");
        return -1;
    }
    char completed;
    switch (fork()) {
        case -1:
            perror("fuse_daemonize: fork");
            return -1;
        case 0:
            break;
        default:
            // The parent leaves once the child has detached, without running exit handlers.
            (void)!read(waiter[0], &completed, sizeof(completed));
            _exit(0);
    }

    if (setsid() == -1) {
        perror("fuse_daemonize: setsid");
        return -1;
    }
    (void)!chdir("/");
    int nullfd = open("/dev/null", O_RDWR, 0);
    if (nullfd != -1) {
        (void)dup2(nullfd, 0);
        (void)dup2(nullfd, 1);
        (void)dup2(nullfd, 2);
        if (nullfd > 2) close(nullfd);
    }
    completed = 1;
    (void)!write(waiter[1], &completed, sizeof(completed));
    close(waiter[0]);
    close(waiter[1]);
    return 0;
}

extern "C" struct fuse_conn_info_opts* fuse_parse_conn_info_opts(struct fuse_args* args) {
    struct fuse_conn_info_opts* opts = (struct fuse_conn_info_opts*)calloc(1, sizeof(struct fuse_conn_info_opts));
    if (opts == NULL) {
        fuse_log(FUSE_LOG_ERR, "calloc failed\n");
        return NULL;
    }
    if (fuse_opt_parse(args, opts, conn_info_opt_spec, NULL) == -1) {
        free(opts);
        return NULL;
    }
    return opts;
}

extern "C" void fuse_apply_conn_info_opts(struct fuse_conn_info_opts* opts, struct fuse_conn_info* conn) {
    if (opts->set_max_write) conn->max_write = opts->max_write;
    if (opts->set_max_background) conn->max_background = opts->max_background;
    if (opts->set_congestion_threshold) conn->congestion_threshold = opts->congestion_threshold;
    if (opts->set_time_gran) conn->time_gran = opts->time_gran;
    if (opts->set_max_readahead) conn->max_readahead = opts->max_readahead;

    // A "no_" option applied after its positive twin wins.
    struct {
        int enable;
        int disable;
        unsigned cap;
    } const switches[] = {
        {opts->splice_read, opts->no_splice_read, FUSE_CAP_SPLICE_READ},
        {opts->splice_write, opts->no_splice_write, FUSE_CAP_SPLICE_WRITE},
        {opts->splice_move, opts->no_splice_move, FUSE_CAP_SPLICE_MOVE},
        {opts->auto_inval_data, opts->no_auto_inval_data, FUSE_CAP_AUTO_INVAL_DATA},
        {0, opts->no_readdirplus, FUSE_CAP_READDIRPLUS},
        {0, opts->no_readdirplus_auto, FUSE_CAP_READDIRPLUS_AUTO},
        {opts->async_dio, opts->no_async_dio, FUSE_CAP_ASYNC_DIO},
        {opts->writeback_cache, opts->no_writeback_cache, FUSE_CAP_WRITEBACK_CACHE},
        {opts->async_read, opts->sync_read, FUSE_CAP_ASYNC_READ},
        {0, opts->no_remote_posix_lock, FUSE_CAP_POSIX_LOCKS},
        {0, opts->no_remote_flock, FUSE_CAP_FLOCK_LOCKS},
    };
    for (const auto& s : switches) {
        if (s.enable) conn->want |= s.cap;
        if (s.disable) conn->want &= ~s.cap;
    }
}

extern "C" int fuse_main_real(int argc, char* argv[], const struct fuse_operations* op, size_t op_size,
                              void* user_data) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    struct fuse_cmdline_opts opts;
    struct fuse* fuse = NULL;
    int res;

    if (fuse_parse_cmdline(&args, &opts) != 0) return 1;

    if (opts.show_version) {
        printf("FUSE library version %s\n", PACKAGE_VERSION);
        fuse_lowlevel_version();
        res = 0;
        goto out1;
    }
    if (opts.show_help) {
        if (args.argv[0][0] != '\0') printf("usage: %s [options] <mountpoint>\n\n", args.argv[0]);
        printf("FUSE options:\n");
        fuse_cmdline_help();
        fuse_lib_help(&args);
        res = 0;
        goto out1;
    }
    if (!opts.mountpoint) {
        fuse_log(FUSE_LOG_ERR, "error: no mountpoint specified\n");
        res = 2;
        goto out1;
    }

    fuse = fuse_new_31(&args, op, op_size, user_data);
    if (fuse == NULL) {
        res = 3;
        goto out1;
    }
    if (fuse_mount(fuse, opts.mountpoint) != 0) {
        res = 4;
        goto out2;
    }
    if (fuse_daemonize(opts.foreground) != 0) {
        res = 5;
        goto out3;
    }
    if (fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) {
        res = 6;
        goto out3;
    }

    if (opts.singlethread) {
        res = fuse_loop(fuse);
    } else {
        struct fuse_loop_config loop_config;
        loop_config.clone_fd = opts.clone_fd;
        loop_config.max_idle_threads = opts.max_idle_threads;
        res = fuse_loop_mt_32(fuse, &loop_config);
    }
    if (res) res = 7;
    fuse_remove_signal_handlers(fuse_get_session(fuse));

out3:
    fuse_unmount(fuse);
out2:
    fuse_destroy(fuse);
out1:
    free(opts.mountpoint);
    fuse_opt_free_args(&args);
    return res;
}
