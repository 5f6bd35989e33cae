// zulib's system-call wrappers. Each calls the named function once with the same arguments and
// returns its result; when that result is the function's failure value it also writes a WARNING
// record through the legacy logger (zulib/zu_log.h) naming the arguments, the error number and
// its text, and leaves errno as the call set it. The wrappers add nothing to the thread safety of
// the calls they wrap.

#pragma once

#include <dirent.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/types.h>

// The argument of semctl, which the C library leaves to the caller to declare.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Memory. zu_malloc returns zero-filled memory; zu_calloc also records a zero count or size (and
// still calls calloc); zu_free ignores null.
void* zu_calloc(size_t n, size_t size);
void* zu_malloc(size_t size);
void* zu_realloc(void* ptr, size_t size);
void zu_free(void* ptr);

// Descriptors and files.
int zu_open(const char* path, int flags, unsigned int mode);
ssize_t zu_read(int fd, void* buf, size_t count);
ssize_t zu_write(int fd, void* buf, size_t count);
int zu_close(int fd);
int zu_fcntl(int fd, int cmd, int arg);
int zu_dup(int fd);
int zu_dup2(int fd, int fd2);
long zu_lseek(int fd, long offset, int whence);
int zu_pipe(int* fds);
int zu_stat(const char* path, struct stat* st);
int zu_fstat(int fd, struct stat* st);
int zu_unlink(const char* path);
int zu_fchmod(int fd, unsigned int mode);
int zu_chdir(const char* path);
int zu_fchdir(int fd);
int zu_fchown(int fd, unsigned int owner, unsigned int group);
int zu_truncate(const char* path, long length);
int zu_ftruncate(int fd, long length);
// -100 (no record) when the name has no limit; -1 (with a record) on failure.
long zu_fpathconf(int fd, int name);
long zu_pathconf(char* path, int name);
void* zu_mmap(void* addr, size_t length, int prot, int flags, int fd, long offset);
int zu_munmap(void* addr, size_t length);

// Streams. zu_fclose of null is -1; zu_fgets records only a stream error (end of file is not one);
// zu_fputs of a null string records and returns -1.
FILE* zu_fopen(const char* path, const char* mode);
int zu_fclose(FILE* fp);
FILE* zu_fdopen(int fd, const char* mode);
FILE* zu_freopen(const char* path, const char* mode, FILE* fp);
char* zu_fgets(char* buf, int size, FILE* fp);
int zu_fputs(const char* str, FILE* fp);
int zu_fseek(FILE* fp, long offset, int whence);
long zu_ftell(FILE* fp);
void zu_rewind(FILE* fp);
int zu_fgetpos(FILE* fp, fpos_t* pos);
int zu_fsetpos(FILE* fp, fpos_t* pos);
int zu_remove(const char* path);
int zu_rename(const char* from, const char* to);
FILE* zu_tmpfile();
// Null (no record) for a null or empty command or type; zu_pclose of null is -1 without a record.
FILE* zu_popen(const char* command, const char* type);
int zu_pclose(FILE* fp);
DIR* zu_opendir(const char* path);
// Null without a record at the end of the directory.
struct dirent* zu_readdir(DIR* dir);
int zu_closedir(DIR* dir);

// Signals and processes.
int zu_kill(int pid, int sig);
int zu_raise(int sig);
unsigned int zu_alarm(unsigned int seconds);
int zu_sigemptyset(sigset_t* set);
int zu_sigfillset(sigset_t* set);
int zu_sigaddset(sigset_t* set, int signo);
int zu_sigdelset(sigset_t* set, int signo);
int zu_sigismember(const sigset_t* set, int signo);
int zu_sigaction(int signo, const struct sigaction* action, struct sigaction* old_action);
int zu_sigprocmask(int how, const sigset_t* set, sigset_t* old_set);
int zu_sigpending(sigset_t* set);
int zu_sigsuspend(const sigset_t* mask);
int zu_pause();
int zu_fork();
int zu_execve(const char* path, char* const* argv, char* const* envp);
int zu_wait(int* status);
// 0 (no child ready) is not a failure.
int zu_waitpid(int pid, int* status, int options);
int zu_getpid();
int zu_setpgid(int pid, int pgid);
int zu_setpgrp();
int zu_getpgrp();
int zu_mkfifo(const char* path, unsigned int mode);

// System V IPC. zu_semop repeats the call after EINTR.
key_t zu_ftok(char* path, char id);
int zu_shmget(int key, size_t size, int flags);
void* zu_shmat(int shmid, const void* addr, int flags);
int zu_shmdt(const void* addr);
int zu_shmctl(int shmid, int cmd, struct shmid_ds* buf);
int zu_semget(int key, int nsems, int flags);
int zu_semctl(int semid, int semnum, int cmd, union semun arg);
int zu_semop(int semid, struct sembuf* ops, unsigned int nops);
int zu_msgget(int key, int flags);
int zu_msgctl(int msqid, int cmd, struct msqid_ds* buf);
int zu_msgsnd(int msqid, struct msgbuf* msg, size_t size, int flags);
ssize_t zu_msgrcv(int msqid, struct msgbuf* msg, size_t size, long type, int flags);
