#include "fuselib/lib/mount.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuselib/include/fuse_log.h"
#include "fuselib/include/fuse_opt.h"
#include "fuselib/lib/mount_util.h"

#ifndef FUSERMOUNT_PATH
#define FUSERMOUNT_PATH "/usr/bin/fusermount3"
#endif

namespace {

const char kFusermountName[] = "fusermount3";
const char kCommFdEnv[] = "_FUSE_COMMFD";
const char kDevice[] = "/dev/fuse";

enum {
    KEY_KERN_FLAG = 0,
    KEY_KERN_OPT = 1,
    KEY_FUSERMOUNT_OPT = 2,
    KEY_SUBTYPE_OPT = 3,
    KEY_MTAB_OPT = 4,
    KEY_ALLOW_OTHER = 5,
    KEY_RO = 6,
    KEY_NOMTAB = 7,
};

#define FUSE_MOUNT_OPT(t, p) { t, offsetof(struct mount_opts, p), 1 }

const struct fuse_opt fuse_mount_opts[] = {
    FUSE_MOUNT_OPT("allow_other", allow_other),
    FUSE_MOUNT_OPT("blkdev", blkdev),
    FUSE_MOUNT_OPT("auto_unmount", auto_unmount),
    FUSE_MOUNT_OPT("fsname=%s", fsname),
    FUSE_MOUNT_OPT("max_read=%u", max_read),
    FUSE_MOUNT_OPT("subtype=%s", subtype),
    FUSE_OPT_KEY("allow_other", KEY_KERN_OPT),
    FUSE_OPT_KEY("auto_unmount", KEY_FUSERMOUNT_OPT),
    FUSE_OPT_KEY("blkdev", KEY_FUSERMOUNT_OPT),
    FUSE_OPT_KEY("fsname=", KEY_FUSERMOUNT_OPT),
    FUSE_OPT_KEY("subtype=", KEY_SUBTYPE_OPT),
    FUSE_OPT_KEY("blksize=", KEY_KERN_OPT),
    FUSE_OPT_KEY("default_permissions", KEY_KERN_OPT),
    FUSE_OPT_KEY("context=", KEY_KERN_OPT),
    FUSE_OPT_KEY("fscontext=", KEY_KERN_OPT),
    FUSE_OPT_KEY("defcontext=", KEY_KERN_OPT),
    FUSE_OPT_KEY("rootcontext=", KEY_KERN_OPT),
    FUSE_OPT_KEY("max_read=", KEY_KERN_OPT),
    FUSE_OPT_KEY("user=", KEY_MTAB_OPT),
    FUSE_OPT_KEY("-n", KEY_NOMTAB),
    FUSE_OPT_KEY("-r", KEY_RO),
    FUSE_OPT_KEY("ro", KEY_KERN_FLAG),
    FUSE_OPT_KEY("rw", KEY_KERN_FLAG),
    FUSE_OPT_KEY("suid", KEY_KERN_FLAG),
    FUSE_OPT_KEY("nosuid", KEY_KERN_FLAG),
    FUSE_OPT_KEY("dev", KEY_KERN_FLAG),
    FUSE_OPT_KEY("nodev", KEY_KERN_FLAG),
    FUSE_OPT_KEY("exec", KEY_KERN_FLAG),
    FUSE_OPT_KEY("noexec", KEY_KERN_FLAG),
    FUSE_OPT_KEY("async", KEY_KERN_FLAG),
    FUSE_OPT_KEY("sync", KEY_KERN_FLAG),
    FUSE_OPT_KEY("dirsync", KEY_KERN_FLAG),
    FUSE_OPT_KEY("atime", KEY_KERN_FLAG),
    FUSE_OPT_KEY("noatime", KEY_KERN_FLAG),
    FUSE_OPT_END,
};

struct mount_flag {
    const char* opt;
    unsigned long flag;
    int on;
};

const struct mount_flag mount_flags[] = {
    {"rw", MS_RDONLY, 0},
    {"ro", MS_RDONLY, 1},
    {"suid", MS_NOSUID, 0},
    {"nosuid", MS_NOSUID, 1},
    {"dev", MS_NODEV, 0},
    {"nodev", MS_NODEV, 1},
    {"exec", MS_NOEXEC, 0},
    {"noexec", MS_NOEXEC, 1},
    {"async", MS_SYNCHRONOUS, 0},
    {"sync", MS_SYNCHRONOUS, 1},
    {"atime", MS_NOATIME, 0},
    {"noatime", MS_NOATIME, 1},
    {"dirsync", MS_DIRSYNC, 1},
    {NULL, 0, 0},
};

void set_mount_flag(const char* s, int* flags) {
    for (int i = 0; mount_flags[i].opt != NULL; i++) {
        if (strcmp(mount_flags[i].opt, s) == 0) {
            if (mount_flags[i].on) {
                *flags |= mount_flags[i].flag;
            } else {
                *flags &= ~mount_flags[i].flag;
            }
            return;
        }
    }
    fuse_log(FUSE_LOG_ERR, "fuse: internal error, can't find mount flag\n");
    abort();
}

int fuse_mount_opt_proc(void* data, const char* arg, int key, struct fuse_args* outargs) {
    (void)outargs;
    struct mount_opts* mo = (struct mount_opts*)data;
    switch (key) {
        case KEY_RO:
            arg = "ro";
            // fall through
        case KEY_KERN_FLAG:
            set_mount_flag(arg, &mo->flags);
            return 0;
        case KEY_KERN_OPT:
            return fuse_opt_add_opt(&mo->kernel_opts, arg);
        case KEY_FUSERMOUNT_OPT:
            return fuse_opt_add_opt_escaped(&mo->fusermount_opts, arg);
        case KEY_SUBTYPE_OPT:
            return fuse_opt_add_opt(&mo->subtype_opt, arg);
        case KEY_MTAB_OPT:
            return fuse_opt_add_opt(&mo->mtab_opts, arg);
        case KEY_NOMTAB:
            not_update_mtab = 1;
            return 0;
    }
    return 1;
}

int is_privileged() {
    return geteuid() == 0 || getuid() != geteuid() || getgid() != getegid();
}

// Runs the mount utility with argv and envp; returns only when it could not be executed. The
// environment and the arguments are built before fork, so the child only execs.
void exec_fusermount(char* const argv[], char* const envp[], int privileged) {
    execve(FUSERMOUNT_PATH, argv, envp);
    // A privileged process never lets PATH choose the program it runs.
    if (!privileged) execvpe(kFusermountName, argv, envp);
}

// Returns a copy of the environment with extra appended, in one allocation freed with free().
char** environment_with(const char* extra) {
    size_t count = 0;
    while (environ && environ[count]) count++;
    char** envp = (char**)malloc((count + 2) * sizeof(char*));
    if (!envp) return NULL;
    size_t out = 0;
    for (size_t i = 0; i < count; i++) {
        if (strncmp(environ[i], kCommFdEnv, sizeof(kCommFdEnv) - 1) == 0 && environ[i][sizeof(kCommFdEnv) - 1] == '=')
            continue;
        envp[out++] = environ[i];
    }
    envp[out++] = (char*)extra;
    envp[out] = NULL;
    return envp;
}

int receive_fd(int fd) {
    char buf[1];
    struct iovec iov;
    iov.iov_base = buf;
    iov.iov_len = 1;
    union {
        struct cmsghdr align;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = &control;
    msg.msg_controllen = sizeof(control);

    ssize_t rv;
    while ((rv = recvmsg(fd, &msg, 0)) == -1 && errno == EINTR) {
    }
    if (rv == -1) {
        perror("recvmsg");
        return -1;
    }
    if (rv == 0) return -1;  // the utility ended without passing a descriptor

    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == NULL) return -1;
    if (cmsg->cmsg_type != SCM_RIGHTS) {
        fuse_log(FUSE_LOG_ERR, "got control message of unknown type %d\n", cmsg->cmsg_type);
        return -1;
    }
    int received;
    memcpy(&received, CMSG_DATA(cmsg), sizeof(received));
    return received;
}

int fuse_mount_fusermount(const char* mountpoint, struct mount_opts* mo, const char* opts, int quiet) {
    if (!mountpoint) {
        fuse_log(FUSE_LOG_ERR, "fuse: missing mountpoint parameter\n");
        return -1;
    }
    int fds[2];
    if (socketpair(PF_UNIX, SOCK_STREAM, 0, fds) == -1) {
        perror("fuse: socketpair() failed");
        return -1;
    }

    const char* argv[8];
    int a = 0;
    argv[a++] = kFusermountName;
    if (not_update_mtab) argv[a++] = "-n";
    if (opts) {
        argv[a++] = "-o";
        argv[a++] = opts;
    }
    argv[a++] = "--";
    argv[a++] = mountpoint;
    argv[a++] = NULL;

    char commfd[32];
    snprintf(commfd, sizeof(commfd), "%s=%i", kCommFdEnv, fds[0]);
    char** envp = environment_with(commfd);
    if (!envp) {
        fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    int privileged = is_privileged();

    pid_t pid = fork();
    if (pid == -1) {
        perror("fuse: fork() failed");
        free(envp);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        if (quiet) {
            int fd = open("/dev/null", O_WRONLY);
            if (fd != -1) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
        }
        close(fds[1]);
        fcntl(fds[0], F_SETFD, 0);
        exec_fusermount((char* const*)argv, envp, privileged);
        perror("fuse: failed to exec fusermount3");
        _exit(1);
    }
    free(envp);
    close(fds[0]);
    int rv = receive_fd(fds[1]);

    // With auto_unmount the socket stays open for the rest of this process's life: the utility
    // keeps running and unmounts when the socket closes.
    if (!mo->auto_unmount) {
        close(fds[1]);
        waitpid(pid, NULL, 0);
    }
    if (rv >= 0) fcntl(rv, F_SETFD, FD_CLOEXEC);
    return rv;
}

// Returns the descriptor, -1 on failure, or -2 when only the mount utility can do it.
int fuse_mount_sys(const char* mnt, struct mount_opts* mo, const char* mnt_opts) {
    if (!mnt) {
        fuse_log(FUSE_LOG_ERR, "fuse: missing mountpoint parameter\n");
        return -1;
    }
    struct stat stbuf;
    if (stat(mnt, &stbuf) == -1) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to access mountpoint %s: %s\n", mnt, strerror(errno));
        return -1;
    }
    // Only the utility can unmount after this process has ended.
    if (mo->auto_unmount) return -2;

    int fd = open(kDevice, O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        if (errno == ENODEV || errno == ENOENT) {
            fuse_log(FUSE_LOG_ERR, "fuse: device not found, try 'modprobe fuse' first\n");
        } else {
            fuse_log(FUSE_LOG_ERR, "fuse: failed to open %s: %s\n", kDevice, strerror(errno));
        }
        return -1;
    }

    int res = -1;
    char* source = NULL;
    char* type = NULL;
    char tmp[128];
    snprintf(tmp, sizeof(tmp), "fd=%i,rootmode=%o,user_id=%u,group_id=%u", fd, stbuf.st_mode & S_IFMT, getuid(),
             getgid());
    if (fuse_opt_add_opt(&mo->kernel_opts, tmp) == -1) goto out_close;

    source = (char*)malloc((mo->fsname ? strlen(mo->fsname) : 0) + (mo->subtype ? strlen(mo->subtype) : 0) +
                           strlen(kDevice) + 32);
    type = (char*)malloc((mo->subtype ? strlen(mo->subtype) : 0) + 32);
    if (!type || !source) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate memory\n");
        goto out_close;
    }

