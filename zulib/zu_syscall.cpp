#include "zulib/zu_syscall.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errno.h"
#include "zulib/zu_call_record.h"
#include "zulib/zu_log.h"

namespace zulib {

void Record(const char* fmt, ...) {
    int saved_errno = errno;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    zu_writelog(ZU_LOG_WARNING, "%s", text);
    errno = saved_errno;
}

}  // namespace zulib

using zulib::Record;

#define ZU_ERR errno, berror(errno)

void* zu_calloc(size_t n, size_t size) {
    if (n == 0 || size == 0) Record("calloc(%zu,%zu) call failed.Parameter was error.", n, size);
    void* p = calloc(n, size);
    if (p == nullptr) Record("calloc(%zu,%zu) call failed.error[%d] info is '%s'.", n, size, ZU_ERR);
    return p;
}

void* zu_malloc(size_t size) {
    void* p = calloc(size, 1);
    if (p == nullptr) Record("malloc(%zu) call failed.error[%d] info is '%s'.", size, ZU_ERR);
    return p;
}

void* zu_realloc(void* ptr, size_t size) {
    void* p = realloc(ptr, size);
    if (p == nullptr) Record("realloc(%zu) failed.error[%d] info is '%s'.", size, ZU_ERR);
    return p;
}

void zu_free(void* ptr) {
    if (ptr != nullptr) free(ptr);
}

int zu_open(const char* path, int flags, unsigned int mode) {
    int rc = open(path, flags, mode);
    if (rc == -1) Record("open(%s,%d,%d) call failed.error[%d] info is '%s'.", path, flags, mode, ZU_ERR);
    return rc;
}

ssize_t zu_read(int fd, void* buf, size_t count) {
    ssize_t rc = read(fd, buf, count);
    if (rc == -1) Record("read(%d,%zu) call failed.error[%d] info is '%s'.", fd, count, ZU_ERR);
    return rc;
}

ssize_t zu_write(int fd, void* buf, size_t count) {
    ssize_t rc = write(fd, buf, count);
    if (rc == -1) Record("write(%d,%zu) call failed.error[%d] info is '%s'.", fd, count, ZU_ERR);
    return rc;
}

int zu_close(int fd) {
    int rc = close(fd);
    if (rc == -1) Record("close(%d) call failed.error[%d] info is '%s'.", fd, ZU_ERR);
    return rc;
}

int zu_fcntl(int fd, int cmd, int arg) {
    int rc = fcntl(fd, cmd, arg);
    if (rc == -1) Record("fcntl(%d,%d,%d) call failed.error[%d] info is '%s'.", fd, cmd, arg, ZU_ERR);
    return rc;
}

int zu_dup(int fd) {
    int rc = dup(fd);
    if (rc == -1) Record("dup(%d) call failed.error[%d] info is '%s'.", fd, ZU_ERR);
    return rc;
}

int zu_dup2(int fd, int fd2) {
    int rc = dup2(fd, fd2);
    if (rc == -1) Record("dup2(%d) call failed.error[%d] info is '%s'.", fd, ZU_ERR);
    return rc;
}

long zu_lseek(int fd, long offset, int whence) {
    long rc = lseek(fd, offset, whence);
    if (rc == -1) Record("lseek(%d,%ld,%d) call failed.error(%d) info is %s.", fd, offset, whence, ZU_ERR);
    return rc;
}

int zu_pipe(int* fds) {
    int rc = pipe(fds);
    if (rc == -1) Record("pipe() call failed.error(%d) info is %s.", ZU_ERR);
    return rc;
}

int zu_stat(const char* path, struct stat* st) {
    int rc = stat(path, st);
    if (rc == -1) Record("stat(%s) call failed.error[%d] info is '%s'.", path, ZU_ERR);
    return rc;
}

int zu_fstat(int fd, struct stat* st) {
    int rc = fstat(fd, st);
    if (rc == -1) Record("fstat(%d) call failed.error[%d] info is '%s'.", fd, ZU_ERR);
    return rc;
}

int zu_unlink(const char* path) {
    int rc = unlink(path);
    if (rc == -1) Record("unlink(%s) call failed.error[%d] info is '%s'.", path, ZU_ERR);
    return rc;
}

int zu_fchmod(int fd, unsigned int mode) {
    int rc = fchmod(fd, mode);
    if (rc == -1) Record("fchmod(%d,%d) call failed,error[%d] info is '%s'.", fd, mode, ZU_ERR);
    return rc;
}

int zu_chdir(const char* path) {
    int rc = chdir(path);
    if (rc == -1) Record("chdir(%s) call failed.error[%d] info is '%s'.", path, ZU_ERR);
    return rc;
}

