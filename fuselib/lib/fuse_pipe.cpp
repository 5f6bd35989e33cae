#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "fuselib/lib/fuse_i.h"

extern "C" void fuse_ll_pipe_free(struct fuse_ll_pipe* llp) {
    close(llp->pipe[0]);
    close(llp->pipe[1]);
    free(llp);
}

extern "C" void fuse_ll_pipe_destructor(void* data) {
    fuse_ll_pipe_free((struct fuse_ll_pipe*)data);
}

extern "C" struct fuse_ll_pipe* fuse_ll_get_pipe(struct fuse_session* se) {
    struct fuse_ll_pipe* llp = (struct fuse_ll_pipe*)pthread_getspecific(se->pipe_key);
    if (llp == NULL) {
        llp = (struct fuse_ll_pipe*)malloc(sizeof(struct fuse_ll_pipe));
        if (llp == NULL) return NULL;
        if (pipe2(llp->pipe, O_CLOEXEC | O_NONBLOCK) == -1) {
            free(llp);
            return NULL;
        }
        // A new pipe holds 16 pages.
        llp->size = (size_t)getpagesize() * 16;
        llp->can_grow = 1;
        pthread_setspecific(se->pipe_key, llp);
    }
    return llp;
}

extern "C" void fuse_ll_clear_pipe(struct fuse_session* se) {
    struct fuse_ll_pipe* llp = (struct fuse_ll_pipe*)pthread_getspecific(se->pipe_key);
    if (llp) {
        pthread_setspecific(se->pipe_key, NULL);
        fuse_ll_pipe_free(llp);
    }
}

extern "C" int fuse_ll_grow_pipe_to_max(int pipefd) {
    int maxfd = open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    if (maxfd < 0) return -errno;
    char buf[32];
    ssize_t res = read(maxfd, buf, sizeof(buf) - 1);
    if (res < 0) {
        int err = errno;
        close(maxfd);
        return -err;
    }
    close(maxfd);
    buf[res] = '\0';
    int max = atoi(buf);
    if (fcntl(pipefd, F_SETPIPE_SZ, max) < 0) return -errno;
    return max;
}
