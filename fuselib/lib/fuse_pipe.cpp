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
        llp->size = (size_t)getpagesize() * FUSE_LL_NEW_PIPE_PAGES;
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

namespace {

// Grows the pipe to the system maximum. Returns the new size or a negated errno.
int grow_pipe_to_max(int pipefd) {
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
    int size = fcntl(pipefd, F_SETPIPE_SZ, max);
    return size < 0 ? -errno : size;
}

}  // namespace

extern "C" int fuse_ll_grow_pipe(struct fuse_ll_pipe* llp, size_t wanted) {
    if (llp->size >= wanted) return 1;
    if (!llp->can_grow) return 0;
    int size = fcntl(llp->pipe[0], F_SETPIPE_SZ, wanted);
    if (size == -1) {
        // Not asked again: as large as the system allows, for later and smaller needs.
        llp->can_grow = 0;
        size = grow_pipe_to_max(llp->pipe[0]);
        if (size > 0) llp->size = size;
        return 0;
    }
    llp->size = size;
    return llp->size >= wanted;
}
