#include "fuselib/lib/mount_util.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuselib/include/fuse_log.h"

int not_update_mtab = 0;

namespace {

const char kMtab[] = "/etc/mtab";

int mtab_needs_update(const char* mnt) {
    if (not_update_mtab) return 0;

    // A table inside the new mount cannot be touched.
    size_t mntlen = strlen(mnt);
    if (strncmp(mnt, kMtab, mntlen) == 0 && kMtab[mntlen] == '/') return 0;

    struct stat stbuf;
    if (lstat(kMtab, &stbuf) == -1) {
        if (errno == ENOENT) return 0;
    } else {
        // A symbolic link means the system keeps the table itself.
        if (S_ISLNK(stbuf.st_mode)) return 0;

        uid_t ruid = getuid();
        if (ruid != 0 && setreuid(0, -1) == -1) return 1;
        int res = access(kMtab, W_OK);
        int err = res == -1 ? errno : 0;
        if (ruid != 0 && setreuid(ruid, -1) == -1) return 1;
        if (err == EROFS) return 0;
    }
    return 1;
}

// Runs path with argv and an empty environment in a child whose real user is the effective one,
// waiting for it with SIGCHLD blocked. Returns 0 when it exited with status 0, else -1.
int run_program(const char* progname, const char* path, char* const argv[]) {
    sigset_t blockmask;
    sigset_t oldmask;
    sigemptyset(&blockmask);
    sigaddset(&blockmask, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &blockmask, &oldmask) == -1) {
        fuse_log(FUSE_LOG_ERR, "%s: sigprocmask: %s\n", progname, strerror(errno));
        return -1;
    }

    int res = -1;
    pid_t pid = fork();
    if (pid == -1) {
        fuse_log(FUSE_LOG_ERR, "%s: fork: %s\n", progname, strerror(errno));
        goto out_restore;
    }
    if (pid == 0) {
        char* const env[] = {NULL};
        sigprocmask(SIG_SETMASK, &oldmask, NULL);
        if (setuid(geteuid()) == -1) {
            fuse_log(FUSE_LOG_ERR, "%s: setuid: %s\n", progname, strerror(errno));
            _exit(1);
        }
        execve(path, argv, env);
        fuse_log(FUSE_LOG_ERR, "%s: failed to execute %s: %s\n", progname, path, strerror(errno));
        _exit(1);
    }
    int status;
    res = waitpid(pid, &status, 0);
    if (res == -1) {
        fuse_log(FUSE_LOG_ERR, "%s: waitpid: %s\n", progname, strerror(errno));
    } else {
        res = status == 0 ? 0 : -1;
    }

out_restore:
    sigprocmask(SIG_SETMASK, &oldmask, NULL);
    return res;
}

}  // namespace

extern "C" int fuse_mnt_add_mount(const char* progname, const char* fsname, const char* mnt, const char* type,
                                  const char* opts) {
    if (!mtab_needs_update(mnt)) return 0;
    const char* argv[] = {"/bin/mount", "--no-canonicalize", "-i", "-f", "-t", type, "-o", opts, fsname, mnt, NULL};
    return run_program(progname, "/bin/mount", (char* const*)argv);
}

extern "C" int fuse_mnt_remove_mount(const char* progname, const char* mnt) {
    if (!mtab_needs_update(mnt)) return 0;
    const char* argv[] = {"/bin/umount", "--no-canonicalize", "-i", "--fake", mnt, NULL};
    return run_program(progname, "/bin/umount", (char* const*)argv);
}

extern "C" int fuse_mnt_umount(const char* progname, const char* abs_mnt, const char* rel_mnt, int lazy) {
    if (!mtab_needs_update(abs_mnt)) {
        int res = umount2(rel_mnt, lazy ? MNT_DETACH : 0);
        if (res == -1) {
            fuse_log(FUSE_LOG_ERR, "%s: failed to unmount %s: %s\n", progname, abs_mnt, strerror(errno));
        }
        return res;
    }
    const char* argv[] = {"/bin/umount", "-i", rel_mnt, lazy ? "-l" : NULL, NULL};
    return run_program(progname, "/bin/umount", (char* const*)argv);
}

extern "C" char* fuse_mnt_resolve_path(const char* progname, const char* orig) {
    if (!orig[0]) {
        fuse_log(FUSE_LOG_ERR, "%s: invalid mountpoint '%s'\n", progname, orig);
        return NULL;
    }
    char* copy = strdup(orig);
    if (copy == NULL) {
        fuse_log(FUSE_LOG_ERR, "%s: failed to allocate memory\n", progname);
        return NULL;
    }

    const char* toresolve = copy;
    char* lastcomp = NULL;
    char* end;
    for (end = copy + strlen(copy) - 1; end > copy && *end == '/'; end--) {
    }
    end[1] = '\0';
    if (end[0] != '/') {
        // Resolve only the directory holding the last component, so that the mount point itself
        // (possibly a stale mount) is never followed.
        char* slash = strrchr(copy, '/');
        if (slash == NULL) {
            lastcomp = copy;
            toresolve = ".";
        } else {
            lastcomp = slash + 1;
            if (slash == copy) toresolve = "/";
        }
        if (strcmp(lastcomp, ".") == 0 || strcmp(lastcomp, "..") == 0) {
            lastcomp = NULL;
            toresolve = copy;
        } else if (slash) {
            slash[0] = '\0';
        }
    }

    char buf[PATH_MAX];
    if (realpath(toresolve, buf) == NULL) {
        fuse_log(FUSE_LOG_ERR, "%s: bad mount point %s: %s\n", progname, orig, strerror(errno));
        free(copy);
        return NULL;
    }

    char* dst;
    if (lastcomp == NULL) {
        dst = strdup(buf);
    } else {
        size_t buflen = strlen(buf);
        dst = (char*)malloc(buflen + 1 + strlen(lastcomp) + 1);
        if (dst) {
            if (buflen && buf[buflen - 1] == '/') {
                sprintf(dst, "%s%s", buf, lastcomp);
            } else {
                sprintf(dst, "%s/%s", buf, lastcomp);
            }
        }
    }
    free(copy);
    if (dst == NULL) fuse_log(FUSE_LOG_ERR, "%s: failed to allocate memory\n", progname);
    return dst;
}

extern "C" int fuse_mnt_check_fuseblk(void) {
    FILE* f = fopen("/proc/filesystems", "r");
    if (!f) return 1;
    char buf[256];
    while (fgets(buf, sizeof(buf), f)) {
        if (strstr(buf, "fuseblk\n")) {
            fclose(f);
            return 1;
        }
    }
    fclose(f);
    return 0;
}

extern "C" int fuse_mnt_parse_fuse_fd(const char* mountpoint) {
    static const char kPrefix[] = "/dev/fd/";
    if (strncmp(mountpoint, kPrefix, sizeof(kPrefix) - 1) != 0) return -1;
    // Decimal digits only, and nothing behind them: no sign, no blanks, no overflow.
    const char* digits = mountpoint + sizeof(kPrefix) - 1;
    if (!isdigit((unsigned char)digits[0])) return -1;
    errno = 0;
    char* end;
    unsigned long fd = strtoul(digits, &end, 10);
    if (*end != '\0' || errno == ERANGE || fd > INT_MAX) return -1;
    return (int)fd;
}