int zu_fchdir(int fd) {
    int rc = fchdir(fd);
    if (rc == -1) Record("fchdir(%d) call failed,error[%d] info is '%s'.", fd, ZU_ERR);
    return rc;
}

int zu_fchown(int fd, unsigned int owner, unsigned int group) {
    int rc = fchown(fd, owner, group);
    if (rc == -1) Record("fchown(%d,%d,%d) call failed,error[%d] info is '%s'.", fd, owner, group, ZU_ERR);
    return rc;
}

int zu_truncate(const char* path, long length) {
    int rc = truncate(path, length);
    if (rc == -1) Record("truncate(%s,%ld) call failed.error[%d] info is '%s'.", path, length, ZU_ERR);
    return rc;
}

int zu_ftruncate(int fd, long length) {
    int rc = ftruncate(fd, length);
    if (rc == -1) Record("ftruncate(%d,%ld) call failed.error[%d] info is '%s'.", fd, length, ZU_ERR);
    return rc;
}

// pathconf tells "no limit" from a failure only by whether errno changed.
long zu_fpathconf(int fd, int name) {
    errno = 0;
    long rc = fpathconf(fd, name);
    if (rc == -1) {
        if (errno == 0) return -100;
        Record("fpathconf(%d,%d) call failed.error[%d] info is '%s'.", fd, name, ZU_ERR);
    }
    return rc;
}

long zu_pathconf(char* path, int name) {
    errno = 0;
    long rc = pathconf(path, name);
    if (rc == -1) {
        if (errno == 0) return -100;
        Record("pathconf(%s,%d) call failed.error[%d] info is '%s'.", path, name, ZU_ERR);
    }
    return rc;
}

void* zu_mmap(void* addr, size_t length, int prot, int flags, int fd, long offset) {
    void* p = mmap(addr, length, prot, flags, fd, offset);
    if (p == MAP_FAILED) {
        Record("mmap(%p,%zu,%d,%d,%d,%ld) call failed.error[%d] info is '%s'.", addr, length, prot, flags, fd,
               offset, ZU_ERR);
    }
    return p;
}

int zu_munmap(void* addr, size_t length) {
    int rc = munmap(addr, length);
    if (rc == -1) Record("munmap(%p,%zu) call filed.error[%d] info is '%s'.", addr, length, ZU_ERR);
    return rc;
}

FILE* zu_fopen(const char* path, const char* mode) {
    FILE* fp = fopen(path, mode);
    if (fp == nullptr) Record("fopen(\"%s\", \"%s\") failed.error[%d] info is '%s'.", path, mode, ZU_ERR);
    return fp;
}

int zu_fclose(FILE* fp) {
    if (fp == nullptr) {
        errno = EINVAL;
        Record("fclose() call was failed.error[%d] info is '%s'.", ZU_ERR);
        return -1;
    }
    if (fclose(fp) != 0) {
        Record("fclose() call was failed.error[%d] info is '%s'.", ZU_ERR);
        return -1;
    }
    return 0;
}

FILE* zu_fdopen(int fd, const char* mode) {
    FILE* fp = fdopen(fd, mode);
    if (fp == nullptr) Record("fdopen(%d,%s) call was failed.error[%d] info is '%s'.", fd, mode, ZU_ERR);
    return fp;
}

FILE* zu_freopen(const char* path, const char* mode, FILE* fp) {
    FILE* result = freopen(path, mode, fp);
    if (result == nullptr) Record("freopen(%s,%s) call failed.error[%d] info is '%s'.", path, mode, ZU_ERR);
    return result;
}

char* zu_fgets(char* buf, int size, FILE* fp) {
    char* result = fgets(buf, size, fp);
    if (result == nullptr && ferror(fp)) Record("fgets(%d) call failed.error[%d] info is '%s'.", size, ZU_ERR);
    return result;
}

int zu_fputs(const char* str, FILE* fp) {
    if (str == nullptr) {
        zu_writelog(ZU_LOG_WARNING, "Parameter 'ptr' was NULL.");
        return -1;
    }
    if (fputs(str, fp) == EOF) {
        Record("fputs(len=%zu) call failed.error[%d] info is '%s'.", strlen(str), ZU_ERR);
        return -1;
    }
    return 0;
}

int zu_fseek(FILE* fp, long offset, int whence) {
    int rc = fseek(fp, offset, whence);
    if (rc == -1) Record("fseek(%ld,%d) call failed.error[%d] info is '%s'.", offset, whence, ZU_ERR);
    return rc;
}

