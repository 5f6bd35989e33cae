/* A preloaded shim that lets a test cut the power under a process: it keeps, outside the watched
 * directory, the state that a real disk would still hold after a power loss, and the test puts
 * that state back after killing the process.
 *
 * The model: a file's bytes are durable as of its last successful fsync or fdatasync, and the
 * directory's names as of the directory's last fsync; nothing else survives. So every fsync of a
 * file in POWER_LOSS_DIR copies the file to POWER_LOSS_SHADOW/files/<inode>_<generation>, and
 * every fsync of the directory writes POWER_LOSS_SHADOW/manifest: one line "<generation> <inode>
 * <name>" per regular file. A name whose file was never synced comes back empty. Generations tell
 * apart files that reuse an inode number. Shadow files and the manifest are replaced by rename, so
 * a kill -9 at any moment leaves the last complete state.
 *
 * The shadow starts from the directory as it is when the process starts. */

#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*sync_fn)(int);

static open_fn real_open;
static open_fn real_open64;
static openat_fn real_openat;
static openat_fn real_openat64;
static sync_fn real_fsync;
static sync_fn real_fdatasync;

/* Short enough that a path built from them with a file name of up to 255 bytes fits PATH_MAX. */
static char watched_dir[1024];
static char shadow_dir[1024];
static volatile int shim_lock;

/* Generations of files created while the process runs; files that existed at start have 0. */
#define MAX_FILES 65536
static struct {
    ino_t ino;
    unsigned long generation;
} generations[MAX_FILES];
static int generation_count;
static unsigned long next_generation = 1;

static void lock(void) {
    while (__sync_lock_test_and_set(&shim_lock, 1)) {
    }
}

static void unlock(void) { __sync_lock_release(&shim_lock); }

static unsigned long generation_of(ino_t ino) {
    for (int i = generation_count - 1; i >= 0; --i) {
        if (generations[i].ino == ino) {
            return generations[i].generation;
        }
    }
    return 0;
}

static void set_generation(ino_t ino, unsigned long generation) {
    for (int i = 0; i < generation_count; ++i) {
        if (generations[i].ino == ino) {
            generations[i].generation = generation;
            return;
        }
    }
    if (generation_count < MAX_FILES) {
        generations[generation_count].ino = ino;
        generations[generation_count].generation = generation;
        ++generation_count;
    }
}

/* Whether path names an entry directly inside the watched directory. */
static int is_watched_file(const char* path) {
    const size_t n = strlen(watched_dir);
    return n != 0 && strncmp(path, watched_dir, n) == 0 && path[n] == '/' &&
           strchr(path + n + 1, '/') == NULL && path[n + 1] != '\0';
}

static int copy_fd_to(int in, const char* target) {
    char tmp[PATH_MAX];
    snprintf(tmp, sizeof(tmp), "%s.tmp", target);
    const int out = real_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        return -1;
    }
    char buf[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(in, buf, sizeof(buf), offset);
        if (n < 0) {
            close(out);
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (write(out, buf, n) != n) {
            close(out);
            return -1;
        }
        offset += n;
    }
    close(out);
    return rename(tmp, target);
}

/* path may also be /proc/self/fd/<n>: the synced descriptor's file even if it was renamed since. */
static void snapshot_file(const char* path, ino_t ino) {
    const int in = real_open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return;
    }
    char target[PATH_MAX];
    snprintf(target, sizeof(target), "%s/files/%lu_%lu", shadow_dir, (unsigned long)ino,
             generation_of(ino));
    copy_fd_to(in, target);
    close(in);
}

static void snapshot_directory(void) {
    char tmp[PATH_MAX];
    char target[PATH_MAX];
    snprintf(tmp, sizeof(tmp), "%s/manifest.tmp", shadow_dir);
    snprintf(target, sizeof(target), "%s/manifest", shadow_dir);
    FILE* manifest = fopen(tmp, "we");
    if (manifest == NULL) {
        return;
    }
    DIR* dir = opendir(watched_dir);
    if (dir != NULL) {
        struct dirent* entry;
        while ((entry = readdir(dir)) != NULL) {
            char path[PATH_MAX];
            struct stat st;
            snprintf(path, sizeof(path), "%s/%s", watched_dir, entry->d_name);
            if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
                fprintf(manifest, "%lu %lu %s\n", generation_of(st.st_ino),
                        (unsigned long)st.st_ino, entry->d_name);
            }
        }
        closedir(dir);
    }
    fclose(manifest);
    rename(tmp, target);
}

