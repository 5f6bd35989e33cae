// Mount options, mounting and unmounting. A privileged process opens "/dev/fuse" and calls
// mount(2) itself; an unprivileged one, or one asking for auto_unmount, has the set-user-id helper
// fusermount3 mount for it and receives the device descriptor over a socket. The helper is run
// from the absolute path FUSERMOUNT_PATH; only an unprivileged process falls back to searching
// PATH for it.

#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct fuse_args;

// Parsed mount options; every string is a comma-separated option list owned by the record.
struct mount_opts {
    int allow_other;
    int flags;              // mount(2) flags; MS_NOSUID and MS_NODEV at start
    int auto_unmount;
    int blkdev;
    char* fsname;
    char* subtype;
    char* subtype_opt;      // kept unchanged for the mount utility
    char* mtab_opts;        // only for the mount table ("user=")
    char* fusermount_opts;  // only for the mount utility, escaped
    char* kernel_opts;
    unsigned max_read;
};

// Returns a new record filled from args (recognised options are removed), or null.
struct mount_opts* parse_mount_opts(struct fuse_args* args);
void destroy_mount_opts(struct mount_opts* mo);
unsigned get_max_read(struct mount_opts* mo);

// Appends to *opts the mount-table names of flags: "rw" unless read-only, then every setting
// flag's name in table order. Returns 0 or -1.
int get_mnt_flag_opts(char** opts, int flags);

// Mounts at mountpoint. Returns the device descriptor, or -1 after logging.
int fuse_kern_mount(const char* mountpoint, struct mount_opts* mo);
// Closes fd (when not -1) and unmounts, unless the connection is already gone.
void fuse_kern_unmount(const char* mountpoint, int fd);
// Mounts with an option string alone. Returns a descriptor or -1.
int fuse_open_channel(const char* mountpoint, const char* opts);
// Runs "fusermount3 --version" and waits for it.
void fuse_mount_version(void);

#ifdef __cplusplus
}
#endif