    strcpy(type, mo->blkdev ? "fuseblk" : "fuse");
    if (mo->subtype) {
        strcat(type, ".");
        strcat(type, mo->subtype);
    }
    strcpy(source, mo->fsname ? mo->fsname : (mo->subtype ? mo->subtype : kDevice));

    res = mount(source, mnt, type, mo->flags, mo->kernel_opts);
    if (res == -1 && errno == ENODEV && mo->subtype) {
        // A kernel without subtypes.
        strcpy(type, mo->blkdev ? "fuseblk" : "fuse");
        if (mo->fsname) {
            if (!mo->blkdev) sprintf(source, "%s#%s", mo->subtype, mo->fsname);
        } else {
            strcpy(source, type);
        }
        res = mount(source, mnt, type, mo->flags, mo->kernel_opts);
    }
    if (res == -1) {
        int err = errno;
        if (err == EPERM) {
            res = -2;
        } else if (mo->blkdev && err == ENODEV && !fuse_mnt_check_fuseblk()) {
            fuse_log(FUSE_LOG_ERR, "fuse: 'fuseblk' support missing\n");
        } else {
            fuse_log(FUSE_LOG_ERR, "fuse: mount failed: %s\n", strerror(err));
        }
        goto out_close;
    }

    if (geteuid() == 0) {
        char* newmnt = fuse_mnt_resolve_path("fuse", mnt);
        res = -1;
        if (!newmnt) goto out_umount;
        res = fuse_mnt_add_mount("fuse", source, newmnt, type, mnt_opts);
        free(newmnt);
        if (res == -1) goto out_umount;
    }
    free(type);
    free(source);
    return fd;

out_umount:
    umount2(mnt, MNT_DETACH);
out_close:
    free(type);
    free(source);
    close(fd);
    return res;
}

}  // namespace

