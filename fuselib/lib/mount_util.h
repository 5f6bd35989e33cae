// Mount-table bookkeeping and mount-point paths. "/etc/mtab" is written through "/bin/mount" and
// "/bin/umount" only when it is a real, writable file and the process has not been told not to.

#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Set by the mount option -n: nothing in this process, and no mount utility it starts, writes
// "/etc/mtab". Written only while options are parsed.
extern int not_update_mtab;

// Records a mount in the mount table when it needs it. Returns 0 or -1 after logging with progname.
int fuse_mnt_add_mount(const char* progname, const char* fsname, const char* mnt, const char* type,
                       const char* opts);
// Removes a mount from the mount table when it needs it. Returns 0 or -1.
int fuse_mnt_remove_mount(const char* progname, const char* mnt);
// Unmounts rel_mnt (lazily when lazy), through "/bin/umount" when the table needs updating, else
// directly. Returns 0 or -1 after logging with progname and abs_mnt.
int fuse_mnt_umount(const char* progname, const char* abs_mnt, const char* rel_mnt, int lazy);
// Returns a new absolute path for a mount point without following its last component, or null
// after a message prefixed with progname.
char* fuse_mnt_resolve_path(const char* progname, const char* orig);
// Returns 1 when the kernel lists "fuseblk" (also when that cannot be read), else 0.
int fuse_mnt_check_fuseblk(void);
// Returns N for a mount point that is exactly "/dev/fd/" and a decimal number N, else -1.
int fuse_mnt_parse_fuse_fd(const char* mountpoint);

#ifdef __cplusplus
}
#endif