static void after_sync(int fd) {
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof(path) - 1);
    if (n <= 0) {
        return;
    }
    path[n] = '\0';
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return;
    }
    lock();
    if (S_ISDIR(st.st_mode) && strcmp(path, watched_dir) == 0) {
        snapshot_directory();
    } else if (S_ISREG(st.st_mode) && is_watched_file(path)) {
        snapshot_file(link, st.st_ino);
    }
    unlock();
}

/* A file created in the watched directory gets a new generation, and its durable content is
 * nothing until it is synced. */
static void after_create(int fd, int existed) {
    struct stat st;
    if (existed || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    lock();
    set_generation(st.st_ino, next_generation++);
    unlock();
}

static int exists(const char* path) { return access(path, F_OK) == 0; }

static void resolve(void) {
    real_open = (open_fn)dlsym(RTLD_NEXT, "open");
    real_open64 = (open_fn)dlsym(RTLD_NEXT, "open64");
    real_openat = (openat_fn)dlsym(RTLD_NEXT, "openat");
    real_openat64 = (openat_fn)dlsym(RTLD_NEXT, "openat64");
    real_fsync = (sync_fn)dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = (sync_fn)dlsym(RTLD_NEXT, "fdatasync");
}

__attribute__((constructor)) static void shim_init(void) {
    resolve();
    const char* dir = getenv("POWER_LOSS_DIR");
    const char* shadow = getenv("POWER_LOSS_SHADOW");
    if (dir == NULL || shadow == NULL) {
        return;
    }
    snprintf(watched_dir, sizeof(watched_dir), "%s", dir);
    snprintf(shadow_dir, sizeof(shadow_dir), "%s", shadow);
    char files[PATH_MAX];
    snprintf(files, sizeof(files), "%s/files", shadow_dir);
    mkdir(shadow_dir, 0755);
    mkdir(files, 0755);
    /* What is on disk at start is durable: the test put it there after the last power cut. */
    DIR* d = opendir(watched_dir);
    if (d != NULL) {
        struct dirent* entry;
        while ((entry = readdir(d)) != NULL) {
            char path[PATH_MAX];
            struct stat st;
            snprintf(path, sizeof(path), "%s/%s", watched_dir, entry->d_name);
            if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
                snapshot_file(path, st.st_ino);
            }
        }
        closedir(d);
    }
    snapshot_directory();
}

/* The mode argument of a variadic open call, present only when the flags create a file. */
#define MODE_ARGUMENT(flags, mode)                \
    do {                                          \
        if ((flags) & (O_CREAT | O_TMPFILE)) {    \
            va_list args;                         \
            va_start(args, flags);                \
            (mode) = va_arg(args, mode_t);        \
            va_end(args);                         \
        }                                         \
    } while (0)

static int open_common(open_fn real, const char* path, int flags, mode_t mode) {
    const int is_watched = (flags & O_CREAT) && watched_dir[0] != '\0' && is_watched_file(path);
    const int existed = is_watched ? exists(path) : 1;
    const int fd = real(path, flags, mode);
    if (is_watched) {
        after_create(fd, existed);
    }
    return fd;
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    if (real_open == NULL) {
        resolve();
    }
    return open_common(real_open, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    if (real_open64 == NULL) {
        resolve();
    }
    return open_common(real_open64, path, flags, mode);
}

static int openat_common(openat_fn real, int dirfd, const char* path, int flags, mode_t mode) {
    /* Only absolute paths are watched: the storage names its files by full path. */
    const int is_watched = path[0] == '/' && (flags & O_CREAT) && watched_dir[0] != '\0' &&
                           is_watched_file(path);
    const int existed = is_watched ? exists(path) : 1;
    const int fd = real(dirfd, path, flags, mode);
    if (is_watched) {
        after_create(fd, existed);
    }
    return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    if (real_openat == NULL) {
        resolve();
    }
    return openat_common(real_openat, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    if (real_openat64 == NULL) {
        resolve();
    }
    return openat_common(real_openat64, dirfd, path, flags, mode);
}

int fsync(int fd) {
    if (real_fsync == NULL) {
        resolve();
    }
    const int rc = real_fsync(fd);
    if (rc == 0 && watched_dir[0] != '\0') {
        after_sync(fd);
    }
    return rc;
}

int fdatasync(int fd) {
    if (real_fdatasync == NULL) {
        resolve();
    }
    const int rc = real_fdatasync(fd);
    if (rc == 0 && watched_dir[0] != '\0') {
        after_sync(fd);
    }
    return rc;
}