extern "C" int get_mnt_flag_opts(char** opts, int flags) {
    if (!(flags & MS_RDONLY) && fuse_opt_add_opt(opts, "rw") == -1) return -1;
    for (int i = 0; mount_flags[i].opt != NULL; i++) {
        if (mount_flags[i].on && (flags & mount_flags[i].flag) && fuse_opt_add_opt(opts, mount_flags[i].opt) == -1)
            return -1;
    }
    return 0;
}

extern "C" struct mount_opts* parse_mount_opts(struct fuse_args* args) {
    struct mount_opts* mo = (struct mount_opts*)calloc(1, sizeof(struct mount_opts));
    if (mo == NULL) return NULL;
    mo->flags = MS_NOSUID | MS_NODEV;
    if (args && fuse_opt_parse(args, mo, fuse_mount_opts, fuse_mount_opt_proc) == -1) {
        destroy_mount_opts(mo);
        return NULL;
    }
    return mo;
}

extern "C" void destroy_mount_opts(struct mount_opts* mo) {
    if (!mo) return;
    free(mo->fsname);
    free(mo->subtype);
    free(mo->fusermount_opts);
    free(mo->subtype_opt);
    free(mo->kernel_opts);
    free(mo->mtab_opts);
    free(mo);
}

extern "C" unsigned get_max_read(struct mount_opts* mo) {
    return mo->max_read;
}