long zu_ftell(FILE* fp) {
    long rc = ftell(fp);
    if (rc == -1) Record("ftell() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

void zu_rewind(FILE* fp) { rewind(fp); }

int zu_fgetpos(FILE* fp, fpos_t* pos) {
    int rc = fgetpos(fp, pos);
    if (rc == -1) Record("fgetpos() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_fsetpos(FILE* fp, fpos_t* pos) {
    int rc = fsetpos(fp, pos);
    if (rc == -1) Record("fsetpos call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_remove(const char* path) {
    int rc = remove(path);
    if (rc == -1) Record("remove(%s) call failed.error[%d] info is '%s'.", path, ZU_ERR);
    return rc;
}

int zu_rename(const char* from, const char* to) {
    int rc = rename(from, to);
    if (rc == -1) Record("rename(%s,%s) call failed.error[%d] info is '%s'.", from, to, ZU_ERR);
    return rc;
}

FILE* zu_tmpfile() {
    FILE* fp = tmpfile();
    if (fp == nullptr) Record("tmpfile() call failed.error[%d] info is '%s'.", ZU_ERR);
    return fp;
}

FILE* zu_popen(const char* command, const char* type) {
    if (command == nullptr || type == nullptr || command[0] == '\0' || type[0] == '\0') return nullptr;
    FILE* fp = popen(command, type);
    if (fp == nullptr) Record("popen(%s,%s) call failed.error[%d] info is '%s'.", command, type, ZU_ERR);
    return fp;
}

int zu_pclose(FILE* fp) {
    if (fp == nullptr) return -1;
    int rc = pclose(fp);
    if (rc == -1) Record("pclose() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

DIR* zu_opendir(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) Record("opendir(%s) call failed.error[%d] info is '%s'.", path, ZU_ERR);
    return dir;
}

// readdir tells the end of the directory from an error only by whether errno changed.
struct dirent* zu_readdir(DIR* dir) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr && errno != 0) Record("readdir() call failed.error[%d] info is '%s'.", ZU_ERR);
    return entry;
}

int zu_closedir(DIR* dir) {
    if (dir == nullptr) {
        errno = EINVAL;
        Record("closedir() call failed.error[%d] info is '%s'.", ZU_ERR);
        return -1;
    }
    int rc = closedir(dir);
    if (rc == -1) Record("closedir() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_kill(int pid, int sig) {
    int rc = kill(pid, sig);
    if (rc == -1) {
        Record("kill(%d,%d) call failed.error[%d] info is '%s'.", pid, sig, ZU_ERR);
    } else if (pid == -1) {
        zu_writelog(ZU_LOG_WARNING, "kill process(pid == -1 ) executed successfully.");
    }
    return rc;
}

int zu_raise(int sig) {
    int rc = raise(sig);
    if (rc != 0) Record("raise(%d) call failed.error[%d] info is '%s'.", sig, ZU_ERR);
    return rc;
}

unsigned int zu_alarm(unsigned int seconds) { return alarm(seconds); }

int zu_sigemptyset(sigset_t* set) {
    int rc = sigemptyset(set);
    if (rc == -1) Record("sigemptyset() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_sigfillset(sigset_t* set) {
    int rc = sigfillset(set);
    if (rc == -1) Record("sigfillset() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_sigaddset(sigset_t* set, int signo) {
    int rc = sigaddset(set, signo);
    if (rc == -1) Record("sigaddset(%d) call failed.error[%d] info is '%s'.", signo, ZU_ERR);
    return rc;
}

int zu_sigdelset(sigset_t* set, int signo) {
    int rc = sigdelset(set, signo);
    if (rc == -1) Record("sigdelset(%d) call failed.error[%d] info is '%s'.", signo, ZU_ERR);
    return rc;
}

int zu_sigismember(const sigset_t* set, int signo) {
    int rc = sigismember(set, signo);
    if (rc == -1) Record("sigismember(%d) call failed.error[%d] info is '%s'.", signo, ZU_ERR);
    return rc;
}

int zu_sigaction(int signo, const struct sigaction* action, struct sigaction* old_action) {
    int rc = sigaction(signo, action, old_action);
    if (rc == -1) Record("sigaction(%d) call failed.error[%d] info is '%s'.", signo, ZU_ERR);
    return rc;
}

int zu_sigprocmask(int how, const sigset_t* set, sigset_t* old_set) {
    int rc = sigprocmask(how, set, old_set);
    if (rc == -1) Record("sigprocmask(%d) call failed.error[%d] info is '%s'.", how, ZU_ERR);
    return rc;
}

int zu_sigpending(sigset_t* set) {
    int rc = sigpending(set);
    if (rc == -1) Record("sigpending() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_sigsuspend(const sigset_t* mask) {
    int rc = sigsuspend(mask);
    if (rc == -1) Record("sigsuspend() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_pause() { return pause(); }

int zu_fork() {
    int rc = fork();
    if (rc == -1) Record("fork() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_execve(const char* path, char* const* argv, char* const* envp) {
    int rc = execve(path, argv, envp);
    if (rc == -1) Record("execve(%s) call failed.error[%d] info is '%s'.", path, ZU_ERR);
    return rc;
}

int zu_wait(int* status) {
    int rc = wait(status);
    if (rc == -1) Record("wait() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_waitpid(int pid, int* status, int options) {
    int rc = waitpid(pid, status, options);
    if (rc == -1) Record("waitpid(%d,%d) call failed.error[%d] info is '%s'.", pid, options, ZU_ERR);
    return rc;
}

int zu_getpid() { return getpid(); }

int zu_setpgid(int pid, int pgid) {
    int rc = setpgid(pid, pgid);
    if (rc == -1) Record("setpgid(%d,%d) call failed.error[%d] info is '%s'.", pid, pgid, ZU_ERR);
    return rc;
}

int zu_setpgrp() {
    int rc = setpgid(0, 0);
    if (rc == -1) Record("setpgrp() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_getpgrp() { return getpgrp(); }

int zu_mkfifo(const char* path, unsigned int mode) {
    int rc = mkfifo(path, mode);
    if (rc == -1) Record("mkfifo(%s,%d) call failed.error[%d] info is '%s'.", path, mode, ZU_ERR);
    return rc;
}

key_t zu_ftok(char* path, char id) {
    key_t rc = ftok(path, id);
    if (rc == -1) Record("ftok(%s,%c) call failed.error[%d] info is '%s'.", path, id, ZU_ERR);
    return rc;
}

int zu_shmget(int key, size_t size, int flags) {
    int rc = shmget(key, size, flags);
    if (rc == -1) Record("shmget(%d,%zu,%d) call failed.error[%d] info is '%s'.", key, size, flags, ZU_ERR);
    return rc;
}

void* zu_shmat(int shmid, const void* addr, int flags) {
    void* p = shmat(shmid, addr, flags);
    if (p == reinterpret_cast<void*>(-1)) {
        Record("shmat(%d,%d) call failed.error[%d] info is '%s'.", shmid, flags, ZU_ERR);
    }
    return p;
}

int zu_shmdt(const void* addr) {
    int rc = shmdt(addr);
    if (rc == -1) Record("shmdt() call failed.error[%d] info is '%s'.", ZU_ERR);
    return rc;
}

int zu_shmctl(int shmid, int cmd, struct shmid_ds* buf) {
    int rc = shmctl(shmid, cmd, buf);
    if (rc == -1) Record("shmctl(%d,%d) call failed.error[%d] info is '%s'.", shmid, cmd, ZU_ERR);
    return rc;
}

int zu_semget(int key, int nsems, int flags) {
    int rc = semget(key, nsems, flags);
    if (rc == -1) Record("semget(%d,%d,%d) call failed.error[%d] info is '%s'.", key, nsems, flags, ZU_ERR);
    return rc;
}

int zu_semctl(int semid, int semnum, int cmd, union semun arg) {
    int rc = semctl(semid, semnum, cmd, arg);
    if (rc == -1) Record("semctl(%d,%d,%d) call failed.error[%d] info is '%s'.", semid, semnum, cmd, ZU_ERR);
    return rc;
}

int zu_semop(int semid, struct sembuf* ops, unsigned int nops) {
    int rc;
    do {
        rc = semop(semid, ops, nops);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) Record("semop(%d) call failed.error[%d] info is '%s'.", semid, ZU_ERR);
    return rc;
}

int zu_msgget(int key, int flags) {
    int rc = msgget(key, flags);
    if (rc == -1) Record("msgget(%d,%d) call failed.error[%d] info is '%s'.", key, flags, ZU_ERR);
    return rc;
}

int zu_msgctl(int msqid, int cmd, struct msqid_ds* buf) {
    int rc = msgctl(msqid, cmd, buf);
    if (rc == -1) Record("msgctl(%d,%d) call failed.error[%d] info is '%s'.", msqid, cmd, ZU_ERR);
    return rc;
}

int zu_msgsnd(int msqid, struct msgbuf* msg, size_t size, int flags) {
    int rc = msgsnd(msqid, msg, size, flags);
    if (rc == -1) Record("msgsnd(%d,%zu,%d) call failed.error[%d] info is '%s'.", msqid, size, flags, ZU_ERR);
    return rc;
}

ssize_t zu_msgrcv(int msqid, struct msgbuf* msg, size_t size, long type, int flags) {
    ssize_t rc = msgrcv(msqid, msg, size, type, flags);
    if (rc == -1) {
        Record("msgrcv(%d,%zu,%ld,%d) call failed.error[%d] info is '%s'.", msqid, size, type, flags, ZU_ERR);
    }
    return rc;
}