extern "C" int fuse_kern_mount(const char* mountpoint, struct mount_opts* mo) {
    int res = -1;
    char* mnt_opts = NULL;
    if (get_mnt_flag_opts(&mnt_opts, mo->flags) == -1) goto out;
    if (mo->kernel_opts && fuse_opt_add_opt(&mnt_opts, mo->kernel_opts) == -1) goto out;
    if (mo->mtab_opts && fuse_opt_add_opt(&mnt_opts, mo->mtab_opts) == -1) goto out;

    res = fuse_mount_sys(mountpoint, mo, mnt_opts);
    if (res == -2) {
        res = -1;
        if (mo->fusermount_opts && fuse_opt_add_opt(&mnt_opts, mo->fusermount_opts) == -1) goto out;
        if (mo->subtype) {
            // An older utility may refuse the subtype: try quietly with it, then loudly without.
            char* with_subtype = NULL;
            if (fuse_opt_add_opt(&with_subtype, mnt_opts) == -1 ||
                fuse_opt_add_opt(&with_subtype, mo->subtype_opt) == -1) {
                free(with_subtype);
                goto out;
            }
            res = fuse_mount_fusermount(mountpoint, mo, with_subtype, 1);
            free(with_subtype);
            if (res == -1) res = fuse_mount_fusermount(mountpoint, mo, mnt_opts, 0);
        } else {
            res = fuse_mount_fusermount(mountpoint, mo, mnt_opts, 0);
        }
    }
out:
    free(mnt_opts);
    return res;
}

extern "C" void fuse_kern_unmount(const char* mountpoint, int fd) {
    if (fd != -1) {
        // The descriptor must be closed before unmounting: a synchronous unmount would otherwise
        // wait for this very process.
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = 0;
        int res = poll(&pfd, 1, 0);
        close(fd);
        // An error condition means the file system is already gone (unmounted, or the connection
        // aborted through /sys/fs/fuse/connections).
        if (res == 1 && (pfd.revents & POLLERR)) return;
    }

    if (geteuid() == 0) {
        fuse_mnt_umount("fuse", mountpoint, mountpoint, 1);
        return;
    }
    if (umount2(mountpoint, MNT_DETACH) == 0) return;

    const char* argv[] = {kFusermountName, "-u", "-q", "-z", "--", mountpoint, NULL};
    int privileged = is_privileged();
    pid_t pid = fork();
    if (pid == -1) return;
    if (pid == 0) {
        exec_fusermount((char* const*)argv, environ, privileged);
        _exit(1);
    }
    waitpid(pid, NULL, 0);
}

extern "C" int fuse_open_channel(const char* mountpoint, const char* opts) {
    const char* argv[] = {"", "-o", opts};
    struct fuse_args args = FUSE_ARGS_INIT(3, (char**)argv);
    struct mount_opts* mo = parse_mount_opts(&args);
    if (mo == NULL) return -1;
    int fd = fuse_kern_mount(mountpoint, mo);
    destroy_mount_opts(mo);
    fuse_opt_free_args(&args);
    return fd;
}

extern "C" void fuse_mount_version(void) {
    const char* argv[] = {kFusermountName, "--version", NULL};
    int privileged = is_privileged();
    pid_t pid = fork();
    if (pid == -1) return;
    if (pid == 0) {
        exec_fusermount((char* const*)argv, environ, privileged);
        _exit(1);
    }
    waitpid(pid, NULL, 0);
}
